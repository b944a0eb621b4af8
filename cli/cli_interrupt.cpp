/*
 * Carries a signal from its handler to the event loop: on_signal writes a byte into a non-blocking
 * pipe, and take(), called by the socket notifier, empties the pipe and runs the callback once.
 * The pipe is shared by the whole file because a signal handler gets no object, so one
 * CliInterrupt may exist at a time.
 */
#include "cli_interrupt.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipe_fds[2] = {-1, -1};
const int handled[] = {SIGINT, SIGTERM, SIGHUP};

void restore_defaults()
{
    for (int s : handled)
        std::signal(s, SIG_DFL);
}

// Only what is safe in a signal handler: one byte into the pipe, the defaults back.
void on_signal(int)
{
    // write() may change errno under the code that the signal broke into, so it is put back at the
    // end.
    const int saved = errno;
    const char byte = 1;
    if (::write(pipe_fds[1], &byte, 1) < 0) {
        // The pipe is full: a byte is already waiting.
    }
    restore_defaults();
    errno = saved;
}

} // namespace

CliInterrupt::CliInterrupt(std::function<void()> on_interrupt_)
    : on_interrupt(std::move(on_interrupt_))
{
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipe_fds[0] = pipe_fds[1] = -1;
        return;
    }
    notifier = std::make_unique<QSocketNotifier>(pipe_fds[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { take(); });
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : handled)
        ::sigaction(s, &action, nullptr);
}

CliInterrupt::~CliInterrupt()
{
    // The handlers go first, so that no signal writes to a closed pipe, and the notifier goes
    // before the descriptor it watches.
    restore_defaults();
    notifier.reset();
    for (int &fd : pipe_fds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void CliInterrupt::take()
{
    char bytes[16];
    while (::read(pipe_fds[0], bytes, sizeof bytes) > 0) {
    }
    if (seen)
        return;
    seen = true;
    if (on_interrupt)
        on_interrupt();
}
