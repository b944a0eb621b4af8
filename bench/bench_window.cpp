// The main window: its start-up time (construction to the first frame painted on the X
// display) against a bare QMainWindow with the same form, and the GUI thread's longest stall
// while the window writes and reads a device over DFU and uploads a tree over FTP, against the
// same meter on the idle window. Runs under tests/isolated-run, Xvfb and umockdev-wrapper.
#include "bench_util.h"
#include "commit_hash.h"
#include "config_merge.h"
#include "device_catalog.h"
#include "ftp_servers.h"
#include "mainwindow.h"
#include "settings_adapter.h"
#include "ui_mainwindow.h"
#include "uploadqueue.h"

#include <usbsim/presets.h>
#include <usbsim/testbed.h>

#include <QApplication>
#include <QLabel>
#include <QTextCodec>
#include <QTextEdit>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

const char *const kAddress = "127.0.70.2";
const char *const kPassword = "Bench-Pw-2";

// Notes the window's first paint event; its frame has gone to the display once the event
// loop turns after it (the backing store is flushed right after painting).
struct FirstFrame : QObject
{
    const QElapsedTimer &clock;
    bool painted = false;
    double at = -1;
    explicit FirstFrame(const QElapsedTimer &c) : clock(c) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            QTimer::singleShot(0, this, [this] { at = bench::seconds(clock); });
        }
        return false;
    }
};

// From construction to the first frame painted, the window shown on the X display.
template <typename Make> double start_up(Make make)
{
    QElapsedTimer t;
    t.start();
    auto window = make();
    FirstFrame frame(t);
    window->installEventFilter(&frame);
    window->show();
    if (!bench::spin_until([&] { return frame.at >= 0; }, 30000))
        bench::fail("no frame painted after start-up");
    window->removeEventFilter(&frame);
    return frame.at;
}

struct BareForm : QMainWindow
{
    Ui::MainWindow ui;
    BareForm() { ui.setupUi(this); }
};

int count_lines(MainWindow &w, const QString &line)
{
    return w.findChild<QTextEdit *>("teLog")->toPlainText().count(line);
}

QString label(MainWindow &w, const char *name)
{
    return w.findChild<QLabel *>(name)->text();
}

// A question or error box would wait for a user that a benchmark does not have.
void fail_on_dialogs()
{
    auto *watch = new QTimer(qApp);
    QObject::connect(watch, &QTimer::timeout, [] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            QStringList texts;
            for (const QLabel *l : modal->findChildren<QLabel *>())
                texts << l->text();
            bench::fail("unexpected dialog: " + modal->windowTitle() + " / " + texts.join(" / "));
        }
    });
    watch->start(100);
}

// Runs the window's jobs with the meter on; returns the longest stall in ms.
double jobs_stall(MainWindow &w, const QList<QPair<QString, QString>> &jobs, const char *what,
                  int *over50 = nullptr)
{
    const QString end = "Загрузка завершена.";
    const int before = count_lines(w, end);
    bench::StallMeter meter;
    meter.start();
    for (const auto &job : jobs)
        w.jobs()->add(job.first, job.second);
    w.uploadQueueNext();
    if (!bench::spin_until([&] { return count_lines(w, end) > before; }, 120000))
        bench::fail(QString("%1: the run did not end").arg(what));
    meter.stop();
    if (over50)
        *over50 = meter.over50;
    if (qEnvironmentVariableIsSet("BENCH_VERBOSE"))
        std::fprintf(stderr, "bench: %s: longest gap %.1f ms ended at %s\n", what, meter.maxGapMs,
                     qPrintable(meter.worstEnd.toString("hh:mm:ss.zzz")));
    return meter.maxGapMs;
}

// How long a call on the GUI thread takes, sampled at random phases of the monitors' polling.
template <typename Call> std::vector<double> call_times(Call call, int samples)
{
    std::mt19937 gen(17);
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        QElapsedTimer wait;
        wait.start();
        const int pause = 50 + int(gen() % 400);
        bench::spin_until([&] { return wait.elapsed() >= pause; }, pause + 1000);
        QElapsedTimer t;
        t.start();
        call();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return ms;
}

double idle_stall(int ms)
{
    bench::StallMeter meter;
    meter.start();
    QElapsedTimer t;
    t.start();
    bench::spin_until([&] { return t.elapsed() >= ms; }, ms + 1000);
    meter.stop();
    return meter.maxGapMs;
}

} // namespace

// The offscreen platform's note on every window is no news here.
void quiet_platform_notes(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (!msg.contains("propagateSizeHints"))
        std::fprintf(stderr, "%s%s\n", type == QtWarningMsg ? "warning: " : "", qPrintable(msg));
}

int main(int argc, char **argv)
{
    qInstallMessageHandler(quiet_platform_notes);
    const QString home = bench::private_home("window");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QApplication app(argc, argv);
    if (!usbsim::Testbed::underWrapper())
        bench::fail("run under umockdev-wrapper");
    usbsim::Testbed bed;

    DeviceSimProcess sim;
    if (!sim.start(kAddress, {"--password", kPassword}, false))
        bench::fail("network stand-in: " + sim.error);
    {
        SettingsAdapter s;
        s.FTP_host = kAddress;
        s.FTP_user_name = "admin";
        s.FTP_password = kPassword;
        s.save_settings();
    }

    // Start-up: one bare form first (fonts, style and plugins load once), then rounds in turn.
    if (QGuiApplication::platformName() != "xcb")
        bench::fail("start-up is measured on an X display (xcb), not " + QGuiApplication::platformName());
    start_up([] { return std::make_unique<BareForm>(); });
    std::vector<double> ours, bare;
    const int rounds = 9;
    for (int round = 0; round < rounds; ++round) {
        // As the program starts it: the rest of its start-up follows the first frame.
        ours.push_back(start_up(
            [] { return std::make_unique<MainWindow>(MainWindow::StartUp::AfterFirstFrame); }));
        bare.push_back(start_up([] { return std::make_unique<BareForm>(); }));
    }
    // git is asked off the GUI thread now: its time, for comparison, on its own.
    QElapsedTimer git_clock;
    git_clock.start();
    std::atomic<bool> answered{false};
    {
        CommitHashQuery query([&answered](const QString &) { answered = true; });
        while (!answered)
            QThread::msleep(1);
    }
    const double commitHash = bench::seconds(git_clock);
    bench::figure("window first frame (vs bare form)", bench::median(ours) * 1000,
                  bench::median(bare) * 1000, "ms",
                  qPrintable(QString("median of %1, alternating; minimum %2 vs %3 ms; the git "
                                     "query (off the GUI thread) alone %4 ms")
                                 .arg(rounds)
                                 .arg(*std::min_element(ours.begin(), ours.end()) * 1000, 0, 'f', 2)
                                 .arg(*std::min_element(bare.begin(), bare.end()) * 1000, 0, 'f', 2)
                                 .arg(commitHash * 1000, 0, 'f', 1)));

    fail_on_dialogs();
    usbsim::DeviceSpec devdef = usbsim::stm32f4(256);
    devdef.timing = usbsim::TimingProfile::stm32f4();
    usbsim::SimDevice &dev = bed.add(devdef);
    auto w = std::make_unique<MainWindow>();
    w->show();
    if (!bench::spin_until(
            [&] {
                return label(*w, "dfu_status_L") == "Устройство переведено в режим обновления ПО";
            },
            15000))
        bench::fail("the window does not see the DFU device");
    if (!bench::spin_until([&] { return label(*w, "ip_status_L") == "Устройство подключено"; },
                           15000))
        bench::fail("the window does not see the network stand-in");
    device_types.clear(); // no catalog: no compatibility questions

    const double idle = idle_stall(2000);

    // What the window does on the GUI thread before each DFU command and each FTP session:
    // it switches the presence monitors off and waits for their current cycle.
    for (const char *which : {"dfu", "ip"}) {
        const bool dfu = which[0] == 'd';
        const std::vector<double> ms = call_times(
            [&] {
                if (dfu) {
                    w->dfuCheckThreadStop();
                    w->dfuCheckThreadStart();
                } else {
                    w->ipCheckThreadStop();
                    w->ipCheckThreadStart();
                }
            },
            12);
        bench::figure(dfu ? "gui wait, DFU monitor off (vs idle)"
                          : "gui wait, IP monitor off (vs idle)",
                      *std::max_element(ms.begin(), ms.end()), idle, "ms",
                      qPrintable(QString("longest of 12 calls at random times; median %1 ms")
                                     .arg(bench::median(ms), 0, 'f', 1)));
    }

    QTemporaryDir dir;
    std::mt19937 gen(5);
    const QByteArray image = bench::random_bytes(256 * 1024, gen);
    const QString imagePath = dir.path() + "/w/system_app.bin";
    bench::write_file(imagePath, image);
    int over50 = 0;
    QElapsedTimer t;
    t.start();
    double writeStall;
    {
        bench::QuietStdout quiet(dir.path() + "/engine-stdout.txt");
        writeStall = jobs_stall(*w, {{"upload_dfu_file", imagePath}}, "DFU write", &over50);
    }
    const double writeTime = bench::seconds(t);
    const std::vector<uint8_t> flash = dev.read(usbsim::kFlashBase, size_t(image.size()));
    if (QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())) != image)
        bench::fail("DFU write through the window: flash differs");
    bench::figure(
        "gui stall, DFU write 256 KiB (vs idle)", writeStall, idle, "ms",
        qPrintable(
            QString("%1 s transfer, %2 gaps over 50 ms").arg(writeTime, 0, 'f', 1).arg(over50)));

    // The same write with the presence monitor switched off beforehand.
    double writeStallOff;
    {
        w->dfuCheckThreadStop();
        bench::QuietStdout quiet(dir.path() + "/engine-stdout.txt");
        writeStallOff =
            jobs_stall(*w, {{"upload_dfu_file", imagePath}}, "DFU write, monitor off", &over50);
    }
    bench::figure("gui stall, DFU write, monitor off first", writeStallOff, idle, "ms",
                  qPrintable(QString("%1 gaps over 50 ms").arg(over50)));

    const QString backup = dir.path() + "/backup/";
    QDir().mkpath(backup);
    double readStall;
    {
        bench::QuietStdout quiet(dir.path() + "/engine-stdout.txt");
        readStall = jobs_stall(*w, {{"download_dfu", backup}}, "DFU read", &over50);
    }
    QFile copy(backup + "backup_system_app.bin");
    if (!copy.open(QIODevice::ReadOnly) || copy.readAll().left(image.size()) != image)
        bench::fail("DFU read through the window: the copy differs");
    bench::figure("gui stall, DFU read 256 KiB (vs idle)", readStall, idle, "ms",
                  qPrintable(QString("%1 gaps over 50 ms").arg(over50)));

    // The same read with the presence monitor switched off beforehand: the command's own wait
    // for the monitor then returns at once, which shows how much of the stall is that wait.
    double readStallOff;
    {
        w->dfuCheckThreadStop();
        QFile::remove(backup + "backup_system_app.bin");
        bench::QuietStdout quiet(dir.path() + "/engine-stdout.txt");
        readStallOff = jobs_stall(*w, {{"download_dfu", backup}}, "DFU read, monitor off", &over50);
    }
    bench::figure("gui stall, DFU read, monitor off first", readStallOff, idle, "ms",
                  qPrintable(QString("%1 gaps over 50 ms").arg(over50)));

    // FTP: the merged-files job uploads a folder of the window's own scratch folder.
    const QString tree = merge_output_folder(w->scratchFolder()) + "bench";
    bench::make_tree(tree, 500, 11);
    const QMap<QString, QByteArray> files = bench::read_tree(tree);
    t.restart();
    const double ftpStall = jobs_stall(*w, {{"upload_FTP_merged", "bench"}}, "FTP upload", &over50);
    const double ftpTime = bench::seconds(t);
    if (bench::read_tree(sim.root() + "/bench") != files)
        bench::fail("FTP upload through the window: the device's tree differs");
    bench::figure(
        "gui stall, FTP upload 500 files (vs idle)", ftpStall, idle, "ms",
        qPrintable(
            QString("%1 s transfer, %2 gaps over 50 ms").arg(ftpTime, 0, 'f', 1).arg(over50)));

    // The same upload with the network monitor switched off beforehand.
    QDir(sim.root() + "/bench").removeRecursively();
    w->ipCheckThreadStop();
    const double ftpStallOff =
        jobs_stall(*w, {{"upload_FTP_merged", "bench"}}, "FTP upload, monitor off", &over50);
    if (bench::read_tree(sim.root() + "/bench") != files)
        bench::fail("FTP upload through the window: the device's tree differs");
    bench::figure("gui stall, FTP upload, monitor off first", ftpStallOff, idle, "ms",
                  qPrintable(QString("%1 gaps over 50 ms").arg(over50)));
    w.reset();
    return 0;
}
