// usbsim-run: hosts the simulated USB devices of a JSON file and runs a program under them.
//   usbsim-run DEVICES.json -- PROGRAM [ARGUMENT...]   exit code: the program's
//   usbsim-run DEVICES.json                            serve until SIGINT/SIGTERM
#include "json_devices.h"
#include "usbsim/testbed.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: usbsim-run DEVICES.json [-- PROGRAM [ARGUMENT...]]\n");
    return 2;
}

void writeRequestLog(const std::string &path, const usbsim::SimDevice &dev)
{
    if (path.empty())
        return;
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "usbsim-run: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return;
    }
    for (const usbsim::LoggedRequest &r : dev.requests())
        std::fprintf(f, "%s\n", usbsim::describe(r).c_str());
    std::fclose(f);
}

// libusbsim_hold.so beside the launcher goes into the program's preload (see hold_context.cpp).
void preloadHold(const char *self)
{
    std::string folder(self);
    folder.erase(folder.rfind('/') + 1);
    const std::string hold = folder + "libusbsim_hold.so";
    if (access(hold.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "usbsim-run: %s missing: bus events may abort the launcher\n",
                     hold.c_str());
        return;
    }
    const char *preload = std::getenv("LD_PRELOAD");
    const std::string value = preload && *preload ? std::string(preload) + ":" + hold : hold;
    setenv("LD_PRELOAD", value.c_str(), 1);
}

// Starts PROGRAM; it inherits the preload and UMOCKDEV_DIR, and so do its children.
// The arguments go to the program as they are: no shell sees them.
pid_t spawn(char **program, const sigset_t &originalMask)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &originalMask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program[0], nullptr, &attr, program, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "usbsim-run: cannot start %s: %s\n", program[0], std::strerror(rc));
        return -1;
    }
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-')
        return usage();
    // The testbed's own calls (uevents above all) must see the simulated /sys too: run
    // under the preload as well, like the in-process fixture.
    if (!usbsim::Testbed::underWrapper()) {
        std::vector<char *> again;
        static char wrapper[] = "umockdev-wrapper";
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            std::fprintf(stderr, "usbsim-run: cannot find its own program file\n");
            return 3;
        }
        self[n] = '\0';
        again.push_back(wrapper);
        again.push_back(self);
        for (int i = 1; i < argc; ++i)
            again.push_back(argv[i]);
        again.push_back(nullptr);
        execvp(wrapper, again.data());
        std::fprintf(stderr, "usbsim-run: cannot start umockdev-wrapper: %s\n",
                     std::strerror(errno));
        return 3;
    }
    char **program = nullptr;
    if (argc > 2) {
        if (std::strcmp(argv[2], "--") != 0 || argc < 4)
            return usage();
        program = argv + 3;
    }

    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "usbsim-run: cannot read %s\n", argv[1]);
        return 2;
    }
    std::vector<usbsim::DeviceEntry> entries;
    QString error;
    if (!usbsim::parseDeviceFile(file.readAll(), QFileInfo(file).absolutePath(), &entries,
                                 &error)) {
        std::fprintf(stderr, "usbsim-run: %s: %s\n", argv[1], error.toLocal8Bit().constData());
        return 2;
    }

    for (const usbsim::DeviceEntry &e : entries) {
        QFile flash(QString::fromStdString(e.devdef.flashFile));
        if (!e.devdef.flashFile.empty() && !flash.open(QIODevice::ReadWrite)) {
            std::fprintf(stderr, "usbsim-run: cannot use flash file %s: %s\n",
                         e.devdef.flashFile.c_str(), flash.errorString().toLocal8Bit().constData());
            return 2;
        }
    }

    // Signals are taken by sigwait below; every thread, umockdev's too, inherits the mask.
    sigset_t wanted, original;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &wanted, &original);

    if (!std::getenv("ASAN_OPTIONS")) // sanitized programs under the preload need this
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    if (program) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            preloadHold(self);
        }
    }

    int exitCode = 0;
    {
        usbsim::Testbed bed; // sets UMOCKDEV_DIR for the program
        std::vector<usbsim::SimDevice *> devices;
        for (const usbsim::DeviceEntry &e : entries)
            devices.push_back(&bed.add(e.devdef));

        pid_t child = -1;
        if (program) {
            child = spawn(program, original);
            if (child < 0)
                exitCode = 3;
        } else {
            std::printf("UMOCKDEV_DIR=%s\n", bed.rootDir().c_str());
            std::fflush(stdout);
        }
        while (exitCode == 0 && (child > 0 || !program)) {
            int sig = 0;
            if (sigwait(&wanted, &sig) != 0)
                break;
            if (sig == SIGCHLD) {
                int status = 0;
                if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
                    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    break;
                }
            } else if (child > 0) {
                kill(child, sig); // the program decides; we end when it does
            } else {
                break;
            }
        }
        for (size_t i = 0; i < entries.size(); ++i)
            writeRequestLog(entries[i].requestLog, *devices[i]);
    }
    return exitCode;
}
