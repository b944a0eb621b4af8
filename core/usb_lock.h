#pragma once

#include <QString>

// The lock that keeps two processes of the program from using the boot loader at once: an
// flock on a file in the data folder, held until the object goes (or the process ends). The
// file names the process that holds it.
class UsbLock
{
public:
    explicit UsbLock(const QString &file_name);
    ~UsbLock();
    UsbLock(const UsbLock &) = delete;
    UsbLock &operator=(const UsbLock &) = delete;

    // Takes the lock if it is free; false when another process holds it (or the file cannot
    // be opened: error() says why).
    bool tryLock();
    bool locked() const { return held; }
    // The process that held the lock when tryLock() last failed, 0 when unknown.
    long holder() const { return holder_pid; }
    QString error() const { return open_error; }

private:
    QString name;
    int fd = -1;
    bool held = false;
    long holder_pid = 0;
    QString open_error;
};
