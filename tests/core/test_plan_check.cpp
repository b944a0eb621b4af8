// The checks of a plan before its first job (one program with test_job_planner.cpp): where each
// image would be written, and whether every name its FTP jobs would send can be written.
#include "job_command.h"
#include "job_planner.h"
#include "plan_check.h"
#include "planner_fixture.h"
#include "sample_controller.h"
#include "test_main.h"

#include <QTemporaryDir>
#include <QtTest>

namespace sc = sample_controller;
using package_fixture::write_file;

// Feeds two checks with real files written under a temporary folder and compares the exact Russian
// texts they return. placement_data() fills the table and placement() runs once per row, building
// the files and a two-job plan before calling plan_image_refusals(). The names test writes one
// package and puts three different choices of components to plan_name_refusals(), so only the
// choice decides which names are refused. An empty list means the plan may run.
class TestPlanCheck : public QObject
{
    Q_OBJECT

    static QByteArray params(const char *command)
    {
        // The command goes in unescaped, so it must hold no quote or backslash:
        // params("0x08008000") gives {"upload_config": {"index_command": "0x08008000"}}.
        return QByteArray(R"({"upload_config": {"index_command": ")") + command + "\"}}";
    }

private slots:
    // Where an image goes: within the flash, system software at its start, an application at
    // the load address its marker names; refused in the plan, before any job runs.
    void placement_data()
    {
        QTest::addColumn<QString>("job");    // upload_dfu_dir component, or upload_dfu_file
        QTest::addColumn<QString>("name");   // of the image
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("json"); // params.json, none when empty
        QTest::addColumn<qlonglong>("flash"); // known flash size, 0 unknown
        QTest::addColumn<QString>("reason");  // empty: may be written
        const QByteArray app = sc::application_software();
        const QByteArray system = sc::system_software(1, 3, 5);
        // %1 stays open for the file name, as the same conflict is expected for several images.
        const QString app_at_system = "Файл %1 содержит прикладное ПО для адреса 0x08008000, а "
                                      "указан адрес 0x08000000.";
        // With no params.json the expected text still names 0x08000000: an image without a given
        // address is placed at the start of the flash.
        QTest::newRow("chosen application without params.json")
            << "upload_dfu_file" << "app.bin" << app << QByteArray() << 0ll
            << app_at_system.arg("app.bin");
        QTest::newRow("package application over the system software")
            << "user_app" << "app.bin" << app << params("0x08000000") << 0ll
            << app_at_system.arg("app.bin");
        QTest::newRow("package application at its address")
            << "user_app" << "app.bin" << app << params("0x08008000") << 0ll << "";
        // There is no params.json here, so the address can only come from the DfuSe file itself;
        // this row and the next differ in nothing else that matters.
        QTest::newRow("application in a DfuSe file over the system software")
            << "user_app" << "app.dfu" << sc::dfuse_file(sc::flash_base, app) << QByteArray()
            << 0ll << app_at_system.arg("app.dfu");
        QTest::newRow("application in a DfuSe file at its address")
            << "user_app" << "app.dfu" << sc::dfuse_file(sc::user_app_start, app) << QByteArray()
            << 0ll << "";
        QTest::newRow("system software elsewhere")
            << "system_app" << "system.bin" << system << params("0x08008000") << 0ll
            << "Файл system.bin содержит системное ПО: оно записывается с адреса 0x08000000, а "
               "указан адрес 0x08008000.";
        // Without params.json the default address is the flash start, just where system software
        // belongs.
        QTest::newRow("system software in its place")
            << "system_app" << "system.bin" << system << QByteArray() << 0ll << "";
        // 4096 bytes are 0x1000, so the last address is 0x20000000 + 0xFFF = 0x20000FFF. With the
        // flash size unknown the text can give only where the flash starts, not where it ends.
        QTest::newRow("into RAM, flash size unknown")
            << "upload_dfu_file" << "data.bin" << QByteArray(4096, 'd') << params("0x20000000")
            << 0ll
            << "Файл data.bin записывается вне флеш-памяти: адреса 0x20000000-0x20000FFF, "
               "флеш-память начинается с адреса 0x08000000.";
        // 65536 bytes of flash end at 0x0800FFFF. The image ends at 0x0800F800 + 0x1000 - 1 =
        // 0x080107FF, so its start fits and its last 0x800 bytes do not.
        QTest::newRow("past the known flash")
            << "upload_dfu_file" << "data.bin" << QByteArray(4096, 'd') << params("0x0800F800")
            << 65536ll
            << "Файл data.bin записывается вне флеш-памяти устройства: адреса "
               "0x0800F800-0x080107FF, память 0x08000000-0x0800FFFF.";
        // The boundary case: 0x0800F000 + 0x1000 - 1 = 0x0800FFFF, the very last byte of the
        // flash. A check that compared the end past the last byte too strictly would refuse it.
        QTest::newRow("up to the end of the known flash")
            << "upload_dfu_file" << "data.bin" << QByteArray(4096, 'd') << params("0x0800F000")
            << 65536ll << "";
        // Filler bytes carry no marker, so neither software rule applies and only the range
        // counts: 0x4000 bytes from 0x0800C000 end at 0x0800FFFF.
        QTest::newRow("erase image of the settings")
            << "settings_erase" << "erase.bin" << QByteArray(0x4000, char(0xFF))
            << params("0x0800C000") << 0ll << "";
        // An address that is neither the system's nor the application's is accepted when the
        // content does not say what it is.
        QTest::newRow("image without information elsewhere")
            << "upload_dfu_file" << "data.bin" << QByteArray(4096, 'd') << params("0x08004000")
            << 0ll << "";
    }

    void placement()
    {
        QFETCH(QString, job);
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, json);
        QFETCH(qlonglong, flash);
        QFETCH(QString, reason);
        QTemporaryDir tmp;
        const QString pkg = tmp.path() + "/pkg/";
        // The two jobs name their image differently: a chosen file by its full path, outside the
        // package, a component by its folder name below firmware/. In both cases params.json lies
        // beside the image.
        const bool chosen = job == JobCommand::UploadDfuFile;
        const QString folder = chosen ? tmp.path() + "/chosen/" : pkg + "firmware/" + job + "/";
        QVERIFY(write_file(folder + name, content));
        // Empty json leaves the file out altogether, so those rows test a missing params.json and
        // not an empty one.
        if (!json.isEmpty())
            QVERIFY(write_file(folder + "params.json", json));
        const JobList jobs = {chosen ? Job{JobCommand::UploadDfuFile, folder + name}
                                     : Job{JobCommand::UploadDfuDir, job},
                              {JobCommand::LeaveDfu, ""}};
        const QStringList refusals = plan_image_refusals(jobs, pkg, flash);
        // An empty reason must become an empty list, not a list with one empty string, or the
        // accepted rows would fail. The comparison also shows that LeaveDfu adds no refusal of its
        // own.
        QCOMPARE(refusals, reason.isEmpty() ? QStringList() : QStringList{reason});
    }

    // Every name the plan's FTP jobs would send must have a CP1251 form: a name without one is
    // refused in the plan, not found halfway through the run. Names the uploads leave out, and
    // names of components not chosen, do not count.
    void namesTheDeviceCannotTake()
    {
        QTemporaryDir tmp;
        const QString pkg = tmp.path() + "/pkg/";
        // Cyrillic names have a CP1251 form; Ü, the Greek letters and the Chinese characters here
        // have none. The log in events has such a name too but is expected in no result, as the
        // uploads leave it out.
        for (const char *file :
             {"firmware/system_app/system.dfu", "firmware/user_app_erase/erase.dfu",
              "firmware/user_app_erase/www/Über.html", "resources/www/index.html",
              "resources/www/Справка/Описание.html", "resources/www/文件/page.html",
              "resources/boards/Ωμέγα.json", "resources/events/名.log",
              "resources/upload/settings1.bin", "resources/network.cfg", "resources/Ωμέγα.cfg"})
            QVERIFY(write_file(pkg + QString::fromUtf8(file)));
        // Both .cfg files must be found, the Greek one included: the search does not filter names,
        // so the refusal below has to come from the plan check.
        const QStringList cfg = search_cfg_files(pkg);
        QCOMPARE(cfg.size(), 2);

        UploadChoice all;
        all.system_app = all.boards = all.web_interface = all.settings = true;
        QStringList refusals = plan_name_refusals(choice_jobs(all, true, cfg), pkg);
        // Sorted so that the test does not depend on the order of the jobs; Ω sorts after the
        // Latin letters, which puts the .cfg last.
        refusals.sort();
        const QString prefix = "Имя в пакете нельзя записать на устройство (нет в кодировке "
                               "CP1251): ";
        // The folder 文件 is named once, at the part that cannot be encoded, and page.html inside it
        // is not listed again.
        QCOMPARE(refusals, (QStringList{prefix + "resources/boards/Ωμέγα.json",
                                        prefix + "resources/www/文件", prefix + "resources/Ωμέγα.cfg"}));

        // The erase component brings a www folder of its own. Its bad name was absent from the
        // first result because user_app_erase was not set there.
        UploadChoice erase;
        erase.user_app_erase = true;
        QCOMPARE(plan_name_refusals(choice_jobs(erase, true, cfg), pkg),
                 QStringList{prefix + "firmware/user_app_erase/www/Über.html"});

        // The list still holds the Greek .cfg, but without the settings chosen it is not sent, so
        // nothing is refused.
        UploadChoice system;
        system.system_app = true;
        QCOMPARE(plan_name_refusals(choice_jobs(system, true, cfg), pkg), QStringList());
    }
};

TOVRA_TEST_CLASS_RUNNER(TestPlanCheck)

#include "test_plan_check.moc"
