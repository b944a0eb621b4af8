#include "job_run.h"

#include "dfu_ops.h"
#include "dfu_stage_bytes.h"
#include "dfucheckworker.h"
#include "ipcheckworker.h"
#include "dfuthread.h"
#include "job_command.h"
#include "job_run_answerer.h"
#include "package_layout.h"
#include "plan_check.h"
#include "private_files.h"
#include "run_questions.h"
#include "uploadqueue.h"
#include "usb_lock.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <optional>

namespace {

struct CommandTexts
{
    const char *label;
    const char *success;
    const char *failure;
};

// Indexed by DfuCommandKind.
const CommandTexts command_texts[] = {
    {"Создание резервной копии...", "Создание резервной копии ПО успешно завершено.",
     "Создание резервной копии системного ПО прервано."},
    {"Загрузка ПО...", "Обновление ПО успешно завершено.",
     "Процесс обновления системного ПО прерван."},
    {"Очистка ПО...", "Очистка ПО успешно завершена.", "Очистка системного ПО прервана."},
    {"...", "Операция успешно завершена.", "Операция прервана."},
    {"...", "Операция успешно завершена.", "Операция прервана."},
    {"Чтение памяти устройства...", "Чтение памяти устройства завершено.",
     "Чтение памяти устройства прервано."},
};

const CommandTexts &texts_of(DfuCommandKind kind)
{
    return command_texts[int(kind)];
}

// The stage of the engine's count (dfu_stage).
std::optional<DfuStage> stage_of(int engine_stage)
{
    switch (engine_stage) {
    case DFU_STAGE_READ:
        return DfuStage::Read;
    case DFU_STAGE_CHECK:
        return DfuStage::Check;
    case DFU_STAGE_ERASE:
        return DfuStage::Erase;
    case DFU_STAGE_WRITE:
        return DfuStage::Write;
    case DFU_STAGE_VERIFY:
        return DfuStage::Verify;
    default:
        return std::nullopt;
    }
}

// The leave and no command: their ends are diagnostic lines only.
bool quiet(DfuCommandKind kind)
{
    return kind == DfuCommandKind::Leave || kind == DfuCommandKind::None;
}

const char *const not_in_dfu_mode =
    "Переведите устройство в режим обновления ПО и нажмите кнопку 'Повторить'.";

} // namespace

void JobRun::dfu_thread_init()
{
    // While a command runs, its worker stays the current one: a second command then meets
    // that worker's own guard, never a second worker beside it.
    if (dfu_thread && dfu_thread_started && dfu_thread->isRunning())
        return;
    // A worker that was made but never started would otherwise stay for ever.
    if (dfu_thread && !dfu_thread->isRunning() && !dfu_thread_started)
        dfu_thread->deleteLater();
    dfu_thread = new DfuThread();
    dfu_thread_started = false;
    connect(dfu_thread, &DfuThread::logSignal, this,
            [this](QString msg, bool success) { toLog(msg, success); });
    connect(dfu_thread, &DfuThread::logToFileSignal, this,
            [this](QString msg) { testLog(msg); });
    connect(dfu_thread, &DfuThread::progressBarStepSignal, this,
            [this](int value) { answerer->progressStep(value); });
    connect(dfu_thread, &DfuThread::askUserSignal, this, &JobRun::askUser);
    connect(dfu_thread, &DfuThread::alertUserSignal, this, &JobRun::alertUser);
    connect(dfu_thread, &DfuThread::processEnded, this, &JobRun::dfuProcessEnded);
    connect(dfu_thread, &DfuThread::fileProcessChanged, this, &JobRun::dfuCommandStarted);
    connect(dfu_thread, &DfuThread::flashLengthKnown, this,
            [this](int bytes) { known_flash_size = bytes; });
    connect(dfu_thread, &DfuThread::memoryLayoutKnown, this,
            [this](QString layout) { read_memory_layout = layout; });
    connect(dfu_thread, &DfuThread::deviceDetached, this, [this] {
        // In its boot loader now: a plan made before the monitor's next poll must not take it
        // for the application it ran when the monitor last looked.
        if (dfu_check_worker)
            dfu_check_worker->assume_mode(DFU_MODE_BOOTLOADER);
        if (run.active)
            run.put_in_bootloader = true;
    });
    connect(dfu_thread, &DfuThread::deviceWait, this, [this](int left_ms, int limit_ms) {
        if (limit_ms <= 0) {
            answerer->progressStart(texts_of(dfu_command_kind).label);
            return;
        }
        // A countdown: the bar empties as the longest wait runs out.
        answerer->progressPercent(
            QString("Перевод в режим обновления ПО: осталось не более %1 с")
                .arg((left_ms + 999) / 1000),
            int(qint64(left_ms) * 100 / limit_ms));
    });
    // What the engine found while the monitor was switched off is newer than what it saw.
    connect(dfu_thread, &DfuThread::deviceModeFound, this, [this](int mode) {
        if (dfu_check_worker)
            dfu_check_worker->assume_mode(mode);
    });
    connect(dfu_thread, &DfuThread::deviceFellOff, this, [this] {
        if (run.active)
            run.fell_off = true;
    });
    connect(dfu_thread, &DfuThread::deviceLeft, this, [this] {
        // Known now, before the monitor's next poll: a leave step that follows soon must not
        // send another request to a boot loader that is gone.
        if (dfu_check_worker)
            dfu_check_worker->assume_gone();
        // Its application is starting: off the network until it has booted, whatever the
        // network monitor saw last (the watch after the leave no longer lasts long enough for
        // the monitor to have seen it).
        ip_connected = false;
        if (ip_check_worker)
            ip_check_worker->assume_down();
        if (dfu_connected) {
            dfu_connected = false;
            emit dfuPresenceChanged(DFU_PRESENCE_NONE);
        }
    });
    connect(dfu_thread, &DfuThread::retryAsked, this, &JobRun::dfuRetryAsked);
    connect(dfu_thread, &DfuThread::verifyStarted, this, &JobRun::dfuVerifyStarted);
    connect(dfu_thread, &DfuThread::stageBytes, this, [this](int stage, qint64 done, qint64 total) {
        const std::optional<DfuStage> known = stage_of(stage);
        if (known)
            answerer->progressStage({*known, done, total});
    });
    connect(dfu_thread, &DfuThread::leaving, this, [this] {
        answerer->progressStage({DfuStage::Leave, 0, 0});
    });
    connect(dfu_thread, &DfuThread::writeUnverified, this, [this] { run.write_unverified = true; });
    connect(dfu_thread, &QThread::finished, dfu_thread, &QObject::deleteLater);
}

bool JobRun::takeUsbLock(const std::function<void(DfuThread *)> &command)
{
    if (usb_lock_file.isEmpty() || (usb_lock && usb_lock->locked()))
        return true;
    if (!usb_wait)
        usb_wait = std::make_unique<UsbLockWait>(usb_lock_file, usb_lock_wait_s);
    // A run stopped by cancelRest() gives the wait up.
    const UsbLockWait::Outcome outcome = usb_wait->tryTake(
        !cancel_reason.isEmpty(), [this](const QString &line) { toLog(line, true); });
    if (outcome == UsbLockWait::Waiting) {
        QTimer::singleShot(UsbLockWait::poll_ms, this,
                           [this, command] { startDfuCommand(command); });
        return false;
    }
    const std::unique_ptr<UsbLockWait> wait = std::move(usb_wait);
    if (outcome == UsbLockWait::Taken) {
        usb_lock = wait->lock();
        return true;
    }
    const QString line =
        wait->openFailed() ? wait->refusal() : wait->refusal() + ": устройство не затронуто.";
    toLog(line, false);
    if (!cancel_reason.isEmpty()) {
        // Stopped while it waited: the run ends here, nothing more is asked.
        uploadQueueNext();
        return false;
    }
    reUpload(line);
    return false;
}

void JobRun::startDfuCommand(const std::function<void(DfuThread *)> &command)
{
    // Nothing is sent to the device while another process may be using its boot loader.
    if (!takeUsbLock(command))
        return;
    // The engine may be entered by one thread at a time: the monitor is out of it from here
    // until the command has ended.
    dfuCheckThreadStop();
    dfu_thread_started = true;
    // A device that was not in its boot loader when the run began is there now because of it.
    if (run.active && !run.started_in_bootloader)
        run.put_in_bootloader = true;
    run.write_started = false;
    command(dfu_thread);
}

void JobRun::onDfuUpload(QString file_name)
{
    testLog("onDfuUpload: " + file_name);
    dfu_thread_init();
    dfu_command_kind = file_name.contains("_erase") ? DfuCommandKind::Erase : DfuCommandKind::Write;
    const ImageParams where = image_write_address(file_name, image_from_package);
    if (!where.ok) {
        // An empty address would be read as address 0: never written that way.
        toLog(where.reason);
        note_problem(job_title({JobCommand::UploadDfuFile, file_name}) + " (отклонено)");
        upload_queue->clear();
        uploadQueueNext();
        return;
    }
    const QString address = where.address;
    if (!dfu_connected) {
        reUpload(QuestionKind::RetryNotInBootloader, not_in_dfu_mode);
        return;
    }
    if (file_name.isEmpty()) {
        toLog("Имя файла не может быть пустым.", false);
        // Nothing was started: without a question the run would stand still.
        reUpload("Имя файла не может быть пустым.");
        return;
    }
    record_dfu_command(file_name, false);
    startDfuCommand([this, file_name, address](DfuThread *worker) {
        testLog("dfuThread->upload: " + file_name);
        worker->upload(file_name, address);
    });
}

void JobRun::onDfuDownload(QString dir_name)
{
    testLog("onDfuDownload: " + dir_name);
    dfu_thread_init();
    dfu_command_kind =
        reading_for_comparison ? DfuCommandKind::Read : DfuCommandKind::Backup;
    if (!dfu_connected) {
        reUpload(QuestionKind::RetryNotInBootloader, not_in_dfu_mode);
        return;
    }
    // Below the staging folder: private, and never through a link.
    QString link;
    if (!make_private_folder(dir_name, &link) && !link.isEmpty()) {
        toLog(link_refused_message(link));
        reUpload(link_refused_message(link));
        return;
    }
    const QString path = dir_name + PackageLayout::BackupImage;
    // A link left under the name, even one that points nowhere yet, would have the read-out
    // written wherever it points: it goes first.
    const bool present = QFile::exists(path) || QFileInfo(path).isSymLink();
    if (present && !QFile::remove(path)) {
        toLog("Не удалось перезаписать файл: " + path, false);
        reUpload("Не удалось перезаписать файл: " + path);
        return;
    }
    record_dfu_command(path, true);
    startDfuCommand([path](DfuThread *worker) { worker->download(path); });
}

void JobRun::setIpConnected(bool connected)
{
    if (connected && !ip_connected && dfu_command_kind == DfuCommandKind::Leave &&
        dfu_thread_started)
        dfu_leave_app_seen = true;
    ip_connected = connected;
    // A wait for the network goes on at once, not at its next tick.
    if (connected && tcp_wait_timer && tcp_wait_timer->isActive())
        QTimer::singleShot(0, this, &JobRun::tcp_connect_TimerTick);
}

void JobRun::leave_dfu()
{
    dfu_thread_init();
    dfu_command_kind = DfuCommandKind::Leave;
    dfu_leave_app_seen = false;
    // The worker says "Выход из режима обновления ПО..." once it knows the device is in its
    // boot loader: a running application is left alone.
    const bool no_software = run.system_erased;
    // It fell off the bus in its boot loader: not found now, it is waited for while it
    // re-enumerates.
    const bool in_bootloader = run.active && run.fell_off;
    startDfuCommand([no_software, in_bootloader](DfuThread *worker) {
        worker->leave_dfu(no_software, in_bootloader);
    });
}

void JobRun::dfuCommandStarted()
{
    if (dfu_command_kind == DfuCommandKind::Write || dfu_command_kind == DfuCommandKind::Erase) {
        run.write_started = true;
        run.write_unverified = false;
    }
    answerer->progressStart(texts_of(dfu_command_kind).label);
}

void JobRun::dfuProcessEnded(bool res)
{
    testLog("dfuProcessEnded");
    record_dfu_end(res);
    dfuCheckThreadStart();
    answerer->progressHide();
    const CommandTexts &texts = texts_of(dfu_command_kind);
    const bool quiet_kind = quiet(dfu_command_kind);
    if (res) {
        run.fell_off = false; // back, since this command found it
        if (dfu_command_kind == DfuCommandKind::Leave)
            run.put_in_bootloader = false; // left, or it ran its application already
        if (run.write_started)
            run.write_failed = run.write_unverified = false; // written again, this time whole
        upload_queue->dequeue();
        if (quiet_kind)
            testLog(texts.success);
        else
            toLog(texts.success, true);
    } else {
        if (run.write_started)
            run.write_failed = true;
        // Its reason has been said; the same request at the run's end would only fail again.
        if (dfu_command_kind == DfuCommandKind::Leave)
            run.leave_failed = true;
        QString what = texts.failure;
        what.chop(1);
        what[0] = what[0].toLower();
        note_problem(quiet_kind ? QString("выход из режима обновления ПО не выполнен") : what);
        // Stopped by the user meanwhile: the stop names what is left, this job with it.
        if (run.interruption.isEmpty() || cancel_reason.isEmpty())
            upload_queue->clear();
        toLog(texts.failure, quiet_kind);
    }
    run.write_started = false;
    if (finishDfuCommand())
        return;
    uploadQueueNext();
}

bool JobRun::finishDfuCommand()
{
    dfu_command_kind = DfuCommandKind::None;
    if (dfu_thread)
        dfu_thread->quit();
    dfu_thread_started = false;
    if (!run.active)
        usb_lock.reset();
    return endRunIfLeaving();
}

void JobRun::dfuVerifyStarted() { answerer->progressLabel("Проверка записи..."); }

void JobRun::dfuRetryAsked(QString message)
{
    // The command has ended like a failed one, but the job stays: the user may write again.
    testLog("dfuProcessEnded");
    record_dfu_end(false);
    if (run.write_started)
        run.write_failed = true;
    run.write_started = false;
    dfuCheckThreadStart();
    answerer->progressHide();
    if (finishDfuCommand())
        return;
    reUpload(message);
}

void JobRun::askUser(QString msg, bool alert)
{
    // The answer goes to the worker that asked, even if another one is current by then.
    QPointer<DfuThread> asker = qobject_cast<DfuThread *>(sender());
    if (!asker)
        asker = dfu_thread;
    // A worker gone has ended its question already: nobody waits for an answer.
    if (!asker)
        return;
    testLog(msg);
    if (!run.interruption.isEmpty()) {
        // The run has been stopped: the write it asks about is not begun, nothing is asked.
        toLog("Выполнение прервано: запись в устройство не начинается.");
        asker->setAskUserResult(0);
        return;
    }
    const Reply reply = questions->confirm(asker->openQuestionKind(), "Предупреждение", msg, alert);
    if (!asker)
        return;
    if (reply == Reply::NoOneToAsk)
        asker->setAskUnanswered();
    else
        asker->setAskUserResult(reply == Reply::Yes ? 1 : 0);
}

void JobRun::alertUser(QString msg, bool alert)
{
    testLog(msg);
    answerer->inform(msg, alert);
}
