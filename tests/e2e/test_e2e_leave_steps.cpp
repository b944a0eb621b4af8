#include "e2e_bed.h"
#include "test_main.h"

using namespace e2e;
namespace sc = sample_controller;

// Plans with more than one leave step: the first takes the controller out of its boot loader,
// the later ones come moments after, perhaps before the presence monitor has seen it go. Each
// run must still install everything and end with "Загрузка завершена.".
class TestE2eLeaveSteps : public QObject
{
    Q_OBJECT

    Bed bed;

    static sc::Entries package_without_boards()
    {
        sc::Entries out;
        for (const sc::Entry &e : sc::package())
            if (!e.first.startsWith("resources/boards/"))
                out << e;
        return out;
    }

private slots:
    void init()
    {
        QDir(data_folder() + "/backup").removeRecursively();
        QDir(data_folder() + "/temp").removeRecursively();
    }

    void cleanup() { bed.tear_down(); }

    // "Загрузить отмеченное" with everything the dialog offers; the boards go whenever the
    // package has them.
    void wholePackage_data()
    {
        QTest::addColumn<bool>("boards");
        QTest::newRow("with boards") << true;
        QTest::newRow("without boards") << false;
    }

    void wholePackage()
    {
        QFETCH(bool, boards);
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        const Files device_before = read_tree(bed.net->root());
        const QByteArray flash_before = sc::flash_image(flash_size);
        const sc::Entries content = boards ? sc::package() : package_without_boards();
        const QString package = bed.dir->path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, content));
        bed.open_window();
        QVERIFY(bed.wait_network(true));
        const int log_before = file_log_text().size();

        ModalHelper modal;
        QStringList dfu_questions;
        choose_file(modal, package);
        modal.press("Загрузить отмеченное");
        modal.act([this](QWidget *) { QVERIFY(bed.put_device_in_dfu_mode()); });
        modal.press("Повторить");
        answer_question(modal, &dfu_questions, "Да"); // the comparison of system software
        modal.press("Пропустить");                    // network.cfg differs: keep the device's
        modal.closeWindow();                          // the options dialog again: done
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 120000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        const QStringList lines = bed.window_lines();
        QVERIFY2(bed.last_line() == "Загрузка завершена.", qPrintable(lines.join("\n")));
        QCOMPARE(bed.last_line_colour(), QString("blue"));
        QCOMPARE(lines.filter("Загрузка завершена").size(), 1);
        QCOMPARE(lines.filter("Выход из режима обновления ПО...").size(), 1);
        const QString file_log = file_log_text().mid(log_before);
        QCOMPARE(file_log.contains("command: upload_FTP, file_name: boards"), boards);
        QVERIFY(!file_log.contains("Операция прервана."));

        // Flash: the new system software and application.
        const QByteArray want_flash = sc::flash_with_package_software(flash_before);
        QCOMPARE(bytes(bed.device->read(sc::flash_base, flash_size)), want_flash);

        // FTP tree: boards, web interface and resources from the package, the old eds files
        // gone, the device's configuration files kept, the settings taken over.
        const Files pkg = as_files(content);
        Files want = device_before;
        for (auto it = pkg.cbegin(); it != pkg.cend(); ++it) {
            if (!it.key().startsWith("resources/") || it.key().endsWith(".cfg") ||
                it.key().startsWith("resources/upload/"))
                continue;
            want[it.key().mid(QString("resources/").size())] = it.value();
        }
        want.remove("www/system_od.eds.gz");
        want.remove("www/app_sw_od.eds.gz");
        want["settings1.bin"] = pkg["resources/upload/settings1.bin"];
        want["settings2.bin"] = pkg["resources/upload/settings2.bin"];
        const Files device_after = read_tree(bed.net->root());
        QVERIFY2(device_after == want, qPrintable(tree_difference(device_after, want)));

        // HTTP: the settings take-over and the reboot; the device runs its application.
        QTRY_COMPARE_WITH_TIMEOUT(bed.http_record().size(), 2, 5000);
        QMap<QString, QJsonObject> http;
        for (const QJsonObject &r : bed.http_record())
            http[r["command"].toString()] = r;
        QCOMPARE(http.keys(), (QStringList{"apply_settings", "reboot"}));
        QCOMPARE(http["apply_settings"]["taken"].toVariant().toStringList(),
                 (QStringList{"settings1.bin", "settings2.bin"}));
        QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
        QCOMPARE(bed.device->mode(), usbsim::Mode::Application);
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestE2eLeaveSteps)
#include "test_e2e_leave_steps.moc"
