/*
 * Turns the user's choice into an ordered list of jobs, each a command word with one argument.
 * download_jobs makes the backup part, and choice_jobs or image_jobs the writes that follow it.
 * bootloader_first_jobs rearranges a finished plan for a device that can be reached over USB but
 * not yet over the network. Order carries the meaning here: writes over USB come first, DFU mode
 * is left before FTP is used, and the closing jobs come last.
 */
#include "job_planner.h"

#include "job_command.h"
#include "package_layout.h"

#include <QDir>
#include <QFileInfo>

ChosenFileKind chosen_file_kind(const QString &file_name)
{
    // "fw.v2.zip" has the suffix "zip" and is a package; "FW.BIN" is Unknown, because case counts.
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
    // SaveSettings works on files that DownloadFtpDir has fetched, so the two go together and in
    // this order. Without resources the archive holds the system software alone.
    if (resources_exist) {
        jobs << Job(JobCommand::DownloadFtpDir, "") << Job(JobCommand::SaveSettings, "");
    }
    jobs << Job(JobCommand::DownloadDfu, PackageLayout::backupImageFolder(download_path));
    jobs << Job(JobCommand::ZipBackup, "");
    return jobs;
}

JobList image_jobs(const QString &image_path)
{
    // The path is made absolute while planning, so a later change of the working directory cannot
    // point the job at another file.
    return {Job(JobCommand::UploadDfuFile, QFileInfo(image_path).absoluteFilePath()), Job(JobCommand::LeaveDfu, "")};
}

JobList choice_jobs(const UploadChoice &choice, bool resources_exist, const QStringList &cfg_files,
                    const PlanLog &log)
{
    // The log is optional, and calling an empty std::function throws, hence the test.
    auto note = [&log](const char *name) {
        if (log)
            log(QString::fromLatin1(name));
    };
    JobList jobs;
    // Set by each component that adds FTP jobs; it decides the closing job below.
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
        // The one erase choice that needs both links: the image goes over USB, then DFU mode is
        // left so that the device can take the FTP part.
        jobs << Job(JobCommand::UploadDfuDir, PackageLayout::UserAppErase) << Job(JobCommand::LeaveDfu, "")
             << Job(JobCommand::UploadFtpAppSwErase, PackageLayout::AppEraseWww);
        network = true;
    }
    // The choice is logged even when the package has no resources and no job follows from it.
    if (choice.boards)
        note("boards_chk");
    if (choice.boards && resources_exist) {
        jobs << Job(JobCommand::LeaveDfu, "") << Job(JobCommand::UploadFtp, PackageLayout::Boards);
        network = true;
    }
    if (choice.web_interface)
        note("web_interface_chk");
    if (choice.web_interface && resources_exist) {
        // The description files go first, then each cfg file is fetched from the device and
        // merged, and the root upload comes after all of them. With a.cfg and b.cfg the middle
        // part is: fetch a, merge a, fetch b, merge b. A merge needs the device's copy, so a pair
        // must not be split or swapped.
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
    // A plan that used the network ends with a restart, one that used only USB with leaving DFU
    // mode. For system_app alone the whole list is upload_dfu_dir, leave_dfu, upload_widget.
    jobs << Job(network ? JobCommand::RestartDevice : JobCommand::LeaveDfu, "");
    // Must stay last: when its turn comes, the executor clears whatever is left in the queue.
    jobs << Job(JobCommand::UploadWidget, "");
    return jobs;
}

namespace {

// Jobs that need the device on the network.
bool network_job(const QString &command)
{
    // USB and local jobs are listed by name; the rest, an unknown word included, count as network
    // jobs. A new kind that works without the network has to be added here, or the second backup
    // would be placed before it.
    switch (job_kind(command)) {
    case JobKind::DownloadDfu:
    case JobKind::ZipBackup:
    case JobKind::UploadDfuDir:
    case JobKind::UploadDfuFile:
    case JobKind::LeaveDfu:
    case JobKind::UploadWidget:
    case JobKind::PrepareBackup:
    case JobKind::Empty:
        return false;
    default:
        return true;
    }
}

} // namespace

// For example, download_ftp_dir, save_settings, download_dfu, zip_backup, upload_dfu_dir,
// leave_dfu, upload_FTP, restart_device becomes download_dfu, zip_backup, upload_dfu_dir,
// leave_dfu, prepare_backup, download_ftp_dir, save_settings, zip_backup, upload_FTP,
// restart_device.
JobList bootloader_first_jobs(const JobList &plan, bool *files_left_out)
{
    if (files_left_out)
        *files_left_out = false;
    // The first archive job marks the end of the backup part. With none, archive stays -1, the
    // next loop does not run and the plan is returned as it came.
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
    // Both backups use the same staging folder, so it is emptied before the second, or the system
    // software already archived would be packed again.
    files_backup.prepend(Job(JobCommand::PrepareBackup, ""));
    files_backup << Job(JobCommand::ZipBackup, "");
    bool placed = false;
    for (int i = archive + 1; i < plan.size(); ++i) {
        // Inserted once, ahead of the first network job, so the files are copied before anything
        // can change them over FTP.
        if (!placed && network_job(plan[i].first)) {
            jobs << files_backup;
            placed = true;
        }
        jobs << plan[i];
    }
    // No network job after the archive means there was no place for the second backup, and the
    // file copies are dropped from the plan.
    if (files_left_out)
        *files_left_out = !placed;
    return jobs;
}

QString job_title(const Job &job)
{
    const QString &f = job.second;
    switch (job_kind(job.first)) {
    case JobKind::DownloadFtpDir:
        return "копирование файлов устройства";
    case JobKind::SaveSettings:
        return "копирование настроек устройства";
    case JobKind::DownloadDfu:
        return "чтение системного ПО";
    case JobKind::ZipBackup:
        return "архив резервной копии";
    case JobKind::PrepareBackup:
        return "подготовка резервной копии файлов устройства";
    case JobKind::UploadDfuDir:
        return QString("запись компонента %1").arg(f);
    case JobKind::UploadDfuFile:
        return QString("запись файла %1").arg(QFileInfo(f).fileName());
    case JobKind::LeaveDfu:
        return "выход из режима обновления ПО";
    case JobKind::UploadFtp:
    case JobKind::UploadFtpMerged:
        return QString("загрузка %1 по FTP").arg(f);
    case JobKind::UploadFtpRoot:
        return "загрузка web-интерфейса";
    case JobKind::UploadFtpAppSwErase:
        return "очистка прикладного ПО";
    case JobKind::DownloadFileTemp:
        return QString("чтение %1 с устройства").arg(f);
    case JobKind::RemoveSystemEdsFile:
    case JobKind::RemoveAppSwEdsFile:
        return "удаление файлов описания";
    case JobKind::MergeFile:
        return QString("слияние %1").arg(f);
    case JobKind::UploadSettings:
        return "перезапись настроек устройства";
    case JobKind::RestartDevice:
        return "перезагрузка устройства";
    // These have no title of their own and fall through to the command word itself.
    case JobKind::UploadWidget:
    case JobKind::Empty:
    case JobKind::Unknown:
        break;
    }
    return job.first;
}
