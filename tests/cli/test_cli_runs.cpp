// tovra-fwu against both stand-ins: whole backups and backups of the files alone, the status,
// what it refuses, and what it never shows (the password).

#include "cli_bed.h"
#include "data_paths.h"
#include "private_home.h"
#include "settings_adapter.h"
#include "settings_fixture.h"

#include <QCoreApplication>
#include <QTextCodec>
#include <QtTest>

using namespace cli_bed;

class TestCliRuns : public QObject
{
    Q_OBJECT

    usbsim::Testbed usb;
    std::unique_ptr<Controller> controller;
    QString data;

    static void use_settings(const QString &host = device_address)
    {
        settings_fixture::store_stand_in_settings(host);
    }

    QString settings_file() const
    {
        return qEnvironmentVariable("XDG_CONFIG_HOME") + "/bervana/TovraFirmwareUpgrade.conf";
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
        QDir(data + "/backup").removeRecursively();
        QDir(data + "/log").removeRecursively();
        use_settings();
        controller = std::make_unique<Controller>();
    }

    void cleanup()
    {
        for (usbsim::SimDevice *d : usb.devices())
            usb.remove(*d);
        controller.reset();
    }

    // The window's backup: files and settings over FTP, the flash over USB, one archive; the
    // device is put into its boot loader and back. --json: every line an object.
    void wholeBackupAsJson()
    {
        QVERIFY(controller->start(&usb));
        const Files device_before = read_tree(controller->net->root());
        const QByteArray flash = sc::flash_image(flash_size);

        const Run r = fwu({"backup", "--json"});
        QString error;
        const QList<QJsonObject> objects = r.objects(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error + "\nstderr: " + r.err));
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));

        const QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);
        const Files got = archive_entries(archives[0]);
        const Files want = backup_of(device_before, flash);
        QCOMPARE(got.keys(), want.keys());
        QVERIFY(got == want);

        const QList<QJsonObject> results = of_type(objects, "result");
        QCOMPARE(results.size(), 1);
        QCOMPARE(objects.last(), results[0]); // the result comes last
        QCOMPARE(results[0]["status"].toInt(-1), 0);
        QCOMPARE(results[0]["archive"].toString(), archives[0]);
        QCOMPARE(results[0]["text"].toString(), QString("Загрузка завершена."));
        QStringList log;
        for (const QJsonObject &o : of_type(objects, "log"))
            log << o["text"].toString();
        QVERIFY(log.contains("Создание резервной копии ПО успешно завершено."));
        QVERIFY(log.contains("Архивирование: " + archives[0]));
        QVERIFY(!of_type(objects, "progress").isEmpty());
        QVERIFY(of_type(objects, "question").isEmpty());
        // The same lines in the per-start log file.
        const QString file_log = all_logs(data);
        QVERIFY(file_log.contains("tovra-fwu"));
        QVERIFY(file_log.contains("Архивирование: " + archives[0]));

        // The device as it was, running its application again.
        QCOMPARE(read_tree(controller->net->root()), device_before);
        QCOMPARE(controller->flash(), flash);
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Application);
        QCOMPARE(controller->mode(), QString("application"));
    }

    // The nightly backup: over the network alone, into the folder asked for, at the address
    // given (not the stored one, which stays as it was); the archive's path comes last.
    void filesOnlyBackup()
    {
        use_settings("127.0.0.9");
        const QByteArray settings_before = read_text(settings_file()).toUtf8();
        QVERIFY(controller->start(nullptr));
        const Files device_before = read_tree(controller->net->root());
        QTemporaryDir out;

        const Run r = fwu({"backup", "--files-only", "--out", out.path() + "/nightly", "--host",
                           device_address});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const QStringList archives = zips_in(out.path() + "/nightly");
        QCOMPARE(archives.size(), 1);
        QCOMPARE(r.lines().last(), archives[0]);
        QVERIFY(r.lines().contains("Загрузка завершена."));
        const Files got = archive_entries(archives[0]);
        const Files want = backup_of(device_before, QByteArray());
        QCOMPARE(got.keys(), want.keys());
        QVERIFY(got == want);
        QVERIFY(zips_in(data + "/backup").isEmpty());
        QCOMPARE(read_text(settings_file()).toUtf8(), settings_before);
    }

    // Three controllers backed up side by side, each process at its own address: every
    // archive complete and of its own controller.
    void threeBackupsSideBySide()
    {
        const QStringList hosts{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        std::vector<std::unique_ptr<Controller>> controllers;
        QMap<QString, Files> before;
        for (const QString &host : hosts) {
            controllers.push_back(std::make_unique<Controller>());
            QVERIFY(controllers.back()->start(nullptr, qPrintable(host)));
            QVERIFY(write_text(controllers.back()->net->root() + "/controller.txt",
                               host.toUtf8()));
            before[host] = read_tree(controllers.back()->net->root());
        }
        QTemporaryDir out;
        std::vector<std::unique_ptr<QProcess>> runs;
        for (const QString &host : hosts) {
            runs.push_back(std::make_unique<QProcess>());
            start_fwu(*runs.back(), {"backup", "--files-only", "--host", host, "--out",
                                     out.path() + "/" + host, "--json"});
        }
        for (size_t i = 0; i < runs.size(); ++i) {
            const Run r = finish_fwu(*runs[i]);
            QVERIFY2(r.code == 0, qPrintable(hosts[int(i)] + ": " + r.out + r.err));
            const QStringList archives = zips_in(out.path() + "/" + hosts[int(i)]);
            QCOMPARE(archives.size(), 1);
            QString error;
            const QList<QJsonObject> objects = r.objects(&error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(objects.last()["archive"].toString(), archives[0]);
            const Files got = archive_entries(archives[0]);
            QCOMPARE(got["resources/controller.txt"], hosts[int(i)].toUtf8());
            QVERIFY(got == backup_of(before[hosts[int(i)]], QByteArray()));
        }
    }

    // A wrong password: the run fails (exit 1), and the password is in no output and no log.
    void wrongPassword()
    {
        QVERIFY(controller->start(nullptr));
        QTemporaryDir dir;
        const QString secret = "Wr0ng-Secret-4711";
        QVERIFY(write_text(dir.path() + "/password", secret.toUtf8() + "\n"));

        const Run r = fwu({"backup", "--files-only", "--password-file", dir.path() + "/password"});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains("Загрузка завершена с ошибками"), qPrintable(r.out));
        QVERIFY(zips_in(data + "/backup").isEmpty());
        for (const QString &where : {r.out, r.err, all_logs(data)})
            QVERIFY2(!where.contains(secret), qPrintable(where));
        // Nor the stored one.
        QVERIFY(!r.out.contains("4862") && !r.err.contains("4862"));
    }

    // Two controllers on USB: refused before anything is read (exit 3).
    void severalDevicesRefused()
    {
        QVERIFY(controller->start(&usb));
        usbsim::DeviceSpec second = usbsim::stm32f4(64);
        second.dfu.serial = "SECOND";
        usbsim::SimDevice &other = usb.add(second);

        const Run r = fwu({"backup"});
        QVERIFY2(r.code == 3, qPrintable(r.out + r.err));
        QVERIFY(r.out.contains("Подключено более одного устройства"));
        QVERIFY(zips_in(data + "/backup").isEmpty());
        for (const usbsim::SimDevice *d : {controller->usb, &other})
            for (const usbsim::LoggedRequest &req : d->requests())
                QVERIFY2(usbsim::describe(req).find("UPLOAD") == std::string::npos,
                         usbsim::describe(req).c_str());
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Application);
    }

    void status()
    {
        // Nothing on USB, nothing on the network.
        Run r = fwu({"status", "--json"});
        QCOMPARE(r.code, 4);
        QString error;
        QList<QJsonObject> st = of_type(r.objects(&error), "status");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(st.size(), 1);
        QCOMPARE(st[0]["usb_devices"].toInt(-1), 0);
        QCOMPARE(st[0]["network"].toBool(true), false);

        // The controller running its application; then in its boot loader, with its memory.
        QVERIFY(controller->start(&usb));
        r = fwu({"status", "--json"});
        QCOMPARE(r.code, 0);
        st = of_type(r.objects(&error), "status");
        QCOMPARE(st.size(), 1);
        QCOMPARE(st[0]["usb_devices"].toInt(), 1);
        QCOMPARE(st[0]["mode"].toString(), QString("application"));
        QCOMPARE(st[0]["network"].toBool(), true);
        QCOMPARE(st[0]["host"].toString(), QString(device_address));

        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        r = fwu({"status"});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("в режиме обновления ПО, память 64 КиБ"), qPrintable(r.out));
    }
};

int main(int argc, char **argv)
{
    prepare_private_home("test", "TestCliRuns");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication app(argc, argv);
    TestCliRuns tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_cli_runs.moc"
