// The FTP operation layer against the network stand-in, driven without a window.

#include "file_log.h"
#include "ftp_facade.h"
#include "ftp_servers.h"
#include "scripted_ftp_server.h"
#include "settings_adapter.h"
#include "test_main.h"

#include <QDirIterator>
#include <QSignalSpy>
#include <QTextCodec>
#include <QtTest>

#include "facade_session.h"

namespace {

// Drives whole facade sessions and checks three things: the files on both sides, the commands the
// server saw, and the texts and signals a user would get. Cases that need a device tree share one
// simulator process, whose tree init() restores from a seed copy; cases that need a server to
// misbehave build a ScriptedFtpServer and point use_device() at the second address. A test calls
// the facade first and then lets the event loop run the session through waitEnd(), downloadTree()
// or a QTRY wait. The Session object collects kinds, finishes, aborts, log texts and red lines for
// the checks.
const char *const kSimAddress = "127.0.60.21";
const char *const kScriptedAddress = "127.0.60.22";

} // namespace

class TestFtpFacade : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void uploadWorkedExample();
    void uploadRootEveryEntryWithIgnoreList();
    void downloadWholeTree();
    void downloadSingleFile_data();
    void downloadSingleFile();
    void removeInRootAndEveryWwwFolder();
    void unsafeListedNamesAreSkipped();
    void failedGetDeletesItsPartialFile();
    void walkFailureEndsTheSession();
    void abortTwiceEmitsOnceAndLeavesNoFiles();
    void serverThatDisappearsDuringAFileIsGivenUp();
    void serverThatFallsSilentDuringAListingIsGivenUp();

private:
    DeviceSimProcess m_sim;
    QTemporaryDir m_work;
    // Length of the simulator's FTP log when the case began. The process outlives the cases, so
    // walk() starts here to leave out commands of earlier ones.
    int m_logFrom = 0;
};

void TestFtpFacade::initTestCase()
{
    QVERIFY2(m_sim.start(kSimAddress, {"--password", kPassword}), qPrintable(m_sim.error));
    // One log file serves the whole class and keeps growing, so a case that looks for its own
    // lines must remember where it began.
    global_log = std::make_unique<File_Log>(m_work.path() + "/log/", "test");
    // Taken once, before any case has changed the tree; init() depends on it being the untouched
    // state.
    QVERIFY(copy_tree(m_sim.root(), m_work.path() + "/seed"));
}

void TestFtpFacade::init()
{
    // Every case starts from the seeded controller tree.
    QDir root(m_sim.root());
    // Empties the root but keeps the folder itself, which the running simulator serves. Hidden
    // entries are included, or a leftover of one case would reach the next.
    for (const QFileInfo &e :
         root.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        QVERIFY(e.isDir() ? QDir(e.filePath()).removeRecursively() : QFile::remove(e.filePath()));
    QVERIFY(copy_tree(m_work.path() + "/seed", m_sim.root()));
    // Scripted cases leave the other address set, so it is put back before each case.
    use_device(kSimAddress);
    m_logFrom = m_sim.ftpLog().size();
}

void TestFtpFacade::uploadWorkedExample()
{
    const QString pkg = m_work.path() + "/pkg/resources/";
    write_file(pkg + "www/index.html", "<html>new</html>");
    write_file(pkg + "www/css/main.css", "body{}");
    write_file(pkg + "other.txt", "must stay local");
    // With www still on the device, the first listing would report it and no MKD www would be
    // sent, as the next case shows.
    QVERIFY(QDir(m_sim.root() + "/www").removeRecursively());

    Session s;
    s.facade.connect_to_host();
    // Names the folder itself and not its content: www is created in the device root, and
    // other.txt beside it must not be touched.
    s.facade.FTP_upload(pkg + "www", "");
    QVERIFY(s.waitEnd());
    QVERIFY2(s.aborts.isEmpty(), qPrintable(s.aborts.join(", ")));

    using C = FtpClient;
    // clang-format off
    const QList<int> expected{C::ConnectToHost, C::Login,
                              C::Cd, C::List,              // listing A
                              C::Cd,                       // the change to the root
                              C::Cd, C::Mkdir,             // mkdir www
                              C::Cd, C::Cd, C::List,       // listing B, inside www
                              C::Cd, C::Cd,                // the change to www
                              C::Cd, C::Cd, C::Mkdir,      // mkdir css
                              C::Cd, C::Cd, C::Cd, C::List, // listing C, inside css
                              C::Cd, C::Cd,                // back to www for its files
                              C::Put,                      // index.html, into www
                              C::Cd, C::Cd, C::Cd, C::Put, // main.css
                              C::Close, C::Close};
    // clang-format on
    QCOMPARE(s.kinds, expected);
    // Folders are entered and listed without an argument (servers read one as options or a
    // pattern).
    const QStringList server{
        "USER admin", "PASS ****", "CWD /",   "LIST",    "CWD /",   "CWD /",   "MKD www",
        "CWD /",      "CWD www",   "LIST",    "CWD /",   "CWD www", "CWD /",   "CWD www",
        "MKD css",    "CWD /",     "CWD www", "CWD css", "LIST",    "CWD /",   "CWD www",
        "STOR index.html", "CWD /", "CWD www", "CWD css", "STOR main.css", "QUIT"};
    // Each step starts again from "/" and goes down one name per CWD, so it does not depend on
    // where the step before left the server: css is reached by "CWD /", "CWD www", "CWD css". The
    // list matches the kinds above entry by entry, except that login is two commands, connecting
    // is none, and two closes give one QUIT.
    QCOMPARE(walk(m_sim.ftpLog(), m_logFrom), server);

    QCOMPARE(read_file(m_sim.root() + "/www/index.html"), QByteArray("<html>new</html>"));
    QCOMPARE(read_file(m_sim.root() + "/www/css/main.css"), QByteArray("body{}"));
    QVERIFY(!QFile::exists(m_sim.root() + "/other.txt"));

    // The recorded texts, and the end: the second close fails as not connected.
    QVERIFY(s.log.first().endsWith(". Подключено. Хост: 127.0.60.21"));
    QVERIFY(s.log[1].endsWith(". Авторизован. Логин: admin"));
    QVERIFY(s.log.filter(QRegularExpression("^\\d+\\. Каталог создан: www$")).size() == 1);
    QVERIFY(s.log.filter(QRegularExpression("^\\d+\\. Каталог создан: css$")).size() == 1);
    QVERIFY(s.log.filter(QRegularExpression("^\\d+\\. Файл загружен: index.html$")).size() == 1);
    // The server gets "CWD www" six times in this session, but only three texts are expected:
    // steps on the way to another folder are not reported one by one.
    QVERIFY2(s.log.filter(QRegularExpression("^\\d+\\. Переход в директорию: /www$")).size() == 3,
             qPrintable(s.log.join("\n")));
    QCOMPARE(s.errors().size(), 1);
    QVERIFY(s.ended);
    QCOMPARE(s.endText, QString("Not connected"));
    // Searches the whole log file, so it covers the earlier cases as well.
    QVERIFY(!log_file_text().contains(kPassword));
}

void TestFtpFacade::uploadRootEveryEntryWithIgnoreList()
{
    // The ignored names appear at several depths, as a file (settings1.bin) and as a folder
    // (events), to show that the list matches a name anywhere in the tree and not just at the top.
    const QString pkg = m_work.path() + "/pkg2/resources/";
    write_file(pkg + "a.cfg", "A");
    write_file(pkg + "settings1.bin", "not for the device");
    write_file(pkg + "events/x.log", "not for the device");
    write_file(pkg + "www/index.html", "I");
    write_file(pkg + "www/settings1.bin", "deep, ignored");
    write_file(pkg + "www/sub/events/y.log", "deeper, ignored");
    write_file(pkg + "www/sub/keep.txt", "K");
    write_file(pkg + QString::fromUtf8("отчёт.cfg"), "R");
    write_file(pkg + QString::fromUtf8("папка/файл.txt"), "F");
    // Read before the session, to show later that the ignored local file did not replace the
    // device's own.
    const QByteArray oldSettings = read_file(m_sim.root() + "/settings1.bin");

    Session s;
    s.facade.add_ignore_file_list({"settings1.bin", "events"});
    s.facade.connect_to_host();
    // The path ends in a slash and the target is "/", so the content of the folder goes into the
    // root and no "resources" folder is made there.
    s.facade.FTP_upload(pkg, "/");
    QVERIFY(s.waitEnd());
    QVERIFY2(s.aborts.isEmpty(), qPrintable(s.aborts.join(", ")));
    QCOMPARE(s.errors().size(), 1); // only the second close

    const QString root = m_sim.root();
    QCOMPARE(read_file(root + "/a.cfg"), QByteArray("A"));
    QCOMPARE(read_file(root + "/www/index.html"), QByteArray("I"));
    QCOMPARE(read_file(root + "/www/sub/keep.txt"), QByteArray("K"));
    QCOMPARE(read_file(root + QString::fromUtf8("/отчёт.cfg")), QByteArray("R"));
    QCOMPARE(read_file(root + QString::fromUtf8("/папка/файл.txt")), QByteArray("F"));
    QCOMPARE(read_file(root + "/settings1.bin"), oldSettings);
    QVERIFY(!QFile::exists(root + "/www/settings1.bin"));
    // An ignored folder is not even created, where skipping only its files would leave it empty.
    QVERIFY(!QFile::exists(root + "/www/sub/events"));
    QVERIFY(!QFile::exists(root + "/events/x.log"));

    // Folders come before the files of their parent; a subfolder's files after its parent's.
    const QStringList w = walk(m_sim.ftpLog(), m_logFrom);
    QVERIFY(w.contains("STOR a.cfg"));
    QVERIFY(!w.contains("MKD www")); // the root listing reported www
    // The first "CWD www" must be followed directly by its LIST. If it is missing, indexOf() gives
    // -1, the sum is 0, and the check for more than 0 fails.
    const int listWww = w.indexOf("CWD www") + 1; // the listing enters www
    QVERIFY(listWww > 0 && w[listWww] == "LIST");
    QVERIFY(listWww < w.indexOf("STOR a.cfg"));
    // Together with the next check this fixes the order by depth: the root's file, then the file
    // of www, then the file of www/sub.
    QVERIFY(w.indexOf("STOR a.cfg") < w.indexOf("STOR index.html"));
    QVERIFY(w.indexOf("STOR index.html") < w.indexOf("STOR keep.txt"));
}

void TestFtpFacade::downloadWholeTree()
{
    // Added after init() and before the snapshot below, so these files count as part of the
    // device: a deeper level, a Cyrillic file name and Cyrillic folders.
    write_file(m_sim.root() + "/www/css/deep/level.txt", "nested");
    write_file(m_sim.root() + QString::fromUtf8("/events/журнал.txt"), "cyr");
    write_file(m_sim.root() + QString::fromUtf8("/Паспорт/Изделие/паспорт.txt"), "cyr folders");
    const QMap<QString, QByteArray> device = tree(m_sim.root());
    const QString dl = m_work.path() + "/download/resources/";

    Session s;
    QVERIFY(s.downloadTree(dl));
    QVERIFY2(s.aborts.isEmpty(), qPrintable(s.aborts.join(", ")));
    QCOMPARE(s.errors().size(), 1);
    const QMap<QString, QByteArray> got = tree(dl);
    // The names are compared before the contents, so a lost or extra file shows up as a name and
    // not as a difference between two maps.
    QCOMPARE(got.keys(), device.keys());
    QCOMPARE(got, device);
    QVERIFY(QFile::exists(dl + QString::fromUtf8("журнал событий.txt")));
    QVERIFY(s.log.filter(QString::fromUtf8("Файл скопирован: журнал событий.txt")).size() == 1);
    // The maps from tree() hold files only, so an empty folder would go unnoticed in the
    // comparison above.
    QVERIFY(QDir(dl + "upload").exists()); // empty folders come along too
    // The diagnostic log names device folders as the user reads them, not as CP1251 bytes.
    QVERIFY(log_file_text().contains(QString::fromUtf8("getList: Изделие")));
    QVERIFY(!log_file_text().contains(QString::fromLatin1("\xcf\xe0\xf1\xef\xee\xf0\xf2")));
}

void TestFtpFacade::downloadSingleFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("found");
    QTest::newRow("in www") << "app_sw_od.eds.gz"
                            << "www" << true;
    QTest::newRow("in the root") << "modbus_mappings.cfg"
                                 << "" << true;
    QTest::newRow("Cyrillic name") << QString::fromUtf8("журнал событий.txt") << "" << true;
    // A missing file is no failure of the session: it ends without an abort, and only the log
    // tells.
    QTest::newRow("not there") << "nothing.bin"
                               << "www" << false;
}

void TestFtpFacade::downloadSingleFile()
{
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QFETCH(bool, found);
    // A folder for each name, so the count of files at the end sees what this row left and nothing
    // from the others.
    const QString dir = m_work.path() + "/single/" + QString::number(qHash(name)) + "/";
    // The log is shared by the rows, so the search below starts at this offset; otherwise a "not
    // founded" line of another row could be taken for this one's.
    const int logSize = log_file_text().size();

    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_download_file(dir, name, folder);
    QVERIFY(s.waitEnd());
    QVERIFY(s.aborts.isEmpty());
    // Whether the file exists is settled before any transfer: for the missing name no Get is
    // issued at all, so no local file is opened for it.
    QCOMPARE(s.kinds.contains(FtpClient::Get), found);
    QCOMPARE(QFile::exists(dir + name), found);
    if (found) {
        const QString remote = m_sim.root() + (folder.isEmpty() ? "" : "/" + folder) + "/" + name;
        QCOMPARE(read_file(dir + name), read_file(remote));
    }
    // Matches the message letter by letter, so a change of its wording has to be made here too.
    QCOMPARE(log_file_text().mid(logSize).contains("file not founded!"), !found);
    // Exactly one file for a hit also shows that no temporary file stays beside it.
    QCOMPARE(QDir(dir).entryList(QDir::Files).size(), found ? 1 : 0);
}

void TestFtpFacade::removeInRootAndEveryWwwFolder()
{
    const QString root = m_sim.root();
    const QString name = "system_od.eds.gz";
    for (const char *p : {"/", "/www/", "/www/www/", "/boards/", "/boards/www/"})
        write_file(root + p + name, "x");

    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_remove_file(name, "www");
    QVERIFY(s.waitEnd());
    QVERIFY(s.aborts.isEmpty());
    QVERIFY(!QFile::exists(root + "/" + name));
    QVERIFY(!QFile::exists(root + "/www/" + name));
    QVERIFY(!QFile::exists(root + "/www/www/" + name));
    QVERIFY(QFile::exists(root + "/boards/" + name));
    QVERIFY(QFile::exists(root + "/boards/www/" + name));
    QVERIFY(QFile::exists(root + "/www/app_sw_od.eds.gz"));
    int removes = 0;
    // In a finish record field 1 is the error flag and field 3 the name, so this counts successful
    // removals of this file only.
    for (const QStringList &f : s.finishes)
        if (f[3] == name && f[1] == "0")
            ++removes;
    QCOMPARE(removes, 3);
    QCOMPARE(s.log.filter("Файл удален: " + name).size(), 3);
}

// A device listing with names that would leave the download folder.
void TestFtpFacade::unsafeListedNamesAreSkipped()
{
    ScriptedFtpServer srv;
    srv.onCommand = [&](const QByteArray &cmd) {
        if (cmd.startsWith("USER"))
            srv.reply("331 password");
        else if (cmd.startsWith("PASS"))
            srv.reply("230 in");
        else if (cmd.startsWith("CWD") || cmd.startsWith("TYPE"))
            srv.reply("250 ok");
        else if (cmd.startsWith("SIZE"))
            srv.reply("213 2");
        else if (cmd.startsWith("PASV"))
            srv.replyPasv();
        else if (cmd.startsWith("LIST") || cmd.startsWith("RETR")) {
            // Copied as a bool, so the lambda needs neither cmd nor the handler's frame if it runs
            // after the handler has returned.
            const bool list = cmd.startsWith("LIST");
            srv.withData([&srv, list]() {
                srv.reply("150 go");
                srv.sendAllData(
                    list ? QByteArray("-rw-r--r-- 1 u g 2 Jun 10  2020 ../../escape.txt\r\n"
                                      "-rw-r--r-- 1 u g 2 Jun 10  2020 sub/evil.txt\r\n"
                                      "-rw-r--r-- 1 u g 2 Jun 10  2020 back\\slash.txt\r\n"
                                      "drwxr-xr-x 2 u g 0 Jun 10  2020 ..\r\n"
                                      "-rw-r--r-- 1 u g 2 Jun 10  2020 ok.txt\r\n")
                         : QByteArray("ok"));
            });
        } else if (cmd.startsWith("QUIT")) {
            srv.reply("221 bye");
        }
    };
    // use_device() is given only an address here, so the script has to sit on the standard FTP
    // port, which the test process must be allowed to bind.
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress), 21));
    use_device(kScriptedAddress);
    // The extra levels keep an escape within sight: "../../escape.txt" from this folder would land
    // in unsafe/a/, still inside the tree that is compared below.
    const QString dl = m_work.path() + "/unsafe/a/b/resources/";

    Session s;
    QVERIFY(s.downloadTree(dl));
    QVERIFY(s.aborts.isEmpty());
    QCOMPARE(tree(m_work.path() + "/unsafe"),
             (QMap<QString, QByteArray>{{"a/b/resources/ok.txt", "ok"}}));
    // Looks through the whole work folder, in case a name led further up than expected.
    QVERIFY(tree(m_work.path()).keys().filter("escape").isEmpty());
    // Of the five listed entries three are reported. The ".." folder is passed over without a red
    // line, and ok.txt is fetched.
    QCOMPARE(s.redLines.size(), 3);
    QVERIFY(s.redLines[0].contains("../../escape.txt"));
    QVERIFY(s.redLines[1].contains("sub/evil.txt"));
    QVERIFY(s.redLines[2].contains("back\\slash.txt"));
    int retrs = 0;
    for (const QByteArray &c : srv.commands)
        retrs += c.startsWith("RETR") ? 1 : 0;
    // The bad names must be dropped before they are requested: a RETR whose result was thrown away
    // would be counted here.
    QCOMPARE(retrs, 1);
}

void TestFtpFacade::failedGetDeletesItsPartialFile()
{
    ScriptedFtpServer srv;
    srv.onCommand = [&](const QByteArray &cmd) {
        if (cmd.startsWith("USER"))
            srv.reply("230 in");
        else if (cmd.startsWith("CWD") || cmd.startsWith("TYPE"))
            srv.reply("250 ok");
        else if (cmd.startsWith("SIZE"))
            srv.reply("213 100000");
        else if (cmd.startsWith("PASV"))
            srv.replyPasv();
        else if (cmd.startsWith("LIST") || cmd.startsWith("RETR")) {
            const bool list = cmd.startsWith("LIST");
            srv.withData([&srv, list]() {
                srv.reply("150 go");
                // SIZE and the listing promise 100000 bytes, but only 5000 are sent.
                srv.sendData(list ? QByteArray("-rw-r--r-- 1 u g 100000 Jun 10  2020 big.bin\r\n")
                                  : QByteArray(5000, 'p'));
                // The data connection closes in the ordinary way, with no socket error, so the
                // failure shows in the 426 that follows and in the short count.
                srv.closeData();
                srv.reply(list ? "226 done" : "426 Connection closed; transfer aborted.");
            });
        }
    };
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress), 21));
    use_device(kScriptedAddress);
    const QString dir = m_work.path() + "/partial/";

    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_download_file(dir, "big.bin", "");
    // Waits for the first error and not for the end of the session, as this script does not answer
    // QUIT.
    QTRY_VERIFY_WITH_TIMEOUT(!s.errors().isEmpty(), 10000);
    // An error is one string joined with " | "; the parts used here are the error text (2) and the
    // file name (3).
    const QStringList f = s.errors().first().split(" | ");
    QCOMPARE(s.kinds.last(), int(FtpClient::Get));
    QVERIFY(f[2].startsWith("Downloading file failed:"));
    // Named as the device's file: the local one is a temporary name, and it is gone.
    QCOMPARE(f[3], QString("/big.bin"));
    QVERIFY(!QFile::exists(dir + "big.bin"));
}

void TestFtpFacade::walkFailureEndsTheSession()
{
    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_download_file(m_work.path() + "/walk/", "x.bin", "no_such_folder");
    QVERIFY(s.waitEnd());
    // With the server's own reason.
    QCOMPARE(s.aborts, QStringList{"Ошибка FTP: не удалось перейти в каталог устройства "
                                   "\"/no_such_folder\". Ответ сервера: 550 No such file or "
                                   "directory."});
    // waitEnd() also returns for an aborted session. An abort takes the place of the regular end,
    // so this flag must stay false.
    QVERIFY(!s.ended);
}

void TestFtpFacade::abortTwiceEmitsOnceAndLeavesNoFiles()
{
    // 32 MiB, so that the transfer is still running when the first progress signal arrives and the
    // abort meets an open file.
    write_file(m_sim.root() + "/big.bin", QByteArray(32 * 1024 * 1024, 'b'));
    const QString dl = m_work.path() + "/aborted/";
    Session s;
    bool once = false;
    connect(&s.facade, &FTP_Facade::dataTransferProgress, this, [&]() {
        if (once)
            return;
        // Set before the calls to abort(), so that a further progress signal, even one raised
        // inside them, does not abort again.
        once = true;
        s.facade.abort("first");
        // A second abort in the same breath must add nothing: only the reason "first" is reported.
        s.facade.abort("second");
    });
    QVERIFY(s.downloadTree(dl));
    QCOMPARE(s.aborts, QStringList{"first"});
    // The queue is empty as soon as the session has ended, while the running get may still be
    // finishing; that one is waited for below.
    QVERIFY(!s.facade.has_commands());
    // The running get ends with an error from the event loop and takes its partial file along;
    // the gets that never ran leave no empty files.
    QTRY_VERIFY_WITH_TIMEOUT(s.errors().size() == 1, 5000);
    QCOMPARE(tree(dl), (QMap<QString, QByteArray>{}));
    QVERIFY(QFile::remove(m_sim.root() + "/big.bin"));
}

// The device is gone from the network: its silence ends the session (the inactivity time-out),
// and no other connection is opened to find out.
void TestFtpFacade::serverThatDisappearsDuringAFileIsGivenUp()
{
    ScriptedFtpServer srv;
    srv.onCommand = [&](const QByteArray &cmd) {
        if (cmd.startsWith("USER"))
            srv.reply("230 in");
        else if (cmd.startsWith("CWD") || cmd.startsWith("TYPE"))
            srv.reply("250 ok");
        else if (cmd.startsWith("SIZE"))
            srv.reply("213 100000");
        else if (cmd.startsWith("PASV"))
            srv.replyPasv();
        else if (cmd.startsWith("LIST") || cmd.startsWith("RETR")) {
            const bool list = cmd.startsWith("LIST");
            srv.withData([&srv, list]() {
                srv.reply("150 go");
                if (list) {
                    srv.sendAllData("-rw-r--r-- 1 u g 100000 Jun 10  2020 big.bin\r\n");
                } else {
                    // Part of the file, then silence: the device is gone from the network.
                    srv.sendData(QByteArray(3000, 'w'));
                    // Neither a 226 nor a close follows the 3000 bytes, so the facade has no reply
                    // or disconnect to react to and must go by the silence.
                    srv.stopListening();
                }
            });
        }
    };
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress), 21));
    use_device(kScriptedAddress);
    const QString dir = m_work.path() + "/watchdog/";

    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_download_file(dir, "big.bin", "");
    // The limit has to be longer than the facade's inactivity time-out, or the wait fails before
    // the abort comes.
    QVERIFY(s.waitEnd(15000));
    QCOMPARE(s.aborts, QStringList{"Сервер FTP не отвечает."});
    // The reason reaches the user as a red line as well as through the abort signal.
    QCOMPARE(s.redLines, QStringList{"Сервер FTP не отвечает."});
    // Polled, since the partial file may be removed from the event loop only after the abort was
    // reported.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(dir + "big.bin"), 5000);
}

void TestFtpFacade::serverThatFallsSilentDuringAListingIsGivenUp()
{
    // The same silence one step earlier. The script has no SIZE or RETR branch, because the
    // session must not get past its first listing.
    ScriptedFtpServer srv;
    srv.onCommand = [&](const QByteArray &cmd) {
        if (cmd.startsWith("USER"))
            srv.reply("230 in");
        else if (cmd.startsWith("CWD") || cmd.startsWith("TYPE"))
            srv.reply("250 ok");
        else if (cmd.startsWith("PASV"))
            srv.replyPasv();
        else if (cmd.startsWith("LIST"))
            srv.withData([&srv]() {
                // The listing never comes: the device is gone from the network.
                srv.reply("150 go");
                // The 150 has promised a listing, but no byte, close or 226 comes after it. An
                // open and empty data connection must not pass for an empty folder.
                srv.stopListening();
            });
    };
    QVERIFY(srv.listen(QHostAddress(kScriptedAddress), 21));
    use_device(kScriptedAddress);

    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_download(m_work.path() + "/silent/");
    QVERIFY(s.waitEnd(15000));
    // The same text as for a file cut off by silence: the reason does not depend on which transfer
    // was running.
    QCOMPARE(s.aborts, QStringList{"Сервер FTP не отвечает."});
}

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestFtpFacade)
#include "test_ftp_facade.moc"
