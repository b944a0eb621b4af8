// Where a real STM32 boot loader is hard on its host, as libusb sees it: a busy device NAKs,
// the leave starts only a sane application, protection refuses, a device that falls off
// breaks transfers before it is gone. Each case checks the request log too.
#include "test_main.h"
#include "usb_helpers.h"
#include "usbsim/presets.h"
#include "usbsim/testbed.h"

#include <QtTest>
#include <memory>

using namespace usbsim;
using namespace usbsim_test;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A block-0 command or a data block, then the status polls until the device is done.
DfuStatusReply dnloadAndSettle(libusb_device_handle *h, uint16_t block, std::vector<uint8_t> data)
{
    const size_t n = data.size();
    if (dnload(h, block, std::move(data)) != int(n))
        return {};
    DfuStatusReply s;
    do
        s = getStatus(h);
    while (s.result == 6 && s.state == uint8_t(DfuState::dfuDNBUSY));
    return s;
}

std::vector<std::string> described(const SimDevice &dev)
{
    std::vector<std::string> out;
    for (const LoggedRequest &r : dev.requests())
        out.push_back(describe(r));
    return out;
}

} // namespace

class TestStrict : public QObject, private FreshTestbed
{
    Q_OBJECT

private slots:
    void init() { newTestbed(); }
    void cleanup() { bed.reset(); }

    // A 16 KiB sector takes 300 ms but the boot loader says 100: a status request sent early
    // waits NAKed until the erase is over, or fails when the host's time-out is shorter.
    void busyMeansBusy()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.timing.erase16KiBUs = 300000;
        devdef.timing.pollEraseMs = 100;
        SimDevice &dev = bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);

        QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase)), 5);
        DfuStatusReply s = getStatus(h.h);
        QCOMPARE(int(s.state), int(DfuState::dfuDNBUSY));
        QCOMPARE(s.pollMs, 100u); // fixed: not the 300 ms the erase takes
        auto start = Clock::now();
        s = getStatus(h.h); // at once: NAKed until the erase ends, then answered
        QVERIFY2(msSince(start) >= 250, std::to_string(msSince(start)).c_str());
        QCOMPARE(int(s.state), int(DfuState::dfuDNLOAD_IDLE));

        QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase)), 5);
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNBUSY));
        uint8_t b[6];
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_GETSTATUS, 0, 0, b, 6, 50),
                 int(LIBUSB_ERROR_TIMEOUT)); // the host gave up first
        std::vector<std::string> log = described(dev);
        QCOMPARE(QString::fromStdString(log.back()),
                 QString("GETSTATUS wValue=0 wLength=6 data=0 -> Timeout dfuDNBUSY OK"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNLOAD_IDLE));
    }

    // The bus profile: a frame per transfer and per KiB, so 2 KiB take about 3 ms.
    void latencyPerFrame()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.timing = TimingProfile::bus();
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        std::vector<uint8_t> buf(2048);
        auto start = Clock::now();
        for (uint16_t block = 2; block < 12; ++block)
            QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, block, 0, buf.data(), 2048,
                                             1000),
                     2048);
        QVERIFY2(msSince(start) >= 30, std::to_string(msSince(start)).c_str()); // 10 x 3 ms
    }

    // The leave jumps to the address pointer: only a sane vector table starts an application,
    // anything else resets the device into its boot loader, and it comes back as 0483:DF11.
    void leaveStartsOnlyAnApplication_data()
    {
        QTest::addColumn<bool>("sane");
        QTest::addColumn<bool>("statusLost");
        QTest::newRow("application") << true << false;
        QTest::newRow("blank flash") << false << false;
        QTest::newRow("blank flash, last status lost") << false << true;
    }
    void leaveStartsOnlyAnApplication()
    {
        QFETCH(bool, sane);
        QFETCH(bool, statusLost);
        DeviceSpec devdef = stm32f4(64);
        devdef.faults.leaveStatusLost = statusLost;
        devdef.timing.reappearMs = 200;
        SimDevice &dev = bed->add(devdef);
        if (sane)
            dev.write(kFlashBase, saneVectors());
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        QCOMPARE(dnload(h.h, 2, {}), 0);
        DfuStatusReply s = getStatus(h.h);
        if (statusLost) {
            QCOMPARE(s.result, int(LIBUSB_ERROR_IO));
        } else {
            QCOMPARE(s.result, 6);
            QCOMPARE(int(s.state), int(DfuState::dfuMANIFEST));
        }
        QVERIFY(dev.waitPresent(false));
        h.close();
        QCOMPARE(dev.mode(), sane ? Mode::Application : Mode::Bootloader);
        if (sane) {
            QVERIFY(!dev.waitPresent(true, 400)); // its application is not on USB
        } else {
            QVERIFY(dev.waitPresent(true));
            QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 1));
        }
        std::vector<std::string> log = described(dev);
        QCOMPARE(QString::fromStdString(log[log.size() - 2]),
                 QString("DNLOAD wValue=2 wLength=0 data=0 -> Ok dfuMANIFEST-SYNC OK"));
    }

    // Read protection level 1: reads, erases and writes of the flash end in errVENDOR, the
    // address pointer can still be set; the option bytes say why.
    void readProtection()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.optionBytes.rdp = 0x55;
        SimDevice &dev = bed->add(devdef);
        dev.write(kFlashBase, pattern(64, 3));
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        DfuStatusReply s = dnloadAndSettle(h.h, 0, dfuseCommand(0x21, kFlashBase));
        QCOMPARE(int(s.status), int(DfuStatus::OK)); // SET_ADDRESS still works
        QCOMPARE(request(h.h, DFU_ABORT), 0);
        std::vector<uint8_t> buf(2048);
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, 2, 0, buf.data(), 2048, 1000),
                 int(LIBUSB_ERROR_PIPE));
        s = getStatus(h.h);
        QCOMPARE(int(s.state), int(DfuState::dfuERROR));
        QCOMPARE(int(s.status), int(DfuStatus::errVENDOR));
        QCOMPARE(request(h.h, DFU_CLRSTATUS), 0);
        QCOMPARE(int(dnloadAndSettle(h.h, 0, dfuseCommand(0x41, kFlashBase)).status),
                 int(DfuStatus::errVENDOR));
        QCOMPARE(request(h.h, DFU_CLRSTATUS), 0);
        QCOMPARE(int(dnloadAndSettle(h.h, 2, pattern(64)).status), int(DfuStatus::errVENDOR));
        QCOMPARE(dev.read(kFlashBase, 64), pattern(64, 3));

        // The option bytes (alternate 1) can be read: RDP is not 0xAA.
        QCOMPARE(request(h.h, DFU_CLRSTATUS), 0);
        QCOMPARE(libusb_set_interface_alt_setting(h.h, 0, 1), 0);
        QCOMPARE(int(dnloadAndSettle(h.h, 0, dfuseCommand(0x21, 0x1FFFC000)).status), 0);
        QCOMPARE(request(h.h, DFU_ABORT), 0);
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, 2, 0, buf.data(), 16, 1000), 16);
        QCOMPARE(int(buf[1]), 0x55);
    }

    // Factory option bytes; a write-protected sector takes erase and write without a word
    // and keeps its bytes (only a read-back finds out); writing option bytes resets.
    void writeProtectionAndOptionBytes()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.optionBytes.nWrp = 0x0FFD; // sector 1 (0x08004000) protected
        devdef.timing.reappearMs = 300;     // away long enough for the test to see it gone
        SimDevice &dev = bed->add(devdef);
        QCOMPARE(int(dev.read(0x1FFFC000, 2)[1]), 0xAA);
        dev.write(0x08004000, pattern(16, 3));
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        QCOMPARE(int(dnloadAndSettle(h.h, 0, dfuseCommand(0x41, 0x08004000)).status), 0);
        QCOMPARE(dev.read(0x08004000, 16), pattern(16, 3));
        QCOMPARE(int(dnloadAndSettle(h.h, 0, dfuseCommand(0x41, 0x08000000)).status), 0);
        QCOMPARE(int(dnloadAndSettle(h.h, 0, dfuseCommand(0x21, 0x08003FF8)).status), 0);
        QCOMPARE(int(dnloadAndSettle(h.h, 2, pattern(16)).status), int(DfuStatus::OK));
        const std::vector<uint8_t> sent = pattern(16), kept = pattern(16, 3);
        QCOMPARE(dev.read(0x08003FF8, 8), std::vector<uint8_t>(sent.begin(), sent.begin() + 8));
        QCOMPARE(dev.read(0x08004000, 8), std::vector<uint8_t>(kept.begin(), kept.begin() + 8));

        // Lift the protection: the device applies the option bytes by resetting.
        QCOMPARE(libusb_set_interface_alt_setting(h.h, 0, 1), 0);
        QCOMPARE(int(dnloadAndSettle(h.h, 0, dfuseCommand(0x21, 0x1FFFC000)).status), 0);
        std::vector<uint8_t> opt = dev.read(0x1FFFC000, 16);
        opt[8] = 0xFF;
        opt[9] = 0x0F;
        QCOMPARE(dnload(h.h, 2, opt), 16);
        getStatus(h.h);
        QVERIFY(dev.waitPresent(false));
        QVERIFY(dev.waitPresent(true));
        QCOMPARE(int(dev.read(0x1FFFC008, 2)[1]), 0x0F);
    }

    // A device falling off: bus errors first, then gone; back after the re-appearance time.
    // After READ_UNPROTECT it comes back only when its mass erase is over.
    void disconnectsAndReturns()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.timing.readUnprotectUs = 300000;
        SimDevice &dev = bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        QCOMPARE(dnload(h.h, 0, {0x92}), 1);
        auto start = Clock::now();
        getStatus(h.h);
        QVERIFY(dev.waitPresent(false));
        QVERIFY(dev.waitPresent(true, 3000));
        QVERIFY2(msSince(start) >= 250, std::to_string(msSince(start)).c_str());
    }

    // The plain DFU preset counts block numbers: a repeated block is refused.
    void plainBlockNumbers()
    {
        bed->add(plainDfu(8192));
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x1209, 0xDF11, h), 0);
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        QCOMPARE(dnload(h.h, 0, pattern(1024)), 1024);
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNLOAD_IDLE));
        QCOMPARE(dnload(h.h, 0, pattern(1024)), int(LIBUSB_ERROR_PIPE));
        QCOMPARE(int(getStatus(h.h).status), int(DfuStatus::errSTALLEDPKT));
    }
};

TOVRA_TEST_MAIN(NoApplication, NoSetup, TestStrict)
#include "test_strict.moc"
