// tovra-fwu as a user or a script runs it, process against process: `backup --files-only` of a
// tree of 500 / 2,000 small files from the network stand-in against `wget -m` of the same tree
// from the same server followed by `zip -r -6` of what it fetched; and `tovra-fwu status` with
// a device on the USB stand-in (in its boot loader, and running its application), against the
// 50 ms a status may take. Every contender is a process from its start to its end, waited for
// without an event loop; each starts in a fresh network namespace with a freshly started
// server (no TIME_WAIT entries of the one before); turns alternate. Runs under
// tests/isolated-run and umockdev-wrapper.
#include "bench_util.h"
#include "ftp_servers.h"
#include "settings_adapter.h"

#include <usbsim/presets.h>
#include <usbsim/testbed.h>

#include <QProcess>

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// BENCH_FWU: another build of the tool in its place (an earlier commit's, say).
QString fwu_program()
{
    return qEnvironmentVariableIsEmpty("BENCH_FWU") ? QString(TOVRA_FWU)
                                                     : qEnvironmentVariable("BENCH_FWU");
}

const char *const kAddress = "127.0.70.3";
const char *const kPassword = "Bench-Pw-3";

// Leaves the current network namespace for a new one with loopback up, the stand-in started
// again in it.
void fresh_network(DeviceSimProcess &sim)
{
    sim.stop();
    if (::unshare(CLONE_NEWNET) != 0)
        bench::fail(QString("unshare(CLONE_NEWNET): ") + std::strerror(errno));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0)
        ::close(fd);
    if (!up)
        bench::fail(QString("loopback of the new network namespace: ") + std::strerror(errno));
    if (!sim.start(kAddress, {"--password", kPassword}, false))
        bench::fail("network stand-in: " + sim.error);
}

QProcessEnvironment tool_environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The USB stand-in's own preload: one libusb context for the program's life.
    const QString preload = env.value("LD_PRELOAD");
    env.insert("LD_PRELOAD", preload.isEmpty() ? QString(TOVRA_USBSIM_HOLD)
                                               : preload + ":" + TOVRA_USBSIM_HOLD);
    return env;
}

// A process from its start to its end; `ok` exit codes only.
double process_seconds(const QString &program, const QStringList &args,
                       const QProcessEnvironment &env, QList<int> ok = {0})
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForFinished(600000))
        bench::fail(program + " did not end");
    const double secs = bench::seconds(t);
    if (p.exitStatus() != QProcess::NormalExit || !ok.contains(p.exitCode()))
        bench::fail(program + " " + args.join(' ') + ": exit " + QString::number(p.exitCode()) +
                    ": " + QString::fromUtf8(p.readAll()));
    return secs;
}

// Entries of a zip archive that are files.
int zip_files(const QString &zip)
{
    QProcess p;
    p.start("/usr/bin/unzip", {"-Z1", zip});
    p.waitForFinished(60000);
    int n = 0;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        n += !line.isEmpty() && !line.endsWith('/');
    return n;
}

void report(const char *name, const std::vector<double> &o, const std::vector<double> &r,
            const QString &note)
{
    QString list;
    for (double v : o)
        list += QString(" %1").arg(v, 0, 'f', 3);
    list += " vs";
    for (double v : r)
        list += QString(" %1").arg(v, 0, 'f', 3);
    bench::figure(name, bench::median(o), bench::median(r), "s",
                  qPrintable(QString("%1; median of %2, min %3 vs %4 s; rounds%5")
                                 .arg(note)
                                 .arg(o.size())
                                 .arg(*std::min_element(o.begin(), o.end()), 0, 'f', 3)
                                 .arg(*std::min_element(r.begin(), r.end()), 0, 'f', 3)
                                 .arg(list)));
}

void backup_figure(DeviceSimProcess &sim, const QString &work, int files)
{
    const int rounds = 5;
    std::vector<double> ours, ref;
    for (int round = 0; round < rounds; ++round) {
        auto tool = [&] {
            fresh_network(sim);
            const qint64 bytes = bench::make_tree(sim.root() + "/bench", files, unsigned(files));
            Q_UNUSED(bytes);
            const QString out = work + "/ours";
            QDir(out).removeRecursively();
            QDir().mkpath(out);
            ours.push_back(process_seconds(fwu_program(), {"backup", "--files-only", "--out", out},
                                           tool_environment()));
            const QStringList zips = QDir(out).entryList({"*.zip"}, QDir::Files);
            if (zips.size() != 1 || zip_files(out + "/" + zips[0]) < files)
                bench::fail("tovra-fwu backup: no archive of the whole tree");
        };
        auto reference = [&] {
            fresh_network(sim);
            bench::make_tree(sim.root() + "/bench", files, unsigned(files));
            const QString down = work + "/wget";
            QDir(down).removeRecursively();
            QFile::remove(work + "/ref.zip");
            const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            double t = process_seconds("/usr/bin/wget",
                                       {"-q", "--tries=1", "--timeout=20", "--ftp-user=admin",
                                        "--ftp-password=" + QString(kPassword), "-m", "-nH",
                                        "-P", down, QString("ftp://%1/").arg(kAddress)},
                                       env);
            QProcess zip;
            zip.setWorkingDirectory(down);
            zip.setProcessChannelMode(QProcess::MergedChannels);
            QElapsedTimer z;
            z.start();
            zip.start("/usr/bin/zip", {"-r", "-q", "-6", work + "/ref.zip", "."});
            if (!zip.waitForFinished(600000) || zip.exitCode() != 0)
                bench::fail("zip: " + QString::fromUtf8(zip.readAll()));
            t += bench::seconds(z);
            ref.push_back(t);
            if (zip_files(work + "/ref.zip") < files)
                bench::fail("wget + zip: the archive lacks files");
        };
        if (round % 2)
            reference(), tool();
        else
            tool(), reference();
    }
    const QString name = QString("cli backup --files-only %1 (vs wget+zip)").arg(files);
    report(qPrintable(name), ours, ref,
           QString("%1 files of 1-4 KiB in nested folders, pyftpdlib stand-in").arg(files));
}

void status_figure(DeviceSimProcess &sim, usbsim::Testbed &bed, usbsim::Mode mode)
{
    usbsim::Identity app;
    app.product = 0xA3C5;
    usbsim::DeviceSpec devdef = usbsim::withRuntime(usbsim::stm32f4(1024), app);
    devdef.startMode = mode;
    usbsim::SimDevice &dev = bed.add(devdef);
    fresh_network(sim);
    const int rounds = 9;
    std::vector<double> ours, goal;
    process_seconds(fwu_program(), {"status"}, tool_environment()); // caches warm
    for (int round = 0; round < rounds; ++round) {
        ours.push_back(process_seconds(fwu_program(), {"status"}, tool_environment()));
        goal.push_back(0.050);
    }
    bed.remove(dev);
    report(mode == usbsim::Mode::Bootloader ? "cli status, device in boot loader (vs 50 ms)"
                                            : "cli status, device running (vs 50 ms)",
           ours, goal, "the reference is the goal; USB stand-in, network stand-in up");
}

} // namespace

int main(int argc, char **argv)
{
    const QString home = bench::private_home("cli");
    QCoreApplication app(argc, argv);
    if (!usbsim::Testbed::underWrapper())
        bench::fail("run under umockdev-wrapper");
    usbsim::Testbed bed;
    {
        SettingsAdapter s;
        s.FTP_host = kAddress;
        s.FTP_user_name = "admin";
        s.FTP_password = kPassword;
        s.save_settings();
    }
    DeviceSimProcess sim;
    QTemporaryDir work;
    status_figure(sim, bed, usbsim::Mode::Bootloader);
    status_figure(sim, bed, usbsim::Mode::Application);
    QList<int> sizes{500, 2000};
    if (qEnvironmentVariableIsSet("BENCH_CLI_SIZES")) {
        sizes.clear();
        for (const QString &n : qEnvironmentVariable("BENCH_CLI_SIZES").split(',', Qt::SkipEmptyParts))
            sizes << n.toInt();
    }
    for (int files : sizes)
        backup_figure(sim, work.path(), files);
    // BENCH_CLI_LOGS=<folder>: the tool's log files (time-stamped lines) are kept there.
    const QString keep = qEnvironmentVariable("BENCH_CLI_LOGS");
    if (!keep.isEmpty()) {
        QDir().mkpath(keep);
        const QString logs = home + "/data/bervana/TovraFirmwareUpgrade/log";
        for (const QString &name : QDir(logs).entryList(QDir::Files))
            QFile::copy(logs + "/" + name, keep + "/" + name);
    }
    return 0;
}
