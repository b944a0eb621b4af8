#include "e2e_bed.h"
#include "test_main.h"

using namespace e2e;
namespace sc = sample_controller;

// The erase buttons of a package, and the network side of a run: a device that reboots and
// comes back within the wait, one that does not, and a failing FTP session, each with the
// user's answers.
class TestE2eEraseNetwork : public QObject
{
    Q_OBJECT

    Bed bed;

    QString temp_device_copy(const QString &name)
    {
        return bed.w().scratchFolder() + "device/" + name;
    }

    // Jobs as a plan would queue them, started the way the planners start them.
    void start_jobs(const QList<QPair<QString, QString>> &jobs)
    {
        for (const auto &job : jobs)
            bed.w().jobs()->add(job.first, job.second);
        bed.w().uploadQueueNext();
    }

    // The device reboots on its own (another client told it to) and the window has noticed.
    void reboot_and_wait_until_down()
    {
        QVERIFY(reboot_device_by_hand(device_address));
        QVERIFY(bed.net->waitForLine("devicesim: network down", 5000));
        QVERIFY(bed.wait_network(false));
    }

private slots:
    void init() { remove_backups_and_leftovers(); }

    void cleanup() { bed.tear_down(); }

    void eraseButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<uint>("start");
        QTest::addColumn<uint>("length");
        QTest::addColumn<QString>("question");
        QTest::addColumn<bool>("network");
        QTest::newRow("system software")
            << "system_app_erase_B" << uint(sc::flash_base) << uint(sc::system_area_length)
            << "Вы стираете системное ПО, продолжить?" << false;
        QTest::newRow("application")
            << "user_app_erase_B" << uint(sc::user_app_start) << uint(sc::user_app_length)
            << "Вы стираете прикладное ПО, продолжить?" << true;
        QTest::newRow("settings") << "settings_erase_B" << uint(sc::settings_start)
                                  << uint(sc::settings_length)
                                  << "Вы стираете прикладное ПО, продолжить?" << false;
    }

    void eraseButtons()
    {
        QFETCH(QString, button);
        QFETCH(uint, start);
        QFETCH(uint, length);
        QFETCH(QString, question);
        QFETCH(bool, network);
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Bootloader));
        const Files device_before = read_tree(bed.net->root());
        const QString package = bed.dir->path() + "/package.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
        bed.open_window();
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));

        ModalHelper modal;
        QStringList questions;
        choose_file(modal, package);
        // Three buttons say "Стереть": the one of this row is pressed. The click accepts the
        // dialog at once, so the next answer cannot meet it.
        modal.act([button](QWidget *d) {
            auto *b = d->findChild<QPushButton *>(button);
            QVERIFY(b && b->isEnabled());
            b->click();
        });
        answer_question(modal, &questions, "Да");
        // Without its system software the device cannot start: the boot loader comes back,
        // which is what erasing it means, and the run goes on to the options dialog.
        const bool system = button == "system_app_erase_B";
        modal.closeWindow(); // the options dialog again
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY2(bed.wait_run_end(modal, before), qPrintable(bed.window_lines().join("\n")));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QCOMPARE(questions, QStringList{question});

        QByteArray want = sc::flash_image(flash_size);
        want.replace(int(start - sc::flash_base), int(length), QByteArray(int(length), '\xff'));
        QCOMPARE(bytes(bed.device->read(sc::flash_base, flash_size)), want);
        QCOMPARE(bed.device->mode(), system ? usbsim::Mode::Bootloader : usbsim::Mode::Application);
        const QStringList lines = bed.window_lines();
        QVERIFY(lines.contains("Очистка ПО успешно завершена."));
        QVERIFY(!lines.contains("Устройство не запустило системное ПО и вернулось в режим обновления."));
        QCOMPARE(lines.contains("Системное ПО стёрто: устройство осталось в режиме обновления ПО."),
                 system);
        QCOMPARE(lines.filter("Загрузка завершена.").size(), 1);

        Files want_tree = device_before;
        if (network) {
            // The application's web page gives way to the package's placeholder, and the
            // device is rebooted.
            want_tree["www/index.html"] =
                as_files(sc::package())["firmware/user_app_erase/www/index.html"];
            QTRY_COMPARE_WITH_TIMEOUT(bed.http_record().size(), 1, 5000);
            QCOMPARE(bed.http_record()[0]["command"].toString(), QString("reboot"));
        } else {
            QVERIFY(bed.http_record().isEmpty());
        }
        const Files device_after = read_tree(bed.net->root());
        QVERIFY2(device_after == want_tree, qPrintable(tree_difference(device_after, want_tree)));
        QVERIFY(backup_archives().isEmpty()); // backups were switched off
    }

    // A component folder with a second image: only the first (in listing order) is written,
    // and the log says which.
    void severalImagesInOneFolderWriteOne()
    {
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Bootloader));
        sc::Entries entries = sc::package();
        // Sorted after system_app_erase.dfu; writing it would put code into the erased area.
        entries << sc::Entry{"firmware/system_app_erase/x_second.bin",
                             sc::application_software(9)};
        const QString package = bed.dir->path() + "/two-images.zip";
        QVERIFY(sc::write_zip(package, entries));
        bed.open_window();
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));

        ModalHelper modal;
        QStringList questions;
        choose_file(modal, package);
        modal.act([](QWidget *d) {
            auto *b = d->findChild<QPushButton *>("system_app_erase_B");
            QVERIFY(b && b->isEnabled());
            b->click();
        });
        answer_question(modal, &questions, "Да");
        // The erased device stays in its boot loader, as erasing means; the options dialog
        // comes again.
        modal.closeWindow();
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY2(bed.wait_run_end(modal, before), qPrintable(bed.window_lines().join("\n")));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QCOMPARE(questions, QStringList{"Вы стираете системное ПО, продолжить?"});
        QCOMPARE(bed.device->mode(), usbsim::Mode::Bootloader);

        const QStringList lines = bed.window_lines();
        QCOMPARE(lines.filter(QRegularExpression("^В папке .*/firmware/system_app_erase/ "
                                                 "несколько образов, записывается "
                                                 "system_app_erase\\.dfu$"))
                     .size(),
                 1);
        QCOMPARE(lines.filter("Очистка ПО успешно завершена.").size(), 1);
        QByteArray want = sc::flash_image(flash_size);
        want.replace(0, int(sc::system_area_length), QByteArray(int(sc::system_area_length), '\xff'));
        QCOMPARE(bytes(bed.device->read(sc::flash_base, flash_size)), want);
    }

    void rebootedDeviceComesBackWithinTheWait()
    {
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        bed.open_window();
        QVERIFY(bed.wait_network(true));
        reboot_and_wait_until_down();

        ModalHelper modal;
        const int log_before = file_log_text().size();
        const int before = bed.finished_count();
        start_jobs({{"download_file_temp", "network.cfg"}});
        QVERIFY2(bed.wait_run_end(modal, before), qPrintable(bed.window_lines().join("\n")));
        QVERIFY(modal.seen().isEmpty()); // no question: the device was back in time
        QFile copy(temp_device_copy("network.cfg"));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), as_files(sc::ftp_tree())["network.cfg"]);
        const QString log = file_log_text().mid(log_before);
        QVERIFY(log.contains("tcp_connection_wait"));
        QVERIFY(log.indexOf("tcp_connection_wait") < log.indexOf("Выгрузка файла по FTP..."));
    }

    void deviceThatDoesNotComeBack_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("Отмена") << "Отмена";
        QTest::newRow("Пропустить") << "Пропустить";
        QTest::newRow("Повторить") << "Повторить";
    }

    void deviceThatDoesNotComeBack()
    {
        QFETCH(QString, answer);
        Bed::use_settings(300, false); // shorter than the device's reboot
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        bed.open_window();
        QVERIFY(bed.wait_network(true));
        reboot_and_wait_until_down();

        ModalHelper modal;
        if (answer != "Отмена") {
            // The user waits until the device is back before answering.
            modal.act([this](QWidget *) { QVERIFY(bed.wait_network(true)); });
        }
        modal.press(answer);
        const int before = bed.finished_count();
        start_jobs(
            {{"download_file_temp", "network.cfg"}, {"download_file_temp", "modbus_mappings.cfg"}});
        QVERIFY2(bed.wait_run_end(modal, before), qPrintable(bed.window_lines().join("\n")));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].title, QString("Выбор действия."));
        QCOMPARE(modal.seen()[0].text, QString(connect_device));

        const QStringList lines = bed.window_lines();
        const bool first = QFileInfo::exists(temp_device_copy("network.cfg"));
        const bool second = QFileInfo::exists(temp_device_copy("modbus_mappings.cfg"));
        if (answer == "Отмена") {
            QVERIFY(lines.contains("Отмена операции пользователем."));
            QVERIFY(!first && !second);
        } else if (answer == "Пропустить") {
            QVERIFY(lines.contains("Пропуск операции пользователем."));
            QVERIFY(!first && second);
        } else {
            QVERIFY(lines.contains("Повторная попытка операции пользователем."));
            QVERIFY(first && second);
        }
        // The run's last line says how it went.
        QCOMPARE(lines.filter("Загрузка завершена").size(), 1);
        const QMap<QString, QString> end = {
            {"Отмена", "Загрузка завершена с ошибками: чтение network.cfg с устройства (отменено "
                       "пользователем)."},
            {"Пропустить",
             "Загрузка завершена с ошибками: чтение network.cfg с устройства (пропущено)."},
            {"Повторить", "Загрузка завершена."}};
        QCOMPARE(lines.last(), end[answer]);
    }

    void ftpFailureRetryQuestion_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("Отмена") << "Отмена";
        QTest::newRow("Пропустить") << "Пропустить";
        QTest::newRow("Повторить") << "Повторить";
    }

    // A wrong password: the session fails, and the user decides.
    void ftpFailureRetryQuestion()
    {
        QFETCH(QString, answer);
        Bed::use_settings(5000, false);
        {
            SettingsAdapter s;
            s.FTP_password = "1111";
            s.save_settings();
        }
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        bed.open_window();
        QVERIFY(bed.wait_network(true));

        ModalHelper modal;
        modal.press(answer);
        if (answer == "Повторить")
            modal.press("Отмена"); // the same failure again
        const int before = bed.finished_count();
        start_jobs({{"download_file_temp", "network.cfg"}, {"upload_settings", ""}});
        QVERIFY2(bed.wait_run_end(modal, before), qPrintable(bed.window_lines().join("\n")));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        const QString failure =
            "Ошибка авторизации по логину: admin. Ответ сервера: 530 Authentication failed.";
        QCOMPARE(modal.seen().size(), answer == "Повторить" ? 2 : 1);
        for (const ModalHelper::Seen &s : modal.seen()) {
            QCOMPARE(s.title, QString("Выбор действия."));
            QCOMPARE(s.text, failure);
        }
        const QStringList lines = bed.window_lines();
        QVERIFY(lines.contains(failure));
        QVERIFY(!QFileInfo::exists(temp_device_copy("network.cfg")));
        // Each try is a fresh session that logs in again; the password never shows.
        const QStringList ftp_log = bed.net->ftpLog();
        QCOMPARE(ftp_log.filter(QRegularExpression("^USER admin")).size(),
                 answer == "Повторить" ? 2 : 1);
        QVERIFY(!ftp_log.join('\n').contains("1111"));
        QVERIFY(!file_log_text().contains("1111"));
        if (answer == "Пропустить") {
            // The job after it ran: the device got the take-over command.
            QTRY_COMPARE_WITH_TIMEOUT(bed.http_record().size(), 1, 5000);
            QCOMPARE(bed.http_record()[0]["command"].toString(), QString("apply_settings"));
        } else {
            QTest::qWait(300);
            QVERIFY(bed.http_record().isEmpty());
            QVERIFY(lines.contains("Отмена операции пользователем."));
        }
        QCOMPARE(lines.filter("Загрузка завершена").size(), 1);
        QCOMPARE(lines.filter("Загрузка завершена с ошибками: чтение network.cfg с устройства (")
                     .size(),
                 1);
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestE2eEraseNetwork)
#include "test_e2e_erase_network.moc"
