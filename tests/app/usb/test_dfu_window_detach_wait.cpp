// The wait after a detach as the window shows it: a countdown in the progress bar and its
// label, ended as soon as the device is back in its boot loader (well before the longest wait
// has run out), then the command's own progress again.
#include "dfu_window_bed.h"
#include "test_main.h"

#include <QLabel>
#include <QProgressBar>

using namespace dfu_window;

namespace {
const char *const countdown = "Перевод в режим обновления ПО: осталось не более";
} // namespace

class TestDfuWindowDetachWait : public QObject, private DfuWindowBed
{
    Q_OBJECT

private slots:
    void initTestCase() { clear_pending_quit(); }
    void init() { start_case(); }
    void cleanup() { end_case(); }

    void detachWaitIsACountdownThatEndsWhenTheDeviceIsBack()
    {
        usbsim::Identity app;
        app.product = 0xA3C5;
        usbsim::DeviceSpec devdef = usbsim::withRuntime(usbsim::stm32f4(flash_size / 1024), app);
        devdef.timing.reappearMs = 1500; // back in its boot loader long before 5 s
        usbsim::SimDevice &dev = bed.add(devdef);
        const QByteArray content = random_bytes(flash_size, 31);
        dev.write(flash_base, as_vector(content));
        window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY(wait_in_dfu_mode()); // a running application with a run-time DFU interface

        // What the progress shows, sampled while the run goes on.
        struct Sample
        {
            QString label;
            int value;
            bool shown;
        };
        QList<Sample> samples;
        auto *label = w().findChild<QLabel *>("progressBarLabel");
        auto *bar = w().findChild<QProgressBar *>("progressBar");
        bool shot = false;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, [&] {
            samples << Sample{label->text(), bar->value(), bar->isVisible()};
            const QString folder = qEnvironmentVariable("TOVRA_SHOTS");
            if (!shot && !folder.isEmpty() && label->text().startsWith(countdown) &&
                bar->value() < 85) {
                shot = w().grab().save(folder + "/detach-countdown.png");
            }
        });
        sampler.start(20);
        const QString folder = files.path() + "/backup/firmware/system_app/";
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(run_jobs({{"download_dfu", folder}}));
        sampler.stop();

        QCOMPARE(dev.mode(), usbsim::Mode::Bootloader);
        QFile copy(folder + "backup_system_app.bin");
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), content);

        int first = -1, last = -1;
        for (int i = 0; i < samples.size(); ++i)
            if (samples[i].label.startsWith(countdown)) {
                first = first < 0 ? i : first;
                last = i;
            }
        QVERIFY2(first >= 0, "no countdown shown");
        // Counting down: the bar never fills up again while the label counts.
        for (int i = first + 1; i <= last; ++i) {
            QVERIFY(samples[i].shown);
            if (samples[i].label.startsWith(countdown))
                QVERIFY2(samples[i].value <= samples[i - 1].value,
                         qPrintable(QString("%1 after %2").arg(samples[i].value).arg(samples[i - 1].value)));
        }
        QVERIFY(samples[first].label.endsWith("осталось не более 5 с"));
        // It ended because the device was back, with most of the longest wait still left.
        QVERIFY2(samples[last].value > 20, qPrintable(QString::number(samples[last].value)));
        // Then the read's own label.
        QVERIFY(last + 1 < samples.size());
        QVERIFY2(samples[last + 1].label == "Создание резервной копии...",
                 qPrintable(samples[last + 1].label));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestDfuWindowDetachWait)
#include "test_dfu_window_detach_wait.moc"
