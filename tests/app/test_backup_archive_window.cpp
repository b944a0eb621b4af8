/*
 * Runs zip_backup jobs through a real MainWindow and checks what is left in the queue, the modal
 * boxes, the logs and the backup folder. Each test fills the queue, starts it with uploadQueueNext
 * and gives the event loop time to finish, since a job may outlast that call. Invented job names
 * stand for the steps after a backup; the "command:" line in the file log shows whether they were
 * reached. The file log and the data folder outlive a single test, so some checks first clear or
 * skip what earlier ones left.
 */
#include "mainwindow.h"
#include "modal_helper.h"
#include "test_files.h"
#include "test_main.h"
#include "uploadqueue.h"
#include "window_log.h"

#include <quazip/quazip.h>

#include <QTemporaryDir>

using test_files::write_file;

// The window's backup job: where it archives, what it asks when an installation follows.
class TestBackupArchiveWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir work;

    static QString data_folder()
    {
        return qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade";
    }

private slots:
    // A backup job that finds no download folder set must neither archive nor delete the
    // folder the program was started in.
    void backupJobWithoutDownloadFolderLeavesCurrentFolder()
    {
        // The bait: an empty download path, if resolved, would mean this folder, and keep.txt
        // would be archived or deleted.
        const QString here = work.path() + "/started_here";
        write_file(here + "/keep.txt", "keep");
        const QString old = QDir::currentPath();
        QDir::setCurrent(here);
        ModalHelper modal;
        {
            // The window is destroyed before the old folder is restored, so its clean-up also runs
            // inside the bait folder.
            MainWindow w;
            w.jobs()->add("zip_backup");
            w.uploadQueueNext();
            QTRY_VERIFY_WITH_TIMEOUT(w.jobs()->isEmpty(), 20000);
        }
        QDir::setCurrent(old);
        // A backup alone: a red line, no box.
        QVERIFY(modal.unexpected().isEmpty());
        QVERIFY(modal.seen().isEmpty());
        QVERIFY(QFileInfo::exists(here + "/keep.txt"));
        // Looks at the whole backup folder, so an archive from an earlier test would fail it too.
        // Qt Test runs the slots in declaration order, and the one that succeeds in archiving
        // comes last.
        QCOMPARE(QDir(data_folder() + "/backup").entryList(QDir::Files), QStringList());
        const QString text = file_log_text();
        QVERIFY(text.contains("Архивирование: " + data_folder() + "/backup/backup_"));
        // The line break right after the colon shows that the path was still empty when it was
        // refused, not replaced by the current folder.
        QVERIFY(text.contains("Папка не существует: \n"));
    }

    // An installation does not go on over the device without a backup unless the user says so.
    void failedBackupBeforeInstallationAsks_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("go on") << "Да";
        QTest::newRow("stop") << "Нет";
        QTest::newRow("closed") << "<close>";
    }

    void failedBackupBeforeInstallationAsks()
    {
        QFETCH(QString, answer);
        MainWindow w;
        w.jobs()->add("zip_backup");
        // The answer doubles as the job's file name, so each row looks for a log line of its own
        // and cannot match one left by another row.
        w.jobs()->add("install_step_for_test", answer);
        ModalHelper modal;
        // The reply is arranged before the queue starts, because the modal box holds up the code
        // that opens it.
        if (answer == "<close>")
            modal.closeWindow();
        else
            modal.press(answer);
        w.uploadQueueNext();
        QTRY_VERIFY_WITH_TIMEOUT(w.jobs()->isEmpty(), 20000);
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen().first().title, QString("Ошибка установки."));
        QVERIFY(file_log_text().contains(
            "Резервная копия не создана. Продолжить загруку компонентов?"));
        const bool went_on =
            file_log_text().contains("command: install_step_for_test, file_name: " + answer);
        // Closing the box counts as a refusal: for "<close>" the step must be missing from the
        // log, just as for "Нет".
        QCOMPARE(went_on, answer == "Да");
        QVERIFY(w.jobs()->isEmpty());
    }

    // After a backup alone there are no components to go on with: the failure is a red line
    // and the run ends, without the question.
    void failedPureBackupEndsTheRun()
    {
        MainWindow w;
        // The previous test has already put this question in the log, so only text added after
        // this point is searched.
        const int log_before = file_log_text().size();
        ModalHelper modal;
        w.jobs()->add("zip_backup");
        // A job follows the backup here too, but leave_dfu installs nothing and must not bring up
        // the question.
        w.jobs()->add("leave_dfu");
        w.uploadQueueNext();
        QTest::qWait(200);
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.seen().isEmpty());
        QVERIFY(w.jobs()->isEmpty());
        const QStringList lines = window_log_lines(w);
        QVERIFY(lines.contains("Резервная копия не создана."));
        // Comparing the whole filtered list also rules out a second closing line, such as one
        // reporting success.
        QCOMPARE(lines.filter("Загрузка завершена"),
                 QStringList{"Загрузка завершена с ошибками: резервная копия не создана."});
        QVERIFY(!file_log_text().mid(log_before).contains("Продолжить загруку компонентов?"));
    }

    void backupJobWritesTheArchiveAndGoesOn()
    {
        MainWindow w;
        w.add_download_queue(false); // download_dfu, zip_backup
        // Drops download_dfu, so no device is needed and zip_backup is next.
        w.jobs()->dequeue();
        w.jobs()->add("after_backup_for_test", "y");
        // Filled only after add_download_queue, which starts a backup with an empty staging
        // folder.
        const QString download = w.scratchFolder() + "download";
        write_file(download + "/firmware/system_app/backup_system_app.bin", "flash image");
        // Removes earlier results so that exactly one archive can be expected.
        QDir(data_folder() + "/backup").removeRecursively();
        ModalHelper modal;
        w.uploadQueueNext();
        QTRY_VERIFY_WITH_TIMEOUT(w.jobs()->isEmpty(), 20000);
        QVERIFY(modal.seen().isEmpty());
        const QStringList archives = QDir(data_folder() + "/backup").entryList(QDir::Files);
        QCOMPARE(archives.size(), 1);
        QVERIFY(QRegularExpression("^backup_\\d\\d\\.\\d\\d\\.\\d{4}_\\d\\d-\\d\\d\\.zip$")
                    .match(archives.first())
                    .hasMatch());
        QuaZip reader(data_folder() + "/backup/" + archives.first());
        QVERIFY(reader.open(QuaZip::mdUnzip));
        // Entry names are relative to the download folder, with no "download/" in front.
        QCOMPARE(reader.getFileNameList(),
                 QStringList{"firmware/system_app/backup_system_app.bin"});
        // The staging folder goes once its data is in the archive.
        QVERIFY(!QFileInfo::exists(download));
        QVERIFY(file_log_text().contains("command: after_backup_for_test, file_name: y"));
        QVERIFY(w.jobs()->isEmpty());
    }
};


// The class with Q_OBJECT is defined in a .cpp, so its moc output has to be included after it.
TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestBackupArchiveWindow)
#include "test_backup_archive_window.moc"
