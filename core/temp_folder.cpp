/*
 * Guards scratch folders with an flock on the folder itself, so that a clean-up cannot remove one
 * in use. The holder waits for the lock and then checks that the path still leads to the folder it
 * locked; the clean-up does not wait and keeps the lock until the removal is over.
 */
#include "temp_folder.h"

#include "private_files.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int open_folder(const QString &folder)
{
    // A link or a plain file in the folder's place makes this fail.
    return ::open(QFile::encodeName(folder).constData(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int flock_retrying(int fd, int operation)
{
    int rc;
    do
        rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Whether fd is still the folder that the path names (not one removed meanwhile).
bool still_named(int fd, const QString &folder)
{
    struct stat held, named;
    return ::fstat(fd, &held) == 0 &&
           ::lstat(QFile::encodeName(folder).constData(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

TempFolderHold::TempFolderHold(const QString &folder)
{
    // A clean-up that had the folder locked removes it: it is made and taken again.
    for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
        if (!make_private_folder(folder))
            continue;
        const int opened = open_folder(folder);
        if (opened < 0)
            continue;
        // The lock comes first, the check second: while this waited, a clean-up may have removed
        // the folder, and the lock would then guard one that no path reaches.
        if (flock_retrying(opened, LOCK_EX) == 0 && still_named(opened, folder))
            fd = opened;
        else
            ::close(opened);
    }
}

TempFolderHold::~TempFolderHold()
{
    if (fd >= 0)
        ::close(fd);
}

TempRemoval remove_unless_held(const QString &folder,
                               const std::function<bool(const QString &)> &remove)
{
    const int fd = open_folder(folder);
    if (fd < 0)
        return errno == ENOENT ? TempRemoval::Removed : TempRemoval::Failed;
    // A lock that fails for whatever reason counts as held, so in doubt the folder stays.
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return TempRemoval::Held;
    }
    const bool removed = remove(folder);
    ::close(fd);
    return removed ? TempRemoval::Removed : TempRemoval::Failed;
}

QString window_scratch_folder(const QString &temp_root)
{
    static std::atomic<int> windows{0};
    // The number never goes down: in process 100 the second call gives "window-100-2/" even if the
    // first window has closed.
    const int n = ++windows;
    const QString name = n == 1 ? QString("window-%1").arg(::getpid())
                                : QString("window-%1-%2").arg(::getpid()).arg(n);
    return temp_root + name + "/";
}
