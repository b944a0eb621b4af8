#include "e2e_bed.h"
#include "test_main.h"

#include <QCheckBox>
#include <QRandomGenerator>

using namespace e2e;
namespace sc = sample_controller;

// A backup is a package: backed up, the controller changed, the backup installed with every
// component it offers, the controller is what it was.
class TestE2eRoundTrip : public QObject
{
    Q_OBJECT

    Bed bed;

private slots:
    void init() { remove_backups_and_leftovers(); }

    void cleanup() { bed.tear_down(); }

    void backupChangeInstallTheBackup()
    {
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        const Files tree_before = read_tree(bed.net->root());
        const QByteArray flash_before = bytes(bed.device->read(sc::flash_base, flash_size));
        bed.open_window();
        QVERIFY(bed.wait_network(true));

        // 1. The backup, with the window's download button.
        {
            ModalHelper modal;
            QVERIFY(bed.backup_through_the_download_button(modal));
            QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        }
        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        QVERIFY(bed.net->waitForLine("devicesim: network up", 10000));
        QVERIFY(bed.wait_network(true));
        // As the user sees it before the next step: the device is no longer in update mode.
        // Until the window has noticed, an install would find its boot loader gone.
        QVERIFY(bed.wait_for_label("dfu_status_L", not_in_dfu_mode));

        // 2. The controller changes: other system software, application and settings in flash;
        // files on its FTP server edited and removed.
        QByteArray other_flash = flash_before;
        const QByteArray system = sc::package_system_software();
        const QByteArray app = sc::package_application_software();
        other_flash.replace(0, system.size(), system);
        other_flash.replace(int(sc::user_app_start - sc::flash_base), app.size(), app);
        QRandomGenerator gen(5);
        for (int i = 0; i < int(sc::settings_length); ++i)
            other_flash[int(sc::settings_start - sc::flash_base) + i] = char(gen.bounded(256));
        bed.device->write(sc::flash_base, vec(other_flash));
        QVERIFY(bytes(bed.device->read(sc::flash_base, flash_size)) != flash_before);
        const QString root = bed.net->root();
        QVERIFY(sc::write_tree(root, {{"www/index.html", "<html>web 2.0</html>\n"},
                                      {"settings1.bin", QByteArray(300, '\x42')},
                                      {"журнал событий.txt", "Очищен\n"}}));
        QVERIFY(QFile::remove(root + "/www/css/style.css"));
        QVERIFY(QFile::remove(root + "/Паспорт/паспорт изделия.txt"));
        QVERIFY(read_tree(root) != tree_before);

        // 3. The backup installed as a package, every component it offers ticked.
        ModalHelper modal;
        QStringList offered;
        QStringList dfu_questions;
        choose_file(modal, archives.first());
        modal.act([&offered](QWidget *d) {
            for (QCheckBox *box : d->findChildren<QCheckBox *>()) {
                if (box->objectName() == "backup_CB")
                    continue;
                if (box->isEnabled()) {
                    box->setChecked(true);
                    offered << box->objectName();
                }
            }
        });
        modal.press("Загрузить отмеченное");
        modal.act([this](QWidget *) { QVERIFY(bed.put_device_in_dfu_mode()); });
        modal.press("Повторить");
        // The engine shows both versions, then asks again because the backup's is the older.
        answer_question(modal, &dfu_questions, "Да");
        answer_question(modal, &dfu_questions, "Да");
        modal.closeWindow();                          // the options dialog again: done
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 120000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        offered.sort();
        QCOMPARE(offered, (QStringList{"upload_dfu_CB", "upload_settings_CB", "upload_web_CB"}));
        QCOMPARE(dfu_questions.size(), 2);
        QVERIFY2(dfu_questions[0].contains("32.1.1.2") && dfu_questions[0].contains("32.1.1.3"),
                 qPrintable(dfu_questions[0]));
        QVERIFY2(dfu_questions[1].contains("более ранней версии"), qPrintable(dfu_questions[1]));

        // The flash as it was, byte for byte over the whole range the backup wrote; the FTP
        // tree as it was, every file.
        QCOMPARE(bytes(bed.device->read(sc::flash_base, flash_size)), flash_before);
        QTRY_VERIFY_WITH_TIMEOUT(bed.http_record().size() == 2, 5000);
        const Files tree_after = read_tree(root);
        QVERIFY2(tree_after == tree_before, qPrintable(tree_difference(tree_after, tree_before)));
        const QStringList lines = bed.window_lines();
        QVERIFY(!lines.contains("Отмена операции пользователем."));
        QCOMPARE(lines.filter("Загрузка завершена.").size(), 2);
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestE2eRoundTrip)
#include "test_e2e_round_trip.moc"
