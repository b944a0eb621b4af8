// The course of a run apart from its jobs: its start and its end, the problems it keeps and its
// outcome; what stops it early (a question without an answer, the questions after a failure).
// The user's interruption and the program's close during a run: job_run_interrupt.cpp.
#include "job_run.h"

#include "dfucheckworker.h"
#include "job_command.h"
#include "job_run_answerer.h"
#include "run_questions.h"
#include "settings_adapter.h"
#include "uploadqueue.h"
#include "usb_lock.h"

void JobRun::begin_run()
{
    run = RunState();
    run.active = true;
    run.host = SettingsAdapter().FTP_host;
    run.started_in_bootloader = dfu_check_worker && dfu_check_worker->mode() == DFU_MODE_BOOTLOADER;
    record_begin();
    if (files_left_out) {
        // Not the backup that was asked for: the run does not end as if it were.
        files_left_out = false;
        run.flash_only = true;
        note_problem("файлы и настройки устройства не скопированы: устройство было в режиме "
                     "обновления ПО, резервная копия содержит только системное ПО");
    }
}

void JobRun::note_problem(const QString &what)
{
    if (run.active)
        record_problem();
    if (run.active && !run.problems.contains(what))
        run.problems << what;
}

QString JobRun::run_host() const
{
    return run.active && !run.host.isEmpty() ? run.host : SettingsAdapter().FTP_host;
}

void JobRun::prepare_run_end()
{
    // The device must not stay in its boot loader because of this run, unless a write of it
    // failed there: then it waits for the write to be repeated.
    if (!run.active || !run.put_in_bootloader || run.final_leave_queued || run.leave_failed ||
        !dfu_connected)
        return;
    run.final_leave_queued = true;
    if (run.write_failed) {
        toLog(run.write_unverified ? "Устройство оставлено в режиме обновления ПО: запись "
                                     "системного ПО не проверена."
                                   : "Устройство оставлено в режиме обновления ПО: системное ПО "
                                     "записано не полностью.");
        return;
    }
    toLog("Возврат устройства из режима обновления ПО.", true);
    upload_queue->add(JobCommand::LeaveDfu);
}

namespace {

// A problem that is a question keeps its own question or exclamation mark.
QString ended_sentence(const QString &text)
{
    return text.endsWith('.') || text.endsWith('?') || text.endsWith('!') ? text : text + '.';
}

} // namespace

void JobRun::report_run_end()
{
    cancel_reason.clear();
    // A read for a comparison loaded nothing: its line says what it did.
    const QString done = reading_for_comparison ? "Чтение данных устройства завершено"
                                                : "Загрузка завершена";
    if (reading_for_comparison)
        download_path.clear(); // the read's folder is no backup's staging folder
    reading_for_comparison = false;
    const QString last_line =
        !run.interruption.isEmpty() ? interruptedLine()
        : run.problems.isEmpty()
            ? done + "."
            : ended_sentence(done + " с ошибками: " + run.problems.join("; "));
    toLog(last_line, run.problems.isEmpty());
    const RunOutcome outcome = outcome_of(last_line);
    record_end(outcome);
    run = RunState();
    usb_lock.reset();
    emit runEnded();
    answerer->runEnded(outcome);
    // Asked to leave during the run: now it may.
    endRunIfLeaving();
}

RunOutcome JobRun::outcome_of(const QString &last_line) const
{
    RunOutcome o;
    o.failed = run.problems;
    o.last_line = last_line;
    o.archives = run.archives;
    o.backup_folder = backup_path;
    o.flash_only = run.flash_only;
    o.not_done = run.not_done;
    if (run.unanswered) {
        o.end = RunEnd::NoOneToAsk;
        o.unanswered = run.unanswered;
        o.unanswered_text = run.unanswered_text;
    } else if (run.retry_unanswered) {
        o.end = is_device_missing(*run.retry_unanswered) ? RunEnd::NoDevice : RunEnd::NoOneToAsk;
        o.unanswered = run.retry_unanswered;
        o.unanswered_text = run.retry_unanswered_text;
    } else if (run.problems.isEmpty()) {
        o.end = RunEnd::Done;
    } else {
        o.end = run.cancelled ? RunEnd::Cancelled : RunEnd::Failed;
    }
    return o;
}

void JobRun::noOneToAsk(QuestionKind kind, const QString &text)
{
    if (!run.active)
        return;
    const QString plain = plain_text(text);
    if (is_retry(kind)) {
        // The retry question ends the run itself, saying why.
        if (!run.retry_unanswered) {
            run.retry_unanswered = kind;
            run.retry_unanswered_text = plain;
        }
        return;
    }
    if (!run.unanswered) {
        run.unanswered = kind;
        run.unanswered_text = plain;
    }
    // One of the run's problems, which are listed with "; " and end with one full stop.
    QString reason = plain;
    if (reason.endsWith('.'))
        reason.chop(1);
    cancel_reason = QString("вопрос без ответа: %1").arg(reason);
}

void JobRun::reUpload(QString message_) { reUpload(QuestionKind::RetryFailedStep, message_); }

void JobRun::reUpload(QuestionKind kind, QString message_)
{
    testLog(QString("Выбор действия: %1").arg(message_));
    if (!run.interruption.isEmpty()) {
        // Stopped already: nothing is tried again. A step that failed on its way to the end (the
        // archive of what was read, the leave) is one of the run's problems.
        if (cancel_reason.isEmpty() && !upload_queue->isEmpty()) {
            note_problem(job_title(upload_queue->next()) + " (не выполнено)");
            upload_queue->dequeue();
        }
        uploadQueueNext();
        return;
    }
    const int answer =
        questions->choose(kind, "Выбор действия.", message_,
                          {{"Повторить"}, {"Пропустить"}, {"Отмена", true}}, RetryCancel);
    const QString what = upload_queue->isEmpty() ? QString() : job_title(upload_queue->next());
    if (answer == RetryAgain) {
        toLog("Повторная попытка операции пользователем.", true);
    } else if (answer == RetrySkip) {
        toLog("Пропуск операции пользователем.", true);
        record_skip();
        note_problem(what + " (пропущено)");
        upload_queue->dequeue();
    } else if (answer == no_one_to_ask) {
        // Nobody is there to mend the cause and try again: not the user's cancel.
        toLog("Отмена: на вопрос о повторе некому ответить.");
        note_problem(what + " (отменено: на вопрос о повторе некому ответить)");
        upload_queue->clear();
    } else {
        toLog("Отмена операции пользователем.");
        note_problem(what + " (отменено пользователем)");
        run.cancelled = true;
        upload_queue->clear();
    }
    uploadQueueNext();
}

void JobRun::continueUpload(QString message_)
{
    continueUpload(QuestionKind::ContinueAfterMissingImage, message_);
}

void JobRun::continueUpload(QuestionKind kind, QString message_)
{
    QString failed = message_;
    if (failed.endsWith('.'))
        failed.chop(1);
    note_problem(failed);
    upload_queue->dequeue();
    if (!run.interruption.isEmpty()) {
        // Stopped already: nothing to decide, the stop names what is left.
        uploadQueueNext();
        return;
    }
    if (!upload_queue->isEmpty()) {
        const QString question = message_ + " Продолжить загруку компонентов?";
        testLog(question);
        const Reply reply = questions->confirm(kind, "Ошибка установки.", question, false);
        if (reply == Reply::Yes) {
            testLog("Выбрано: Да");
        } else if (reply == Reply::NoOneToAsk) {
            // The question itself is the reason the run stops.
            testLog("Нет ответа");
            upload_queue->clear();
        } else {
            testLog("Выбрано: Нет");
            note_problem("установка прервана пользователем");
            run.cancelled = true;
            upload_queue->clear();
        }
    } else {
        testLog(message_);
        showMessageBox(message_);
    }
    uploadQueueNext();
}
