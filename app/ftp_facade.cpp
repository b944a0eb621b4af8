/*
 * Turns an upload, download or removal into a queue of FTP commands that grows while it runs. A
 * request sets process_mode and queues one directory listing; its entries gather as they arrive,
 * and when it ends the handler for that mode queues transfers and the listings of subfolders. Once
 * no listing is outstanding and the queue has run dry, the connection is closed. Maps keyed by
 * command id tie a finished command to its file, message and paths. A timer watches for silence
 * and aborts when the device no longer accepts connections.
 */
#include "ftp_facade.h"

#include "address_validator.h"
#include "file_log.h"
#include "settings_adapter.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTextCodec>

namespace {

// Both the timer's period and the silence it tolerates. With the timer started at 0 ms and the
// last activity at 500, the tick at 2000 sees 1500 ms idle and returns, and the tick at 4000 sees
// 3500 and probes the device.
constexpr int kWatchdogPeriodMs = 2000;
constexpr quint16 kFtpPort = 21;

void file_log(const QString &msg)
{
    if (global_log)
        global_log->write(msg);
}

// The device's CP1251 bytes of a name, as Latin-1 text the client sends unchanged.
QString to_device_name(const QString &name)
{
    // Each CP1251 byte becomes the Latin-1 character of the same value: "Ж" is byte 0xC6 and comes
    // out as "Æ".
    return QString::fromLatin1(QTextCodec::codecForName("cp1251")->fromUnicode(name));
}

// A listed name (Latin-1 reading of the device's bytes) back into the device's own name.
QString from_device_name(const QString &listed)
{
    const QByteArray bytes = QTextCodec::codecForName("ISO-8859-1")->fromUnicode(listed);
    return QTextCodec::codecForName("CP1251")->toUnicode(bytes);
}

// Folder names of an upload: names outside Latin-1 go out in CP1251 like file names; all others
// unchanged, so that folders downloaded under their listed names go back byte for byte.
QString to_device_folder_path(const QString &path)
{
    for (const QChar ch : path) {
        // One character above 0xff converts the whole path. The slashes are ASCII and come through
        // unchanged, so the result can still be split into folders.
        if (ch.unicode() > 0xff)
            return to_device_name(path);
    }
    return path;
}

} // namespace

FTP_Facade::FTP_Facade(QObject *parent) : QObject(parent), qftp(new FtpClient(this))
{
    connect(qftp, &FtpClient::done, this, &FTP_Facade::slot_done);
    connect(qftp, &FtpClient::commandStarted, this, &FTP_Facade::commandStarted);
    connect(qftp, &FtpClient::commandFinished, this, &FTP_Facade::slot_command_finished);
    connect(qftp, &FtpClient::stateChanged, this, &FTP_Facade::stateChanged);
    connect(qftp, &FtpClient::dataTransferProgress, this, &FTP_Facade::dataTransferProgress);
    connect(qftp, &FtpClient::dataTransferProgress, this, &FTP_Facade::onDataTransferProgress);
    connect(qftp, &FtpClient::listInfo, this, &FTP_Facade::slot_list_info);
    progress_watchdog = new QTimer(this);
    connect(progress_watchdog, &QTimer::timeout, this, &FTP_Facade::check_progress);
    last_progress_time = QDateTime::currentMSecsSinceEpoch();
}

FTP_Facade::~FTP_Facade()
{
    // The client goes first, because its queued transfers were given the file pointers deleted
    // below.
    delete qftp;
    qftp = nullptr;
    // Gets that never finished leave no partial file behind.
    for (auto it = command_files.begin(); it != command_files.end(); ++it) {
        it.value()->close();
        if (get_commands.contains(it.key()))
            it.value()->remove();
        delete it.value();
    }
}

void FTP_Facade::connect_to_host()
{
    file_log("connect_to_host()");
    SettingsAdapter settings;
    int id = qftp->connectToHost(host_for_connection(settings.FTP_host), kFtpPort);
    command_messages[id] = "Подключено. Хост: " + settings.FTP_host;
    id = qftp->login(settings.FTP_user_name, settings.FTP_password);
    command_messages[id] = "Авторизован. Логин: " + settings.FTP_user_name;
}

// Every sign of life from the server, not only transfer progress, feeds the watchdog, so a
// device that falls silent before any data flows (during a listing, say) is noticed too. The
// connection itself is left to the window's connection time-out.
void FTP_Facade::note_activity()
{
    last_progress_time = QDateTime::currentMSecsSinceEpoch();
    // Once aborted, or while closing, the timer is not started: slot_done has stopped it before
    // the close, and the end of the close command must not start it again.
    if (!progress_watchdog->isActive() && !is_aborted &&
        qftp->currentCommand() != FtpClient::Close)
        progress_watchdog->start(kWatchdogPeriodMs);
}

// Clears what the last request left. A leftover list_commands count would keep slot_done from
// closing the connection.
void FTP_Facade::start_request()
{
    list_commands = 0;
    list_remote_paths.clear();
    list_local_paths.clear();
}

void FTP_Facade::FTP_upload(QString full_name, QString FTP_path)
{
    // A trailing slash makes the folder itself the one to read: "/pkg/web/" gives that folder and
    // no name, while "/pkg/web" gives folder "/pkg" and the name "web".
    const bool is_folder_itself = full_name.endsWith('/');
    const QFileInfo info(full_name);
    file_log("FTP_upload");
    file_log("file_name: " + (is_folder_itself ? QString() : info.fileName()));
    start_request();
    // process_mode decides what slot_list_info keeps and which handler runs after a listing: 0
    // fetches one file, 1 the whole tree, 2 uploads, 3 removes.
    process_mode = 2;
    file_name = is_folder_itself ? QString() : info.fileName();
    const QString folder = is_folder_itself ? full_name : info.path();
    base_dir = QDir(folder);
    read_dir_list(folder, FTP_path);
}

void FTP_Facade::FTP_download(QString local_dir)
{
    start_request();
    QDir().mkpath(local_dir);
    process_mode = 1;
    base_dir = QDir(local_dir);
    read_dir_list(local_dir, "");
}

void FTP_Facade::FTP_download_file(QString local_dir, QString file_name, QString FTP_path)
{
    start_request();
    QDir().mkpath(local_dir);
    process_mode = 0;
    this->file_name = file_name;
    base_dir = QDir(local_dir);
    read_dir_list(local_dir, FTP_path);
}

void FTP_Facade::FTP_remove_file(QString file_name, QString dir_name)
{
    start_request();
    process_mode = 3;
    remove_file_name = file_name;
    remove_dir_name = dir_name;
    get_ftp_dir_list("");
}

void FTP_Facade::abort(QString text)
{
    file_log("abort()");
    if (is_aborted)
        return;
    // Set before the client is told to abort, so that a command-finished signal arriving from then
    // on neither restarts the watchdog nor enters this method a second time.
    is_aborted = true;
    progress_watchdog->stop();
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
    // The running command keeps its file, which the client may still be using until the command
    // finishes.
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

// Gives a path only while the transfer waits or runs. slot_command_finished takes the file out of
// the map before it emits commandFinished and passes the name along itself.
QString FTP_Facade::get_current_file_path(int id)
{
    QFile *file = command_files.value(id);
    return file ? base_dir.relativeFilePath(file->fileName()) : QString();
}

// Opens a second TCP connection just to see whether the device still accepts one; it tells nothing
// about the running session. The caller is blocked for up to TCP_connect_time milliseconds.
bool FTP_Facade::isFtpConnectionAlive()
{
    SettingsAdapter settings;
    QTcpSocket probe;
    probe.connectToHost(host_for_connection(settings.FTP_host), kFtpPort);
    const bool alive = probe.waitForConnected(settings.TCP_connect_time);
    probe.abort();
    return alive;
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
        it.value()->close();
        if (get_commands.contains(it.key()))
            it.value()->remove();
        delete it.value();
        get_commands.remove(it.key());
        it = command_files.erase(it);
    }
    for (auto it = list_remote_paths.begin(); it != list_remote_paths.end();) {
        // The command that is finishing keeps its paths, since the handler called after a failed
        // listing still looks them up.
        if (it.key() == keep_id) {
            ++it;
        } else {
            list_local_paths.remove(it.key());
            it = list_remote_paths.erase(it);
        }
    }
}

// Queues a walk from the root to the parent of path, then a listing of the last part by name:
// "a/b/c" gives cd "/", cd "a", cd "b", list "c". The client is thus left in "a/b", so a download
// or removal working on that folder can queue a subfolder's listing and go on with its own files.
int FTP_Facade::FTP_list(QString path)
{
    ++list_commands;
    int id;
    if (path == "/") {
        id = qftp->list("/");
        file_log(QString("%1. getList: /").arg(id));
    } else {
        qftp->cd("/");
        const QStringList parts = path.split('/');
        for (int i = 0; i + 1 < parts.size(); ++i)
            qftp->cd(parts[i]);
        id = qftp->list(parts.last());
        file_log(QString("%1. getList: ").arg(id) + parts.last());
    }
    command_paths[id] = path;
    return id;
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
        // Each step carries the full target path, so a failure at any of them can name it. Only
        // the first step has a message, so a walk is announced once.
        id = qftp->cd(part);
        command_paths[id] = path;
        file_log(QString("%1. cd ").arg(id) + part);
    }
}

// Creates only the last part, so the parents must exist already; an upload works from the top
// down, one level at a time. Like FTP_list, it ends in the parent folder.
void FTP_Facade::FTP_mkdir(QString path)
{
    file_log(path);
    int id = qftp->cd("/");
    command_messages[id] = "Переход в директорию: /" + from_device_name(path);
    command_paths[id] = path;
    file_log(QString("%1. cd /").arg(id));
    const QStringList parts = path.split('/');
    for (int i = 0; i + 1 < parts.size(); ++i) {
        id = qftp->cd(parts[i]);
        command_paths[id] = path;
        file_log(QString("%1. cd ").arg(id) + parts[i]);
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
    note_activity();
    switch (process_mode) {
    case 2:
        if (urlInfo.isDir())
            remote_dir_names.append(urlInfo.name());
        break;
    case 0:
    case 1:
    case 3:
        // Dropped quietly here, or a download would report both as refused names for each listing
        // that carries them.
        if (urlInfo.name() != "." && urlInfo.name() != "..")
            list_entries.append(urlInfo);
        break;
    default:
        break;
    }
}

void FTP_Facade::slot_command_finished(int id, bool error)
{
    note_activity();
    const int kind = qftp->currentCommand();
    const QString error_text = error ? qftp->errorString() : QString();
    QString file_text;

    if (kind == FtpClient::Get || kind == FtpClient::Put) {
        QFile *file = command_files.take(id);
        if (file) {
            file_text = file->fileName();
            file->close();
            // Only a get's file was created by this class; the file of a failed put is the source
            // of the upload and stays.
            if (error && get_commands.contains(id))
                file->remove();
            delete file;
        }
        get_commands.remove(id);
    }
    if (error)
        forget_dropped_commands(id);

    if (kind == FtpClient::List) {
        // clear_commands may have set the count to 0 while this listing was still running, so it
        // is kept from going negative.
        list_commands = qMax(0, list_commands - 1);
        if (error)
            list_commands = 0; // the client dropped every listing that was waiting
        switch (process_mode) {
        case 2:
            uploadFTPQueueForming(id);
            remote_dir_names.clear();
            break;
        case 1:
            downloadFTPQueueForming(id);
            list_entries.clear();
            break;
        case 0:
            download_some_file(id);
            list_entries.clear();
            break;
        case 3:
            remove_some_file(id);
            list_entries.clear();
            break;
        default:
            break;
        }
        list_remote_paths.remove(id);
        list_local_paths.remove(id);
    }

    if (kind == FtpClient::Remove)
        file_text = remove_names.take(id);

    if (kind == FtpClient::Close && error) {
        qftp->abort();
        is_aborted = true;
    }

    // Emitted after the handlers have queued their commands, so a listener asking has_commands
    // sees the new work, and before the abort below, so the error comes ahead of the aborted
    // signal.
    emit commandFinished(id, error, error_text, file_text);

    // A failed cd, listing or make-directory with nothing queued behind it would leave the session
    // waiting for ever: end it as aborted, so that the job can be retried, skipped or cancelled.
    const bool walk_failure =
        kind == FtpClient::Cd || kind == FtpClient::List || kind == FtpClient::Mkdir;
    if (error && walk_failure && !is_aborted && !qftp->hasPendingCommands()) {
        const QString path = command_paths.value(id);
        QString reason;
        if (kind == FtpClient::Cd)
            reason = "Ошибка FTP: не удалось перейти в каталог устройства \"/%1\".";
        else if (kind == FtpClient::List)
            reason = "Ошибка FTP: не удалось прочитать каталог устройства \"/%1\".";
        else
            reason = "Ошибка FTP: не удалось создать каталог на устройстве \"/%1\".";
        abort(reason.arg(from_device_name(path)));
    }
    command_paths.remove(id);
}

bool FTP_Facade::is_safe_device_name(const QString &listed_name)
{
    // Listed names become local names: nothing may point outside the download folder.
    const QString name = from_device_name(listed_name);
    // The tests use the decoded name, the form that is written to disk. A backslash separates
    // folders on Windows, and a zero character ends a path in system calls.
    const bool bad = name.isEmpty() || name == "." || name == ".." || name.contains('/') ||
                     name.contains('\\') || listed_name.contains(QChar(0));
    if (bad) {
        const QString text = "Недопустимое имя на устройстве пропущено: \"" + name + "\"";
        file_log(text);
        emit logMessage(text, false);
    }
    return !bad;
}

void FTP_Facade::uploadFTPQueueForming(int id)
{
    const QString local_dir = list_local_paths.value(id);
    const QString remote_path = list_remote_paths.value(id);
    FTP_cd(remote_path);
    const QFileInfoList entries = QDir(local_dir).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDir::DirsFirst | QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        // With an empty remote path only the entry named in the request goes up, not its
        // neighbours in the local folder. In folders below, whatever is not on the ignore list
        // goes up.
        if (remote_path.isEmpty() && name != file_name)
            continue;
        if (ignore_file_list.contains(name))
            continue;
        if (entry.isDir()) {
            const QString relative =
                to_device_folder_path(base_dir.relativeFilePath(entry.absoluteFilePath()));
            file_log("Upload dir: " + entry.absoluteFilePath() + " -> " + name);
            // Listed names are Latin-1 readings, so the local name is brought to that form: "Ж" is
            // looked up as "Æ". Making a folder that exists could fail, and a failure drops the
            // commands waiting behind it.
            if (!remote_dir_names.contains(to_device_folder_path(name)))
                FTP_mkdir(relative);
            read_dir_list(entry.absoluteFilePath(), relative);
        } else {
            file_log("Upload file: " + entry.absoluteFilePath() + " -> " + name);
            uploadFTP_file(entry.absoluteFilePath(), name);
        }
    }
}

void FTP_Facade::downloadFTPQueueForming(int id)
{
    const QString local_dir = list_local_paths.value(id);
    FTP_cd(list_remote_paths.value(id));
    for (const FtpUrlInfo &entry : qAsConst(list_entries)) {
        if (!is_safe_device_name(entry.name()))
            continue;
        if (entry.isDir()) {
            // The local folder gets the device's own name, as files do, so that a backup keeps
            // Cyrillic folder names; the listing goes on under the name as listed.
            const QString sub = QDir::cleanPath(local_dir + "/" + from_device_name(entry.name()));
            QDir().mkpath(sub);
            const QString parent = list_remote_paths.value(id);
            read_dir_list(sub, parent.isEmpty() ? entry.name() : parent + "/" + entry.name());
        } else if (entry.isFile()) {
            download_FTP_file(entry.name(), QDir::cleanPath(local_dir + "/" + entry.name()));
        }
    }
}

void FTP_Facade::download_some_file(int id)
{
    const QString local_dir = list_local_paths.value(id);
    FTP_cd(list_remote_paths.value(id));
    bool found = false;
    // The requested name is ordinary text and the listed ones are Latin-1 readings, so it is
    // converted before comparing.
    const QString wanted = to_device_name(file_name);
    for (const FtpUrlInfo &entry : qAsConst(list_entries)) {
        if (entry.name() != wanted || !is_safe_device_name(entry.name()))
            continue;
        found = true;
        download_FTP_file(entry.name(), QDir::cleanPath(local_dir + "/" + entry.name()));
    }
    if (!found)
        file_log("file not founded!");
}

void FTP_Facade::remove_some_file(int id)
{
    const QString remote_path = list_remote_paths.value(id);
    file_log(remote_path);
    FTP_cd(remote_path);
    // Only folders with the requested name are entered, at whatever depth they nest: with "web"
    // and "a.txt", the root, "web" and "web/web" are looked through for "a.txt".
    for (const FtpUrlInfo &entry : qAsConst(list_entries)) {
        if (entry.isDir() && entry.name() == remove_dir_name) {
            file_log(entry.name());
            const QString path =
                remote_path.isEmpty() ? entry.name() : remote_path + "/" + entry.name();
            file_log("FTP_path: " + path);
            get_ftp_dir_list(path);
        } else if (entry.name() == remove_file_name) {
            remove_FTP_file(entry.name());
        }
    }
}

void FTP_Facade::uploadFTP_file(QString local_path, QString remote_name)
{
    auto *file = new QFile(local_path);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        return;
    }
    // The file stays open and owned by command_files until the put ends or is dropped, as the
    // client reads from it when its turn comes.
    const int id = qftp->put(file, to_device_name(remote_name), FtpClient::Binary);
    command_messages[id] = "Файл загружен: " + remote_name;
    command_files[id] = file;
}

void FTP_Facade::download_FTP_file(QString remote_name, QString local_path)
{
    const QString local_name = from_device_name(remote_name);
    // Only the folder of local_path is used; its last part is still in listed form and is replaced
    // by the decoded name.
    auto *file = new QFile(QFileInfo(local_path).path() + "/" + local_name);
    // Opened when the get is queued, not when the transfer starts, so an empty file exists while
    // it waits; that is why dropped gets remove theirs.
    if (!file->open(QIODevice::WriteOnly)) {
        // Not silent: a backup without this file must not look complete.
        const QString text = "Не удалось создать файл: " + file->fileName();
        file_log(text);
        emit logMessage(text, false);
        delete file;
        return;
    }
    const int id = qftp->get(remote_name, file, FtpClient::Binary);
    command_messages[id] = "Файл скопирован: " + local_name;
    command_files[id] = file;
    get_commands.insert(id);
}

void FTP_Facade::remove_FTP_file(QString name)
{
    const int id = qftp->remove(name);
    command_messages[id] = "Файл удален: " + from_device_name(name);
    remove_names[id] = name;
}

void FTP_Facade::slot_done(bool error)
{
    progress_watchdog->stop();
    // With no error and no listing outstanding the request is complete, so the connection is
    // closed. The test for Close keeps the done that follows the close from queueing another.
    if (!error && qftp->currentCommand() != FtpClient::Close && list_commands == 0)
        qftp->close();
    emit done(error, error ? qftp->errorString() : QString());
}

void FTP_Facade::onDataTransferProgress(qint64, qint64)
{
    note_activity();
}

void FTP_Facade::check_progress()
{
    const qint64 idle = QDateTime::currentMSecsSinceEpoch() - last_progress_time;
    if (idle <= kWatchdogPeriodMs)
        return;
    file_log(QString("now - last_progress_time: %1").arg(idle));
    // Silence alone is not a failure: while the device still accepts connections the session goes
    // on, and as last_progress_time is unchanged the next tick probes again.
    if (!isFtpConnectionAlive()) {
        file_log("Потеряно TCP-соединение во время передачи");
        abort("Потеряно соединение с сервером");
    }
}
