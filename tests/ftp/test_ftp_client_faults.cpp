// The FTP client against scripted servers that misbehave: falling silent anywhere, cutting a
// download short, refusing one file of many.

#include "client_recorder.h"
#include "client_script.h"
#include "ftpclient.h"
#include "scripted_ftp_server.h"
#include "test_main.h"

#include <QBuffer>
#include <QtTest>

#include <functional>

using namespace client_script;

// Drives a real FtpClient against a ScriptedFtpServer and checks what each queued command comes to
// when the server stalls, cuts short or refuses. A test hands script() a callback for the transfer
// commands and, where needed, a second one that sees a command first and returns true once it has
// dealt with it. The server must listen before connectToHost, which takes its port, and the
// ClientRecorder is attached before the first command so that it misses no signal. Commands only
// queue up and return ids; they run while waitDone waits, and the checks then look up results by
// id. Tests share no state, as server, client and buffers are locals.
class TestFtpClientFaults : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls the function ending in _data first and then runs its namesake once per row, so
    // the column names and types there must match the QFETCH lines here.
    void silentServerEndsTheCommand_data();
    void silentServerEndsTheCommand();
    void slowButAliveTransferIsNotCut();
    void truncatedDownloadFails_data();
    void truncatedDownloadFails();
    void refusedGetEndsAloneWhenAsked_data();
    void refusedGetEndsAloneWhenAsked();
    void typeOncePerSessionAndSizesFromTheCaller();
    void refusedCdEndsAloneAndItsDependentsAreDropped();
    void commandsQueuedNextRunBeforeTheWaitingOnes();
};

// Every place a server can stop talking while it still holds the connections open.
void TestFtpClientFaults::silentServerEndsTheCommand_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("failing"); // 0 login, 1 the transfer
    QTest::newRow("after the greeting") << "login" << 0;
    QTest::newRow("LIST: 150, then nothing") << "list" << 1;
    QTest::newRow("RETR: part of the data, then nothing") << "retr-part" << 1;
    // The final reply alone does not end a download: until the data connection closes, more bytes
    // could follow, so the client has to wait for both and time out here.
    QTest::newRow("RETR: data and 226, data connection kept open") << "retr-open" << 1;
    QTest::newRow("RETR: data, no final reply") << "retr-no-226" << 1;
    QTest::newRow("RETR: endless 150- reply") << "retr-endless" << 1;
    QTest::newRow("STOR: data taken, no final reply") << "stor" << 1;
}

void TestFtpClientFaults::silentServerEndsTheCommand()
{
    QFETCH(QString, where);
    QFETCH(int, failing);
    ScriptedFtpServer srv;
    QTimer chatter;
    script(
        srv,
        [&](const QByteArray &cmd) {
            // cmd is copied because it is a reference parameter and the callback may run after
            // this handler has returned; the other captures are locals of the test and outlive it.
            srv.withData([&, cmd]() {
                if (where == "retr-endless") {
                    // Bytes keep coming, but never a whole reply.
                    connect(&chatter, &QTimer::timeout, &srv, [&]() { srv.reply("150-still busy"); });
                    // A line starting "150-" opens a multi-line reply, which ends only with a line
                    // starting "150 " and a space. That line never comes, so a line every 20 ms
                    // must not restart the client's wait.
                    chatter.start(20);
                    return;
                }
                srv.reply("150 go");
                if (where == "retr-part") {
                    srv.sendData(QByteArray(3000, 'p'));
                } else if (where == "retr-open") {
                    srv.sendData(QByteArray(100, 'o'));
                    srv.reply("226 done");
                } else if (where == "retr-no-226") {
                    srv.sendData(QByteArray(100, 'n'));
                    srv.closeData();
                }
                (void)cmd; // LIST and STOR: nothing more
            });
        },
        [&](const QByteArray &cmd) {
            // Returning true without a reply marks the command as handled, so the script adds no
            // answer of its own and the login hangs.
            if (where == "login" && cmd.startsWith("USER"))
                return true; // never answered
            if (cmd.startsWith("SIZE")) {
                // The 100 matches the bytes sent in the retr-open and retr-no-226 rows, and
                // retr-part sends more, so no row can fail for being too short instead of for the
                // silence.
                srv.reply("213 100");
                return true;
            }
            return false;
        });
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));

    QBuffer sink;
    QBuffer source;
    source.setData(QByteArray(5000, 's'));
    FtpClient c;
    c.setTimeout(kTimeoutMs);
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, srv.port());
    const int idLogin = c.login("admin", "pw");
    // In the login row this is a get that waits behind the login; its id goes unchecked there.
    int idTransfer;
    if (where == "list")
        idTransfer = c.list();
    else if (where == "stor")
        idTransfer = c.put(&source, "up.bin");
    else
        idTransfer = c.get("f.bin", &sink);
    // Queued behind the command that fails, to show that a time-out also takes the waiting
    // commands with it.
    const int idAfter = c.list();
    QVERIFY2(r.waitDone(10000), qPrintable(r.events.join(", ")));
    const int failed = failing == 0 ? idLogin : idTransfer;
    QVERIFY2(r.finishedWithError(failed), qPrintable(r.events.join(", ")));
    QCOMPARE(c.error(), FtpClient::TimedOut);
    // Only the ending is compared, since the text before it depends on the command that failed.
    QVERIFY2(r.errors.value(failed).endsWith("Server not responding"),
             qPrintable(r.errors.value(failed)));
    QVERIFY(!r.started.contains(idAfter));
    // A time-out ends the session as well as the command, unlike a refusal, after which the client
    // stays logged in.
    QCOMPARE(c.state(), FtpClient::Unconnected);
    QCOMPARE(r.states.last(), int(FtpClient::Unconnected));
}

// A transfer whose bytes keep coming slower than the time-out in total is no silence.
void TestFtpClientFaults::slowButAliveTransferIsNotCut()
{
    ScriptedFtpServer srv;
    QTimer drip;
    int sent = 0;
    script(srv, [&](const QByteArray &) {
        srv.withData([&]() {
            srv.reply("150 go");
            connect(&drip, &QTimer::timeout, &srv, [&]() {
                srv.sendData(QByteArray(10, 'd'));
                // Twelve drips of 10 bytes make the 120 announced to get(). At a quarter of the
                // time-out each, they take about three time-outs in all, while no single gap comes
                // near one.
                if (++sent == 12) {
                    drip.stop();
                    srv.closeData();
                    srv.reply("226 done");
                }
            });
            drip.start(kTimeoutMs / 4);
        });
    });
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    QBuffer sink;
    FtpClient c;
    c.setTimeout(kTimeoutMs);
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    // Passing the size spares the SIZE command, so the transfer starts with RETR.
    const int idGet = c.get("slow.bin", &sink, FtpClient::Binary, 120);
    QVERIFY(r.waitDone(10000));
    QVERIFY2(r.finishedOk(idGet), qPrintable(r.errors.value(idGet)));
    QCOMPARE(sink.data(), QByteArray(120, 'd'));
}

// Only fewer bytes than announced is a cut file. The listing's size announces it unless the
// server's SIZE, asked before RETR or, when fewer bytes came than listed, after it, says the
// file is that small now; more bytes than announced is a file that grew meanwhile.
void TestFtpClientFaults::truncatedDownloadFails_data()
{
    QTest::addColumn<QString>("sizeFrom"); // "SIZE" asked first, the caller's (listing) size, none
    QTest::addColumn<int>("sizeReply");    // what SIZE answers, -1: 550
    QTest::addColumn<int>("delivered");
    QTest::addColumn<bool>("ok");
    // How many SIZE commands the server must have seen by the end, whether asked before RETR or
    // after it.
    QTest::addColumn<int>("sizeCommands");
    constexpr int MiB = 1 << 20;
    QTest::newRow("SIZE 10 MiB, 1 MiB delivered") << "SIZE" << 10 * MiB << MiB << false << 1;
    QTest::newRow("SIZE 10 MiB, all delivered") << "SIZE" << 10 * MiB << 10 * MiB << true << 1;
    QTest::newRow("SIZE 10 MiB, more delivered (grew)")
        << "SIZE" << 10 * MiB << 10 * MiB + 55 << true << 1;
    QTest::newRow("listing 10 MiB, all delivered") << "listing" << -1 << 10 * MiB << true << 0;
    QTest::newRow("listing 10 MiB, 10 MiB + 1 delivered (grew)")
        << "listing" << -1 << 10 * MiB + 1 << true << 0;
    // The SIZE asked after the short download gets a 550, so the listing's 10 MiB stands and 1 MiB
    // counts as cut.
    QTest::newRow("listing 10 MiB, 1 MiB delivered, no SIZE")
        << "listing" << -1 << MiB << false << 1;
    QTest::newRow("listing 10 MiB, 1 MiB delivered, SIZE 10 MiB")
        << "listing" << 10 * MiB << MiB << false << 1;
    // Listed as 10 MiB, but 1 MiB arrives and the later SIZE also says 1 MiB: the file shrank, and
    // the download is whole.
    QTest::newRow("listing 10 MiB, 1 MiB delivered, SIZE 1 MiB (shrank)")
        << "listing" << MiB << MiB << true << 1;
    // SIZE is asked first and refused, which leaves nothing to measure against, so whatever
    // arrives is accepted.
    QTest::newRow("no size known, 1 MiB delivered") << "none" << -1 << MiB << true << 1;
}

void TestFtpClientFaults::truncatedDownloadFails()
{
    QFETCH(QString, sizeFrom);
    QFETCH(int, sizeReply);
    QFETCH(int, delivered);
    QFETCH(bool, ok);
    QFETCH(int, sizeCommands);
    ScriptedFtpServer srv;
    script(
        srv,
        [&](const QByteArray &) {
            srv.withData([&]() {
                srv.reply("150 go");
                srv.sendData(QByteArray(delivered, 'x'));
                srv.closeData();
                srv.reply("226 Transfer complete");
            });
        },
        [&](const QByteArray &cmd) {
            if (!cmd.startsWith("SIZE"))
                return false;
            srv.reply(sizeReply >= 0 ? "213 " + QByteArray::number(sizeReply)
                                     : QByteArray("550 no size here"));
            return true;
        });
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    QBuffer sink;
    FtpClient c;
    ClientRecorder r(&c);
    FtpClient::Failure failure = FtpClient::NoFailure;
    qint64 received = -1;
    qint64 announced = -1;
    // The details are read at the moment the command fails, not after the queue has ended. The
    // starting values NoFailure and -1 would show if no failure was ever signalled.
    connect(&c, &FtpClient::commandFinished, this, [&](int, bool error) {
        if (error) {
            failure = c.failure();
            received = c.bytesReceived();
            announced = c.bytesAnnounced();
        }
    });
    c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    // The "SIZE" and "none" rows both pass -1, size unknown, and differ only in what the server
    // answers to SIZE.
    const int idGet = c.get("big.bin", &sink, FtpClient::Binary,
                            sizeFrom == "listing" ? qint64(10 << 20) : -1);
    QVERIFY(r.waitDone(20000));
    QCOMPARE(r.finishedOk(idGet), ok);
    // Holds for failed rows too: the bytes that did arrive stay in the sink.
    QCOMPARE(sink.data().size(), delivered);
    if (!ok) {
        // Every failing row announces 10 MiB, which is 10 * 1048576 = 10485760, and delivers
        // 1048576.
        QCOMPARE(r.errors.value(idGet),
                 QString("Downloading file failed:\nTransfer incomplete: %1 of 10485760 bytes "
                         "received")
                     .arg(delivered));
        QCOMPARE(failure, FtpClient::CutTransfer);
        QCOMPARE(received, qint64(delivered));
        QCOMPARE(announced, qint64(10 << 20));
    }
    QCOMPARE(countOf(srv.commands, "SIZE"), sizeCommands);
}

// A file the server refuses (550 on RETR, say a file without read permission) fails alone when
// the caller asks for that; by default the waiting commands go with it.
void TestFtpClientFaults::refusedGetEndsAloneWhenAsked_data()
{
    QTest::addColumn<bool>("alone");
    QTest::newRow("ends alone") << true;
    QTest::newRow("default: the queue goes") << false;
}

void TestFtpClientFaults::refusedGetEndsAloneWhenAsked()
{
    QFETCH(bool, alone);
    ScriptedFtpServer srv;
    script(
        srv,
        [&](const QByteArray &) {
            srv.withData([&]() {
                srv.reply("150 go");
                // Nothing else here closes the data connection or sends a final reply, so
                // sendAllData has to do both for the get to finish.
                srv.sendAllData("good");
            });
        },
        [&](const QByteArray &cmd) {
            // The refusal comes in place of the 150, so no data is ever sent for this file.
            if (cmd == "RETR locked.bin") {
                srv.reply("550 Permission denied.");
                return true;
            }
            return false;
        });
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    QBuffer a, b;
    FtpClient c;
    c.setGetFailuresEndAlone(alone);
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    const int idLocked = c.get("locked.bin", &a, FtpClient::Binary, 4);
    const int idGood = c.get("good.bin", &b, FtpClient::Binary, 4);
    QVERIFY(r.waitDone());
    QVERIFY(r.finishedWithError(idLocked));
    QCOMPARE(r.errors.value(idLocked), QString("Downloading file failed:\nPermission denied."));
    // One flag decides both outcomes: with it the second get runs and fills b, without it the get
    // is dropped and b stays empty.
    QCOMPARE(r.finishedOk(idGood), alone);
    QCOMPARE(b.data(), alone ? QByteArray("good") : QByteArray());
    // In both rows the refusal costs the session nothing.
    QCOMPARE(c.state(), FtpClient::LoggedIn);
}

// A folder the server will not enter: the cd fails alone, the caller drops the listing that
// depended on it, and what was queued after that still runs.
void TestFtpClientFaults::refusedCdEndsAloneAndItsDependentsAreDropped()
{
    ScriptedFtpServer srv;
    script(
        srv,
        [&](const QByteArray &) {
            srv.withData([&]() {
                srv.reply("150 go");
                srv.sendData("good");
                srv.closeData();
                srv.reply("226 done");
            });
        },
        [&](const QByteArray &cmd) {
            if (cmd != "CWD locked")
                return false;
            srv.reply("550 Permission denied.");
            return true;
        });
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    QBuffer b;
    FtpClient c;
    c.setCdFailuresEndAlone(true);
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    const int idLocked = c.cd("locked");
    // Relative to the folder that was refused; run after the failure, this cd and the list would
    // act on the folder the session was still in.
    const int idInner = c.cd("inner");
    const int idList = c.list();
    const int idOpen = c.cd("open");
    const int idGood = c.get("good.bin", &b, FtpClient::Binary, 4);
    // The drop has to happen inside this signal, before the client starts the next waiting
    // command. It removes the waiting commands up to and including idList, so "inner" and the
    // listing go while "open" and the get stay.
    connect(&c, &FtpClient::commandFinished, this, [&](int id, bool error) {
        if (id == idLocked && error)
            c.dropPendingThrough(idList);
    });
    QVERIFY(r.waitDone());
    QCOMPARE(r.errors.value(idLocked), QString("Changing directory failed:\nPermission denied."));
    QVERIFY(!r.started.contains(idInner));
    QVERIFY(!r.started.contains(idList));
    QVERIFY(r.finishedOk(idOpen));
    QVERIFY(r.finishedOk(idGood));
    QCOMPARE(b.data(), QByteArray("good"));
    // Checked on the server's side as well: the dropped commands were never sent.
    QCOMPARE(countOf(srv.commands, "LIST"), 0);
    QCOMPARE(countOf(srv.commands, "CWD inner"), 0);
}

void TestFtpClientFaults::commandsQueuedNextRunBeforeTheWaitingOnes()
{
    ScriptedFtpServer srv;
    // No transfer is queued in this test, so the transfer callback has nothing to do.
    script(srv, [](const QByteArray &) {});
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    const int idA = c.cd("a");
    c.cd("z");
    connect(&c, &FtpClient::commandFinished, this, [&](int id, bool) {
        // The cds queued below finish through this same handler; without the check each would
        // queue more and the queue would never empty.
        if (id != idA)
            return;
        // When "a" finishes, only "z" is waiting. With the flag set, "a1" and "a2" go ahead of it
        // and keep their own order; once it is cleared, "end" goes to the back, giving a, a1, a2,
        // z, end.
        c.setQueueNext(true);
        c.cd("a1");
        c.cd("a2");
        c.setQueueNext(false);
        c.cd("end");
    });
    QVERIFY(r.waitDone());
    QList<QByteArray> cds;
    for (const QByteArray &cmd : srv.commands)
        if (cmd.startsWith("CWD"))
            cds << cmd;
    QCOMPARE(cds, (QList<QByteArray>{"CWD a", "CWD a1", "CWD a2", "CWD z", "CWD end"}));
}

void TestFtpClientFaults::typeOncePerSessionAndSizesFromTheCaller()
{
    ScriptedFtpServer srv;
    script(
        srv,
        [&](const QByteArray &cmd) {
            const bool list = cmd.startsWith("LIST");
            // list is copied because it is local to the handler and may be gone when the callback
            // runs.
            srv.withData([&srv, list]() {
                srv.reply("150 go");
                srv.sendAllData(list ? QByteArray("-rw-r--r-- 1 u g 4 Jun 10  2020 a.bin\r\n")
                                     : QByteArray("data"));
            });
        },
        [&](const QByteArray &cmd) {
            if (!cmd.startsWith("SIZE"))
                return false;
            // Matches the 4 bytes of "data" that each RETR delivers, so no get looks cut short.
            srv.reply("213 4");
            return true;
        });
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress)));
    QBuffer a, b, ascii;
    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(kScriptedAddress, srv.port());
    c.login("admin", "pw");
    c.list();
    c.get("a.bin", &a, FtpClient::Binary, 4);
    c.get("b.bin", &b); // size unknown: asked
    c.get("t.txt", &ascii, FtpClient::Ascii);
    c.list();
    QVERIFY(r.waitDone());
    // The whole queue ends once, without an error.
    QCOMPARE(r.doneResults, QList<bool>{false});
    // Keeps only the commands under test, so login and data connection commands do not affect the
    // comparison.
    QStringList plumbing;
    for (const QByteArray &cmd : srv.commands)
        if (cmd.startsWith("TYPE") || cmd.startsWith("SIZE") || cmd.startsWith("LIST") ||
            cmd.startsWith("RETR"))
            plumbing << QString::fromLatin1(cmd);
    QCOMPARE(plumbing, (QStringList{"TYPE I", "LIST", "RETR a.bin", "SIZE b.bin", "RETR b.bin",
                                    "TYPE A", "SIZE t.txt", "RETR t.txt", "TYPE I", "LIST"}));
}

int run_TestFtpClientRefusals(int argc, char **argv); // test_ftp_client_refusals.cpp
// One program runs both test classes: the runner declared above is passed in here to run the
// second one.
TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestFtpClientFaults, run_TestFtpClientRefusals)
#include "test_ftp_client_faults.moc"
