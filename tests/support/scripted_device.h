#pragma once

// A small controller's FTP server as a test plays it: a file tree in memory, served the way a
// field device answers (its listing dialect, one session at a time, slow replies, refusals,
// links), on a thread of its own, so that a test may wait for the tool under test (another
// process) without an event loop. Set it up, start() it, then read what it saw.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

class ScriptedDeviceWorker;

class ScriptedDevice
{
public:
    // One entry of a listing, as the dialect writes it.
    struct Entry
    {
        QByteArray name;
        bool dir = false;
        bool link = false;
        QByteArray target; // of a link, as listed after " -> "
        qint64 size = 0;
    };
    using Dialect = std::function<QByteArray(const Entry &)>;

    // Unix with every column: "-rw-r--r-- 1 user group 33 Jan 10  2027 name".
    static QByteArray unixLine(const Entry &e);

    // Set before start(). Paths are the device's bytes, '/' between folders, no leading '/';
    // a path ending in '/' is a folder (folders of files need no entry of their own).
    QMap<QByteArray, QByteArray> files;
    QMap<QByteArray, QByteArray> links; // path -> target path, resolved by the server
    Dialect dialect = unixLine;
    // Lines to list instead of the tree's, for every folder (a listing nothing can read).
    std::function<QByteArray(const QByteArray &folder)> listing;
    QByteArray greeting = "220 controller ready"; // anything but 220: held, nothing answered
    int refuseAfterSessions = -1;                 // >= 0: later connections get greeting421, held
    QByteArray greeting421 = "421 Too many connections";
    bool oneAtATime = false; // no new connection while a session is logged in
    // Commands (by verb) whose final reply waits this long, the first time they come.
    QMap<QByteArray, int> pauseOnce;
    QMap<QByteArray, QByteArray> retrBytes;   // what RETR of a path sends instead of the file
    QMap<QByteArray, QByteArray> retrRefused; // path -> the reply RETR of it gets ("550 ...")
    bool sizeCommand = true;
    bool endlessListing = false; // LIST sends lines without end, slowly
    QByteArray dropOn;           // the control connection drops at the first command of this verb

    ScriptedDevice();
    ~ScriptedDevice();
    bool start(const QString &address, quint16 port = 21);
    void stop();

    // What the server saw, from any thread.
    QList<QByteArray> commands() const;
    int count(const QByteArray &verb) const;
    int sessions() const;                      // connections that logged in
    QMap<QByteArray, QByteArray> tree() const; // the files now, uploads included

private:
    friend class ScriptedDeviceWorker;
    mutable QMutex mutex;
    QList<QByteArray> seen;
    int logins = 0;
    QMap<QByteArray, QByteArray> current;
    QThread thread;
    ScriptedDeviceWorker *worker = nullptr;
};
