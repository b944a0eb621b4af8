#include "backup_archive.h"

#include "backup_archive_target.h"
#include "backup_staging.h"
#include "private_files.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char *const archive_name_codec = "IBM866";

namespace {

// Large enough for deflate to run at full speed, small enough that memory stays flat.
constexpr qint64 copy_chunk = 256 * 1024;

struct SourceFile
{
    QString path;
    QString name;
};

// The files under dir (entry names prefixed with `prefix`), by name as a listing sorts them.
// Read straight from the directory: its type field says file, folder or link, so a file costs
// one stat (for the progress total) instead of the half dozen a QFileInfo listing makes.
void collect_files(const QString &dir, const QString &prefix, QList<SourceFile> &files,
                   qint64 &total)
{
    DIR *d = ::opendir(QFile::encodeName(dir).constData());
    if (!d)
        return;
    struct Found
    {
        QString name;
        bool folder;
    };
    std::vector<Found> found;
    while (const struct dirent *e = ::readdir(d)) {
        // No dot names; nothing that is neither file nor folder; no links, so a link to a parent
        // folder cannot make the walk endless.
        if (e->d_name[0] == '.')
            continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR || type == DT_REG)
            found.push_back({QFile::decodeName(e->d_name), type == DT_DIR});
    }
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        const int c = a.name.compare(b.name, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    const int dir_fd = ::dirfd(d);
    for (const Found &f : found) {
        const QString path = dir + "/" + f.name;
        if (f.folder) {
            collect_files(path, prefix + f.name + "/", files, total);
            continue;
        }
        struct stat st;
        if (::fstatat(dir_fd, QFile::encodeName(f.name).constData(), &st, AT_SYMLINK_NOFOLLOW) ==
            0)
            total += st.st_size;
        files.append({path, prefix + f.name});
    }
    ::closedir(d);
}

QFile::Permissions permissions_of(mode_t mode)
{
    static const std::pair<mode_t, QFile::Permission> bits[] = {
        {S_IRUSR, QFile::ReadOwner}, {S_IWUSR, QFile::WriteOwner}, {S_IXUSR, QFile::ExeOwner},
        {S_IRGRP, QFile::ReadGroup}, {S_IWGRP, QFile::WriteGroup}, {S_IXGRP, QFile::ExeGroup},
        {S_IROTH, QFile::ReadOther}, {S_IWOTH, QFile::WriteOther}, {S_IXOTH, QFile::ExeOther}};
    QFile::Permissions p;
    for (const auto &b : bits)
        if (mode & b.first)
            p |= b.second;
    return p;
}

// Zip times are local wall-clock fields. Converted once here; a local QDateTime would look up
// the time zone again for each field the zip writer takes from it.
QDateTime local_wall_clock(time_t t)
{
    struct tm local;
    if (!::localtime_r(&t, &local))
        return QDateTime::fromSecsSinceEpoch(t);
    return QDateTime(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                     QTime(local.tm_hour, local.tm_min, qMin(local.tm_sec, 59)), Qt::UTC);
}

// Freeing each entry's deflate state would hand its memory back to the kernel and fetch it
// again for the next entry (two system calls per small file).
void keep_freed_memory()
{
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_TRIM_THRESHOLD, 16 << 20); });
}

void put16(QByteArray &out, quint16 v)
{
    out += char(v & 0xff);
    out += char(v >> 8);
}

void put32(QByteArray &out, quint32 v)
{
    put16(out, quint16(v & 0xffff));
    put16(out, quint16(v >> 16));
}

struct Descriptor
{
    int fd;
    ~Descriptor() { ::close(fd); }
};

class Writer
{
public:
    Writer(QuaZip &into, const ArchiveLog &log_to, const ArchiveProgress &progress_to,
           qint64 total_bytes)
        : zip(into), log(log_to), progress(progress_to), total(total_bytes),
          codec(QTextCodec::codecForName(archive_name_codec)), buffer(int(copy_chunk), '\0'),
          blank_info(QString())
    {
    }

    bool add(const SourceFile &source)
    {
        const int fd = ::open(QFile::encodeName(source.path).constData(),
                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            log("Не удалось открыть файл для чтения: " + source.path, false);
            return false;
        }
        const Descriptor closer{fd};
        // A copy: constructing one asks the clock and the time zone each time.
        QuaZipNewInfo info = blank_info;
        info.name = source.name;
        // The file supplies the entry's time and permissions.
        info.dateTime = local_wall_clock(st.st_mtime);
        info.setPermissions(permissions_of(st.st_mode));
        const QByteArray extra = unicode_path_extra(source.name, codec->fromUnicode(source.name));
        info.extraLocal = extra;
        info.extraGlobal = extra;
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, info)) {
            log("Не удалось открыть файл в архиве для записи: " + source.path, false);
            return false;
        }
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), size_t(buffer.size()));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                // A read that stopped early would store a shortened file under its full name.
                log("Не удалось открыть файл для чтения: " + source.path, false);
                return false;
            }
            if (got == 0)
                break;
            if (entry.write(buffer.constData(), got) != got) {
                log("Не удалось записать файл в архив: " + source.path, false);
                return false;
            }
            advance(got);
        }
        entry.close();
        if (entry.getZipError() != 0) {
            log("Не удалось записать файл в архив: " + source.path, false);
            return false;
        }
        return true;
    }

private:
    void advance(qint64 bytes)
    {
        done += bytes;
        if (!progress)
            return;
        const int percent = total > 0 ? int(qMin<qint64>(100, done * 100 / total)) : 100;
        if (percent != shown) {
            shown = percent;
            progress(percent);
        }
    }

    QuaZip &zip;
    const ArchiveLog &log;
    const ArchiveProgress &progress;
    const qint64 total;
    QTextCodec *codec;
    QByteArray buffer;
    const QuaZipNewInfo blank_info;
    qint64 done = 0;
    int shown = -1;
};

bool add_files(QuaZip &zip, const QList<SourceFile> &files, qint64 total, const ArchiveLog &log,
               const ArchiveProgress &progress)
{
    keep_freed_memory();
    Writer writer(zip, log, progress, total);
    for (const SourceFile &f : files)
        if (!writer.add(f))
            return false;
    return true;
}

QString unique_name(const QString &base, const QString &suffix)
{
    QString path = base + suffix;
    for (int n = 2; QFileInfo::exists(path) || QFileInfo(path).isSymLink(); ++n)
        path = QString("%1_%2%3").arg(base).arg(n).arg(suffix);
    return path;
}

QString stamp_of(const QDateTime &when) { return when.toString("dd.MM.yyyy_HH-mm"); }

} // namespace

QString backup_archive_path(const QString &backup_path, const QDateTime &when)
{
    return unique_name(QString("%1backup_%2").arg(backup_path, stamp_of(when)), ".zip");
}

QByteArray unicode_path_extra(const QString &name, const QByteArray &raw_name)
{
    bool ascii = true;
    for (const QChar c : name)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii)
        return QByteArray();
    const QByteArray utf8 = name.toUtf8();
    QByteArray field;
    put16(field, 0x7075);
    put16(field, quint16(1 + 4 + utf8.size()));
    field += char(1); // version
    put32(field, quint32(crc32(0, reinterpret_cast<const Bytef *>(raw_name.constData()),
                               uInt(raw_name.size()))));
    field += utf8;
    return field;
}

bool add_folder_to_zip(QuaZip &zip, const QDir &dir, const QString &baseFolderPath,
                       const ArchiveLog &log)
{
    QList<SourceFile> files;
    qint64 total = 0;
    const QString base = QDir::cleanPath(QDir(baseFolderPath).absolutePath());
    const QString folder = QDir::cleanPath(dir.absolutePath());
    QString prefix = folder == base ? QString() : QDir(base).relativeFilePath(folder) + "/";
    collect_files(folder, prefix, files, total);
    return add_files(zip, files, total, log, {});
}

namespace {

// ": <why>" for a line about a failed write into the archive's folder, when the device knows why.
QString cause_suffix(const QIODevice &target, const QString &archive)
{
    const auto *device = dynamic_cast<const DescriptorDevice *>(&target);
    if (!device || device->systemError() == 0)
        return QString();
    return ": " + write_failure_cause(QFileInfo(archive).path(), device->systemError());
}

} // namespace

bool write_zip_archive(const QString &folderPath, QIODevice &target, const QString &shown_name,
                       const ArchiveLog &log, const ArchiveProgress &progress)
{
    QuaZip zip(&target);
    zip.setAutoClose(false);
    zip.setFileNameCodec(archive_name_codec);
    // The sizes go into the local headers instead: Info-ZIP unzip takes an entry with both a
    // data descriptor and a Unicode Path field for overlapping ones and refuses the archive.
    zip.setDataDescriptorWritingEnabled(false);
    if (!zip.open(QuaZip::mdCreate)) {
        log("Не удалось создать архив: " + shown_name + cause_suffix(target, shown_name), false);
        return false;
    }
    QList<SourceFile> files;
    qint64 total = 0;
    collect_files(QDir::cleanPath(QDir(folderPath).absolutePath()), QString(), files, total);
    if (progress)
        progress(0);
    if (!add_files(zip, files, total, log, progress)) {
        zip.close();
        log("Ошибка при добавлении файлов в архив" + cause_suffix(target, shown_name), false);
        return false;
    }
    zip.close();
    if (zip.getZipError() != 0) {
        log("Ошибка при закрытии архива: " + shown_name + cause_suffix(target, shown_name), false);
        return false;
    }
    return true;
}

namespace {

// Writes the archive into the reserved temporary file and gives it its final name only when
// it is complete and on the disk.
bool write_reserved_archive(const QString &folderPath, ArchiveTarget &target, bool replace,
                            const ArchiveLog &log, const ArchiveProgress &progress)
{
    const QString zipFilePath = target.finalPath();
    DescriptorDevice device(target.descriptor());
    if (!device.open(QIODevice::WriteOnly)) {
        log("Не удалось создать архив: " + zipFilePath, false);
        return false;
    }
    bool ok = write_zip_archive(folderPath, device, zipFilePath, log, progress);
    if (ok) {
        // Only an archive that is on the disk gets its final name.
        ok = device.sync();
        if (!ok)
            log("Ошибка при закрытии архива: " + zipFilePath + cause_suffix(device, zipFilePath),
                false);
    }
    device.close();
    if (ok && !target.commit(replace)) {
        log("Ошибка при закрытии архива: " + zipFilePath, false);
        ok = false;
    }
    if (ok)
        give_to_data_owner(zipFilePath);
    return ok;
}

// ": <why>" when the archive's temporary file or its folder could not be opened (error: the
// errno of the folder's creation, when that failed).
QString reservation_cause(const ArchiveTarget &target, const QString &archive, int error = 0)
{
    const QString folder = QFileInfo(QFileInfo(archive).absoluteFilePath()).path();
    const QString cause = write_failure_cause(folder, error != 0 ? error : target.error());
    return cause.isEmpty() ? QString() : ": " + cause;
}

bool folder_exists(const QString &folderPath, const ArchiveLog &log)
{
    if (!folderPath.isEmpty() && QDir(folderPath).exists())
        return true;
    log("Папка не существует: " + folderPath, false);
    return false;
}

} // namespace

bool create_zip_archive(const QString &folderPath, const QString &zipFilePath,
                        const ArchiveLog &log, const ArchiveProgress &progress)
{
    if (!folder_exists(folderPath, log))
        return false;
    // Written under a temporary name of its own; the archive it replaces stays as it is until
    // the new one is complete.
    ArchiveTarget target;
    if (!target.reserve(zipFilePath)) {
        log("Не удалось создать архив: " + zipFilePath + reservation_cause(target, zipFilePath),
            false);
        return false;
    }
    return write_reserved_archive(folderPath, target, true, log, progress);
}

bool pack_backup(const QString &download_path, const QString &backup_path, const QDateTime &when,
                 const ArchiveLog &log, const std::function<void(const QString &)> &test_log,
                 const ArchiveProgress &progress, QString *written)
{
    if (written)
        written->clear();
    // QDir("") is the current folder: it must be neither archived nor deleted.
    const QString folder = download_path.isEmpty() ? QString() : QDir(download_path).absolutePath();
    for (const QString &checked : {backup_path, folder}) {
        const QString link = checked.isEmpty() ? QString() : link_in_path(checked);
        if (!link.isEmpty()) {
            log(QString("Архивирование: %1").arg(backup_archive_path(backup_path, when)), true);
            log(link_refused_message(link), false);
            test_log(QString("compressDir: %1, result: false").arg(download_path));
            return false;
        }
    }
    const int folder_error = make_private_folder(backup_path) ? 0 : errno;
    // What a writer killed meanwhile left in the folder goes first.
    remove_abandoned_archive_parts(backup_path);
    // The name is taken before the first line names it: another backup into the same folder in
    // the same minute (another process) gets the next one and never touches this archive.
    ArchiveTarget target;
    const QString base = QString("%1backup_%2").arg(backup_path, stamp_of(when));
    const bool reserved = target.reserveFree(QFileInfo(base).absoluteFilePath(), ".zip");
    const QString archive = reserved ? backup_path + QFileInfo(target.finalPath()).fileName()
                                     : backup_archive_path(backup_path, when);
    log(QString("Архивирование: %1").arg(archive), true);
    bool result = false;
    if (folder_exists(folder, log)) {
        if (reserved)
            result = write_reserved_archive(folder, target, false, log, progress);
        else
            log("Не удалось создать архив: " + QFileInfo(archive).absoluteFilePath() +
                    reservation_cause(target, archive, folder_error),
                false);
    }
    test_log(QString("compressDir: %1, result: %2").arg(download_path, result ? "true" : "false"));
    if (result && written)
        *written = archive;
    QDir download(folder);
    if (folder.isEmpty() || !download.exists())
        return result;
    if (result) {
        if (!download.removeRecursively())
            test_log(QString("Неудалось удалить папку %1").arg(download_path));
        return true;
    }
    // The downloaded data may be the only copy of what the device held.
    const QString kept = set_aside_download(folder, backup_path, when);
    log(QString("Данные резервной копии сохранены в папке %1.").arg(kept), false);
    return false;
}
