/*
 * Keeps a log of runs as one JSON object per line: records are appended under an exclusive flock,
 * read back under a shared one, and put into Russian words for display. An append prepares the
 * folder, opens the file, takes the lock, writes and syncs, in that order. Reading sorts the lines
 * into records and notes, so a damaged line costs only itself. The display functions work on the
 * parsed objects alone, except history_backups(), which looks at the archives as they are on disk
 * now.
 */
#include "service_history.h"

#include "private_files.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <quazip/quazip.h>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

QString history_file_in(const QString &data_folder)
{
    // Final slashes are dropped so that both spellings of a folder give one path: "/data//" and
    // "/data" both end as "/data/history.jsonl".
    QString folder = data_folder;
    while (folder.endsWith('/') && folder.size() > 1)
        folder.chop(1);
    return folder + "/history.jsonl";
}

namespace {

// Holds an flock for as long as it lives.
class FileLock
{
public:
    // The descriptor is borrowed: it must stay open until this object is gone, since the
    // destructor still unlocks through it. The constructor waits for the lock and tries again when
    // a signal interrupts the wait. After any other failure locked() is false and errno still
    // tells why.
    FileLock(int descriptor, int how) : fd(descriptor)
    {
        for (;;) {
            held = ::flock(fd, how) == 0;
            if (held || errno != EINTR)
                break;
        }
    }
    ~FileLock()
    {
        if (held)
            ::flock(fd, LOCK_UN);
    }
    bool locked() const { return held; }

private:
    int fd;
    bool held = false;
};

// The last byte of the file that st describes (the one open for writing), read through a
// descriptor of its own; a line end when it cannot be read.
char last_byte(const QString &path, const struct stat &st)
{
    // The caller must have checked that the file is not empty, because the offset read is st_size
    // - 1. A failure is answered with a line end, so that the append goes on without adding one.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return '\n';
    struct stat same;
    char last = '\n';
    // The path is opened a second time here, so device and inode are compared: a byte of another
    // file that has taken the name meanwhile must not decide how this one is continued.
    if (::fstat(fd, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino ||
        ::pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    ::close(fd);
    return last;
}

// The error number comes in as an argument because the calls made here may change errno. The
// system's own text is used only when write_failure_cause() has nothing to say.
QString cause_of(const QString &path, int error)
{
    const QString cause = write_failure_cause(QFileInfo(path).absolutePath(), error);
    return cause.isEmpty() ? QString::fromLocal8Bit(strerror(error)) : cause;
}

} // namespace

// error must not be null: the failure paths write to it unchecked. It is left untouched on
// success.
bool append_history_record(const QString &path, const QJsonObject &record, QString *error)
{
    // Compact JSON holds no raw line break, as one inside a string is written as the two
    // characters \n. The line end added here is therefore the only one, and one line stays one
    // record.
    QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    if (!make_private_folder(QFileInfo(path).absolutePath())) {
        *error = QString("папка %1 недоступна: %2")
                     .arg(QFileInfo(path).absolutePath(), cause_of(path, errno));
        return false;
    }
    const int fd = open_private_file(path, true);
    if (fd < 0) {
        *error = QString("файл %1 не открыт: %2").arg(path, cause_of(path, errno));
        return false;
    }
    bool ok = false;
    int failure = 0;
    {
        // The inner block ends before the close, so the unlock still has a valid descriptor. Size
        // and last byte are looked at only under the lock; otherwise another run could append
        // between the look and the write.
        const FileLock lock(fd, LOCK_EX);
        struct stat st;
        if (!lock.locked() || ::fstat(fd, &st) != 0) {
            failure = errno;
        } else {
            // A line cut off by a killed run must not swallow this record: it is ended first,
            // and read as the broken line it is.
            if (st.st_size > 0 && last_byte(path, st) != '\n')
                line.prepend('\n');
            // One write; a short one (a full disk) is finished under the same lock, so the
            // line is never mixed with another.
            qint64 done = 0;
            // With a line of 300 bytes of which the first write takes 200, done becomes 200 and
            // the next turn offers the remaining 100 from there.
            while (done < line.size()) {
                const ssize_t put =
                    ::write(fd, line.constData() + done, size_t(line.size() - done));
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0) {
                    // A write that returns 0 sets no errno, so a full disk is assumed for the
                    // message. Bytes already written stay in the file; the next append finds no
                    // line end there and starts a line of its own.
                    failure = put < 0 ? errno : ENOSPC;
                    break;
                }
                done += put;
            }
            if (done == line.size()) {
                // The line is complete in the file at this point, so a failed fsync reports false
                // for a record that read_history() may still find.
                ok = ::fsync(fd) == 0;
                if (!ok)
                    failure = errno;
            }
        }
    }
    ::close(fd);
    if (!ok)
        *error = QString("запись в файл %1 не выполнена: %2").arg(path, cause_of(path, failure));
    return ok;
}

HistoryRead read_history(const QString &path)
{
    HistoryRead out;
    // Never through a link, and a fifo planted under the name must not hold the reader.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // No file is the normal state before the first run, so it is told apart from an error and
        // leaves the error text empty.
        if (errno == ENOENT)
            out.missing = true;
        else
            out.error = QString("файл %1 не открыт: %2")
                            .arg(path, QString::fromLocal8Bit(strerror(errno)));
        return out;
    }
    struct stat st;
    // The non-blocking open returns at once even for a fifo; this check then turns away whatever
    // is not a regular file before anything is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.error = QString("%1 не является обычным файлом").arg(path);
        return out;
    }
    QByteArray all;
    {
        // A record being appended is read whole or not at all.
        const FileLock lock(fd, LOCK_SH);
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            all.append(buffer, int(got));
        }
    }
    ::close(fd);
    // Text that ends with a line end gives an empty last piece: "a\nb\n" splits into "a", "b" and
    // "". Empty pieces are passed over below without a note, but they still count, so the line
    // numbers in the notes match the file.
    const QList<QByteArray> lines = all.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.trimmed().isEmpty())
            continue;
        QJsonParseError e;
        const QJsonDocument d = QJsonDocument::fromJson(line, &e);
        // An object without an id is not taken as a record, since history_record() finds records
        // by it. A complete object that lacks only its line end does parse and is kept.
        if (e.error == QJsonParseError::NoError && d.isObject() &&
            !d.object()["id"].toString().isEmpty()) {
            out.records << d.object();
            continue;
        }
        // The last piece has no line end: what a run killed while writing leaves.
        const bool last = i == lines.size() - 1;
        out.notes << (last ? QString("Строка %1 журнала работ не дописана (запуск был прерван): "
                                     "пропущена.")
                                 .arg(i + 1)
                           : QString("Строка %1 журнала работ неполная или повреждена (возможно, "
                                     "запуск был прерван): пропущена.")
                                 .arg(i + 1));
    }
    return out;
}

// SUDO_USER has to be asked first: under sudo the effective user is root, and the account lookup
// would name root instead of the person. An account without a passwd entry falls back to USER,
// then to a text such as "UID 1000".
QString history_operator()
{
    const QString sudo_user = qEnvironmentVariable("SUDO_USER");
    if (!sudo_user.isEmpty())
        return sudo_user;
    if (const struct passwd *pw = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? QString("UID %1").arg(::geteuid()) : user;
}

QString file_sha256(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // The hash reads from the open file itself, so a large image need not be held in memory whole.
    // The result is 64 hex digits.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

// Both filters must match when both are given, and the comparison is exact. A record that lacks
// the field reads as an empty string and so drops out once that filter is set.
QList<QJsonObject> history_filtered(const QList<QJsonObject> &records, const QString &serial,
                                    const QString &host)
{
    QList<QJsonObject> out;
    for (const QJsonObject &r : records) {
        const QJsonObject device = r["device"].toObject();
        if (!serial.isEmpty() && device["usb_serial"].toString() != serial)
            continue;
        if (!host.isEmpty() && device["address"].toString() != host)
            continue;
        out << r;
    }
    return out;
}

QJsonObject history_record(const QList<QJsonObject> &records, const QString &id)
{
    for (const QJsonObject &r : records)
        if (r["id"].toString() == id)
            return r;
    return QJsonObject();
}

QString history_date(const QJsonObject &record)
{
    // The time is shown in the zone of the viewing machine: a start of 2027-01-03T18:05:00.000Z
    // reads "03.01.2027 21:05" at UTC+3. Text that does not parse is shown as stored.
    const QDateTime start = QDateTime::fromString(record["start"].toString(), Qt::ISODateWithMs);
    return start.isValid() ? start.toLocalTime().toString("dd.MM.yyyy HH:mm")
                           : record["start"].toString();
}

QString history_device(const QJsonObject &record)
{
    const QJsonObject d = record["device"].toObject();
    QStringList parts;
    if (d.contains("usb_serial"))
        parts << QString("S/N %1").arg(d["usb_serial"].toString());
    if (d.contains("address"))
        parts << d["address"].toString();
    // The modification is shown only along with a type. Type 5 without a name and with
    // modification 2 gives "тип 5, мод. 2".
    if (d.contains("device_type")) {
        const QString name = d["device_name"].toString();
        QString type = name.isEmpty() ? QString("тип %1").arg(d["device_type"].toInt()) : name;
        if (d.contains("modification"))
            type += QString(", мод. %1").arg(d["modification"].toInt());
        parts << type;
    }
    if (d["usb_devices"].toInt() > 1)
        parts << QString("несколько устройств на USB: %1").arg(d["usb_devices"].toInt());
    return parts.isEmpty() ? QString("неизвестно") : parts.join("; ");
}

QString history_part(const QString &part)
{
    if (part == "system")
        return "системное ПО";
    if (part == "app")
        return "прикладное ПО";
    if (part == "web")
        return "web-интерфейс";
    if (part == "settings")
        return "настройки";
    if (part == "image")
        return "образ";
    if (part == "erase_system")
        return "стирание системного ПО";
    if (part == "erase_app")
        return "стирание прикладного ПО";
    if (part == "erase_settings")
        return "стирание настроек";
    if (part == "backup_files")
        return "файлы и настройки устройства";
    if (part == "backup_system")
        return "системное ПО устройства";
    if (part == "leave")
        return "выход из режима обновления ПО";
    return part;
}

QString history_what(const QJsonObject &record)
{
    const QString command = record["command"].toString();
    QString what = command == "backup"    ? QString("Резервная копия")
                   : command == "install" ? QString("Установка")
                   : command == "erase"   ? QString("Стирание")
                   : command == "leave"   ? QString("Выход из режима обновления ПО")
                   : command == "verify"  ? QString("Сравнение с устройством")
                                          : command;
    QStringList parts;
    for (const QJsonValue &p : record["parts"].toArray()) {
        const QString part = p.toString();
        // The backup before an installation is said by its archive; the leave goes without
        // saying.
        if (part == "leave" || (command != "backup" && part.startsWith("backup_")))
            continue;
        parts << history_part(part);
    }
    if (!parts.isEmpty())
        what += ": " + parts.join(", ");
    const QString package = record["package"].toObject()["name"].toString();
    if (!package.isEmpty())
        what += QString(" (%1)").arg(package);
    return what;
}

// Takes the "before" or "after" object, not the whole record. A missing "system" object has an
// empty state and ends at the dash, as does a state not listed here.
QString history_software(const QJsonObject &software)
{
    const QJsonObject system = software["system"].toObject();
    const QString state = system["state"].toString();
    if (state == "read")
        return system["version"].toString();
    if (state == "blank")
        return "нет ПО";
    if (state == "erased")
        return "стёрто";
    if (state == "incomplete")
        return "записано не полностью";
    if (state == "missing")
        return "без информации о версии";
    if (state == "unknown")
        return "неизвестно";
    return "—";
}

QString history_versions(const QJsonObject &record)
{
    const QString before = history_software(record["before"].toObject());
    const QString after = history_software(record["after"].toObject());
    // Equal texts are shown once, so a run that left the version alone has no arrow, and one with
    // neither side known shows a single dash.
    if (before == after)
        return before;
    return before + " → " + after;
}

QString history_result(const QJsonObject &record)
{
    const QString outcome = record["outcome"].toString();
    if (outcome == "done")
        return "Выполнено";
    if (outcome == "failed")
        return "Ошибка";
    if (outcome == "cancelled")
        return "Отменено";
    if (outcome == "no_one_to_ask")
        return "Остановлено: вопрос без ответа";
    if (outcome == "refused")
        return "Отклонено, устройство не затронуто";
    if (outcome == "no_device")
        return "Устройство не найдено";
    return outcome;
}

QString history_backup(const QJsonObject &record)
{
    const QJsonArray backups = record["backups"].toArray();
    return backups.isEmpty() ? QString() : backups.last().toObject()["path"].toString();
}

QList<HistoryBackup> history_backups(const QJsonObject &record)
{
    QList<HistoryBackup> out;
    for (const QJsonValue &v : record["backups"].toArray()) {
        HistoryBackup b;
        b.path = v.toObject()["path"].toString();
        b.name = v.toObject()["name"].toString();
        if (b.name.isEmpty())
            b.name = QFileInfo(b.path).fileName();
        // The record says only where the archive was written; it may have been moved or deleted
        // since, so the disk is asked on each call.
        b.exists = !b.path.isEmpty() && QFileInfo(b.path).isFile();
        if (b.exists) {
            QuaZip zip(b.path);
            if (zip.open(QuaZip::mdUnzip)) {
                // Only entry names are looked at, nothing is unpacked. An archive that does not
                // open leaves both flags false, which history_backup_contents() words as contents
                // not recognised.
                for (const QString &entry : zip.getFileNameList()) {
                    b.system = b.system || entry.startsWith("firmware/system_app/");
                    b.files = b.files || entry.startsWith("resources/");
                }
                zip.close();
            }
        }
        out << b;
    }
    return out;
}

// The case with both flags comes first, or the single checks would hide the other half. A missing
// file reaches the last line because the flags are set only for a file that exists.
QString history_backup_contents(const HistoryBackup &backup)
{
    if (backup.system && backup.files)
        return "системное ПО, файлы и настройки устройства";
    if (backup.system)
        return "системное ПО устройства";
    if (backup.files)
        return "файлы и настройки устройства";
    return backup.exists ? "содержимое не распознано" : "файл не найден";
}
