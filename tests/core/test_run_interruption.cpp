// A run stopped after its current step: which of the jobs still to come run (the archive of
// what was read) and how the others are named in its last line, for the plans the planner makes.

#include "job_command.h"
#include "job_planner.h"
#include "package_layout.h"
#include "run_interruption.h"
#include "test_main.h"

#include <QtTest>

namespace {

// Checks interrupted_plan() on plain job lists, with no device and no run. A row takes the jobs
// still to come, usually the tail of a planner's plan cut by from(), and three flags on what the
// run had done by then. It expects the jobs that still run and the phrases for the rest. Since the
// tails come from the real planner, a change in its job order can move a cut and alter what a row
// expects.
const QString download = "/tmp/x/temp/download/";

JobList backup_plan(bool files) { return download_jobs(download, files); }

JobList full_install()
{
    // The application erase is left out and has its own row below. The boards get no phrase of
    // their own in the expected lines.
    UploadChoice all;
    all.system_app = all.user_app = all.web_interface = all.boards = all.settings = true;
    return choice_jobs(all, true, {"network.cfg"});
}

// The jobs from the first of this kind on (the one that was under way or came next).
JobList from(const JobList &plan, const char *command, int skip = 0)
{
    // skip falls only on a match, since && stops before it otherwise: skip 0 returns the tail from
    // the first such job, skip 1 from the second. The job found is part of the tail.
    for (int i = 0; i < plan.size(); ++i)
        if (plan[i].first == command && skip-- == 0)
            return plan.mid(i);
    // Aborts instead of returning an empty list, which could pass for a plan with nothing left.
    qFatal("no %s in the plan", command);
}

} // namespace

class TestRunInterruption : public QObject
{
    Q_OBJECT

private slots:
    void plans_data()
    {
        QTest::addColumn<JobList>("rest");
        QTest::addColumn<bool>("something_read");
        QTest::addColumn<bool>("changed_on_network");
        QTest::addColumn<bool>("stays_in_bootloader");
        QTest::addColumn<JobList>("kept");
        QTest::addColumn<QStringList>("not_done");

        const JobList backup = backup_plan(true) + JobList{Job(JobCommand::LeaveDfu, "")};
        const JobList zip{Job(JobCommand::ZipBackup, "")};
        // The tail starts after the flash read, so that step counts as finished and nothing is
        // reported as not copied. The LeaveDfu at the end is not reported either.
        QTest::newRow("backup, during the flash read: archived")
            << from(backup, JobCommand::ZipBackup) << true << false << false << zip
            << QStringList();
        QTest::newRow("backup, the flash read given up: archived without it")
            << from(backup, JobCommand::DownloadDfu) << true << false << false << zip
            << QStringList{"не скопировано: системное ПО"};
        QTest::newRow("backup, during the file copy: what came over is archived")
            << from(backup, JobCommand::DownloadFtpDir) << true << false << false << zip
            << QStringList{"не скопировано: часть файлов и настроек устройства, системное ПО"};
        // Same tail as the row above; only something_read differs. It turns "part of the files"
        // into all of them and the archive into a line that no backup was made.
        QTest::newRow("backup, before anything was read: no archive")
            << from(backup, JobCommand::DownloadFtpDir) << false << false << false << JobList()
            << QStringList{"не скопировано: файлы и настройки устройства, системное ПО",
                           "резервная копия не создана"};
        // Two jobs are kept, in plan order: the settings must be saved before the archive is
        // packed. The flash read between them is dropped and named.
        QTest::newRow("backup, the files copied: their settings too, then the archive")
            << from(backup, JobCommand::SaveSettings) << true << false << false
            << JobList{Job(JobCommand::SaveSettings, ""), Job(JobCommand::ZipBackup, "")}
            << QStringList{"не скопировано: системное ПО"};

        const JobList install = backup_plan(true) + full_install();
        // Skip 1 passes over the first firmware write, the one under way, so the tail starts at
        // the application and the system software is not listed.
        QTest::newRow("install, during the system software write")
            << from(install, JobCommand::UploadDfuDir, 1) << false << false << false << JobList()
            << QStringList{"не установлено: прикладное ПО, Web интерфейс, настройки"};
        QTest::newRow("install, during the backup's flash read: the backup archived")
            << from(install, JobCommand::ZipBackup) << true << false << false << zip
            << QStringList{"не установлено: системное ПО, прикладное ПО, Web интерфейс, "
                           "настройки"};
        // changed_on_network is what adds the reboot phrase; the rows without it have the same
        // kind of tail and no such phrase.
        QTest::newRow("install, the web interface written: the reboot not done")
            << from(install, JobCommand::LeaveDfu, 2) << false << true << false << JobList()
            << QStringList{"не установлено: настройки", "не выполнено: перезагрузка устройства"};
        // The tail of the first install row again; stays_in_bootloader alone adds the second
        // phrase.
        QTest::newRow("install on a device left in its boot loader")
            << from(install, JobCommand::UploadDfuDir, 1) << false << false << true << JobList()
            << QStringList{"не установлено: прикладное ПО, Web интерфейс, настройки",
                           "не выполнено: выход из режима обновления ПО"};

        // The second backup of a plan from the boot loader has read nothing yet: whatever the
        // staging folder holds is not archived again.
        const JobList resumed = bootloader_first_jobs(install);
        // something_read is true, yet nothing is kept and the files are named whole, not in part.
        // The system software and application are missing from the list because this plan writes
        // them before the second backup.
        QTest::newRow("from the boot loader, before the files' backup")
            << from(resumed, JobCommand::PrepareBackup) << true << false << false << JobList()
            << QStringList{"не скопировано: файлы и настройки устройства",
                           "резервная копия не создана",
                           "не установлено: Web интерфейс, настройки"};

        UploadChoice erase;
        erase.user_app_erase = true;
        // The cut comes after the erase image was written, but the erase still counts as not done
        // while later jobs of it remain.
        QTest::newRow("application erase, its files not removed")
            << from(choice_jobs(erase, true, {}), JobCommand::LeaveDfu) << false << false << false
            << JobList() << QStringList{"не выполнено: очистка прикладного ПО"};
        // The image is named by its file name alone, without the folder.
        QTest::newRow("an image")
            << image_jobs("/tmp/x/system.dfu") << false << false << false << JobList()
            << QStringList{"не установлено: system.dfu"};
        // With the flags off these two jobs have no phrase, so the list stays empty.
        QTest::newRow("nothing left")
            << JobList{Job(JobCommand::LeaveDfu, ""), Job(JobCommand::UploadWidget, "")} << false
            << false << false << JobList() << QStringList();
    }

    void plans()
    {
        QFETCH(JobList, rest);
        QFETCH(bool, something_read);
        QFETCH(bool, changed_on_network);
        QFETCH(bool, stays_in_bootloader);
        QFETCH(JobList, kept);
        QFETCH(QStringList, not_done);
        // The three flags are neighbouring bools, so a swapped pair would compile; keep their
        // order as in the columns.
        const InterruptedPlan plan =
            interrupted_plan(rest, something_read, changed_on_network, stays_in_bootloader);
        // Compares the kept jobs with their arguments and order. A mismatch ends the row here,
        // before the phrases are compared.
        QCOMPARE(plan.kept, kept);
        QCOMPARE(plan.not_done, not_done);
    }
};

TOVRA_TEST_MAIN(NoApplication, NoSetup, TestRunInterruption)
#include "test_run_interruption.moc"
