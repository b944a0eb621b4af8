// How a run ends, as a value told to its answerer: done, failed, cancelled by the user, stopped
// by a question no one was there to answer, refused before it began, no device; each question
// with its kind. Runs that need neither device nor network: no device is in its boot loader,
// so a write asks to retry; a package folder without components asks to continue.

#include "job_command.h"
#include "job_planner.h"
#include "job_run.h"
#include "scripted_answerer.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadqueue.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(RunEnd)

namespace {

const char *const put_in_dfu_mode =
    "Переведите устройство в режим обновления ПО и нажмите кнопку 'Повторить'.";

} // namespace

class TestRunOutcomes : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ScriptedAnswerer> answerer;
    std::unique_ptr<JobRun> run;

    // The run's one outcome, after it has ended.
    const RunOutcome &ended()
    {
        if (answerer->outcomes.size() != 1)
            qFatal("%d outcomes told", int(answerer->outcomes.size()));
        return answerer->outcomes.first();
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        answerer = std::make_unique<ScriptedAnswerer>();
        run = std::make_unique<JobRun>(answerer.get(), dir->path() + "/temp/",
                                       dir->path() + "/backup/");
    }

    void cleanup()
    {
        run.reset();
        answerer.reset();
        dir.reset();
    }

    // The retry question of a write while no device is in its boot loader, by its answer.
    void retryAnswered_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<RunEnd>("end");
        QTest::addColumn<QString>("line");      // a line of the log
        QTest::addColumn<QString>("last_line"); // and the run's last
        QTest::newRow("Отмена")
            << "Отмена" << RunEnd::Cancelled << "Отмена операции пользователем."
            << "Загрузка завершена с ошибками: запись файла system.dfu (отменено "
               "пользователем).";
        QTest::newRow("Пропустить")
            << "Пропустить" << RunEnd::Failed << "Пропуск операции пользователем."
            << "Загрузка завершена с ошибками: запись файла system.dfu (пропущено).";
        QTest::newRow("nobody")
            << ScriptedAnswerer::nobody << RunEnd::NoDevice
            << "Отмена: на вопрос о повторе некому ответить."
            << "Загрузка завершена с ошибками: запись файла system.dfu (отменено: "
               "на вопрос о повторе некому ответить).";
    }

    void retryAnswered()
    {
        QFETCH(QString, button);
        QFETCH(RunEnd, end);
        QFETCH(QString, line);
        QFETCH(QString, last_line);
        answerer->script = {{put_in_dfu_mode, button, {}}};
        run->appendJobs(image_jobs(dir->path() + "/system.dfu"));
        run->uploadQueueNext();

        QVERIFY2(answerer->unexpected.isEmpty(), qPrintable(answerer->unexpected.join("; ")));
        QCOMPARE(answerer->kinds, QList<QuestionKind>{QuestionKind::RetryNotInBootloader});
        const QStringList lines = answerer->lines();
        QVERIFY2(lines.contains(line), qPrintable(lines.join('\n')));
        QCOMPARE(lines.last(), last_line);
        const RunOutcome &o = ended();
        QCOMPARE(o.end, end);
        QCOMPARE(o.last_line, last_line);
        QCOMPARE(o.failed.size(), 1);
        QVERIFY(o.archives.isEmpty());
        QCOMPARE(o.backup_folder, dir->path() + "/backup/");
        QCOMPARE(bool(o.unanswered), end == RunEnd::NoDevice);
        if (o.unanswered) {
            QCOMPARE(*o.unanswered, QuestionKind::RetryNotInBootloader);
            QCOMPARE(o.unanswered_text, QString(put_in_dfu_mode));
            // Nobody is named as having cancelled.
            QVERIFY(!lines.join('\n').contains("пользовател"));
        }
    }

    // The continue question when a component's folder is missing from the package.
    void continueAnswered_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<RunEnd>("end");
        QTest::addColumn<QStringList>("failed");
        const QString missing = "Папка: /firmware/system_app/ в архиве не обнаружена";
        const QString question = missing + ". Продолжить загруку компонентов?";
        QTest::newRow("Да") << "Да" << RunEnd::Failed
                            << QStringList{missing,
                                           "Папка: /firmware/user_app/ в архиве не обнаружена"};
        QTest::newRow("Нет") << "Нет" << RunEnd::Cancelled
                             << QStringList{missing, "установка прервана пользователем"};
        QTest::newRow("nobody") << ScriptedAnswerer::nobody << RunEnd::NoOneToAsk
                                << QStringList{missing, "вопрос без ответа: " + question};
    }

    void continueAnswered()
    {
        QFETCH(QString, button);
        QFETCH(RunEnd, end);
        QFETCH(QStringList, failed);
        const QString question =
            "Папка: /firmware/system_app/ в архиве не обнаружена. Продолжить загруку компонентов?";
        answerer->script = {{question, button, {}}};
        if (button == "Да")
            answerer->script << ScriptedAnswerer::Answer{
                "Папка: /firmware/user_app/ в архиве не обнаружена.", QString(), {}};
        run->setPackagePath(dir->path() + "/package/");
        run->jobs()->add(JobCommand::UploadDfuDir, "system_app");
        run->jobs()->add(JobCommand::UploadDfuDir, "user_app");
        run->uploadQueueNext();

        QVERIFY2(answerer->unexpected.isEmpty(), qPrintable(answerer->unexpected.join("; ")));
        QCOMPARE(answerer->kinds, QList<QuestionKind>{QuestionKind::ContinueAfterMissingImage});
        const RunOutcome &o = ended();
        QCOMPARE(o.end, end);
        QCOMPARE(o.failed, failed);
        QCOMPARE(o.last_line, answerer->lines().last());
        QCOMPARE(bool(o.unanswered), end == RunEnd::NoOneToAsk);
        if (o.unanswered) {
            QCOMPARE(*o.unanswered, QuestionKind::ContinueAfterMissingImage);
            QCOMPARE(o.unanswered_text, question);
            QVERIFY(!o.last_line.contains("пользовател"));
        }
    }

    // The user's interruption stops the run after its step: cancelled, by the user.
    void interrupted()
    {
        answerer->script = {
            {put_in_dfu_mode, "Пропустить", [this] { run->cancelRest("выполнение прервано"); }}};
        run->appendJobs(image_jobs(dir->path() + "/system.dfu"));
        run->jobs()->add(JobCommand::UploadDfuFile, dir->path() + "/second.dfu");
        run->uploadQueueNext();
        QVERIFY2(answerer->unexpected.isEmpty(), qPrintable(answerer->unexpected.join("; ")));
        const RunOutcome &o = ended();
        QCOMPARE(o.end, RunEnd::Cancelled);
        QCOMPARE(o.failed,
                 (QStringList{"запись файла system.dfu (пропущено)", "выполнение прервано"}));
        // The line begins with the interruption and names what was not done.
        QCOMPARE(o.not_done, QStringList{"не установлено: second.dfu"});
        QCOMPARE(o.last_line, QString("Выполнение прервано: не установлено: second.dfu; запись "
                                      "файла system.dfu (пропущено)."));
        QCOMPARE(answerer->lines().last(), o.last_line);
        QVERIFY(!answerer->lines().contains("Загрузка завершена."));
    }

    // Interrupted while the backup's flash read waits for the device: what had been read
    // before is still archived, and the archive is one of the run's products.
    void interruptedBackupArchivesWhatWasRead()
    {
        run->add_download_queue(true);
        const QString download = dir->path() + "/temp/download/";
        // The device's files copied already (the copy's own jobs done).
        QVERIFY(QDir().mkpath(download + "resources/www"));
        QFile page(download + "resources/www/index.html");
        QVERIFY(page.open(QIODevice::WriteOnly) && page.write("<html/>") == 7);
        page.close();
        QCOMPARE(run->jobs()->next().first, QString(JobCommand::DownloadFtpDir));
        run->jobs()->dequeue();
        answerer->script = {
            {put_in_dfu_mode, "Повторить", [this] { run->cancelRest("выполнение прервано"); }}};
        run->uploadQueueNext();
        QTRY_COMPARE_WITH_TIMEOUT(answerer->outcomes.size(), 1, 20000);
        QVERIFY2(answerer->unexpected.isEmpty(), qPrintable(answerer->unexpected.join("; ")));
        const RunOutcome &o = ended();
        QCOMPARE(o.end, RunEnd::Cancelled);
        QCOMPARE(o.archives.size(), 1);
        QVERIFY2(QFileInfo(o.archives[0]).isFile(), qPrintable(o.archives[0]));
        QCOMPARE(QFileInfo(o.archives[0]).path(), dir->path() + "/backup");
        QCOMPARE(o.not_done, QStringList{"не скопировано: системное ПО"});
        QCOMPARE(o.last_line, QString("Выполнение прервано: резервная копия сохранена: %1; не "
                                      "скопировано: системное ПО.")
                                  .arg(o.archives[0]));
        // The staging folder goes once its data is in the archive.
        QVERIFY(!QFileInfo::exists(download));
    }

    // Interrupted while the run waits for the device on the network: the wait, which writes
    // nothing, ends at once, long before its time-out.
    void interruptedWhileWaitingForTheNetwork()
    {
        {
            SettingsAdapter s;
            s.TCP_connect_time = 60000;
            s.save_settings();
        }
        run->setIpConnected(false);
        run->jobs()->add(JobCommand::UploadFtp, "upload");
        run->jobs()->add(JobCommand::UploadSettings);
        run->jobs()->add(JobCommand::RestartDevice);
        run->uploadQueueNext();
        QTest::qWait(200);
        QVERIFY(answerer->outcomes.isEmpty()); // waiting
        QElapsedTimer stopped;
        stopped.start();
        run->cancelRest("выполнение прервано");
        QTRY_COMPARE_WITH_TIMEOUT(answerer->outcomes.size(), 1, 5000);
        QVERIFY(stopped.elapsed() < 5000);
        const RunOutcome &o = ended();
        QCOMPARE(o.end, RunEnd::Cancelled);
        QCOMPARE(o.not_done, QStringList{"не установлено: настройки"});
        QCOMPARE(o.last_line, QString("Выполнение прервано: не установлено: настройки."));
        QVERIFY(answerer->asked.isEmpty()); // no question about the network
    }

    // A plan refused before the device is touched is told as such, with its reasons.
    void refusedPlan()
    {
        run->appendJobs(image_jobs(dir->path() + "/missing.dfu"));
        QVERIFY(!run->planFits());
        QVERIFY(run->jobs()->isEmpty());
        const RunOutcome &o = ended();
        QCOMPARE(o.end, RunEnd::Refused);
        QCOMPARE(o.last_line, QString("Установка не начата: устройство не затронуто."));
        QVERIFY(!o.failed.isEmpty());
        QCOMPARE(
            answerer->lines().mid(answerer->lines().size() - 1 - o.failed.size(), o.failed.size()),
            o.failed);
        QVERIFY(answerer->asked.isEmpty());
    }

    // Nothing to do: done, and nothing asked.
    void emptyRun()
    {
        run->jobs()->add(JobCommand::LeaveDfu);
        run->uploadQueueNext();
        const RunOutcome &o = ended();
        QCOMPARE(o.end, RunEnd::Done);
        QCOMPARE(o.last_line, QString("Загрузка завершена."));
        QVERIFY(o.failed.isEmpty());
        QVERIFY(!o.unanswered);
        QVERIFY(answerer->asked.isEmpty());
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestRunOutcomes)
#include "test_run_outcomes.moc"
