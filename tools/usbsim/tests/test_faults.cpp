// Each fault of the stand-in in DFU mode, as libusb sees it: the error or status a real device
// gives (the run-time interface, descriptors and strings: test_interface_faults.cpp).
#include "test_main.h"
#include "usb_helpers.h"
#include "usbsim/presets.h"
#include "usbsim/testbed.h"

#include <QtTest>
#include <memory>

using namespace usbsim;
using namespace usbsim_test;

// Drives simulated DFU devices through libusb and checks return codes, status replies, the request
// log and the flash behind them. A test fills in a DeviceSpec with its faults, hands it to
// bed->add, opens the device through a UsbContext and UsbHandle, then sends raw requests. Download
// commands and blocks take effect through status polls: normally the first getStatus reports
// dfuDNBUSY and the second the outcome, so many calls come in pairs with the first result dropped.
// SimDevice gives the view from inside, to compare with what the host was told.
Q_DECLARE_METATYPE(usbsim::DfuState)
Q_DECLARE_METATYPE(usbsim::DfuStatus)
Q_DECLARE_METATYPE(usbsim::OpenFailure)

namespace {

// SET_ADDRESS to the flash, then status polls until idle.
void setAddress(libusb_device_handle *h, uint32_t address)
{
    // Block 0 carries a command instead of data: the byte 0x21 and a four-byte address, hence 5
    // bytes sent. A failed QCOMPARE returns from this helper only; the calling test goes on from
    // its next line.
    QCOMPARE(dnload(h, 0, dfuseCommand(0x21, address)), 5);
    QCOMPARE(int(getStatus(h).state), int(DfuState::dfuDNBUSY));
    QCOMPARE(int(getStatus(h).state), int(DfuState::dfuDNLOAD_IDLE));
}

} // namespace

class TestFaults : public QObject, private FreshTestbed
{
    Q_OBJECT

private slots:
    // QTest runs this before each test function and each data row, so fault counts, flash contents
    // and request logs start afresh.
    void init() { newTestbed(); }
    // Runs once the test function has returned, so its local handle and context are closed before
    // the testbed goes.
    void cleanup() { bed.reset(); }

    void stalledAndShortStatus()
    {
        DeviceSpec devdef = stm32f4();
        // Burst{1, 3} lets one request through and then hits three. Both bursts count the same
        // status requests, stalled ones included: the 1st is whole, the 2nd to 4th stall, the 5th
        // is whole, the 6th is short (Burst{5, 1}) and the 7th is whole again.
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
        // The first data block succeeds and the next one fails. The erase and SET_ADDRESS sent
        // before it do not use up the count, or block 2 below would already report the error.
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
        // Data blocks are numbered from 2: block 2 lands at the set address and block 3 one
        // transfer size further, here kFlashBase + 2048.
        QCOMPARE(dnload(h.h, 2, pattern(2048)), 2048);
        getStatus(h.h);
        QCOMPARE(int(getStatus(h.h).status), 0);
        // The transfer itself still succeeds in full; the error shows only in the status polls
        // that follow.
        QCOMPARE(dnload(h.h, 3, pattern(2048, 5)), 2048);
        getStatus(h.h);
        DfuStatusReply s = getStatus(h.h);
        QCOMPARE(int(s.state), int(DfuState::dfuERROR));
        QCOMPARE(int(s.status), int(DfuStatus::errVERIFY));
        // The failing block left nothing behind: its range is still erased.
        QCOMPARE(dev.read(kFlashBase + 2048, 4), std::vector<uint8_t>(4, 0xFF));
    }

    void disconnectAfterBlocks()
    {
        DeviceSpec devdef = stm32f4();
        // Uploads count as blocks here: blocks 2 and 3 are read in full and the request for block
        // 4 breaks.
        devdef.faults.disconnectAfterBlocks = 2;
        SimDevice &dev = bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        openDfu(usb.ctx, h);
        setAddress(h.h, kFlashBase);
        // SET_ADDRESS leaves the device in dfuDNLOAD_IDLE; an upload can only start from dfuIDLE,
        // so abort first.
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
        // With zero timing the device may be back before the host's list is ever seen empty, so
        // its presence is accepted as well.
        QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 0) || dev.present());
        // The handle belongs to the enumeration that ended, so it stays dead even if the device
        // has already returned.
        QCOMPARE(libusb_release_interface(h.h, 0), int(LIBUSB_ERROR_NO_DEVICE));
        // It re-enumerates (at once under the zero timing) as a boot loader again, and only
        // the first broken transfer reached it.
        QVERIFY(dev.waitPresent(true));
        QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 1));
        int uploads = 0;
        for (const LoggedRequest &r : dev.requests())
            uploads += r.setup.bRequest == DFU_UPLOAD && r.kind == LoggedRequest::Kind::Control;
        // Blocks 2 and 3, and the broken request for block 4.
        QCOMPARE(uploads, 3);
    }

    // Falling off after so many download blocks (reads do not count) or so many erases
    // (SET_ADDRESS does not count): the next one breaks on the wire.
    void disconnectAfterDownloadBlocksOrErases()
    {
        {
            DeviceSpec devdef = stm32f4();
            // Each half of this test has its own device, context and handle, and removes the
            // device at its end.
            devdef.faults.disconnectAfterDownloadBlocks = 1;
            SimDevice &dev = bed->add(devdef);
            UsbContext usb;
            UsbHandle h;
            openDfu(usb.ctx, h);
            setAddress(h.h, kFlashBase);
            QCOMPARE(request(h.h, DFU_ABORT), 0);
            std::vector<uint8_t> buf(2048);
            // Two reads, more than the limit of one, show that uploads leave the download count
            // alone.
            for (uint16_t block : {2, 3})
                QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, block, 0, buf.data(), 2048,
                                                 1000),
                         2048);
            QCOMPARE(request(h.h, DFU_ABORT), 0);
            // Erases the whole first 16 KiB sector, so the second block's range at +2048 is blank
            // too and the check at the end can tell that nothing was written there.
            QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase)), 5);
            getStatus(h.h);
            getStatus(h.h);
            setAddress(h.h, kFlashBase);
            // Zeros differ from erased flash in every bit, so a block that was written cannot be
            // mistaken for one that was not.
            const std::vector<uint8_t> data(2048, 0x00);
            QCOMPARE(dnload(h.h, 2, data), 2048);
            getStatus(h.h);
            getStatus(h.h);
            setAddress(h.h, kFlashBase + 2048);
            // Block 2 again, but the address has moved, so this would go to kFlashBase + 2048. It
            // is the second data block and breaks on the wire.
            QCOMPARE(dnload(h.h, 2, data), int(LIBUSB_ERROR_IO));
            QCOMPARE(dev.read(kFlashBase, 2048), data);
            QCOMPARE(dev.read(kFlashBase + 2048, 4), std::vector<uint8_t>(4, 0xFF));
            QVERIFY(dev.waitPresent(true)); // back as a boot loader
            // Leaves the bus empty for the second half, which adds a device of the same kind.
            bed->remove(dev);
        }
        {
            DeviceSpec devdef = stm32f4();
            devdef.faults.disconnectAfterErases = 1;
            SimDevice &dev = bed->add(devdef);
            // Marks the second sector, so that an erase that took place in spite of the bus error
            // would show.
            dev.write(kFlashBase + 0x4000, std::vector<uint8_t>(4, 0x12));
            UsbContext usb;
            UsbHandle h;
            openDfu(usb.ctx, h);
            QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase)), 5);
            getStatus(h.h);
            getStatus(h.h);
            // Goes through after the one allowed erase, which shows that SET_ADDRESS is not
            // counted as another.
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
        // Bits 7 and 0 of this one byte stay at 1, so programming 0x00 there leaves 0x81.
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
        // The simulated flash was read directly above; now the same bytes are fetched over USB.
        // The address is set first and the abort follows, because the upload has to start from
        // dfuIDLE.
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
        // The first sector gets the same old bytes and serves as the comparison: it erases
        // properly, while the faulty one only says so.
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
        // Each old byte keeps only the low bits that both values have: 0x35 programmed with 0x0F
        // would read 0x05.
        std::vector<uint8_t> anded = old;
        for (uint8_t &b : anded)
            b &= 0x0F;
        QCOMPARE(dev.read(kFlashBase + 0x4000, 64), anded);
        // Other pages still refuse programming over bytes that are not erased.
        setAddress(h.h, kFlashBase);
        QCOMPARE(dnload(h.h, 2, ones), 64);
        getStatus(h.h);
        QCOMPARE(int(getStatus(h.h).status), int(DfuStatus::OK));
        // The same data once more, without an erase between. The bytes now hold 0x0F instead of
        // 0xFF, so even an identical write is refused with errPROG.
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
        // A plain DFU device has no address commands, so block 0 is already firmware data.
        QCOMPARE(dnload(h.h, 0, pattern(64)), 64);
        while (getStatus(h.h).state != uint8_t(DfuState::dfuDNLOAD_IDLE)) {
        }
        // An empty download ends the transfer and starts manifestation.
        QCOMPARE(dnload(h.h, 1, {}), 0);
        DfuStatusReply s;
        do {
            // Polls through both manifestation states and stops at the first other one, whose
            // reply carries the status to check.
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
        // A healthy command is done by the second poll; this one is still busy after 120. The poll
        // time is 0, so the loop need not sleep.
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
        // Whether the device accepts the request that should leave the state but does not move.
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
        // The first status must show the configured state untouched, so opening the device must
        // not have cleared it.
        DfuStatusReply s = getStatus(h.h);
        QCOMPARE(int(s.state), int(state));
        QCOMPARE(int(s.status), int(status));
        // A sticking device takes the request every time, and stays where it was.
        for (int round = 0; round < (sticks ? 3 : 1); ++round) {
            // dfuERROR is left by DFU_CLRSTATUS, the other states by DFU_ABORT. In the row
            // "dfuUPLOAD-IDLE sticks" the abort returns 0 three times and each status still says
            // dfuUPLOAD_IDLE; without sticking, one round ends in dfuIDLE with OK.
            QCOMPARE(request(h.h, state == DfuState::dfuERROR ? DFU_CLRSTATUS : DFU_ABORT), 0);
            s = getStatus(h.h);
            QCOMPARE(int(s.state), int(sticks ? state : DfuState::dfuIDLE));
            QCOMPARE(int(s.status), int(sticks ? status : DfuStatus::OK));
        }
    }

    void interfaceAndResetFailures()
    {
        DeviceSpec devdef = stm32f4();
        // Starting in dfuERROR gives the failed reset something to leave unchanged.
        devdef.startState = DfuState::dfuERROR;
        // The first claim fails and the second works. Burst{1, 1} for the alternate setting passes
        // the first call, fails the second and passes the third.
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
        // For this request wValue is the alternate setting, so the newest log entry is the call
        // that succeeded.
        QCOMPARE(int(dev.requests().back().setup.wValue), 1);
        // A failed reset changes nothing: the device stays on the bus, still in dfuERROR.
        QCOMPARE(libusb_reset_device(h.h), int(LIBUSB_ERROR_OTHER));
        QVERIFY(dev.present());
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuERROR));
        // The status request just above is the last entry, so the reset is the one before it: it
        // is logged although it failed.
        QCOMPARE(describe(dev.requests()[dev.requests().size() - 2]).substr(0, 5),
                 std::string("RESET"));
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
        // Libusb can list a device without opening its node, so the fault must not hide it here.
        QCOMPARE(countDevices(usb.ctx, 0x0483, 0xDF11), 1); // listed, but cannot be opened
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0xDF11, h), error);
    }

    void severalDevices()
    {
        SimDevice &a = bed->add(stm32f4());
        SimDevice &b = bed->add(stm32f4());
        SimDevice &c = bed->add(plainDfu());
        // Two of the devices share vendor and product IDs, so the address is what picks out b in
        // the list below.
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
            // DFU_CLRSTATUS is not valid in dfuIDLE: the device stalls and goes to dfuERROR, a
            // change that is easy to see on b and must not appear on a.
            QCOMPARE(request(h.h, DFU_CLRSTATUS), int(LIBUSB_ERROR_PIPE));
        }
        libusb_free_device_list(list, 1);
        QCOMPARE(b.state(), DfuState::dfuERROR);
        QCOMPARE(a.state(), DfuState::dfuIDLE);
        // Being listed leaves no trace in the log, so an empty one means that no request went
        // astray.
        QVERIFY(a.requests().empty());
        QVERIFY(c.requests().empty());
        bed->remove(b);
        // Only a is left with these IDs; the plain device has another vendor.
        QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 1));
    }

};

// Declared by hand so that the macro below can take it; the name and parameters must match the
// definition there, or the program does not link.
int run_TestInterfaceFaults(int argc, char **argv); // test_interface_faults.cpp
TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestFaults, run_TestInterfaceFaults)
#include "test_faults.moc"
