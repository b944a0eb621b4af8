#include "job_planner.h"

#include "job_command.h"
#include "package_layout.h"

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
    return PackageLayout(package_path).hasResources();
}

QStringList search_cfg_files(const QString &package_path)
{
    return PackageLayout(package_path).cfgFiles();
}

JobList download_jobs(const QString &download_path, bool resources_exist)
{
    JobList jobs;
    if (resources_exist) {
        jobs << Job(JobCommand::DownloadFtpDir, "") << Job(JobCommand::SaveSettings, "");
    }
    jobs << Job(JobCommand::DownloadDfu, PackageLayout::backupImageFolder(download_path));
    jobs << Job(JobCommand::ZipBackup, "");
    return jobs;
}

JobList image_jobs(const QString &image_path)
{
    return {Job(JobCommand::UploadDfuFile, QFileInfo(image_path).absoluteFilePath()), Job(JobCommand::LeaveDfu, "")};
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
        jobs << Job(JobCommand::UploadDfuDir, PackageLayout::SystemApp);
    }
    if (choice.system_app_erase) {
        note("system_app_erase_chk");
        jobs << Job(JobCommand::UploadDfuDir, PackageLayout::SystemAppErase);
    }
    if (choice.settings_erase) {
        note("settings_erase_chk");
        jobs << Job(JobCommand::UploadDfuDir, PackageLayout::SettingsErase);
    }
    if (choice.user_app) {
        note("user_app_chk");
        jobs << Job(JobCommand::UploadDfuDir, PackageLayout::UserApp);
    }
    if (choice.user_app_erase) {
        note("user_app_erase_chk");
        jobs << Job(JobCommand::UploadDfuDir, PackageLayout::UserAppErase) << Job(JobCommand::LeaveDfu, "")
             << Job(JobCommand::UploadFtpAppSwErase, PackageLayout::AppEraseWww);
        network = true;
    }
    if (choice.boards)
        note("boards_chk");
    if (choice.boards && resources_exist) {
        jobs << Job(JobCommand::LeaveDfu, "") << Job(JobCommand::UploadFtp, PackageLayout::Boards);
        network = true;
    }
    if (choice.web_interface)
        note("web_interface_chk");
    if (choice.web_interface && resources_exist) {
        jobs << Job(JobCommand::LeaveDfu, "") << Job(JobCommand::RemoveSystemEdsFile, "")
             << Job(JobCommand::RemoveAppSwEdsFile, "");
        for (const QString &name : cfg_files)
            jobs << Job(JobCommand::DownloadFileTemp, name) << Job(JobCommand::MergeFile, name);
        jobs << Job(JobCommand::UploadFtpRoot, "");
        network = true;
    }
    if (choice.settings)
        note("settings_chk");
    if (choice.settings && resources_exist) {
        jobs << Job(JobCommand::LeaveDfu, "") << Job(JobCommand::UploadFtp, PackageLayout::SettingsFolder) << Job(JobCommand::UploadSettings, "");
        network = true;
    }
    jobs << Job(network ? JobCommand::RestartDevice : JobCommand::LeaveDfu, "");
    jobs << Job(JobCommand::UploadWidget, "");
    return jobs;
}

namespace {

// Jobs that need the device on the network.
bool network_job(const QString &command)
{
    return command != JobCommand::DownloadDfu && command != JobCommand::ZipBackup &&
           command != JobCommand::UploadDfuDir && command != JobCommand::UploadDfuFile &&
           command != JobCommand::LeaveDfu && command != JobCommand::UploadWidget &&
           command != JobCommand::PrepareBackup && command != JobCommand::Empty;
}

} // namespace

JobList bootloader_first_jobs(const JobList &plan, bool *files_left_out)
{
    if (files_left_out)
        *files_left_out = false;
    int archive = -1;
    for (int i = 0; i < plan.size() && archive < 0; ++i)
        if (plan[i].first == JobCommand::ZipBackup)
            archive = i;
    bool copies_files = false;
    for (int i = 0; i < archive; ++i)
        copies_files = copies_files || plan[i].first == JobCommand::DownloadFtpDir;
    if (!copies_files)
        return plan;
    JobList jobs;
    JobList files_backup;
    for (int i = 0; i <= archive; ++i) {
        if (plan[i].first == JobCommand::DownloadFtpDir ||
            plan[i].first == JobCommand::SaveSettings)
            files_backup << plan[i];
        else
            jobs << plan[i];
    }
    files_backup.prepend(Job(JobCommand::PrepareBackup, ""));
    files_backup << Job(JobCommand::ZipBackup, "");
    bool placed = false;
    for (int i = archive + 1; i < plan.size(); ++i) {
        if (!placed && network_job(plan[i].first)) {
            jobs << files_backup;
            placed = true;
        }
        jobs << plan[i];
    }
    if (files_left_out)
        *files_left_out = !placed;
    return jobs;
}

QString job_title(const Job &job)
{
    const QString &c = job.first;
    const QString &f = job.second;
    if (c == JobCommand::DownloadFtpDir)
        return "копирование файлов устройства";
    if (c == JobCommand::SaveSettings)
        return "копирование настроек устройства";
    if (c == JobCommand::DownloadDfu)
        return "чтение системного ПО";
    if (c == JobCommand::ZipBackup)
        return "архив резервной копии";
    if (c == JobCommand::PrepareBackup)
        return "подготовка резервной копии файлов устройства";
    if (c == JobCommand::UploadDfuDir)
        return QString("запись компонента %1").arg(f);
    if (c == JobCommand::UploadDfuFile)
        return QString("запись файла %1").arg(QFileInfo(f).fileName());
    if (c == JobCommand::LeaveDfu)
        return "выход из режима обновления ПО";
    if (c == JobCommand::UploadFtp || c == JobCommand::UploadFtpMerged)
        return QString("загрузка %1 по FTP").arg(f);
    if (c == JobCommand::UploadFtpRoot)
        return "загрузка web-интерфейса";
    if (c == JobCommand::UploadFtpAppSwErase)
        return "очистка прикладного ПО";
    if (c == JobCommand::DownloadFileTemp)
        return QString("чтение %1 с устройства").arg(f);
    if (c == JobCommand::RemoveSystemEdsFile || c == JobCommand::RemoveAppSwEdsFile)
        return "удаление файлов описания";
    if (c == JobCommand::MergeFile)
        return QString("слияние %1").arg(f);
    if (c == JobCommand::UploadSettings)
        return "перезапись настроек устройства";
    if (c == JobCommand::RestartDevice)
        return "перезагрузка устройства";
    return c;
}
