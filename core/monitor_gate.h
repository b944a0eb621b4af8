#pragma once

#include <QMutex>
#include <QWaitCondition>

// Switches a background polling loop on and off. Once turn_off_and_wait() has returned, the
// loop is outside a switched-on cycle and cannot start one until turn_on(); it also returns at
// once when the loop has ended.
class MonitorGate
{
public:
    void turn_on();
    void turn_off_and_wait();

    // Called by the loop around each poll: enter_cycle() is true when it may poll, and the
    // poll ends with leave_cycle(). Pauses stay outside, so switching off waits for one poll
    // at most, never for a pause.
    bool enter_cycle();
    void leave_cycle();
    // Called by the loop when it ends for good.
    void loop_ended();
    // The loop's pause between polls: false at once when the gate is closed (or closes
    // meanwhile), so a stop never waits for a pause to run out.
    bool pause(int ms);
    // While switched off: waits until switched on (true) or closed (false).
    bool wait_enabled();

    // The stop request: closes the gate for good, so no poll starts after it (turn_on() can
    // no longer open it), and wakes a pausing loop. Does not wait.
    void close();
    // Waits until the loop has ended. Only after close(): an open gate may never end.
    void wait_loop_end();

    bool is_enabled() const;
    bool is_working() const;

private:
    mutable QMutex mutex;
    QWaitCondition idle;
    QWaitCondition wake; // a pausing or switched-off loop
    bool enabled = true;
    bool working = false;
    bool closed = false;
    bool ended = false;
};
