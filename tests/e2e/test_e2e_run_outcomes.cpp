#include "e2e_bed.h"
#include "test_files.h"
#include "test_main.h"

#include <QCheckBox>

using namespace e2e;
namespace sc = sample_controller;

// How runs end: what the controller is left running, what its flash holds, what it was told
// over HTTP and what the last line of the log says, for bad images, refused and failed writes,
// a whole installation on a controller whose application offers a run-time DFU interface, and
// a zip that is no package.
class TestE2eRunOutcomes : public QObject
{
    Q_OBJECT

    Bed bed;

    QString write_file(const QString &name, const QByteArray &content)
    {
        return write_file_below(bed.dir->path(), name, content);
    }

    QByteArray flash() { return bytes(bed.device->read(sc::flash_base, flash_size)); }

    // With TOVRA_SCREENSHOTS set to a folder (and a real display, e.g. Xvfb), the window as the
    // user sees it at this point.
    void screenshot(const QString &name)
    {
        const QString folder = qEnvironmentVariable("TOVRA_SCREENSHOTS");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        QTest::qWait(300);
        QVERIFY(bed.w().grab().save(folder + "/" + name + ".png"));
    }

    // The upload button with `file` chosen in its dialog; waits for the end of the run, or for
    // the plan's refusal when no run starts.
    bool install(ModalHelper &modal, const QString &file, const QString &end_line = {})
    {
        choose_file(modal, file);
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        if (!end_line.isEmpty()) {
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 20000 && bed.last_line() != end_line)
                QTest::qWait(20);
            return bed.last_line() == end_line;
        }
        return bed.wait_run_end(modal, before, 120000);
    }

private slots:
    void init() { remove_backups_and_leftovers(); }

    void cleanup() { bed.tear_down(); }

    // A bad file is refused when the plan is made: the controller keeps running its
    // application, untouched, and no backup is made of it.
    void badImageIsRefusedBeforeTheDevice_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("runtime_interface");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QByteArray>("params"); // params.json beside it, when not empty
        QByteArray damaged = sc::dfuse_file(sc::user_app_start, sc::application_software(4));
        damaged[damaged.size() - 1] = char(damaged[damaged.size() - 1] ^ 0x5a);
        QTest::newRow("empty .dfu") << "empty.dfu" << QByteArray() << true
                                    << "Выбранный пустой файл." << QByteArray();
        QTest::newRow("damaged CRC") << "damaged.dfu" << damaged << true << "повреждён"
                                     << QByteArray();
        QTest::newRow("malformed params.json")
            << "app/user_app.bin" << sc::application_software(4) << true << "Ошибка парсинга"
            << QByteArray(R"({"upload_config": {"index_command": "0x08008000")");
        // The memory size is known once the device has been seen in its boot loader.
        QTest::newRow(".bin larger than the flash")
            << "big.bin" << QByteArray(int(flash_size) + 4096, '\x11') << false
            << "больше памяти устройства" << QByteArray();
    }

    void badImageIsRefusedBeforeTheDevice()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, runtime_interface);
        QFETCH(QString, reason);
        QFETCH(QByteArray, params);
        Bed::use_settings(5000, true);
        const usbsim::Mode start =
            runtime_interface ? usbsim::Mode::Application : usbsim::Mode::Bootloader;
        QVERIFY(bed.start_controller(start, {}, runtime_interface));
        bed.open_window();
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));
        const QString mode_before = bed.mode_file_text();
        const QByteArray flash_before = flash();
        bed.device->clearRequests();

        if (!params.isEmpty())
            QVERIFY(!write_file(QFileInfo(name).path() + "/params.json", params).isEmpty());
        ModalHelper modal;
        QVERIFY(install(modal, write_file(name, content),
                        "Установка не начата: устройство не затронуто."));
        QTest::qWait(500); // nothing more follows
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.seen().isEmpty()); // the file dialog only
        QCOMPARE(bed.last_line(), QString("Установка не начата: устройство не затронуто."));
        QCOMPARE(bed.last_line_colour(), QString("red"));
        QVERIFY2(!bed.window_lines().filter(reason).isEmpty(),
                 qPrintable(bed.window_lines().join("\n")));
        QCOMPARE(bed.mode_file_text(), mode_before);
        QCOMPARE(bed.detach_requests(), 0);
        QCOMPARE(bed.dnload_requests(), 0);
        QCOMPARE(flash(), flash_before);
        QVERIFY(backup_archives().isEmpty());
        QVERIFY(bed.http_record().isEmpty());
        QVERIFY(bed.w().findChild<QPushButton *>("btnUpload")->isEnabled());
        if (QByteArray(QTest::currentDataTag()) == "damaged CRC")
            screenshot("install-refused-damaged-image");
    }

    // An image whose information block names a device type that no controller of the
    // catalog has, or an application that does not fit the system software installed before
    // it in the same run, is refused when the plan is made, before the device is switched.
    void imageForAnotherDeviceTypeIsRefusedBeforeTheDevice_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("package");
        QTest::addColumn<QString>("reason");
        QTest::newRow("system software of an unknown type")
            << "other.dfu" << false
            << "Файл other.dfu предназначен для устройства неизвестного типа: 77 "
               "(нет в ConfigurationData/controllers_dfu.xml).";
        QTest::newRow("application of an unknown type")
            << "app77.dfu" << false
            << "Файл app77.dfu предназначен для устройства неизвестного типа: 77 "
               "(нет в ConfigurationData/controllers_dfu.xml).";
        QTest::newRow("package: application for another type than its system software")
            << "tovra-plc32-mixed.zip" << true
            << "user_app.dfu: Тип устройства прикладного ПО не соответствует системному ПО: "
               "(Системное ПО: Tovra PLC-32 (32), прикладное ПО: Tovra IO-140 (140))";
    }

    void imageForAnotherDeviceTypeIsRefusedBeforeTheDevice()
    {
        QFETCH(QString, name);
        QFETCH(bool, package);
        QFETCH(QString, reason);
        Bed::use_settings(5000, true);
        QVERIFY(bed.start_controller(usbsim::Mode::Application, {}, true));
        bed.open_window();
        QVERIFY(bed.wait_network(true));
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode)); // its run-time interface
        const QByteArray flash_before = flash();
        bed.device->clearRequests();

        QString file;
        if (!package) {
            const QByteArray content =
                name == "other.dfu"
                    ? sc::dfuse_file(sc::flash_base, sc::system_software(1, 3, 0x77, 77))
                    : sc::dfuse_file(sc::user_app_start, sc::application_software(4, 77));
            file = write_file(name, content);
        } else {
            sc::Entries entries = sc::package();
            for (sc::Entry &entry : entries)
                if (entry.first == "firmware/user_app/user_app.dfu")
                    entry.second =
                        sc::dfuse_file(sc::user_app_start, sc::application_software(1, 140));
            file = bed.dir->path() + "/" + name;
            QVERIFY(sc::write_zip(file, entries));
        }
        ModalHelper modal;
        choose_file(modal, file);
        if (package)
            modal.press("Загрузить отмеченное");
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QTRY_COMPARE_WITH_TIMEOUT(bed.last_line(),
                                  QString("Установка не начата: устройство не затронуто."), 20000);
        QTest::qWait(1000); // nothing more follows
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QCOMPARE(modal.seen().size(), package ? 1 : 0); // the options dialog of a package
        const QStringList lines = bed.window_lines();
        QVERIFY2(lines.contains(reason), qPrintable(lines.join("\n")));
        QCOMPARE(bed.last_line(), QString("Установка не начата: устройство не затронуто."));
        QCOMPARE(bed.last_line_colour(), QString("red"));
        QCOMPARE(bed.mode_file_text(), QString("application"));
        QCOMPARE(bed.device->mode(), usbsim::Mode::Application);
        QCOMPARE(bed.detach_requests(), 0);
        QCOMPARE(bed.dnload_requests(), 0);
        QCOMPARE(flash(), flash_before);
        QVERIFY(backup_archives().isEmpty());
        QVERIFY(bed.http_record().isEmpty());
        QVERIFY(bed.w().findChild<QPushButton *>("btnUpload")->isEnabled());
        if (package)
            screenshot("install-refused-other-device-type");
    }

    // The backup switched the running controller into its boot loader; the write is then
    // refused (the flash size was not known before): the run returns it to its application.
    void refusedWriteReturnsTheDeviceToItsApplication()
    {
        Bed::use_settings(5000, true);
        QVERIFY(bed.start_controller(usbsim::Mode::Application, {}, true));
        bed.open_window();
        QVERIFY(bed.wait_network(true));
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode)); // its run-time interface
        const QByteArray flash_before = flash();

        ModalHelper modal;
        QVERIFY(install(modal, write_file("big.bin", QByteArray(int(flash_size) + 4096, '\x11'))));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        const QStringList lines = bed.window_lines();
        QVERIFY(lines.contains("Превышен допустимый размер файла."));
        QVERIFY(lines.contains("Возврат устройства из режима обновления ПО."));
        QCOMPARE(bed.last_line(),
                 QString("Загрузка завершена с ошибками: процесс обновления системного ПО прерван."));
        QCOMPARE(bed.last_line_colour(), QString("red"));
        QVERIFY(!lines.contains("Загрузка завершена."));
        QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
        QCOMPARE(bed.device->mode(), usbsim::Mode::Application);
        QVERIFY(bed.wait_network(true));
        QCOMPARE(flash(), flash_before);
        QCOMPARE(backup_archives().size(), 1); // the backup before it was made
        QVERIFY(bed.http_record().isEmpty());
    }

    // A write that fails half-way leaves the controller in its boot loader, so that the write
    // can be repeated, and says so.
    void failedWriteStaysInTheBootLoader()
    {
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Application, {}, true));
        usbsim::Faults faults;
        faults.errorAfterBlocks = 1; // the second of its two blocks fails
        bed.device->setFaults(faults);
        bed.open_window();
        QVERIFY(bed.wait_network(true));
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode)); // its run-time interface

        ModalHelper modal;
        QVERIFY(install(modal, write_file("app.dfu", sc::dfuse_file(sc::user_app_start,
                                                                    sc::application_software(6)))));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        const QStringList lines = bed.window_lines();
        QVERIFY2(lines.contains("Устройство оставлено в режиме обновления ПО: системное ПО "
                                "записано не полностью."),
                 qPrintable(lines.join("\n")));
        QVERIFY(!lines.contains("Возврат устройства из режима обновления ПО."));
        QCOMPARE(bed.last_line(),
                 QString("Загрузка завершена с ошибками: процесс обновления системного ПО прерван."));
        QCOMPARE(bed.last_line_colour(), QString("red"));
        QTest::qWait(500);
        QCOMPARE(bed.mode_file_text(), QString("bootloader"));
        QCOMPARE(bed.device->mode(), usbsim::Mode::Bootloader);
        QVERIFY(bed.http_record().isEmpty());
        screenshot("run-ended-with-errors");
    }

    // The whole package on a controller with a run-time DFU interface: one switch into the
    // boot loader for the whole installation; the later leave steps find the application
    // running and leave it alone.
    void installationSwitchesIntoTheBootLoaderOnce()
    {
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Application, {}, true));
        const QString package = bed.dir->path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
        bed.open_window();
        QVERIFY(bed.wait_network(true));
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode)); // its run-time interface
        const int log_before = file_log_text().size();

        ModalHelper modal;
        QStringList dfu_questions;
        choose_file(modal, package);
        modal.press("Загрузить отмеченное");
        answer_question(modal, &dfu_questions, "Да"); // the comparison of system software
        modal.press("Пропустить");                    // network.cfg differs: keep the device's
        modal.closeWindow();                          // the options dialog again: done
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 180000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));

        QCOMPARE(bed.detach_requests(), 1);
        const QStringList lines = bed.window_lines();
        QCOMPARE(lines.filter("Выход из режима обновления ПО...").size(), 1);
        QCOMPARE(lines.filter("Загрузка завершена").size(), 1);
        QVERIFY(lines.contains("Загрузка завершена."));
        const QString file_log = file_log_text().mid(log_before);
        QVERIFY(file_log.contains("Устройство работает в режиме приложения: выход из режима "
                                  "обновления ПО не требуется."));
        QVERIFY(!file_log.contains("Device really in Runtime Mode, send DFU detach request...\n\n"));
        // What the device got: both images, and the take-over and reboot at the end.
        const QByteArray now = flash();
        const QByteArray system = sc::package_system_software();
        const QByteArray app = sc::package_application_software();
        QCOMPARE(now.left(system.size()), system);
        QCOMPARE(now.mid(int(sc::user_app_start - sc::flash_base), app.size()), app);
        QTRY_COMPARE_WITH_TIMEOUT(bed.http_record().size(), 2, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
    }

    // The device that left after the run's leave request is known to be gone at once, not
    // only after the presence monitor's next poll: the steps that follow (another leave, a
    // write that must ask for the boot loader) do not count on a boot loader that is gone.
    void leftDeviceIsKnownGoneBeforeTheNextStep()
    {
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Bootloader));
        bed.open_window();
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));

        ModalHelper modal;
        QVERIFY(install(modal, write_file("app.dfu", sc::dfuse_file(sc::user_app_start,
                                                                    sc::application_software(5)))));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QCOMPARE(bed.label("dfu_status_L"), QString(not_in_dfu_mode));
        const QStringList lines = bed.window_lines();
        const int reboot = lines.lastIndexOf("Перезагрузка устройства.");
        const int gone = lines.lastIndexOf("Устройство вышло из режима обновления ПО.");
        const int end = lines.lastIndexOf("Загрузка завершена.");
        QVERIFY2(reboot >= 0 && reboot < gone && gone < end, qPrintable(lines.join("\n")));
        QTest::qWait(1000); // the monitor's polls find the same: nothing more is said
        QCOMPARE(bed.window_lines().filter("Устройство вышло из режима обновления ПО.").size(),
                 lines.filter("Устройство вышло из режима обновления ПО.").size());
        QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
    }

    // A zip without firmware/ or resources/ components is no package: nothing is offered,
    // nothing planned, the device is not touched.
    void zipWithoutComponentsIsRefused()
    {
        Bed::use_settings(5000, true);
        QVERIFY(bed.start_controller(usbsim::Mode::Application, {}, true));
        bed.open_window();
        QVERIFY(bed.wait_network(true));
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode)); // its run-time interface
        const QString zip = bed.dir->path() + "/notes.zip";
        QVERIFY(sc::write_zip(zip, {{"readme.txt", "not a package"}, {"docs/a.txt", "x"}}));
        bed.device->clearRequests();

        ModalHelper modal;
        QVERIFY(install(modal, zip, "Архив не содержит компонентов пакета."));
        QTest::qWait(1000);
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.seen().isEmpty()); // no options dialog
        QCOMPARE(bed.last_line(), QString("Архив не содержит компонентов пакета."));
        QCOMPARE(bed.last_line_colour(), QString("red"));
        QCOMPARE(bed.mode_file_text(), QString("application"));
        QCOMPARE(bed.detach_requests(), 0);
        QVERIFY(backup_archives().isEmpty());
        QVERIFY(bed.http_record().isEmpty());
    }

    // "Загрузить в устройство" pressed right after a backup has ended, several times over:
    // each run ends with its line, the device back in its application, the program alive.
    void installRightAfterABackup()
    {
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Application, {}, true));
        bed.open_window();
        QVERIFY(bed.wait_network(true));
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));
        const QString image =
            write_file("app.dfu", sc::dfuse_file(sc::user_app_start, sc::application_software(8)));
        for (int round = 0; round < 3; ++round) {
            ModalHelper modal;
            int before = bed.finished_count();
            bed.w().findChild<QPushButton *>("btnDownload")->click();
            QVERIFY(bed.wait_run_end(modal, before, 120000));
            QCOMPARE(bed.window_lines().filter("Загрузка завершена").last(),
                     QString("Загрузка завершена."));
            // As soon as the application is back on USB, as the indicator shows it.
            QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(bed.device->present(), 10000);
            QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));
            before = bed.finished_count();
            choose_file(modal, image);
            bed.w().findChild<QPushButton *>("btnUpload")->click();
            QVERIFY(bed.wait_run_end(modal, before, 120000));
            QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
            QCOMPARE(bed.window_lines().filter("Загрузка завершена").last(),
                     QString("Загрузка завершена."));
            QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
            QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));
        }
        QCOMPARE(backup_archives().size() >= 1, true);
        const QByteArray app = sc::application_software(8);
        QCOMPARE(flash().mid(int(sc::user_app_start - sc::flash_base), app.size()), app);
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestE2eRunOutcomes)
#include "test_e2e_run_outcomes.moc"
