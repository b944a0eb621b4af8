#include "job_planner.h"
#include "package_fixture.h"
#include "plan_check.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadwid.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTemporaryDir>

using package_fixture::make_tree;

Q_DECLARE_METATYPE(JobList)

namespace {

const QStringList firmware_only = {
    "firmware/system_app/system.dfu",      "firmware/user_app/app.dfu",
    "firmware/system_app_erase/erase.dfu", "firmware/settings_erase/erase.dfu",
    "firmware/user_app_erase/erase.dfu",   "firmware/user_app_erase/www/index.html",
};
const QStringList resources_without_boards = {
    "resources/www/index.html", "resources/www/eds_json.js.gz",   "resources/www/sub.cfg",
    "resources/elements.json",  "resources/upload/settings1.bin", "resources/a.cfg",
    "resources/b.cfg",
};
const QStringList boards = {"resources/boards/board1.json"};

const QString temp = "/data/temp/";
// The download folder is "%1/download/" of the temp folder, hence the doubled slashes.
const QString download_dfu_folder = "/data/temp//download//firmware/system_app/";

JobList backup_with_ftp()
{
    return {{"download_ftp_dir", ""},
            {"save_settings", ""},
            {"download_dfu", download_dfu_folder},
            {"zip_backup", ""}};
}

JobList backup_without_ftp()
{
    return {{"download_dfu", download_dfu_folder}, {"zip_backup", ""}};
}

// Stands for the download/merge pairs of the package's configuration files, in listing order.
const Job cfg_pairs{"<cfg pairs>", ""};

QString show(const JobList &jobs)
{
    QStringList lines;
    for (const Job &j : jobs)
        lines << j.first + " " + j.second;
    return lines.join('\n');
}

} // namespace

class TestJobPlanner : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString fresh_package(const QStringList &entries)
    {
        const QString root = dir.path() + "/package/";
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        if (!make_tree(root, entries))
            return QString();
        return root;
    }

private slots:
    // Everything from the dialog's answer to the job list, with the real dialog: what its
    // accessors report is what is planned.
    void packagePlans_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("do_backup");
        QTest::addColumn<JobList>("expected");

        const QStringList full = firmware_only + resources_without_boards + boards;
        const QStringList no_boards = firmware_only + resources_without_boards;
        const JobList web = {{"leave_dfu", ""},
                             {"remove_system_eds_file", ""},
                             {"remove_app_sw_eds_file", ""},
                             cfg_pairs,
                             {"upload_FTP_root", ""}};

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
        QTest::newRow("backup unticked in the dialog")
            << full << "untick:backup_CB,upload_dfu_CB,upload_web_CB,upload_user_app_CB" << true
            << JobList{{"leave_dfu", ""},        {"upload_FTP", "boards"}, {"leave_dfu", ""},
                       {"upload_FTP", "upload"}, {"upload_settings", ""},  {"restart_device", ""},
                       {"upload_widget", ""}};
        QTest::newRow("only system software, no boards")
            << no_boards << "untick:upload_web_CB,upload_user_app_CB,upload_settings_CB" << true
            << backup_with_ftp() + JobList{{"upload_dfu_dir", "system_app"},
                                           {"leave_dfu", ""},
                                           {"upload_widget", ""}};
        QTest::newRow("only web interface, no boards")
            << no_boards << "untick:upload_dfu_CB,upload_user_app_CB,upload_settings_CB" << true
            << backup_with_ftp() + web + JobList{{"restart_device", ""}, {"upload_widget", ""}};
        QTest::newRow("only settings, no boards: configuration files untouched")
            << no_boards << "untick:upload_dfu_CB,upload_web_CB,upload_user_app_CB" << true
            << backup_with_ftp() + JobList{{"leave_dfu", ""},
                                           {"upload_FTP", "upload"},
                                           {"upload_settings", ""},
                                           {"restart_device", ""},
                                           {"upload_widget", ""}};
        QTest::newRow("nothing ticked still uploads the boards")
            << full << "untick:upload_dfu_CB,upload_web_CB,upload_user_app_CB,upload_settings_CB"
            << true
            << backup_with_ftp() + JobList{{"leave_dfu", ""},
                                           {"upload_FTP", "boards"},
                                           {"restart_device", ""},
                                           {"upload_widget", ""}};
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
        QTest::newRow("erase application software")
            << full << "erase:user_app_erase_B" << true
            << backup_with_ftp() + JobList{{"upload_dfu_dir", "user_app_erase"},
                                           {"leave_dfu", ""},
                                           {"upload_FTP_app_sw_erase", "www"},
                                           {"restart_device", ""},
                                           {"upload_widget", ""}};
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
        QTest::newRow("no resources/, nothing ticked")
            << firmware_only << "untick:upload_dfu_CB,upload_user_app_CB" << true
            << backup_without_ftp() + JobList{{"leave_dfu", ""}, {"upload_widget", ""}};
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

        const QString package = fresh_package(tree);
        QVERIFY(!package.isEmpty());
        {
            SettingsAdapter s;
            s.do_backup = do_backup;
            s.save_settings();
        }

        UploadWid dialog;
        dialog.recieveData(package);
        if (action.startsWith("untick:")) {
            for (const QString &name : action.mid(7).split(',')) {
                auto *box = dialog.findChild<QCheckBox *>(name);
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
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        dialog.save_all_settings();

        // The planner reads the setting afresh, after the dialog has stored it.
        const bool backup = SettingsAdapter().do_backup;
        const bool resources = package_has_resources(package);
        JobList planned;
        if (backup)
            planned += download_jobs(download_folder(temp), resources);
        planned += choice_jobs(upload_choice(dialog), resources, search_cfg_files(package));

        const QStringList cfgs =
            QDir(package + "resources/").entryList({"*.cfg"}, QDir::Files, QDir::Unsorted);
        JobList pairs;
        for (const QString &name : cfgs)
            pairs << Job("download_file_temp", name) << Job("merge_file", name);
        const int at = expected.indexOf(cfg_pairs);
        if (at >= 0) {
            QCOMPARE(cfgs.size(), 2);
            expected.removeAt(at);
            for (int i = 0; i < pairs.size(); ++i)
                expected.insert(at + i, pairs[i]);
        }
        QVERIFY2(planned == expected,
                 qPrintable("planned:\n" + show(planned) + "\nexpected:\n" + show(expected)));
    }

    void backupAndImagePlans()
    {
        const QString download = download_folder(temp);
        QCOMPARE(download, QString("/data/temp//download/"));
        // The download button always copies the FTP tree; the window adds the final leave.
        QCOMPARE(download_jobs(download, true), backup_with_ftp());
        QCOMPARE(download_jobs(download, false), backup_without_ftp());

        // A relative name is planned with its absolute path.
        QTemporaryDir images;
        const QString old = QDir::currentPath();
        QDir::setCurrent(images.path());
        const JobList jobs = image_jobs("firmware.bin");
        QDir::setCurrent(old);
        QCOMPARE(jobs, (JobList{{"upload_dfu_file",
                                 QDir(images.path()).canonicalPath() + "/firmware.bin"},
                                {"leave_dfu", ""}}));
    }

    void chosenFileKind_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("kind");
        QTest::newRow("zip") << "/p/package.zip" << int(ChosenFileKind::Package);
        QTest::newRow("dfu") << "/p/system.dfu" << int(ChosenFileKind::Image);
        QTest::newRow("bin") << "/p/system.bin" << int(ChosenFileKind::Image);
        QTest::newRow("last dot counts") << "/p/backup.2026.zip" << int(ChosenFileKind::Package);
        QTest::newRow("upper-case DFU") << "/p/FIRMWARE.DFU" << int(ChosenFileKind::Unknown);
        QTest::newRow("upper-case ZIP") << "/p/package.ZIP" << int(ChosenFileKind::Unknown);
        QTest::newRow("other suffix") << "/p/system.dfu.txt" << int(ChosenFileKind::Unknown);
        QTest::newRow("no suffix") << "/p.zip/system" << int(ChosenFileKind::Unknown);
    }

    void chosenFileKind()
    {
        QFETCH(QString, file);
        QFETCH(int, kind);
        QCOMPARE(int(chosen_file_kind(file)), kind);
    }

    void configurationFilesDirectlyInResources()
    {
        const QString package =
            fresh_package({"resources/a.cfg", "resources/B.CFG", "resources/www/sub.cfg",
                           "resources/folder.cfg/", "resources/notes.txt", "firmware/x.cfg"});
        QStringList found = search_cfg_files(package);
        found.sort();
        QCOMPARE(found, (QStringList{"B.CFG", "a.cfg"}));
        // The planner keeps the folder's own order.
        QCOMPARE(search_cfg_files(package),
                 QDir(package + "resources/").entryList({"*.cfg"}, QDir::Files, QDir::Unsorted));

        QCOMPARE(search_cfg_files(fresh_package({"firmware/system_app/s.dfu"})), QStringList());
    }

    void planNamesTheChosenComponents()
    {
        UploadChoice all;
        all.system_app = all.system_app_erase = all.settings_erase = all.user_app = true;
        all.user_app_erase = all.boards = all.web_interface = all.settings = true;
        QStringList heard;
        choice_jobs(all, true, {}, [&heard](const QString &l) { heard << l; });
        QCOMPARE(heard, (QStringList{"system_app_chk", "system_app_erase_chk", "settings_erase_chk",
                                     "user_app_chk", "user_app_erase_chk", "boards_chk",
                                     "web_interface_chk", "settings_chk"}));
    }

    // params.json beside a raw image: what it may say, from a package and beside a file the
    // user chose.
    void imageParams_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("from_package");
        QTest::addColumn<QString>("address"); // empty: refused
        QTest::addColumn<QString>("reason");
        const QByteArray wrap = R"({"upload_config": {"index_command": "%1"}})";
        auto with = [&wrap](const char *command) {
            return QByteArray(wrap).replace("%1", command);
        };
        QTest::newRow("address") << with("0x08008000") << true << "0x08008000" << "";
        QTest::newRow("address and length") << with("0x08008000:4096") << true
                                            << "0x08008000:4096" << "";
        QTest::newRow("mass-erase from a package")
            << with("0x08000000:mass-erase") << true << "" << "недопустимые параметры записи: mass-erase";
        QTest::newRow("force and unprotect, abbreviated")
            << with("0x08000000:4096:fo:unprot") << true << ""
            << "недопустимые параметры записи: force, unprotect";
        QTest::newRow("a modifier beside a chosen file")
            << with("0x08000000:leave") << false << "0x08000000:leave" << "";
        QTest::newRow("malformed") << QByteArray("{\"upload_config\": ") << false << ""
                                   << "Ошибка парсинга";
        QTest::newRow("no address") << QByteArray("{}") << false << "" << "не указан адрес записи";
        QTest::newRow("empty address") << with("") << false << "" << "не указан адрес записи";
        QTest::newRow("address not a number") << with("start") << false << ""
                                              << "неверный адрес записи";
        QTest::newRow("only a length") << with(":4096") << false << "" << "неверный адрес записи";
        QTest::newRow("junk after the address") << with("0x08000000:abc") << false << ""
                                                << "неверный параметр записи: \"abc\"";
    }

    void imageParams()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, from_package);
        QFETCH(QString, address);
        QFETCH(QString, reason);
        QTemporaryDir tmp;
        const QString file = tmp.path() + "/params.json";
        QVERIFY(package_fixture::write_file(file, json));
        const ImageParams p = read_image_params(file, from_package);
        QCOMPARE(p.ok, !address.isEmpty());
        QCOMPARE(p.address, address);
        if (!reason.isEmpty())
            QVERIFY2(p.reason.contains(reason), qPrintable(p.reason));
        QCOMPARE(read_image_params(tmp.path() + "/none.json", false).reason,
                 "Не удалось открыть файл: " + tmp.path() + "/none.json");
    }

    // The plan's images are checked before anything runs: a refusal names the file's fault.
    void planRefusesBadImages()
    {
        QTemporaryDir tmp;
        const QString pkg = tmp.path() + "/pkg/";
        QVERIFY(package_fixture::write_file(pkg + "firmware/system_app/system.bin",
                                            QByteArray(1000, '\x22')));
        QVERIFY(package_fixture::write_file(
            pkg + "firmware/system_app/params.json",
            R"({"upload_config": {"index_command": "0x08000000:mass-erase"}})"));
        QVERIFY(package_fixture::write_file(pkg + "firmware/user_app/app.bin",
                                            QByteArray(3000, '\x33')));
        const JobList jobs = {{"upload_dfu_dir", "system_app"},
                              {"upload_dfu_dir", "user_app"},
                              {"upload_dfu_dir", "user_app_erase"}, // missing: asked later
                              {"leave_dfu", ""}};
        QStringList refusals = plan_image_refusals(jobs, pkg, 0);
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals[0].contains("mass-erase"), qPrintable(refusals[0]));
        // With the memory size known, an image that does not fit is refused too.
        refusals = plan_image_refusals(jobs, pkg, 2048);
        QCOMPARE(refusals.size(), 2);
        QVERIFY2(refusals[1].contains("больше памяти устройства"), qPrintable(refusals[1]));
        QVERIFY(plan_image_refusals({{"upload_dfu_dir", "user_app"}}, pkg, 4096).isEmpty());
        QVERIFY(package_has_components(pkg));
        QVERIFY(!package_has_components(tmp.path() + "/nothing/"));
    }
};

TOVRA_TEST_MAIN(TestJobPlanner)
#include "test_job_planner.moc"
