/*
 * Polls the DFU state in a blocking loop and signals the code when it changes. While the gate is
 * off, process() just sleeps and looks again; otherwise enter_cycle() and leave_cycle() bracket
 * the getStatus() call. Engine messages come back through toLogStr() during that call.
 */
#include "dfucheckworker.h"

#include "callback.h"
#include "dfu_lib.h"

#include <QThread>

namespace {
// While switched off the loop only looks at its flags.
constexpr int idle_pause_ms = 20;
} // namespace

DfuCheckWorker::DfuCheckWorker(QObject *parent) : QObject(parent) {}

bool DfuCheckWorker::isWorking() { return gate.is_working(); }

int DfuCheckWorker::getStatus()
{
    Dfu_lib dfu;
    outCallBack log;
    {
        std::lock_guard<std::mutex> lock(mutex);
        using namespace std::placeholders;
        log = Callback<void(const char *, int), 0, DfuCheckWorker>::getCallback(
            std::bind(&DfuCheckWorker::toLogStr, this, _1, _2));
    }
    return dfu.check_state(log);
}

void DfuCheckWorker::toLogStr(const char *msg, int success)
{
    Q_UNUSED(success);
    emit testLogSignal(QString::fromUtf8(msg));
    QThread::msleep(50);
}

void DfuCheckWorker::process()
{
    while (!abort_requested) {
        if (!gate.is_enabled()) {
            QThread::msleep(idle_pause_ms);
            continue;
        }
        QThread::msleep(period_ms);
        if (!gate.enter_cycle())
            continue;
        const int code = getStatus();
        gate.leave_cycle();
        // The first code is sent even if it equals the initial last_state; polls giving 0, 0, 1, 1
        // send 0 and then 1.
        if (first_poll) {
            first_poll = false;
            last_state = code;
            emit sendStateRes(code);
        } else {
            if (code != last_state)
                emit sendStateRes(code);
            last_state = code;
        }
    }
    gate.loop_ended();
    emit finished();
}

// Only sets a flag, so the loop ends after the pause or poll in progress.
void DfuCheckWorker::abort_process() { abort_requested = true; }

void DfuCheckWorker::turn_on() { gate.turn_on(); }

void DfuCheckWorker::turn_off() { gate.turn_off_and_wait(); }
