// The commands for single files of a session (put, get, remove, a listed link tried) and how a
// failed command reads for the user.
#include "ftp_facade.h"

#include "file_log.h"
#include "ftp_names.h"

#include <QFileInfo>

namespace {

void file_log(const QString &msg)
{
    if (global_log)
        global_log->write(msg);
}

} // namespace

// The failure of the command being reported, as the user reads it.
QString FTP_Facade::describe_failure() const
{
    switch (qftp->failure()) {
    case FtpClient::ServerReply:
        return QString("Ответ сервера: %1 %2.")
            .arg(qftp->replyCode())
            .arg(shown_text(qftp->replyText()));
    case FtpClient::CutTransfer:
        return QString("Файл получен не полностью: %1 из %2 байт.")
            .arg(qftp->bytesReceived())
            .arg(qftp->bytesAnnounced());
    case FtpClient::UnreadableListing:
        return QString("Строка списка не распознана: \"%1\".")
            .arg(printable(shown_text(QString::fromLatin1(qftp->unreadableLine()))));
    case FtpClient::ConnectionLost:
        return "Соединение с сервером разорвано.";
    case FtpClient::NoResponse:
        return "Сервер FTP не отвечает.";
    default:
        return QString();
    }
}

// A file or folder of the device as the user reads it: from the root, in its own letters.
QString FTP_Facade::device_path(const QString &remote_dir, const QString &name) const
{
    const QString path = remote_dir.isEmpty() || remote_dir == "/" ? name : remote_dir + "/" + name;
    return "/" + printable(from_device_name(path));
}

void FTP_Facade::name_failure(const QString &text)
{
    file_log(text);
    emit logMessage(text, false);
}

// A link in a whole-tree download is tried as a folder first: one that can be entered is named
// and not followed (it may lead anywhere, round in circles too); any other is fetched as the
// file the server resolves it to, and fails like a file when it cannot be.
void FTP_Facade::probe_link(const FtpUrlInfo &entry, QString local_path, QString remote_dir)
{
    const int id = qftp->cd(entry.name());
    link_probes[id] = {entry, local_path, remote_dir};
    command_paths[id] = remote_dir;
}

// True when the probe's outcome has been dealt with here.
bool FTP_Facade::link_probe_finished(int id, bool error)
{
    const LinkProbe probe = link_probes.take(id);
    if (is_aborted)
        return true;
    // Not refused by the server (the connection went, say): the session's usual end.
    if (error && qftp->failure() != FtpClient::ServerReply)
        return false;
    qftp->setQueueNext(true);
    if (!error) {
        const QString target = probe.entry.symLinkTarget();
        name_failure(
            QString("Ссылка на каталог не копируется: %1%2")
                .arg(device_path(probe.remote_dir, probe.entry.name()),
                     target.isEmpty() ? QString() : " -> " + printable(from_device_name(target))));
        // The link took the server elsewhere; the rest of the folder comes from the folder.
        FTP_cd(probe.remote_dir);
    } else {
        download_FTP_file(probe.entry, probe.local_path, probe.remote_dir);
    }
    qftp->setQueueNext(false);
    listing_ended(); // the last probe may make the totals final
    return true;
}

// Its bytes are what came (or went): a get whose size was not listed counts in only now.
void FTP_Facade::file_transfer_ended(int id, QFile *file, bool error)
{
    const bool sizeless = sizeless_gets.remove(id);
    if (error || process_mode == ProcessMode::Remove) {
        progress.bytes_done = finished_bytes;
        return;
    }
    const qint64 size = file->size();
    if (sizeless)
        progress.bytes_total += size;
    finished_bytes += size;
    ++progress.files_done;
    progress.bytes_done = finished_bytes;
    tell_progress(true);
}

void FTP_Facade::listing_ended()
{
    if (progress.upload || process_mode == ProcessMode::Remove)
        return;
    // Every folder listed and every listed link tried: no file can join the totals now.
    progress.totals_final = list_commands == 0 && link_probes.isEmpty();
    tell_progress(true);
}

void FTP_Facade::tell_progress(bool at_once)
{
    // While a file goes, a few times a second is enough to read it.
    if (!at_once && progress_told.isValid() && !progress_told.hasExpired(100))
        return;
    progress_told.start();
    emit transferProgress(progress);
}

void FTP_Facade::uploadFTP_file(QString local_path, QString remote_dir, QString remote_name)
{
    // Opened when its transfer starts, so a folder of many files holds no descriptors while
    // it waits.
    if (!QFileInfo(local_path).isReadable())
        return;
    auto *file = new QFile(local_path);
    const int id = qftp->put(file, to_device_name(remote_name), FtpClient::Binary);
    command_messages[id] = "Файл загружен: " + remote_name;
    command_files[id] = file;
    device_paths[id] = device_path(remote_dir, to_device_name(remote_name));
}

void FTP_Facade::download_FTP_file(const FtpUrlInfo &entry, QString local_path, QString remote_dir)
{
    const QString remote_name = entry.name();
    const QString local_name = from_device_name(remote_name);
    // Created when its transfer starts: a folder of many files holds no descriptors while it
    // waits, and a file that cannot be created fails (and is named) alone.
    auto *file = new QFile(QFileInfo(local_path).path() + "/" + local_name);
    // A plain file's listed size is its size: no SIZE per file, and the count is checked.
    const qint64 size = entry.isFile() && !entry.isSymLink() ? entry.size() : -1;
    const int id = qftp->get(remote_name, file, FtpClient::Binary, size);
    ++progress.files_total;
    if (size >= 0)
        progress.bytes_total += size;
    else
        sizeless_gets.insert(id);
    command_messages[id] = "Файл скопирован: " + local_name;
    command_files[id] = file;
    get_commands.insert(id);
    device_paths[id] = device_path(remote_dir, remote_name);
}

void FTP_Facade::remove_FTP_file(QString name)
{
    const int id = qftp->remove(name);
    command_messages[id] = "Файл удален: " + from_device_name(name);
    remove_names[id] = name;
}
