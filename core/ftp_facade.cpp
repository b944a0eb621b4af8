#include "ftp_facade.h"

#include "address_validator.h"
#include "file_log.h"
#include "ftp_names.h"
#include "private_files.h"
#include "settings_adapter.h"

#include <QFileInfo>
#include <QTimer>

namespace {

constexpr quint16 kFtpPort = 21;
// A server that says nothing for this long (or the connection time, when longer) is given up.
// Whether the device is still there is told by the session itself (this time-out, and TCP
// keep-alive on its connections), never by connecting to it again: a controller that serves
// one session at a time would refuse that connection.
constexpr int kMinInactivityMs = 10000;
// After the last byte of an upload the device may still be writing it to flash: its
// confirmation is waited for at least a minute, and for one second per 128 KiB of the file.
constexpr int kMinPutConfirmMs = 60000;
constexpr qint64 kFlashWriteBytesPerSecond = 128 * 1024;

void file_log(const QString &msg)
{
    if (global_log)
        global_log->write(msg);
}

} // namespace

FTP_Facade::FTP_Facade(QObject *parent) : QObject(parent), qftp(new FtpClient(this))
{
    // A file that fails is named and counted; the rest of the walk goes on.
    qftp->setGetFailuresEndAlone(true);
    // So does a folder that cannot be entered; other refused cds end the session below.
    qftp->setCdFailuresEndAlone(true);
    connect(qftp, &FtpClient::done, this, &FTP_Facade::slot_done);
    connect(qftp, &FtpClient::commandStarted, this, &FTP_Facade::commandStarted);
    connect(qftp, &FtpClient::commandFinished, this, &FTP_Facade::slot_command_finished);
    connect(qftp, &FtpClient::stateChanged, this, &FTP_Facade::stateChanged);
    connect(qftp, &FtpClient::dataTransferProgress, this, &FTP_Facade::dataTransferProgress);
    connect(qftp, &FtpClient::dataTransferProgress, this, [this](qint64 done, qint64) {
        const int kind = qftp->currentCommand();
        if (process_mode == ProcessMode::Remove || (kind != FtpClient::Get && kind != FtpClient::Put))
            return;
        progress.bytes_done = finished_bytes + done;
        tell_progress(false);
    });
    connect(qftp, &FtpClient::listInfo, this, &FTP_Facade::slot_list_info);
}

FTP_Facade::~FTP_Facade()
{
    delete qftp;
    qftp = nullptr;
    // Gets that never finished leave no partial file behind.
    for (auto it = command_files.begin(); it != command_files.end(); ++it) {
        const bool written = it.value()->isOpen();
        it.value()->close();
        if (written && get_commands.contains(it.key()))
            it.value()->remove();
        delete it.value();
    }
}

void FTP_Facade::connect_to_host()
{
    file_log("connect_to_host()");
    SettingsAdapter settings;
    qftp->setTimeout(qMax(kMinInactivityMs, settings.FTP_connect_time));
    qftp->setPutConfirmTimeout(kMinPutConfirmMs, kFlashWriteBytesPerSecond);
    int id = qftp->connectToHost(host_for_connection(settings.FTP_host), kFtpPort);
    command_messages[id] = "Подключено. Хост: " + settings.FTP_host;
    id = qftp->login(settings.FTP_user_name, settings.FTP_password);
    command_messages[id] = "Авторизован. Логин: " + settings.FTP_user_name;
}

void FTP_Facade::start_request()
{
    list_commands = 0;
    list_remote_paths.clear();
    list_local_paths.clear();
    missing_files.clear();
    files_fetched = 0;
    progress = TransferProgress();
    finished_bytes = 0;
    sizeless_gets.clear();
    progress_told.invalidate();
}

void FTP_Facade::FTP_upload(QString full_name, QString FTP_path)
{
    const bool is_folder_itself = full_name.endsWith('/');
    const QFileInfo info(full_name);
    file_log("FTP_upload");
    file_log("file_name: " + (is_folder_itself ? QString() : info.fileName()));
    start_request();
    process_mode = ProcessMode::Upload;
    file_name = is_folder_itself ? QString() : info.fileName();
    const QString folder = is_folder_itself ? full_name : info.path();
    base_dir = QDir(folder);
    QStringList unwritable;
    find_unwritable_names(folder, FTP_path.isEmpty(), 0, &unwritable);
    if (!unwritable.isEmpty()) {
        // Refused before anything is sent: "?" in their place would overwrite each other.
        for (const QString &name : unwritable) {
            const QString text = "Имя нельзя записать на устройство (нет в кодировке CP1251): " + name;
            file_log(text);
            emit logMessage(text, false);
        }
        const QString reason =
            QString("Ошибка FTP: имена, которые нельзя записать на устройство: %1 (%2).")
                .arg(unwritable.size())
                .arg(summary(unwritable));
        QTimer::singleShot(0, this, [this, reason]() { abort(reason); });
        return;
    }
    // What goes is known before the first command: the local tree, walked as the upload walks it.
    progress.upload = true;
    count_upload(folder, FTP_path.isEmpty(), 0);
    progress.totals_final = true;
    tell_progress(true);
    read_dir_list(folder, FTP_path);
}

void FTP_Facade::FTP_download(QString local_dir)
{
    start_request();
    QDir().mkpath(local_dir);
    process_mode = ProcessMode::DownloadTree;
    base_dir = QDir(local_dir);
    read_dir_list(local_dir, "");
}

void FTP_Facade::FTP_download_file(QString local_dir, QString name, QString FTP_path)
{
    start_request();
    QDir().mkpath(local_dir);
    process_mode = ProcessMode::DownloadFile;
    file_name = name;
    base_dir = QDir(local_dir);
    read_dir_list(local_dir, FTP_path);
}

void FTP_Facade::FTP_remove_file(QString name, QString dir_name)
{
    start_request();
    process_mode = ProcessMode::Remove;
    remove_file_name = name;
    remove_dir_name = dir_name;
    get_ftp_dir_list("");
}

void FTP_Facade::abort(QString text)
{
    file_log("abort()");
    if (is_aborted)
        return;
    is_aborted = true;
    qftp->abort();
    clear_commands();
    emit aborted(text);
}

void FTP_Facade::add_ignore_file_list(QList<QString> names)
{
    ignore_file_list = names;
}

void FTP_Facade::clear_ignore_file_list()
{
    ignore_file_list.clear();
}

bool FTP_Facade::has_commands()
{
    return qftp->hasPendingCommands() || has_list_process_commands();
}

bool FTP_Facade::has_list_process_commands()
{
    return list_commands > 0;
}

void FTP_Facade::clear_commands()
{
    qftp->clearPendingCommands();
    list_commands = 0;
    forget_dropped_commands(qftp->currentId());
}

int FTP_Facade::currentCommand()
{
    return qftp->currentCommand();
}

QString FTP_Facade::get_message(int id)
{
    return command_messages.value(id);
}

QString FTP_Facade::get_current_file_path(int id)
{
    QFile *file = command_files.value(id);
    return file ? base_dir.relativeFilePath(file->fileName()) : QString();
}

// After the client has dropped its waiting commands, their files and listings are gone too:
// a dropped get's empty local file is removed, and no listing is counted as outstanding.
void FTP_Facade::forget_dropped_commands(int keep_id)
{
    for (auto it = command_files.begin(); it != command_files.end();) {
        if (it.key() == keep_id) {
            ++it;
            continue;
        }
        // Local files open only when their transfer starts; one that never ran wrote nothing.
        const bool written = it.value()->isOpen();
        it.value()->close();
        if (written && get_commands.contains(it.key()))
            it.value()->remove();
        delete it.value();
        get_commands.remove(it.key());
        it = command_files.erase(it);
    }
    for (auto it = listing_of_cd.begin(); it != listing_of_cd.end();)
        it = it.key() == keep_id ? it + 1 : listing_of_cd.erase(it);
    for (auto it = link_probes.begin(); it != link_probes.end();)
        it = it.key() == keep_id ? it + 1 : link_probes.erase(it);
    for (auto it = device_paths.begin(); it != device_paths.end();)
        it = it.key() == keep_id ? it + 1 : device_paths.erase(it);
    for (auto it = list_remote_paths.begin(); it != list_remote_paths.end();) {
        if (it.key() == keep_id) {
            ++it;
        } else {
            list_local_paths.remove(it.key());
            it = list_remote_paths.erase(it);
        }
    }
}

// The folder is entered and listed without an argument: servers read a LIST argument as
// options ("-la") or a pattern (spaces, "[ ]") and would list something else.
int FTP_Facade::FTP_list(QString path)
{
    ++list_commands;
    QList<int> cds;
    int id = qftp->cd("/");
    cds << id;
    command_paths[id] = path;
    // A download's files follow its listing without another change of folder: this is it.
    if (process_mode == ProcessMode::DownloadTree)
        command_messages[id] = "Переход в директорию: /" + from_device_name(path);
    const QStringList parts = path.split('/', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        id = qftp->cd(part);
        cds << id;
        command_paths[id] = path;
    }
    id = qftp->list();
    for (const int cd : cds)
        listing_of_cd[cd] = id;
    file_log(QString("%1. getList: ").arg(id) +
             (path == "/" ? QString("/")
                          : parts.isEmpty() ? QString() : from_device_name(parts.last())));
    command_paths[id] = path;
    return id;
}

// A sub-folder of a whole-tree download that the server will not let us enter (550: no
// permission, say) counts like a refused file: its listing is dropped, the folder named and
// counted, and the walk goes on. Anywhere else a refused cd ends the session.
bool FTP_Facade::skip_unenterable_folder(int cd_id)
{
    const int listing = listing_of_cd.value(cd_id);
    const QString path = list_remote_paths.value(listing);
    if (process_mode != ProcessMode::DownloadTree || listing == 0 || path.isEmpty() || is_aborted)
        return false;
    qftp->dropPendingThrough(listing);
    for (auto it = listing_of_cd.begin(); it != listing_of_cd.end();)
        it = it.value() == listing && it.key() != cd_id ? listing_of_cd.erase(it) : it + 1;
    for (auto it = command_paths.begin(); it != command_paths.end();)
        it = it.key() > cd_id && it.key() <= listing ? command_paths.erase(it) : it + 1;
    // The empty local folder made for it would look like a folder copied whole.
    QDir().rmdir(list_local_paths.value(listing));
    list_remote_paths.remove(listing);
    list_local_paths.remove(listing);
    list_commands = qMax(0, list_commands - 1);
    const QString text = "Ошибка FTP: не удалось перейти в каталог устройства, каталог пропущен: /" +
                         printable(from_device_name(path));
    file_log(text);
    emit logMessage(text, false);
    missing_files << from_device_name(path) + "/";
    return true;
}

void FTP_Facade::FTP_cd(QString path)
{
    int id = qftp->cd("/");
    command_messages[id] = "Переход в директорию: /" + from_device_name(path);
    command_paths[id] = path;
    file_log(QString("%1. cd /").arg(id));
    if (path.isEmpty())
        return;
    for (const QString &part : path.split('/', Qt::SkipEmptyParts)) {
        id = qftp->cd(part);
        command_paths[id] = path;
        file_log(QString("%1. cd ").arg(id) + from_device_name(part));
    }
}

void FTP_Facade::FTP_mkdir(QString path)
{
    file_log(from_device_name(path));
    int id = qftp->cd("/");
    command_messages[id] = "Переход в директорию: /" + from_device_name(path);
    command_paths[id] = path;
    file_log(QString("%1. cd /").arg(id));
    const QStringList parts = path.split('/');
    for (int i = 0; i + 1 < parts.size(); ++i) {
        id = qftp->cd(parts[i]);
        command_paths[id] = path;
        file_log(QString("%1. cd ").arg(id) + from_device_name(parts[i]));
    }
    id = qftp->mkdir(parts.last());
    command_messages[id] = "Каталог создан: " + from_device_name(parts.last());
    command_paths[id] = path;
}

void FTP_Facade::read_dir_list(QString local_dir, QString remote_path)
{
    const int id = FTP_list(remote_path);
    list_remote_paths[id] = remote_path;
    list_local_paths[id] = local_dir;
}

void FTP_Facade::get_ftp_dir_list(QString remote_path)
{
    const int id = FTP_list(remote_path);
    list_remote_paths[id] = remote_path;
}

void FTP_Facade::slot_list_info(const FtpUrlInfo &urlInfo)
{
    switch (process_mode) {
    case ProcessMode::Upload:
        // A link may lead to a folder: entering it works, making it would fail.
        if (urlInfo.isDir() || urlInfo.isSymLink())
            remote_dir_names.append(urlInfo.name());
        break;
    case ProcessMode::DownloadFile:
    case ProcessMode::DownloadTree:
    case ProcessMode::Remove:
        if (urlInfo.name() != "." && urlInfo.name() != "..")
            list_entries.append(urlInfo);
        break;
    default:
        break;
    }
}

void FTP_Facade::slot_command_finished(int id, bool error)
{
    const int kind = qftp->currentCommand();
    const QString error_text = error ? qftp->errorString() : QString();
    const bool timed_out = error && qftp->error() == FtpClient::TimedOut;
    failure_reason = error ? describe_failure() : QString();
    failure_reply_code = error && qftp->failure() == FtpClient::ServerReply ? qftp->replyCode() : 0;
    QString file_text;

    // A listed link was tried as a folder: what follows depends on the answer alone.
    if (kind == FtpClient::Cd && link_probes.contains(id) && !timed_out &&
        link_probe_finished(id, error)) {
        command_paths.remove(id);
        emit commandFinished(id, false, QString(), QString());
        return;
    }

    // A refused cd ends alone in the client: either this folder alone is skipped, or, as for
    // every other failed step of the walk, nothing behind it runs.
    const bool skipped = kind == FtpClient::Cd && error && !timed_out && skip_unenterable_folder(id);
    if (kind == FtpClient::Cd && error && !skipped)
        qftp->clearPendingCommands();
    listing_of_cd.remove(id);

    if (kind == FtpClient::Get || kind == FtpClient::Put) {
        QFile *file = command_files.take(id);
        const QString device = device_paths.take(id);
        if (file) {
            // The user knows the device's file; the local one of a get is a temporary name.
            file_text = device.isEmpty() ? file->fileName() : device;
            const bool written = file->isOpen();
            if (error && qftp->failure() == FtpClient::LocalFailure) {
                QString why = qftp->localFailureText().isEmpty() ? file->errorString()
                                                                 : qftp->localFailureText();
                // The copy of a device's file: why its folder took no file, in Russian where
                // the folder tells it (the system's own words are English).
                if (get_commands.contains(id)) {
                    const QString folder = QFileInfo(file->fileName()).absolutePath();
                    const QString cause =
                        QFileInfo(folder).isDir()
                            ? write_failure_cause(folder)
                            : QString("папки для файла нет (возможно, её удалил другой "
                                      "процесс)");
                    if (!cause.isEmpty())
                        why = cause;
                }
                failure_reason = QString("Ошибка файла на компьютере %1: %2.")
                                     .arg(file->fileName(), shown_text(why));
            }
            file->close();
            file_transfer_ended(id, file, error);
            if (error && written && get_commands.contains(id))
                file->remove();
            if (error && get_commands.contains(id))
                missing_files << base_dir.relativeFilePath(file->fileName());
            if (!error && get_commands.contains(id))
                ++files_fetched;
            delete file;
        }
        get_commands.remove(id);
    }
    // A get that failed alone leaves the commands behind it; any other failure took them along.
    if (error && !qftp->hasPendingCommands())
        forget_dropped_commands(id);

    if (timed_out && !is_aborted) {
        // The reason comes before the command's own failure, which then belongs to an ended session.
        const QString text = "Сервер FTP не отвечает.";
        name_failure(text);
        abort(text);
    }

    QString unreadable;
    if (kind == FtpClient::List) {
        list_commands = qMax(0, list_commands - 1);
        if (error) {
            // The client dropped every listing that was waiting, and a part of a folder is no
            // folder: nothing is queued from it.
            list_commands = 0;
            if (qftp->failure() == FtpClient::UnreadableListing && !is_aborted) {
                unreadable =
                    QString("Ошибка FTP: список каталога устройства \"/%1\" не прочитан. %2")
                        .arg(printable(from_device_name(command_paths.value(id))), failure_reason);
                name_failure(unreadable);
            }
        } else {
            switch (process_mode) {
            case ProcessMode::Upload:
                uploadFTPQueueForming(id);
                break;
            case ProcessMode::DownloadTree:
                // Depth first: the folder's own commands run next, where its listing left the
                // server, so the folder is entered once and no path is walked twice.
                qftp->setQueueNext(true);
                downloadFTPQueueForming(id);
                qftp->setQueueNext(false);
                break;
            case ProcessMode::DownloadFile:
                download_some_file(id);
                break;
            case ProcessMode::Remove:
                remove_some_file(id);
                break;
            default:
                break;
            }
        }
        remote_dir_names.clear();
        list_entries.clear();
        list_remote_paths.remove(id);
        list_local_paths.remove(id);
        if (!error)
            listing_ended();
    }

    if (kind == FtpClient::Remove)
        file_text = remove_names.take(id);

    if (kind == FtpClient::Close && error) {
        qftp->abort();
        is_aborted = true;
    }

    emit commandFinished(id, error, error_text, file_text);

    // A failed cd, listing or make-directory leaves the walk without its folder: end the session
    // as aborted, naming the step that failed, so that the job can be retried, skipped or
    // cancelled.
    const bool walk_failure =
        kind == FtpClient::Cd || kind == FtpClient::List || kind == FtpClient::Mkdir;
    if (error && walk_failure && !skipped && !is_aborted &&
        (kind == FtpClient::List || !qftp->hasPendingCommands())) {
        const QString path = printable(from_device_name(command_paths.value(id)));
        QString reason;
        if (!unreadable.isEmpty())
            reason = unreadable;
        else if (kind == FtpClient::Cd)
            reason =
                QString("Ошибка FTP: не удалось перейти в каталог устройства \"/%1\".").arg(path);
        else if (kind == FtpClient::List)
            reason =
                QString("Ошибка FTP: не удалось прочитать каталог устройства \"/%1\".").arg(path);
        else
            reason =
                QString("Ошибка FTP: не удалось создать каталог на устройстве \"/%1\".").arg(path);
        if (unreadable.isEmpty() && !failure_reason.isEmpty())
            reason += " " + failure_reason;
        abort(reason);
    }
    command_paths.remove(id);
}

void FTP_Facade::slot_done(bool error)
{
    const bool walk_over =
        !is_aborted && qftp->currentCommand() != FtpClient::Close && list_commands == 0;
    if (walk_over && !error && process_mode == ProcessMode::DownloadTree && files_fetched == 0 &&
        missing_files.isEmpty()) {
        // A controller always holds its settings: a tree without a single file is a listing
        // that came back empty (no "ls" in the server's chroot, a storage card not mounted),
        // and a backup of it would be an empty archive.
        emit done(error, QString());
        const QString text = "Ошибка FTP: устройство не вернуло ни одного файла, резервная копия "
                             "была бы пустой.";
        name_failure(text);
        abort(text);
        return;
    }
    if (walk_over && !missing_files.isEmpty()) {
        // Whatever else made it, this is no complete result: the job ends as failed, naming
        // what is missing.
        emit done(error, error ? qftp->errorString() : QString());
        abort(QString("Ошибка FTP: не скопировано файлов: %1 (%2).")
                  .arg(missing_files.size())
                  .arg(summary(missing_files)));
        return;
    }
    if (!error && walk_over)
        qftp->close();
    emit done(error, error ? qftp->errorString() : QString());
}
