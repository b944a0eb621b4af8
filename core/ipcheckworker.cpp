#include "ipcheckworker.h"

#include "address_validator.h"

#include <QMutexLocker>
#include <QTcpSocket>

// Returns true only when state flips. With failure_threshold at 3, two failures, a success and two
// more failures keep state true, because the success resets failures to 0.
bool ReachabilityFilter::feed(bool reachable)
{
    if (reachable) {
        ++successes;
        failures = 0;
    } else {
        ++failures;
        successes = 0;
    }
    const bool old = state;
    if (!state && successes >= success_threshold)
        state = true;
    else if (state && failures >= failure_threshold)
        state = false;
    return state != old;
}

IpCheckWorker::IpCheckWorker(QObject *parent) : QThread(parent) {}

bool IpCheckWorker::isWorking() { return gate.is_working(); }

QString IpCheckWorker::current_host()
{
    QMutexLocker lock(&mutex);
    return host_for_connection(host);
}

void IpCheckWorker::set_host(QString new_host)
{
    QMutexLocker lock(&mutex);
    host = new_host;
}

bool IpCheckWorker::getHostStatusSocket(QTcpSocket *socket)
{
    for (int i = 0; i < attempts; ++i) {
        socket->abort();
        // The host is read anew for each attempt, so set_host takes effect even between retries.
        socket->connectToHost(current_host(), quint16(port), QIODevice::ReadWrite,
                              QAbstractSocket::AnyIPProtocol);
        if (socket->waitForConnected(connect_timeout_ms)) {
            socket->disconnectFromHost();
            // A graceful disconnect may still be closing; abort drops it at once.
            if (socket->state() != QAbstractSocket::UnconnectedState)
                socket->abort();
            return true;
        }
    }
    socket->abort();
    return false;
}

void IpCheckWorker::process()
{
    QTcpSocket socket;
    ReachabilityFilter filter;
    // A monitor stopped before its task began probes nothing at all.
    if (gate.enter_cycle()) {
        filter.state = getHostStatusSocket(&socket);
        gate.leave_cycle();
        emit sendIpStateRes(filter.state);
    }
    // The pauses end as soon as the monitor is stopped: a stop waits for one probe at most.
    while (!abort_requested && gate.pause(period_ms)) {
        // Switched on again after a session: the next probe comes on the usual schedule.
        if (!gate.is_enabled() && (!gate.wait_enabled() || !gate.pause(period_ms)))
            break;
        if (gate.enter_cycle()) {
            const bool reachable = getHostStatusSocket(&socket);
            gate.leave_cycle();
            // A probe that began before the device restarted counts for nothing.
            if (down_assumed.exchange(false)) {
                filter = ReachabilityFilter();
                emit sendIpStateRes(false);
            } else if (filter.feed(reachable)) {
                emit sendIpStateRes(filter.state);
            }
        }
        if (!gate.pause(period_ms))
            break;
    }
    socket.abort();
    gate.loop_ended();
    emit complited();
}

void IpCheckWorker::abort_process()
{
    abort_requested = true;
    gate.close();
}

void IpCheckWorker::turn_on() { gate.turn_on(); }

void IpCheckWorker::turn_off() { gate.turn_off_and_wait(); }

void IpCheckWorker::assume_down() { down_assumed = true; }
