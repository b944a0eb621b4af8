// Each fault of the stand-in, as libusb sees it: the error or status a real device gives.
#include "test_main.h"
#include "usb_helpers.h"
#include "usbsim/presets.h"
#include "usbsim/testbed.h"

#include <QtTest>
#include <memory>

using namespace usbsim;
using namespace usbsim_test;

Q_DECLARE_METATYPE(usbsim::DfuState)
Q_DECLARE_METATYPE(usbsim::DfuStatus)
Q_DECLARE_METATYPE(usbsim::OpenFailure)

namespace {

const Identity kApp{0x0483, 0x5740, 0x0200, "Tovra", "Controller", "A1"};

// Claims interface 0 of the first 0483:DF11 device.
void openDfu(libusb_context *ctx, UsbHandle &h)
{
    QCOMPARE(openDevice(ctx, 0x0483, 0xDF11, h), 0);
    QCOMPARE(libusb_claim_interface(h.h, 0), 0);
}

// SET_ADDRESS to the flash, then status polls until idle.
void setAddress(libusb_device_handle *h, uint32_t address)
{
    QCOMPARE(dnload(h, 0, dfuseCommand(0x21, address)), 5);
    QCOMPARE(int(getStatus(h).state), int(DfuState::dfuDNBUSY));
    QCOMPARE(int(getStatus(h).state), int(DfuState::dfuDNLOAD_IDLE));
}

} // namespace

class TestFaults : public QObject, private FreshTestbed
{
    Q_OBJECT

private slots:
    void init() { newTestbed(); }
    void cleanup() { bed.reset(); }

    void stalledAndShortStatus()
    {
        DeviceSpec devdef = stm32f4();
        devdef.faults.stallGetStatus = Burst{1, 3};
        devdef.faults.shortGetStatus = Burst{5, 1};
        devdef.faults.shortGetStatusLength = 2;
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        QCOMPARE(getStatus(h.h).result, 6);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(getStatus(h.h).result, int(LIBUSB_ERROR_PIPE));
        QCOMPARE(getStatus(h.h).result, 6);
        QCOMPARE(getStatus(h.h).result, 2); // short reply: a positive, smaller count
        QCOMPARE(getStatus(h.h).result, 6);
    }

    void errorStatusAfterBlocks()
    {
        DeviceSpec devdef = stm32f4();
        devdef.faults.errorAfterBlocks = 1;
        devdef.faults.errorStatus = DfuStatus::errVERIFY;
        SimDevice &dev = bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase)), 5);
        getStatus(h.h);
        getStatus(h.h);
        setAddress(h.h, kFlashBase);
        QCOMPARE(dnload(h.h, 2, pattern(2048)), 2048);
        getStatus(h.h);
        QCOMPARE(int(getStatus(h.h).status), 0);
        QCOMPARE(dnload(h.h, 3, pattern(2048, 5)), 2048);
        getStatus(h.h);
        DfuStatusReply s = getStatus(h.h);
        QCOMPARE(int(s.state), int(DfuState::dfuERROR));
        QCOMPARE(int(s.status), int(DfuStatus::errVERIFY));
        QCOMPARE(dev.read(kFlashBase + 2048, 4), std::vector<uint8_t>(4, 0xFF));
    }

    void disconnectAfterBlocks()
    {
        DeviceSpec devdef = stm32f4();
        devdef.faults.disconnectAfterBlocks = 2;
        SimDevice &dev = bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        setAddress(h.h, kFlashBase);
        QCOMPARE(request(h.h, DFU_ABORT), 0);
        std::vector<uint8_t> buf(2048);
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, 2, 0, buf.data(), 2048, 1000),
                 2048);
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, 3, 0, buf.data(), 2048, 1000),
                 2048);
        // Off the bus: the transfers on the wire break first (a bus error), then the hub has
        // noticed and the device is gone.
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, 4, 0, buf.data(), 2048, 1000),
                 int(LIBUSB_ERROR_IO));
        QCOMPARE(getStatus(h.h).result, int(LIBUSB_ERROR_IO));
        QCOMPARE(getStatus(h.h).result, int(LIBUSB_ERROR_NO_DEVICE));
        QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 0) || dev.present());
        QCOMPARE(libusb_release_interface(h.h, 0), int(LIBUSB_ERROR_NO_DEVICE));
        // It re-enumerates (at once under the zero timing) as a boot loader again, and only
        // the first broken transfer reached it.
        QVERIFY(dev.waitPresent(true));
        QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 1));
        int uploads = 0;
        for (const LoggedRequest &r : dev.requests())
            uploads += r.setup.bRequest == DFU_UPLOAD && r.kind == LoggedRequest::Kind::Control;
        QCOMPARE(uploads, 3);
    }

    // Falling off after so many download blocks (reads do not count) or so many erases
    // (SET_ADDRESS does not count): the next one breaks on the wire.
    void disconnectAfterDownloadBlocksOrErases()
    {
        {
            DeviceSpec devdef = stm32f4();
            devdef.faults.disconnectAfterDownloadBlocks = 1;
            SimDevice &dev = bed->add(devdef);
            UsbContext usb;
            UsbHandle h;
            openDfu(usb.ctx, h);
            setAddress(h.h, kFlashBase);
            QCOMPARE(request(h.h, DFU_ABORT), 0);
            std::vector<uint8_t> buf(2048);
            for (uint16_t block : {2, 3})
                QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, block, 0, buf.data(), 2048,
                                                 1000),
                         2048);
            QCOMPARE(request(h.h, DFU_ABORT), 0);
            QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase)), 5);
            getStatus(h.h);
            getStatus(h.h);
            setAddress(h.h, kFlashBase);
            const std::vector<uint8_t> data(2048, 0x00);
            QCOMPARE(dnload(h.h, 2, data), 2048);
            getStatus(h.h);
            getStatus(h.h);
            setAddress(h.h, kFlashBase + 2048);
            QCOMPARE(dnload(h.h, 2, data), int(LIBUSB_ERROR_IO));
            QCOMPARE(dev.read(kFlashBase, 2048), data);
            QCOMPARE(dev.read(kFlashBase + 2048, 4), std::vector<uint8_t>(4, 0xFF));
            QVERIFY(dev.waitPresent(true)); // back as a boot loader
            bed->remove(dev);
        }
        {
            DeviceSpec devdef = stm32f4();
            devdef.faults.disconnectAfterErases = 1;
            SimDevice &dev = bed->add(devdef);
            dev.write(kFlashBase + 0x4000, std::vector<uint8_t>(4, 0x12));
            UsbContext usb;
            UsbHandle h;
            openDfu(usb.ctx, h);
            QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase)), 5);
            getStatus(h.h);
            getStatus(h.h);
            setAddress(h.h, kFlashBase + 0x4000);
            QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase + 0x4000)), int(LIBUSB_ERROR_IO));
            QCOMPARE(dev.read(kFlashBase + 0x4000, 4), std::vector<uint8_t>(4, 0x12));
            QVERIFY(dev.waitPresent(true));
            bed->remove(dev);
        }
    }

    // Weak cells: the block reports OK, the flash keeps some bits at 1, an upload shows it.
    void unprogrammedBits()
    {
        DeviceSpec devdef = stm32f4();
        devdef.faults.unprogrammedBits.address = kFlashBase + 100;
        devdef.faults.unprogrammedBits.mask = 0x81;
        SimDevice &dev = bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase)), 5);
        getStatus(h.h);
        getStatus(h.h);
        setAddress(h.h, kFlashBase);
        const std::vector<uint8_t> data(2048, 0x00);
        QCOMPARE(dnload(h.h, 2, data), 2048);
        getStatus(h.h);
        DfuStatusReply s = getStatus(h.h);
        QCOMPARE(int(s.state), int(DfuState::dfuDNLOAD_IDLE));
        QCOMPARE(int(s.status), int(DfuStatus::OK));
        std::vector<uint8_t> expected = data;
        expected[100] = 0x81;
        QCOMPARE(dev.read(kFlashBase, 2048), expected);
        setAddress(h.h, kFlashBase);
        QCOMPARE(request(h.h, DFU_ABORT), 0);
        std::vector<uint8_t> buf(2048);
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, 2, 0, buf.data(), 2048, 1000),
                 2048);
        QCOMPARE(buf, expected);
    }

    // A page that does not erase: ERASE_PAGE reports OK, the old bytes stay, and data
    // programmed over them is ANDed in (0xFF over old data changes nothing), reporting OK.
    void pageThatDoesNotErase()
    {
        DeviceSpec devdef = stm32f4();
        devdef.faults.unerasedPageAt = kFlashBase + 0x4000; // the second 16 KiB sector
        SimDevice &dev = bed->add(devdef);
        const std::vector<uint8_t> old = pattern(64, 3);
        dev.write(kFlashBase + 0x4000, old);
        dev.write(kFlashBase, old);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        for (uint32_t page : {kFlashBase, kFlashBase + 0x4000}) {
            QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, page)), 5);
            QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNBUSY));
            DfuStatusReply s = getStatus(h.h);
            QCOMPARE(int(s.state), int(DfuState::dfuDNLOAD_IDLE));
            QCOMPARE(int(s.status), int(DfuStatus::OK));
        }
        QCOMPARE(dev.read(kFlashBase, 64), std::vector<uint8_t>(64, 0xFF));
        QCOMPARE(dev.read(kFlashBase + 0x4000, 64), old);
        setAddress(h.h, kFlashBase + 0x4000);
        const std::vector<uint8_t> ones(64, 0x0F); // low bits only
        QCOMPARE(dnload(h.h, 2, ones), 64);
        getStatus(h.h);
        DfuStatusReply s = getStatus(h.h);
        QCOMPARE(int(s.status), int(DfuStatus::OK));
        std::vector<uint8_t> anded = old;
        for (uint8_t &b : anded)
            b &= 0x0F;
        QCOMPARE(dev.read(kFlashBase + 0x4000, 64), anded);
        // Other pages still refuse programming over bytes that are not erased.
        setAddress(h.h, kFlashBase);
        QCOMPARE(dnload(h.h, 2, ones), 64);
        getStatus(h.h);
        QCOMPARE(int(getStatus(h.h).status), int(DfuStatus::OK));
        QCOMPARE(dnload(h.h, 2, ones), 64);
        getStatus(h.h);
        s = getStatus(h.h);
        QCOMPARE(int(s.state), int(DfuState::dfuERROR));
        QCOMPARE(int(s.status), int(DfuStatus::errPROG));
    }

    // A plain device whose manifestation fails: dfuERROR with the status after the completion.
    void manifestationError()
    {
        DeviceSpec devdef = plainDfu(4096, true);
        devdef.faults.manifestationStatus = DfuStatus::errFIRMWARE;
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, devdef.dfu.vendor, devdef.dfu.product, h), 0);
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        QCOMPARE(dnload(h.h, 0, pattern(64)), 64);
        while (getStatus(h.h).state != uint8_t(DfuState::dfuDNLOAD_IDLE)) {
        }
        QCOMPARE(dnload(h.h, 1, {}), 0);
        DfuStatusReply s;
        do {
            s = getStatus(h.h);
        } while (s.state == uint8_t(DfuState::dfuMANIFEST_SYNC) ||
                 s.state == uint8_t(DfuState::dfuMANIFEST));
        QCOMPARE(int(s.state), int(DfuState::dfuERROR));
        QCOMPARE(int(s.status), int(DfuStatus::errFIRMWARE));
    }

    void stuckInBusy()
    {
        DeviceSpec devdef = stm32f4();
        devdef.faults.stuckBusy = true;
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase)), 5);
        for (int i = 0; i < 120; ++i) {
            DfuStatusReply s = getStatus(h.h);
            QCOMPARE(int(s.state), int(DfuState::dfuDNBUSY));
            QCOMPARE(s.pollMs, 0u);
        }
    }

    void startStates_data()
    {
        QTest::addColumn<DfuState>("state");
        QTest::addColumn<DfuStatus>("status");
        QTest::addColumn<bool>("sticks");
        QTest::newRow("dfuERROR") << DfuState::dfuERROR << DfuStatus::errUNKNOWN << false;
        QTest::newRow("dfuDNLOAD-IDLE") << DfuState::dfuDNLOAD_IDLE << DfuStatus::OK << false;
        QTest::newRow("dfuERROR sticks") << DfuState::dfuERROR << DfuStatus::errUNKNOWN << true;
        QTest::newRow("dfuUPLOAD-IDLE sticks") << DfuState::dfuUPLOAD_IDLE << DfuStatus::OK << true;
    }
    void startStates()
    {
        QFETCH(DfuState, state);
        QFETCH(DfuStatus, status);
        QFETCH(bool, sticks);
        DeviceSpec devdef = stm32f4();
        devdef.startState = state;
        devdef.startStatus = status;
        devdef.faults.stateSticks = sticks;
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        DfuStatusReply s = getStatus(h.h);
        QCOMPARE(int(s.state), int(state));
        QCOMPARE(int(s.status), int(status));
        // A sticking device takes the request every time, and stays where it was.
        for (int round = 0; round < (sticks ? 3 : 1); ++round) {
            QCOMPARE(request(h.h, state == DfuState::dfuERROR ? DFU_CLRSTATUS : DFU_ABORT), 0);
            s = getStatus(h.h);
            QCOMPARE(int(s.state), int(sticks ? state : DfuState::dfuIDLE));
            QCOMPARE(int(s.status), int(sticks ? status : DfuStatus::OK));
        }
    }

    void interfaceAndResetFailures()
    {
        DeviceSpec devdef = stm32f4();
        devdef.startState = DfuState::dfuERROR;
        devdef.faults.failClaim = Burst{0, 1};
        devdef.faults.failSetInterface = Burst{1, 1};
        devdef.faults.failReset = true;
        SimDevice &dev = bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0xDF11, h), 0);
        // As the kernel answers: EBUSY for a claim, EIO otherwise, in libusb's words.
        QCOMPARE(libusb_claim_interface(h.h, 0), int(LIBUSB_ERROR_BUSY));
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        QCOMPARE(libusb_set_interface_alt_setting(h.h, 0, 0), 0);
        QCOMPARE(libusb_set_interface_alt_setting(h.h, 0, 1), int(LIBUSB_ERROR_OTHER));
        QCOMPARE(libusb_set_interface_alt_setting(h.h, 0, 1), 0);
        QCOMPARE(int(dev.requests().back().setup.wValue), 1);
        // A failed reset changes nothing: the device stays on the bus, still in dfuERROR.
        QCOMPARE(libusb_reset_device(h.h), int(LIBUSB_ERROR_OTHER));
        QVERIFY(dev.present());
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuERROR));
        QCOMPARE(describe(dev.requests()[dev.requests().size() - 2]).substr(0, 5),
                 std::string("RESET"));
    }

    void runtimeStates_data()
    {
        QTest::addColumn<DfuState>("state");
        QTest::newRow("dfuIDLE") << DfuState::dfuIDLE;
        QTest::newRow("dfuERROR") << DfuState::dfuERROR;
        QTest::newRow("appIDLE") << DfuState::appIDLE;
    }
    void runtimeStates()
    {
        QFETCH(DfuState, state);
        DeviceSpec devdef = withRuntime(stm32f4(), kApp, true);
        devdef.runtimeStartState = state;
        devdef.runtimeStartStatus =
            state == DfuState::dfuERROR ? DfuStatus::errUNKNOWN : DfuStatus::OK;
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0x5740, h), 0);
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        DfuStatusReply s = getStatus(h.h);
        QCOMPARE(int(s.state), int(state));
        QCOMPARE(int(s.status), int(devdef.runtimeStartStatus));
        // Only an error can be cleared; otherwise CLRSTATUS is stalled.
        QCOMPARE(request(h.h, DFU_CLRSTATUS),
                 state == DfuState::dfuERROR ? 0 : int(LIBUSB_ERROR_PIPE));
        s = getStatus(h.h);
        QCOMPARE(int(s.state), int(state == DfuState::dfuERROR ? DfuState::dfuIDLE : state));
        QCOMPARE(int(s.status), int(DfuStatus::OK));
    }

    void openFailure_data()
    {
        QTest::addColumn<OpenFailure>("failure");
        QTest::addColumn<int>("error");
        QTest::newRow("node missing") << OpenFailure::NoDevice << int(LIBUSB_ERROR_NO_DEVICE);
        QTest::newRow("node unusable") << OpenFailure::Io << int(LIBUSB_ERROR_IO);
    }
    void openFailure()
    {
        QFETCH(OpenFailure, failure);
        QFETCH(int, error);
        DeviceSpec devdef = stm32f4();
        devdef.faults.openFailure = failure;
        bed->add(devdef);
        UsbContext usb;
        QCOMPARE(countDevices(usb.ctx, 0x0483, 0xDF11), 1); // listed, but cannot be opened
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0xDF11, h), error);
    }

    void severalDevices()
    {
        SimDevice &a = bed->add(stm32f4());
        SimDevice &b = bed->add(stm32f4());
        SimDevice &c = bed->add(plainDfu());
        QVERIFY(a.deviceAddress() != b.deviceAddress());
        UsbContext usb;
        QCOMPARE(countDevices(usb.ctx, 0x0483, 0xDF11), 2);
        QCOMPARE(countDevices(usb.ctx, 0x1209, 0xDF11), 1);
        // A request to one changes only that one.
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(usb.ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_device_address(list[i]) != b.deviceAddress())
                continue;
            UsbHandle h;
            QCOMPARE(libusb_open(list[i], &h.h), 0);
            QCOMPARE(request(h.h, DFU_CLRSTATUS), int(LIBUSB_ERROR_PIPE));
        }
        libusb_free_device_list(list, 1);
        QCOMPARE(b.state(), DfuState::dfuERROR);
        QCOMPARE(a.state(), DfuState::dfuIDLE);
        QVERIFY(a.requests().empty());
        QVERIFY(c.requests().empty());
        bed->remove(b);
        QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 1));
    }

    void runtimeDetach_data()
    {
        QTest::addColumn<bool>("willDetach");
        QTest::newRow("detaches by itself") << true;
        QTest::newRow("needs a reset") << false;
    }
    void runtimeDetach()
    {
        QFETCH(bool, willDetach);
        SimDevice &dev = bed->add(withRuntime(stm32f4(), kApp, willDetach));
        UsbContext usb;
        QCOMPARE(countDevices(usb.ctx, 0x0483, 0xDF11), 0);
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0x5740, h), 0);
        libusb_device *d = libusb_get_device(h.h);
        libusb_config_descriptor *cfg = nullptr;
        QCOMPARE(libusb_get_active_config_descriptor(d, &cfg), 0);
        QCOMPARE(int(cfg->interface[0].altsetting[0].bInterfaceProtocol), 1); // run-time
        QCOMPARE(int(cfg->interface[0].altsetting[0].extra[2]) & ATTR_WILL_DETACH,
                 willDetach ? int(ATTR_WILL_DETACH) : 0);
        libusb_free_config_descriptor(cfg);
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::appIDLE));
        QCOMPARE(request(h.h, DFU_DETACH, 1000), 0);
        if (!willDetach) {
            QCOMPARE(int(getStatus(h.h).state), int(DfuState::appDETACH));
            QCOMPARE(libusb_reset_device(h.h), int(LIBUSB_ERROR_NOT_FOUND));
        }
        h.close();
        // Back on the bus in DFU mode, under its DFU identity, seen by the same context.
        QVERIFY(waitCount(usb.ctx, 0x0483, 0x5740, 0));
        QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 1));
        QCOMPARE(dev.mode(), Mode::Bootloader);
        UsbHandle again;
        openDfu(usb.ctx, again);
        QCOMPARE(int(getStatus(again.h).state), int(DfuState::dfuIDLE));
    }

    void runtimeWithoutGetStatus()
    {
        DeviceSpec devdef = withRuntime(stm32f4(), kApp, true);
        devdef.faults.stallRuntimeGetStatus = true;
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0x5740, h), 0);
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        QCOMPARE(getStatus(h.h).result, int(LIBUSB_ERROR_PIPE));
    }

    void runtimeStatusBusError()
    {
        DeviceSpec devdef = withRuntime(stm32f4(), kApp, true);
        devdef.faults.runtimeGetStatusIo = true;
        SimDevice &dev = bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0x5740, h), 0);
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        QCOMPARE(getStatus(h.h).result, int(LIBUSB_ERROR_IO));
        QCOMPARE(getStatus(h.h).result, int(LIBUSB_ERROR_IO));
        QCOMPARE(int(dev.state()), int(DfuState::appIDLE));
        QCOMPARE(request(h.h, DFU_DETACH, 1000), 0); // the rest of the interface still works
    }

    void descriptorOddities_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("served");
        QTest::newRow("9 bytes") << 9 << true;
        QTest::newRow("7 bytes") << 7 << false;
        QTest::newRow("6 bytes") << 6 << false;
        QTest::newRow("none, answers the request") << 0 << true;
        QTest::newRow("none, stalls the request") << 0 << false;
    }
    void descriptorOddities()
    {
        QFETCH(int, length);
        QFETCH(bool, served);
        DeviceSpec devdef = stm32f4();
        devdef.functional.length = static_cast<uint8_t>(length);
        devdef.functional.servedOnRequest = served;
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0xDF11, h), 0);
        libusb_config_descriptor *cfg = nullptr;
        QCOMPARE(libusb_get_active_config_descriptor(libusb_get_device(h.h), &cfg), 0);
        int extra = 0;
        for (int i = 0; i < cfg->interface[0].num_altsetting; ++i)
            extra += cfg->interface[0].altsetting[i].extra_length;
        QCOMPARE(extra, length);
        libusb_free_config_descriptor(cfg);
        uint8_t buf[9] = {};
        int r = libusb_control_transfer(h.h, 0x80, 6, 0x2100, 0, buf, 9, 1000);
        QCOMPARE(r, served ? 9 : int(LIBUSB_ERROR_PIPE));
    }

    void severalInterfacesAndProtocols_data()
    {
        QTest::addColumn<bool>("runtime");
        QTest::newRow("DFU mode") << false;
        QTest::newRow("run time") << true;
    }
    void severalInterfacesAndProtocols()
    {
        QFETCH(bool, runtime);
        DeviceSpec devdef = runtime ? withRuntime(stm32f4(), kApp, true) : stm32f4();
        devdef.otherInterfaces = {OtherInterface{0, 0x02, 0x02, 0x01, "Serial"},
                                  OtherInterface{1, 0x03, 0, 0, ""}};
        devdef.interfaceNumber = 2;
        devdef.dfuInterfaceProtocol = 0;
        devdef.runtimeInterfaceProtocol = 7;
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, runtime ? 0x5740 : 0xDF11, h), 0);
        libusb_config_descriptor *cfg = nullptr;
        QCOMPARE(libusb_get_active_config_descriptor(libusb_get_device(h.h), &cfg), 0);
        QCOMPARE(int(cfg->bNumInterfaces), 3);
        const libusb_interface_descriptor &serial = cfg->interface[0].altsetting[0];
        QCOMPARE(int(serial.bInterfaceNumber), 0);
        QCOMPARE(int(serial.bInterfaceClass), 2);
        QCOMPARE(int(serial.bInterfaceProtocol), 1);
        QVERIFY(serial.iInterface != 0);
        QCOMPARE(int(cfg->interface[1].altsetting[0].bInterfaceClass), 3);
        QCOMPARE(int(cfg->interface[1].altsetting[0].iInterface), 0);
        const libusb_interface &dfu = cfg->interface[2];
        QCOMPARE(dfu.num_altsetting, runtime ? 1 : 4);
        for (int a = 0; a < dfu.num_altsetting; ++a) {
            QCOMPARE(int(dfu.altsetting[a].bInterfaceNumber), 2);
            QCOMPARE(int(dfu.altsetting[a].bInterfaceClass), 0xFE);
            QCOMPARE(int(dfu.altsetting[a].bInterfaceProtocol), runtime ? 7 : 0);
        }
        // The functional descriptor follows the last DFU alternate setting.
        QCOMPARE(dfu.altsetting[dfu.num_altsetting - 1].extra_length, 9);
        libusb_free_config_descriptor(cfg);
        // The other interfaces can be claimed, but DFU requests go to the DFU interface only.
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        QCOMPARE(libusb_set_interface_alt_setting(h.h, 0, 0), 0);
        QCOMPARE(libusb_claim_interface(h.h, 2), 0);
        QCOMPARE(libusb_claim_interface(h.h, 3), int(LIBUSB_ERROR_NOT_FOUND));
        uint8_t buf[6];
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_GETSTATUS, 0, 0, buf, 6, 1000),
                 int(LIBUSB_ERROR_PIPE));
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_GETSTATUS, 0, 2, buf, 6, 1000), 6);
    }

    void lyingStringLength()
    {
        DeviceSpec devdef = stm32f4();
        devdef.dfu.serial = "0123456789";
        devdef.faults.stringLengthLie = 20;
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0xDF11, h), 0);
        libusb_device_descriptor dd;
        QCOMPARE(libusb_get_device_descriptor(libusb_get_device(h.h), &dd), 0);
        uint8_t buf[255] = {};
        int n = libusb_get_string_descriptor(h.h, dd.iSerialNumber, 0x0409, buf, sizeof buf);
        QCOMPARE(n, 22);           // what arrived
        QCOMPARE(int(buf[0]), 42); // what it claims
    }

    void nonAsciiSerial()
    {
        DeviceSpec devdef = stm32f4();
        devdef.dfu.serial = "Zähler-€1";
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0xDF11, h), 0);
        libusb_device_descriptor dd;
        QCOMPARE(libusb_get_device_descriptor(libusb_get_device(h.h), &dd), 0);
        uint8_t raw[255] = {};
        int n = libusb_get_string_descriptor(h.h, dd.iSerialNumber, 0x0409, raw, sizeof raw);
        QCOMPARE(n, 2 + 2 * 9);
        QCOMPARE(int(raw[2 + 2 * 7] | (raw[3 + 2 * 7] << 8)), 0x20AC); // the euro sign
        unsigned char text[64] = {};
        QCOMPARE(libusb_get_string_descriptor_ascii(h.h, dd.iSerialNumber, text, sizeof text), 9);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(text)), QByteArray("Z?hler-?1"));
    }

    void gd32Serial()
    {
        bed->add(gd32vf103("3CBJ"));
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x28E9, 0x0189, h), 0);
        libusb_device_descriptor dd;
        QCOMPARE(libusb_get_device_descriptor(libusb_get_device(h.h), &dd), 0);
        uint8_t buf[255] = {};
        int n = libusb_get_string_descriptor(h.h, dd.iSerialNumber, 0x0409, buf, sizeof buf);
        QCOMPARE(n, 6);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(buf + 2), 4), QByteArray("3CBJ"));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestFaults)
#include "test_faults.moc"
