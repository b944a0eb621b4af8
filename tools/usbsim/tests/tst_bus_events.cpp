// Bus events while libusb contexts come and go. A program's presence poll opens and closes a
// libusb context several times a second; the last one to close takes libusb's hotplug monitor
// and its event socket with it. umockdev aborts the process when an event it is sending meets
// a socket that vanished between its listing and its connect ("sendmsg_one: cannot connect to
// client's event socket"), so the fixture must never let that socket go.
#include "usbsim/presets.h"
#include "usbsim/testbed.h"

#include <QtTest>
#include <libusb.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace usbsim;

// How many times slower than a plain build this one runs (the sanitizer runs set it).
static int slowdown()
{
    const char *text = std::getenv("TOVRA_SLOWDOWN");
    const int factor = text ? std::atoi(text) : 1;
    return factor > 0 ? factor : 1;
}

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
        DeviceSpec devdef = stm32f4(16);
        SimDevice &dev = bed.add(devdef);
        // umockdev also aborts when an event meets a receiver whose queue is full (ten
        // events), and the receiver, libusb's event thread, is slow in a sanitizer build. A real
        // bus never changes a thousand times a second: each change gets a moment (200 µs per
        // unit of slowdown left ThreadSanitizer runs on a loaded machine short of it).
        const unsigned long pause_us = 500ul * unsigned(slowdown());
        for (int i = 0; i < 500; ++i) {
            dev.unplug();
            QThread::usleep(pause_us);
            dev.plug(Mode::Bootloader);
            QThread::usleep(pause_us);
        }
        stop = true;
        poll.join();
        QCOMPARE(failures.load(), 0);
        QVERIFY(contexts > 0);
        qInfo("1000 bus changes while %d contexts opened and closed", contexts.load());
    }
};

QTEST_GUILESS_MAIN(TestBusEvents)
#include "tst_bus_events.moc"
