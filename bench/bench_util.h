// Small pieces every benchmark shares: a private home, a clock, the figure lines, a tree of
// small files, and the meter of the GUI thread's longest stall.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

#include "private_home.h"

namespace bench {

// Settings, logs and backups of the program go to a temporary home, never the user's.
inline QString private_home(const char *name) { return prepare_private_home("bench", name); }

inline double seconds(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One figure: what was measured, our time, the reference's time, and their ratio.
inline void figure(const char *name, double ours, double reference, const char *unit = "s",
                   const char *note = "")
{
    std::printf("bench: %-42s ours %9.3f %s  reference %9.3f %s  ratio %6.2f%s%s\n", name, ours,
                unit, reference, unit, reference > 0 ? ours / reference : 0.0, *note ? "  " : "",
                note);
    std::fflush(stdout);
}

// Standard error as it was before any QuietStdout, so that a failure is always seen.
inline int &real_stderr()
{
    static int fd = 2;
    return fd;
}

[[noreturn]] inline void fail(const QString &what)
{
    std::fflush(stdout);
    std::fflush(stderr);
    dprintf(real_stderr(), "bench: FAILED: %s\n", qPrintable(what));
    std::_Exit(1);
}

// The engine writes its diagnostics to standard output and error; while it works they go to a
// file, so that the figures stay readable (and a terminal's speed does not enter them).
class QuietStdout
{
public:
    explicit QuietStdout(const QString &file)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        saved[0] = ::dup(1);
        saved[1] = ::dup(2);
        outer = real_stderr();
        real_stderr() = saved[1];
        const int fd = ::open(file.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        real_stderr() = outer;
        for (int i = 0; i < 2; ++i) {
            if (saved[i] >= 0) {
                ::dup2(saved[i], 1 + i);
                ::close(saved[i]);
            }
        }
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved[2] = {-1, -1};
    int outer = 2;
};

inline QByteArray random_bytes(int size, std::mt19937 &gen)
{
    QByteArray b(size, '\0');
    for (char &c : b)
        c = char(gen() & 0xff);
    return b;
}

// Text-like content (a configuration file, a log) that compresses as such files do.
inline QByteArray text_bytes(int size, std::mt19937 &gen)
{
    static const char *const words[] = {"param",   "=",      "0x",    "modbus", "address",
                                        "timeout", "enable", "value", "1",      "0",
                                        "\n",      "node",   "baud",  " "};
    QByteArray b;
    while (b.size() < size)
        b += words[gen() % (sizeof(words) / sizeof(words[0]))];
    b.truncate(size);
    return b;
}

inline bool write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// `files` files of 1-4 KiB in nested folders (top/sub/file): the shape of a device's web and
// configuration tree. Half random bytes, half text. Returns the bytes written.
inline qint64 make_tree(const QString &root, int files, unsigned seed)
{
    std::mt19937 gen(seed);
    qint64 total = 0;
    for (int i = 0; i < files; ++i) {
        const int top = i % 5, sub = (i / 5) % 4;
        const QString path = QString("%1/dir%2/sub%3/file%4.dat")
                                 .arg(root)
                                 .arg(top)
                                 .arg(sub)
                                 .arg(i, 3, 10, QChar('0'));
        const int size = 1024 + int(gen() % 3073);
        const QByteArray data = (i % 2) ? random_bytes(size, gen) : text_bytes(size, gen);
        if (!write_file(path, data))
            fail("cannot write " + path);
        total += size;
    }
    return total;
}

// Relative path -> content of every file below root.
inline QMap<QString, QByteArray> read_tree(const QString &root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        out[QDir(root).relativeFilePath(path)] =
            f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    return out;
}

// The longest gap between turns of a 5 ms timer on the calling thread's event loop: how long
// the thread could not react (paint, a click) while something else ran on it.
class StallMeter
{
public:
    StallMeter()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            const double gapMs = double(now - last) / 1e6;
            last = now;
            if (gapMs > maxGapMs) {
                maxGapMs = gapMs;
                worstEnd = QTime::currentTime();
            }
            if (gapMs > 50)
                ++over50;
            ++turns;
        });
    }
    void start()
    {
        maxGapMs = 0;
        over50 = 0;
        turns = 0;
        clock.start();
        last = 0;
        timer.start();
    }
    void stop() { timer.stop(); }

    double maxGapMs = 0;
    int over50 = 0; // gaps longer than 50 ms
    int turns = 0;
    QTime worstEnd; // when the longest gap ended, to find it in the program's log

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
};

// Runs the event loop (blocking in it, not spinning) until done() is true or the time is up;
// false on time-out.
template <typename Pred> bool spin_until(Pred done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer check;
    bool ok = true;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
        else if (t.elapsed() > timeoutMs) {
            ok = false;
            loop.quit();
        }
    });
    if (done())
        return true;
    check.start(10);
    loop.exec();
    return ok;
}

} // namespace bench
