// Bus events while libusb contexts come and go. A program's presence poll opens and closes a
// libusb context several times a second; the last one to close takes libusb's hotplug monitor
// and its event socket with it. umockdev aborts the process when an event it is sending meets
// a socket that vanished between its listing and its connect ("sendmsg_one: cannot connect to
// client's event socket"), so the fixture must never let that socket go.
#include "test_main.h"
#include "usbsim/presets.h"
#include "usbsim/testbed.h"

#include <QtTest>
#include <libusb.h>

#include <atomic>
#include <thread>

using namespace usbsim;

// A libusb context of the test's own that counts the bus changes its event thread has handled.
struct BusWatch
{
    libusb_context *ctx = nullptr;
    libusb_hotplug_callback_handle handle = 0;
    std::atomic<int> arrived{0}, left{0};
    std::atomic<bool> stop{false};
    std::thread events;

    static int LIBUSB_CALL changed(libusb_context *, libusb_device *, libusb_hotplug_event event,
                                   void *self)
    {
        auto *w = static_cast<BusWatch *>(self);
        ++(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? w->arrived : w->left);
        return 0;
    }

    bool start()
    {
        if (libusb_init(&ctx) != 0)
            return false;
        const int events_wanted =
            LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
        if (libusb_hotplug_register_callback(ctx, events_wanted, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                             changed, this, &handle) != LIBUSB_SUCCESS)
            return false;
        events = std::thread([this] {
            while (!stop) {
                timeval tv{0, 100000};
                libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
            }
        });
        return true;
    }

    bool waitFor(const std::atomic<int> &count, int n) const
    {
        QElapsedTimer t;
        t.start();
        while (count < n && t.elapsed() < 30000)
            QThread::usleep(200);
        return count >= n;
    }

    ~BusWatch()
    {
        stop = true;
        if (events.joinable()) {
            libusb_hotplug_deregister_callback(ctx, handle); // wakes the event thread
            events.join();
        }
        if (ctx)
            libusb_exit(ctx);
    }
};

class TestBusEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run this test under umockdev-wrapper"); }

    void eventsWhileContextsOpenAndClose()
    {
        Testbed bed;
        std::atomic<bool> stop{false};
        std::atomic<int> contexts{0}, failures{0};
        // As the presence poll does, as fast as it can.
        std::thread poll([&] {
            while (!stop) {
                libusb_context *ctx = nullptr;
                if (libusb_init(&ctx) != 0) {
                    ++failures;
                    continue;
                }
                libusb_device **list = nullptr;
                const ssize_t n = libusb_get_device_list(ctx, &list);
                if (n >= 0)
                    libusb_free_device_list(list, 1);
                libusb_exit(ctx);
                ++contexts;
            }
        });
        const auto stopPoll = [&] {
            stop = true;
            if (poll.joinable())
                poll.join();
        };
        const auto joinOnFailure = qScopeGuard(stopPoll);
        // Each change waits until libusb's event thread has taken the one before: umockdev
        // aborts when an event meets a receiver whose queue is full (ten events), and that
        // thread is slow in a sanitizer build. A real bus never changes faster than the host
        // reads it.
        BusWatch watch;
        QVERIFY(watch.start());
        DeviceSpec devdef = stm32f4(16);
        SimDevice &dev = bed.add(devdef);
        QVERIFY(watch.waitFor(watch.arrived, 1));
        for (int i = 1; i <= 500; ++i) {
            dev.unplug();
            QVERIFY2(watch.waitFor(watch.left, i), qPrintable(QString("left %1").arg(i)));
            dev.plug(Mode::Bootloader);
            QVERIFY2(watch.waitFor(watch.arrived, i + 1), qPrintable(QString("arrived %1").arg(i)));
        }
        stopPoll();
        QCOMPARE(failures.load(), 0);
        QVERIFY(contexts > 0);
        qInfo("1000 bus changes while %d contexts opened and closed", contexts.load());
    }
};

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestBusEvents)
#include "test_bus_events.moc"
