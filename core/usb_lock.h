#pragma once

#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <memory>

// The lock that keeps two processes of the program from using the boot loader at once: an
// flock on a file in the data folder, held until the object goes (or the process ends). The
// file names the process that holds it.
class UsbLock
{
public:
    explicit UsbLock(const QString &file_name);
    // The lock file in the program's data folder, shared by the window and the tool.
    static QString fileIn(const QString &data_folder) { return data_folder + "/usb.lock"; }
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

// Taking the lock, waiting while another process holds it: the one wait of every user of the
// boot loader (the runs of the window and of the tool, the tool's status). Each try opens the
// lock anew, so that what it says of the holder is of that try.
class UsbLockWait
{
public:
    // wait_s: how long another process's hold is waited out; 0: not at all.
    UsbLockWait(const QString &file_name, int seconds)
        : name(file_name), wait_ms(qint64(seconds) * 1000), wait_s(seconds)
    {
    }

    // Between two tries of a wait.
    static constexpr int poll_ms = 200;

    enum Outcome
    {
        Taken,   // lock() holds it
        Waiting, // held by another process: try again after poll_ms
        Refused, // refusal() says why
    };
    // One try. The first try that finds the lock held and starts the wait tells `say` so
    // ("USB занят другим процессом (PID n): ожидание до N с."). give_up: no (more) waiting.
    Outcome tryTake(bool give_up, const std::function<void(const QString &)> &say);
    // The lock once Taken; the caller keeps it as long as it uses the boot loader.
    std::unique_ptr<UsbLock> lock() { return std::move(held); }
    // Why it was refused: held by another process ("USB занят другим процессом (PID n)"), or
    // the lock file could not be opened (the file and the cause, a whole sentence).
    QString refusal() const { return refusal_text; }
    bool openFailed() const { return open_failed; }

private:
    QString name;
    qint64 wait_ms;
    int wait_s;
    QElapsedTimer waited; // since the wait began
    std::unique_ptr<UsbLock> held;
    QString refusal_text;
    bool open_failed = false;
};
