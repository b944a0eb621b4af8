/*
 * Checks how a choice of components, a download or an image file becomes a JobList, comparing
 * whole lists so that a job out of order fails as surely as a missing one. Slots ending in _data
 * fill a table, and QTest runs the slot of the same name once for each row. One group rearranges
 * finished plans for a device that starts in its boot loader. The later slots write small packages
 * into temporary folders, first reading a single params.json and then checking a whole plan's
 * images against the same kind of refusal.
 */
#include "job_planner.h"
#include "plan_check.h"
#include "planner_fixture.h"
#include "settings_adapter.h"
#include "test_main.h"

#include <QTemporaryDir>

using namespace planner_fixture;

class TestJobPlanner : public QObject, private PackageFolder
{
    Q_OBJECT

private slots:
    void backupAndImagePlans()
    {
        // The path is compared as text, so the doubled slash is part of the expected result and
        // tidying the path would fail here.
        const QString download = download_folder(temp);
        QCOMPARE(download, QString("/data/temp//download/"));
        // The download button always copies the FTP tree; the window adds the final leave.
        QCOMPARE(download_jobs(download, true), backup_with_ftp());
        // With false the plan has no copy of the FTP tree.
        QCOMPARE(download_jobs(download, false), backup_without_ftp());

        // A relative name is planned with its absolute path.
        QTemporaryDir images;
        // The current folder belongs to the whole process, so it is kept here and put back below.
        const QString old = QDir::currentPath();
        QDir::setCurrent(images.path());
        const JobList jobs = image_jobs("firmware.bin");
        // Restored before the comparison, because a failing QCOMPARE returns at once and would
        // leave later tests in a folder that QTemporaryDir has deleted.
        QDir::setCurrent(old);
        // The canonical path is expected because the temporary folder may be reached through a
        // symbolic link, which the current path shows resolved.
        QCOMPARE(jobs, (JobList{{"upload_dfu_file",
                                 QDir(images.path()).canonicalPath() + "/firmware.bin"},
                                {"leave_dfu", ""}}));
    }

    void chosenFileKind_data()
    {
        QTest::addColumn<QString>("file");
        // The enum travels as an int, which QTest can store and print without the type being
        // registered.
        QTest::addColumn<int>("kind");
        QTest::newRow("zip") << "/p/package.zip" << int(ChosenFileKind::Package);
        QTest::newRow("dfu") << "/p/system.dfu" << int(ChosenFileKind::Image);
        QTest::newRow("bin") << "/p/system.bin" << int(ChosenFileKind::Image);
        // Only the text after the last dot decides: "backup.2026.zip" gives "zip", not "2026.zip".
        QTest::newRow("last dot counts") << "/p/backup.2026.zip" << int(ChosenFileKind::Package);
        // The suffix is matched with its case, unlike the .cfg search below, which also finds
        // B.CFG.
        QTest::newRow("upper-case DFU") << "/p/FIRMWARE.DFU" << int(ChosenFileKind::Unknown);
        QTest::newRow("upper-case ZIP") << "/p/package.ZIP" << int(ChosenFileKind::Unknown);
        QTest::newRow("other suffix") << "/p/system.dfu.txt" << int(ChosenFileKind::Unknown);
        // The dot here is in the folder's name; the file itself is "system" and has no suffix.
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
        // Two of these six names qualify. The others are a file one folder deeper, a folder whose
        // name ends in .cfg, another suffix, and a .cfg outside resources/.
        const QString package =
            fresh_package({"resources/a.cfg", "resources/B.CFG", "resources/www/sub.cfg",
                           "resources/folder.cfg/", "resources/notes.txt", "firmware/x.cfg"});
        QStringList found = search_cfg_files(package);
        // The search returns names in whatever order the file system gives, so they are sorted for
        // a stable comparison; "B" comes before "a" because capitals have lower codes.
        found.sort();
        QCOMPARE(found, (QStringList{"B.CFG", "a.cfg"}));
        // The planner keeps the folder's own order.
        QCOMPARE(search_cfg_files(package),
                 QDir(package + "resources/").entryList({"*.cfg"}, QDir::Files, QDir::Unsorted));

        // A package without a resources folder yields an empty list, not an error.
        QCOMPARE(search_cfg_files(fresh_package({"firmware/system_app/s.dfu"})), QStringList());
    }

    void planNamesTheChosenComponents()
    {
        UploadChoice all;
        all.system_app = all.system_app_erase = all.settings_erase = all.user_app = true;
        all.user_app_erase = all.boards = all.web_interface = all.settings = true;
        QStringList heard;
        // The returned jobs are ignored; only the names passed to the callback matter, one for
        // each ticked component and in the order expected below.
        choice_jobs(all, true, {}, [&heard](const QString &l) { heard << l; });
        QCOMPARE(heard, (QStringList{"system_app_chk", "system_app_erase_chk", "settings_erase_chk",
                                     "user_app_chk", "user_app_erase_chk", "boards_chk",
                                     "web_interface_chk", "settings_chk"}));
    }

    // A device found in its boot loader and off the network: its flash is backed up first, the
    // writes over USB follow, and the copy of its files waits until it is back on the network,
    // before the first job that works there. A backup that copies no files stays as it was.
    void plansFromTheBootloader_data()
    {
        QTest::addColumn<JobList>("plan");
        QTest::addColumn<JobList>("expected");
        // True when the plan's copy of the device's files was dropped because no later job gives
        // it a place.
        QTest::addColumn<bool>("files_left_out");

        UploadChoice all;
        all.system_app = all.user_app = all.boards = all.web_interface = all.settings = true;
        const JobList install = choice_jobs(all, true, {"a.cfg"});
        // The postponed copy is a complete backup of its own, with its own preparation and archive
        // step.
        const JobList files_backup = {{"prepare_backup", ""},
                                      {"download_ftp_dir", ""},
                                      {"save_settings", ""},
                                      {"zip_backup", ""}};
        // These must be the first three jobs of the installation, since the next row cuts exactly
        // that many off its front with mid(writes.size()).
        const JobList writes = {{"upload_dfu_dir", "system_app"},
                                {"upload_dfu_dir", "user_app"},
                                {"leave_dfu", ""}};
        QTest::newRow("whole installation")
            << backup_with_ftp() + install
            << backup_without_ftp() + writes + files_backup + install.mid(writes.size())
            << false;
        // Nothing follows the leave, so no job needs the network and the files' copy is left out.
        QTest::newRow("the backup command")
            << backup_with_ftp() + JobList{{"leave_dfu", ""}}
            << backup_without_ftp() + JobList{{"leave_dfu", ""}} << true;
        UploadChoice system;
        system.system_app = true;
        QTest::newRow("system software alone: nothing of the device's files is written")
            << backup_with_ftp() + choice_jobs(system, true, {})
            << backup_without_ftp() + choice_jobs(system, true, {}) << true;
        UploadChoice web;
        web.web_interface = true;
        const JobList web_jobs = choice_jobs(web, true, {});
        // Job 0 of web_jobs is the leave, so the files' backup goes in at index 1, ahead of the
        // first job that works over the network.
        QTest::newRow("web interface alone: the leave first, then the files' backup")
            << backup_with_ftp() + web_jobs
            << backup_without_ftp() + web_jobs.mid(0, 1) + files_backup + web_jobs.mid(1)
            << false;
        UploadChoice app_erase;
        app_erase.user_app_erase = true;
        const JobList erase_jobs = choice_jobs(app_erase, true, {});
        // Two jobs, the erase and the leave, stay in front; the files' backup precedes the rest.
        QTest::newRow("application erased over USB, its web page over FTP")
            << backup_with_ftp() + erase_jobs
            << backup_without_ftp() + erase_jobs.mid(0, 2) + files_backup + erase_jobs.mid(2)
            << false;
        // The flag stays false: there was no files' copy to leave out.
        QTest::newRow("no files in the backup: unchanged")
            << backup_without_ftp() + choice_jobs(system, false, {})
            << backup_without_ftp() + choice_jobs(system, false, {}) << false;
        QTest::newRow("no backup: unchanged") << install << install << false;
        QTest::newRow("an image file") << backup_without_ftp() + image_jobs("/p/system.dfu")
                                       << backup_without_ftp() + image_jobs("/p/system.dfu")
                                       << false;
    }

    void plansFromTheBootloader()
    {
        QFETCH(JobList, plan);
        QFETCH(JobList, expected);
        QFETCH(bool, files_left_out);
        // Starts as the opposite of the expected value, so the test fails if the call never sets
        // it.
        bool left_out = !files_left_out;
        const JobList got = bootloader_first_jobs(plan, &left_out);
        QVERIFY2(got == expected, qPrintable(show(got) + "\n" + show(expected)));
        QCOMPARE(left_out, files_left_out);
        // Made again from the result, nothing changes: a run resumed twice is resumed once.
        if (got != plan)
            QCOMPARE(bootloader_first_jobs(got), got);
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
        // QByteArray::replace changes its object in place, so each row works on a copy of the
        // template.
        auto with = [&wrap](const char *command) {
            return QByteArray(wrap).replace("%1", command);
        };
        QTest::newRow("address") << with("0x08008000") << true << "0x08008000" << "";
        QTest::newRow("address and length") << with("0x08008000:4096") << true
                                            << "0x08008000:4096" << "";
        QTest::newRow("mass-erase from a package")
            << with("0x08000000:mass-erase") << true << "" << "недопустимые параметры записи: mass-erase";
        // Short forms are recognised and reported by their full names. A package may not use
        // force, though a chosen file may, as a row below shows.
        QTest::newRow("force and unprotect, abbreviated")
            << with("0x08000000:4096:fo:unprot") << true << ""
            << "недопустимые параметры записи: force, unprotect";
        QTest::newRow("a modifier beside a chosen file")
            << with("0x08000000:leave") << false << "0x08000000:leave" << "";
        // Beside a chosen file, what keeps the write a verified write of the image is taken;
        // what would make it an erase of the flash or leave it unchecked is refused by name.
        QTest::newRow("force and leave beside a chosen file")
            << with("0x08000000:force:l") << false << "0x08000000:force:l" << "";
        // The device starts where the leave points it: the start of the flash only.
        QTest::newRow("leave after a write elsewhere")
            << with("0x08008000:leave") << false << ""
            << "задаёт параметр записи leave для адреса 0x08008000: устройство запускается только "
               "с адреса 0x08000000, leave допустим только при записи с него.";
        QTest::newRow("unprotect beside a chosen file")
            << with("0x08000000:unprotect:force") << false << ""
            << "недопустимые параметры записи: unprotect. Образ записывается только по адресу и "
               "с проверкой записи; из параметров допустимы force и leave.";
        // A refused parameter given twice is named once, in order of first appearance, and the
        // permitted force is not listed.
        QTest::newRow("will-reset and mass-erase beside a chosen file")
            << with("0x08000000:will-reset:force:mass-erase:will-reset") << false << ""
            << "недопустимые параметры записи: will-reset, mass-erase.";
        // Ten hex digits make 40 bits.
        QTest::newRow("address wider than 32 bits")
            << with("0xFFFFFFFFFF") << false << "" << "неверный адрес записи: \"0xFFFFFFFFFF\"";
        QTest::newRow("address with a blank inside") << with("0x08000000 :leave") << false << ""
                                                     << "неверный адрес записи";
        // 0x80000000 is 2147483648, one more than a signed 32-bit number can hold.
        QTest::newRow("length wider than the option")
            << with("0x08000000:0x80000000") << false << ""
            << "неверный параметр записи: \"0x80000000\"";
        QTest::newRow("malformed") << QByteArray("{\"upload_config\": ") << false << ""
                                   << "Ошибка парсинга";
        QTest::newRow("no address") << QByteArray("{}") << false << "" << "не указан адрес записи";
        QTest::newRow("empty address") << with("") << false << "" << "не указан адрес записи";
        QTest::newRow("address not a number") << with("start") << false << ""
                                              << "неверный адрес записи";
        // Text is present but nothing stands before the colon, so the reason is a wrong address,
        // not a missing one.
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
        // An empty address column marks a refusal, so it gives the expected ok flag too.
        QCOMPARE(p.ok, !address.isEmpty());
        QCOMPARE(p.address, address);
        // Rows hold only a telling part of the message, hence contains; accepted rows have no
        // reason to look for.
        if (!reason.isEmpty())
            QVERIFY2(p.reason.contains(reason), qPrintable(p.reason));
        // A params.json that cannot be opened is reported with its path and not taken as one
        // without settings.
        QCOMPARE(read_image_params(tmp.path() + "/none.json", false).reason,
                 "Не удалось открыть файл: " + tmp.path() + "/none.json");
    }

    // The plan's images are checked before anything runs: a refusal names the file's fault.
    void planRefusesBadImages()
    {
        QTemporaryDir tmp;
        const QString pkg = tmp.path() + "/pkg/";
        // At 1000 bytes this image fits every size tried below, so only its params.json can get it
        // refused.
        QVERIFY(package_fixture::write_file(pkg + "firmware/system_app/system.bin",
                                            QByteArray(1000, '\x22')));
        QVERIFY(package_fixture::write_file(
            pkg + "firmware/system_app/params.json",
            R"({"upload_config": {"index_command": "0x08000000:mass-erase"}})"));
        // The 3000 bytes are chosen to lie between the two memory sizes used below, 2048 and 4096.
        QVERIFY(package_fixture::write_file(pkg + "firmware/user_app/app.bin",
                                            QByteArray(3000, '\x33')));
        const JobList jobs = {{"upload_dfu_dir", "system_app"},
                              {"upload_dfu_dir", "user_app"},
                              {"upload_dfu_dir", "user_app_erase"}, // missing: asked later
                              {"leave_dfu", ""}};
        // A memory size of 0 means unknown and skips the size check, which leaves the mass-erase
        // refusal alone.
        QStringList refusals = plan_image_refusals(jobs, pkg, 0);
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals[0].contains("mass-erase"), qPrintable(refusals[0]));
        // With the memory size known, an image that does not fit is refused too.
        refusals = plan_image_refusals(jobs, pkg, 2048);
        // Refusals are collected for the whole plan, not stopped at the first: mass-erase again,
        // then 3000 bytes against 2048.
        QCOMPARE(refusals.size(), 2);
        QVERIFY2(refusals[1].contains("больше памяти устройства"), qPrintable(refusals[1]));
        // The same image passes with 4096 bytes of memory, and having no params.json beside it is
        // no ground for refusal.
        QVERIFY(plan_image_refusals({{"upload_dfu_dir", "user_app"}}, pkg, 4096).isEmpty());
        QVERIFY(package_has_components(pkg));
        // A folder that does not exist counts as a package without components.
        QVERIFY(!package_has_components(tmp.path() + "/nothing/"));
    }
};

int run_TestPlanCheck(int argc, char **argv); // test_plan_check.cpp
TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestJobPlanner, run_TestPlanCheck)
#include "test_job_planner.moc"
