// tovra-fwu against FTP servers as small controllers run them, played by a scripted device:
// listing dialects, refusals held open, one session at a time with slow replies, files that
// grow or are cut, links, DOS names with leading blanks, a slow confirmation after an upload,
// a connection dropped in the middle. Each run is judged as its user would: exit status, the
// archive's entries, the device's files, the red lines and the run's last line.

#include "cli_bed.h"
#include "data_paths.h"
#include "private_home.h"
#include "scripted_device.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QTextCodec>
#include <QtTest>

#include <csignal>

using namespace cli_bed;

namespace {

using Entry = ScriptedDevice::Entry;

QByteArray cp1251(const QString &text)
{
    return QTextCodec::codecForName("CP1251")->fromUnicode(text);
}

// What a controller holds: settings, configuration, web interface, a journal with a Cyrillic
// name (CP1251 bytes on the device).
QMap<QByteArray, QByteArray> controller_files()
{
    return {{"settings1.bin", QByteArray("S1\x00\x01", 4)},
            {"settings2.bin", "S2"},
            {"network.cfg", "ip=10.0.0.7\n"},
            {"www/index.html", "<html>old</html>"},
            {"www/css/main.css", "body{}"},
            {cp1251(QString::fromUtf8("events/журнал событий.txt")), "cyr"},
            {"upload/", QByteArray()}};
}

// The archive a files-only backup of these files makes.
Files backup_entries(const QMap<QByteArray, QByteArray> &device)
{
    QTextCodec *codec = QTextCodec::codecForName("CP1251");
    Files want;
    for (auto it = device.cbegin(); it != device.cend(); ++it)
        if (!it.key().endsWith('/'))
            want["resources/" + codec->toUnicode(it.key())] = it.value();
    want["resources/upload/settings1.bin"] = device.value("settings1.bin");
    want["resources/upload/settings2.bin"] = device.value("settings2.bin");
    return want;
}

QByteArray mode(const Entry &e)
{
    return e.dir ? "drwxr-xr-x" : e.link ? "lrwxrwxrwx" : "-rw-r--r--";
}

QByteArray name_and_target(const Entry &e)
{
    return e.link ? e.name + " -> " + e.target : e.name;
}

QByteArray size_of(const Entry &e)
{
    return QByteArray::number(e.dir ? 0 : e.size);
}

// IIS: "01-03-27  05:03PM       <DIR>          name", the size right-aligned before the name.
QByteArray iis_line(const Entry &e)
{
    return "01-03-27  05:03PM" +
           (e.dir ? QByteArray("       <DIR>          ")
                  : size_of(e).rightJustified(21, ' ') + " ") +
           e.name;
}

// What the tool printed with --json, taken apart.
struct Outcome
{
    Run run;
    QString error;
    QStringList lines;     // every log line, in order
    QStringList red;       // those that report a failure
    QStringList questions; // the texts of the questions it answered itself
    QJsonObject result;

    explicit Outcome(const Run &r) : run(r)
    {
        const QList<QJsonObject> objects = r.objects(&error);
        for (const QJsonObject &o : objects) {
            const QString type = o["type"].toString();
            if (type == "log") {
                lines << o["text"].toString();
                if (!o["success"].toBool())
                    red << o["text"].toString();
            } else if (type == "question") {
                questions << o["text"].toString();
            }
        }
        if (!objects.isEmpty())
            result = objects.last();
    }
    QString text() const { return run.out + run.err; }
    QString lastLine() const { return lines.isEmpty() ? QString() : lines.last(); }
};

} // namespace

Q_DECLARE_METATYPE(ScriptedDevice::Dialect)

class TestCliFtpServers : public QObject, ToolBed
{
    Q_OBJECT

    std::unique_ptr<ScriptedDevice> device;
    std::unique_ptr<QTemporaryDir> out;

    QString out_dir() const { return out->path() + "/backups"; }

    bool start_device()
    {
        if (!device->start(device_address)) {
            qWarning("the scripted device cannot listen on %s:21", device_address);
            return false;
        }
        return true;
    }

    Outcome backup(int ms = 60000)
    {
        return Outcome(fwu({"backup", "--files-only", "--out", out_dir(), "--json"}, ms));
    }

    // The web interface of a package installed over the network alone; with `config`, the
    // package also holds the device's configuration file, which is fetched and compared first
    // in a session of its own.
    Outcome install_web(bool config, int ms = 60000)
    {
        const QString package = out->path() + "/web.zip";
        sc::Entries entries{{"resources/www/index.html", "<html>new</html>"},
                            {"resources/www/css/main.css", "body{color:red}"}};
        if (config)
            entries.append({"resources/network.cfg", device->files.value("network.cfg")});
        if (!sc::write_zip(package, entries))
            return Outcome(Run{});
        return Outcome(fwu({"install", package, "--only", "web", "--no-backup", "--json"}, ms));
    }

    // A backup that ended as it should: exit 0, one archive holding the device's files.
    void expect_complete_backup(const Outcome &o, const QMap<QByteArray, QByteArray> &files)
    {
        QVERIFY2(o.error.isEmpty(), qPrintable(o.error));
        QVERIFY2(o.run.code == 0, qPrintable(o.text()));
        QCOMPARE(o.lastLine(), QString("Загрузка завершена."));
        const QStringList archives = zips_in(out_dir());
        QCOMPARE(archives.size(), 1);
        QCOMPARE(o.result["archive"].toString(), archives[0]);
        const Files got = archive_entries(archives[0]);
        const Files want = backup_entries(files);
        QVERIFY2(got == want, qPrintable(tree_difference(got, want)));
    }

    // A backup that failed (or was interrupted: its line begins with the reason): exit 1, no
    // archive, the run's last line says so.
    void expect_failed_backup(const Outcome &o,
                              const QString &line_start = "Загрузка завершена с ошибками: ")
    {
        QVERIFY2(o.error.isEmpty(), qPrintable(o.error));
        QVERIFY2(o.run.code == 1, qPrintable(o.text()));
        QVERIFY2(o.lastLine().startsWith(line_start), qPrintable(o.text()));
        QCOMPARE(o.result["text"].toString(), o.lastLine());
        QCOMPARE(zips_in(out_dir()), QStringList());
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
        QVERIFY(QFileInfo(data).isDir());
    }

    void init()
    {
        fresh();
        out = std::make_unique<QTemporaryDir>();
        device = std::make_unique<ScriptedDevice>();
        device->files = controller_files();
    }

    void cleanup()
    {
        device.reset();
        out.reset();
        clear();
    }

    // The Unix and MS-DOS forms servers in the field list in: every file comes, byte for byte.
    void listingDialects_data()
    {
        QTest::addColumn<ScriptedDevice::Dialect>("dialect");
        QTest::newRow("every column") << ScriptedDevice::Dialect(ScriptedDevice::unixLine);
        QTest::newRow("no owner and no group") << ScriptedDevice::Dialect([](const Entry &e) {
            return mode(e) + " 1 " + size_of(e) + " Jan 03 17:03 " + name_and_target(e);
        });
        QTest::newRow("no link count") << ScriptedDevice::Dialect([](const Entry &e) {
            return mode(e) + " owner group " + size_of(e) + " Jan 03 17:03 " + name_and_target(e);
        });
        QTest::newRow("mode, size and date only") << ScriptedDevice::Dialect([](const Entry &e) {
            return mode(e) + " " + size_of(e) + " Jan 03 2026 " + name_and_target(e);
        });
        QTest::newRow("ISO date and time") << ScriptedDevice::Dialect([](const Entry &e) {
            return mode(e) + " 1 owner group " + size_of(e) + " 2027-01-03 17:03 " +
                   name_and_target(e);
        });
        QTest::newRow("owner only, ISO date") << ScriptedDevice::Dialect([](const Entry &e) {
            return mode(e) + " 1 owner " + size_of(e) + " 2019-05-06 " + name_and_target(e);
        });
        QTest::newRow("MS-DOS / IIS") << ScriptedDevice::Dialect(iis_line);
    }

    void listingDialects()
    {
        QFETCH(ScriptedDevice::Dialect, dialect);
        device->dialect = dialect;
        QVERIFY(start_device());
        const Outcome o = backup();
        expect_complete_backup(o, device->files);
        QVERIFY2(o.red.isEmpty(), qPrintable(o.red.join("\n")));
    }

    // A line in no form the parser knows is named, and the backup fails instead of leaving
    // out what the line stood for.
    void unreadableListingLineFailsTheBackup()
    {
        const QByteArray odd = "CORE.DIR;1      1  8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)";
        device->listing = [odd](const QByteArray &) {
            return "-rw-r--r-- 1 u g 2 Jan 10  2027 settings1.bin\r\n" + odd + "\r\n";
        };
        QVERIFY(start_device());
        const Outcome o = backup();
        expect_failed_backup(o);
        const QString shown = "Ошибка FTP: список каталога устройства \"/\" не прочитан. Строка "
                              "списка не распознана: \"CORE.DIR;1 1 8-SEP-1996 16:09 [SYSTEM] "
                              "(RWE,RWE,RE,RE)\".";
        QVERIFY2(o.red.contains(shown), qPrintable(o.red.join("\n")));
        QCOMPARE(o.questions, QStringList{shown});
        QCOMPARE(device->count("RETR"), 0);
    }

    // A server that lists nothing (no "ls" in its chroot, a card not mounted): no empty
    // archive called a backup.
    void emptyDeviceTreeFailsTheBackup()
    {
        device->listing = [](const QByteArray &) { return QByteArray(); };
        QVERIFY(start_device());
        const Outcome o = backup();
        expect_failed_backup(o);
        const QString empty =
            "Ошибка FTP: устройство не вернуло ни одного файла, резервная копия была бы пустой.";
        QVERIFY2(o.red.contains(empty), qPrintable(o.red.join("\n")));
        QCOMPARE(o.questions, QStringList{empty});
    }

    // The folder the device lists in its dialect is there: it is entered, not made again.
    void installIntoAFolderListedInADialect()
    {
        device->dialect = [](const Entry &e) {
            return mode(e) + " 1 " + size_of(e) + " Jan 03 17:03 " + name_and_target(e);
        };
        QVERIFY(start_device());
        const Outcome o = install_web(false);
        QVERIFY2(o.run.code == 0, qPrintable(o.text()));
        QCOMPARE(o.lastLine(), QString("Загрузка завершена."));
        const QMap<QByteArray, QByteArray> now = device->tree();
        QCOMPARE(now.value("www/index.html"), QByteArray("<html>new</html>"));
        QCOMPARE(now.value("www/css/main.css"), QByteArray("body{color:red}"));
        QCOMPARE(device->count("MKD"), 0);
        QCOMPARE(now.value("settings1.bin"), device->files.value("settings1.bin"));
    }

    // A server that refuses the session and holds the connection open: the job ends at once
    // with the server's reason, its retry question follows (the tool answers "Отмена").
    void heldRefusalEndsTheBackup()
    {
        device->greeting = "421 Too many connections (1) from this IP";
        QVERIFY(start_device());
        const Outcome o = backup(30000);
        expect_failed_backup(o);
        const QString refused =
            "Сервер FTP отказал в подключении. Ответ сервера: 421 Too many connections (1) from "
            "this IP.";
        QVERIFY2(o.red.contains(refused), qPrintable(o.text()));
        QCOMPARE(o.questions, QStringList{refused});
        QCOMPARE(device->sessions(), 0);
    }

    // The same refusal for a later job's session (the configuration file compared first came
    // in a session of its own): the install fails and the device's files are as they were.
    void laterSessionRefusedEndsTheInstall()
    {
        device->refuseAfterSessions = 1;
        QVERIFY(start_device());
        const Outcome o = install_web(true, 30000);
        QVERIFY2(o.run.code == 1, qPrintable(o.text()));
        QVERIFY2(o.lastLine().startsWith("Загрузка завершена с ошибками: "), qPrintable(o.text()));
        const QString refused =
            "Сервер FTP отказал в подключении. Ответ сервера: 421 Too many connections.";
        QVERIFY2(o.red.contains(refused), qPrintable(o.text()));
        QCOMPARE(o.questions, QStringList{refused});
        QCOMPARE(device->tree(), device->files);
        QCOMPARE(device->sessions(), 1);
        QCOMPARE(device->count("RETR network.cfg"), 1);
    }

    // SIGTERM during a copy that would never end (a listing without end): the tool ends, the
    // run's last line says why, no archive.
    void sigtermEndsACopyThatNeverEnds()
    {
        device->endlessListing = true;
        QVERIFY(start_device());
        QProcess p;
        start_fwu(p, {"backup", "--files-only", "--out", out_dir(), "--json"});
        QTRY_VERIFY_WITH_TIMEOUT(device->count("LIST") == 1, 20000);
        QTest::qWait(500);
        QCOMPARE(::kill(pid_t(p.processId()), SIGTERM), 0);
        const Outcome o(finish_fwu(p, 30000));
        expect_failed_backup(o, "Выполнение прервано: ");
        QCOMPARE(o.lastLine(), QString("Выполнение прервано: не скопировано: файлы и настройки "
                                       "устройства; резервная копия не создана."));
        QCOMPARE(o.result["outcome"].toString(), QString("cancelled"));
        QVERIFY(o.questions.isEmpty());
    }

    // A controller that serves one session at a time and takes seconds for a reply: the
    // session's own time-out decides, no second connection is tried meanwhile.
    void oneSessionAtATimeWithSlowReplies()
    {
        device->oneAtATime = true;
        device->pauseOnce["RETR"] = 5000;
        QVERIFY(start_device());
        const Outcome o = backup();
        expect_complete_backup(o, device->files);
        QCOMPARE(device->sessions(), 1);
    }

    // A log the device writes meanwhile is bigger than listed: whole. A file cut short (226
    // after a tenth, the server's SIZE says more): named with what came, the backup fails.
    void grownAndCutFiles()
    {
        device->files["events/run.log"] = QByteArray(33, 'l');
        device->retrBytes["events/run.log"] = QByteArray(88, 'L');
        QVERIFY(start_device());
        QMap<QByteArray, QByteArray> grown = device->files;
        grown["events/run.log"] = QByteArray(88, 'L');
        expect_complete_backup(backup(), grown);

        device->stop();
        device = std::make_unique<ScriptedDevice>();
        device->files = controller_files();
        device->files["big.bin"] = QByteArray(10000, 'b');
        device->retrBytes["big.bin"] = QByteArray(1000, 'b');
        QDir(out_dir()).removeRecursively();
        QVERIFY(start_device());
        const Outcome o = backup();
        expect_failed_backup(o);
        QVERIFY2(o.red.contains("Ошибка записи/чтения файла: /big.bin. Файл получен не "
                                "полностью: 1000 из 10000 байт."),
                 qPrintable(o.red.join("\n")));
        QCOMPARE(o.questions, QStringList{"Ошибка FTP: не скопировано файлов: 1 (big.bin)."});
    }

    // A link to a file comes as the file; a link to a folder is named and not followed.
    void linksToAFileAndToAFolder()
    {
        device->files["logs/2027.log"] = "the journal";
        device->links["current.log"] = "logs/2027.log";
        device->links["web"] = "www";
        QVERIFY(start_device());
        const Outcome o = backup();
        QMap<QByteArray, QByteArray> want = device->files;
        want["current.log"] = "the journal";
        expect_complete_backup(o, want);
        QCOMPARE(o.red, QStringList{"Ссылка на каталог не копируется: /web -> www"});
    }

    // A link that leads nowhere is named, and the backup is not called complete.
    void brokenLinkIsNamed()
    {
        device->links["broken"] = "nowhere";
        QVERIFY(start_device());
        const Outcome o = backup();
        expect_failed_backup(o);
        QVERIFY2(o.red.contains("Ошибка записи/чтения файла: /broken. Ответ сервера: 550 Failed "
                                "to open file."),
                 qPrintable(o.red.join("\n")));
        QCOMPARE(o.questions, QStringList{"Ошибка FTP: не скопировано файлов: 1 (broken)."});
    }

    // MS-DOS names keep the blanks they begin with.
    void dosNamesWithLeadingBlanks()
    {
        device->dialect = iis_line;
        device->files["  lead.txt"] = "two blanks";
        device->files[" sp dir/x.txt"] = "in a folder with a blank";
        QVERIFY(start_device());
        expect_complete_backup(backup(), device->files);
        QCOMPARE(device->count("RETR   lead.txt"), 1);
    }

    // The device takes longer than the session's time-out to confirm an upload (it writes
    // flash): the wait after the last byte allows for it.
    void slowConfirmationAfterAnUpload()
    {
        device->pauseOnce["STOR"] = 11000;
        QVERIFY(start_device());
        const Outcome o = install_web(false);
        QVERIFY2(o.run.code == 0, qPrintable(o.text()));
        QCOMPARE(o.lastLine(), QString("Загрузка завершена."));
        QVERIFY2(o.red.isEmpty(), qPrintable(o.red.join("\n")));
        QCOMPARE(device->tree().value("www/index.html"), QByteArray("<html>new</html>"));
        QCOMPARE(device->tree().value("www/css/main.css"), QByteArray("body{color:red}"));
    }

    // A refused download names the device's file and the server's reason, never the local
    // temporary file.
    void refusedDownloadNamesTheDevicesFile()
    {
        device->files["www/locked.bin"] = "secret";
        device->retrRefused["www/locked.bin"] = "550 Permission denied.";
        QVERIFY(start_device());
        const Outcome o = backup();
        expect_failed_backup(o);
        QVERIFY2(o.red.contains("Ошибка записи/чтения файла: /www/locked.bin. Ответ сервера: 550 "
                                "Permission denied."),
                 qPrintable(o.red.join("\n")));
        QVERIFY2(!o.run.out.contains("/temp/"), qPrintable(o.run.out));
    }

    // The connection goes in the middle: its line comes before the run's last line, nothing
    // after it.
    void droppedConnectionLineBeforeTheLastLine()
    {
        device->dropOn = "RETR";
        QVERIFY(start_device());
        const Outcome o = backup();
        expect_failed_backup(o);
        const QString lost = "Подключения по FTP разъединилось. Проверьте соединение с "
                             "устройством и попробуйте повторить.";
        QVERIFY2(o.red.contains(lost), qPrintable(o.text()));
        QCOMPARE(o.lines.filter("Загрузка завершена").size(), 1);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliFtpServers)

#include "test_cli_ftp_servers.moc"
