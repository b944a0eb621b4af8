#include "backup_staging.h"

#include "private_files.h"
#include "temp_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <unistd.h>

const char *const kept_download_marker = ".kept";

namespace {

QString free_folder_name(const QString &base)
{
    QString path = base;
    for (int n = 2; QFileInfo::exists(path) || QFileInfo(path).isSymLink(); ++n)
        path = QString("%1_%2").arg(base).arg(n);
    return path;
}

// ": <why>" for a folder that could not be made or emptied.
QString cause_of(const QString &folder, int error = 0)
{
    // Emptied: the files went from the folder itself, or it went from the one above.
    QString cause = write_failure_cause(folder, error);
    if (cause.isEmpty() && error == 0)
        cause = write_failure_cause(QFileInfo(folder).path());
    return cause.isEmpty() ? QString() : ": " + cause;
}

} // namespace

QString set_aside_download(const QString &download_path, const QString &backup_path,
                           const QDateTime &when)
{
    const QString folder = QDir::cleanPath(QDir(download_path).absolutePath());
    const QString target = free_folder_name(
        QString("%1backup_%2").arg(backup_path, when.toString("dd.MM.yyyy_HH-mm")));
    if (make_private_folder(backup_path) && QDir().rename(folder, target)) {
        QFile::remove(target + "/" + kept_download_marker);
        give_to_data_owner(target, true);
        return QDir::cleanPath(target);
    }
    // Another disk, say: the data stays in place and the next backup sets it aside.
    QFile marker(folder + "/" + kept_download_marker);
    const int fd = open_private_file(marker.fileName(), false);
    if (fd >= 0)
        ::close(fd);
    return folder;
}

bool prepare_download_folder(const QString &download_path, const QString &backup_path,
                             const QDateTime &when, const StagingLog &log)
{
    const QString folder = QDir::cleanPath(QDir(download_path).absolutePath());
    QString link = link_in_path(folder);
    if (link.isEmpty() && QDir(folder).exists()) {
        if (QFileInfo::exists(folder + "/" + kept_download_marker)) {
            const QString kept = set_aside_download(folder, backup_path, when);
            if (kept == folder) {
                log(QString("Не удалось перенести данные прежней резервной копии из папки %1.")
                        .arg(folder),
                    false);
                return false;
            }
            log(QString("Данные резервной копии сохранены в папке %1.").arg(kept), true);
        } else if (!QDir(folder).removeRecursively()) {
            log(QString("Не удалось очистить папку %1%2.").arg(folder, cause_of(folder)), false);
            return false;
        }
    }
    if (link.isEmpty() && make_private_folder(folder, &link))
        return true;
    const int error = errno;
    if (!link.isEmpty())
        log(link_refused_message(link), false);
    else
        log(QString("Не удалось создать папку %1%2.").arg(folder, cause_of(folder, error)), false);
    return false;
}

namespace {

// Removes what is in folder but a download folder holding kept data (and, with `runs`, a
// folder of a run that another process holds), then folder itself when nothing is left.
bool clear_folder(const QString &folder, bool runs)
{
    QDir dir(folder);
    bool ok = true;
    bool left = false;
    for (const QFileInfo &entry :
         dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (entry.fileName() == "download" &&
            QFileInfo::exists(entry.filePath() + "/" + kept_download_marker)) {
            left = true;
            continue;
        }
        if (!entry.isDir() || entry.isSymLink()) {
            ok = QFile::remove(entry.filePath()) && ok;
        } else if (!runs) {
            ok = QDir(entry.filePath()).removeRecursively() && ok;
        } else {
            // A command-line run's own folder: left alone while it runs; once it has ended,
            // emptied as this one is, so that data it kept stays.
            const TempRemoval removal = remove_unless_held(
                entry.filePath(), [](const QString &run) { return clear_folder(run, false); });
            left = left || removal == TempRemoval::Held;
            ok = ok && removal != TempRemoval::Failed;
        }
    }
    // A folder that a run has made meanwhile stays with it.
    if (!left && ::rmdir(QFile::encodeName(dir.absolutePath()).constData()) != 0 &&
        errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
        ok = false;
    return ok;
}

} // namespace

bool remove_temp_folder(const QString &temp_path)
{
    return !QDir(temp_path).exists() || clear_folder(temp_path, true);
}

int remove_abandoned_run_folders(const QString &temp_path, const QString &backup_path)
{
    int removed = 0;
    const QFileInfoList entries = QDir(temp_path).entryInfoList(
        {"cli-*", "window-*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink())
            continue;
        const TempRemoval removal =
            remove_unless_held(entry.filePath(), [&backup_path](const QString &run) {
                // Data a run kept after its archive failed goes beside the archives, where the
                // user looks for it; no later run works in this folder to find it.
                const QString kept = run + "/download";
                if (!backup_path.isEmpty() && link_in_path(kept).isEmpty() &&
                    QFileInfo::exists(kept + "/" + kept_download_marker))
                    set_aside_download(kept, backup_path, QDateTime::currentDateTime());
                return clear_folder(run, false);
            });
        if (removal == TempRemoval::Removed && !QFileInfo::exists(entry.filePath()))
            ++removed;
    }
    return removed;
}
