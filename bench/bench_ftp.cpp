// FTP tree upload and download of 500 small files in nested folders: our FTP layer (the facade
// over our client, on this thread's event loop, as the window runs it) against lftp's mirror on
// the same server, the network stand-in's pyftpdlib. Also the longest stall of this thread's
// event loop while the facade works, against the same meter while lftp works in its own process.
// Runs under tests/isolated-run (the stand-in binds port 21 on a loopback address).
#include "bench_util.h"
#include "file_log.h"
#include "ftp_facade.h"
#include "ftp_servers.h"
#include "settings_adapter.h"

#include <QCoreApplication>
#include <QProcess>

#include <functional>

namespace {

const char *const kAddress = "127.0.70.1";
const char *const kUser = "admin";
const char *const kPassword = "Bench-Pw-1";
constexpr int kFiles = 500;
constexpr int kRounds = 5;

struct Run
{
    double seconds = 0;
    double maxGapMs = 0;
};

// One session of the facade, watched as the window watches it: it ends with the failing second
// close (the normal end) or an abort.
Run facade_session(const std::function<void(FTP_Facade &)> &request)
{
    FTP_Facade facade;
    bool ended = false;
    QString failure;
    QObject::connect(&facade, &FTP_Facade::commandFinished, &facade,
                     [&](int, bool error, QString text, QString file) {
                         if (!error)
                             return;
                         if (facade.currentCommand() == FtpClient::Close)
                             ended = true;
                         else
                             failure = text + " " + file;
                     });
    QObject::connect(&facade, &FTP_Facade::aborted, &facade, [&](QString text) {
        failure = "aborted: " + text;
        ended = true;
    });
    bench::StallMeter meter;
    meter.start();
    QElapsedTimer t;
    t.start();
    facade.connect_to_host();
    request(facade);
    if (!bench::spin_until([&] { return ended; }, 120000))
        bench::fail("the FTP session did not end");
    Run r{bench::seconds(t), 0};
    meter.stop();
    r.maxGapMs = meter.maxGapMs;
    if (!failure.isEmpty())
        bench::fail("FTP session: " + failure);
    return r;
}

Run lftp(const QString &command)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LFTP_PASSWORD", kPassword); // not on the command line
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    const QString script =
        QString("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 20; "
                "set cmd:fail-exit yes; open -u %1 --env-password ftp://%2; %3")
            .arg(kUser, kAddress, command);
    bench::StallMeter meter;
    meter.start();
    QElapsedTimer t;
    t.start();
    p.start("/usr/bin/lftp", {"-c", script});
    if (!p.waitForStarted(5000))
        bench::fail("cannot start /usr/bin/lftp (package lftp)");
    // Waited for in the event loop, so that the meter sees an idle loop.
    if (!bench::spin_until([&] { return p.state() == QProcess::NotRunning; }, 120000))
        bench::fail("lftp did not end");
    Run r{bench::seconds(t), 0};
    meter.stop();
    r.maxGapMs = meter.maxGapMs;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        bench::fail("lftp " + command + ": " + QString::fromUtf8(p.readAll()));
    return r;
}

void same_tree(const QMap<QString, QByteArray> &expected, const QString &root, const char *what)
{
    const QMap<QString, QByteArray> got = bench::read_tree(root);
    if (got != expected)
        bench::fail(QString("%1: %2 files arrived of %3, or contents differ")
                        .arg(what)
                        .arg(got.size())
                        .arg(expected.size()));
}

} // namespace

int main(int argc, char **argv)
{
    const QString home = bench::private_home("ftp");
    QCoreApplication app(argc, argv);
    global_log = std::make_unique<File_Log>(home + "/log/", "bench");

    DeviceSimProcess sim;
    if (!sim.start(kAddress, {"--password", kPassword}, false))
        bench::fail("network stand-in: " + sim.error);
    SettingsAdapter s;
    s.FTP_host = kAddress;
    s.FTP_user_name = kUser;
    s.FTP_password = kPassword;
    s.save_settings();

    QTemporaryDir dir;
    const QString local = dir.path() + "/bench";
    const qint64 bytes = bench::make_tree(local, kFiles, 3);
    const QMap<QString, QByteArray> tree = bench::read_tree(local);
    const QString remote = sim.root() + "/bench";

    std::vector<double> upOurs, upRef, downOurs, downRef;
    // FTP commands each client sent in its last round, from the server's command log.
    int cmdUpOurs = 0, cmdUpRef = 0, cmdDownOurs = 0, cmdDownRef = 0;
    auto commands = [&](int &counter, const std::function<Run()> &run) {
        const int before = sim.ftpLog().size();
        const Run r = run();
        counter = sim.ftpLog().size() - before;
        return r;
    };
    double gapOurs = 0, gapIdle = 0;
    auto note = [&](const Run &ours, const Run &ref) {
        gapOurs = std::max(gapOurs, ours.maxGapMs);
        gapIdle = std::max(gapIdle, ref.maxGapMs);
    };
    for (int round = 0; round < kRounds; ++round) {
        QDir(remote).removeRecursively();
        const Run a = commands(cmdUpOurs, [&] {
            return facade_session([&](FTP_Facade &f) { f.FTP_upload(local, ""); });
        });
        same_tree(tree, remote, "facade upload");
        QDir(remote).removeRecursively();
        const Run b = commands(
            cmdUpRef, [&] { return lftp(QString("mirror -R --no-perms %1 /bench").arg(local)); });
        same_tree(tree, remote, "lftp upload");
        upOurs.push_back(a.seconds);
        upRef.push_back(b.seconds);
        note(a, b);
    }
    for (int round = 0; round < kRounds; ++round) {
        const QString oursDir = dir.path() + QString("/down-ours%1/").arg(round);
        const Run a = commands(cmdDownOurs, [&] {
            return facade_session([&](FTP_Facade &f) { f.FTP_download(oursDir); });
        });
        same_tree(tree, oursDir + "bench", "facade download");
        const QString refDir = dir.path() + QString("/down-lftp%1").arg(round);
        const Run b = commands(cmdDownRef, [&] {
            return lftp(QString("mirror --no-perms /bench %1/bench").arg(refDir));
        });
        same_tree(tree, refDir + "/bench", "lftp download");
        downOurs.push_back(a.seconds);
        downRef.push_back(b.seconds);
        note(a, b);
    }
    // BENCH_TRAFFIC=folder: the server's command log of the whole run, for looking into a figure.
    if (qEnvironmentVariableIsSet("BENCH_TRAFFIC"))
        QFile::copy(sim.ftpLogPath(), qEnvironmentVariable("BENCH_TRAFFIC") + "/ftp-commands.log");
    const QString what =
        QString("%1 files, %2 KiB, 25 folders; median of %3; FTP commands %4 vs %5")
            .arg(kFiles)
            .arg(bytes / 1024)
            .arg(kRounds);
    bench::figure("ftp tree upload (vs lftp mirror -R)", bench::median(upOurs),
                  bench::median(upRef), "s", qPrintable(what.arg(cmdUpOurs).arg(cmdUpRef)));
    bench::figure("ftp tree download (vs lftp mirror)", bench::median(downOurs),
                  bench::median(downRef), "s", qPrintable(what.arg(cmdDownOurs).arg(cmdDownRef)));
    bench::figure("ftp longest stall (vs idle loop)", gapOurs, gapIdle, "ms",
                  "this thread's loop, facade working vs lftp working");
    return 0;
}
