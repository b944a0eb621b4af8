// tovra-fwu against both stand-ins: whole backups and backups of the files alone, the status,
// what it refuses, and what it never shows (the password).

#include "cli_bed.h"
#include "data_paths.h"
#include "settings_adapter.h"
#include "settings_fixture.h"
#include "test_main.h"
#include "usb_lock.h"

#include <QCoreApplication>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace cli_bed;

class TestCliRuns : public QObject, ToolBed
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
        QVERIFY(QFileInfo(data).isDir());
    }

    void init()
    {
        QDir(data + "/log").removeRecursively();
        fresh();
    }

    void cleanup() { clear(); }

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

    // --out naming a folder the tool may not write into: refused before the device is asked,
    // with the reason. Root (and a mapped root in the tests' namespace) writes into any folder:
    // the tool runs without the capabilities that pass over a folder's mode then.
    void readOnlyOutFolder()
    {
        QVERIFY(controller->start(nullptr));
        QTemporaryDir out;
        const QString closed = out.path() + "/closed";
        QVERIFY(QDir().mkpath(closed));
        QCOMPARE(::chmod(QFile::encodeName(closed).constData(), 0500), 0);
        const QStringList args{"backup", "--files-only", "--out", closed};
        QProcess p;
        p.setProcessEnvironment(fwu_environment());
        if (::geteuid() == 0)
            p.start("setpriv", QStringList{"--bounding-set=-dac_override,-dac_read_search,-fowner",
                                           "--", TOVRA_FWU} +
                                   args);
        else
            p.start(TOVRA_FWU, args);
        const Run r = finish_fwu(p);
        ::chmod(QFile::encodeName(closed).constData(), 0700);
        QVERIFY2(r.code == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.lines().contains("Папка для резервной копии недоступна для записи: " + closed +
                                    ": нет прав на запись в папку " + closed),
                 qPrintable(r.out + r.err));
        QVERIFY(controller->net->ftpLog().isEmpty());
        QVERIFY(zips_in(closed).isEmpty());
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
        QVERIFY(write_secret(dir.path() + "/password", secret.toUtf8() + "\n"));

        const Run r = fwu({"backup", "--files-only", "--password-file", dir.path() + "/password"});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains("Загрузка завершена с ошибками"), qPrintable(r.out));
        QVERIFY(zips_in(data + "/backup").isEmpty());
        for (const QString &where : {r.out, r.err, all_logs(data)})
            QVERIFY2(!where.contains(secret), qPrintable(where));
        // Nor the stored one.
        QVERIFY(!r.out.contains("4862") && !r.err.contains("4862"));
    }

    // A password file that others may read or change is refused before anything is done, as
    // ssh refuses such a key: exit 2, the file and its mode named, no FTP command, no USB
    // request. The owner's own file is used; a link is judged by the file it leads to.
    void passwordFileModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("through_link");
        QTest::addColumn<int>("code");
        QTest::newRow("0600") << 0600 << false << 0;
        QTest::newRow("0400") << 0400 << false << 0;
        QTest::newRow("0640") << 0640 << false << 2;
        QTest::newRow("0644") << 0644 << false << 2;
        QTest::newRow("0620") << 0620 << false << 2;
        QTest::newRow("0604") << 0604 << false << 2;
        QTest::newRow("link to 0600") << 0600 << true << 0;
        QTest::newRow("link to 0644") << 0644 << true << 2;
    }

    void passwordFileModes()
    {
        QFETCH(int, mode);
        QFETCH(bool, through_link);
        QFETCH(int, code);
        QVERIFY(controller->start(&usb));
        {
            // Only the file's password logs in.
            SettingsAdapter s;
            s.FTP_password = "stored-not-this";
            s.save_settings();
        }
        QTemporaryDir dir;
        const QString file = dir.path() + "/password";
        QVERIFY(write_text(file, "4862\n")); // the stand-in's
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), mode_t(mode)), 0);
        QString named = file;
        if (through_link) {
            named = dir.path() + "/link";
            QVERIFY(QFile::link(file, named));
        }
        const QByteArray flash = controller->flash();
        const Files device_before = read_tree(controller->net->root());
        controller->usb->clearRequests();

        const Run r = fwu({"backup", "--password-file", named});
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        const QStringList ftp = controller->net->ftpLog();
        if (code == 0) {
            QCOMPARE(zips_in(data + "/backup").size(), 1);
            QVERIFY2(!ftp.isEmpty(), "no FTP session");
            return;
        }
        QVERIFY2(r.err.contains(QString("tovra-fwu: файл пароля %1 доступен другим пользователям "
                                        "(права %2)")
                                    .arg(named)
                                    .arg(mode, 4, 8, QChar('0'))),
                 qPrintable(r.err));
        QVERIFY2(r.err.contains("chmod 600 " + named), qPrintable(r.err));
        QVERIFY(!r.err.contains("4862") && r.out.isEmpty());
        QVERIFY2(ftp.isEmpty(), qPrintable(ftp.join('\n')));
        for (const usbsim::LoggedRequest &req : controller->usb->requests())
            QVERIFY2((req.setup.bmRequestType & 0x60) != 0x20, usbsim::describe(req).c_str());
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Application);
        QCOMPARE(controller->flash(), flash);
        QCOMPARE(read_tree(controller->net->root()), device_before);
        QVERIFY(zips_in(data + "/backup").isEmpty());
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

    // Two boot loaders with --allow-several-devices: the tool cannot tell which of them is
    // meant, so nothing is read or written over USB. Every command that would is refused
    // (exit 3) before any request to either device; work over the network alone still runs.
    void severalDevicesAllowedOnlyOverTheNetwork_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("backup") << QStringList{"backup"};
        QTest::newRow("install an image") << QStringList{"install", "@image", "--yes"};
        QTest::newRow("install, no backup")
            << QStringList{"install", "@image", "--yes", "--no-backup"};
        QTest::newRow("leave") << QStringList{"leave"};
    }

    void severalDevicesAllowedOnlyOverTheNetwork()
    {
        QFETCH(QStringList, args);
        QVERIFY(controller->start(&usb));
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        usbsim::DeviceSpec second = usbsim::stm32f4(64);
        second.dfu.serial = "SECOND";
        usbsim::SimDevice &other = usb.add(second);
        const QByteArray flash = controller->flash();
        const QByteArray other_flash = bytes(other.read(sc::flash_base, flash_size));
        QTemporaryDir dir;
        const QString image = dir.path() + "/system.dfu";
        QVERIFY(write_text(image, sc::dfuse_file(sc::flash_base, sc::system_software(1, 3, 1))));
        args.replaceInStrings("@image", image);
        controller->usb->clearRequests();
        other.clearRequests();

        const Run r = fwu(args + QStringList{"--allow-several-devices", "--json"});
        QVERIFY2(r.code == 3, qPrintable(r.out + r.err));
        QString error;
        const QList<QJsonObject> objects = r.objects(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(objects.last()["text"].toString(),
                 QString("несколько устройств на USB: устройство не затронуто"));
        QVERIFY(r.out.contains("чтение и запись по USB выполняются только при одном подключённом "
                               "устройстве"));
        for (const usbsim::SimDevice *d : {controller->usb, &other})
            for (const usbsim::LoggedRequest &req : d->requests())
                QVERIFY2(req.kind != usbsim::LoggedRequest::Kind::Control ||
                             (req.setup.bmRequestType & 0x60) != 0x20,
                         usbsim::describe(req).c_str());
        QCOMPARE(controller->flash(), flash);
        QCOMPARE(bytes(other.read(sc::flash_base, flash_size)), other_flash);
        QVERIFY(zips_in(data + "/backup").isEmpty());
    }

    // The flag's use: the settings installed over the network while another allowed device
    // sits on USB in its boot loader, which is not touched.
    void severalDevicesAndTheNetwork()
    {
        QVERIFY(controller->start(&usb));
        usbsim::SimDevice &other = usb.add(usbsim::stm32f4(64));
        QTemporaryDir dir;
        const QString package = dir.path() + "/package.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
        other.clearRequests();
        const Run r = fwu({"install", package, "--only", "settings", "--no-backup", "--yes",
                           "--allow-several-devices"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const Files pkg = as_files(sc::package());
        QCOMPARE(read_tree(controller->net->root())["settings1.bin"],
                 pkg["resources/upload/settings1.bin"]);
        for (const usbsim::LoggedRequest &req : other.requests())
            QVERIFY2(req.kind != usbsim::LoggedRequest::Kind::Control ||
                         (req.setup.bmRequestType & 0x60) != 0x20,
                     usbsim::describe(req).c_str());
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

    // In its boot loader the version comes from the information block of the system software
    // in its flash; without a sound block the version is unknown, said plainly (exit 0). The
    // read changes nothing: no write, no erase, no leave, the device as it was found.
    void statusReadsTheSystemSoftware_data()
    {
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("line");
        QByteArray garbage;
        while (garbage.size() < int(flash_size))
            garbage += "no system software here; ";
        garbage.resize(int(flash_size));
        QByteArray cut_off = garbage;
        cut_off.replace(int(flash_size) - 16, 8, "_FWINFO_"); // its block runs past the end

        QTest::newRow("known system software")
            << sc::flash_image(flash_size) << "read"
            << "Системное ПО: версия 32.1.1.2, ревизия 0x";
        QTest::newRow("erased flash")
            << QByteArray(int(flash_size), char(0xFF)) << "blank"
            << "Системное ПО: версия неизвестна: память устройства пуста, системное ПО "
               "отсутствует.";
        QTest::newRow("no information block")
            << garbage << "missing"
            << "Системное ПО: версия неизвестна: в памяти устройства нет информации о "
               "системном ПО.";
        QTest::newRow("block cut off by the end of the flash")
            << cut_off << "missing"
            << "Системное ПО: версия неизвестна: в памяти устройства нет информации о "
               "системном ПО.";
    }

    void statusReadsTheSystemSoftware()
    {
        QFETCH(QByteArray, flash);
        QFETCH(QString, info);
        QFETCH(QString, line);
        QVERIFY(controller->start(&usb));
        controller->usb->write(sc::flash_base, std::vector<uint8_t>(flash.begin(), flash.end()));
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        controller->usb->clearRequests();

        Run r = fwu({"status"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY2(r.out.contains("в режиме обновления ПО, память 64 КиБ"), qPrintable(r.out));
        QVERIFY2(r.out.contains(line), qPrintable(r.out));
        bool uploaded = false;
        for (const usbsim::LoggedRequest &req : controller->usb->requests()) {
            const std::string d = usbsim::describe(req);
            uploaded = uploaded || d.rfind("UPLOAD", 0) == 0;
            // SET_ADDRESS (a DNLOAD at block 0) only points the read at the flash.
            QVERIFY2(d.rfind("DETACH", 0) != 0, d.c_str());
            QVERIFY2(d.rfind("DNLOAD", 0) != 0 || d.rfind("DNLOAD wValue=0 ", 0) == 0, d.c_str());
        }
        QVERIFY(uploaded);
        QCOMPARE(controller->flash(), flash);
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Bootloader);
        QCOMPARE(controller->usb->state(), usbsim::DfuState::dfuIDLE);

        r = fwu({"status", "--json"});
        QCOMPARE(r.code, 0);
        QString error;
        const QList<QJsonObject> st = of_type(r.objects(&error), "status");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(st.size(), 1);
        QCOMPARE(st[0]["mode"].toString(), QString("bootloader"));
        QCOMPARE(st[0]["system_info"].toString(), info);
        if (info == "read") {
            QCOMPARE(st[0]["system_version"].toString(), QString("32.1.1.2"));
            QCOMPARE(st[0]["device_type"].toInt(), 32);
            QCOMPARE(st[0]["device_name"].toString(), QString("Tovra PLC-32"));
            QCOMPARE(st[0]["modification"].toInt(), 1);
        } else {
            QVERIFY(!st[0].contains("system_version"));
        }
    }

    // The boot loader cannot be opened for the read (its interface is claimed elsewhere): the
    // status says so and why, and nothing is sent to its DFU interface.
    void statusThatCannotReadTheDeviceSaysWhy()
    {
        QVERIFY(controller->start(&usb));
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        usbsim::Faults faults;
        faults.failClaim = usbsim::Burst{0, 1000};
        controller->usb->setFaults(faults);
        controller->usb->clearRequests();

        const Run r = fwu({"status"});
        QCOMPARE(r.code, 1);
        const QString cause = "Причина: захват интерфейса DFU устройства: интерфейс устройства "
                              "занят другой программой (LIBUSB_ERROR_BUSY).";
        const QString unread =
            "Системное ПО: версия не считана: не удалось прочитать память устройства.";
        QVERIFY2(r.out.contains(cause), qPrintable(r.out));
        QVERIFY2(r.out.indexOf(cause) < r.out.indexOf(unread), qPrintable(r.out));
        for (const usbsim::LoggedRequest &req : controller->usb->requests()) {
            const std::string d = usbsim::describe(req);
            QVERIFY2(d.rfind("DNLOAD", 0) != 0 && d.rfind("UPLOAD", 0) != 0, d.c_str());
        }
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Bootloader);
    }

    // Running its application the device is not put into its boot loader for a status.
    void statusLeavesARunningDeviceAlone()
    {
        QVERIFY(controller->start(&usb));
        controller->usb->clearRequests();
        const Run r = fwu({"status", "--json"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QString error;
        const QList<QJsonObject> objects = r.objects(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QList<QJsonObject> st = of_type(objects, "status");
        QCOMPARE(st.size(), 1);
        QCOMPARE(st[0]["mode"].toString(), QString("application"));
        QCOMPARE(st[0]["system_info"].toString(), QString("not_read"));
        QStringList log;
        for (const QJsonObject &o : of_type(objects, "log"))
            log << o["text"].toString();
        QVERIFY2(log.contains("Системное ПО: версия не считана: она читается только в режиме "
                              "обновления ПО, а status не переводит устройство в этот режим."),
                 qPrintable(log.join('\n')));
        for (const usbsim::LoggedRequest &req : controller->usb->requests())
            QVERIFY2((req.setup.bmRequestType & 0x60) != 0x20, usbsim::describe(req).c_str());
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Application);
        QCOMPARE(controller->mode(), QString("application"));
    }

    // Another process holds USB: the boot loader is not read, and the status says why at once:
    // it is a look, and does not wait for the other run unless --usb-wait asks it to.
    void statusWithUsbHeldByAnother_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("waits");
        QTest::newRow("no --usb-wait") << QStringList{} << false;
        QTest::newRow("--usb-wait 0") << QStringList{"--usb-wait", "0"} << false;
        QTest::newRow("--usb-wait 1") << QStringList{"--usb-wait", "1"} << true;
    }

    void statusWithUsbHeldByAnother()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, waits);
        QVERIFY(controller->start(&usb));
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        // The network side follows the mode file on its own clock; a slow (sanitizer) build can
        // otherwise ask before it went down.
        QVERIFY2(controller->net->waitForLine("devicesim: network down", 15000),
                 qPrintable(controller->net->error));
        controller->usb->clearRequests();
        UsbLock other(data + "/usb.lock");
        QVERIFY(other.tryLock());

        const Run r = fwu(QStringList{"status"} + options);
        QVERIFY2(r.code == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.lines().contains(QString("USB занят другим процессом (PID %1): версия "
                                            "системного ПО не считана.")
                                        .arg(::getpid())),
                 qPrintable(r.out));
        QCOMPARE(r.lines().filter(QString("USB занят другим процессом (PID %1): ожидание до 1 с.")
                                      .arg(::getpid()))
                     .size(),
                 waits ? 1 : 0);
        QVERIFY2(!r.out.contains("ожидание до 60 с"), qPrintable(r.out));
        QVERIFY2(!r.out.contains("не удалось прочитать память"), qPrintable(r.out));
        QVERIFY2(r.out.contains("Сеть: устройство 127.0.0.2 не отвечает."), qPrintable(r.out)); // in its boot loader
        for (const usbsim::LoggedRequest &req : controller->usb->requests())
            QVERIFY2((req.setup.bmRequestType & 0x60) != 0x20, usbsim::describe(req).c_str());
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliRuns)

#include "test_cli_runs.moc"
