// The service history of tovra-fwu against both stand-ins: the record of a backup, of an
// installation, of one refused before the device was touched and of a run killed on its way;
// tovra-fwu history with its filters, --json and the "Протокол работ" as HTML and PDF.

#include "cli_bed.h"
#include "data_paths.h"
#include "service_history.h"
#include "settings_fixture.h"
#include "test_main.h"
#include "usb_lock.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

using namespace cli_bed;

namespace {

const char *const serial = "3276387E3436"; // the sample controller's, on USB
// A system image bound for the application's place, and a record cut off after its start.
const char *const misplaced = "{\"upload_config\": {\"index_command\": \"0x08008000\"}}";
const char *const cut_record = "{\"id\":\"20270101-000000-dead\",\"start\":\"2027-01-01T00:00";

QString sha256_of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

QStringList results_of(const QJsonObject &record)
{
    QStringList out;
    for (const QJsonValue &j : record["jobs"].toArray())
        out << j.toObject()["command"].toString() + "=" + j.toObject()["result"].toString();
    return out;
}

// The text of a PDF as pdftotext reads it.
QString pdf_text(const QString &pdf)
{
    const QString tool = QStandardPaths::findExecutable("pdftotext");
    if (tool.isEmpty())
        return QString();
    QProcess p;
    p.start(tool, {"-layout", pdf, "-"});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

class TestCliHistory : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;
    QString package;

    QString history() const { return history_file_in(data); }

    QList<QJsonObject> records()
    {
        const HistoryRead read = read_history(history());
        return read.records;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
        package = files.path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
    }

    void init()
    {
        fresh();
        QFile::remove(history());
    }

    void cleanup() { clear(); }

    // A whole backup: one record with the device as the run met it over USB and the network,
    // its system software, the archive and its SHA-256, every step done; the file private.
    void backupRecord()
    {
        QVERIFY(controller->start(&usb));
        const Run r = fwu({"backup"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);

        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(history()).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), 0600);
        const QList<QJsonObject> all = records();
        QCOMPARE(all.size(), 1);
        const QJsonObject rec = all[0];
        QCOMPARE(rec["command"].toString(), QString("backup"));
        QCOMPARE(rec["outcome"].toString(), QString("done"));
        QCOMPARE(rec["last_line"].toString(), QString("Загрузка завершена."));
        QCOMPARE(rec["program"].toObject()["name"].toString(), QString("tovra-fwu"));
        QCOMPARE(rec["operator"].toString(), history_operator());
        const QJsonObject device = rec["device"].toObject();
        QCOMPARE(device["usb_serial"].toString(), QString(serial));
        QCOMPARE(device["address"].toString(), QString(device_address));
        QCOMPARE(device["device_type"].toInt(), 32);
        QCOMPARE(device["device_name"].toString(), QString("Tovra PLC-32"));
        const QJsonObject before = rec["before"].toObject()["system"].toObject();
        QCOMPARE(before["state"].toString(), QString("read"));
        QCOMPARE(before["version"].toString(), QString("32.1.1.2"));
        QCOMPARE(before["revision"].toString(), QString("0x1a2b"));
        // A backup changes nothing.
        QCOMPARE(rec["after"].toObject(), rec["before"].toObject());
        const QJsonArray backups = rec["backups"].toArray();
        QCOMPARE(backups.size(), 1);
        QCOMPARE(backups[0].toObject()["path"].toString(), archives[0]);
        QCOMPARE(backups[0].toObject()["sha256"].toString(), sha256_of(archives[0]));
        QVERIFY(!rec.contains("package"));
        QCOMPARE(results_of(rec), (QStringList{"download_ftp_dir=done", "save_settings=done",
                                               "download_dfu=done", "zip_backup=done",
                                               "leave_dfu=done"}));
        QVERIFY(QDateTime::fromString(rec["start"].toString(), Qt::ISODateWithMs) <=
                QDateTime::fromString(rec["end"].toString(), Qt::ISODateWithMs));
    }

    // The whole package: its name and SHA-256, the parts, the system software before and after,
    // the backup made first.
    void installRecord()
    {
        QVERIFY(controller->start(&usb));
        const Run r = fwu({"install", package, "--yes", "--config", "overwrite"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const QList<QJsonObject> all = records();
        QCOMPARE(all.size(), 1);
        const QJsonObject rec = all[0];
        QCOMPARE(rec["command"].toString(), QString("install"));
        QCOMPARE(rec["outcome"].toString(), QString("done"));
        const QJsonObject pkg = rec["package"].toObject();
        QCOMPARE(pkg["name"].toString(), QString("tovra-plc32-1.1.3.zip"));
        QCOMPARE(pkg["path"].toString(), package);
        QCOMPARE(pkg["sha256"].toString(), sha256_of(package));
        QStringList parts;
        for (const QJsonValue &p : rec["parts"].toArray())
            parts << p.toString();
        for (const char *part : {"system", "app", "web", "settings", "backup_files"})
            QVERIFY2(parts.contains(part), qPrintable(parts.join(',')));
        QCOMPARE(rec["before"].toObject()["system"].toObject()["version"].toString(),
                 QString("32.1.1.2"));
        QCOMPARE(rec["after"].toObject()["system"].toObject()["version"].toString(),
                 QString("32.1.1.3"));
        QCOMPARE(rec["device"].toObject()["usb_serial"].toString(), QString(serial));
        const QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);
        QCOMPARE(rec["backups"].toArray()[0].toObject()["sha256"].toString(),
                 sha256_of(archives[0]));
        // The leaves between the steps over USB have nothing to do once the device runs.
        for (const QString &job : results_of(rec))
            QVERIFY2(job.endsWith("=done") || job == "leave_dfu=not_needed",
                     qPrintable(results_of(rec).join(' ')));
        QVERIFY(results_of(rec).contains("upload_dfu_dir=done"));
        QVERIFY(results_of(rec).contains("leave_dfu=done"));
        QVERIFY(results_of(rec).contains("leave_dfu=not_needed"));
        QVERIFY(results_of(rec).contains("restart_device=done"));

        // Without a backup the compatibility check's read of the flash tells the version before.
        QVERIFY(fwu({"install", package, "--yes", "--config", "overwrite", "--no-backup",
                     "--only", "system"})
                    .code == 0);
        const QJsonObject again = records().value(1);
        QCOMPARE(again["before"].toObject()["system"].toObject()["version"].toString(),
                 QString("32.1.1.3"));
        QCOMPARE(again["parts"].toArray(), (QJsonArray{"system", "leave"}));
        QCOMPARE(again["backups"].toArray().size(), 0);
        QCOMPARE(again["device"].toObject()["usb_serial"].toString(), QString(serial));
    }

    // Refused by the plan's check before the device is touched: a record all the same, every
    // step "not_run", nothing learned of the device over USB.
    void refusedInstallRecord()
    {
        QVERIFY(controller->start(&usb));
        QDir().mkpath(files.path() + "/refused");
        const QString image = files.path() + "/refused/system.bin";
        QVERIFY(write_text(image, sc::package_system_software()));
        QVERIFY(write_text(files.path() + "/refused/params.json",
                           misplaced));
        const Run r = fwu({"install", image, "--yes", "--no-backup"});
        QVERIFY2(r.code == 3, qPrintable(r.out + r.err));
        const QList<QJsonObject> all = records();
        QCOMPARE(all.size(), 1);
        const QJsonObject rec = all[0];
        QCOMPARE(rec["outcome"].toString(), QString("refused"));
        QCOMPARE(rec["command"].toString(), QString("install"));
        QCOMPARE(rec["last_line"].toString(),
                 QString("Установка не начата: устройство не затронуто."));
        QCOMPARE(rec["package"].toObject()["name"].toString(), QString("system.bin"));
        QCOMPARE(rec["package"].toObject()["sha256"].toString(), sha256_of(image));
        QVERIFY(!rec["failed"].toArray().isEmpty());
        QVERIFY(!results_of(rec).isEmpty());
        for (const QString &job : results_of(rec))
            QVERIFY2(job.endsWith("=not_run"), qPrintable(job));
        QVERIFY(!rec["device"].toObject().contains("usb_serial"));
        QVERIFY(!rec.contains("before"));
        QCOMPARE(rec["backups"].toArray().size(), 0);
    }

    // A run killed on its way leaves no record; a line cut off (as a kill in the middle of the
    // record's write leaves it) is skipped with a note, and the records after it still read.
    void killedRun()
    {
        QVERIFY(controller->start(&usb));
        QVERIFY(fwu({"backup", "--files-only"}).code == 0);
        // Killed while it waits for USB, which this process holds: its files are copied, its
        // record not yet written.
        UsbLock other(data + "/usb.lock");
        QVERIFY(other.tryLock());
        QProcess killed;
        start_fwu(killed, {"backup", "--usb-wait", "60"});
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains("ожидание до 60 с.") && t.elapsed() < 30000) {
            killed.waitForReadyRead(200);
            out += killed.readAllStandardOutput();
        }
        QVERIFY2(out.contains("ожидание до 60 с."), out.constData());
        ::kill(pid_t(killed.processId()), SIGKILL);
        killed.waitForFinished(10000);
        QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        QCOMPARE(records().size(), 1);
        {
            QFile f(history());
            QVERIFY(f.open(QIODevice::Append));
            f.write(cut_record);
        }
        HistoryRead read = read_history(history());
        QCOMPARE(read.records.size(), 1);
        QCOMPARE(read.notes.size(), 1);
        QVERIFY2(read.notes[0].contains("не дописана"), qPrintable(read.notes[0]));

        // The next run's record is a line of its own after the cut one.
        QVERIFY(fwu({"backup", "--files-only"}).code == 0);
        read = read_history(history());
        QCOMPARE(read.records.size(), 2);
        QCOMPARE(read.notes.size(), 1);
        QCOMPARE(read.records[1]["outcome"].toString(), QString("done"));

        const Run listed = fwu({"history"});
        QCOMPARE(listed.code, 0);
        QCOMPARE(listed.lines().size(), 2);
        QVERIFY2(listed.err.contains("Строка 2 журнала работ"), qPrintable(listed.err));
        QString error;
        const QList<QJsonObject> objects = fwu({"history", "--json"}).objects(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(of_type(objects, "note").size(), 1);
        QCOMPARE(of_type(objects, "record").size(), 2);
    }

    // A password set for the run, and the stored one: in no record, whether the run succeeded
    // or failed.
    void noPassword()
    {
        const QString stored = "Stored-Secret-5591";
        const QString wrong = "Wr0ng-Secret-4711";
        {
            SettingsAdapter s;
            s.FTP_password = stored;
            s.save_settings();
        }
        QVERIFY(controller->start(nullptr, device_address, {"--password", stored}));
        QVERIFY(fwu({"backup", "--files-only"}).code == 0);
        QVERIFY(write_secret(files.path() + "/password", wrong.toUtf8() + "\n"));
        QCOMPARE(fwu({"backup", "--files-only", "--password-file", files.path() + "/password"})
                     .code,
                 1);
        const QList<QJsonObject> all = records();
        QCOMPARE(all.size(), 2);
        QCOMPARE(all[0]["outcome"].toString(), QString("done"));
        // The login refused, and no one to answer the retry question.
        QCOMPARE(all[1]["outcome"].toString(), QString("no_one_to_ask"));
        const QString text = read_text(history());
        QVERIFY(!text.contains(stored));
        QVERIFY(!text.contains(wrong));
        const Run listed = fwu({"history", "--json"});
        QVERIFY(!listed.out.contains(stored) && !listed.out.contains(wrong));
    }

    // --host and --device pick one device's records; --json gives every record as an object
    // and a result with their number.
    void filtersAndJson()
    {
        QVERIFY(controller->start(&usb));
        QVERIFY(fwu({"backup"}).code == 0);
        Controller other;
        QVERIFY(other.start(nullptr, "127.0.0.3"));
        QVERIFY(fwu({"backup", "--files-only", "--host", "127.0.0.3"}).code == 0);
        QCOMPARE(records().size(), 2);

        auto listed = [](const QStringList &args, int *count) {
            QString error;
            const QList<QJsonObject> objects = fwu(QStringList{"history", "--json"} + args)
                                                   .objects(&error);
            QStringList hosts;
            for (const QJsonObject &o : of_type(objects, "record"))
                hosts << o["device"].toObject()["address"].toString();
            const QList<QJsonObject> results = of_type(objects, "result");
            *count = results.size() == 1 ? results[0]["count"].toInt(-1) : -1;
            return hosts;
        };
        int count = 0;
        QCOMPARE(listed({}, &count), (QStringList{device_address, "127.0.0.3"}));
        QCOMPARE(count, 2);
        QCOMPARE(listed({"--host", "127.0.0.3"}, &count), QStringList{"127.0.0.3"});
        QCOMPARE(count, 1);
        QCOMPARE(listed({"--device", serial}, &count), QStringList{device_address});
        QCOMPARE(listed({"--device", "NO-SUCH-SERIAL"}, &count), QStringList());
        QCOMPARE(count, 0);
        const Run plain = fwu({"history", "--host", "127.0.0.3"});
        QCOMPARE(plain.code, 0);
        QCOMPARE(plain.lines().size(), 1);
        QVERIFY(plain.lines()[0].contains("127.0.0.3"));
        QVERIFY(plain.lines()[0].contains("Резервная копия"));
        QCOMPARE(fwu({"history", "--device", serial, "--host", "127.0.0.3"}).code, 2);
    }

    // "Протокол работ" of one run: HTML with the device, the operator, the versions, the backup
    // and its SHA-256, the outcome; the same as PDF, a valid file with the same text.
    void report()
    {
        QVERIFY(controller->start(&usb));
        QVERIFY(fwu({"install", package, "--yes", "--config", "overwrite"}).code == 0);
        const QJsonObject rec = records().value(0);
        const QString id = rec["id"].toString();
        const QString archive = zips_in(data + "/backup").value(0);
        QVERIFY(!archive.isEmpty());
        const QStringList expected{"Протокол работ", id, serial, device_address, "Tovra PLC-32",
                                   history_operator(), "tovra-plc32-1.1.3.zip", "32.1.1.2",
                                   "32.1.1.3", QFileInfo(archive).fileName(),
                                   sha256_of(archive), sha256_of(package), "Выполнено"};

        const QString html = files.path() + "/report.html";
        Run r = fwu({"history", "--report", id, "--out", html});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const QString text = read_text(html);
        for (const QString &want : expected)
            QVERIFY2(text.contains(want), qPrintable(want));

        const QString pdf = files.path() + "/report.pdf";
        r = fwu({"history", "--report", id, "--out", pdf});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QFile f(pdf);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(bytes.startsWith("%PDF-1."));
        QVERIFY(bytes.trimmed().endsWith("%%EOF"));
        QVERIFY(bytes.contains("/Type /Page"));
        QVERIFY(bytes.contains("/Type /Catalog"));
        const QString shots = qEnvironmentVariable("TOVRA_SHOTS");
        if (!shots.isEmpty()) {
            QFile::remove(shots + "/report_install.pdf");
            QFile::copy(pdf, shots + "/report_install.pdf");
        }
        const QString pdf_words = pdf_text(pdf);
        QVERIFY2(!pdf_words.isEmpty(), "pdftotext (poppler-utils) is needed: ./do deps");
        for (const QString &want : expected)
            QVERIFY2(pdf_words.contains(want), qPrintable(want + "\n" + pdf_words));

        r = fwu({"history", "--report", "no-such-id", "--out", html});
        QCOMPARE(r.code, 1);
        QVERIFY(r.err.contains("no-such-id"));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliHistory)
#include "test_cli_history.moc"
