#include "backup_archive_target.h"

#include "private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

int flock_retrying(int fd, int operation)
{
    int rc;
    do
        rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Held while a writer looks for a free name and creates its temporary file: between creating
// it and locking it, nobody else may take the new file for a leftover.
class FolderLock
{
public:
    explicit FolderLock(const QString &folder)
        : fd(::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd < 0) {
            error = errno;
        } else if (flock_retrying(fd, LOCK_EX) != 0) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ~FolderLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    bool held() const { return fd >= 0; }
    int error = 0;

private:
    int fd;
};

bool exists_as_anything(const QString &path)
{
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0 || errno != ENOENT;
}

QString temp_name_of(const QString &final_path)
{
    const QFileInfo info(final_path);
    return info.path() + "/." + info.fileName() + ".part";
}

// What lies under a temporary name and nobody writes: a leftover of a killed writer, or
// something planted there (a link goes itself, not what it points to). False while a writer
// holds it, or when it cannot be removed.
bool remove_unless_written(const QString &temp)
{
    const QByteArray name = encoded(temp);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0)
        return errno == ENOENT;
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const bool busy = flock_retrying(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            if (busy)
                return false;
        }
    }
    return ::unlink(name.constData()) == 0 || errno == ENOENT;
}

} // namespace

ArchiveTarget::~ArchiveTarget()
{
    if (fd < 0)
        return;
    // Still ours: no other writer touches a temporary file while its lock is held.
    if (!committed)
        ::unlink(encoded(temp_name).constData());
    ::close(fd);
}

ArchiveTarget::Claim ArchiveTarget::claim(const QString &final_path)
{
    const QString temp = temp_name_of(final_path);
    if (!remove_unless_written(temp))
        return Claim::Busy;
    const int created = open_private_file(temp, false);
    if (created < 0) {
        failure = errno;
        return Claim::Failed;
    }
    if (flock_retrying(created, LOCK_EX | LOCK_NB) != 0) {
        ::unlink(encoded(temp).constData());
        ::close(created);
        return Claim::Failed;
    }
    fd = created;
    final_name = final_path;
    temp_name = temp;
    return Claim::Taken;
}

bool ArchiveTarget::reserve(const QString &final_path)
{
    if (reserved())
        return false;
    const FolderLock folder(QFileInfo(final_path).path());
    if (!folder.held()) {
        failure = folder.error;
        return false;
    }
    return claim(final_path) == Claim::Taken;
}

bool ArchiveTarget::reserveFree(const QString &base, const QString &suffix)
{
    if (reserved())
        return false;
    const FolderLock folder(QFileInfo(base + suffix).path());
    if (!folder.held()) {
        failure = folder.error;
        return false;
    }
    for (int n = 1; n < 100000; ++n) {
        const QString path =
            n == 1 ? base + suffix : QString("%1_%2%3").arg(base).arg(n).arg(suffix);
        if (exists_as_anything(path))
            continue;
        switch (claim(path)) {
        case Claim::Taken:
            return true;
        case Claim::Busy:
            continue;
        case Claim::Failed:
            return false;
        }
    }
    return false;
}

int ArchiveTarget::descriptor() const
{
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool ArchiveTarget::commit(bool replace)
{
    if (fd < 0 || committed)
        return false;
    committed = replace ? ::rename(encoded(temp_name).constData(),
                                   encoded(final_name).constData()) == 0
                        : rename_without_replacing(temp_name, final_name);
    return committed;
}

int remove_abandoned_archive_parts(const QString &folder)
{
    if (!QFileInfo(folder).isDir())
        return 0;
    // Under the folder's lock: a writer that has just created its file but not yet locked it
    // is not taken for a leftover.
    const FolderLock lock(folder);
    if (!lock.held())
        return 0;
    int removed = 0;
    const QFileInfoList entries = QDir(folder).entryInfoList(
        {".backup_*.zip.part"}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || !entry.isFile())
            continue;
        if (remove_unless_written(entry.filePath()) && !QFileInfo::exists(entry.filePath()))
            ++removed;
    }
    return removed;
}

bool rename_without_replacing(const QString &from, const QString &to)
{
    const QByteArray source = encoded(from);
    const QByteArray target = encoded(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(),
                    RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // A file system without it: a second name, taken only when free, then the first goes.
    if (::link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return true;
    }
    if (errno == EEXIST)
        return false;
    // Nor hard links (some network and FAT file systems): the name was free when it was
    // reserved, and every writer of ours reserves before it renames.
    if (exists_as_anything(to))
        return false;
    return ::rename(source.constData(), target.constData()) == 0;
}
