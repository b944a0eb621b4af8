#include "dfucheckworker.h"

#include "callback.h"
#include "dfu_lib.h"

#include <QThread>

QString engine_line(const char *msg)
{
    // The engine ends many of its lines with a line feed; the log adds its own.
    QString text = QString::fromUtf8(msg);
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    return text;
}

DfuCheckWorker::DfuCheckWorker(QObject *parent) : QObject(parent) {}

bool DfuCheckWorker::isWorking() { return gate.is_working(); }

int DfuCheckWorker::getStatus()
{
    using Log = Callback<void(const char *, int), 0, DfuCheckWorker>;
    using namespace std::placeholders;
    // The trampoline is process-wide: it is pointed at this monitor under the engine's lock.
    Dfu_lib dfu([this] {
        std::lock_guard<std::mutex> lock(mutex);
        Log::getCallback(std::bind(&DfuCheckWorker::toLogStr, this, _1, _2));
    });
    int flash = 0;
    const int mode = dfu.device_mode(&Log::callback, &flash);
    last_mode = mode;
    if (mode == DFU_MODE_BOOTLOADER)
        last_flash_size = flash;
    // A device running its application with a run-time DFU interface counts as one.
    switch (mode) {
    case DFU_MODE_BOOTLOADER:
    case DFU_MODE_APPLICATION:
        return DFU_PRESENCE_ONE;
    case DFU_MODE_SEVERAL:
        return DFU_PRESENCE_SEVERAL;
    default:
        return DFU_PRESENCE_NONE;
    }
}

void DfuCheckWorker::toLogStr(const char *msg, int success)
{
    Q_UNUSED(success);
    emit testLogSignal(engine_line(msg));
    QThread::msleep(50);
}

void DfuCheckWorker::process()
{
    // The first poll comes at once; the pauses between polls end as soon as the monitor is
    // stopped, so neither its start nor its stop costs a period.
    while (!abort_requested) {
        if (!gate.is_enabled()) {
            // Switched on again after a command: the next poll comes on the usual schedule.
            if (!gate.wait_enabled() || !gate.pause(period_ms.load()))
                break;
        }
        if (!gate.enter_cycle())
            continue;
        const int code = getStatus();
        gate.leave_cycle();
        if (first_poll) {
            first_poll = false;
            last_state = code;
            emit sendStateRes(code);
        } else {
            if (code != last_state)
                emit sendStateRes(code);
            last_state = code;
        }
        if (!gate.pause(period_ms.load()))
            break;
    }
    gate.loop_ended();
    emit finished();
}

void DfuCheckWorker::abort_process()
{
    abort_requested = true;
    gate.close();
}

void DfuCheckWorker::turn_on() { gate.turn_on(); }

void DfuCheckWorker::turn_off() { gate.turn_off_and_wait(); }

void DfuCheckWorker::assume_mode(int mode) { last_mode = mode; }

void DfuCheckWorker::assume_gone()
{
    last_state = 0;
    last_mode = 0;
}
