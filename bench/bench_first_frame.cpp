// The program's start seen from outside, as a user sees it: from the start of its process to
// the first frame drawn into one of its windows on the X display (a DAMAGE event of the X
// server), against a bare program with the same form (bench_bare_form) started the same way.
// Alternating, 15 rounds, median and minimum. Runs under tests/isolated-run and xvfb-run, in
// the source tree (the program asks git there for its log's banner).
#include "bench_util.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

double now_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A window may be gone before its damage object is made: not an error here.
int ignore_x_errors(Display *, XErrorEvent *) { return 0; }

// Starts `program`, and returns the seconds from just before its fork to the first damage
// reported on a top-level window made after it started; the program is ended then.
double first_frame(Display *dpy, int damage_event, const char *program)
{
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, True); // nothing of an earlier round is left
    std::vector<Damage> damages;
    const double start = now_s();
    const pid_t child = fork();
    if (child == 0) {
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (child < 0)
        bench::fail("fork");
    double at = -1;
    while (at < 0) {
        while (XPending(dpy) == 0) {
            pollfd p{ConnectionNumber(dpy), POLLIN, 0};
            if (poll(&p, 1, 100) == 0 && now_s() - start > 30)
                bench::fail(QString("no frame of %1 within 30 s").arg(program));
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child)
                bench::fail(QString("%1 ended before its first frame").arg(program));
        }
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == CreateNotify && e.xcreatewindow.parent == root) {
            damages.push_back(XDamageCreate(dpy, e.xcreatewindow.window, XDamageReportNonEmpty));
            XFlush(dpy);
        } else if (e.type == damage_event + XDamageNotify) {
            at = now_s() - start;
        }
    }
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    for (Damage d : damages)
        XDamageDestroy(dpy, d);
    XSelectInput(dpy, root, NoEventMask);
    XSync(dpy, True);
    return at;
}

} // namespace

int main(int argc, char **argv)
{
    // Settings, logs and backups of the program go to a temporary home.
    QCoreApplication app(argc, argv);
    bench::private_home("first-frame");
    qputenv("QT_QPA_PLATFORM", "xcb");
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        bench::fail("no X display (run under xvfb-run)");
    XSetErrorHandler(ignore_x_errors);
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(dpy, &damage_event, &damage_error))
        bench::fail("the X server has no DAMAGE extension");
    // BENCH_PROGRAM: another build of the program in its place (an earlier commit's, say).
    const QByteArray program = qEnvironmentVariableIsEmpty("BENCH_PROGRAM")
                                   ? QByteArray(TOVRA_PROGRAM)
                                   : qgetenv("BENCH_PROGRAM");
    const char *ours = program.constData();
    const char *bare = TOVRA_BENCH_BARE_FORM;
    // One of each first: libraries, fonts and plugins come into the page cache once.
    first_frame(dpy, damage_event, bare);
    first_frame(dpy, damage_event, ours);
    std::vector<double> o, b;
    const int rounds = 15;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2) {
            b.push_back(first_frame(dpy, damage_event, bare));
            o.push_back(first_frame(dpy, damage_event, ours));
        } else {
            o.push_back(first_frame(dpy, damage_event, ours));
            b.push_back(first_frame(dpy, damage_event, bare));
        }
    }
    QString list;
    for (int i = 0; i < rounds; ++i)
        list += QString(" %1").arg(o[size_t(i)] * 1000, 0, 'f', 1);
    list += " vs";
    for (int i = 0; i < rounds; ++i)
        list += QString(" %1").arg(b[size_t(i)] * 1000, 0, 'f', 1);
    bench::figure("window first frame, process (vs bare form)", bench::median(o) * 1000,
                  bench::median(b) * 1000, "ms",
                  qPrintable(QString("from the process's start to its first X damage event; "
                                     "median of %1, alternating; minimum %2 vs %3 ms; rounds%4")
                                 .arg(rounds)
                                 .arg(*std::min_element(o.begin(), o.end()) * 1000, 0, 'f', 1)
                                 .arg(*std::min_element(b.begin(), b.end()) * 1000, 0, 'f', 1)
                                 .arg(list)));
    XCloseDisplay(dpy);
    return 0;
}
