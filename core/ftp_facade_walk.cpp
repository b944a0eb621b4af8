#include "ftp_facade.h"

#include "file_log.h"
#include "ftp_names.h"

#include <QFileInfo>

// The walk: what each finished listing queues for its folder, and the checks on the names and
// depths it meets.

namespace {

// Deeper folders are no controller's tree but a server that lists itself without end.
constexpr int kMaxDepth = 32;
constexpr int kNamesInSummary = 10;

void file_log(const QString &msg)
{
    if (global_log)
        global_log->write(msg);
}

// Folder paths of an upload go out in CP1251 like file names: downloads store folders under
// their decoded names, so both directions agree.
QString to_device_folder_path(const QString &path)
{
    return to_device_name(path);
}

int depth_of(const QString &remote_path)
{
    return remote_path.split('/', Qt::SkipEmptyParts).size();
}

} // namespace

bool FTP_Facade::is_safe_device_name(const QString &listed_name)
{
    // Listed names become local names: nothing may point outside the download folder, break a
    // command line, or come back as another name.
    if (listed_name_problem(listed_name).isEmpty())
        return true;
    const QString text =
        "Недопустимое имя на устройстве пропущено: \"" + printable(from_device_name(listed_name)) + "\"";
    file_log(text);
    emit logMessage(text, false);
    return false;
}

bool FTP_Facade::within_depth(const QString &remote_path, bool counts_as_missing)
{
    if (depth_of(remote_path) <= kMaxDepth)
        return true;
    const QString text = QString("Ошибка FTP: вложенность каталогов больше %1, каталог пропущен: /%2")
                             .arg(kMaxDepth)
                             .arg(printable(from_device_name(remote_path)));
    file_log(text);
    emit logMessage(text, false);
    if (counts_as_missing)
        missing_files << from_device_name(remote_path) + "/";
    return false;
}

// Every name an upload would send, checked before the first command: CP1251 must hold it.
void FTP_Facade::find_unwritable_names(const QString &local_dir, bool only_file_name, int depth,
                                       QStringList *out)
{
    if (depth > kMaxDepth)
        return;
    const QFileInfoList entries = QDir(local_dir).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if ((only_file_name && name != file_name) || ignore_file_list.contains(name))
            continue;
        if (!fits_device_codepage(name))
            *out << base_dir.relativeFilePath(entry.absoluteFilePath());
        if (entry.isDir())
            find_unwritable_names(entry.absoluteFilePath(), false, depth + 1, out);
    }
}

// The files an upload sends and their bytes, by the rules of its walk (uploadFTPQueueForming).
void FTP_Facade::count_upload(const QString &local_dir, bool only_file_name, int depth)
{
    if (depth > kMaxDepth)
        return;
    const QFileInfoList entries = QDir(local_dir).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if ((only_file_name && name != file_name) || ignore_file_list.contains(name))
            continue;
        if (entry.isDir()) {
            const QString relative = base_dir.relativeFilePath(entry.absoluteFilePath());
            if (depth_of(to_device_folder_path(relative)) <= kMaxDepth)
                count_upload(entry.absoluteFilePath(), false, depth + 1);
        } else if (entry.isReadable()) {
            ++progress.files_total;
            progress.bytes_total += entry.size();
        }
    }
}

QString FTP_Facade::summary(const QStringList &names)
{
    QStringList shown = names.mid(0, kNamesInSummary);
    for (QString &n : shown)
        n = printable(n);
    return shown.join(", ") + (names.size() > kNamesInSummary ? ", …" : "");
}

void FTP_Facade::uploadFTPQueueForming(int id)
{
    const QString local_dir = list_local_paths.value(id);
    const QString remote_path = list_remote_paths.value(id);
    FTP_cd(remote_path);
    const QFileInfoList entries = QDir(local_dir).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDir::DirsFirst | QDir::Name);
    // A listing enters its folder: the files after it need the way back.
    bool away = false;
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (remote_path.isEmpty() && name != file_name)
            continue;
        if (ignore_file_list.contains(name))
            continue;
        if (entry.isDir()) {
            const QString relative =
                to_device_folder_path(base_dir.relativeFilePath(entry.absoluteFilePath()));
            if (!within_depth(relative, false)) {
                missing_files << base_dir.relativeFilePath(entry.absoluteFilePath()) + "/";
                continue;
            }
            file_log("Upload dir: " + entry.absoluteFilePath() + " -> " + name);
            if (!remote_dir_names.contains(to_device_folder_path(name)))
                FTP_mkdir(relative);
            read_dir_list(entry.absoluteFilePath(), relative);
            away = true;
        } else {
            file_log("Upload file: " + entry.absoluteFilePath() + " -> " + name);
            if (away)
                FTP_cd(remote_path);
            away = false;
            uploadFTP_file(entry.absoluteFilePath(), remote_path, name);
        }
    }
}

void FTP_Facade::downloadFTPQueueForming(int id)
{
    const QString local_dir = list_local_paths.value(id);
    const QString parent = list_remote_paths.value(id);
    // Queued right after the listing, in its folder: no cd first. A sub-folder's listing
    // enters that folder: the files after it need the way back.
    bool away = false;
    for (const FtpUrlInfo &entry : qAsConst(list_entries)) {
        if (!is_safe_device_name(entry.name()))
            continue;
        if (entry.isDir()) {
            // The local folder gets the device's own name, as files do, so that a backup keeps
            // Cyrillic folder names; the listing goes on under the name as listed.
            const QString remote = parent.isEmpty() ? entry.name() : parent + "/" + entry.name();
            if (!within_depth(remote, true))
                continue;
            const QString sub = QDir::cleanPath(local_dir + "/" + from_device_name(entry.name()));
            QDir().mkpath(sub);
            read_dir_list(sub, remote);
            away = true;
        } else if (entry.isFile() || entry.isSymLink()) {
            if (away)
                FTP_cd(parent);
            away = false;
            const QString local = QDir::cleanPath(local_dir + "/" + entry.name());
            if (entry.isSymLink())
                probe_link(entry, local, parent);
            else
                download_FTP_file(entry, local, parent);
        } else {
            // A device node, a pipe or a socket holds nothing a backup could restore.
            const QString text = "Элемент устройства не является файлом или каталогом, пропущен: " +
                                 device_path(parent, entry.name());
            file_log(text);
            emit logMessage(text, false);
        }
    }
}

void FTP_Facade::download_some_file(int id)
{
    const QString local_dir = list_local_paths.value(id);
    FTP_cd(list_remote_paths.value(id));
    bool found = false;
    const QString wanted = to_device_name(file_name);
    for (const FtpUrlInfo &entry : qAsConst(list_entries)) {
        if (entry.name() != wanted || !is_safe_device_name(entry.name()))
            continue;
        found = true;
        download_FTP_file(entry, QDir::cleanPath(local_dir + "/" + entry.name()),
                          list_remote_paths.value(id));
    }
    if (!found)
        file_log("file not founded!");
}

void FTP_Facade::remove_some_file(int id)
{
    const QString remote_path = list_remote_paths.value(id);
    file_log(remote_path);
    FTP_cd(remote_path);
    // A listing enters its folder: the removals after it need the way back.
    bool away = false;
    for (const FtpUrlInfo &entry : qAsConst(list_entries)) {
        if (entry.isDir() && entry.name() == remove_dir_name) {
            file_log(entry.name());
            const QString path =
                remote_path.isEmpty() ? entry.name() : remote_path + "/" + entry.name();
            if (!within_depth(path, false))
                continue;
            file_log("FTP_path: " + path);
            get_ftp_dir_list(path);
            away = true;
        } else if (entry.name() == remove_file_name) {
            if (away)
                FTP_cd(remote_path);
            away = false;
            remove_FTP_file(entry.name());
        }
    }
}

