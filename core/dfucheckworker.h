#pragma once

#include "dfu_codes.h"
#include "monitor_gate.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>

// An engine message as a log line: without the line ends the engine puts after many of them.
QString engine_line(const char *msg);

// DFU presence monitor: asks the engine at once and then every 200 ms how many allowed devices
// are in DFU mode (0 none, 1 one, 2 more) and reports the first answer and each change. Its
// loop runs as a thread-pool task; a stop ends its pause at once.
class DfuCheckWorker : public QObject
{
    Q_OBJECT

public:
    explicit DfuCheckWorker(QObject *parent = nullptr);

    bool isWorking();
    // What the last poll found: a DFU_MODE_... code (dfu_codes.h).
    int mode() const { return last_mode; }
    // Memory size of the last device seen in DFU mode, 0 while none has been.
    int flash_size() const { return last_flash_size; }

    // How long it waits between polls; may be changed while its loop runs.
    std::atomic<int> period_ms{200};

signals:
    void sendStateRes(int res);
    void finished();
    void testLogSignal(QString str);

public slots:
    void process();
    void toLogStr(const char *msg, int success);
    void abort_process();
    void turn_on();
    void turn_off();
    // The device was seen to leave DFU mode while the monitor was switched off: its next
    // poll reports any device it finds again.
    void assume_gone();
    // A command found the device in this mode while the monitor was switched off: what the
    // monitor saw before it is no longer so.
    void assume_mode(int mode);

private:
    int getStatus();

    std::atomic<int> last_state{0};
    bool first_poll = true;
    std::mutex mutex;
    std::atomic<bool> abort_requested{false};
    std::atomic<int> last_mode{0};
    std::atomic<int> last_flash_size{0};
    MonitorGate gate;
};
