// FTP speed of our FTP layer against the common clients on the same servers and trees, process
// against process: every session of ours is a bench_ftp_session process (one session of the
// facade over our client, as the program's jobs run it), started and timed the way wget and
// lftp are. A tree of small files in 20 folders downloaded against `wget -m` and uploaded
// against `lftp mirror -R`, at 500, 2,000 and 8,000 files; one 200 MB file downloaded against
// the faster of wget and lftp, and uploaded against `lftp mirror -R`. On the network stand-in's
// pyftpdlib and on vsftpd. Contenders alternate, several rounds, median and minimum. Also the
// longest stall of a session's event loop, metered in sessions that are not timed.
// Runs under tests/isolated-run (the servers bind port 21 on loopback addresses). Every contender
// starts in a network namespace of its own with freshly started servers: the TIME_WAIT entries
// one client leaves (one per data connection, 60 s each) would otherwise slow the next one's PASV.
#include "bench_util.h"
#include "file_log.h"
#include "ftp_servers.h"
#include "ftplistparser.h"
#include "ftpwire.h"
#include "settings_adapter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QProcess>

#include <algorithm>
#include <functional>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char *const kPassword = "Bench-Pw-1";
constexpr int kFolders = 20;
constexpr qint64 kBigFile = 200LL * 1000 * 1000;
constexpr int kBigUploadRounds = 15;

struct Server
{
    QString name, address, user, password, root;
    std::function<bool()> start; // (re)starts it in the current network namespace
    std::function<void()> stop;
    QString *error;
};

void use_server(const Server &srv)
{
    SettingsAdapter s;
    s.FTP_host = srv.address;
    s.FTP_user_name = srv.user;
    s.FTP_password = srv.password;
    s.save_settings();
}

// TIME_WAIT entries in this thread's network namespace (state 06 of /proc/net/tcp).
int time_wait_entries()
{
    QFile f("/proc/thread-self/net/tcp");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    int n = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[3] == "06")
            ++n;
    }
    return n;
}

// Leaves the current network namespace for a new one with loopback up. The servers of the old
// one are stopped first; they start again in the new one. The FTP sessions of this thread and
// the clients it starts (children of this thread) live in it.
void fresh_network(const Server &srv)
{
    srv.stop();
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
    if (!srv.start())
        bench::fail(srv.name + ": " + *srv.error);
    if (time_wait_entries() != 0)
        bench::fail("the new network namespace is not empty");
}

// With BENCH_FTP_WIRE=<folder>, the wire of one contender's run is captured and what each step
// of the session cost is written to <folder>/<server>-<files>-<contender>-<round>.txt
// (bench/ftp_wire.py): the same measure for our client and the others.
class WireTrace
{
public:
    explicit WireTrace(const QString &name)
    {
        const QString folder = qEnvironmentVariable("BENCH_FTP_WIRE");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        m_proc.start("/usr/bin/python3", {QStringLiteral(TOVRA_SOURCE_DIR "/bench/ftp_wire.py"),
                                          folder + "/" + name + ".txt"});
        if (!m_proc.waitForStarted(5000) || !m_proc.waitForReadyRead(10000) ||
            !m_proc.readLine().startsWith("ftp_wire: ready"))
            bench::fail("ftp_wire.py: " + QString::fromUtf8(m_proc.readAllStandardError()));
    }
    void stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.terminate();
        if (!m_proc.waitForFinished(60000) || m_proc.exitCode() != 0)
            bench::fail("ftp_wire.py: " + QString::fromUtf8(m_proc.readAllStandardError()));
    }
    ~WireTrace() { stop(); }

private:
    QProcess m_proc;
};

// A process from its start to its end, waited for without an event loop (whose timer would
// round each time up to its period): the time as the shell's `time` gives it.
double process_seconds(const QString &program, const QStringList &args,
                       const QProcessEnvironment &env)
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
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        bench::fail(program + " " + args.join(' ') + ": " + QString::fromUtf8(p.readAll()));
    return secs;
}

QProcessEnvironment lftp_environment(const Server &srv)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LFTP_PASSWORD", srv.password.isEmpty() ? "bench" : srv.password);
    return env;
}

QStringList lftp_arguments(const Server &srv, const QString &command)
{
    return {"-c", QString("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 20; "
                          "set cmd:fail-exit yes; open -u %1 --env-password ftp://%2; %3")
                      .arg(srv.user, srv.address, command)};
}

double lftp(const Server &srv, const QString &command)
{
    return process_seconds("/usr/bin/lftp", lftp_arguments(srv, command), lftp_environment(srv));
}

// One session of ours, a process started the same way.
double session(const QStringList &args)
{
    return process_seconds(TOVRA_BENCH_FTP_SESSION, args, QProcessEnvironment::systemEnvironment());
}

// The longest gap of a session's event loop (or of the idle loop): a session of its own, not
// timed, so that the meter's timer costs the timed sessions nothing.
double metered_gap(const QStringList &args)
{
    QProcess p;
    p.start(TOVRA_BENCH_FTP_SESSION, QStringList{"--meter"} + args);
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        bench::fail("bench_ftp_session --meter " + args.join(' ') + ": " +
                    QString::fromUtf8(p.readAllStandardError()));
    const QByteArray out = p.readAllStandardOutput().trimmed();
    bool ok = false;
    const double gap = out.startsWith("gap ") ? out.mid(4).toDouble(&ok) : 0;
    if (!ok)
        bench::fail("bench_ftp_session --meter: no gap in \"" + QString::fromUtf8(out) + "\"");
    return gap;
}

double wget(const Server &srv, const QStringList &args)
{
    const QString pass = srv.password.isEmpty() ? "bench" : srv.password;
    return process_seconds("/usr/bin/wget",
                  QStringList{"-q", "--tries=1", "--timeout=20", "--ftp-user=" + srv.user,
                              "--ftp-password=" + pass} +
                      args,
                  QProcessEnvironment::systemEnvironment());
}

// `files` files of 1-4 KiB spread over 20 folders, half random bytes, half text.
qint64 make_flat_tree(const QString &root, int files, unsigned seed)
{
    std::mt19937 gen(seed);
    qint64 total = 0;
    for (int i = 0; i < files; ++i) {
        const QString path =
            QString("%1/d%2/f%3.dat").arg(root).arg(i % kFolders, 2, 10, QChar('0')).arg(i, 4, 10, QChar('0'));
        const int size = 1024 + int(gen() % 3073);
        const QByteArray data = (i % 2) ? bench::random_bytes(size, gen) : bench::text_bytes(size, gen);
        if (!bench::write_file(path, data))
            bench::fail("cannot write " + path);
        total += size;
    }
    return total;
}

void same_tree(const QMap<QString, QByteArray> &expected, const QString &root, const QString &what)
{
    // wget -m leaves its listings beside the files.
    QDirIterator it(root, {".listing"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        QFile::remove(it.next());
    const QMap<QString, QByteArray> got = bench::read_tree(root);
    if (got != expected)
        bench::fail(QString("%1: %2 files arrived of %3, or contents differ")
                        .arg(what)
                        .arg(got.size())
                        .arg(expected.size()));
}

QByteArray file_hash(const QString &path)
{
    QFile f(path);
    QCryptographicHash h(QCryptographicHash::Sha1);
    if (!f.open(QIODevice::ReadOnly) || !h.addData(&f))
        return {};
    return h.result();
}

double minimum(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void report(const QString &name, const std::vector<double> &ours, const std::vector<double> &ref,
            const QString &what)
{
    // Every round shown: on a shared machine one slow round is worth seeing.
    auto rounds = [](const std::vector<double> &v) {
        QStringList out;
        for (const double x : v)
            out << QString::number(x, 'f', 2);
        return out.join(' ');
    };
    const QString text = QString("%1; median of %2, min %3 s vs %4 s (ratio %5); rounds %6 vs %7")
                             .arg(what)
                             .arg(ours.size())
                             .arg(minimum(ours), 0, 'f', 3)
                             .arg(minimum(ref), 0, 'f', 3)
                             .arg(minimum(ours) / minimum(ref), 0, 'f', 2)
                             .arg(rounds(ours), rounds(ref));
    bench::figure(qPrintable(name), bench::median(ours), bench::median(ref), "s", qPrintable(text));
}

// A listing of 100,000 entries as the client takes it (64 KiB chunks through its listing buffer,
// then the parser) against the same parser on lines split from the whole buffer at once.
void listing_figure()
{
    QByteArray listing;
    for (int i = 0; i < 100000; ++i)
        listing += "-rw-r--r--   1 root     root         4096 Mar 03  2024 file" +
                   QByteArray::number(i) + ".dat\r\n";
    const QDateTime now = QDateTime::currentDateTime();
    std::vector<double> ours, ref;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer t;
        t.start();
        FtpListBuffer buffer;
        QByteArray line;
        int n = 0;
        for (int pos = 0; pos < listing.size(); pos += 65536) {
            buffer.append(listing.mid(pos, 65536));
            FtpUrlInfo info;
            while (buffer.next(&line))
                n += parseFtpListLine(line, "admin", &info, now) ? 1 : 0;
        }
        ours.push_back(bench::seconds(t));
        t.restart();
        int m = 0;
        for (const QByteArray &l : listing.split('\n')) {
            FtpUrlInfo info;
            m += parseFtpListLine(l, "admin", &info, now) ? 1 : 0;
        }
        ref.push_back(bench::seconds(t));
        if (n != 100000 || m != 100000)
            bench::fail(QString("listing: %1 and %2 entries of 100000").arg(n).arg(m));
    }
    report("ftp listing 100k entries (vs one split)", ours, ref, "64 KiB chunks through the buffer");
}

// One big file uploaded, each contender a process of its own from its start to its end:
// bench_ftp_session put (what the program's upload job runs: one session of the facade) against lftp,
// taking turns at going first, each in a fresh network namespace with freshly started servers.
void big_upload_figure(const QList<Server> &servers, const QString &dir, const QByteArray &chunk)
{
    const QString local = dir + "/bigup";
    QDir().mkpath(local);
    {
        QFile f(local + "/big.bin");
        if (!f.open(QIODevice::WriteOnly))
            bench::fail("cannot write " + f.fileName());
        for (qint64 n = 0; n < kBigFile; n += chunk.size())
            f.write(chunk.constData(), qMin<qint64>(chunk.size(), kBigFile - n));
    }
    const QByteArray hash = file_hash(local + "/big.bin");
    for (const Server &srv : servers) {
        use_server(srv);
        std::vector<double> ours, ref;
        const QString remote = srv.root + "/bigup";
        auto check = [&](const char *who) {
            if (file_hash(remote + "/big.bin") != hash)
                bench::fail(srv.name + ": 200 MB upload by " + who + " differs");
        };
        for (int round = 0; round < kBigUploadRounds; ++round)
            for (int i = 0; i < 2; ++i) {
                QDir(remote).removeRecursively();
                fresh_network(srv);
                if ((round + i) % 2 == 0) {
                    ours.push_back(session({"put", local}));
                    check("ours");
                } else {
                    ref.push_back(process_seconds(
                        "/usr/bin/lftp",
                        lftp_arguments(srv, QString("mirror -R --no-perms %1 /bigup").arg(local)),
                        lftp_environment(srv)));
                    check("lftp");
                }
            }
        QDir(remote).removeRecursively();
        report(QString("ftp %1 200 MB upload (vs lftp mirror -R)").arg(srv.name), ours, ref,
               "bench_ftp_session put vs lftp");
    }
    QDir(local).removeRecursively();
}

} // namespace

int main(int argc, char **argv)
{
    const QString home = bench::private_home("ftp");
    QCoreApplication app(argc, argv);
    global_log = std::make_unique<File_Log>(home + "/log/", "bench");
    listing_figure();

    DeviceSimProcess sim;
    if (!sim.start("127.0.70.1", {"--password", kPassword}, false))
        bench::fail("network stand-in: " + sim.error);
    VsftpdProcess vsftpd;
    if (!vsftpd.start("127.0.70.2"))
        bench::fail("vsftpd: " + vsftpd.error);
    const QList<Server> servers{
        {"pyftpdlib", "127.0.70.1", "admin", kPassword, sim.root(),
         [&] { return sim.start("127.0.70.1", {"--password", kPassword}, false); },
         [&] { sim.stop(); }, &sim.error},
        {"vsftpd", "127.0.70.2", "anonymous", "", vsftpd.root(),
         [&] { return vsftpd.start("127.0.70.2"); }, [&] { vsftpd.stop(); }, &vsftpd.error}};
    // BENCH_FTP_SIZES=500,2000 picks the trees (an empty value: the big file only).
    QList<int> sizes{500, 2000, 8000};
    if (qEnvironmentVariableIsSet("BENCH_FTP_SIZES")) {
        sizes.clear();
        for (const QString &n : qEnvironmentVariable("BENCH_FTP_SIZES").split(',', Qt::SkipEmptyParts))
            sizes << n.toInt();
    }
    QTemporaryDir dir;
    double gapOurs = 0;

    for (const int files : sizes) {
        const QString local = dir.path() + QString("/tree%1/bench").arg(files);
        const qint64 bytes = make_flat_tree(local, files, unsigned(files));
        const QMap<QString, QByteArray> tree = bench::read_tree(local);
        const int rounds = files >= 8000 ? 3 : 5;
        for (const Server &srv : servers) {
            use_server(srv);
            const QString remote = srv.root + "/bench";
            std::vector<double> upOurs, upRef, downOurs, downRef;
            // The most TIME_WAIT entries a contender left at its end, in its own namespace.
            int twUpOurs = 0, twUpRef = 0, twDownOurs = 0, twDownRef = 0;
            int round = 0;
            auto alone = [&](int *timeWaits, const char *who, const std::function<void()> &run) {
                fresh_network(srv);
                WireTrace trace(QString("%1-%2-%3-%4").arg(srv.name).arg(files).arg(who).arg(round));
                run();
                trace.stop();
                *timeWaits = std::max(*timeWaits, time_wait_entries());
            };
            for (round = 0; round < rounds; ++round) {
                auto ours_up = [&] {
                    QDir(remote).removeRecursively();
                    upOurs.push_back(session({"put", local}));
                    same_tree(tree, remote, srv.name + ": our upload");
                };
                auto ref_up = [&] {
                    QDir(remote).removeRecursively();
                    upRef.push_back(
                        lftp(srv, QString("mirror -R --no-perms %1 /bench").arg(local)));
                    same_tree(tree, remote, srv.name + ": lftp upload");
                };
                const QString down = dir.path() + "/down";
                auto ours_down = [&] {
                    QDir(down).removeRecursively();
                    downOurs.push_back(session({"get", down}));
                    same_tree(tree, down + "/bench", srv.name + ": our download");
                };
                auto ref_down = [&] {
                    QDir(down).removeRecursively();
                    downRef.push_back(
                        wget(srv, {"-m", "-nH", "-P", down, "ftp://" + srv.address + "/bench/"}));
                    same_tree(tree, down + "/bench", srv.name + ": wget download");
                };
                // Alternating who goes first: neither gains from a warm cache alone.
                if (round % 2) {
                    alone(&twUpRef, "lftp-up", ref_up), alone(&twUpOurs, "ours-up", ours_up);
                    alone(&twDownRef, "wget-down", ref_down), alone(&twDownOurs, "ours-down", ours_down);
                } else {
                    alone(&twUpOurs, "ours-up", ours_up), alone(&twUpRef, "lftp-up", ref_up);
                    alone(&twDownOurs, "ours-down", ours_down), alone(&twDownRef, "wget-down", ref_down);
                }
            }
            if (files == sizes.first()) {
                // The stall meter, in one upload and one download of ours that are not timed.
                const QString down = dir.path() + "/down";
                QDir(remote).removeRecursively();
                fresh_network(srv);
                gapOurs = std::max(gapOurs, metered_gap({"put", local}));
                same_tree(tree, remote, srv.name + ": our metered upload");
                QDir(down).removeRecursively();
                fresh_network(srv);
                gapOurs = std::max(gapOurs, metered_gap({"get", down}));
                same_tree(tree, down + "/bench", srv.name + ": our metered download");
                QDir(down).removeRecursively();
            }
            const QString what = QString("%1 files, %2 KiB, %3 folders").arg(files).arg(bytes / 1024).arg(kFolders);
            const QString left = QStringLiteral("; TIME_WAIT left %1 vs %2");
            report(QString("ftp %1 download %2 (vs wget -m)").arg(srv.name).arg(files), downOurs,
                   downRef, what + left.arg(twDownOurs).arg(twDownRef));
            report(QString("ftp %1 upload %2 (vs lftp mirror -R)").arg(srv.name).arg(files), upOurs,
                   upRef, what + left.arg(twUpOurs).arg(twUpRef));
        }
    }

    // One big file: against the faster of wget and lftp.
    std::mt19937 gen(7);
    const QByteArray chunk = bench::random_bytes(1 << 20, gen);
    for (const Server &srv : servers) {
        use_server(srv);
        const QString big = srv.root + "/big/big.bin";
        QDir().mkpath(QFileInfo(big).path());
        {
            QFile f(big);
            if (!f.open(QIODevice::WriteOnly))
                bench::fail("cannot write " + big);
            for (qint64 n = 0; n < kBigFile; n += chunk.size())
                f.write(chunk.constData(), qMin<qint64>(chunk.size(), kBigFile - n));
        }
        const QByteArray hash = file_hash(big);
        std::vector<double> ours, w, l;
        const QString out = dir.path() + "/bigdown";
        auto check = [&](const QString &path, const char *who) {
            if (file_hash(path) != hash)
                bench::fail(srv.name + ": 200 MB download by " + who + " differs");
            QDir(out).removeRecursively();
        };
        const std::function<void()> contenders[] = {
            [&] {
                QDir().mkpath(out);
                ours.push_back(session({"getfile", out, "big.bin", "big"}));
                check(out + "/big.bin", "ours");
            },
            [&] {
                QDir().mkpath(out);
                w.push_back(
                    wget(srv, {"-O", out + "/big.bin", "ftp://" + srv.address + "/big/big.bin"}));
                check(out + "/big.bin", "wget");
            },
            [&] {
                QDir().mkpath(out);
                l.push_back(lftp(srv, QString("get /big/big.bin -o %1/big.bin").arg(out)));
                check(out + "/big.bin", "lftp");
            }};
        // Each contender goes first in one round of three.
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < 3; ++i) {
                fresh_network(srv);
                contenders[(round + i) % 3]();
            }
        fresh_network(srv);
        QDir().mkpath(out);
        gapOurs = std::max(gapOurs, metered_gap({"getfile", out, "big.bin", "big"}));
        check(out + "/big.bin", "ours, metered");
        const bool wgetFaster = bench::median(w) <= bench::median(l);
        report(QString("ftp %1 200 MB download (vs %2)").arg(srv.name, wgetFaster ? "wget" : "lftp"),
               ours, wgetFaster ? w : l,
               QString("wget median %1 s, lftp median %2 s")
                   .arg(bench::median(w), 0, 'f', 3)
                   .arg(bench::median(l), 0, 'f', 3));
        QFile::remove(big);
    }
    big_upload_figure(servers, dir.path(), chunk);
    bench::figure("ftp longest stall (vs idle loop)", gapOurs, metered_gap({"idle"}), "ms",
                  "a session's event loop, untimed upload, download and big file per server / "
                  "the same program idle for 1 s");
    return 0;
}
