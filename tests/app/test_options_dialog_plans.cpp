/*
 * Checks that a package folder and one answer given in the real upload options dialog yield an
 * exact, ordered list of jobs. The data function pairs a package tree, an action and the stored
 * backup setting with the expected list. The test function builds the tree, stores the setting,
 * clicks through the dialog, has it save, and plans from the result. Saving must come before
 * planning, because the backup part of the plan depends on the setting read back from the store,
 * while the upload part comes from the dialog object itself.
 */
#include "job_planner.h"
#include "planner_fixture.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadwid.h"

#include <QCheckBox>
#include <QPushButton>

using namespace planner_fixture;

// Plans made from the options dialog's answer.
class TestOptionsDialogPlans : public QObject, private PackageFolder
{
    Q_OBJECT

private slots:
    // Everything from the dialog's answer to the job list, with the real dialog: what its
    // accessors report is what is planned.
    void packagePlans_data()
    {
        QTest::addColumn<QStringList>("tree");
        // Three forms are understood: "upload" presses the main button with the boxes as they
        // stand, "untick:a,b" first clicks the named boxes off, and "erase:x" presses button x
        // instead. The names are the object names of the dialog's widgets, so renaming a widget
        // there breaks the rows here.
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("do_backup");
        QTest::addColumn<JobList>("expected");

        // The two trees differ by the board files alone, so a difference between their plans for
        // the same choice comes from the boards.
        const QStringList full = firmware_only + resources_without_boards + boards;
        const QStringList no_boards = firmware_only + resources_without_boards;
        // cfg_pairs is one placeholder job. The test function replaces it with a download and a
        // merge for each configuration file, because their order is known only once the folder has
        // been listed.
        const JobList web = {{"leave_dfu", ""},
                             {"remove_system_eds_file", ""},
                             {"remove_app_sw_eds_file", ""},
                             cfg_pairs,
                             {"upload_FTP_root", ""}};

        // leave_dfu stands three times because the boards, the web interface and the settings each
        // bring their own in front of their network jobs. The restart and the widget job come
        // once, at the very end.
        QTest::newRow("everything ticked") << full << "upload" << true
                                           << backup_with_ftp() +
                                                  JobList{{"upload_dfu_dir", "system_app"},
                                                          {"upload_dfu_dir", "user_app"},
                                                          {"leave_dfu", ""},
                                                          {"upload_FTP", "boards"}} +
                                                  web +
                                                  JobList{{"leave_dfu", ""},
                                                          {"upload_FTP", "upload"},
                                                          {"upload_settings", ""},
                                                          {"restart_device", ""},
                                                          {"upload_widget", ""}};
        QTest::newRow("everything ticked, backup off") << full << "upload" << false
                                                       << JobList{{"upload_dfu_dir", "system_app"},
                                                                  {"upload_dfu_dir", "user_app"},
                                                                  {"leave_dfu", ""},
                                                                  {"upload_FTP", "boards"}} +
                                                              web +
                                                              JobList{{"leave_dfu", ""},
                                                                      {"upload_FTP", "upload"},
                                                                      {"upload_settings", ""},
                                                                      {"restart_device", ""},
                                                                      {"upload_widget", ""}};
        // The setting is stored as true and the box is then clicked off, so the missing backup
        // jobs show that the dialog's answer replaced the stored value.
        QTest::newRow("backup unticked in the dialog")
            << full << "untick:backup_CB,upload_dfu_CB,upload_web_CB,upload_user_app_CB" << true
            << JobList{{"leave_dfu", ""},        {"upload_FTP", "boards"}, {"leave_dfu", ""},
                       {"upload_FTP", "upload"}, {"upload_settings", ""},  {"restart_device", ""},
                       {"upload_widget", ""}};
        // With neither boards, web interface nor settings to send, the plan holds no
        // restart_device.
        QTest::newRow("only system software, no boards")
            << no_boards << "untick:upload_web_CB,upload_user_app_CB,upload_settings_CB" << true
            << backup_with_ftp() + JobList{{"upload_dfu_dir", "system_app"},
                                           {"leave_dfu", ""},
                                           {"upload_widget", ""}};
        QTest::newRow("only web interface, no boards")
            << no_boards << "untick:upload_dfu_CB,upload_user_app_CB,upload_settings_CB" << true
            << backup_with_ftp() + web + JobList{{"restart_device", ""}, {"upload_widget", ""}};
        // The web interface is unticked, so the whole `web` block is absent, and with it the
        // download and merge of configuration files.
        QTest::newRow("only settings, no boards: configuration files untouched")
            << no_boards << "untick:upload_dfu_CB,upload_web_CB,upload_user_app_CB" << true
            << backup_with_ftp() + JobList{{"leave_dfu", ""},
                                           {"upload_FTP", "upload"},
                                           {"upload_settings", ""},
                                           {"restart_device", ""},
                                           {"upload_widget", ""}};
        // Boards have no box in this answer: their presence in the package is enough to add the
        // FTP upload and the restart.
        QTest::newRow("nothing ticked still uploads the boards")
            << full << "untick:upload_dfu_CB,upload_web_CB,upload_user_app_CB,upload_settings_CB"
            << true
            << backup_with_ftp() + JobList{{"leave_dfu", ""},
                                           {"upload_FTP", "boards"},
                                           {"restart_device", ""},
                                           {"upload_widget", ""}};
        // The tree is the full one, yet no board or web job is expected: an erase button replaces
        // the upload choice instead of adding to it.
        QTest::newRow("erase system software, boards present")
            << full << "erase:system_app_erase_B" << true
            << backup_with_ftp() + JobList{{"upload_dfu_dir", "system_app_erase"},
                                           {"leave_dfu", ""},
                                           {"upload_widget", ""}};
        QTest::newRow("erase settings")
            << full << "erase:settings_erase_B" << true
            << backup_with_ftp() + JobList{{"upload_dfu_dir", "settings_erase"},
                                           {"leave_dfu", ""},
                                           {"upload_widget", ""}};
        // Unlike the other two erasures, this one also has a network job, and so a restart after
        // it.
        QTest::newRow("erase application software")
            << full << "erase:user_app_erase_B" << true
            << backup_with_ftp() + JobList{{"upload_dfu_dir", "user_app_erase"},
                                           {"leave_dfu", ""},
                                           {"upload_FTP_app_sw_erase", "www"},
                                           {"restart_device", ""},
                                           {"upload_widget", ""}};
        // The network erasure stays although the package has no resources/; what changes is the
        // backup, which loses its FTP part.
        QTest::newRow("erase application software without resources/")
            << firmware_only << "erase:user_app_erase_B" << true
            << backup_without_ftp() + JobList{{"upload_dfu_dir", "user_app_erase"},
                                              {"leave_dfu", ""},
                                              {"upload_FTP_app_sw_erase", "www"},
                                              {"restart_device", ""},
                                              {"upload_widget", ""}};
        QTest::newRow("no resources/: backup without FTP, no network work")
            << firmware_only << "upload" << true
            << backup_without_ftp() + JobList{{"upload_dfu_dir", "system_app"},
                                              {"upload_dfu_dir", "user_app"},
                                              {"leave_dfu", ""},
                                              {"upload_widget", ""}};
        // Just two boxes are named, since the test function insists that a box is enabled and
        // ticked before it clicks it.
        QTest::newRow("no resources/, nothing ticked")
            << firmware_only << "untick:upload_dfu_CB,upload_user_app_CB" << true
            << backup_without_ftp() + JobList{{"leave_dfu", ""}, {"upload_widget", ""}};
        // Even an empty package gives the two closing jobs, so the plan is never an empty list in
        // these rows.
        QTest::newRow("empty package, backup off")
            << QStringList{} << "upload" << false
            << JobList{{"leave_dfu", ""}, {"upload_widget", ""}};
    }

    void packagePlans()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, action);
        QFETCH(bool, do_backup);
        QFETCH(JobList, expected);

        // The returned path is joined directly with "resources/" further down, so it has to end
        // with a slash; an empty one means that the package could not be made.
        const QString package = fresh_package(tree);
        QVERIFY(!package.isEmpty());
        {
            // Stored in a block of its own before the dialog is created, so the row's value is
            // already in place when the dialog is set up.
            SettingsAdapter s;
            s.do_backup = do_backup;
            s.save_settings();
        }

        UploadWid dialog;
        dialog.recieveData(package);
        if (action.startsWith("untick:")) {
            for (const QString &name : action.mid(7).split(',')) {
                auto *box = dialog.findChild<QCheckBox *>(name);
                // A click toggles. On a box that was already off it would tick it and test the
                // opposite choice, so the starting state is checked first.
                QVERIFY2(box && box->isEnabled() && box->isChecked(), qPrintable(name));
                box->click();
            }
            dialog.findChild<QPushButton *>("all_upload_B")->click();
        } else if (action.startsWith("erase:")) {
            auto *button = dialog.findChild<QPushButton *>(action.mid(6));
            QVERIFY(button && button->isEnabled());
            button->click();
        } else {
            dialog.findChild<QPushButton *>("all_upload_B")->click();
        }
        // The dialog is never run with exec(), so its result starts as Rejected and becomes
        // Accepted only through the button clicked above.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        dialog.save_all_settings();

        // The planner reads the setting afresh, after the dialog has stored it.
        const bool backup = SettingsAdapter().do_backup;
        // One answer feeds both calls: it decides on the FTP part of the backup and is passed on
        // to the planning of the choice.
        const bool resources = package_has_resources(package);
        JobList planned;
        if (backup)
            planned += download_jobs(download_folder(temp), resources);
        planned += choice_jobs(upload_choice(dialog), resources, search_cfg_files(package));

        // Listed unsorted, so the expected pairs follow the order in which the folder gives its
        // files and not the alphabet.
        const QStringList cfgs =
            QDir(package + "resources/").entryList({"*.cfg"}, QDir::Files, QDir::Unsorted);
        JobList pairs;
        for (const QString &name : cfgs)
            pairs << Job("download_file_temp", name) << Job("merge_file", name);
        // Example with everything ticked and backup off: the placeholder is at index 7. It is
        // removed and four jobs go in at 7 to 10, download and merge of the first file, then of
        // the second, which moves upload_FTP_root from 8 to 11.
        const int at = expected.indexOf(cfg_pairs);
        if (at >= 0) {
            // Without this count, a package whose configuration files were missing would expect no
            // pairs and could still pass.
            QCOMPARE(cfgs.size(), 2);
            expected.removeAt(at);
            for (int i = 0; i < pairs.size(); ++i)
                expected.insert(at + i, pairs[i]);
        }
        // Compared as a whole, order included; both lists are printed on failure, since one
        // differing index would say little about a plan.
        QVERIFY2(planned == expected,
                 qPrintable("planned:\n" + show(planned) + "\nexpected:\n" + show(expected)));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestOptionsDialogPlans)
#include "test_options_dialog_plans.moc"
