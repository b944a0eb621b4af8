// The FTP operation layer against servers that misbehave or list in their own way: silence, odd
// names, refused and cut files, pattern-like folder names, endless nesting, names CP1251 lacks,
// and more files than file descriptors.

#include "facade_session.h"
#include "ftp_servers.h"
#include "scripted_ftp_server.h"
#include "test_main.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QScopeGuard>
#include <QTextCodec>

#include <functional>
#include <memory>

namespace {

const char *const kSimAddress = "127.0.60.23";
const char *const kScriptedAddress = "127.0.60.24";

// A scripted device: login, CWD, TYPE and PASV answered; `listing(cwd)` is what LIST sends
// there, `file(name)` what RETR sends (a null array: 550), `size` what a listing announces.
struct ScriptedDevice
{
    ScriptedFtpServer srv;
    QString cwd = "/";
    std::function<QByteArray(const QString &)> listing;
    std::function<QByteArray(const QString &)> file;
    std::function<void()> onRetrSilence; // set: RETR sends part of the file, then nothing
    QByteArray listReply = "226 done";
    int listData = -1; // >= 0: LIST sends only that many bytes

    bool start()
    {
        srv.onCommand = [this](const QByteArray &cmd) {
            if (cmd.startsWith("USER")) {
                srv.reply("230 in");
            } else if (cmd.startsWith("CWD")) {
                const QString arg = QString::fromLatin1(cmd.mid(4));
                cwd = arg == "/" ? "/" : (cwd == "/" ? "/" + arg : cwd + "/" + arg);
                srv.reply("250 ok");
            } else if (cmd.startsWith("TYPE")) {
                srv.reply("200 ok");
            } else if (cmd.startsWith("PASV")) {
                srv.replyPasv();
            } else if (cmd.startsWith("LIST")) {
                QByteArray data = listing(cwd);
                if (listData >= 0)
                    data.truncate(listData);
                srv.withData([this, data]() {
                    srv.reply("150 go");
                    srv.sendData(data);
                    srv.closeData();
                    srv.reply(listReply);
                });
            } else if (cmd.startsWith("RETR")) {
                const QByteArray data = file(QString::fromLatin1(cmd.mid(5)));
                if (data.isNull()) {
                    srv.reply("550 Permission denied.");
                    return;
                }
                srv.withData([this, data]() {
                    srv.reply("150 go");
                    if (onRetrSilence) {
                        srv.sendData(data.left(data.size() / 2));
                        onRetrSilence();
                        return;
                    }
                    srv.sendAllData(data);
                });
            } else if (cmd.startsWith("QUIT")) {
                srv.reply("221 bye");
            } else {
                srv.reply("502 not here");
            }
        };
        return srv.listen(QHostAddress(kScriptedAddress), 21);
    }
    int count(const QByteArray &prefix) const
    {
        int n = 0;
        for (const QByteArray &c : srv.commands)
            n += c.startsWith(prefix) ? 1 : 0;
        return n;
    }
};

// Writes a file under a path of raw bytes (CP1251 names are no UTF-8), folders included, open to
// every user: pure-ftpd's virtual user has a uid of its own.
bool write_raw(const QByteArray &root, const QByteArray &rel, const QByteArray &data)
{
    QByteArray path = root;
    const QList<QByteArray> parts = rel.split('/');
    for (int i = 0; i + 1 < parts.size(); ++i) {
        path += "/" + parts[i];
        ::mkdir(path.constData(), 0777);
        ::chmod(path.constData(), 0777);
    }
    path += "/" + parts.last();
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size() &&
                    ::fchmod(fd, 0666) == 0;
    ::close(fd);
    return ok;
}

QByteArray fileLine(const QByteArray &name, qint64 size)
{
    return "-rw-r--r-- 1 u g " + QByteArray::number(size) + " Jun 10  2020 " + name + "\r\n";
}

} // namespace

class TestFtpFacadeFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void silentServerAbortsWithItsReason();
    void oddListedNamesAreSkippedAndTheRestComes();
    void refusedAndCutFilesAreNamedAndCounted();
    void patternLikeFolderNamesOnAPureFtpdListing();
    void namesCp1251LacksAreRefusedBeforeAnythingIsSent();
    void moreFilesThanDescriptors();
    void localFolderThatIsGoneSaysWhyInRussian();
    void endlessNestingIsBounded();
    void droppedListingNamesTheListing();
    void folderThatCannotBeEnteredIsCountedAndTheRestComes();
    void wholeTreeDownloadEntersEachFolderOnce();
    void deviceNodesAndPipesAreNamed();
    void realServersRoundTrip_data();
    void realServersRoundTrip();

private:
    DeviceSimProcess m_sim;
    QTemporaryDir m_work;
};

void TestFtpFacadeFaults::initTestCase()
{
    QVERIFY2(m_sim.start(kSimAddress, {"--password", kPassword, "--pure-ftpd-listing"}, false),
             qPrintable(m_sim.error));
    global_log = std::make_unique<File_Log>(m_work.path() + "/log/", "test");
}

void TestFtpFacadeFaults::init()
{
    QDir root(m_sim.root());
    QVERIFY(root.removeRecursively());
    QVERIFY(QDir().mkpath(m_sim.root()));
    use_device(kSimAddress);
}

// The server takes new connections but says nothing on the open ones: its silence ends it.
void TestFtpFacadeFaults::silentServerAbortsWithItsReason()
{
    ScriptedDevice dev;
    dev.listing = [](const QString &) { return fileLine("big.bin", 8000); };
    dev.file = [](const QString &) { return QByteArray(8000, 'b'); };
    dev.onRetrSilence = []() {};
    QVERIFY(dev.start());
    use_device(kScriptedAddress);
    const QString dir = m_work.path() + "/silent/";

    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_download(dir);
    QVERIFY(s.waitEnd(30000));
    QCOMPARE(s.aborts, QStringList{"Сервер FTP не отвечает."});
    QVERIFY(s.redLines.contains("Сервер FTP не отвечает."));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(dir + "big.bin"), 5000);
}

void TestFtpFacadeFaults::oddListedNamesAreSkippedAndTheRestComes()
{
    ScriptedDevice dev;
    dev.listing = [](const QString &) {
        return fileLine("a\rb.txt", 2) + fileLine(QByteArray("c\0d.txt", 7), 2) +
               fileLine("ok.txt", 2) + fileLine("c", 1);
    };
    dev.file = [](const QString &name) { return name.toLatin1().left(2); };
    QVERIFY(dev.start());
    use_device(kScriptedAddress);
    const QString dl = m_work.path() + "/odd/";

    Session s;
    QVERIFY(s.downloadTree(dl));
    QVERIFY2(s.aborts.isEmpty(), qPrintable(s.aborts.join(", ")));
    QVERIFY2(tree(dl).keys() == (QStringList{"c", "ok.txt"}), qPrintable(tree(dl).keys().join("|")));
    QCOMPARE(tree(dl), (QMap<QString, QByteArray>{{"ok.txt", "ok"}, {"c", "c"}}));
    QCOMPARE(s.redLines,
             (QStringList{"Недопустимое имя на устройстве пропущено: \"a\\rb.txt\"",
                          "Недопустимое имя на устройстве пропущено: \"c\\0d.txt\""}));
    QCOMPARE(dev.count("RETR"), 2);
}

void TestFtpFacadeFaults::refusedAndCutFilesAreNamedAndCounted()
{
    ScriptedDevice dev;
    dev.listing = [](const QString &cwd) {
        if (cwd == "/")
            return fileLine("a.txt", 4) + fileLine("locked.bin", 4) +
                   "drwxr-xr-x 2 u g 0 Jun 10  2020 sub\r\n" + fileLine("z.txt", 4);
        return fileLine("cut.bin", 10000) + fileLine("fine.bin", 4);
    };
    dev.file = [](const QString &name) {
        if (name == "locked.bin")
            return QByteArray(); // 550, as for a file without read permission
        if (name == "cut.bin")
            return QByteArray(1000, 'c'); // 226 after a tenth of it
        return name.toLatin1().left(4);
    };
    QVERIFY(dev.start());
    use_device(kScriptedAddress);
    const QString dl = m_work.path() + "/refused/";

    Session s;
    QVERIFY(s.downloadTree(dl));
    QVERIFY2(tree(dl).keys() == (QStringList{"a.txt", "sub/fine.bin", "z.txt"}), qPrintable(tree(dl).keys().join("|")));
    QCOMPARE(tree(dl), (QMap<QString, QByteArray>{
                           {"a.txt", "a.tx"}, {"z.txt", "z.tx"}, {"sub/fine.bin", "fine"}}));
    QCOMPARE(s.aborts,
             QStringList{"Ошибка FTP: не скопировано файлов: 2 (locked.bin, sub/cut.bin)."});
    QStringList failedFiles;
    for (const QStringList &f : s.finishes)
        if (f[1] == "1")
            failedFiles << QFileInfo(f[3]).fileName();
    QCOMPARE(failedFiles, (QStringList{"locked.bin", "cut.bin"}));
}

// pure-ftpd reads "LIST a b" as a pattern and "LIST -la" as options: folders are entered first.
void TestFtpFacadeFaults::patternLikeFolderNamesOnAPureFtpdListing()
{
    const QString root = m_sim.root();
    write_file(root + "/a b/one.txt", "1");
    write_file(root + "/a b/inner/two.txt", "2");
    write_file(root + "/[x]/three.txt", "3");
    write_file(root + "/-la/four.txt", "4");
    write_file(root + "/top.txt", "t");
    const QMap<QString, QByteArray> device = tree(root);
    const QString dl = m_work.path() + "/pure/resources/";

    Session s;
    QVERIFY(s.downloadTree(dl));
    QVERIFY2(s.aborts.isEmpty(), qPrintable(s.aborts.join(", ")));
    QCOMPARE(tree(dl), device);

    // The same tree goes back over itself without "File exists".
    Session up;
    up.facade.connect_to_host();
    up.facade.FTP_upload(dl, "/");
    QVERIFY(up.waitEnd());
    QVERIFY2(up.aborts.isEmpty(), qPrintable(up.aborts.join(", ")));
    QCOMPARE(up.errors().size(), 1); // the second close only
    QCOMPARE(tree(root), device);
}

void TestFtpFacadeFaults::namesCp1251LacksAreRefusedBeforeAnythingIsSent()
{
    const QString pkg = m_work.path() + "/latin/";
    write_file(pkg + QString::fromUtf8("é.txt"), "e");
    write_file(pkg + QString::fromUtf8("ü.txt"), "u");
    write_file(pkg + QString::fromUtf8("dé/x.txt"), "x");
    write_file(pkg + QString::fromUtf8("файл.txt"), "f");
    const int logFrom = m_sim.ftpLog().size();

    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_upload(pkg, "/");
    QVERIFY(s.waitEnd());
    QCOMPARE(s.aborts.size(), 1);
    QVERIFY2(s.aborts[0].startsWith(
                 "Ошибка FTP: имена, которые нельзя записать на устройство: 3 ("),
             qPrintable(s.aborts[0]));
    QCOMPARE(s.redLines.size(), 3);
    for (const char *name : {"é.txt", "ü.txt", "dé"})
        QVERIFY2(!s.redLines.filter(QString::fromUtf8(name)).isEmpty(), name);
    QTest::qWait(200);
    for (const QString &line : m_sim.ftpLog().mid(logFrom))
        QVERIFY2(!line.startsWith("STOR") && !line.startsWith("MKD"), qPrintable(line));
    QCOMPARE(tree(m_sim.root()), (QMap<QString, QByteArray>{}));
}

// Local files are opened when their transfer starts, not when it is queued.
void TestFtpFacadeFaults::moreFilesThanDescriptors()
{
    const int files = 300;
    for (int i = 0; i < files; ++i)
        write_file(m_sim.root() + QString("/many/f%1.txt").arg(i, 3, 10, QChar('0')),
                   QByteArray::number(i));
    const QMap<QString, QByteArray> device = tree(m_sim.root());
    const QString dl = m_work.path() + "/many-dl/";

    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int open_now = QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System |
                                                         QDir::NoDotAndDotDot).size();
    rlimit tight = old;
    tight.rlim_cur = rlim_t(open_now + 100);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_download(dl);
    const bool ended = s.waitEnd(60000);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &old), 0);
    QVERIFY(ended);
    QVERIFY2(s.aborts.isEmpty(), qPrintable(s.aborts.join(", ")));
    QCOMPARE(tree(dl).size(), files);
    QCOMPARE(tree(dl), device);
}

// A copy whose local folder is gone (another process removed it, or a file stands in its
// place): the file is named with the reason in Russian, not the system's English words.
void TestFtpFacadeFaults::localFolderThatIsGoneSaysWhyInRussian()
{
    write_file(m_sim.root() + "/gone/a.txt", "a");
    const QString dl = m_work.path() + "/gone-dl/";
    write_file(dl + "gone", "a file where the folder would be");
    Session s;
    QStringList reasons;
    QObject::connect(&s.facade, &FTP_Facade::commandFinished, &s.facade,
                     [&](int, bool error, QString, QString) {
                         if (error && s.facade.currentCommand() == FtpClient::Get)
                             reasons << s.facade.last_failure_reason();
                     });
    QVERIFY(s.downloadTree(dl));
    QCOMPARE(reasons, QStringList{QString("Ошибка файла на компьютере %1: папки для файла нет "
                                          "(возможно, её удалил другой процесс).")
                                      .arg(QDir::cleanPath(dl + "gone/a.txt"))});
}

// A server whose every folder holds a folder "d".
void TestFtpFacadeFaults::endlessNestingIsBounded()
{
    ScriptedDevice dev;
    dev.listing = [](const QString &) { return QByteArray("drwxr-xr-x 2 u g 0 Jun 10  2020 d\r\n"); };
    dev.file = [](const QString &) { return QByteArray("x"); };
    QVERIFY(dev.start());
    use_device(kScriptedAddress);

    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_download(m_work.path() + "/deep/");
    QVERIFY(s.waitEnd(30000));
    QCOMPARE(s.redLines.size(), 1);
    QVERIFY2(s.redLines[0].startsWith("Ошибка FTP: вложенность каталогов больше 32, каталог "
                                      "пропущен: /d/d/"),
             qPrintable(s.redLines[0]));
    QCOMPARE(s.aborts.size(), 1);
    QVERIFY(s.aborts[0].startsWith("Ошибка FTP: не скопировано файлов: 1 (d/d/"));
    QCOMPARE(dev.count("LIST"), 33); // the root and 32 levels
}

// A listing the server breaks off is no folder: nothing is fetched from a part of it, and the
// reason names the listing.
void TestFtpFacadeFaults::droppedListingNamesTheListing()
{
    ScriptedDevice dev;
    dev.listing = [](const QString &) { return fileLine("a.txt", 1) + fileLine("b.txt", 1); };
    dev.file = [](const QString &) { return QByteArray("x"); };
    dev.listData = 40;
    dev.listReply = "426 Connection closed; transfer aborted.";
    QVERIFY(dev.start());
    use_device(kScriptedAddress);

    Session s;
    QVERIFY(s.downloadTree(m_work.path() + "/dropped/"));
    QCOMPARE(s.aborts, QStringList{"Ошибка FTP: не удалось прочитать каталог устройства \"/\". "
                                   "Ответ сервера: 426 Connection closed; transfer aborted."});
    QCOMPARE(dev.count("RETR"), 0);
}

// vsftpd answers 550 to CWD into a folder of mode 000: that folder is named and counted like a
// refused file, and everything around it still comes.
void TestFtpFacadeFaults::folderThatCannotBeEnteredIsCountedAndTheRestComes()
{
    VsftpdProcess srv;
    srv.keepFileModes = true;
    QVERIFY2(srv.start("127.0.60.25"), qPrintable(srv.error));
    const QByteArray root = QFile::encodeName(srv.root());
    for (const char *path : {"a.txt", "locked/inside.txt", "open/one.txt", "open/shut/two.txt",
                             "open/three.txt", "z/z.txt"})
        QVERIFY(write_raw(root, path, path));
    const QList<QByteArray> shut{root + "/locked", root + "/open/shut"};
    for (const QByteArray &dir : shut)
        QCOMPARE(::chmod(dir.constData(), 0), 0);
    // Opened again whatever the outcome, or the server's folder could not be removed.
    const auto reopen = qScopeGuard([&] {
        for (const QByteArray &dir : shut)
            ::chmod(dir.constData(), 0777);
    });
    use_device(srv.address(), srv.user(), srv.password());
    const QString dl = m_work.path() + "/shut/";

    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_download(dl);
    QVERIFY(s.waitEnd());
    QCOMPARE(tree(dl), (QMap<QString, QByteArray>{{"a.txt", "a.txt"},
                                                  {"open/one.txt", "open/one.txt"},
                                                  {"open/three.txt", "open/three.txt"},
                                                  {"z/z.txt", "z/z.txt"}}));
    QCOMPARE(s.redLines,
             (QStringList{"Ошибка FTP: не удалось перейти в каталог устройства, каталог пропущен: /locked",
                          "Ошибка FTP: не удалось перейти в каталог устройства, каталог пропущен: /open/shut"}));
    QCOMPARE(s.aborts,
             QStringList{"Ошибка FTP: не скопировано файлов: 2 (locked/, open/shut/)."});
    // No empty folder stands for one that was never read.
    QVERIFY(!QFileInfo::exists(dl + "locked"));
    QVERIFY(!QFileInfo::exists(dl + "open/shut"));
}

// Depth first: a folder is entered and listed, its files follow where the listing left the
// server, a sub-folder is walked in its place in the listing, and the way back is taken once.
void TestFtpFacadeFaults::wholeTreeDownloadEntersEachFolderOnce()
{
    ScriptedDevice dev;
    dev.listing = [](const QString &cwd) {
        const QByteArray dir = "drwxr-xr-x 2 u g 0 Jun 10  2020 ";
        if (cwd == "/")
            return fileLine("a.txt", 5) + dir + "d\r\n" + fileLine("z.txt", 5);
        if (cwd == "/d")
            return fileLine("one.txt", 7) + dir + "e\r\n" + fileLine("two.txt", 7);
        return fileLine("three.txt", 9);
    };
    dev.file = [](const QString &name) { return name.toLatin1(); };
    QVERIFY(dev.start());
    use_device(kScriptedAddress);
    const QString dl = m_work.path() + "/depth/";

    Session s;
    s.facade.connect_to_host();
    s.facade.FTP_download(dl);
    QVERIFY(s.waitEnd());
    QVERIFY2(s.aborts.isEmpty(), qPrintable(s.aborts.join(", ")));
    QCOMPARE(tree(dl), (QMap<QString, QByteArray>{{"a.txt", "a.txt"},
                                                  {"d/one.txt", "one.txt"},
                                                  {"d/e/three.txt", "three.txt"},
                                                  {"d/two.txt", "two.txt"},
                                                  {"z.txt", "z.txt"}}));
    QStringList sent;
    for (const QByteArray &c : dev.srv.commands)
        if (!c.startsWith("TYPE") && !c.startsWith("PASV") && !c.startsWith("USER"))
            sent << QString::fromLatin1(c);
    QCOMPARE(sent, (QStringList{"CWD /", "LIST", "RETR a.txt",
                                "CWD /", "CWD d", "LIST", "RETR one.txt",
                                "CWD /", "CWD d", "CWD e", "LIST", "RETR three.txt",
                                "CWD /", "CWD d", "RETR two.txt",
                                "CWD /", "RETR z.txt", "QUIT"}));
    // The window still reads each change of folder: the entries and the ways back.
    const QList<QPair<QString, int>> changes{{"/", 2}, {"/d", 2}, {"/d/e", 1}};
    for (const auto &change : changes)
        QCOMPARE(s.log.filter(QRegularExpression(QString("^\\d+\\. Переход в директорию: %1$")
                                                     .arg(QRegularExpression::escape(change.first))))
                     .size(),
                 change.second);
}

// A device node, a pipe or a socket in the tree holds nothing a backup could restore: each is
// named as left out, and the files around them come.
void TestFtpFacadeFaults::deviceNodesAndPipesAreNamed()
{
    ScriptedDevice dev;
    dev.listing = [](const QString &) {
        return QByteArray("crw-rw-rw- 1 0 0 1,   3 Jan 10  2027 null\r\n"
                          "prw-r--r-- 1 0 0 0 Jan 10  2027 fifo\r\n"
                          "srwxr-xr-x 1 0 0 0 Jan 10  2027 ctl.sock\r\n") +
               fileLine("a.txt", 5);
    };
    dev.file = [](const QString &name) { return name.toLatin1(); };
    QVERIFY(dev.start());
    use_device(kScriptedAddress);
    const QString dl = m_work.path() + "/nodes/";

    Session s;
    QVERIFY(s.downloadTree(dl));
    QVERIFY2(s.aborts.isEmpty(), qPrintable(s.aborts.join(", ")));
    QCOMPARE(tree(dl), (QMap<QString, QByteArray>{{"a.txt", "a.txt"}}));
    const QString left = "Элемент устройства не является файлом или каталогом, пропущен: ";
    QCOMPARE(s.redLines, (QStringList{left + "/null", left + "/fifo", left + "/ctl.sock"}));
    QCOMPARE(dev.count("RETR"), 1);
}

void TestFtpFacadeFaults::realServersRoundTrip_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("vsftpd") << "vsftpd";
    QTest::newRow("proftpd") << "proftpd";
    QTest::newRow("pure-ftpd") << "pure-ftpd";
}

// A whole-tree download and the upload of that tree over itself, on each real server, with the
// folder names that lead LIST astray and CP1251 names stored as the device's bytes.
void TestFtpFacadeFaults::realServersRoundTrip()
{
    QFETCH(QString, server);
    std::unique_ptr<UnpackedFtpServer> srv;
    if (server == "vsftpd")
        srv = std::make_unique<VsftpdProcess>();
    else if (server == "proftpd")
        srv = std::make_unique<ProftpdProcess>();
    else
        srv = std::make_unique<PureFtpdProcess>();
    const QString address = "127.0.60.25";
    if (!srv->start(address)) {
        if (!srv->skipReason.isEmpty())
            QSKIP(qPrintable(srv->skipReason));
        QFAIL(qPrintable(srv->error));
    }
    const QByteArray root = QFile::encodeName(srv->root());
    QTextCodec *cp1251 = QTextCodec::codecForName("CP1251");
    const QMap<QString, QByteArray> files{{"top.txt", "t"},
                                          {"a b/one.txt", "1"},
                                          {"a b/inner/two.txt", "2"},
                                          {"[x]/three.txt", "3"},
                                          {"-la/four.txt", "4"},
                                          {QString::fromUtf8("Паспорт/журнал событий.txt"), "5"},
                                          {"www/css/deep/level.bin", QByteArray(70000, 'w')}};
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(write_raw(root, cp1251->fromUnicode(it.key()), it.value()));
    use_device(address, srv->user(), srv->password());
    const QString dl = m_work.path() + "/real-" + server + "/resources/";

    Session down;
    QVERIFY(down.downloadTree(dl));
    QVERIFY2(down.aborts.isEmpty(), qPrintable(down.aborts.join(", ")));
    QCOMPARE(tree(dl), files);

    QVERIFY(write_raw(root, "top.txt", "changed on the device"));
    Session up;
    up.facade.connect_to_host();
    up.facade.FTP_upload(dl, "/");
    QVERIFY(up.waitEnd());
    QVERIFY2(up.aborts.isEmpty(), qPrintable(up.aborts.join(", ")));
    QCOMPARE(up.errors().size(), 1); // the second close only
    QFile top(srv->root() + "/top.txt");
    QVERIFY(top.open(QIODevice::ReadOnly));
    QCOMPARE(top.readAll(), QByteArray("t"));
}

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestFtpFacadeFaults)
#include "test_ftp_facade_faults.moc"
