// The record a run leaves in the service history, step by step, for runs that need neither
// device nor network: a step done, not needed, failed, skipped, cancelled, tried again, or
// never reached; the command a caller names for a plan of its own.

#include "job_command.h"
#include "job_planner.h"
#include "job_run.h"
#include "scripted_answerer.h"
#include "service_history.h"
#include "test_main.h"
#include "uploadqueue.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Runs job plans against scripted answers and compares the JSON record that each run leaves. A
// test queues jobs, calls uploadQueueNext() and expects the whole run, its record included, to be
// over when that call returns. The answers have to be scripted before the call, and tests that
// script them check the list of unexpected questions before they look at the record. The
// directory, the answerer and the run are built anew for each test and data row, so no record or
// answer carries over.
const char *const put_in_dfu_mode =
    "Переведите устройство в режим обновления ПО и нажмите кнопку 'Повторить'.";

} // namespace

class TestRunRecords : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ScriptedAnswerer> answerer;
    // Given the answerer's raw pointer and paths below dir, so it is declared last: members are
    // destroyed in reverse order.
    std::unique_ptr<JobRun> run;

    QString history() const { return dir->path() + "/history.jsonl"; }

    // The one record, its steps as "command=result".
    QJsonObject only_record(QStringList *steps)
    {
        // Unless the file holds exactly one record, an empty object comes back and steps stays as
        // it was. A run that wrote nothing, or wrote twice, so fails the caller's comparison of
        // steps.
        const HistoryRead read = read_history(history());
        if (read.records.size() != 1)
            return QJsonObject();
        steps->clear();
        for (const QJsonValue &j : read.records[0]["jobs"].toArray()) {
            const QJsonObject o = j.toObject();
            QString step = o["command"].toString() + "=" + o["result"].toString();
            // A missing "attempts" reads as 0 and adds nothing. A cancelled step with 2 attempts
            // becomes "upload_dfu_file=cancelledx2".
            if (o["attempts"].toInt() > 1)
                step += QString("x%1").arg(o["attempts"].toInt());
            *steps << step;
        }
        return read.records[0];
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        answerer = std::make_unique<ScriptedAnswerer>();
        run = std::make_unique<JobRun>(answerer.get(), dir->path() + "/temp/",
                                       dir->path() + "/backup/");
        // Recording has to be asked for: noFileNoRecord() builds a run without this call and
        // expects no file.
        run->setHistoryFile(history());
    }

    void cleanup()
    {
        // The run goes before the answerer it points to. The directory goes last and takes the
        // history file with it.
        run.reset();
        answerer.reset();
        dir.reset();
    }

    // The write of an image while no device is in its boot loader, by the answers to its retry
    // question.
    void retried_data()
    {
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("Отмена") << QStringList{"Отмена"} << "cancelled"
                                << QStringList{"upload_dfu_file=cancelled", "leave_dfu=not_run"};
        // Skipping lets the plan go on, so leave_dfu is reached and found not needed, where a
        // cancel leaves it not_run. The outcome is still "failed", as the image was not written.
        QTest::newRow("Пропустить")
            << QStringList{"Пропустить"} << "failed"
            << QStringList{"upload_dfu_file=skipped", "leave_dfu=not_needed"};
        // A retry adds to the attempts of the same step and makes no second entry; the result kept
        // is that of the last attempt.
        QTest::newRow("Повторить, Отмена")
            << QStringList{"Повторить", "Отмена"} << "cancelled"
            << QStringList{"upload_dfu_file=cancelledx2", "leave_dfu=not_run"};
        // A question that nobody answers counts as a failed step and not as a cancel, and the
        // outcome names the missing device.
        QTest::newRow("nobody") << QStringList{ScriptedAnswerer::nobody} << "no_device"
                                << QStringList{"upload_dfu_file=failed", "leave_dfu=not_run"};
    }

    void retried()
    {
        QFETCH(QStringList, buttons);
        QFETCH(QString, outcome);
        QFETCH(QStringList, steps);
        // The same question is expected once for each button, so "Повторить, Отмена" scripts two
        // answers.
        for (const QString &b : buttons)
            answerer->script << ScriptedAnswerer::Answer{put_in_dfu_mode, b, {}};
        const QString image = dir->path() + "/system.dfu";
        // Nothing creates this file. Its path serves to give the record its package name,
        // "system.dfu".
        run->appendJobs(image_jobs(image));
        run->uploadQueueNext();
        QVERIFY2(answerer->unexpected.isEmpty(), qPrintable(answerer->unexpected.join("; ")));
        QStringList got;
        const QJsonObject r = only_record(&got);
        QCOMPARE(got, steps);
        QCOMPARE(r["outcome"].toString(), outcome);
        QCOMPARE(r["command"].toString(), QString("install"));
        QCOMPARE(r["package"].toObject()["name"].toString(), QString("system.dfu"));
        // value(0) gives a default outcome if none was reported, so the test fails here and does
        // not read past the list's end.
        QCOMPARE(r["last_line"].toString(), answerer->outcomes.value(0).last_line);
        // No device was met: nothing is said of one.
        QVERIFY(r["device"].toObject().isEmpty());
        QVERIFY(!r.contains("before"));
    }

    // A component missing from the package, by the answer to the continue question.
    void continued_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("Да") << "Да"
                            << QStringList{"upload_dfu_dir=failed", "upload_dfu_dir=failed"};
        QTest::newRow("Нет") << "Нет"
                             << QStringList{"upload_dfu_dir=failed", "upload_dfu_dir=not_run"};
    }

    void continued()
    {
        QFETCH(QString, button);
        QFETCH(QStringList, steps);
        answerer->script = {{"Папка: /firmware/system_app/ в архиве не обнаружена. Продолжить "
                             "загруку компонентов?",
                             button,
                             {}}};
        // The second component is tried only after "Да". It is the last job, so its message asks
        // nothing and is scripted without a button.
        if (button == "Да")
            answerer->script << ScriptedAnswerer::Answer{
                "Папка: /firmware/user_app/ в архиве не обнаружена.", QString(), {}};
        // This folder is never created, so both components are missing.
        run->setPackagePath(dir->path() + "/package/");
        run->jobs()->add(JobCommand::UploadDfuDir, "system_app");
        run->jobs()->add(JobCommand::UploadDfuDir, "user_app");
        run->uploadQueueNext();
        QVERIFY2(answerer->unexpected.isEmpty(), qPrintable(answerer->unexpected.join("; ")));
        QStringList got;
        const QJsonObject r = only_record(&got);
        QCOMPARE(got, steps);
        // The parts follow the plan, not the progress: "app" is listed even when its step was not
        // run. The outer parentheses keep the macro from splitting the list at its comma.
        QCOMPARE(r["parts"].toArray(), (QJsonArray{"system", "app"}));
        // After "Нет" the run counts as cancelled, although its first step is recorded as failed.
        QCOMPARE(r["outcome"].toString(), button == "Да" ? QString("failed") : "cancelled");
    }

    // A caller's own word for what its plan does, for its next run only.
    void namedCommand()
    {
        run->setHistoryCommand("verify");
        run->jobs()->add(JobCommand::LeaveDfu);
        run->uploadQueueNext();
        // The same run object is used again without naming a command, so the second record falls
        // back to the word taken from the plan, "leave".
        run->jobs()->add(JobCommand::LeaveDfu);
        run->uploadQueueNext();
        const HistoryRead read = read_history(history());
        QCOMPARE(read.records.size(), 2);
        QCOMPARE(read.records[0]["command"].toString(), QString("verify"));
        QCOMPARE(read.records[1]["command"].toString(), QString("leave"));
        // A step that was not needed does not spoil the outcome: the run is "done".
        QCOMPARE(read.records[0]["outcome"].toString(), QString("done"));
        QCOMPARE(read.records[0]["jobs"].toArray()[0].toObject()["result"].toString(),
                 QString("not_needed"));
        QVERIFY(read.records[0]["id"].toString() != read.records[1]["id"].toString());
    }

    // A refusal said while a run is under way (the window's other button) records itself
    // without taking or dropping that run's plan, which goes on to its own record.
    void refusalDuringARun()
    {
        // Stays -1 if the callback is never called, which no queue size can equal.
        int queued_then = -1;
        answerer->script << ScriptedAnswerer::Answer{
            put_in_dfu_mode, "Отмена", [this, &queued_then] {
                // Called from inside the open question, so this record is written before the outer
                // run ends and comes first in the file.
                run->recordNotStarted("backup", QString(), "127.0.0.2",
                                      {"Подключено более одного устройства."});
                queued_then = run->jobs()->all().size();
            }};
        run->appendJobs(image_jobs(dir->path() + "/system.dfu"));
        const int queued = run->jobs()->all().size();
        run->uploadQueueNext();
        QVERIFY2(answerer->unexpected.isEmpty(), qPrintable(answerer->unexpected.join("; ")));
        QCOMPARE(queued_then, queued);
        const HistoryRead read = read_history(history());
        QCOMPARE(read.records.size(), 2);
        QCOMPARE(read.records[0]["command"].toString(), QString("backup"));
        QCOMPARE(read.records[0]["outcome"].toString(), QString("refused"));
        QCOMPARE(read.records[0]["jobs"].toArray().size(), 0);
        QVERIFY(!read.records[0].contains("package"));
        QCOMPARE(read.records[1]["command"].toString(), QString("install"));
        QCOMPARE(read.records[1]["outcome"].toString(), QString("cancelled"));
        // The cancelled run still lists each job it had queued, which shows that the refusal did
        // not empty its plan.
        QCOMPARE(read.records[1]["jobs"].toArray().size(), queued);
    }

    // Without a history file a run writes none.
    void noFileNoRecord()
    {
        JobRun plain(answerer.get(), dir->path() + "/temp/", dir->path() + "/backup/");
        plain.jobs()->add(JobCommand::LeaveDfu);
        plain.uploadQueueNext();
        // Shows that the run did finish; without this the missing file would prove nothing.
        QCOMPARE(answerer->outcomes.size(), 1);
        QVERIFY(!QFileInfo::exists(history()));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestRunRecords)
#include "test_run_records.moc"
