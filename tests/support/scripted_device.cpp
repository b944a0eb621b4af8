/*
 * Serves FTP sessions from a map of paths to bytes, on a thread that start() launches and stop()
 * ends. Each control connection gets a Conn; its bytes are cut into lines, recorded, and answered
 * by command(). Transfers wait in withData() until both the command and the client's PASV
 * connection are there. The test's thread and the worker share the recorded commands, login count
 * and current tree under one mutex. The worker reads the setup fields without that lock, which is
 * why they have to be complete before start().
 */
#include "scripted_device.h"

#include <QMutexLocker>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace {

// "a/b/../c" below the folder `cwd` ("/" or "/x/y") -> "a/c" from the root ("" is the root).
QByteArray normalised(const QByteArray &cwd, const QByteArray &arg)
{
    // An absolute argument ignores cwd. With cwd "/" the join gives "//c", whose empty parts are
    // dropped below.
    const QByteArray joined = arg.startsWith('/') ? arg : cwd + "/" + arg;
    QList<QByteArray> parts;
    for (const QByteArray &p : joined.split('/')) {
        if (p.isEmpty() || p == ".")
            continue;
        if (p == "..") {
            // ".." at the root stays at the root, so "/../x" gives "x".
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts << p;
    }
    // The result has no slash at either end. "a/" becomes "a", so it can't be mistaken for the
    // "a/" key that marks a folder in the tree.
    QByteArray out;
    for (const QByteArray &p : parts)
        out += (out.isEmpty() ? "" : "/") + p;
    return out;
}

// "a/b" gives "a", and "a" gives "", the root.
QByteArray parent_of(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.left(slash);
}

// State of one control connection. The sockets are held by QPointer because Qt may delete them
// while this record still exists, and the pointers then read as null.
struct Conn
{
    QPointer<QTcpSocket> ctrl;
    QByteArray cwd = "/";
    QTcpServer *pasv = nullptr;
    QPointer<QTcpSocket> data;
    // Steps of a transfer command that came before its data connection; empty when nothing waits.
    std::function<void()> onData;
    // Set when the greeting was not a 220: lines are then read and thrown away, neither recorded
    // nor answered.
    bool held = false;
    bool loggedIn = false;
    QByteArray pending; // bytes of the control connection not yet a line
};

} // namespace

// For an entry marked both dir and link the folder's mode wins, but the target is still appended.
QByteArray ScriptedDevice::unixLine(const Entry &e)
{
    const QByteArray mode = e.dir ? "drwxr-xr-x 2" : e.link ? "lrwxrwxrwx 1" : "-rw-r--r-- 1";
    QByteArray line =
        mode + " user group " + QByteArray::number(e.size) + " Jan 10  2027 " + e.name;
    if (e.link)
        line += " -> " + e.target;
    return line;
}

// Does the serving on the device's thread. The timers and handlers run there too, so its own
// fields need no lock except endedSessions.
class ScriptedDeviceWorker : public QObject
{
    Q_OBJECT
public:
    explicit ScriptedDeviceWorker(ScriptedDevice *d) : dev(d) {}
    ~ScriptedDeviceWorker() override
    {
        for (Conn *c : qAsConst(conns))
            delete c;
    }

    // Invokable by name so that start() can run it on the worker's thread, where the server's
    // sockets must live. The address and port are kept because closed() may have to listen on them
    // again.
    Q_INVOKABLE bool listen(const QString &address, quint16 port)
    {
        host = QHostAddress(address);
        listenPort = port;
        connect(&server, &QTcpServer::newConnection, this, &ScriptedDeviceWorker::accept);
        return server.listen(host, port);
    }

private:
    void note(const QByteArray &line)
    {
        QMutexLocker lock(&dev->mutex);
        dev->seen << line;
    }
    // Hands out a copy, so callers can walk the tree without holding the mutex, and can call the
    // other locking helpers meanwhile.
    QMap<QByteArray, QByteArray> files() const
    {
        QMutexLocker lock(&dev->mutex);
        return dev->current;
    }
    void setFile(const QByteArray &path, const QByteArray &content, bool remove = false)
    {
        QMutexLocker lock(&dev->mutex);
        if (remove)
            dev->current.remove(path);
        else
            dev->current[path] = content;
    }

    // Links resolved as the server's file system would, a few levels deep.
    QByteArray followed(QByteArray path) const
    {
        // Each round replaces the first link found from the left and then starts over, since the
        // target may itself lie behind a link. With "a/l" -> "../b", the path "a/l/f" becomes
        // "b/f". The limit of eight rounds ends links that point at each other.
        for (int round = 0; round < 8; ++round) {
            bool changed = false;
            const QList<QByteArray> parts = path.split('/');
            QByteArray prefix;
            for (int i = 0; i < parts.size() && !changed; ++i) {
                prefix += (i ? "/" : "") + parts[i];
                const auto link = dev->links.constFind(prefix);
                if (link == dev->links.constEnd())
                    continue;
                QByteArray rest;
                for (int j = i + 1; j < parts.size(); ++j)
                    rest += "/" + parts[j];
                // A relative target counts from the folder that holds the link, not from the
                // session's current folder.
                path = normalised("/" + parent_of(prefix), link.value()) + rest;
                changed = true;
            }
            if (!changed)
                break;
        }
        return path;
    }
    // A folder exists if some key lies below it or is its own "path/" entry. The slash in the
    // comparison keeps "ab/c" from making "a" a folder.
    bool isDir(const QByteArray &path) const
    {
        if (path.isEmpty())
            return true;
        const QMap<QByteArray, QByteArray> f = files();
        for (auto it = f.cbegin(); it != f.cend(); ++it)
            if (it.key().startsWith(path + "/"))
                return true;
        return false;
    }
    bool isFile(const QByteArray &path) const { return !path.isEmpty() && files().contains(path); }

    // Derives one level of listing from the full paths. For folder "a", the key "a/b/c" leaves
    // "b/c" and so yields the folder "b"; "a/d" yields the file "d".
    QByteArray listingOf(const QByteArray &folder) const
    {
        if (dev->listing)
            return dev->listing(folder);
        const QByteArray prefix = folder.isEmpty() ? QByteArray() : folder + "/";
        QMap<QByteArray, ScriptedDevice::Entry> entries;
        const QMap<QByteArray, QByteArray> f = files();
        for (auto it = f.cbegin(); it != f.cend(); ++it) {
            // A key equal to the prefix is the folder's own entry and must not list itself under
            // an empty name.
            if (!it.key().startsWith(prefix) || it.key().size() == prefix.size())
                continue;
            const QByteArray rest = it.key().mid(prefix.size());
            ScriptedDevice::Entry e;
            e.name = rest.left(rest.indexOf('/') < 0 ? rest.size() : rest.indexOf('/'));
            e.dir = rest.contains('/');
            e.size = e.dir ? 4096 : it.value().size();
            // Keyed by name, so several files below one subfolder give a single line, and the
            // lines come out sorted.
            entries[e.name] = e;
        }
        // Links are added after the tree's entries, so a link replaces a file or folder of the
        // same name.
        for (auto it = dev->links.cbegin(); it != dev->links.cend(); ++it) {
            if (parent_of(it.key()) != folder)
                continue;
            ScriptedDevice::Entry e;
            e.name = it.key().mid(prefix.size());
            e.link = true;
            e.target = it.value();
            e.size = it.value().size();
            entries[e.name] = e;
        }
        QByteArray out;
        for (const ScriptedDevice::Entry &e : qAsConst(entries))
            out += dev->dialect(e) + "\r\n";
        return out;
    }

    void accept()
    {
        while (QTcpSocket *s = server.nextPendingConnection()) {
            auto *c = new Conn;
            c->ctrl = s;
            conns << c;
            int over = 0;
            {
                QMutexLocker lock(&dev->mutex);
                over = endedSessions;
            }
            QByteArray greeting = dev->greeting;
            // Counts logged-in sessions that have ended, not open ones. With refuseAfterSessions
            // at 1, connections are welcomed until the first session closes; with 0 even the first
            // is refused.
            if (dev->refuseAfterSessions >= 0 && over >= dev->refuseAfterSessions)
                greeting = dev->greeting421;
            c->held = !greeting.startsWith("220");
            s->write(greeting + "\r\n");
            connect(s, &QTcpSocket::readyRead, this, [this, c] { readCommands(c); });
            connect(s, &QTcpSocket::disconnected, this, [this, c] { closed(c); });
        }
    }

    void closed(Conn *c)
    {
        // Removal from the list marks the connection as gone. Loops and delayed replies test for
        // it, and a second call for the same connection stops here.
        if (!conns.removeOne(c))
            return;
        if (c->loggedIn) {
            QMutexLocker lock(&dev->mutex);
            ++endedSessions;
        }
        // Undoes the server.close() done at PASS. Only a logged-in session closes the listener, so
        // only the end of one reopens it.
        if (c->loggedIn && dev->oneAtATime && !server.isListening())
            server.listen(host, listenPort);
        // Aborting an upload's data connection runs its disconnected handler, which still stores
        // the bytes received so far but sends no reply, as c has left the list.
        if (c->data)
            c->data->abort();
        // Gone from the list now, deleted once whatever handles it has returned.
        QTimer::singleShot(0, this, [c] {
            // The data sockets are children of the passive server and are deleted with it.
            delete c->pasv;
            if (c->ctrl)
                c->ctrl->deleteLater();
            delete c;
        });
    }

    void reply(Conn *c, const QByteArray &text)
    {
        if (c->ctrl)
            c->ctrl->write(text + "\r\n");
    }

    // The final reply, after the command's pause if it has one still to take.
    void finalReply(Conn *c, const QByteArray &verb, const QByteArray &text)
    {
        const int pause = dev->pauseOnce.value(verb, 0);
        // The set belongs to the worker, not to the connection: a verb paused in one session
        // answers at once in later ones too.
        if (pause <= 0 || paused.contains(verb)) {
            reply(c, text);
            return;
        }
        paused.insert(verb);
        QPointer<QTcpSocket> ctrl = c->ctrl;
        // During the pause the client may leave and c be deleted. The list lookup only compares
        // pointers, and ctrl turns null with its socket, so a new Conn at the same address is not
        // answered by mistake.
        QTimer::singleShot(pause, this, [this, c, ctrl, text] {
            if (ctrl && conns.contains(c))
                reply(c, text);
        });
    }

    // The client may connect before or after it sends the transfer command. Steps run at once if
    // the connection is there, otherwise from the newConnection handler in openPassive().
    void withData(Conn *c, std::function<void()> steps)
    {
        c->onData = std::move(steps);
        if (c->data) {
            // Taken out of c before running, so that one command's steps can't run a second time.
            auto run = std::move(c->onData);
            c->onData = nullptr;
            run();
        }
    }

    void readCommands(Conn *c)
    {
        c->pending += c->ctrl->readAll();
        int nl;
        // A command can close the connection, so both conditions are checked before every line. c
        // itself can still be read here because closed() puts off its deletion to a later event.
        // An unfinished line stays in pending until more bytes come.
        while (conns.contains(c) && c->ctrl && (nl = c->pending.indexOf('\n')) >= 0) {
            QByteArray line = c->pending.left(nl);
            c->pending.remove(0, nl + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            if (c->held)
                continue;
            // The password is masked, yet count("PASS") still finds the line.
            note(line.startsWith("PASS") ? QByteArray("PASS ****") : line);
            command(c, line);
        }
    }

    void command(Conn *c, const QByteArray &line)
    {
        const int sp = line.indexOf(' ');
        const QByteArray verb = (sp < 0 ? line : line.left(sp)).toUpper();
        const QByteArray arg = sp < 0 ? QByteArray() : line.mid(sp + 1);
        // The command has already been recorded, so the test can see which one caused the drop.
        // abort() sends no reply.
        if (!dev->dropOn.isEmpty() && verb == dev->dropOn) {
            c->ctrl->abort();
            return;
        }
        const QByteArray path = followed(normalised(c->cwd, arg));
        if (verb == "USER") {
            reply(c, "331 Password required");
        } else if (verb == "PASS") {
            c->loggedIn = true;
            {
                QMutexLocker lock(&dev->mutex);
                ++dev->logins;
            }
            // Closing the listener turns new clients away while the sockets already accepted stay
            // open; closed() reopens it.
            if (dev->oneAtATime)
                server.close();
            reply(c, "230 Logged in");
        } else if (verb == "SYST") {
            reply(c, "215 UNIX Type: L8");
        } else if (verb == "PWD") {
            reply(c, "257 \"" + c->cwd + "\"");
        } else if (verb == "CWD" || verb == "CDUP") {
            const QByteArray to = verb == "CDUP" ? followed(normalised(c->cwd, "..")) : path;
            if (isDir(to)) {
                // Stores the path with its links resolved, so PWD after entering a link names the
                // target folder.
                c->cwd = "/" + to;
                finalReply(c, verb, "250 Directory successfully changed.");
            } else {
                finalReply(c, verb, "550 Failed to change directory.");
            }
        } else if (verb == "TYPE" || verb == "NOOP") {
            reply(c, "200 OK");
        } else if (verb == "PASV") {
            openPassive(c);
        } else if (verb == "SIZE") {
            if (!dev->sizeCommand) {
                reply(c, "502 SIZE not implemented.");
            } else if (!isFile(path)) {
                reply(c, "550 Could not get file size.");
            } else {
                // The larger of the stored and the substituted content: a 10-byte file whose
                // retrBytes hold 4 bytes answers 10, so a cut transfer shows as short.
                const qint64 now = qMax(files().value(path).size(),
                                        dev->retrBytes.value(path, files().value(path)).size());
                reply(c, "213 " + QByteArray::number(now));
            }
        } else if (verb == "LIST" || verb == "NLST") {
            // The command's argument is ignored: the current folder is always the one listed.
            const QByteArray folder = normalised(c->cwd, QByteArray());
            list(c, verb, followed(folder));
        } else if (verb == "RETR") {
            // Checked before existence, so a path missing from the tree can be given its own
            // refusal as well.
            if (dev->retrRefused.contains(path)) {
                reply(c, dev->retrRefused.value(path));
                return;
            }
            if (!isFile(path)) {
                reply(c, "550 Failed to open file.");
                return;
            }
            // Fixed when the command arrives; a change to the tree before the data connection
            // opens doesn't alter what is sent. A path found only in retrBytes has been refused
            // above.
            const QByteArray bytes = dev->retrBytes.value(path, files().value(path));
            withData(c, [this, c, bytes, verb] {
                reply(c, "150 Opening BINARY mode data connection.");
                c->data->write(bytes);
                // Closes only after the written bytes have gone out, which marks the end of the
                // file for the client.
                c->data->disconnectFromHost();
                finalReply(c, verb, "226 Transfer complete.");
            });
        } else if (verb == "STOR") {
            withData(c, [this, c, path, verb] {
                reply(c, "150 Ok to send data.");
                // Shared by the two handlers below; the disconnected handler stores the content
                // and frees it.
                auto *got = new QByteArray;
                QTcpSocket *d = c->data;
                connect(d, &QTcpSocket::readyRead, this, [d, got] { *got += d->readAll(); });
                // The end of an upload is the client closing the data connection. The last
                // readAll() also picks up bytes that came before readyRead was connected.
                connect(d, &QTcpSocket::disconnected, this, [this, c, d, got, path, verb] {
                    *got += d->readAll();
                    setFile(path, *got);
                    delete got;
                    d->deleteLater();
                    if (conns.contains(c))
                        finalReply(c, verb, "226 Transfer complete.");
                });
                // A short upload may be over before these handlers exist, and its signal would be
                // missed. Emitting it again through the event loop still stores the file and sends
                // the final reply.
                if (d->state() != QAbstractSocket::ConnectedState)
                    QMetaObject::invokeMethod(d, "disconnected", Qt::QueuedConnection);
            });
        } else if (verb == "MKD") {
            if (isDir(path) || isFile(path)) {
                reply(c, "550 Create directory operation failed.");
            } else {
                // The trailing slash makes an entry that keeps an empty folder in existence.
                setFile(path + "/", QByteArray());
                reply(c, "257 \"/" + path + "\" created");
            }
        } else if (verb == "DELE") {
            if (!isFile(path)) {
                reply(c, "550 Delete operation failed.");
            } else {
                // A folder known only through this file disappears with it, unless it has a
                // "path/" entry.
                setFile(path, QByteArray(), true);
                reply(c, "250 Delete operation successful.");
            }
        } else if (verb == "QUIT") {
            reply(c, "221 Goodbye.");
            c->ctrl->disconnectFromHost();
        } else {
            reply(c, "502 Command not implemented.");
        }
    }

    void openPassive(Conn *c)
    {
        // Also deletes the previous transfer's data socket, which sets c->data to null. Without
        // that, the next command would run on the old connection instead of waiting for the new
        // one.
        delete c->pasv;
        c->pasv = new QTcpServer;
        if (!c->pasv->listen(host)) {
            reply(c, "425 Cannot open data connection.");
            return;
        }
        connect(c->pasv, &QTcpServer::newConnection, this, [this, c] {
            c->data = c->pasv->nextPendingConnection();
            if (c->onData) {
                auto run = std::move(c->onData);
                c->onData = nullptr;
                run();
            }
        });
        // The reply gives the address as four bytes and the port as two: port 50000 is sent as
        // 195,80, since 195 * 256 + 80 = 50000.
        const quint32 a = host.toIPv4Address();
        const quint16 p = c->pasv->serverPort();
        reply(c, QString("227 Entering Passive Mode (%1,%2,%3,%4,%5,%6).")
                     .arg(a >> 24)
                     .arg((a >> 16) & 0xff)
                     .arg((a >> 8) & 0xff)
                     .arg(a & 0xff)
                     .arg(p >> 8)
                     .arg(p & 0xff)
                     .toLatin1());
    }

    void list(Conn *c, const QByteArray &verb, const QByteArray &folder)
    {
        // The listing is taken when the command arrives, not when the data connection opens.
        const QByteArray text = listingOf(folder);
        withData(c, [this, c, text, verb] {
            reply(c, "150 Here comes the directory listing.");
            if (!dev->endlessListing) {
                c->data->write(text);
                c->data->disconnectFromHost();
                finalReply(c, verb, "226 Directory send OK.");
                return;
            }
            // Lines keep coming, a few a second, for as long as the client takes them.
            auto *drip = new QTimer(c->data);
            // The timer is a child of the data socket and stops when that is deleted. This path
            // sends no final reply, so the client has to give up by itself.
            QPointer<QTcpSocket> d = c->data;
            // The counter lives outside the handler, whose own captures are constant, and numbers
            // the lines log0, log1 and so on.
            auto n = std::make_shared<int>(0);
            connect(drip, &QTimer::timeout, this, [d, n] {
                if (d)
                    d->write(ScriptedDevice::unixLine(
                                 {"log" + QByteArray::number((*n)++), false, false, {}, 1}) +
                             "\r\n");
            });
            drip->start(200);
        });
    }

    ScriptedDevice *dev;
    QTcpServer server{this}; // moves to the thread with the worker
    QHostAddress host;
    quint16 listenPort = 21;
    QList<Conn *> conns;
    QSet<QByteArray> paused;

public:
    int endedSessions = 0; // guarded by dev->mutex
};

ScriptedDevice::ScriptedDevice() = default;

ScriptedDevice::~ScriptedDevice()
{
    stop();
}

// Returns once listen() has run on the worker's thread, so after true a client can connect at
// once. After false the thread keeps running until stop(). Commands and logins from an earlier run
// are kept.
bool ScriptedDevice::start(const QString &address, quint16 port)
{
    {
        QMutexLocker lock(&mutex);
        // The server changes only this copy; the test's files stay as they were set.
        current = files;
    }
    worker = new ScriptedDeviceWorker(this);
    worker->moveToThread(&thread);
    thread.start();
    bool ok = false;
    QMetaObject::invokeMethod(worker, "listen", Qt::BlockingQueuedConnection,
                              Q_RETURN_ARG(bool, ok), Q_ARG(QString, address),
                              Q_ARG(quint16, port));
    return ok;
}

// Does nothing if the device was not started or is already stopped.
void ScriptedDevice::stop()
{
    if (!worker)
        return;
    ScriptedDeviceWorker *w = worker;
    worker = nullptr;
    // Deleted on its own thread, as the thread finishes; no call object of ours crosses over.
    w->deleteLater();
    thread.quit();
    // The worker uses this object's fields, so its thread must have ended before they can be
    // destroyed.
    thread.wait();
}

QList<QByteArray> ScriptedDevice::commands() const
{
    QMutexLocker lock(&mutex);
    return seen;
}

// Matches the whole verb: count("LIST") counts "LIST" and "LIST a" but not "LISTX". It takes no
// lock itself, because commands() does and the mutex is not recursive.
int ScriptedDevice::count(const QByteArray &verb) const
{
    int n = 0;
    for (const QByteArray &c : commands())
        n += c == verb || c.startsWith(verb + " ") ? 1 : 0;
    return n;
}

int ScriptedDevice::sessions() const
{
    QMutexLocker lock(&mutex);
    return logins;
}

QMap<QByteArray, QByteArray> ScriptedDevice::tree() const
{
    QMutexLocker lock(&mutex);
    return current;
}

#include "scripted_device.moc"
