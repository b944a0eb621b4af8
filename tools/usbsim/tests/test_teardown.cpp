// Devices added and removed over and over, each right after its host's last request. umockdev's
// thread finishes a request after the host already has its answer, so a device removed at once
// may still be in use there; the sanitizers watch that nothing touches it once it is gone.
#include "test_main.h"
#include "usb_helpers.h"
#include "usbsim/presets.h"

using namespace usbsim;
using namespace usbsim_test;

class TestTeardown : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run this test under umockdev-wrapper"); }

    // Each round: a device, a few requests, the device removed the moment the host has closed
    // it. In some rounds the host sends the leave first: the device leaves the bus and, without
    // an application to start, comes back at once while it is being removed.
    void removeRightAfterTransfers()
    {
        Testbed bed;
        UsbContext usb;
        for (int round = 0; round < 300; ++round) {
            const int kind = round % 3; // 0: status requests, 1: leave to an application, 2: leave
            DeviceSpec devdef = stm32f4(16);
            devdef.timing.reappearMs = 0;
            SimDevice &dev = bed.add(devdef);
            if (kind == 1)
                dev.write(kFlashBase, saneVectors());
            QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 1, 30000));
            {
                UsbHandle h;
                QCOMPARE(openDevice(usb.ctx, 0x0483, 0xDF11, h), 0);
                for (int i = 0; i < 3; ++i) {
                    const DfuStatusReply s = getStatus(h.h);
                    QCOMPARE(s.result, 6);
                    QCOMPARE(int(s.state), int(DfuState::dfuIDLE));
                }
                if (kind) {
                    QCOMPARE(dnload(h.h, 2, {}), 0);
                    QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuMANIFEST));
                }
                if (kind == 1) { // its application is not on USB: gone for good
                    QVERIFY(dev.waitPresent(false, 30000));
                    QCOMPARE(dev.mode(), Mode::Application);
                }
            }
            bed.remove(dev);
            QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 0, 30000));
        }
        QVERIFY(bed.devices().empty());
    }
};

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestTeardown)
#include "test_teardown.moc"
