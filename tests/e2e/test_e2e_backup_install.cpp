#include "e2e_bed.h"
#include "history_dialog.h"
#include "service_history.h"
#include "test_main.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QTableWidget>

using namespace e2e;
namespace sc = sample_controller;

// A backup, a whole package installation and a single image, each started with the window's
// own buttons and answered as a user would, checked on the device afterwards.
class TestE2eBackupInstall : public QObject
{
    Q_OBJECT

    Bed bed;

    // The device's tree plus its settings copied where a package keeps them, and its flash.
    static Files backup_of(const Files &device_tree, const QByteArray &flash)
    {
        Files want;
        for (auto it = device_tree.cbegin(); it != device_tree.cend(); ++it)
            want["resources/" + it.key()] = it.value();
        want["resources/upload/settings1.bin"] = device_tree["settings1.bin"];
        want["resources/upload/settings2.bin"] = device_tree["settings2.bin"];
        want.remove("resources/upload/"); // no longer empty
        want["firmware/system_app/backup_system_app.bin"] = flash;
        return want;
    }

private slots:
    void init() { remove_backups_and_leftovers(); }

    void cleanup() { bed.tear_down(); }

    void backupThroughTheDownloadButton()
    {
        Bed::use_settings(5000, true);
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        const Files device_before = read_tree(bed.net->root());
        const QByteArray flash = sc::flash_image(flash_size);
        bed.open_window();
        QVERIFY(bed.wait_network(true));

        // The tree is copied over the network first; then the program asks for the boot
        // loader, and the user presses the boot button before "Повторить".
        ModalHelper modal;
        QVERIFY(bed.backup_through_the_download_button(modal));

        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].text, QString(put_in_dfu_mode));
        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        QVERIFY2(QRegularExpression("/backup_\\d\\d\\.\\d\\d\\.\\d{4}_\\d\\d-\\d\\d\\.zip$")
                     .match(archives[0])
                     .hasMatch(),
                 qPrintable(archives[0]));
        verify_archive(archives[0], backup_of(device_before, flash));
        if (QTest::currentTestFailed())
            return;

        const QStringList lines = bed.window_lines();
        for (const char *line :
             {"Создание резервной копии.", "Выгрузка по FTP...", "Копирование: settings1.bin",
              "Копирование: settings2.bin",
              "Выгрузка копии системного ПО из устройства успешно завершена.",
              "Создание резервной копии ПО успешно завершено.", "Выход из режима обновления ПО..."})
            QVERIFY2(lines.contains(line), line);
        QVERIFY(lines.contains("Архивирование: " + archives[0]));
        QCOMPARE(lines.filter("Загрузка завершена.").size(), 1);
        QVERIFY(lines.indexOf("Архивирование: " + archives[0]) <
                lines.indexOf("Выход из режима обновления ПО..."));
        // Nothing on the device changed; it runs its application again, back on the network.
        QCOMPARE(read_tree(bed.net->root()), device_before);
        QCOMPARE(bytes(bed.device->read(sc::flash_base, flash_size)), flash);
        QCOMPARE(bed.device->mode(), usbsim::Mode::Application);
        QVERIFY(bed.net->waitForLine("devicesim: network up", 5000));
        QVERIFY(!QFileInfo::exists(bed.w().scratchFolder() + "download"));
        QVERIFY(bed.http_record().isEmpty());
    }

    void fullPackageInstallation()
    {
        Bed::use_settings(5000, true);
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        const Files device_before = read_tree(bed.net->root());
        const QByteArray flash_before = sc::flash_image(flash_size);
        const QString package = bed.dir->path() + "/Пакеты/tovra-plc32-1.1.3.zip";
        QVERIFY(QDir().mkpath(QFileInfo(package).path()));
        QVERIFY(sc::write_zip(package, sc::package()));

        // The merge program records its arguments and writes the merged file.
        const QString merger = bed.dir->path() + "/merge-tool";
        {
            QFile f(merger);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0-args.txt\"\n"
                    "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                    "{ printf '# merged\\n'; cat \"$1\"; } > \"$out\"\n");
            f.close();
            QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            SettingsAdapter s;
            s.merge_user = true;
            s.merge_command_user = merger + " \"$REMOTE\" \"$MERGE\" \"$LOCAL\" -o \"$MERGE\"";
            s.save_settings();
        }
        bed.open_window();
        QVERIFY(bed.wait_network(true));

        ModalHelper modal;
        QStringList offered;
        QStringList dfu_questions;
        choose_file(modal, package);
        modal.act([&offered](QWidget *d) {
            for (QCheckBox *box : d->findChildren<QCheckBox *>())
                if (box->isEnabled() && box->isChecked())
                    offered << box->objectName();
        });
        modal.press("Загрузить отмеченное");
        modal.act([this](QWidget *) { QVERIFY(bed.put_device_in_dfu_mode()); });
        modal.press("Повторить");
        answer_question(modal, &dfu_questions, "Да"); // the comparison of system software
        modal.press("Редактировать");                 // network.cfg differs
        modal.press("Да");                            // write the edited file
        modal.closeWindow();                          // the options dialog again: done
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 120000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));

        offered.sort();
        QCOMPARE(offered, (QStringList{"backup_CB", "upload_dfu_CB", "upload_settings_CB",
                                       "upload_user_app_CB", "upload_web_CB"}));
        QStringList titles;
        for (const ModalHelper::Seen &s : modal.seen())
            titles << s.title;
        // (Steps that only act, as on the file dialog, are not listed.)
        QCOMPARE(titles, (QStringList{"Опции загрузки", "Выбор действия.", "Предупреждение",
                                      "Выбор действия", "Выбор действия", "Опции загрузки"}));
        QCOMPARE(modal.seen()[1].text, QString(put_in_dfu_mode));
        QCOMPARE(modal.seen()[3].text, QString("Файлы настройки network.cfg имеют отличия."));
        QCOMPARE(modal.seen()[4].text, QString("Записать отредактированный файл на устройство?"));
        QCOMPARE(dfu_questions.size(), 1);
        QVERIFY2(dfu_questions[0].contains("Версия системного ПО: &nbsp;32.1.1.3") &&
                     dfu_questions[0].contains("Версия системного ПО: &nbsp;32.1.1.2") &&
                     dfu_questions[0].contains("Tovra PLC-32"),
                 qPrintable(dfu_questions[0]));

        // Flash: the new system software and application, each in its erased sectors; the
        // settings sector untouched.
        const QByteArray want_flash = sc::flash_with_package_software(flash_before);
        QCOMPARE(bytes(bed.device->read(sc::flash_base, flash_size)), want_flash);

        // FTP tree: web interface, boards and resources from the package; the old eds files
        // gone; the identical configuration file kept, the other one merged; the settings
        // taken over from upload/; events and the device's own files untouched.
        const Files pkg = as_files(sc::package());
        Files want = device_before;
        for (auto it = pkg.cbegin(); it != pkg.cend(); ++it) {
            if (!it.key().startsWith("resources/") || it.key().endsWith(".cfg") ||
                it.key().startsWith("resources/upload/"))
                continue;
            want[it.key().mid(QString("resources/").size())] = it.value();
        }
        want.remove("www/system_od.eds.gz");
        want.remove("www/app_sw_od.eds.gz");
        want["network.cfg"] = "# merged\n" + pkg["resources/network.cfg"];
        want["settings1.bin"] = pkg["resources/upload/settings1.bin"];
        want["settings2.bin"] = pkg["resources/upload/settings2.bin"];
        QCOMPARE(want["modbus_mappings.cfg"], pkg["resources/modbus_mappings.cfg"]);
        const Files device_after = read_tree(bed.net->root());
        QVERIFY2(device_after == want, qPrintable(tree_difference(device_after, want)));

        // The merge program got the three paths as single arguments.
        const QString temp = bed.w().scratchFolder();
        QFile args(merger + "-args.txt");
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts),
                 (QStringList{temp + "upload/resources/network.cfg", temp + "output/network.cfg",
                              temp + "device/network.cfg", "-o", temp + "output/network.cfg"}));

        // HTTP: the take-over of both settings files and the reboot. The program sends them one
        // right after the other without waiting, on separate connections, so the device may
        // record them in either order; the window's log shows the order they were sent in.
        QTRY_COMPARE_WITH_TIMEOUT(bed.http_record().size(), 2, 5000);
        QMap<QString, QJsonObject> http;
        for (const QJsonObject &r : bed.http_record())
            http[r["command"].toString()] = r;
        QCOMPARE(http.keys(), (QStringList{"apply_settings", "reboot"}));
        QCOMPARE(http["apply_settings"]["query"].toString(), QString("0x2002_1=0x00060000"));
        QCOMPARE(http["apply_settings"]["taken"].toVariant().toStringList(),
                 (QStringList{"settings1.bin", "settings2.bin"}));
        QCOMPARE(http["reboot"]["query"].toString(), QString("0x2002_1=0x746f6f62"));

        // The backup before the installation holds the device as it was.
        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        verify_archive(archives[0], backup_of(device_before, flash_before));
        if (QTest::currentTestFailed())
            return;

        const QStringList lines = bed.window_lines();
        const QStringList in_order = {"Загрузка програмного обеспечения.",
                                      "Выбран файл: " + package,
                                      "Выгрузка по FTP...",
                                      "Создание резервной копии ПО успешно завершено.",
                                      "Архивирование: " + archives[0],
                                      "Обновление ПО успешно завершено.",
                                      "Выход из режима обновления ПО...",
                                      "Удаление файлов на устройстве...",
                                      "Выбрано редактировать.",
                                      "Загрузка по FTP...",
                                      "Запрос на перезапись настроек устройства.",
                                      "Перезагрузка устройства.",
                                      "Загрузка завершена."};
        int at = -1;
        for (const QString &line : in_order) {
            const int next = lines.indexOf(line, at + 1);
            QVERIFY2(next > at, qPrintable("not in order: " + line));
            at = next;
        }
        QCOMPARE(lines.filter("Обновление ПО успешно завершено.").size(), 2);
        QCOMPARE(lines.filter("Загрузка завершена.").size(), 1);
        const QString file_log = file_log_text();
        QVERIFY(file_log.contains("Файл modbus_mappings.cfg на устройстве идентичен"));
        QVERIFY(!file_log.contains("Выбор действия: Файлы настройки modbus_mappings.cfg"));
        QVERIFY(!lines.contains("Отмена операции пользователем."));

        // The window's record of the run in the service history: the device as its USB and
        // network steps met it, the versions, the package, the backup; the read-out of the
        // flash tried again once the device was in its boot loader.
        const HistoryRead read = read_history(history_file_in(data_folder()));
        QVERIFY(!read.records.isEmpty());
        const QJsonObject rec = read.records.last();
        QCOMPARE(rec["program"].toObject()["name"].toString(),
                 QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        QCOMPARE(rec["command"].toString(), QString("install"));
        QCOMPARE(rec["outcome"].toString(), QString("done"));
        QCOMPARE(rec["package"].toObject()["name"].toString(), QString("tovra-plc32-1.1.3.zip"));
        QCOMPARE(rec["before"].toObject()["system"].toObject()["version"].toString(),
                 QString("32.1.1.2"));
        QCOMPARE(rec["after"].toObject()["system"].toObject()["version"].toString(),
                 QString("32.1.1.3"));
        QVERIFY(!rec["device"].toObject()["usb_serial"].toString().isEmpty());
        QCOMPARE(rec["device"].toObject()["address"].toString(), SettingsAdapter().FTP_host);
        QCOMPARE(rec["backups"].toArray()[0].toObject()["path"].toString(), archives[0]);
        bool retried = false;
        for (const QJsonValue &j : rec["jobs"].toArray())
            retried = retried || (j.toObject()["command"].toString() == "download_dfu" &&
                                  j.toObject()["attempts"].toInt() == 2 &&
                                  j.toObject()["result"].toString() == "done");
        QVERIFY(retried);
    }

    // Enter on the configuration question keeps the controller's own network settings: the
    // package's network.cfg would move it to another address. The question shows both first.
    void enterOnTheConfigurationQuestionKeepsTheDevicesFile()
    {
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        const Files device_before = read_tree(bed.net->root());
        const Files pkg = as_files(sc::package());
        QVERIFY(device_before["network.cfg"] != pkg["resources/network.cfg"]);
        const QString package = bed.dir->path() + "/enter/tovra-plc32-1.1.3.zip";
        QVERIFY(QDir().mkpath(QFileInfo(package).path()));
        QVERIFY(sc::write_zip(package, sc::package()));
        bed.open_window();
        QVERIFY(bed.wait_network(true));

        ModalHelper modal;
        choose_file(modal, package);
        modal.act([](QWidget *d) {
            for (const char *name : {"upload_dfu_CB", "upload_user_app_CB", "upload_settings_CB"})
                if (auto *box = d->findChild<QCheckBox *>(name); box && box->isChecked())
                    box->click();
        });
        modal.press("Загрузить отмеченное");
        modal.pressEnter();  // network.cfg differs
        modal.closeWindow(); // the options dialog again: done
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 60000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));

        QStringList titles;
        for (const ModalHelper::Seen &s : modal.seen())
            titles << s.title;
        QCOMPARE(titles, (QStringList{"Опции загрузки", "Выбор действия", "Опции загрузки"}));
        const ModalHelper::Seen &asked = modal.seen()[1];
        QCOMPARE(asked.text, QString("Файлы настройки network.cfg имеют отличия."));
        QVERIFY2(asked.informative.contains("Строка 1:\n"
                                            "  на устройстве: «ip = 169.254.241.1»\n"
                                            "  в пакете:      «ip = 192.168.0.10»\n"
                                            "Строка 2:\n"
                                            "  на устройстве: «mask = 255.255.0.0»\n"
                                            "  в пакете:      «mask = 255.255.255.0»"),
                 qPrintable(asked.informative));

        // The device keeps its own network.cfg; the rest of the web interface is the package's.
        const Files after = read_tree(bed.net->root());
        QCOMPARE(after["network.cfg"], device_before["network.cfg"]);
        QCOMPARE(after["www/index.html"], pkg["resources/www/index.html"]);
        QCOMPARE(after["modbus_mappings.cfg"], pkg["resources/modbus_mappings.cfg"]);
        const QStringList lines = bed.window_lines();
        QVERIFY(lines.contains("Выбранно пропустить"));
        QVERIFY(!lines.contains("Выбрана перезапись."));
    }

    void singleImageWithParamsJson()
    {
        Bed::use_settings(5000, true);
        QVERIFY(bed.start_controller(usbsim::Mode::Bootloader));
        const QByteArray flash_before = sc::flash_image(flash_size);
        const QByteArray image = sc::application_software(3);
        const QString folder = bed.dir->path() + "/application build 3";
        QVERIFY(sc::write_tree(
            folder, {{"user_app.bin", image},
                     {"params.json", R"({"upload_config": {"index_command": "0x08008000"}})"}}));
        bed.open_window();
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));

        ModalHelper modal;
        choose_file(modal, folder + "/user_app.bin");
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY(bed.wait_run_end(modal, before));
        // An application image that fits the system software asks nothing: the file dialog
        // was the only one.
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.seen().isEmpty());

        QByteArray want = flash_before;
        want.replace(int(sc::user_app_start - sc::flash_base), int(sc::user_app_length),
                     image + QByteArray(int(sc::user_app_length) - image.size(), '\xff'));
        QCOMPARE(bytes(bed.device->read(sc::flash_base, flash_size)), want);
        QCOMPARE(bed.device->mode(), usbsim::Mode::Application);

        // The backup without the network: the flash alone.
        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        verify_archive(archives[0], {{"firmware/system_app/backup_system_app.bin", flash_before}});
        const QStringList lines = bed.window_lines();
        QVERIFY(lines.contains("Обновление ПО успешно завершено."));
        QVERIFY(!lines.contains("Выгрузка по FTP..."));
        QCOMPARE(lines.filter("Загрузка завершена.").size(), 1);
    }

    // The controller found in its boot loader and off the network, as a run cut off there
    // leaves it. The window offers to write over USB first: "Да" writes, leaves, waits for the
    // device on the network, backs up its files before any of them is written, and installs
    // the rest; "Нет" leaves the device untouched.
    void installationFromTheBootLoader_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("yes") << "Да";
        QTest::newRow("no") << "Нет";
    }

    void installationFromTheBootLoader()
    {
        QFETCH(QString, answer);
        Bed::use_settings(5000, true);
        const QString history = history_file_in(data_folder());
        QFile::remove(history);
        QVERIFY(bed.start_controller(usbsim::Mode::Bootloader));
        const Files device_before = read_tree(bed.net->root());
        const QByteArray flash_before = sc::flash_image(flash_size);
        const QString package = bed.dir->path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
        bed.open_window();
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));
        QVERIFY(bed.wait_network(false));

        ModalHelper modal;
        QStringList dfu_questions;
        choose_file(modal, package);
        // Without the web interface: no configuration file to merge.
        modal.act([](QWidget *d) { d->findChild<QCheckBox *>("upload_web_CB")->setChecked(false); });
        modal.press("Загрузить отмеченное");
        modal.press(answer);
        if (answer == "Да") {
            answer_question(modal, &dfu_questions, "Да"); // the comparison of system software
            modal.closeWindow();                          // the options dialog again: done
        }
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        if (answer == "Нет") {
            QTRY_VERIFY_WITH_TIMEOUT(modal.allAnswered() && !QApplication::activeModalWidget(),
                                     20000);
            QVERIFY(bed.window_lines().contains("Установка не начата: устройство не затронуто."));
            QCOMPARE(bed.dnload_requests(), 0);
            QCOMPARE(bytes(bed.device->read(sc::flash_base, flash_size)), flash_before);
            QVERIFY(backup_archives().isEmpty());
            QVERIFY(bed.w().jobs()->isEmpty());
            QCOMPARE(bed.device->mode(), usbsim::Mode::Bootloader);
            // Declined, and in the service history: the plan, the package, the device as its
            // presence probe found it, and why it did not begin.
            const QList<QJsonObject> records = read_history(history).records;
            QCOMPARE(records.size(), 1);
            const QJsonObject rec = records[0];
            QCOMPARE(rec["command"].toString(), QString("install"));
            QCOMPARE(rec["outcome"].toString(), QString("refused"));
            QCOMPARE(rec["package"].toObject()["name"].toString(),
                     QString("tovra-plc32-1.1.3.zip"));
            QCOMPARE(rec["device"].toObject()["usb_serial"].toString(),
                     QString("3276387E3436")); // the boot loader's own
            QCOMPARE(rec["last_line"].toString(),
                     QString("Установка не начата: устройство не затронуто."));
            QVERIFY2(rec["failed"].toArray()[0].toString().contains("не подтверждена"),
                     qPrintable(rec["failed"].toArray()[0].toString()));
            const QJsonArray jobs = rec["jobs"].toArray();
            QVERIFY(!jobs.isEmpty());
            for (const QJsonValue &j : jobs)
                QCOMPARE(j.toObject()["result"].toString(), QString("not_run"));
            return;
        }
        QVERIFY(bed.wait_run_end(modal, before, 120000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QCOMPARE(modal.seen()[1].title, QString("Устройство в режиме обновления ПО"));
        QVERIFY2(modal.seen()[1].text.contains("Выполнить сначала запись по USB"),
                 qPrintable(modal.seen()[1].text));

        QCOMPARE(bytes(bed.device->read(sc::flash_base, flash_size)),
                 sc::flash_with_package_software(flash_before));
        const Files pkg = as_files(sc::package());
        const Files after = read_tree(bed.net->root());
        QCOMPARE(after["settings1.bin"], pkg["resources/upload/settings1.bin"]);
        QCOMPARE(after["boards/ai8.json"], pkg["resources/boards/ai8.json"]);
        QCOMPARE(bed.device->mode(), usbsim::Mode::Application);
        // Two backups: the flash before the writes, the files before they were written.
        QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 2);
        archives.sort(); // the same minute: "backup_x.zip" before "backup_x_2.zip"
        Files files = backup_of(device_before, QByteArray());
        files.remove("firmware/system_app/backup_system_app.bin");
        QList<Files> got{archive_entries(archives[0]), archive_entries(archives[1])};
        const Files flash_only{{"firmware/system_app/backup_system_app.bin", flash_before}};
        QVERIFY(got.contains(flash_only));
        QVERIFY(got.contains(files));
        QCOMPARE(bed.window_lines().filter("Загрузка завершена.").size(), 1);
        // Its row in "Журнал работ" offers either backup by what it holds: the system software
        // is the flash-only one, though the files were written last.
        const QList<QJsonObject> records = read_history(history).records;
        QCOMPARE(records.size(), 1);
        const QList<HistoryBackup> backups = history_backups(records[0]);
        QCOMPARE(backups.size(), 2);
        QVERIFY(backups[0].system && !backups[0].files);
        QVERIFY(!backups[1].system && backups[1].files);
        QCOMPARE(archive_entries(backups[0].path), flash_only);
        HistoryDialog dialog(records, {});
        dialog.show();
        dialog.table()->selectRow(0);
        modal.stop(); // the run's helper would take the next question for an unexpected one
        ModalHelper choice;
        choice.press("Установить: системное ПО устройства");
        dialog.findChild<QPushButton *>("history_install_B")->click();
        QVERIFY(choice.allAnswered());
        QCOMPARE(dialog.backupToInstall(), backups[0].path);
    }

    // The download button with the controller in its boot loader: its flash is backed up, the
    // log says that its files could not be copied, and the run does not end as complete.
    void backupFromTheBootLoader()
    {
        Bed::use_settings(5000, true);
        QVERIFY(bed.start_controller(usbsim::Mode::Bootloader));
        const QByteArray flash = sc::flash_image(flash_size);
        bed.open_window();
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));
        QVERIFY(bed.wait_network(false));

        ModalHelper modal;
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnDownload")->click();
        QVERIFY(bed.wait_run_end(modal, before));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        verify_archive(archives[0], {{"firmware/system_app/backup_system_app.bin", flash}});
        const QStringList lines = bed.window_lines();
        QVERIFY(lines.contains("Устройство в режиме обновления ПО и не отвечает в сети: файлы и "
                               "настройки устройства скопировать нельзя, резервная копия будет "
                               "содержать только системное ПО."));
        QVERIFY(!lines.contains("Выгрузка по FTP..."));
        QCOMPARE(bed.last_line(),
                 QString("Загрузка завершена с ошибками: файлы и настройки устройства не "
                         "скопированы: устройство было в режиме обновления ПО, резервная копия "
                         "содержит только системное ПО."));
        QCOMPARE(bed.device->mode(), usbsim::Mode::Application);
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestE2eBackupInstall)
#include "test_e2e_backup_install.moc"
