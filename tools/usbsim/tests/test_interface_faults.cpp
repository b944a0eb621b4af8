// The stand-in's run-time interface, descriptors and strings as libusb sees them, odd ones
// included: what a host finds before it talks DFU (one program with test_faults.cpp).
#include "test_main.h"
#include "usb_helpers.h"
#include "usbsim/presets.h"
#include "usbsim/testbed.h"

#include <QtTest>

using namespace usbsim;
using namespace usbsim_test;

// Checks over real libusb calls what a simulated DFU device presents to a host: run-time states,
// the detach into DFU mode, descriptors and strings. Each test puts a preset device on the bed, in
// most cases after changing options in its DeviceSpec, then opens it by vendor and product ID and
// compares the answers. The bed is the state a test's steps share, and it is made anew for each
// data row, so no row depends on another. The metatype declaration lets DfuState be a column of a
// test table.
Q_DECLARE_METATYPE(usbsim::DfuState)

namespace {

// Product 0x5740 differs from the 0xDF11 of DFU mode, so looking for a product ID is enough to
// tell which mode the device is in.
const Identity kApp{0x0483, 0x5740, 0x0200, "Tovra", "Controller", "A1"};

} // namespace

class TestInterfaceFaults : public QObject, private FreshTestbed
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around every data row. A test's UsbContext and UsbHandle
    // are locals, so they are destroyed before cleanup() drops the bed, even when a failed
    // QCOMPARE returns early.
    void init() { newTestbed(); }
    void cleanup() { bed.reset(); }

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
        // The error state gets a status other than OK so that the clearing below is visible in
        // both fields.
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
        // A stalled CLRSTATUS must change nothing: appIDLE stays appIDLE. A successful one takes
        // dfuERROR with errUNKNOWN to dfuIDLE with OK, not to appIDLE, although the device is
        // still under its run-time identity.
        s = getStatus(h.h);
        QCOMPARE(int(s.state), int(state == DfuState::dfuERROR ? DfuState::dfuIDLE : state));
        QCOMPARE(int(s.status), int(DfuStatus::OK));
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
        // With no DFU device present at the start, finding one later through this context proves
        // that it noticed the re-enumeration.
        QCOMPARE(countDevices(usb.ctx, 0x0483, 0xDF11), 0);
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0x5740, h), 0);
        libusb_device *d = libusb_get_device(h.h);
        libusb_config_descriptor *cfg = nullptr;
        QCOMPARE(libusb_get_active_config_descriptor(d, &cfg), 0);
        QCOMPARE(int(cfg->interface[0].altsetting[0].bInterfaceProtocol), 1); // run-time
        // The extra bytes hold the DFU functional descriptor: length, type, then the attributes at
        // index 2. Masking leaves only the will-detach bit, so other attributes do not matter
        // here.
        QCOMPARE(int(cfg->interface[0].altsetting[0].extra[2]) & ATTR_WILL_DETACH,
                 willDetach ? int(ATTR_WILL_DETACH) : 0);
        libusb_free_config_descriptor(cfg);
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::appIDLE));
        QCOMPARE(request(h.h, DFU_DETACH, 1000), 0);
        // Only the device that needs a reset is asked for its state again; the other may leave the
        // bus by itself after the request.
        if (!willDetach) {
            QCOMPARE(int(getStatus(h.h).state), int(DfuState::appDETACH));
            // NOT_FOUND is the expected outcome: libusb returns it when the reset made the device
            // enumerate anew, which leaves this handle stale.
            QCOMPARE(libusb_reset_device(h.h), int(LIBUSB_ERROR_NOT_FOUND));
        }
        h.close();
        // Back on the bus in DFU mode, under its DFU identity, seen by the same context.
        QVERIFY(waitCount(usb.ctx, 0x0483, 0x5740, 0));
        QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 1));
        QCOMPARE(dev.mode(), Mode::Bootloader);
        // The old handle belonged to the run-time device, so DFU mode needs a new one. The
        // SimDevice reference, in contrast, stays the same across the change.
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
        // The stall shows up in the reply's result field; opening and claiming are unaffected.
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
        // Asking twice shows that the fault persists instead of failing just once.
        QCOMPARE(getStatus(h.h).result, int(LIBUSB_ERROR_IO));
        // GETSTATUS cannot report the state here, so it is read from the model: the failed
        // requests must not have moved it.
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
    // The two columns are independent paths to the same descriptor: length is what the
    // configuration carries, served is whether a direct request for it is answered. With length 0
    // and served true, the configuration shows nothing, yet the request returns 9 bytes.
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
        // libusb attaches extra bytes to the alternate setting they follow. Summing over the
        // settings finds the descriptor wherever it sits, and would also expose a repeated one, as
        // 18 instead of 9 for two copies.
        for (int i = 0; i < cfg->interface[0].num_altsetting; ++i)
            extra += cfg->interface[0].altsetting[i].extra_length;
        QCOMPARE(extra, length);
        libusb_free_config_descriptor(cfg);
        uint8_t buf[9] = {};
        // A standard GET_DESCRIPTOR: the high byte of 0x2100 is the DFU functional type, the low
        // byte index 0.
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
        // Both protocols are set in both rows, with different values, so the loop below also
        // proves that the current mode picks the right one.
        devdef.dfuInterfaceProtocol = 0;
        devdef.runtimeInterfaceProtocol = 7;
        bed->add(devdef);
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, runtime ? 0x5740 : 0xDF11, h), 0);
        libusb_config_descriptor *cfg = nullptr;
        QCOMPARE(libusb_get_active_config_descriptor(libusb_get_device(h.h), &cfg), 0);
        QCOMPARE(int(cfg->bNumInterfaces), 3);
        // This reference, like dfu below, points into cfg and must not be used once cfg is freed.
        const libusb_interface_descriptor &serial = cfg->interface[0].altsetting[0];
        QCOMPARE(int(serial.bInterfaceNumber), 0);
        QCOMPARE(int(serial.bInterfaceClass), 2);
        QCOMPARE(int(serial.bInterfaceProtocol), 1);
        // In USB, string index 0 means that there is no string.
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
        // Interfaces are numbered 0 to 2, so 3 is the first that does not exist.
        QCOMPARE(libusb_claim_interface(h.h, 3), int(LIBUSB_ERROR_NOT_FOUND));
        uint8_t buf[6];
        // Interfaces 0 and 2 are both claimed by now, so the two transfers differ only in wIndex,
        // the interface addressed: 0 stalls, 2 returns the six status bytes.
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_GETSTATUS, 0, 0, buf, 6, 1000),
                 int(LIBUSB_ERROR_PIPE));
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_GETSTATUS, 0, 2, buf, 6, 1000), 6);
    }

    void lyingStringLength()
    {
        DeviceSpec devdef = stm32f4();
        devdef.dfu.serial = "0123456789";
        // Ten characters make a descriptor of 2 + 2 * 10 = 22 bytes. The fault adds 20 to the
        // length byte alone, which then claims 42 while 22 bytes arrive.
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
        // The nine characters count as UTF-16 units of two bytes each after the two-byte header,
        // so 20 bytes in all, however many bytes they take in UTF-8.
        QCOMPARE(n, 2 + 2 * 9);
        // The euro sign is character 7, at bytes 16 and 17, low byte first: 0xAC, then 0x20.
        QCOMPARE(int(raw[2 + 2 * 7] | (raw[3 + 2 * 7] << 8)), 0x20AC); // the euro sign
        unsigned char text[64] = {};
        // libusb's ASCII conversion puts one question mark for each non-ASCII unit, so the length
        // stays 9.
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
        // The serial is sent as four plain bytes after the two-byte header; as UTF-16 it would
        // take 10 bytes instead of 6.
        QCOMPARE(n, 6);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(buf + 2), 4), QByteArray("3CBJ"));
    }
};

TOVRA_TEST_CLASS_RUNNER(TestInterfaceFaults)
#include "test_interface_faults.moc"
