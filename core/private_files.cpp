/*
 * Creates folders and files that only their owner can open, checks for symbolic links on the way
 * to them, and passes what a run under sudo creates to the user who started it. The data owner,
 * the data top and the chown function are shared by all callers behind one mutex. They have to be
 * set before anything is created, because later changes do not revisit existing files. A failed
 * step leaves an errno that can be turned into a Russian explanation for the user. File contents
 * can go through a descriptor-backed QIODevice that gathers small writes, so a write error may
 * surface only at a later write, seek, sync or close.
 */
#include "private_files.h"

#include <QDir>
#include <QDirIterator>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Guards the three variables below. Readers copy a value out and release the lock before using it,
// so no chown runs while it is held.
QMutex state_lock;
DataOwner owner;
QString top;
ChownFunction chown_function;

int default_chown(const QString &path, uid_t uid, gid_t gid)
{
    // lchown changes a link itself, not its target, so a link found in a data folder cannot pass a
    // file elsewhere to the data owner.
    return ::lchown(QFile::encodeName(path).constData(), uid, gid);
}

ChownFunction current_chown()
{
    QMutexLocker locker(&state_lock);
    return chown_function ? chown_function : ChownFunction(default_chown);
}

// Resolves "." and ".." in the text alone, without following links: "/data/a/../b" becomes
// "/data/b". Paths must take this form before they are compared with the data top.
QString clean_absolute(const QString &path) { return QDir::cleanPath(QDir(path).absolutePath()); }

// The folder the link check starts at for path, and the components below it.
QString check_start(const QString &path, QStringList *below)
{
    const QString p = clean_absolute(path);
    const QString t = data_top();
    // The added slash keeps a sibling out: with the top "/data", "/data2/x" is not below it.
    // Outside the top, or with none set, only the last component of the path is checked.
    if (t.isEmpty() || !(p == t || p.startsWith(t + "/"))) {
        below->clear();
        return p;
    }
    *below = p.mid(t.size()).split('/', Qt::SkipEmptyParts);
    // For the top "/data" and the path "/data/a/b" this returns "/data" with below holding "a" and
    // "b".
    return t;
}

enum class Kind
{
    Missing,
    Link,
    Folder,
    Other
};

Kind kind_of(const QString &path)
{
    struct stat st;
    // Every lstat failure counts as Missing, not only an absent name. A caller that then tries
    // mkdir gets the real reason in errno.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return Kind::Missing;
    if (S_ISLNK(st.st_mode))
        return Kind::Link;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

} // namespace

// Decides who gets the created files. Only a root process started through sudo by another user
// gives them away; otherwise the default DataOwner is returned.
DataOwner data_owner_for(uid_t euid, const QString &sudo_user, const QString &sudo_uid,
                         const QString &sudo_gid)
{
    DataOwner o;
    if (euid != 0 || sudo_user.isEmpty() || sudo_user == "root")
        return o;
    if (const struct passwd *pw = ::getpwnam(sudo_user.toLocal8Bit().constData())) {
        o.give_away = pw->pw_uid != 0;
        o.uid = pw->pw_uid;
        o.gid = pw->pw_gid;
        return o;
    }
    // The account has no passwd entry, so the numeric ids from sudo serve instead. Both must parse
    // and the uid must not be 0, or nothing is given away.
    bool uid_ok = false, gid_ok = false;
    const uint uid = sudo_uid.toUInt(&uid_ok);
    const uint gid = sudo_gid.toUInt(&gid_ok);
    if (uid_ok && gid_ok && uid != 0) {
        o.give_away = true;
        o.uid = uid_t(uid);
        o.gid = gid_t(gid);
    }
    return o;
}

void set_data_owner(const DataOwner &o)
{
    QMutexLocker locker(&state_lock);
    owner = o;
}

DataOwner data_owner()
{
    QMutexLocker locker(&state_lock);
    return owner;
}

void set_data_top(const QString &folder)
{
    // An empty folder means no top. It is kept empty here because QDir would turn it into the
    // current directory.
    const QString cleaned = folder.isEmpty() ? QString() : clean_absolute(folder);
    QMutexLocker locker(&state_lock);
    top = cleaned;
}

QString data_top()
{
    QMutexLocker locker(&state_lock);
    return top;
}

// An empty function brings back the lchown default.
void set_chown_function(const ChownFunction &chown)
{
    QMutexLocker locker(&state_lock);
    chown_function = chown;
}

// Walks from the data top down and returns the first link met. It stops at the first missing
// component, since nothing can exist below that.
QString link_in_path(const QString &path)
{
    QStringList below;
    QString current = check_start(path, &below);
    for (int i = 0;; ++i) {
        const Kind k = kind_of(current);
        if (k == Kind::Link)
            return current;
        if (k == Kind::Missing || i >= below.size())
            return QString();
        current += "/" + below[i];
    }
}

namespace {

// A folder just made: 0700 whatever the umask (through a descriptor, so that a link raced in
// its place is not followed), given to the data owner.
void close_new_folder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fchmod(fd, 0700);
    ::close(fd);
    give_to_data_owner(folder);
}

// Creates folder as a private folder; an existing one is left as it is.
bool make_one_private(const QString &folder)
{
    // EEXIST counts as success, so a folder made by another process in the meantime is accepted
    // with its mode and owner untouched.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        return errno == EEXIST;
    close_new_folder(folder);
    return true;
}

// The missing folders above path (links followed: above the data top they are the user's to
// lay), each created private; the folders that exist stay exactly as they are.
bool make_missing_parents(const QString &path)
{
    QStringList missing;
    // Climbs until a folder exists. For "/a/b/c/d" with only "/a" present, missing becomes "/a/b",
    // "/a/b/c"; prepending puts the outermost first, the order mkdir needs. The root is its own
    // parent, which ends the climb.
    for (QString p = QFileInfo(path).path(); !QFileInfo::exists(p); p = QFileInfo(p).path()) {
        if (p == QFileInfo(p).path())
            break;
        missing.prepend(p);
    }
    for (const QString &p : missing)
        if (!make_one_private(p))
            return false;
    return true;
}

} // namespace

// Creates the path one component at a time from the data top, looking at each before stepping into
// it. On a refusal because of a link, its path goes to link when the caller passed a pointer;
// other failures are left to errno.
bool make_private_folder(const QString &path, QString *link)
{
    QStringList below;
    QString current = check_start(path, &below);
    if (kind_of(current) == Kind::Missing && !make_missing_parents(current))
        return false;
    // Only what is created here is made private: a folder that exists (one the user named, the
    // data folder, a system folder) keeps its mode, owner and group.
    for (int i = 0;; ++i) {
        const Kind k = kind_of(current);
        if (k == Kind::Link) {
            if (link)
                *link = current;
            return false;
        }
        if (k == Kind::Missing) {
            const bool made = ::mkdir(QFile::encodeName(current).constData(), 0700) == 0;
            if (!made && errno != EEXIST)
                return false;
            // A link raced in place of the new folder is not followed.
            if (kind_of(current) != Kind::Folder) {
                if (link)
                    *link = current;
                return false;
            }
            // A folder that another process made meanwhile is left to it.
            if (made)
                close_new_folder(current);
        } else if (k != Kind::Folder) {
            // No system call has failed here, so errno is set by hand to let write_failure_cause
            // name the reason.
            errno = ENOTDIR;
            return false;
        }
        if (i >= below.size())
            break;
        current += "/" + below[i];
    }
    return true;
}

// Returns a descriptor the caller must close, or -1. Without append an existing file is an error,
// so old contents are neither reused nor truncated. With append an existing file is opened only if
// it is a regular file with a single name.
int open_private_file(const QString &path, bool append)
{
    const QByteArray name = QFile::encodeName(path);
    const int common = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0);
    // O_EXCL makes creation fail on any existing name, even a dangling link, so a descriptor from
    // this call belongs to a file made just now.
    int fd = ::open(name.constData(), common | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        const DataOwner o = data_owner();
        if (o.give_away)
            current_chown()(path, o.uid, o.gid);
        return fd;
    }
    if (errno != EEXIST || !append)
        return -1;
    // O_NONBLOCK: a fifo planted under the name must not hang the program.
    fd = ::open(name.constData(), common | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    // A second name of the file (a hard link) may be one of root's files.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    // O_NONBLOCK was needed only for the open, so the caller gets an ordinary blocking descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void give_to_data_owner(const QString &path, bool recursive)
{
    const DataOwner o = data_owner();
    if (!o.give_away)
        return;
    const ChownFunction chown = current_chown();
    chown(path, o.uid, o.gid);
    // kind_of does not follow links, so a link to a folder is not descended into. The iterator
    // does not follow links to folders below it either.
    if (!recursive || kind_of(path) != Kind::Folder)
        return;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        chown(it.next(), o.uid, o.gid);
}

QString link_refused_message(const QString &link)
{
    return QString("Папка %1 является ссылкой: операция отклонена.").arg(link);
}

namespace {

// The folder itself, or the nearest one above it that exists.
QString nearest_existing(const QString &folder)
{
    QString p = clean_absolute(folder);
    // The comparison with its own parent stops the climb at the root.
    while (!QFileInfo::exists(p) && p != QFileInfo(p).path())
        p = QFileInfo(p).path();
    return p;
}

QString user_name(uid_t uid)
{
    const struct passwd *pw = ::getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString("UID %1").arg(uid);
}

QString permission_cause(const QString &folder)
{
    const QString at = nearest_existing(folder);
    struct stat st;
    if (::stat(QFile::encodeName(at).constData(), &st) == 0 && st.st_uid != ::geteuid())
        return QString("папка %1 принадлежит другому пользователю (%2)")
            .arg(at, user_name(st.st_uid));
    return QString("нет прав на запись в папку %1").arg(at);
}

} // namespace

// Words a known errno directly. With error 0 it probes the nearest existing folder in turn:
// read-only file system, no free blocks, no right to write. An empty result means no cause was
// found.
QString write_failure_cause(const QString &folder, int error)
{
    switch (error) {
    case ENOSPC:
        return "на диске нет свободного места";
    case EDQUOT:
        return "превышена дисковая квота";
    case EROFS:
        return "файловая система доступна только для чтения";
    case EFBIG:
        return "превышен допустимый размер файла";
    case EIO:
        return "ошибка ввода-вывода диска";
    case ENOTDIR:
        return "на месте папки (или одной из папок над ней) находится файл";
    case EACCES:
    case EPERM:
        return permission_cause(folder);
    case 0:
        break;
    default:
        return QString::fromLocal8Bit(strerror(error));
    }
    // Nothing known: what the folder tells.
    const QString at = nearest_existing(folder);
    const QByteArray name = QFile::encodeName(at);
    struct statvfs fs;
    if (::statvfs(name.constData(), &fs) == 0) {
        // The nested call passes a nonzero error that the switch answers, so it goes only one
        // level deep.
        if (fs.f_flag & ST_RDONLY)
            return write_failure_cause(folder, EROFS);
        if (fs.f_bavail == 0)
            return write_failure_cause(folder, ENOSPC);
    }
    if (::access(name.constData(), W_OK | X_OK) != 0)
        return permission_cause(folder);
    return QString();
}

namespace {
constexpr int gather_limit = 64 * 1024;
}

bool DescriptorDevice::open(OpenMode mode)
{
    // Unbuffered keeps QIODevice from holding its own data, so pending is the only buffer between
    // the caller and the descriptor.
    return fd >= 0 && QIODevice::open(mode | QIODevice::Unbuffered);
}

void DescriptorDevice::close()
{
    // Gathered bytes must go out while the descriptor is still open. This method returns nothing,
    // so a caller that needs the outcome has to call sync first.
    flush_pending();
    if (isOpen())
        QIODevice::close();
    if (fd >= 0)
        ::close(fd);
    // Makes a second close harmless: the old number may by then belong to another file.
    fd = -1;
}

// Writes out all gathered bytes, going on after partial writes: if 4096 of 10000 bytes are taken,
// the next call starts at offset 4096. A failure is permanent: the remaining bytes are dropped and
// later flushes and writes report failure too.
bool DescriptorDevice::flush_pending()
{
    qint64 done = 0;
    while (!failed && done < pending.size()) {
        const ssize_t put = ::write(fd, pending.constData() + done, size_t(pending.size() - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write that takes nothing sets no errno, so it is reported as a full disk; treating
            // it as progress would loop forever.
            system_error = put < 0 ? errno : ENOSPC;
            setErrorString(QString::fromLocal8Bit(strerror(system_error)));
            failed = true;
            break;
        }
        done += put;
    }
    pending.clear();
    return !failed;
}

qint64 DescriptorDevice::size() const
{
    struct stat st;
    const qint64 on_disk = fd >= 0 && ::fstat(fd, &st) == 0 ? qint64(st.st_size) : 0;
    return qMax(on_disk, pos() + pending.size());
}

bool DescriptorDevice::seek(qint64 pos)
{
    // Pending bytes belong at the old offset, so they are written before the descriptor moves.
    return flush_pending() && QIODevice::seek(pos) &&
           ::lseek(fd, off_t(pos), SEEK_SET) == off_t(pos);
}

bool DescriptorDevice::sync()
{
    if (fd < 0 || !flush_pending())
        return false;
    if (::fsync(fd) == 0)
        return true;
    // An earlier error is kept, since it is closer to the cause than the fsync failure.
    if (system_error == 0)
        system_error = errno;
    return false;
}

qint64 DescriptorDevice::readData(char *data, qint64 max)
{
    // Reading and writing share one file offset, so pending bytes must be written before the read
    // moves it.
    if (!flush_pending())
        return -1;
    const ssize_t got = ::read(fd, data, size_t(max));
    return got < 0 ? -1 : qint64(got);
}

qint64 DescriptorDevice::writeData(const char *data, qint64 len)
{
    if (failed)
        return -1;
    // With 60000 bytes pending, 5000 more make 65000 and are only gathered. Another 1000 would
    // pass the limit of 65536, so the 65000 are written first and the 1000 right after. Success on
    // the gathering path does not yet mean the bytes reached the file.
    if (pending.size() + len <= gather_limit) {
        pending.append(data, int(len));
        return len;
    }
    if (!flush_pending())
        return -1;
    pending.append(data, int(len));
    return flush_pending() ? len : -1;
}
