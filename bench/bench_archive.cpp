// Backup archiving against Info-ZIP's zip at the same deflate level (6) on the same folder,
// process against process (ours is bench_archive_pack: the backup's archive writer alone),
// started the same way, a fresh process each round: 2,000 small files in nested folders; one
// 500 MB file, with the peak memory of each (getrusage through wait4); and the GUI thread's
// longest gap while the window archives a 300 MB file.
#include "bench_util.h"
#include "mainwindow.h"
#include "uploadqueue.h"

#include <QApplication>
#include <QProcess>
#include <QTextEdit>

#include <sys/resource.h>
#include <sys/wait.h>

namespace {

// What one child process cost. The memory is in KiB, the unit in which Linux reports ru_maxrss,
// and large_file() divides by 1024.0 to print MiB.
struct ChildRun
{
    // Time from just before the fork until the child has been waited for, so the start of the
    // program counts too.
    double seconds;
    long max_rss_kib;
};

// Runs argv in its own process (in cwd when given); its time and its peak resident memory.
ChildRun run_child(const QStringList &argv, const QString &cwd = QString())
{
    // Owns the text that args points into, so it has to stay alive and unchanged until execv() has
    // taken over.
    std::vector<QByteArray> bytes;
    for (const QString &a : argv)
        bytes.push_back(a.toLocal8Bit());
    std::vector<char *> args;
    for (QByteArray &b : bytes)
        args.push_back(b.data());
    // execv() finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    const QByteArray dir = cwd.toLocal8Bit();
    QElapsedTimer t;
    t.start();
    const pid_t pid = ::fork();
    // The child does nothing but change folder and start the program. _exit() leaves without
    // running the parent's exit handlers or writing its buffered output a second time; 126 tells
    // of a failed chdir() and 127 of a failed execv().
    if (pid == 0) {
        if (!dir.isEmpty() && ::chdir(dir.constData()) != 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage;
    // wait4() gives the usage of this one child, whereas getrusage() for children would report the
    // highest peak among all those waited for so far.
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        bench::fail("cannot run " + argv.join(' '));
    const double secs = bench::seconds(t);
    // The message shows the raw wait status, in which an exit code of 1 appears as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bench::fail(argv.join(' ') + QString(": exit status %1").arg(status));
    return {secs, usage.ru_maxrss};
}

QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    // Error output is merged in, so the failure text below also holds what the tool had to say.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(5000))
        bench::fail("cannot start " + program);
    p.waitForFinished(600000);
    const QString out = QString::fromUtf8(p.readAll());
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        bench::fail(program + " " + args.join(' ') + ": " + out);
    return out;
}

// unzip tests every entry's CRC; the names must be the tree's files.
void check_archive(const QString &zip, int files)
{
    run("/usr/bin/unzip", {"-tq", zip});
    // The listing has one name per line, and folders end in a slash. For "resources/" and
    // "resources/a.bin" the count is 1.
    int entries = 0;
    for (const QString &name : run("/usr/bin/unzip", {"-Z1", zip}).split('\n', Qt::SkipEmptyParts))
        entries += name.endsWith('/') ? 0 : 1;
    if (entries != files)
        bench::fail(QString("%1 holds %2 files, not %3").arg(zip).arg(entries).arg(files));
}

// The vector must not be empty, because min_element() would then return end(), which cannot be
// read.
double minimum(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

// One large file of incompressible data (a 1 MiB random block repeated, farther apart than
// deflate's window), as a big image or media file on the device would be.
void write_large_file(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).path());
    // The fixed seed gives the same block, and so the same input, on each run.
    std::mt19937 gen(11);
    const QByteArray block = bench::random_bytes(1 << 20, gen);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        bench::fail("cannot write " + path);
    // The last write is cut to what remains: 2.5 MiB would go out as 1, 1 and 0.5 MiB.
    for (qint64 done = 0; done < size; done += block.size())
        if (f.write(block.constData(), qMin<qint64>(block.size(), size - done)) < 0)
            bench::fail("cannot write " + path);
}

void small_files(const QString &work)
{
    const QString tree = work + "/small";
    const int files = 2000;
    const qint64 bytes = bench::make_tree(tree + "/resources", files, 7);
    std::vector<double> ours, zip;
    qint64 ours_size = 0, zip_size = 0;
    // Round 0 runs ours and then zip, round 1 zip and then ours. With seven rounds ours goes first
    // four times.
    for (int round = 0; round < 7; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // The contenders take turns at going first.
            const bool ours_now = (round + turn) % 2 == 0;
            const QString a = work + (ours_now ? "/ours.zip" : "/zip.zip");
            // zip updates an archive that already exists, so an old one left in place would change
            // the work being timed.
            QFile::remove(a);
            if (ours_now)
                ours.push_back(run_child({TOVRA_BENCH_ARCHIVE_PACK, tree, a}).seconds);
            else
                zip.push_back(run_child({"/usr/bin/zip", "-r", "-q", "-6", a, "."}, tree).seconds);
            // The input is the same in each round, so one check and one size are enough. Both come
            // after run_child() has returned and stay out of the timing.
            if (round == 0) {
                check_archive(a, files);
                (ours_now ? ours_size : zip_size) = QFileInfo(a).size();
            }
        }
    }
    // Our median is the figure and zip's the reference. The time per file is the median in
    // milliseconds over the file count: 1 s for 2000 files gives 0.5 ms.
    bench::figure("archive 2000 small files (vs zip -r)", bench::median(ours), bench::median(zip),
                  "s",
                  qPrintable(QString("process vs process, median of 7; min %1 vs %2 s; %3 KiB in; %4 vs %5 KiB out; "
                                     "%6 vs %7 ms per file")
                                 .arg(minimum(ours), 0, 'f', 3)
                                 .arg(minimum(zip), 0, 'f', 3)
                                 .arg(bytes / 1024)
                                 .arg(ours_size / 1024)
                                 .arg(zip_size / 1024)
                                 .arg(bench::median(ours) * 1000 / files, 0, 'f', 3)
                                 .arg(bench::median(zip) * 1000 / files, 0, 'f', 3)));
    QDir(tree).removeRecursively();
}

void large_file(const QString &work)
{
    const QString tree = work + "/large";
    // The shift by 20 multiplies by 1048576, so this is 524288000 bytes and the MB of the labels
    // means MiB.
    const qint64 size = qint64(500) << 20;
    write_large_file(tree + "/resources/media/big.bin", size);
    std::vector<double> ours, zip;
    long ours_rss = 0, zip_rss = 0;
    for (int round = 0; round < 3; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours_now = (round + turn) % 2 == 0;
            const QString a = work + (ours_now ? "/ours-large.zip" : "/zip-large.zip");
            QFile::remove(a);
            const ChildRun r = ours_now
                                   ? run_child({TOVRA_BENCH_ARCHIVE_PACK, tree, a})
                                   : run_child({"/usr/bin/zip", "-r", "-q", "-6", a, "."}, tree);
            (ours_now ? ours : zip).push_back(r.seconds);
            long &rss = ours_now ? ours_rss : zip_rss;
            // Memory keeps the highest value of the three runs, while time is reported as the
            // median.
            rss = std::max(rss, r.max_rss_kib);
            if (round == 0)
                check_archive(a, 1);
            // Removed straight after its check, so no two of these large archives lie on the disk
            // together.
            QFile::remove(a);
        }
    }
    bench::figure("archive one 500 MB file (vs zip -r)", bench::median(ours), bench::median(zip),
                  "s",
                  qPrintable(QString("median of 3; min %1 vs %2 s")
                                 .arg(minimum(ours), 0, 'f', 3)
                                 .arg(minimum(zip), 0, 'f', 3)));
    bench::figure("archive 500 MB, peak memory (vs zip)", ours_rss / 1024.0, zip_rss / 1024.0,
                  "MiB", "ru_maxrss of the process, highest of 3 runs");
    QDir(tree).removeRecursively();
}

int count_lines(MainWindow &w, const QString &line)
{
    // The view is found by its object name, and the result is used without a test, so a rename in
    // the form has to be followed here.
    return w.findChild<QTextEdit *>("teLog")->toPlainText().count(line);
}

// Measures first how long the event loop stalls when idle, over two seconds, and then during three
// archive jobs. The idle gap is the reference for the median of the three.
void window_gap(const QString &data)
{
    MainWindow w;
    w.show();
    double idle = 0;
    {
        bench::StallMeter meter;
        meter.start();
        QElapsedTimer t;
        t.start();
        bench::spin_until([&] { return t.elapsed() >= 2000; }, 3000);
        meter.stop();
        idle = meter.maxGapMs;
    }
    std::vector<double> gaps;
    int over50 = 0;
    double seconds = 0;
    for (int round = 0; round < 3; ++round) {
        w.add_download_queue(false); // makes the staging folder of this backup
        // The jobs that came with the staging folder are dropped, so that the run consists of the
        // archive job added below.
        w.jobs()->clear();
        write_large_file(data + "/temp/download/resources/media/big.bin", qint64(300) << 20);
        const QString end = "Загрузка завершена.";
        // The log view still holds the end lines of earlier rounds, so the end of this job is seen
        // by the count rising, for example from 1 to 2.
        const int before = count_lines(w, end);
        bench::StallMeter meter;
        meter.start();
        QElapsedTimer t;
        t.start();
        w.jobs()->add("zip_backup");
        // Started from the loop, so that a job that kept the thread to itself shows as a gap.
        QTimer::singleShot(0, &w, [&w] { w.uploadQueueNext(); });
        if (!bench::spin_until([&] { return count_lines(w, end) > before; }, 300000))
            bench::fail("the archive job did not end");
        // One more turn of the meter after the end.
        QElapsedTimer tail;
        tail.start();
        bench::spin_until([&] { return tail.elapsed() >= 50; }, 1000);
        meter.stop();
        // Takes off the 50 ms tail waited for above: 3.05 s on the timer counts as 3 s of work.
        seconds = bench::seconds(t) - 0.05;
        gaps.push_back(meter.maxGapMs);
        over50 += meter.over50;
        const QStringList zips = QDir(data + "/backup").entryList({"*.zip"}, QDir::Files);
        if (zips.isEmpty())
            bench::fail("no archive written");
        // Each archive is deleted once seen, so the next round's listing holds only what that
        // round wrote and an empty list really means that nothing was written.
        for (const QString &z : zips) {
            if (round == 0)
                check_archive(data + "/backup/" + z, 1);
            QFile::remove(data + "/backup/" + z);
        }
    }
    bench::figure("gui stall, archive 300 MB (vs idle)", bench::median(gaps), idle, "ms",
                  qPrintable(QString("median of 3, worst %1 ms; %2 s each; %3 gaps over 50 ms")
                                 .arg(*std::max_element(gaps.begin(), gaps.end()), 0, 'f', 1)
                                 .arg(seconds, 0, 'f', 1)
                                 .arg(over50)));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    bench::private_home("archive");
    const QString data =
        qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade";
    // Holds the trees and archives of the small and large parts, and is deleted with its contents
    // when main() returns.
    QTemporaryDir dir;
    // The arguments small, large and window choose which parts to run, in any combination; with
    // none given all three run.
    const QStringList only = app.arguments().mid(1);
    if (only.isEmpty() || only.contains("small"))
        small_files(dir.path());
    if (only.isEmpty() || only.contains("large"))
        large_file(dir.path());
    if (only.isEmpty() || only.contains("window"))
        window_gap(data);
    return 0;
}
