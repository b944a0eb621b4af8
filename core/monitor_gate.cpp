/*
 * Lets other threads stop and resume a polling loop through flags guarded by one mutex. Threads
 * waiting for the loop sleep on idle, the loop itself on wake. The waits recheck their flags, as
 * one wake-up may serve several conditions.
 */
#include "monitor_gate.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

void MonitorGate::turn_on()
{
    QMutexLocker lock(&mutex);
    if (!closed)
        enabled = true;
    wake.wakeAll();
}

void MonitorGate::turn_off_and_wait()
{
    QMutexLocker lock(&mutex);
    enabled = false;
    while (working)
        idle.wait(&mutex);
}

bool MonitorGate::enter_cycle()
{
    QMutexLocker lock(&mutex);
    // Read and set under one lock, so a switch-off either prevents this poll or sees it working
    // and waits.
    working = enabled;
    if (!working)
        idle.wakeAll();
    return working;
}

void MonitorGate::leave_cycle()
{
    QMutexLocker lock(&mutex);
    working = false;
    idle.wakeAll();
}

void MonitorGate::loop_ended()
{
    QMutexLocker lock(&mutex);
    working = false;
    enabled = false;
    ended = true;
    idle.wakeAll();
}

void MonitorGate::close()
{
    QMutexLocker lock(&mutex);
    closed = true;
    enabled = false;
    wake.wakeAll();
}

bool MonitorGate::pause(int ms)
{
    QMutexLocker lock(&mutex);
    // A -1 passed on would never expire. turn_on() also wakes this wait, which then sleeps out the
    // remaining time.
    const QDeadlineTimer deadline(ms > 0 ? ms : 0);
    while (!closed && !deadline.hasExpired())
        wake.wait(&mutex, deadline);
    return !closed;
}

bool MonitorGate::wait_enabled()
{
    QMutexLocker lock(&mutex);
    while (!closed && !enabled)
        wake.wait(&mutex);
    return !closed;
}

void MonitorGate::wait_loop_end()
{
    QMutexLocker lock(&mutex);
    while (!ended)
        idle.wait(&mutex);
}

bool MonitorGate::is_enabled() const
{
    QMutexLocker lock(&mutex);
    return enabled;
}

bool MonitorGate::is_working() const
{
    QMutexLocker lock(&mutex);
    return working;
}
