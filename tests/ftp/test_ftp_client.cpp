// The FTP client against real servers: the stand-in's pyftpdlib and Debian's vsftpd, proftpd and
// pure-ftpd (a scripted one for protocol corner cases: test_ftp_client_scripted.cpp).

#include "client_recorder.h"
#include "ftp_servers.h"
#include "ftpclient.h"
#include "test_main.h"

#include <QBuffer>
#include <QFile>
#include <QLoggingCategory>
#include <QTextCodec>
#include <QtTest>

namespace {

const char *const kSimAddress = "127.0.60.11";
const char *const kVsftpdAddress = "127.0.60.12";
const char *const kVsftpdPasvAddress = "127.0.60.250"; // a host that is not the server
// No server is started on this address, so a connection to port 21 is refused.
const char *const kNobodyAddress = "127.0.60.14";
const char *const kProftpdAddress = "127.0.60.16";
const char *const kPureFtpdAddress = "127.0.60.17";

// How a test reaches one server and where it finds the results on disk. An empty address marks a
// server that cannot run here, and the tests check for that before they use the other fields.
struct Server
{
    QString address;
    QString user;
    QString password;
    QString folder;     // where the test may write, relative to the FTP root
    QString diskFolder; // the same folder on disk
};

QByteArray payload(int size)
{
    // Every byte value, CR LF pairs and bare LFs: an ASCII-mode transfer would change them.
    QByteArray b(size, Qt::Uninitialized);
    // 31 is odd, so 256 consecutive indexes give 256 different values. The term i / 256 moves each
    // block on by one: index 0 gives 0, index 256 gives 1. Lost or swapped blocks therefore show
    // up in a comparison. The result depends on the size alone, so a test can build the expected
    // bytes again instead of keeping them.
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + i / 256) & 0xff);
    // The bound i + 1 < size keeps the second byte of the pair inside the array; sizes 0 and 1 get
    // no pair.
    for (int i = 0; i + 1 < size; i += 97) {
        b[i] = '\r';
        b[i + 1] = '\n';
    }
    return b;
}

// Encodes the name in CP1251 and then widens each byte to the character of the same value, so
// toLatin1() gives the CP1251 bytes back. The Cyrillic "о" (U+043E) becomes byte 0xEE and is
// passed around as U+00EE.
QString latin1Of(const QString &name)
{
    return QString::fromLatin1(QTextCodec::codecForName("CP1251")->fromUnicode(name));
}

// Accepts `limit` bytes, then fails every write.
class FailingDevice : public QIODevice
{
public:
    explicit FailingDevice(qint64 limit) : m_limit(limit) {}
    qint64 written = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 len) override
    {
        // A write that would cross the limit is refused whole and not counted: with a limit of
        // 1000, a first block of 1500 bytes fails and `written` stays 0. Reaching the limit
        // exactly is still accepted.
        if (written + len > m_limit) {
            // localWriteFailureKeepsTheSessionInStep() looks for this text in the client's error,
            // which proves that the device's own reason reaches the user of the client.
            setErrorString("disk full");
            return -1;
        }
        written += len;
        return len;
    }

private:
    qint64 m_limit;
};

// The TIME_WAIT entries of this network namespace whose local side is `address` on a port other
// than 21: what a server keeps of its closed data connections.
QSet<QString> serverTimeWaits(const QString &address)
{
    const QStringList parts = address.split('.');
    // /proc/net/tcp writes an IPv4 address as one little-endian hex word.
    const QString hex = QString("%1%2%3%4")
                            .arg(parts.value(3).toInt(), 2, 16, QChar('0'))
                            .arg(parts.value(2).toInt(), 2, 16, QChar('0'))
                            .arg(parts.value(1).toInt(), 2, 16, QChar('0'))
                            .arg(parts.value(0).toInt(), 2, 16, QChar('0'))
                            .toUpper();
    QSet<QString> out;
    QFile f("/proc/net/tcp");
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Once the blanks are simplified, the fields are the slot, the local address, the remote
        // address and the state; 06 is TIME_WAIT. The heading line has "st" in that place and
        // drops out here too.
        if (fields.size() < 4 || fields[3] != "06")
            continue;
        const QString local = QString::fromLatin1(fields[1]);
        // The port follows the colon in hex, and 0015 is 21, the control connection. Local and
        // remote side together name one connection, so two snapshots can be subtracted from each
        // other.
        if (local.startsWith(hex + ":") && !local.endsWith(":0015"))
            out << local + " " + QString::fromLatin1(fields[2]);
    }
    return out;
}

// A Qt message handler is a plain function and cannot carry state of its own, so the captured
// texts go into a global. passwordNeverInTheTrace() clears it before use.
QStringList g_messages;
void captureMessages(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    g_messages << msg;
}

} // namespace

// Runs the same client calls against several server programs. The servers are members, started
// once in initTestCase() and stopped when the object is destroyed, so the tests share their
// folders and need names that do not collide. The usual course is to queue commands, let
// ClientRecorder::waitDone() run them, and then compare the recorded ids, errors and listings with
// the folder on disk.
class TestFtpClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void wholeSession_data();
    void wholeSession();
    void failedCommandDropsTheWaitingOnes_data();
    void failedCommandDropsTheWaitingOnes();
    void latin1NamesPassUnchanged_data();
    void latin1NamesPassUnchanged();
    void commandsQueuedWhileFinishingRunLast();
    void clearPendingKeepsTheRunningCommand();
    void lineBreaksInNamesAreRefused();
    void passwordNeverInTheTrace();
    void refusedConnection();
    void abortStopsARunningTransfer();
    void localWriteFailureKeepsTheSessionInStep();
    void downloadsLeaveTheServerNoTimeWait_data();
    void downloadsLeaveTheServerNoTimeWait();

private:
    Server server(const QString &name) const;
    DeviceSimProcess m_sim;
    VsftpdProcess m_vsftpd;
    ProftpdProcess m_proftpd;
    PureFtpdProcess m_pureftpd;
};

void TestFtpClient::initTestCase()
{
    // A failed check in this function makes Qt Test skip the tests of the class, so these three
    // servers are required. The simulator must be started before big.bin is written, because its
    // root path is only set in start().
    QVERIFY2(m_sim.start(kSimAddress), qPrintable(m_sim.error));
    QVERIFY2(m_vsftpd.start(kVsftpdAddress, kVsftpdPasvAddress), qPrintable(m_vsftpd.error));
    QVERIFY2(m_proftpd.start(kProftpdAddress), qPrintable(m_proftpd.error));
    // pure-ftpd alone may not be able to run here at all (its rows then skip, saying why).
    if (!m_pureftpd.start(kPureFtpdAddress))
        QVERIFY2(!m_pureftpd.skipReason.isEmpty(), qPrintable(m_pureftpd.error));
    // A big file for the transfers that are cut short.
    QFile big(m_sim.root() + "/big.bin");
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(payload(16 * 1024 * 1024));
}

Server TestFtpClient::server(const QString &name) const
{
    // The anonymous user of vsftpd may write only below "pub", so that folder stands in for the
    // root the other servers offer.
    if (name == "vsftpd")
        return {kVsftpdAddress, "anonymous", "", "pub", m_vsftpd.root() + "/pub"};
    if (name == "proftpd")
        return {kProftpdAddress, m_proftpd.user(), m_proftpd.password(), "", m_proftpd.root()};
    if (name == "pure-ftpd") {
        if (!m_pureftpd.skipReason.isEmpty())
            return {}; // the test skips, saying why
        return {kPureFtpdAddress, m_pureftpd.user(), m_pureftpd.password(), "", m_pureftpd.root()};
    }
    // Any name not handled above means the simulator; the test data calls it "devicesim".
    return {kSimAddress, "admin", "4862", "", m_sim.root()};
}

void TestFtpClient::wholeSession_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("pyftpdlib") << "devicesim";
    QTest::newRow("vsftpd") << "vsftpd";
    QTest::newRow("proftpd") << "proftpd";
    QTest::newRow("pure-ftpd") << "pure-ftpd";
}

void TestFtpClient::wholeSession()
{
    QFETCH(QString, name);
    const Server s = server(name);
    if (s.address.isEmpty())
        QSKIP(qPrintable(m_pureftpd.skipReason));
    const QByteArray data = payload(300000);
    QBuffer source;
    source.setData(data);
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);

    FtpClient c;
    ClientRecorder r(&c);
    QList<int> entriesAtListEnd;
    int listId = 0;
    // The recorder was attached to the client first, and slots run in the order of their
    // connection. The count taken here therefore includes whatever the recorder stored up to the
    // end of the first listing.
    connect(&c, &FtpClient::commandFinished, this, [&](int id, bool) {
        if (id == listId)
            entriesAtListEnd << r.entries.size();
    });
    QList<qint64> putProgressTotals;

    const QString dir = "session_" + name;
    const int idConnect = c.connectToHost(s.address);
    const int idLogin = c.login(s.user, s.password);
    // An absolute path sets the starting point, so the relative names that follow land in the
    // folder the test may write to, whatever directory the login chose.
    const int idCdBase = c.cd("/" + s.folder);
    const int idMkdir = c.mkdir(dir);
    const int idCd = c.cd(dir);
    const int idPut = c.put(&source, "data.bin");
    listId = c.list();
    const int idGet = c.get("data.bin", &sink);
    const int idRemove = c.remove("data.bin");
    const int idList2 = c.list();
    const int idClose = c.close();
    // The event loop has not run since the first call, so the connect is still the current command
    // and the others wait behind it.
    QCOMPARE(c.currentCommand(), FtpClient::ConnectToHost);
    QVERIFY(c.hasPendingCommands());

    QVERIFY(r.waitDone());
    const QList<int> expected{idConnect, idLogin, idCdBase, idMkdir, idCd,   idPut,
                              listId,    idGet,   idRemove, idList2, idClose};
    QCOMPARE(r.started, expected);
    for (int id : expected)
        QVERIFY2(r.finishedOk(id), qPrintable(r.events.join(", ") + " / " + r.errors.value(id)));
    // The whole queue ends in one done signal, without an error, and not in one per command.
    QCOMPARE(r.doneResults, QList<bool>{false});

    // The first listing shows the uploaded file, reported before that listing finished.
    QCOMPARE(entriesAtListEnd.value(0), 1);
    // Still one entry after the second listing: data.bin had been removed by then, so that listing
    // added nothing.
    QCOMPARE(r.entries.size(), 1);
    QCOMPARE(r.entries[0].name(), QString("data.bin"));
    QVERIFY(r.entries[0].isFile());
    QVERIFY(!r.entries[0].isDir());
    QCOMPARE(r.entries[0].size(), qint64(data.size()));
    QCOMPARE(sink.data().size(), data.size());
    QVERIFY(sink.data() == data);
    QCOMPARE(r.lastProgress, qMakePair(qint64(data.size()), qint64(data.size())));

    QVERIFY(QFileInfo(s.diskFolder + "/" + dir).isDir());
    QVERIFY(!QFile::exists(s.diskFolder + "/" + dir + "/data.bin"));
    QCOMPARE(r.states.first(), int(FtpClient::HostLookup));
    QVERIFY(r.states.indexOf(FtpClient::Connected) < r.states.indexOf(FtpClient::LoggedIn));
    QVERIFY(r.states.indexOf(FtpClient::LoggedIn) < r.states.indexOf(FtpClient::Closing));
    QCOMPARE(r.states.last(), int(FtpClient::Unconnected));
    QCOMPARE(c.state(), FtpClient::Unconnected);
    QCOMPARE(c.currentCommand(), FtpClient::None);

    // A close on the closed connection fails as not connected.
    const int idClose2 = c.close();
    QVERIFY(r.waitDone());
    QVERIFY(r.finishedWithError(idClose2));
    QCOMPARE(c.error(), FtpClient::NotConnected);
    QCOMPARE(r.doneResults.last(), true);
}

void TestFtpClient::failedCommandDropsTheWaitingOnes_data()
{
    wholeSession_data();
}

void TestFtpClient::failedCommandDropsTheWaitingOnes()
{
    QFETCH(QString, name);
    const Server s = server(name);
    if (s.address.isEmpty())
        QSKIP(qPrintable(m_pureftpd.skipReason));
    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(s.address);
    c.login(s.user, s.password);
    // The folder does not exist, so this command fails on purpose. The mkdir and the list behind
    // it must never start, which is checked through the recorded ids and, for the mkdir, on the
    // disk as well.
    const int idCd = c.cd("/" + s.folder + "/no_such_folder");
    const int idMkdir = c.mkdir("/" + s.folder + "/never_made");
    const int idList = c.list();
    QVERIFY(r.waitDone());
    QVERIFY(r.finishedWithError(idCd));
    QVERIFY(r.errors.value(idCd).startsWith("Changing directory failed:\n"));
    QVERIFY(!r.started.contains(idMkdir));
    QVERIFY(!r.started.contains(idList));
    // One done signal covers the failed command and the ones dropped with it.
    QCOMPARE(r.doneResults, QList<bool>{true});
    QCOMPARE(c.error(), FtpClient::UnknownError);
    QVERIFY(!QFile::exists(s.diskFolder + "/never_made"));

    // The connection itself is still good.
    const int idClose = c.close();
    QVERIFY(r.waitDone());
    QVERIFY(r.finishedOk(idClose));
}

void TestFtpClient::latin1NamesPassUnchanged_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("diskInUtf8"); // the stand-in stores names as UTF-8, vsftpd as sent
    QTest::newRow("pyftpdlib") << "devicesim" << true;
    QTest::newRow("vsftpd") << "vsftpd" << false;
    QTest::newRow("proftpd") << "proftpd" << false;
    QTest::newRow("pure-ftpd") << "pure-ftpd" << false;
}

void TestFtpClient::latin1NamesPassUnchanged()
{
    QFETCH(QString, name);
    QFETCH(bool, diskInUtf8);
    const Server s = server(name);
    if (s.address.isEmpty())
        QSKIP(qPrintable(m_pureftpd.skipReason));
    const QString cyrillic = QString::fromUtf8("отчёт №1 ") + name + ".bin";
    // The client is handed the name in this widened form and has to send one byte per character.
    // The listing must return the same form, which the entryNames() check below relies on.
    const QString onWire = latin1Of(cyrillic);
    QBuffer source;
    source.setData("x");

    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(s.address);
    c.login(s.user, s.password);
    c.cd("/" + s.folder);
    const int idPut = c.put(&source, onWire);
    c.list();
    QVERIFY(r.waitDone());
    QVERIFY2(r.finishedOk(idPut), qPrintable(r.errors.value(idPut)));
    QVERIFY(r.entryNames().contains(onWire));

    // The letter "о" is the byte EE on the disk of a server that keeps names as sent, and the
    // bytes D0 BE where the name is stored as UTF-8.
    const QByteArray diskName = diskInUtf8 ? cyrillic.toUtf8() : onWire.toLatin1();
    const QByteArray path = QFile::encodeName(s.diskFolder) + "/" + diskName;
    // The path is checked as raw bytes, because QFile would encode the name by its own rules and
    // CP1251 bytes are not valid UTF-8.
    QVERIFY2(::access(path.constData(), F_OK) == 0, path.constData());
}

void TestFtpClient::commandsQueuedWhileFinishingRunLast()
{
    const Server s = server("devicesim");
    FtpClient c;
    ClientRecorder r(&c);
    int idA = 0, idLate = 0;
    QList<FtpClient::Command> kindsAtFinish;
    QList<int> currentIdsAtFinish;
    connect(&c, &FtpClient::commandFinished, this, [&](int id, bool) {
        // While commandFinished is being delivered, the client must still report the finishing
        // command and its id, not the next one. Session in facade_session.h depends on this when
        // it recognises a failed close.
        kindsAtFinish << c.currentCommand();
        currentIdsAtFinish << c.currentId();
        if (id == idA)
            idLate = c.cd("/");
    });
    const int idConnect = c.connectToHost(s.address);
    const int idLogin = c.login(s.user, s.password);
    idA = c.cd("www");
    const int idB = c.list();
    const int idC = c.close();
    QVERIFY(r.waitDone());
    // The cd queued while A finished runs after the close; it fails as not connected.
    QCOMPARE(r.started, (QList<int>{idConnect, idLogin, idA, idB, idC, idLate}));
    QVERIFY(r.finishedWithError(idLate));
    QCOMPARE(c.error(), FtpClient::NotConnected);
    QCOMPARE(kindsAtFinish,
             (QList<FtpClient::Command>{FtpClient::ConnectToHost, FtpClient::Login, FtpClient::Cd,
                                        FtpClient::List, FtpClient::Close, FtpClient::Cd}));
    QCOMPARE(currentIdsAtFinish, (QList<int>{idConnect, idLogin, idA, idB, idC, idLate}));
    QCOMPARE(r.doneResults, QList<bool>{true});
}

void TestFtpClient::clearPendingKeepsTheRunningCommand()
{
    const Server s = server("devicesim");
    FtpClient c;
    ClientRecorder r(&c);
    const int idConnect = c.connectToHost(s.address);
    c.login(s.user, s.password);
    c.list();
    // Connected only after connectToHost() was called, so the test also relies on the start being
    // signalled later, from the event loop.
    connect(&c, &FtpClient::commandStarted, this, [&](int id) {
        if (id == idConnect) {
            QVERIFY(c.hasPendingCommands());
            c.clearPendingCommands();
            QVERIFY(!c.hasPendingCommands());
        }
    });
    QVERIFY(r.waitDone());
    QCOMPARE(r.started, QList<int>{idConnect});
    QVERIFY(r.finishedOk(idConnect));
    // Commands that were cleared do not count as failed: done reports no error, and the login and
    // the list have no start recorded.
    QCOMPARE(r.doneResults, QList<bool>{false});
}

void TestFtpClient::lineBreaksInNamesAreRefused()
{
    const Server s = server("devicesim");
    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(s.address);
    c.login(s.user, s.password);
    // Sent as it stands, the line break would end the first command and the server would read the
    // rest as a second one, deleting settings1.bin. The test checks the client's error, the file
    // and the server's own log.
    const int idRemove = c.remove("nothing\r\nDELE settings1.bin");
    QVERIFY(r.waitDone());
    QVERIFY(r.finishedWithError(idRemove));
    QVERIFY(QFile::exists(m_sim.root() + "/settings1.bin"));
    for (const QString &line : m_sim.ftpLog())
        QVERIFY2(!line.contains("DELE settings1.bin"), qPrintable(line));
}

void TestFtpClient::passwordNeverInTheTrace()
{
    const Server s = server("devicesim");
    // The trace is a debug category, so it has to be switched on before the client speaks; it is
    // switched off again once the handler is restored.
    QLoggingCategory::setFilterRules("tovra.ftp.debug=true");
    g_messages.clear();
    const QtMessageHandler old = qInstallMessageHandler(captureMessages);
    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(s.address);
    const int idWrong = c.login(s.user, "Wrong-Secret-77");
    QVERIFY(r.waitDone());
    // The refused login leaves the connection open, so the right password is tried on the same
    // session. That is why the done results are first true (an error) and then false.
    c.login(s.user, s.password);
    c.close();
    QVERIFY(r.waitDone());
    qInstallMessageHandler(old);
    QLoggingCategory::setFilterRules("tovra.ftp.debug=false");

    QVERIFY(r.finishedWithError(idWrong));
    QVERIFY(r.errors.value(idWrong).startsWith("Login failed:\n"));
    QCOMPARE(r.doneResults, (QList<bool>{true, false}));
    const QString all = g_messages.join('\n');
    // Without this check, an empty trace would pass the two checks below as well.
    QVERIFY2(all.contains("PASS ****"), "the trace shows the commands");
    QVERIFY(!all.contains("Wrong-Secret-77"));
    QVERIFY(!all.contains(s.password));
}

void TestFtpClient::refusedConnection()
{
    FtpClient c;
    ClientRecorder r(&c);
    const int idConnect = c.connectToHost(kNobodyAddress);
    // Queued behind a connect that must fail, so it has to be dropped without being started.
    const int idLogin = c.login("admin", "x");
    QVERIFY(r.waitDone());
    QVERIFY(r.finishedWithError(idConnect));
    QCOMPARE(c.error(), FtpClient::ConnectionRefused);
    QVERIFY(!r.started.contains(idLogin));
    QCOMPARE(c.state(), FtpClient::Unconnected);
    QCOMPARE(r.states.last(), int(FtpClient::Unconnected));
}

void TestFtpClient::abortStopsARunningTransfer()
{
    const Server s = server("devicesim");
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    FtpClient c;
    ClientRecorder r(&c);
    int abortCalls = 0;
    connect(&c, &FtpClient::dataTransferProgress, this, [&](qint64, qint64) {
        // Aborts at the first progress signal, from inside the slot, while the client is in the
        // middle of the transfer. The counter makes sure that later signals do not abort again.
        if (abortCalls++ == 0)
            c.abort();
    });
    c.connectToHost(s.address);
    c.login(s.user, s.password);
    const int idGet = c.get("big.bin", &sink);
    const int idClose = c.close();
    QVERIFY(r.waitDone());
    // The aborted download must finish exactly once, with an error. A second finish from the
    // closing sockets would make the count 2.
    QCOMPARE(r.finished.count(qMakePair(idGet, true)), 1);
    QVERIFY(!r.started.contains(idClose));
    QCOMPARE(r.doneResults, QList<bool>{true});
    QVERIFY(sink.data().size() < 16 * 1024 * 1024);
    QCOMPARE(c.state(), FtpClient::Unconnected);
    QCOMPARE(r.states.last(), int(FtpClient::Unconnected));

    // The same client connects again afterwards.
    c.connectToHost(s.address);
    const int idLogin = c.login(s.user, s.password);
    QVERIFY(r.waitDone());
    QVERIFY(r.finishedOk(idLogin));
}

void TestFtpClient::localWriteFailureKeepsTheSessionInStep()
{
    const Server s = server("devicesim");
    // The limit has to stay below the size of the seeded settings1.bin, or no write would fail and
    // the download would succeed.
    FailingDevice sink(1000);
    sink.open(QIODevice::WriteOnly);
    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(s.address);
    c.login(s.user, s.password);
    const int idGet = c.get("settings1.bin", &sink);
    const int idDropped = c.list();
    QVERIFY(r.waitDone());
    QVERIFY(r.finishedWithError(idGet));
    QVERIFY(r.errors.value(idGet).startsWith("Downloading file failed:\n"));
    QVERIFY(r.errors.value(idGet).contains("disk full"));
    QVERIFY(!r.started.contains(idDropped));

    // The broken transfer's replies are used up: the next listing reads the root as usual.
    const int idList = c.list("www");
    QVERIFY(r.waitDone());
    QVERIFY2(r.finishedOk(idList), qPrintable(r.errors.value(idList)));
    QVERIFY(r.entryNames().contains("system_od.eds.gz"));
}

void TestFtpClient::downloadsLeaveTheServerNoTimeWait_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("pyftpdlib") << "devicesim";
    QTest::newRow("vsftpd") << "vsftpd";
    QTest::newRow("proftpd") << "proftpd";
    QTest::newRow("pure-ftpd") << "pure-ftpd";
}

// A tree of thousands of small files is one data connection per file: each one the server had
// to keep in TIME_WAIT would hold a port for a minute, and its PASV slows as the range fills.
void TestFtpClient::downloadsLeaveTheServerNoTimeWait()
{
    QFETCH(QString, name);
    const Server s = server(name);
    if (s.address.isEmpty())
        QSKIP(qPrintable(m_pureftpd.skipReason));
    constexpr int kFiles = 20;
    const QString dir = "tw_" + name;
    QVERIFY(QDir().mkpath(s.diskFolder + "/" + dir));
    for (int i = 0; i < kFiles; ++i) {
        QFile f(s.diskFolder + "/" + dir + QString("/f%1.bin").arg(i));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(payload(1000 + i));
    }
    // Earlier tests use the same servers, and their closed connections may still be in the table.
    // Only entries that are new since this snapshot count.
    const QSet<QString> before = serverTimeWaits(s.address);

    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(s.address);
    c.login(s.user, s.password);
    c.cd("/" + s.folder);
    c.cd(dir);
    const int idList = c.list();
    QList<QBuffer *> sinks;
    QList<int> gets;
    for (int i = 0; i < kFiles; ++i) {
        // The client owns the buffers, so they live until the checks at the end of the test and
        // are freed together with it.
        auto *sink = new QBuffer(&c);
        sink->open(QIODevice::WriteOnly);
        sinks << sink;
        // Passes the size along with the name; it matches what the loop above wrote, for example
        // 1003 bytes for f3.bin.
        gets << c.get(QString("f%1.bin").arg(i), sink, FtpClient::Binary, 1000 + i);
    }
    c.close();
    QVERIFY(r.waitDone());
    QVERIFY2(r.finishedOk(idList), qPrintable(r.events.join(", ")));
    QCOMPARE(r.entries.size(), kFiles);
    for (int i = 0; i < kFiles; ++i) {
        QVERIFY2(r.finishedOk(gets[i]), qPrintable(r.errors.value(gets[i])));
        // The bytes are compared as well, because closing a data connection early must not cost
        // the end of a file.
        QVERIFY(sinks[i]->data() == payload(1000 + i));
    }
    // The data connections were reset by us after each complete transfer: none waits on the
    // server's side.
    const QSet<QString> left = serverTimeWaits(s.address) - before;
    QVERIFY2(left.isEmpty(), qPrintable(QString("%1 TIME_WAIT on the server: %2")
                                             .arg(left.size())
                                             .arg(QStringList(left.values()).join(", "))));
}

// The scripted tests are a class in another source file; handing their entry function to the macro
// ties them to this program.
int run_TestFtpClientScripted(int argc, char **argv); // test_ftp_client_scripted.cpp
TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestFtpClient, run_TestFtpClientScripted)
#include "test_ftp_client.moc"
