// The USB lock of a whole run: a run whose plan uses the boot loader holds the lock from its
// first job, so that no other process puts the device into its boot loader under this run's
// FTP session, nor this run under another's.
#include "job_run.h"

#include "dfucheckworker.h"
#include "job_command.h"
#include "uploadqueue.h"
#include "usb_lock.h"

#include <QTimer>

bool JobRun::planUsesUsb() const
{
    for (const Job &job : upload_queue->all()) {
        switch (job_kind(job.first)) {
        case JobKind::DownloadDfu:
        case JobKind::UploadDfuDir:
        case JobKind::UploadDfuFile:
            return true;
        case JobKind::LeaveDfu:
            // Only a device that is in its boot loader is sent back from it; one that runs its
            // application (with a DFU interface of its own) is left alone (leaveNeedless).
            if (dfu_connected &&
                !(dfu_check_worker && dfu_check_worker->mode() == DFU_MODE_APPLICATION))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

bool JobRun::takeRunUsbLock()
{
    if (usb_lock_file.isEmpty() || (usb_lock && usb_lock->locked()) || !planUsesUsb())
        return true;
    if (!usb_wait)
        usb_wait = std::make_unique<UsbLockWait>(usb_lock_file, usb_lock_wait_s);
    const UsbLockWait::Outcome outcome = usb_wait->tryTake(
        !cancel_reason.isEmpty(), [this](const QString &line) { toLog(line, true); });
    if (outcome == UsbLockWait::Waiting) {
        QTimer::singleShot(UsbLockWait::poll_ms, this, [this] {
            // Stopped meanwhile: the dispatch ends the run without asking again.
            if (!cancel_reason.isEmpty())
                usb_wait.reset();
            uploadQueueNext();
        });
        return false;
    }
    const std::unique_ptr<UsbLockWait> wait = std::move(usb_wait);
    if (outcome == UsbLockWait::Taken) {
        usb_lock = wait->lock();
        return true;
    }
    // Nothing of the plan has been done: the run ends here, the device untouched.
    const QString reason =
        wait->openFailed() ? wait->refusal() : wait->refusal() + ": устройство не затронуто";
    toLog(wait->openFailed() ? reason
                             : reason + ". Повторите, когда другой процесс завершит работу с USB.",
          false);
    if (cancel_reason.isEmpty())
        note_problem(reason.endsWith('.') ? reason.left(reason.size() - 1) : reason);
    upload_queue->clear();
    uploadQueueNext();
    return false;
}
