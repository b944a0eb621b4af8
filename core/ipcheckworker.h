#pragma once

#include "monitor_gate.h"

#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

class QTcpSocket;

// Turns single reachability probes into a state that changes only after three equal results
// in a row, so that one lost connection attempt does not flip the indicator.
struct ReachabilityFilter
{
    bool state = false;
    int successes = 0;
    int failures = 0;
    static constexpr int success_threshold = 3;
    static constexpr int failure_threshold = 3;

    // Counts one probe; true when the state changed.
    bool feed(bool reachable);
};

// Network presence monitor: probes the device's FTP port for the life of the program. Its loop
// runs as a thread-pool task; the object itself lives on the GUI thread.
class IpCheckWorker : public QThread
{
    Q_OBJECT

public:
    explicit IpCheckWorker(QObject *parent = nullptr);

    bool isWorking();
    bool getHostStatusSocket(QTcpSocket *socket);

    int port = 21;
    int period_ms = 100;
    int attempts = 3;
    int connect_timeout_ms = 300;

signals:
    void sendIpStateRes(bool res);
    void complited();

public slots:
    void process();
    void abort_process();
    void set_host(QString host);
    void turn_on();
    void turn_off();
    // The device is restarting (it has just left its boot loader): what the monitor last saw
    // no longer holds. It reports the device off the network at once, and on it again only
    // after three answers in a row from then on.
    void assume_down();

private:
    QString current_host();

    QString host = "169.254.241.1";
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> down_assumed{false};
    QMutex mutex;
    MonitorGate gate;
};
