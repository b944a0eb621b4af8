#include "run_interruption.h"

#include "job_command.h"
#include "package_layout.h"

#include <QFileInfo>

namespace {

struct Parts
{
    QStringList copied;    // read from the device for the backup
    QStringList installed; // components
    QStringList done;      // erases, the reboot

    static void add(QStringList &list, const QString &what)
    {
        if (!what.isEmpty() && !list.contains(what))
            list << what;
    }
};

const char *const files_and_settings = "файлы и настройки устройства";
const char *const web_interface = "Web интерфейс";
const char *const settings = "настройки";

struct Facts
{
    bool changed_on_network;
    bool stays_in_bootloader;
};

void name_dropped(const Job &job, const Facts &facts, Parts &parts)
{
    const QString &f = job.second;
    switch (job_kind(job.first)) {
    case JobKind::DownloadFtpDir:
    case JobKind::SaveSettings:
    case JobKind::PrepareBackup:
        Parts::add(parts.copied, files_and_settings);
        break;
    case JobKind::DownloadDfu:
        Parts::add(parts.copied, "системное ПО");
        break;
    case JobKind::UploadDfuDir:
        if (f == PackageLayout::SystemApp)
            Parts::add(parts.installed, "системное ПО");
        else if (f == PackageLayout::UserApp)
            Parts::add(parts.installed, "прикладное ПО");
        else if (f == PackageLayout::SystemAppErase)
            Parts::add(parts.done, "стирание системного ПО");
        else if (f == PackageLayout::SettingsErase)
            Parts::add(parts.done, "стирание настроек");
        else if (f == PackageLayout::UserAppErase)
            Parts::add(parts.done, "стирание прикладного ПО");
        else
            Parts::add(parts.installed, f);
        break;
    case JobKind::UploadDfuFile:
        Parts::add(parts.installed, QFileInfo(f).fileName());
        break;
    case JobKind::UploadFtp:
        if (f == PackageLayout::Boards)
            Parts::add(parts.installed, web_interface);
        else if (f == PackageLayout::SettingsFolder)
            Parts::add(parts.installed, settings);
        else
            Parts::add(parts.installed, f);
        break;
    case JobKind::UploadFtpRoot:
    case JobKind::UploadFtpMerged:
    case JobKind::DownloadFileTemp:
    case JobKind::MergeFile:
    case JobKind::RemoveSystemEdsFile:
    case JobKind::RemoveAppSwEdsFile:
        Parts::add(parts.installed, web_interface);
        break;
    case JobKind::UploadSettings:
        Parts::add(parts.installed, settings);
        break;
    case JobKind::UploadFtpAppSwErase:
        Parts::add(parts.done, "очистка прикладного ПО");
        break;
    case JobKind::RestartDevice:
        // Nothing new on the device over the network: its reboot was only to take that over.
        if (facts.changed_on_network)
            Parts::add(parts.done, "перезагрузка устройства");
        break;
    case JobKind::LeaveDfu:
        // Otherwise the run's end sends back a device it put there, or it runs its application.
        if (facts.stays_in_bootloader)
            Parts::add(parts.done, "выход из режима обновления ПО");
        break;
    case JobKind::ZipBackup:
    case JobKind::UploadWidget: // the options dialog again: not after an interruption
    case JobKind::Empty:
    case JobKind::Unknown:
        break;
    }
}

} // namespace

InterruptedPlan interrupted_plan(const JobList &rest, bool something_read,
                                 bool changed_on_network, bool stays_in_bootloader)
{
    const Facts facts{changed_on_network, stays_in_bootloader};
    // The backup under way is the one up to the first archive, unless a new one begins first
    // (then nothing of it has been read yet).
    int archive = -1;
    bool new_backup = false;
    bool files_cut = false;
    for (int i = 0; i < rest.size() && archive < 0; ++i) {
        const JobKind kind = job_kind(rest[i].first);
        if (kind == JobKind::ZipBackup)
            archive = i;
        else if (kind == JobKind::PrepareBackup)
            new_backup = true;
        else if (kind == JobKind::DownloadFtpDir)
            files_cut = true;
    }
    const bool archive_it = archive >= 0 && !new_backup && something_read;

    InterruptedPlan plan;
    Parts parts;
    for (int i = 0; i < rest.size(); ++i) {
        const JobKind kind = job_kind(rest[i].first);
        // The settings are copied from the device's files only once all of them are there.
        if (archive_it && i <= archive &&
            (kind == JobKind::ZipBackup || (kind == JobKind::SaveSettings && !files_cut))) {
            plan.kept << rest[i];
            continue;
        }
        name_dropped(rest[i], facts, parts);
    }
    if (archive_it && files_cut) {
        // Stopped during the copy: what came over is archived, the rest is not there.
        parts.copied.removeAll(files_and_settings);
        parts.copied.prepend("часть файлов и настроек устройства");
    }
    if (!parts.copied.isEmpty())
        plan.not_done << "не скопировано: " + parts.copied.join(", ");
    if (archive >= 0 && !archive_it)
        plan.not_done << "резервная копия не создана";
    if (!parts.installed.isEmpty())
        plan.not_done << "не установлено: " + parts.installed.join(", ");
    if (!parts.done.isEmpty())
        plan.not_done << "не выполнено: " + parts.done.join(", ");
    return plan;
}
