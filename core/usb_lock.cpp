/*
 * Keeps the boot loader to one process at a time through an flock on a shared file, and builds a
 * bounded wait on top of it. The lock belongs to the open descriptor; the PID written in the file
 * only serves the messages. The caller repeats the tries, since a single try does not block.
 */
#include "usb_lock.h"

#include "private_files.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

UsbLock::UsbLock(const QString &file_name) : name(file_name) {}

UsbLock::~UsbLock()
{
    if (fd >= 0)
        ::close(fd); // releases the lock
}

bool UsbLock::tryLock()
{
    if (held)
        return true;
    if (fd < 0) {
        // Never through a link: the file is only ever our own.
        const QByteArray path = QFile::encodeName(name);
        // O_EXCL tells a file made here from one that was there, so only a new one is handed to
        // the data owner.
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            give_to_data_owner(name); // under sudo: the user's runs without it open it too
        else if (errno == EEXIST)
            fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            open_error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The last byte stays zero to end the text for strtol(); an empty or unreadable file gives
        // 0, an unknown holder.
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
        holder_pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        return false;
    }
    held = true;
    // Written only once the lock is held, so a process that failed to get it does not overwrite
    // the holder's PID.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
    return true;
}

UsbLockWait::Outcome UsbLockWait::tryTake(bool give_up,
                                          const std::function<void(const QString &)> &say)
{
    auto lock = std::make_unique<UsbLock>(name);
    if (lock->tryLock()) {
        held = std::move(lock);
        return Taken;
    }
    // An error text means that the file could not be opened, which waiting would not mend.
    if (!lock->error().isEmpty()) {
        open_failed = true;
        refusal_text =
            QString("Не удалось открыть файл блокировки USB %1: %2").arg(name, lock->error());
        return Refused;
    }
    const QString holder =
        lock->holder() > 0 ? QString(" (PID %1)").arg(lock->holder()) : QString();
    refusal_text = QString("USB занят другим процессом%1").arg(holder);
    if (wait_ms <= 0 || give_up)
        return Refused;
    // The clock starts at the first try that has to wait, and later tries measure from there
    // without repeating the message.
    if (!waited.isValid()) {
        waited.start();
        if (say)
            say(QString("USB занят другим процессом%1: ожидание до %2 с.").arg(holder).arg(wait_s));
    }
    return waited.hasExpired(wait_ms) ? Refused : Waiting;
}
