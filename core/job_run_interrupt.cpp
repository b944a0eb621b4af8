// A run stopped by its user after the current step (the window's "Отмена" and its close, the
// command-line tool's Ctrl+C): what still runs, what is dropped, and how the run says so.
#include "job_run.h"

#include "job_command.h"
#include "job_run_answerer.h"
#include "run_interruption.h"
#include "uploadqueue.h"

#include <QDirIterator>
#include <QTimer>

const char *const JobRun::closing_reason = "выполнение прервано закрытием программы";
const char *const JobRun::cancel_button_reason = "выполнение прервано пользователем";

void JobRun::cancelRest(const QString &reason)
{
    if (run.active) {
        // The first reason stands: a close after "Отмена" is no second interruption.
        if (run.interruption.isEmpty())
            run.interruption = reason;
        cancel_reason = run.interruption;
        run.cancelled = true;
    }
    // A copy from the device writes nothing to it: it stops at once.
    stopFtpReading();
    // Neither does the wait for it on the network: the waiting job is dropped with the rest.
    if (run.active && tcp_wait_timer->isActive()) {
        tcp_wait_timer->stop();
        ++tcp_wait_generation;
        answerer->progressBarHide();
        QTimer::singleShot(0, this, [this] {
            if (run.active)
                uploadQueueNext();
        });
    }
}

bool JobRun::deferLeave()
{
    if (!run.active && !dfuCommandRunning() && !archiveRunning())
        return false;
    if (leave_asked)
        return true;
    leave_asked = true;
    if (dfuCommandRunning()) {
        // Cutting a flash write off would leave the device half-written.
        toLog("Идёт операция с устройством по USB: программа закроется после её завершения.");
    } else if (archiveRunning()) {
        // An archive cut off would lose the backup.
        toLog("Идёт архивирование резервной копии: программа закроется после его завершения.");
    } else {
        toLog("Программа закроется после завершения текущего шага.");
    }
    if (run.active)
        cancelRest(closing_reason);
    return true;
}

bool JobRun::endRunIfLeaving()
{
    if (!leave_asked || run.active)
        return false;
    leave_asked = false;
    answerer->leaveNow();
    return true;
}

bool JobRun::backupDataRead() const
{
    if (download_path.isEmpty())
        return false;
    QDirIterator files(download_path, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    return files.hasNext();
}

void JobRun::stopAfterCurrentStep()
{
    note_problem(cancel_reason);
    cancel_reason.clear();
    // The device in its boot loader that the run's end will not send back (prepare_run_end).
    const bool sent_back = run.put_in_bootloader && !run.final_leave_queued && !run.leave_failed &&
                           !run.write_failed;
    const bool stays = dfu_connected && !leaveNeedless() && !sent_back;
    const InterruptedPlan plan =
        interrupted_plan(upload_queue->all(), backupDataRead(), run.changed_on_network, stays);
    upload_queue->clear();
    appendJobs(plan.kept);
    if (run.interruption.isEmpty())
        return; // a question without an answer: its line says what stopped the run
    for (const QString &part : plan.not_done)
        if (!run.not_done.contains(part))
            run.not_done << part;
    if (!plan.kept.isEmpty())
        toLog("Выполнение прервано: считанное с устройства сохраняется в резервную копию.", true);
}

QString JobRun::interruptedLine() const
{
    QStringList parts;
    if (!run.archives.isEmpty())
        parts << "резервная копия сохранена: " + run.archives.join(", ");
    parts << run.not_done;
    QStringList others = run.problems;
    others.removeAll(run.interruption);
    parts << others;
    if (run.not_done.isEmpty() && others.isEmpty())
        parts << "невыполненных шагов не осталось";
    QString line = run.interruption;
    line[0] = line[0].toUpper();
    line += ": " + parts.join("; ");
    return line.endsWith('.') || line.endsWith('?') || line.endsWith('!') ? line : line + '.';
}
