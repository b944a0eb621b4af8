#pragma once

#include <QSocketNotifier>

#include <functional>
#include <memory>

// Ctrl+C, SIGTERM and SIGHUP while the tool runs: the first one is handed to the event loop
// (the run then stops after its current step, so no write is cut off halfway); from then on
// the signals have their default effect, so a second Ctrl+C ends the tool at once.
class CliInterrupt
{
public:
    explicit CliInterrupt(std::function<void()> on_interrupt);
    ~CliInterrupt();
    CliInterrupt(const CliInterrupt &) = delete;
    CliInterrupt &operator=(const CliInterrupt &) = delete;

    bool interrupted() const { return seen; }

private:
    void take();

    std::function<void()> on_interrupt;
    std::unique_ptr<QSocketNotifier> notifier;
    bool seen = false;
};
