// The run's record in the service history: the hooks of the executor that the recorder follows
// the run by, and the record written at the run's end, also for a plan refused before it began.
#include "job_run.h"

#include "run_record.h"
#include "settings_adapter.h"
#include "uploadqueue.h"

void JobRun::setHistoryFile(const QString &path) { recorder->setHistoryFile(path); }

void JobRun::setHistoryCommand(const QString &word) { recorder->setCommand(word); }

void JobRun::record_begin() { recorder->begin(upload_queue->all(), run.host); }

void JobRun::record_problem() { recorder->problemNoted(); }

void JobRun::record_skip() { recorder->skipping(); }

void JobRun::record_not_needed() { recorder->notNeeded(); }

void JobRun::record_dfu_command(const QString &file, bool reads)
{
    if (reads)
        recorder->dfuReading(file);
    else
        recorder->dfuWriting(file);
}

void JobRun::record_dfu_end(bool ok) { recorder->dfuEnded(ok, run.write_started); }

void JobRun::record_end(const RunOutcome &outcome)
{
    QJsonObject record;
    QString error;
    if (!recorder->finish(outcome, &record, &error))
        toLog(QString("Запись о работе не внесена в журнал работ: %1.").arg(error));
}

void JobRun::recordNotStarted(const QString &command, const QString &file, const QString &host,
                              const QStringList &reasons, RunEnd end, int usb_devices)
{
    RefusedRun refused;
    refused.command = command;
    // The queue of a run under way is that run's own: neither taken nor dropped here.
    const bool own_plan = !run.active && !upload_queue->isEmpty();
    // A queued plan from a package was made from the last one unpacked.
    refused.file = file.isEmpty() && own_plan ? recorder->packageArchive() : file;
    if (own_plan)
        refused.plan = upload_queue->all();
    refused.host = host;
    refused.usb_devices = usb_devices;
    refused.end = end;
    refused.reasons = reasons;
    if (own_plan)
        upload_queue->clear();
    QString error;
    if (!record_refused_run(recorder->historyFile(), refused, &error))
        toLog(QString("Запись о работе не внесена в журнал работ: %1.").arg(error));
}

void JobRun::record_refusal(const JobList &plan, const RunOutcome &outcome)
{
    QJsonObject record;
    QString error;
    if (!recorder->refused(plan, SettingsAdapter().FTP_host, outcome, &record, &error))
        toLog(QString("Запись о работе не внесена в журнал работ: %1.").arg(error));
}
