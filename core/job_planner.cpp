#include "job_planner.h"

#include <QDir>
#include <QFileInfo>

ChosenFileKind chosen_file_kind(const QString &file_name)
{
    const QString suffix = QFileInfo(file_name).suffix();
    if (suffix == "dfu" || suffix == "bin")
        return ChosenFileKind::Image;
    if (suffix == "zip")
        return ChosenFileKind::Package;
    return ChosenFileKind::Unknown;
}

QString download_folder(const QString &temp_path)
{
    return QString("%1/download/").arg(temp_path);
}

bool package_has_resources(const QString &package_path)
{
    return QDir(QString("%1/resources/").arg(package_path)).exists();
}

QStringList search_cfg_files(const QString &package_path)
{
    QDir resources(package_path + "resources/");
    if (!resources.exists())
        return {};
    return resources.entryList({"*.cfg"}, QDir::Files, QDir::Unsorted);
}

JobList download_jobs(const QString &download_path, bool resources_exist)
{
    JobList jobs;
    if (resources_exist) {
        jobs << Job("download_ftp_dir", "") << Job("save_settings", "");
    }
    jobs << Job("download_dfu", QString("%1/firmware/system_app/").arg(download_path));
    jobs << Job("zip_backup", "");
    return jobs;
}

JobList image_jobs(const QString &image_path)
{
    return {Job("upload_dfu_file", QFileInfo(image_path).absoluteFilePath()), Job("leave_dfu", "")};
}

JobList choice_jobs(const UploadChoice &choice, bool resources_exist, const QStringList &cfg_files,
                    const PlanLog &log)
{
    auto note = [&log](const char *name) {
        if (log)
            log(QString::fromLatin1(name));
    };
    JobList jobs;
    bool network = false;
    if (choice.system_app) {
        note("system_app_chk");
        jobs << Job("upload_dfu_dir", "system_app");
    }
    if (choice.system_app_erase) {
        note("system_app_erase_chk");
        jobs << Job("upload_dfu_dir", "system_app_erase");
    }
    if (choice.settings_erase) {
        note("settings_erase_chk");
        jobs << Job("upload_dfu_dir", "settings_erase");
    }
    if (choice.user_app) {
        note("user_app_chk");
        jobs << Job("upload_dfu_dir", "user_app");
    }
    if (choice.user_app_erase) {
        note("user_app_erase_chk");
        jobs << Job("upload_dfu_dir", "user_app_erase") << Job("leave_dfu", "")
             << Job("upload_FTP_app_sw_erase", "www");
        network = true;
    }
    if (choice.boards)
        note("boards_chk");
    if (choice.boards && resources_exist) {
        jobs << Job("leave_dfu", "") << Job("upload_FTP", "boards");
        network = true;
    }
    if (choice.web_interface)
        note("web_interface_chk");
    if (choice.web_interface && resources_exist) {
        jobs << Job("leave_dfu", "") << Job("remove_system_eds_file", "")
             << Job("remove_app_sw_eds_file", "");
        for (const QString &name : cfg_files)
            jobs << Job("download_file_temp", name) << Job("merge_file", name);
        jobs << Job("upload_FTP_root", "");
        network = true;
    }
    if (choice.settings)
        note("settings_chk");
    if (choice.settings && resources_exist) {
        jobs << Job("leave_dfu", "") << Job("upload_FTP", "upload") << Job("upload_settings", "");
        network = true;
    }
    jobs << Job(network ? "restart_device" : "leave_dfu", "");
    jobs << Job("upload_widget", "");
    return jobs;
}

QString job_title(const Job &job)
{
    const QString &c = job.first;
    const QString &f = job.second;
    if (c == "download_ftp_dir")
        return "копирование файлов устройства";
    if (c == "save_settings")
        return "копирование настроек устройства";
    if (c == "download_dfu")
        return "чтение системного ПО";
    if (c == "zip_backup")
        return "архив резервной копии";
    if (c == "upload_dfu_dir")
        return QString("запись компонента %1").arg(f);
    if (c == "upload_dfu_file")
        return QString("запись файла %1").arg(QFileInfo(f).fileName());
    if (c == "leave_dfu")
        return "выход из режима обновления ПО";
    if (c == "upload_FTP" || c == "upload_FTP_merged")
        return QString("загрузка %1 по FTP").arg(f);
    if (c == "upload_FTP_root")
        return "загрузка web-интерфейса";
    if (c == "upload_FTP_app_sw_erase")
        return "очистка прикладного ПО";
    if (c == "download_file_temp")
        return QString("чтение %1 с устройства").arg(f);
    if (c == "remove_system_eds_file" || c == "remove_app_sw_eds_file")
        return "удаление файлов описания";
    if (c == "merge_file")
        return QString("слияние %1").arg(f);
    if (c == "upload_settings")
        return "перезапись настроек устройства";
    if (c == "restart_device")
        return "перезагрузка устройства";
    return c;
}
