// The service history of runs that never began: refused before the first job (several devices
// on USB, a boot loader plan without --yes, a file that is missing or no package, no device on
// the network) or ended there by another process's hold on USB. Each leaves one record with
// what was tried, the device as far as known and why; nothing reaches the device. Usage errors
// of the command line are no runs and leave none.

#include "cli_bed.h"
#include "data_paths.h"
#include "service_history.h"
#include "settings_fixture.h"
#include "test_main.h"
#include "usb_lock.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <unistd.h>

using namespace cli_bed;

namespace {

const char *const serial = "3276387E3436"; // the sample controller's, on USB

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

QStringList reasons_of(const QJsonObject &record)
{
    QStringList out;
    for (const QJsonValue &v : record["failed"].toArray())
        out << v.toString();
    return out;
}

// No DFU class request (DNLOAD, UPLOAD, DETACH, ...) reached the device: the presence monitor's
// standard reads of its descriptors at most.
bool nothing_asked(const usbsim::SimDevice &d, QString *first)
{
    for (const usbsim::LoggedRequest &req : d.requests())
        if (req.kind == usbsim::LoggedRequest::Kind::Control &&
            (req.setup.bmRequestType & 0x60) != 0) {
            *first = QString::fromStdString(usbsim::describe(req));
            return false;
        }
    return true;
}

bool answers_on_network(const char *address)
{
    QTcpSocket s;
    s.connectToHost(address, 21);
    const bool up = s.waitForConnected(300);
    s.abort();
    return up;
}

} // namespace

class TestCliHistoryRefusals : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;
    QString package;

    QString history() const { return history_file_in(data); }

    QList<QJsonObject> records() { return read_history(history()).records; }

    // The one record of the last command; fails the test otherwise.
    QJsonObject only_record()
    {
        const QList<QJsonObject> all = records();
        if (all.size() != 1)
            qWarning("%d records in the history", int(all.size()));
        return all.size() == 1 ? all[0] : QJsonObject();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
        package = files.path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
        QVERIFY(write_text(files.path() + "/notes.txt", "not a package\n"));
        QVERIFY(write_text(files.path() + "/damaged.zip", "PK\x03\x04 cut off here"));
        QVERIFY(write_text(files.path() + "/system.dfu",
                           sc::dfuse_file(sc::flash_base, sc::system_software(1, 3, 1))));
    }

    void init()
    {
        fresh();
        QFile::remove(history());
    }

    void cleanup() { clear(); }

    // A file that cannot be used, or no device where the files are read: refused before the
    // device is touched, one record naming the command, the file (its SHA-256 when it could be
    // read), the address meant and the reason; no step planned, nothing sent.
    void refusedBeforeAnyStep_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("file");    // the package named, "" for none
        QTest::addColumn<QString>("address"); // the device's address in the record
        QTest::addColumn<QString>("reason");  // the start of the record's last reason
        QTest::newRow("install: no such file")
            << QStringList{"install", "@/missing.zip", "--yes"} << 1 << "refused"
            << "install"
            << "missing.zip" << device_address << "Файл не найден: ";
        QTest::newRow("install: no package")
            << QStringList{"install", "@/notes.txt", "--yes"} << 1 << "refused"
            << "install"
            << "notes.txt" << device_address << "Выбран неверный формат файла.";
        QTest::newRow("install: damaged package")
            << QStringList{"install", "@/damaged.zip", "--yes"} << 1 << "refused"
            << "install"
            << "damaged.zip" << device_address << "Пакет не может быть установлен.";
        QTest::newRow("erase: an image")
            << QStringList{"erase", "system", "@/system.dfu", "--yes"} << 1 << "refused"
            << "erase"
            << "system.dfu" << device_address << "Для стирания нужен пакет (.zip).";
        QTest::newRow("verify: no such file")
            << QStringList{"verify", "@/missing.zip"} << 1 << "refused"
            << "verify"
            << "missing.zip" << device_address << "Файл не найден: ";
        QTest::newRow("verify: damaged package")
            << QStringList{"verify", "@/damaged.zip"} << 1 << "refused"
            << "verify"
            << "damaged.zip" << device_address << "Пакет не может быть установлен.";
        QTest::newRow("backup of files: no device on the network")
            << QStringList{"backup", "--files-only", "--host", "127.0.0.9"} << 4 << "no_device"
            << "backup"
            << ""
            << "127.0.0.9"
            << "Устройство 127.0.0.9 не отвечает в сети.";
    }

    void refusedBeforeAnyStep()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, outcome);
        QFETCH(QString, command);
        QFETCH(QString, file);
        QFETCH(QString, address);
        QFETCH(QString, reason);
        QVERIFY(controller->start(&usb));
        const QByteArray flash = controller->flash();
        const Files device_before = read_tree(controller->net->root());
        args.replaceInStrings(QRegularExpression("^@"), files.path());
        controller->usb->clearRequests();

        const Run r = fwu(args);
        QVERIFY2(r.code == code, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        const QJsonObject rec = only_record();
        QCOMPARE(rec["outcome"].toString(), outcome);
        QCOMPARE(rec["command"].toString(), command);
        QCOMPARE(rec["program"].toObject()["name"].toString(), QString("tovra-fwu"));
        QCOMPARE(rec["operator"].toString(), history_operator());
        const QJsonObject pkg = rec["package"].toObject();
        QCOMPARE(pkg["name"].toString(), file);
        if (!file.isEmpty()) {
            const QString path = files.path() + "/" + file;
            QCOMPARE(pkg["path"].toString(), path);
            QCOMPARE(pkg["sha256"].toString(), sha256_of(path)); // "" for the missing one
        }
        QCOMPARE(rec["device"].toObject()["address"].toString(), address);
        const QStringList reasons = reasons_of(rec);
        QVERIFY2(!reasons.isEmpty() && reasons.last().startsWith(reason),
                 qPrintable(reasons.join('\n')));
        QCOMPARE(rec["last_line"].toString(), reasons.last());
        QVERIFY2(r.out.contains(reasons.last()), qPrintable(r.out));
        QCOMPARE(results_of(rec), QStringList());
        QVERIFY(!rec.contains("before"));
        QCOMPARE(rec["backups"].toArray().size(), 0);
        // The table's words for it.
        QCOMPARE(history_result(rec), outcome == "refused"
                                          ? QString("Отклонено, устройство не затронуто")
                                          : QString("Устройство не найдено"));

        QString first;
        QVERIFY2(nothing_asked(*controller->usb, &first), qPrintable(first));
        QCOMPARE(controller->flash(), flash);
        QCOMPARE(read_tree(controller->net->root()), device_before);
        QVERIFY(zips_in(data + "/backup").isEmpty());
    }

    // Several controllers on USB: refused (exit 3) without the flag before anything is planned,
    // and with it when the plan reads or writes over USB; the record says how many there were
    // and, where it was planned, every step "not_run". Neither device is asked anything.
    void severalDevices_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("planned");
        QTest::newRow("install") << QStringList{"install", "@package", "--yes"} << "install"
                                 << "tovra-plc32-1.1.3.zip" << false;
        QTest::newRow("backup") << QStringList{"backup"} << "backup"
                                << "" << false;
        QTest::newRow("install an image, allowed on the network alone")
            << QStringList{"install", "@image", "--yes", "--no-backup", "--allow-several-devices"}
            << "install"
            << "system.dfu" << true;
    }

    void severalDevices()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, command);
        QFETCH(QString, file);
        QFETCH(bool, planned);
        QVERIFY(controller->start(&usb));
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        usbsim::DeviceSpec second = usbsim::stm32f4(64);
        second.dfu.serial = "SECOND";
        usbsim::SimDevice &other = usb.add(second);
        const QByteArray flash = controller->flash();
        args.replaceInStrings("@package", package);
        args.replaceInStrings("@image", files.path() + "/system.dfu");
        controller->usb->clearRequests();
        other.clearRequests();

        const Run r = fwu(args);
        QVERIFY2(r.code == 3, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        const QJsonObject rec = only_record();
        QCOMPARE(rec["outcome"].toString(), QString("refused"));
        QCOMPARE(rec["command"].toString(), command);
        QCOMPARE(rec["package"].toObject()["name"].toString(), file);
        const QJsonObject device = rec["device"].toObject();
        QCOMPARE(device["usb_devices"].toInt(), 2);
        QVERIFY(!device.contains("usb_serial")); // which one was meant is not known
        QVERIFY2(reasons_of(rec).value(0).startsWith("Подключено более одного устройства"),
                 qPrintable(reasons_of(rec).join('\n')));
        const QStringList jobs = results_of(rec);
        QCOMPARE(jobs.isEmpty(), !planned);
        for (const QString &job : jobs)
            QVERIFY2(job.endsWith("=not_run"), qPrintable(job));
        if (planned)
            QVERIFY(jobs.contains("upload_dfu_file=not_run"));
        QVERIFY2(history_device(rec).contains("2"), qPrintable(history_device(rec)));

        QString first;
        for (const usbsim::SimDevice *d : {controller->usb, &other})
            QVERIFY2(nothing_asked(*d, &first), qPrintable(first));
        QCOMPARE(controller->flash(), flash);
        QVERIFY(zips_in(data + "/backup").isEmpty());
    }

    // Found in its boot loader and off the network, the installation that would write over USB
    // first is refused without --yes: its record holds the plan (every step "not_run"), the
    // package and the device's serial number as the presence probe found it.
    void bootloaderPlanWithoutYes()
    {
        QVERIFY(controller->start(&usb));
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        QTRY_VERIFY_WITH_TIMEOUT(!answers_on_network(device_address), 5000);
        const QByteArray flash = controller->flash();
        controller->usb->clearRequests();

        const Run r = fwu({"install", package, "--config", "overwrite"});
        QVERIFY2(r.code == 3, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        QVERIFY2(r.out.contains("повторите команду с --yes"), qPrintable(r.out));
        const QJsonObject rec = only_record();
        QCOMPARE(rec["outcome"].toString(), QString("refused"));
        QCOMPARE(rec["command"].toString(), QString("install"));
        QCOMPARE(rec["package"].toObject()["name"].toString(), QString("tovra-plc32-1.1.3.zip"));
        QCOMPARE(rec["package"].toObject()["sha256"].toString(), sha256_of(package));
        QCOMPARE(rec["device"].toObject()["usb_serial"].toString(), QString(serial));
        QCOMPARE(rec["device"].toObject()["address"].toString(), QString(device_address));
        QVERIFY2(reasons_of(rec).value(0).contains("--yes"),
                 qPrintable(reasons_of(rec).join('\n')));
        const QStringList jobs = results_of(rec);
        QVERIFY(jobs.contains("upload_dfu_dir=not_run"));
        QVERIFY(jobs.contains("download_ftp_dir=not_run"));
        for (const QString &job : jobs)
            QVERIFY2(job.endsWith("=not_run"), qPrintable(job));
        QStringList parts;
        for (const QJsonValue &p : rec["parts"].toArray())
            parts << p.toString();
        QVERIFY2(parts.contains("system"), qPrintable(parts.join(',')));

        // Its "Протокол работ" says why it did not begin.
        const QString html = files.path() + "/refused.html";
        const Run report = fwu({"history", "--report", rec["id"].toString(), "--out", html});
        QVERIFY2(report.code == 0, qPrintable(report.out + report.err));
        const QString text = read_text(html);
        QVERIFY(text.contains("Выбранный файл"));
        QVERIFY(text.contains("повторите команду с --yes"));

        QString first;
        QVERIFY2(nothing_asked(*controller->usb, &first), qPrintable(first));
        QCOMPARE(controller->flash(), flash);
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Bootloader);
        QVERIFY(zips_in(data + "/backup").isEmpty());
    }

    // USB held by another process at the run's start: the run begins and ends before its first
    // step, and its record says so (its steps "not_run", the holder in the last line).
    void usbBusyAtTheStart()
    {
        QVERIFY(controller->start(&usb));
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        UsbLock other(data + "/usb.lock");
        QVERIFY(other.tryLock());
        controller->usb->clearRequests();
        const Run r = fwu(
            {"install", files.path() + "/system.dfu", "--yes", "--no-backup", "--usb-wait", "0"});
        QVERIFY2(r.code == 1, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        const QJsonObject rec = only_record();
        QCOMPARE(rec["command"].toString(), QString("install"));
        QCOMPARE(rec["outcome"].toString(), QString("failed"));
        QCOMPARE(rec["package"].toObject()["name"].toString(), QString("system.dfu"));
        QVERIFY2(rec["last_line"].toString().contains(
                     QString("USB занят другим процессом (PID %1): устройство не затронуто")
                         .arg(::getpid())),
                 qPrintable(rec["last_line"].toString()));
        const QStringList jobs = results_of(rec);
        QVERIFY(!jobs.isEmpty());
        for (const QString &job : jobs)
            QVERIFY2(job.endsWith("=not_run"), qPrintable(job));
        QString first;
        QVERIFY2(nothing_asked(*controller->usb, &first), qPrintable(first));
    }

    // Usage errors and the commands that change nothing leave no record.
    void noRecordOfNoRun()
    {
        QVERIFY(controller->start(&usb));
        QCOMPARE(fwu({"install"}).code, 2);
        QCOMPARE(fwu({"backup", "--no-such-option"}).code, 2);
        QCOMPARE(fwu({"backup", "--host", "999.1.1.1"}).code, 2);
        fwu({"status"});
        QCOMPARE(fwu({"history"}).code, 0);
        QVERIFY(!QFileInfo::exists(history()));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliHistoryRefusals)
#include "test_cli_history_refusals.moc"
