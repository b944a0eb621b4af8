// The FTP client against a scripted server, for protocol corner cases: the orders in which a
// server sends a transfer's replies and data, a server that dies in a transfer (one program
// with test_ftp_client.cpp).

#include "client_recorder.h"
#include "ftpclient.h"
#include "scripted_ftp_server.h"
#include "test_main.h"

#include <QBuffer>
#include <QtTest>

namespace {

// Runs the FTP client against a server scripted in the same process, so the test decides in which
// order control replies and data bytes arrive. Each test fills in onCommand before listen(),
// queues its client commands, then waits on the recorder and checks what it gathered. One test
// takes four reply orders from a data table and expects the same listing from each; the other
// drops the server in the middle of a RETR. Both listen on this address, one after the other, each
// with its own server object.
const char *const kScriptedAddress = "127.0.60.13";

} // namespace

class TestFtpClientScripted : public QObject
{
    Q_OBJECT
private slots:
    void transferReplyOrders_data();
    void transferReplyOrders();
    void serverDyingMidTransfer();
};

void TestFtpClientScripted::transferReplyOrders_data()
{
    // The string only picks a branch in the LIST handler. "early" and "late-close" have their own;
    // "normal" and "125" share the last one and differ in the first reply. A new value without a
    // branch would run as "normal".
    QTest::addColumn<QString>("order");
    QTest::newRow("150, data, close, 226") << "normal";
    QTest::newRow("125 instead of 150") << "125";
    QTest::newRow("data before 150") << "early";
    QTest::newRow("226 before the data connection closes") << "late-close";
}

void TestFtpClientScripted::transferReplyOrders()
{
    QFETCH(QString, order);
    // Mixes Unix lines dated with a time or a year, two DOS-style lines, a link and a device node
    // with "1,   3" where a size would be. The checks below index the entries by position, so the
    // order matters.
    const QByteArray listing =
        "drwxr-xr-x   2 root     root         4096 Dec 20 10:00 www\r\n"
        "-rw-r--r--   1 root     root         4096 Mar  3  2024 settings1.bin\r\n"
        "03-04-24  09:15PM                 1973 modbus_mappings.cfg\r\n"
        "03-04-24  09:15AM       <DIR>          boards\r\n"
        "lrwxrwxrwx   1 root     root            7 Dec 20 10:00 latest -> www\r\n"
        "crw-rw-rw-   1 root     root       1,   3 Dec 20 10:00 null\r\n";
    ScriptedFtpServer srv;
    // Only "220" followed by a space ends a multi-line reply. A client that took the first "220-"
    // line as complete would be out of step with the replies after it.
    srv.greeting = "220-Welcome to the test server\r\n220-second line\r\n220 ready\r\n";
    srv.onCommand = [&](const QByteArray &cmd) {
        if (cmd.startsWith("USER"))
            srv.reply("331 password please");
        else if (cmd.startsWith("PASS"))
            srv.reply("230-Hello\r\n there\r\n230 Logged in");
        else if (cmd.startsWith("TYPE"))
            srv.reply("200 ok");
        else if (cmd.startsWith("PASV"))
            srv.replyPasv();
        else if (cmd.startsWith("LIST")) {
            srv.withData([&]() {
                // The data connection has delivered and closed before the first reply, so the
                // client must keep the bytes until the replies catch up.
                if (order == "early") {
                    srv.sendData(listing);
                    srv.closeData();
                    srv.reply("150 here it comes");
                    srv.reply("226 done");
                } else if (order == "late-close") {
                    srv.reply("150 here it comes");
                    srv.reply("226 done");
                    // The 226 is out before any data. A client that finished the command on the
                    // reply alone would report an empty listing; the 30 ms delay makes that
                    // visible.
                    QTimer::singleShot(30, &srv, [&]() {
                        srv.sendData(listing);
                        srv.closeData();
                    });
                } else {
                    srv.reply(order == "125" ? "125 already open" : "150 here it comes");
                    srv.sendAllData(listing);
                }
            });
        } else if (cmd.startsWith("QUIT")) {
            srv.reply("221 bye");
        } else {
            srv.reply("502 not here");
        }
    };
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));

    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, srv.port());
    const int idLogin = c.login("admin", "pw");
    const int idList = c.list();
    // No count can be -1, so the check fails too if the finish signal for the listing never comes.
    int entriesAtFinish = -1;
    // Counts at the moment the listing finishes. Entries that came later would still be in the
    // recorder after waitDone(), and the check of the names alone would pass.
    connect(&c, &FtpClient::commandFinished, this, [&](int id, bool) {
        if (id == idList)
            entriesAtFinish = r.entries.size();
    });
    QVERIFY(r.waitDone());
    QVERIFY2(r.finishedOk(idLogin), qPrintable(r.errors.value(idLogin)));
    QVERIFY2(r.finishedOk(idList), qPrintable(r.events.join(", ") + r.errors.value(idList)));
    QCOMPARE(r.entryNames(), (QStringList{"www", "settings1.bin", "modbus_mappings.cfg", "boards",
                                          "latest", "null"}));
    QCOMPARE(entriesAtFinish, 6);
    QVERIFY(r.entries[0].isDir());
    QVERIFY(r.entries[1].isFile());
    // This entry comes from a DOS-style line, where the size stands after the date and time.
    QCOMPARE(r.entries[2].size(), qint64(1973));
    QVERIFY(r.entries[3].isDir());
    QVERIFY(r.entries[4].isSymLink());
    // A device node must still be listed, but as neither a file nor a folder.
    QVERIFY(!r.entries[5].isFile() && !r.entries[5].isDir());
    QVERIFY(srv.commands.contains("LIST"));
}

void TestFtpClientScripted::serverDyingMidTransfer()
{
    ScriptedFtpServer srv;
    srv.onCommand = [&](const QByteArray &cmd) {
        if (cmd.startsWith("USER"))
            srv.reply("230 in");
        else if (cmd.startsWith("TYPE"))
            srv.reply("200 ok");
        else if (cmd.startsWith("SIZE"))
            srv.reply("213 100000");
        else if (cmd.startsWith("PASV"))
            srv.replyPasv();
        else if (cmd.startsWith("RETR")) {
            srv.withData([&]() {
                srv.reply("150 sending");
                srv.sendData(QByteArray(1000, 'a'));
                // SIZE announced 100000 bytes and only 1000 were sent, so the file is incomplete
                // whenever the drop comes. The 30 ms give the client time to be inside the
                // transfer.
                QTimer::singleShot(30, &srv, [&]() { srv.dropEverything(); });
            });
        }
    };
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    // Declared before the client, so it is destroyed after it: the client is given a pointer to
    // this buffer.
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    const int idGet = c.get("settings1.bin", &sink);
    // Queued behind the get to show that a failed command takes the rest of the queue with it:
    // this one must never start.
    const int idAfter = c.list();
    QVERIFY(r.waitDone());
    QVERIFY(r.finishedWithError(idGet));
    QVERIFY(!r.started.contains(idAfter));
    // Exactly one done signal, with its error flag set.
    QCOMPARE(r.doneResults, QList<bool>{true});
    QCOMPARE(c.state(), FtpClient::Unconnected);
}

TOVRA_TEST_CLASS_RUNNER(TestFtpClientScripted)
#include "test_ftp_client_scripted.moc"
