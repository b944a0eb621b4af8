// The FTP client against servers that refuse or hold back: a greeting that refuses the session
// and holds the connection, a listing line in no known form, a device slow to confirm an
// upload, a put from a file the server cuts off; and a big file put from its descriptor.

#include "client_recorder.h"
#include "client_script.h"
#include "ftpclient.h"
#include "scripted_device.h"
#include "test_main.h"

#include <QBuffer>
#include <QTemporaryFile>
#include <QtTest>

using namespace client_script;

class TestFtpClientRefusals : public QObject
{
    Q_OBJECT
private slots:
    void refusedGreetingEndsTheConnection_data();
    void refusedGreetingEndsTheConnection();
    void unreadableListingLineFailsTheListing_data();
    void unreadableListingLineFailsTheListing();
    void putConfirmationWaitsForTheDevice_data();
    void putConfirmationWaitsForTheDevice();
    void bigFileGoesWholeFromItsDescriptor();
    void putTheServerCutsOffEndsTheTransferOnly();
};

// A server that refuses the session in its greeting and holds the connection open: the
// connection ends with the refusal, which says what the server said; nothing is sent.
void TestFtpClientRefusals::refusedGreetingEndsTheConnection_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<int>("code");
    QTest::newRow("421 too many") << QByteArray("421 Too many connections (1) from this IP") << 421;
    QTest::newRow("530 not allowed") << QByteArray("530 Not allowed from your address") << 530;
    QTest::newRow("after a 120 wait")
        << QByteArray("120 wait a little\r\n421 Service not available") << 421;
}

void TestFtpClientRefusals::refusedGreetingEndsTheConnection()
{
    QFETCH(QByteArray, greeting);
    QFETCH(int, code);
    ScriptedFtpServer srv;
    srv.greeting = greeting + "\r\n";
    srv.onCommand = [](const QByteArray &) {}; // held: nothing is ever answered
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    FtpClient c;
    ClientRecorder r(&c);
    FtpClient::Failure failure = FtpClient::NoFailure;
    int replyCode = 0;
    QString replyText;
    connect(&c, &FtpClient::commandFinished, this, [&](int, bool error) {
        if (error && failure == FtpClient::NoFailure) {
            failure = c.failure();
            replyCode = c.replyCode();
            replyText = c.replyText();
        }
    });
    const int idConnect = c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    QVERIFY2(r.waitDone(10000), qPrintable(r.events.join(", ")));
    QVERIFY(r.finishedWithError(idConnect));
    QCOMPARE(failure, FtpClient::ServerReply);
    QCOMPARE(replyCode, code);
    QCOMPARE(replyText.toLatin1(), greeting.mid(greeting.lastIndexOf('\n') + 1).mid(4));
    QTRY_COMPARE(c.state(), FtpClient::Unconnected);
    QCOMPARE(r.states.last(), int(FtpClient::Unconnected));
    QCOMPARE(srv.commands, QList<QByteArray>{});
}

// A listing line in no known form fails the listing, naming the line; the entries around it
// still arrive, and nothing queued behind it runs.
void TestFtpClientRefusals::unreadableListingLineFailsTheListing_data()
{
    QTest::addColumn<QByteArray>("odd");
    QTest::addColumn<QByteArray>("named");
    QTest::newRow("no known form") << QByteArray("CORE.DIR;1 1 8-SEP-1996 16:09 [SYSTEM]")
                                   << QByteArray("CORE.DIR;1 1 8-SEP-1996 16:09 [SYSTEM]");
    QTest::newRow("longer than a line may be")
        << QByteArray(70000, 'x') << QByteArray("<line longer than 65536 bytes>");
}

void TestFtpClientRefusals::unreadableListingLineFailsTheListing()
{
    QFETCH(QByteArray, odd);
    QFETCH(QByteArray, named);
    ScriptedFtpServer srv;
    script(srv, [&](const QByteArray &) {
        srv.withData([&]() {
            srv.reply("150 go");
            srv.sendAllData("-rw-r--r-- 1 u g 1 Jan 10  2027 a.txt\r\n" + odd +
                            "\r\ntotal 8\r\n-rw-r--r-- 1 u g 1 Jan 10  2027 b.txt\r\n");
        });
    });
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    FtpClient c;
    ClientRecorder r(&c);
    FtpClient::Failure failure = FtpClient::NoFailure;
    QByteArray line;
    connect(&c, &FtpClient::commandFinished, this, [&](int, bool error) {
        if (error) {
            failure = c.failure();
            line = c.unreadableLine();
        }
    });
    c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    const int idList = c.list();
    const int idAfter = c.list();
    QVERIFY(r.waitDone(10000));
    QVERIFY(r.finishedWithError(idList));
    QCOMPARE(failure, FtpClient::UnreadableListing);
    QCOMPARE(line, named.left(FtpClient::kMaxShownLine));
    QCOMPARE(r.entryNames(), (QStringList{"a.txt", "b.txt"}));
    QVERIFY(!r.started.contains(idAfter));
    QCOMPARE(countOf(srv.commands, "LIST"), 1);
}

// After the last byte of a put, the device may take longer than the time-out to confirm (it
// writes flash): the wait set for it decides, scaled by the file's size; without one, the
// time-out alone.
void TestFtpClientRefusals::putConfirmationWaitsForTheDevice_data()
{
    QTest::addColumn<int>("minWaitMs");      // 0: no wait set
    QTest::addColumn<int>("bytesPerSecond"); // of the device's write, 0: not scaled
    QTest::addColumn<int>("confirmAfterMs"); // -1: never
    QTest::addColumn<bool>("ok");
    QTest::newRow("confirmed after the time-out, within the wait") << 3000 << 0 << 1200 << true;
    QTest::newRow("confirmed within the wait scaled by the size") << 500 << 4000 << 1200 << true;
    QTest::newRow("never confirmed") << 1000 << 0 << -1 << false;
    QTest::newRow("no wait set: the time-out alone") << 0 << 0 << 1200 << false;
}

void TestFtpClientRefusals::putConfirmationWaitsForTheDevice()
{
    QFETCH(int, minWaitMs);
    QFETCH(int, bytesPerSecond);
    QFETCH(int, confirmAfterMs);
    QFETCH(bool, ok);
    ScriptedFtpServer srv;
    script(srv, [&](const QByteArray &) {
        srv.withData([&]() {
            srv.reply("150 go");
            if (confirmAfterMs >= 0)
                QTimer::singleShot(confirmAfterMs, &srv, [&srv] { srv.reply("226 written"); });
        });
    });
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    QBuffer source;
    source.setData(QByteArray(10000, 'u'));
    FtpClient c;
    c.setTimeout(kTimeoutMs);
    if (minWaitMs > 0)
        c.setPutConfirmTimeout(minWaitMs, bytesPerSecond);
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    const int idPut = c.put(&source, "flash.bin");
    QVERIFY2(r.waitDone(15000), qPrintable(r.events.join(", ")));
    QCOMPARE(r.finishedOk(idPut), ok);
    if (!ok)
        QCOMPARE(c.error(), FtpClient::TimedOut);
}

// A local file goes from its descriptor to the socket, many blocks per turn: byte for byte,
// with the progress up to its size, where the file's own read position was.
void TestFtpClientRefusals::bigFileGoesWholeFromItsDescriptor()
{
    ScriptedDevice device;
    QVERIFY(device.start(kScriptedAddress, 2121));
    QTemporaryFile file;
    QVERIFY(file.open());
    QByteArray data(12 * 1024 * 1024 + 7, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((quint32(i) * 7919u) >> 5);
    QCOMPARE(file.write(data), qint64(data.size()));
    QVERIFY(file.seek(0));
    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, 2121);
    c.login("admin", "pw");
    const int idPut = c.put(&file, "big.bin");
    QVERIFY2(r.waitDone(30000), qPrintable(r.events.join(", ")));
    QVERIFY2(r.finishedOk(idPut), qPrintable(r.errors.value(idPut)));
    QCOMPARE(device.tree().value("big.bin"), data);
    QCOMPARE(r.lastProgress, qMakePair(qint64(data.size()), qint64(data.size())));
}

// The server resets the data connection in the middle of a put from a file and says so: the
// put fails alone and the session goes on.
void TestFtpClientRefusals::putTheServerCutsOffEndsTheTransferOnly()
{
    ScriptedFtpServer srv;
    script(srv, [&](const QByteArray &cmd) {
        if (!cmd.startsWith("STOR")) {
            srv.withData([&]() {
                srv.reply("150 go");
                srv.sendAllData("-rw-r--r-- 1 u g 1 Jan 10  2027 a.txt\r\n");
            });
            return;
        }
        srv.withData([&]() {
            srv.reply("150 go");
            QTimer::singleShot(30, &srv, [&srv] {
                srv.abortData();
                srv.reply("426 Connection closed; transfer aborted.");
            });
        });
    });
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    QTemporaryFile file;
    QVERIFY(file.open());
    QVERIFY(file.write(QByteArray(64 * 1024 * 1024, 'z')) == 64 * 1024 * 1024);
    QVERIFY(file.seek(0));
    FtpClient c;
    c.setGetFailuresEndAlone(true);
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    const int idPut = c.put(&file, "cut.bin");
    QVERIFY2(r.waitDone(30000), qPrintable(r.events.join(", ")));
    QVERIFY(r.finishedWithError(idPut));
    QCOMPARE(c.state(), FtpClient::LoggedIn);
    const int idList = c.list();
    QVERIFY2(r.waitDone(10000), qPrintable(r.events.join(", ")));
    QVERIFY2(r.finishedOk(idList), qPrintable(r.errors.value(idList)));
    QCOMPARE(r.entryNames(), QStringList{"a.txt"});
}

TOVRA_TEST_CLASS_RUNNER(TestFtpClientRefusals)
#include "test_ftp_client_refusals.moc"
