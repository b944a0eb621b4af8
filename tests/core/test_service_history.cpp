// The service history's file: records appended whole and private, a line cut off by a killed
// run skipped with a note (and the records after it read), two processes appending at once
// without mixing their lines; the filters, the columns and the report's HTML; the parts and
// the command of a plan.

#include "job_command.h"
#include "package_layout.h"
#include "private_files.h"
#include "run_record.h"
#include "service_history.h"
#include "service_report.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Tests the history file by appending records and reading them back, both through read_history()
// and as raw bytes, then the filters, the HTML report and the naming of a plan's parts and
// command. The sample records come from record(), which leaves out the key of an empty serial,
// host or padding, so tests can tell an absent value from an empty one. The file tests share one
// path in a directory that lives as long as the test object; init() therefore removes the file
// before each test. The filter, report and plan tests mostly work on objects in memory.
QJsonObject record(const QString &id, const QString &serial, const QString &host,
                   const QString &padding = QString())
{
    QJsonObject device;
    if (!serial.isEmpty())
        device["usb_serial"] = serial;
    if (!host.isEmpty())
        device["address"] = host;
    QJsonObject r{{"id", id},
                  {"start", "2027-01-03T10:00:00.000+00:00"},
                  {"end", "2027-01-03T10:01:00.000+00:00"},
                  {"command", "backup"},
                  {"device", device},
                  {"outcome", "done"},
                  {"last_line", "Загрузка завершена."}};
    if (!padding.isEmpty())
        r["padding"] = padding;
    return r;
}

int mode_of(const QString &path)
{
    // lstat() looks at a link itself and not at its target. The mask drops the file type and keeps
    // the permission bits with setuid, setgid and sticky; -1 stands for a failed call and matches
    // no mode.
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QByteArray read_all(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened gives the same empty array as an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestServiceHistory : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString path;

private slots:
    void init()
    {
        path = dir.path() + "/history.jsonl";
        // Removes a link itself and not what it points to. The result is ignored, as there is
        // often no file yet.
        QFile::remove(path);
    }

    void appendedAndRead()
    {
        QString error;
        QVERIFY(append_history_record(path, record("a", "S1", "127.0.0.2"), &error));
        QVERIFY(append_history_record(path, record("b", "", "127.0.0.3"), &error));
        // The append created the file, so it must be readable and writable by its owner alone.
        QCOMPARE(mode_of(path), 0600);
        const QByteArray bytes = read_all(path);
        // Two records make two line ends, so the JSON of a record must hold no raw newline of its
        // own.
        QCOMPARE(bytes.count('\n'), 2);
        QVERIFY(bytes.endsWith('\n'));
        const HistoryRead read = read_history(path);
        QVERIFY(read.notes.isEmpty());
        QCOMPARE(read.records.size(), 2);
        // Compares the whole object, so a key lost, added or changed on the way through the file
        // is caught.
        QCOMPARE(read.records[0], record("a", "S1", "127.0.0.2"));
        QCOMPARE(read.records[1]["id"].toString(), QString("b"));
    }

    // A file that exists keeps its rights: it is not the program's to change.
    void existingFileKeepsItsMode()
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // chmod() is not subject to the umask, so the mode is exactly 0640. It differs from the
        // 0600 of a new file, so a mode set again by the append would show.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
        QString error;
        QVERIFY(append_history_record(path, record("a", "", ""), &error));
        QCOMPARE(mode_of(path), 0640);
        QCOMPARE(read_history(path).records.size(), 1);
    }

    // Under sudo the file that root creates in the user's data folder is given to the user; one
    // that exists is not.
    void givenToTheSudoUser()
    {
        QStringList given;
        // Stands in for the real chown, which would need root. It notes the file name and the ids
        // and returns 0 for success.
        set_chown_function([&given](const QString &p, uid_t uid, gid_t gid) {
            given << QString("%1 %2:%3").arg(QFileInfo(p).fileName()).arg(uid).arg(gid);
            return 0;
        });
        set_data_owner(DataOwner{true, 1234, 5678});
        QString error;
        const bool first = append_history_record(path, record("a", "", ""), &error);
        const bool second = append_history_record(path, record("b", "", ""), &error);
        // Both settings are put back before the first check, because a failed QVERIFY returns at
        // once. The lambda would then outlive the list it holds by reference, and later tests
        // would run with this owner.
        set_data_owner(DataOwner{});
        set_chown_function({});
        QVERIFY(first && second);
        // One entry for two appends: the first created the file, the second found it there.
        QCOMPARE(given, QStringList{"history.jsonl 1234:5678"});
    }

    // A link in the file's place is not followed, for writing or for reading.
    void linkRefused()
    {
        const QString target = dir.path() + "/elsewhere";
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("untouched\n");
        t.close();
        // On Unix this makes a symbolic link at the path where the history is expected.
        QVERIFY(QFile::link(target, path));
        QString error;
        QVERIFY(!append_history_record(path, record("a", "", ""), &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(read_all(target), QByteArray("untouched\n"));
        const HistoryRead read = read_history(path);
        // A link is reported as an error, unlike a file that does not exist, which
        // missingIsEmpty() expects without one.
        QVERIFY(!read.error.isEmpty());
        QVERIFY(read.records.isEmpty());
        QFile::remove(path);
    }

    void missingIsEmpty()
    {
        const HistoryRead read = read_history(path);
        // A history not yet begun is an ordinary state: the flag tells it from a file that is
        // there but holds no records.
        QVERIFY(read.missing);
        QVERIFY(read.error.isEmpty());
        QVERIFY(read.records.isEmpty());
    }

    // A killed run's line without its end: skipped with a note; the next record is written on a
    // line of its own, and read.
    void tornLastLine()
    {
        QString error;
        QVERIFY(append_history_record(path, record("a", "", ""), &error));
        {
            // The block closes the file, so the cut text is on disk before it is read back. It has
            // no newline, as if the writer had stopped in the middle of a line.
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append));
            f.write("{\"id\":\"cut\",\"start\":\"2027");
        }
        HistoryRead read = read_history(path);
        QCOMPARE(read.records.size(), 1);
        QCOMPARE(read.notes,
                 QStringList{"Строка 2 журнала работ не дописана (запуск был прерван): пропущена."});

        QVERIFY(append_history_record(path, record("b", "", ""), &error));
        read = read_history(path);
        QCOMPARE(read.records.size(), 2);
        QCOMPARE(read.records[1]["id"].toString(), QString("b"));
        QCOMPARE(read.notes.size(), 1);
        QVERIFY(read.notes[0].startsWith("Строка 2 журнала работ неполная или повреждена"));
    }

    // Two processes appending records far larger than a pipe's atomic write at once: every
    // line is one whole record.
    void twoProcessesDoNotMixLines()
    {
        const int per_process = 60;
        // With 40000 characters of padding a record is well above the 4096 bytes that Linux writes
        // to a pipe atomically.
        const QString padding(40000, QChar('x'));
        pid_t children[2];
        for (int c = 0; c < 2; ++c) {
            children[c] = ::fork();
            QVERIFY(children[c] >= 0);
            if (children[c] == 0) {
                QString error;
                bool ok = true;
                // The append stands before "&& ok", so it is carried out even after an earlier
                // failure, while ok stays false once it has become so.
                for (int i = 0; i < per_process; ++i)
                    ok = append_history_record(
                             path, record(QString("%1-%2").arg(c).arg(i), "", "", padding),
                             &error) &&
                         ok;
                ::_exit(ok ? 0 : 1);
            }
        }
        // Both children must have ended before the file is read. A child killed by a signal fails
        // the check as well as one that exits with 1.
        for (pid_t child : children) {
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const HistoryRead read = read_history(path);
        QVERIFY2(read.notes.isEmpty(), qPrintable(read.notes.join('\n')));
        // 2 processes with 60 records each give 120. The set of ids below also has to reach 120,
        // so no record may stand in for another.
        QCOMPARE(read.records.size(), 2 * per_process);
        QSet<QString> ids;
        for (const QJsonObject &r : read.records) {
            QCOMPARE(r["padding"].toString().size(), padding.size());
            ids << r["id"].toString();
        }
        QCOMPARE(ids.size(), 2 * per_process);
        // Counts the raw line ends too: none may be added between records that were written whole.
        QCOMPARE(read_all(path).count('\n'), 2 * per_process);
    }

    void filters()
    {
        const QList<QJsonObject> all{record("a", "S1", "127.0.0.2"), record("b", "S2", "127.0.0.2"),
                                     record("c", "", "127.0.0.3")};
        auto ids = [](const QList<QJsonObject> &list) {
            QStringList out;
            for (const QJsonObject &r : list)
                out << r["id"].toString();
            return out;
        };
        // An empty filter sets no condition, so "c", which has no serial number, is kept.
        QCOMPARE(ids(history_filtered(all, "", "")), (QStringList{"a", "b", "c"}));
        QCOMPARE(ids(history_filtered(all, "S2", "")), QStringList{"b"});
        QCOMPARE(ids(history_filtered(all, "", "127.0.0.2")), (QStringList{"a", "b"}));
        QCOMPARE(ids(history_filtered(all, "S1", "127.0.0.3")), QStringList());
        QCOMPARE(ids(history_filtered(all, "S", "")), QStringList()); // whole numbers only
        QCOMPARE(history_record(all, "c")["device"].toObject()["address"].toString(),
                 QString("127.0.0.3"));
        // An unknown id gives an empty object.
        QVERIFY(history_record(all, "x").isEmpty());
    }

    // The report names what a person signs for; texts from the device are shown, never taken as
    // markup.
    void reportHtml()
    {
        // The serial number carries markup on purpose. The report must show it as
        // "SN&lt;b&gt;1&lt;/b&gt;".
        QJsonObject r = record("20270103-100000-beef", "SN<b>1</b>", "127.0.0.2");
        QJsonObject device = r["device"].toObject();
        device["device_type"] = 32;
        device["device_name"] = "Tovra PLC-32";
        device["modification"] = 1;
        r["device"] = device;
        r["command"] = "install";
        r["operator"] = "ivanov";
        // The heading expected below names only the system software and the web interface: the
        // backup and the leave step are not among the things installed.
        r["parts"] = QJsonArray{"backup_files", "system", "web", "leave"};
        r["before"] = QJsonObject{{"system", QJsonObject{{"state", "read"}, {"version", "32.1.1.2"}}}};
        r["after"] = QJsonObject{{"system", QJsonObject{{"state", "read"}, {"version", "32.1.1.3"}}}};
        r["package"] = QJsonObject{{"name", "pkg.zip"}, {"path", "/p/pkg.zip"}, {"sha256", "ab12"}};
        r["backups"] = QJsonArray{QJsonObject{{"name", "backup_03.01.2027_10-00.zip"},
                                              {"path", "/b/backup_03.01.2027_10-00.zip"},
                                              {"sha256", "cd34"}}};
        // Only the first step has a count, 2, and is expected as "выполнено (попыток: 2)". The
        // second has no "attempts" key and is expected as not carried out.
        r["jobs"] = QJsonArray{QJsonObject{{"title", "запись компонента system_app"},
                                           {"result", "done"}, {"attempts", 2}},
                               QJsonObject{{"title", "перезагрузка устройства"},
                                           {"result", "not_run"}}};
        const QString html = service_report_html(r);
        for (const char *want :
             {"Протокол работ", "20270103-100000-beef", "SN&lt;b&gt;1&lt;/b&gt;", "127.0.0.2",
              "Tovra PLC-32 (32)", "ivanov", "Установка: системное ПО, web-интерфейс (pkg.zip)",
              "32.1.1.2", "32.1.1.3", "ab12", "backup_03.01.2027_10-00.zip", "cd34",
              "Выполнено", "выполнено (попыток: 2)", "не выполнялось"})
            QVERIFY2(html.contains(QString::fromUtf8(want)), want);
        QVERIFY(!html.contains("SN<b>"));
        QCOMPARE(history_versions(r), QString("32.1.1.2 → 32.1.1.3"));
        // This text is plain, not HTML, so the serial number keeps its raw markup here; escaping
        // belongs to the report.
        QCOMPARE(history_device(r), QString("S/N SN<b>1</b>; 127.0.0.2; Tovra PLC-32, мод. 1"));
    }

    // A run that did not begin, written by the writer of such runs: its file named as chosen
    // (no checksum of a file that is not there), the reason beside its last line, no step;
    // one that met no device after a step had been done reads as work done.
    void reportOfARunThatDidNotBegin()
    {
        RefusedRun refused;
        refused.command = "install";
        // Never created, so the record can give the file's name but no checksum, and the report
        // says that it was not computed.
        refused.file = dir.path() + "/missing.zip";
        refused.host = "127.0.0.2";
        refused.reasons = QStringList{"Запись по USB не подтверждена пользователем.",
                                      "Установка не начата: устройство не затронуто."};
        QString error;
        QVERIFY2(record_refused_run(path, refused, &error), qPrintable(error));
        const HistoryRead read = read_history(path);
        QCOMPARE(read.records.size(), 1);
        const QJsonObject r = read.records[0];
        QCOMPARE(r["outcome"].toString(), QString("refused"));
        // The last reason becomes the record's last line, so the order of the reasons matters.
        QCOMPARE(r["last_line"].toString(), refused.reasons.last());
        QCOMPARE(r["package"].toObject()["name"].toString(), QString("missing.zip"));
        QVERIFY(!r["package"].toObject().contains("sha256"));
        QCOMPARE(r["device"].toObject()["address"].toString(), QString("127.0.0.2"));
        QCOMPARE(r["jobs"].toArray().size(), 0);
        const QString html = service_report_html(r);
        for (const char *want :
             {"Работа (не начата)", "Выбранный файл", "Причина",
              "Запись по USB не подтверждена пользователем.", "не вычислена (файл не прочитан)"})
            QVERIFY2(html.contains(QString::fromUtf8(want)), want);
        QVERIFY(!html.contains("Установлено из"));

        // A changed copy of the refused record: the outcome "no_device" alone would not show
        // whether work was done.
        QJsonObject met_none = r;
        met_none["outcome"] = "no_device";
        // The one finished step decides: the report now speaks of work carried out and of the file
        // installed from, though the next step failed.
        met_none["jobs"] = QJsonArray{
            QJsonObject{{"title", "копирование файлов"}, {"result", "done"}},
            QJsonObject{{"title", "запись компонента system_app"}, {"result", "failed"}}};
        const QString worked = service_report_html(met_none);
        QVERIFY(worked.contains("Выполненные работы"));
        QVERIFY(worked.contains("Установлено из"));
        QVERIFY(!worked.contains("Работа (не начата)"));
    }

    void planPartsAndCommand_data()
    {
        QTest::addColumn<JobList>("plan");
        QTest::addColumn<QStringList>("parts");
        QTest::addColumn<QString>("command");
        const Job files{JobCommand::DownloadFtpDir, "/d"};
        const Job flash{JobCommand::DownloadDfu, "/d/firmware/system_app/"};
        const Job zip{JobCommand::ZipBackup, ""};
        const Job leave{JobCommand::LeaveDfu, ""};
        // Four jobs give three parts: packing the zip adds none. Reading the system_app folder
        // from the device is named "backup_system", apart from the copied files.
        QTest::newRow("backup") << JobList{files, flash, zip, leave}
                                << QStringList{"backup_files", "backup_system", "leave"}
                                << "backup";
        // The plan begins with a backup, yet the command is "install": jobs that write to the
        // device outweigh those that read from it. The parts keep the order of the jobs.
        QTest::newRow("installation")
            << JobList{files, zip, {JobCommand::UploadDfuDir, PackageLayout::SystemApp},
                       {JobCommand::UploadDfuDir, PackageLayout::UserApp}, leave,
                       {JobCommand::UploadFtpRoot, ""}, {JobCommand::UploadSettings, ""}}
            << QStringList{"backup_files", "system", "app", "leave", "web", "settings"}
            << "install";
        // The same job command as in an installation; only its folder argument makes it an erase.
        QTest::newRow("erase")
            << JobList{{JobCommand::UploadDfuDir, PackageLayout::SystemAppErase}, leave}
            << QStringList{"erase_system", "leave"} << "erase";
        QTest::newRow("image") << JobList{{JobCommand::UploadDfuFile, "/x/a.dfu"}, leave}
                               << QStringList{"image", "leave"} << "install";
        // Leaving names the command only when the plan has nothing else; in the rows above it is
        // just the last part or one in between.
        QTest::newRow("leave") << JobList{leave} << QStringList{"leave"} << "leave";
    }

    void planPartsAndCommand()
    {
        QFETCH(JobList, plan);
        QFETCH(QStringList, parts);
        QFETCH(QString, command);
        QCOMPARE(plan_parts(plan), parts);
        QCOMPARE(plan_command(plan), command);
    }

    // The operator is the user who called sudo where there is one.
    void operatorUnderSudo()
    {
        // qgetenv() gives a null array for an unset variable and an empty one for a variable set
        // to nothing. The isNull() check at the end therefore restores the variable only if it was
        // set.
        const QByteArray saved = qgetenv("SUDO_USER");
        qputenv("SUDO_USER", "operator");
        QCOMPARE(history_operator(), QString("operator"));
        qunsetenv("SUDO_USER");
        // Without the variable another, non-empty name must be found. That it differs from
        // "operator" shows that the earlier answer was not kept.
        QVERIFY(!history_operator().isEmpty());
        QVERIFY(history_operator() != "operator");
        if (!saved.isNull())
            qputenv("SUDO_USER", saved);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestServiceHistory)
#include "test_service_history.moc"
