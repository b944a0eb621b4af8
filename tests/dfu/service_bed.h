// Device tests of the service layer: the allow-list beside the test
// executable, recorded waits (the detach wait really sleeps, shortened), and
// the engine state put back between tests.
#pragma once

#include "dfu_allow_list.h"
#include "dfu_select.h"
#include "dfu_test_files.h"
#include "dfuse.h"
#include "engine_callbacks.h"
#include "sim_session.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <unistd.h>

inline QString allowListPath()
{
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    QString path = QString::fromLocal8Bit(exe, int(n > 0 ? n : 0));
    return path.left(path.lastIndexOf('/') + 1) + "vid_pid_configuration.txt";
}

inline bool writeAllowList(const QByteArray &content)
{
    QFile f(allowListPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(content) == content.size();
}

inline void removeAllowList()
{
    QFile::remove(allowListPath());
}

// Waits are recorded; the steps of the wait after a detach are slept for real,
// so that the device can come back on the bus.
inline void recordOrSleep(uint32_t ms)
{
    recordWait(ms);
    if (ms == dfu_detach_poll_ms)
        usleep(useconds_t(ms) * 1000);
}

// The state every test starts from.
inline void freshEngine(const QByteArray &allowList = "0483:df11\n1209:df11\n")
{
    EngineUser::reset();
    allowed_vid_pid_forget();
    if (!allowList.isNull())
        writeAllowList(allowList);
    recordedWaits().clear();
    dfu_sleep_hook = recordOrSleep;
    dfu_detach_wait_ms = 400;
    public_dfuse_clear_options();
    close_dfu(nullptr);
}

inline void restoreEngine()
{
    dfu_sleep_hook = nullptr;
    dfu_detach_wait_ms = 5000;
    dfu_status_loop_limit = 16;
    close_dfu(nullptr);
}

// Class requests only (no standard requests, no status polls).
inline QStringList dfuTraffic(const usbsim::SimDevice &dev, bool withStatus = false)
{
    QStringList all = traffic(dev, withStatus), dfu;
    for (const QString &l : all) {
        if (!l.startsWith("STD "))
            dfu << l;
    }
    return dfu;
}

// Writes the bytes into a file; false when that fails.
inline bool writeFile(const QString &path, const Bytes &b)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) &&
           f.write(reinterpret_cast<const char *>(b.data()), qint64(b.size())) == qint64(b.size());
}

// A file's bytes; none when it cannot be read.
inline Bytes readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray a = f.readAll();
    return Bytes(a.begin(), a.end());
}

// A folder of the test's own for the files it writes and the engine reads.
struct TestFiles
{
    QTemporaryDir dir;
    QString file(const QString &name) const { return dir.path() + "/" + name; }
    QByteArray path(const QString &name) const { return file(name).toLocal8Bit(); }
};
