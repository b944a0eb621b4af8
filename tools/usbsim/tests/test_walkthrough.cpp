// A libusb program walks the simulated devices through what a DFU host does.
#include "test_main.h"
#include "usb_helpers.h"
#include "usbsim/presets.h"
#include "usbsim/testbed.h"

#include <QtTest>
#include <memory>

using namespace usbsim;
using namespace usbsim_test;

namespace {

// One row of the wanted request log. The type, request, value and length count only for control
// transfers; for a claim or a set-interface row they are fillers, and compareTraffic ignores them.
struct Expected
{
    LoggedRequest::Kind kind;
    uint8_t type;
    uint8_t request;
    uint16_t value;
    uint16_t length;
    Outcome outcome;
};

// Compares the DFU traffic of the log with the table; prints both sides on a mismatch.
void compareTraffic(const std::vector<LoggedRequest> &log, const std::vector<Expected> &want)
{
    // Keeps each entry that is not a control transfer, and the control transfers of class type:
    // 0x21 and 0xA1 both give 0x20 under the mask 0x60, while a standard request such as 0x80
    // gives 0 and is dropped. So descriptor reads need no rows. The pointers lead into the
    // caller's log and are good only as long as it lives.
    std::vector<const LoggedRequest *> got;
    for (const LoggedRequest &r : log)
        if (r.kind != LoggedRequest::Kind::Control || (r.setup.bmRequestType & 0x60) == 0x20)
            got.push_back(&r);
    // The sizes are compared first, which keeps want[i] in range below; the loop then stops at the
    // first row that differs.
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i) {
        const LoggedRequest &g = *got[i];
        const Expected &w = want[i];
        same = g.kind == w.kind && g.outcome == w.outcome &&
               (w.kind != LoggedRequest::Kind::Control ||
                (g.setup.bmRequestType == w.type && g.setup.bRequest == w.request &&
                 g.setup.wValue == w.value && g.setup.wLength == w.length));
    }
    if (!same) {
        QString text = "received:\n";
        for (const LoggedRequest *g : got)
            text += "  " + QString::fromStdString(describe(*g)) + "\n";
        text += "expected:\n";
        for (const Expected &w : want) {
            // The wanted row becomes a LoggedRequest so that describe() prints both sides in the
            // same form. The table has no column for the device state, so that part of an expected
            // line is only the default and tells nothing about the mismatch.
            LoggedRequest e;
            e.kind = w.kind;
            e.setup = Setup{w.type, w.request, w.value, 0, w.length};
            e.outcome = w.outcome;
            text += "  " + QString::fromStdString(describe(e)) + "\n";
        }
        // QFAIL returns from this helper only, not from the test that called it, so a caller
        // should have nothing after the call that relies on a match.
        QFAIL(qPrintable(text));
    }
}

constexpr auto C = LoggedRequest::Kind::Control;

// Gives an empty string both for a libusb error, which is negative, and for an empty descriptor,
// so a failed read shows up as a mismatch in the caller's comparison.
std::string asciiString(libusb_device_handle *h, uint8_t index)
{
    // A string descriptor is at most 255 bytes long, two of them header and the rest UTF-16, so
    // 126 characters at most and the buffer cannot cut one short.
    unsigned char buf[256] = {};
    int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
    return n > 0 ? std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n))
                 : std::string();
}

} // namespace

// Each test function, and each data row of one, runs on a testbed of its own, so the device logs
// and the bus addresses of one case cannot leak into the next.
class TestWalkthrough : public QObject, private FreshTestbed
{
    Q_OBJECT

private slots:
    void init() { newTestbed(); }
    // Runs after a failed check too. By then the test's own handle and context have been
    // destroyed, so the host side closes before the devices go.
    void cleanup() { bed.reset(); }

    // One long DfuSe session whose steps build on each other: the state, the address pointer and
    // the flash contents left by one step are what the next starts from. The table at the end
    // lists the class requests in order, so a request added or moved here needs its row changed as
    // well.
    void dfuseDevice()
    {
        SimDevice &dev = bed->add(stm32f4(64));
        UsbContext usb;

        // Enumerate and read the descriptors as libusb parses them.
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(usb.ctx, &list);
        QCOMPARE(n, ssize_t(1));
        libusb_device_descriptor dd;
        QCOMPARE(libusb_get_device_descriptor(list[0], &dd), 0);
        QCOMPARE(int(dd.idVendor), 0x0483);
        QCOMPARE(int(dd.idProduct), 0xDF11);
        QCOMPARE(int(dd.bMaxPacketSize0), 64);
        QCOMPARE(int(libusb_get_device_address(list[0])), dev.deviceAddress());
        libusb_config_descriptor *cfg = nullptr;
        QCOMPARE(libusb_get_config_descriptor(list[0], 0, &cfg), 0);
        QCOMPARE(int(cfg->bNumInterfaces), 1);
        const libusb_interface &intf = cfg->interface[0];
        QCOMPARE(intf.num_altsetting, 4);
        // The last of the four alternate settings carries the functional descriptor in its extra
        // bytes. Class 0xFE, subclass 1 and protocol 2 mean a device already in DFU mode.
        const libusb_interface_descriptor &last = intf.altsetting[3];
        QCOMPARE(int(last.bInterfaceClass), 0xFE);
        QCOMPARE(int(last.bInterfaceSubClass), 1);
        QCOMPARE(int(last.bInterfaceProtocol), 2);
        QCOMPARE(last.extra_length, 9); // the DFU functional descriptor
        QCOMPARE(int(last.extra[1]), 0x21);
        // The transfer size is little-endian in bytes 5 and 6: 0x00 | (0x08 << 8) = 2048, the
        // largest data block used below.
        QCOMPARE(int(last.extra[5] | (last.extra[6] << 8)), 2048);
        // Copied out before the descriptor is freed, since intf and last point into that memory.
        const uint8_t flashName = intf.altsetting[0].iInterface;
        libusb_free_config_descriptor(cfg);

        UsbHandle h;
        QCOMPARE(libusb_open(list[0], &h.h), 0);
        // Drops the list's references too; the open handle holds its own reference to the device.
        libusb_free_device_list(list, 1);
        QCOMPARE(asciiString(h.h, dd.iManufacturer), std::string("STMicroelectronics"));
        QCOMPARE(asciiString(h.h, dd.iSerialNumber), std::string("3276387E3436"));
        QCOMPARE(asciiString(h.h, flashName), stm32f4FlashLayout(64));

        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        QCOMPARE(libusb_set_interface_alt_setting(h.h, 0, 0), 0);
        DfuStatusReply s = getStatus(h.h);
        QCOMPARE(s.result, 6);
        QCOMPARE(int(s.state), int(DfuState::dfuIDLE));

        // SET_ADDRESS and ERASE_PAGE: busy first, then idle.
        QCOMPARE(dnload(h.h, 0, dfuseCommand(0x21, kFlashBase)), 5);
        // The DNLOAD only hands over the command. The first status reports it as busy, the second
        // as finished, so each DfuSe command or data block costs two status requests and two rows
        // in the table.
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNBUSY));
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNLOAD_IDLE));
        // Written straight into the simulated flash and not over USB, so it adds no row to the
        // log. Without these zeros the check for 0xFF after the erase would pass on flash that was
        // blank anyway.
        dev.write(kFlashBase, std::vector<uint8_t>(16, 0x00)); // an old image there
        QCOMPARE(dnload(h.h, 0, dfuseCommand(0x41, kFlashBase)), 5);
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNBUSY));
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNLOAD_IDLE));
        QCOMPARE(dev.read(kFlashBase, 16), std::vector<uint8_t>(16, 0xFF));

        // A data block at the address pointer.
        std::vector<uint8_t> image = pattern(2048);
        // The leave at the end starts an application only if the flash begins with a sane vector
        // table. With the bare pattern there, the device would come back as a boot loader and the
        // last checks would fail.
        const std::vector<uint8_t> vectors = saneVectors(); // an application: it can start
        std::copy(vectors.begin(), vectors.end(), image.begin());
        QCOMPARE(dnload(h.h, 0, dfuseCommand(0x21, kFlashBase)), 5);
        // These two statuses take the device through dfuDNBUSY to dfuDNLOAD_IDLE, where it accepts
        // the next DNLOAD.
        getStatus(h.h);
        getStatus(h.h);
        // In DfuSe, block 0 carries commands and data starts at block 2: the target is the pointer
        // + (block - 2) * transfer size, so block 2 lands on kFlashBase itself and block 3 would
        // land 2048 bytes further.
        QCOMPARE(dnload(h.h, 2, image), 2048);
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNBUSY));
        s = getStatus(h.h);
        QCOMPARE(int(s.state), int(DfuState::dfuDNLOAD_IDLE));
        QCOMPARE(int(s.status), 0);

        // Read back by UPLOAD, from dfuIDLE.
        QCOMPARE(request(h.h, DFU_ABORT), 0);
        std::vector<uint8_t> back(2048);
        QCOMPARE(libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, 2, 0, back.data(), 2048, 1000),
                 2048);
        QCOMPARE(back, image);
        // A full block leaves the upload open, so the abort is needed to get back to dfuIDLE
        // before the next DNLOAD.
        QCOMPARE(request(h.h, DFU_ABORT), 0);

        // Programming over programmed bytes: the error status, then CLRSTATUS.
        QCOMPARE(dnload(h.h, 0, dfuseCommand(0x21, kFlashBase)), 5);
        getStatus(h.h);
        getStatus(h.h);
        QCOMPARE(dnload(h.h, 2, pattern(16, 0x33)), 16);
        // The DNLOAD itself succeeds and the first status still says busy; the programming error
        // appears only in the second. A host that stopped after one status would miss it.
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNBUSY));
        s = getStatus(h.h);
        QCOMPARE(int(s.state), int(DfuState::dfuERROR));
        QCOMPARE(int(s.status), int(DfuStatus::errPROG));
        // The refused write left the whole earlier image as it was, the vector table included, and
        // the leave below depends on that.
        QCOMPARE(dev.read(kFlashBase, 2048), image);
        QCOMPARE(request(h.h, DFU_CLRSTATUS), 0);
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuIDLE));
        // A request the state does not allow: stall, as libusb reports it.
        QCOMPARE(request(h.h, DFU_CLRSTATUS), int(LIBUSB_ERROR_PIPE));
        // The stall also put the device into dfuERROR, so it takes another CLRSTATUS, this time an
        // allowed one, to get out.
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuERROR));
        QCOMPARE(request(h.h, DFU_CLRSTATUS), 0);
        QCOMPARE(request(h.h, DFU_ABORT), 0);

        // Leave: the zero-length DNLOAD, one status in dfuMANIFEST, then it is gone.
        QCOMPARE(dnload(h.h, 2, {}), 0);
        // This status sets off the leave. The jump goes to the address pointer, still kFlashBase
        // from the last SET_ADDRESS, where the vector table lies.
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuMANIFEST));
        // Wait first: a device that is leaving may give other bus errors before libusb reports
        // LIBUSB_ERROR_NO_DEVICE, which the next line expects.
        QVERIFY(dev.waitPresent(false));
        QCOMPARE(getStatus(h.h).result, int(LIBUSB_ERROR_NO_DEVICE));
        QVERIFY(waitCount(usb.ctx, 0x0483, 0xDF11, 0));
        QCOMPARE(dev.mode(), Mode::Application);
        h.close();

        // Class requests to an interface: 0x21 from host to device, 0xA1 from device to host.
        const uint8_t O = 0x21, I = 0xA1;
        compareTraffic(dev.requests(),
                       {
                           {LoggedRequest::Kind::ClaimInterface, 0, 0, 0, 0, Outcome::Ok},
                           {LoggedRequest::Kind::SetInterface, 0, 0, 0, 0, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, O, DFU_DNLOAD, 0, 5, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, O, DFU_DNLOAD, 0, 5, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, O, DFU_DNLOAD, 0, 5, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, O, DFU_DNLOAD, 2, 2048, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, O, DFU_ABORT, 0, 0, Outcome::Ok},
                           {C, I, DFU_UPLOAD, 2, 2048, Outcome::Ok},
                           {C, O, DFU_ABORT, 0, 0, Outcome::Ok},
                           {C, O, DFU_DNLOAD, 0, 5, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, O, DFU_DNLOAD, 2, 16, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, O, DFU_CLRSTATUS, 0, 0, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, O, DFU_CLRSTATUS, 0, 0, Outcome::Stall},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                           {C, O, DFU_CLRSTATUS, 0, 0, Outcome::Ok},
                           {C, O, DFU_ABORT, 0, 0, Outcome::Ok},
                           {C, O, DFU_DNLOAD, 2, 0, Outcome::Ok},
                           {C, I, DFU_GETSTATUS, 0, 6, Outcome::Ok},
                       }); // what was sent after it left never reached it
    }

    // A device behind a hub: libusb gives its port path, and the hub is its parent.
    void portPathBehindHub()
    {
        DeviceSpec deep = stm32f4();
        // Root port 2, then port 3 of the hub plugged in there; on bus 1 that makes the sysfs name
        // 1-2.3.
        deep.ports = {2, 3};
        SimDevice &a = bed->add(deep);
        SimDevice &b = bed->add(plainDfu()); // the next free root port: 1
        QCOMPARE(QString::fromStdString(a.sysfsPath()).section('/', -1), QString("1-2.3"));
        UsbContext usb;
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(usb.ctx, &list);
        QCOMPARE(n, ssize_t(3)); // the two devices and the hub
        // The hub matches neither address and is passed over. The final count of 2 proves that
        // both devices were found, as the checks inside the loop would not run for a missing one.
        int seen = 0;
        for (ssize_t i = 0; i < n; ++i) {
            uint8_t ports[8];
            int count = libusb_get_port_numbers(list[i], ports, 8);
            // libusb returns a negative count on failure; clamped to 0 it gives an empty path,
            // which fails the comparison instead of forming a bad range.
            std::vector<int> path(ports, ports + std::max(count, 0));
            const int address = libusb_get_device_address(list[i]);
            if (address == a.deviceAddress()) {
                QCOMPARE(path, (std::vector<int>{2, 3}));
                libusb_device_descriptor hub;
                // The parent pointer is good only while the device list is held, so this has to
                // come before the list is freed.
                QVERIFY(libusb_get_parent(list[i]));
                QCOMPARE(libusb_get_device_descriptor(libusb_get_parent(list[i]), &hub), 0);
                QCOMPARE(int(hub.bDeviceClass), 9);
                ++seen;
            } else if (address == b.deviceAddress()) {
                QCOMPARE(path, std::vector<int>{1});
                ++seen;
            }
        }
        libusb_free_device_list(list, 1);
        QCOMPARE(seen, 2);
        bed->remove(a); // the hub goes with its last device
        QVERIFY(waitCount(usb.ctx, 0x05E3, 0x0608, 0));
    }

    // READ_UNPROTECT clears the flash and restarts the boot loader: off the bus, then back.
    void readUnprotect()
    {
        SimDevice &dev = bed->add(stm32f4(64));
        // Gives the mass erase something to remove, so that the 0xFF check further down means
        // something.
        dev.write(kFlashBase, pattern(4096));
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x0483, 0xDF11, h), 0);
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);
        QCOMPARE(dnload(h.h, 0, {0x92}), 1);
        // The first status accepts the command and starts the work; the second already finds the
        // device off the bus.
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNBUSY));
        QCOMPARE(getStatus(h.h).result, int(LIBUSB_ERROR_NO_DEVICE));
        h.close();
        QVERIFY(dev.waitPresent(true));
        QCOMPARE(dev.mode(), Mode::Bootloader);
        QCOMPARE(dev.read(kFlashBase, 4096), std::vector<uint8_t>(4096, 0xFF));
        // A new session, as a host starts one. (The old context may still list the old
        // enumeration for a moment: same identity, same address.)
        UsbContext fresh;
        UsbHandle again;
        QCOMPARE(openDevice(fresh.ctx, 0x0483, 0xDF11, again), 0);
        DfuStatusReply s = getStatus(again.h);
        QCOMPARE(s.result, 6);
        // dfuIDLE, not dfuDNBUSY: the restart left nothing of the old session's state.
        QCOMPARE(int(s.state), int(DfuState::dfuIDLE));
    }

    // Whole sessions, the flash file included, leave no file handle open behind them.
    // GLib and umockdev keep a few for the process's life (the first round opens those), and
    // umockdev's thread closes a connection's socket a moment after libusb closed the device.
    void releasesFileHandles()
    {
        // The rounds build testbeds of their own, so the fixture's is dropped first to keep its
        // handles out of the counts.
        bed.reset();
        QTemporaryDir dir;
        // Reading the directory opens a handle that is counted as well, but it is there in both
        // counts and cancels out.
        auto openFds = [] { return QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot).size(); };
        // Polls until the count has fallen to the target, for at most 200 x 5 ms, about a second,
        // and returns the last count either way.
        auto settled = [&](int target) {
            int n = openFds();
            for (int i = 0; i < 200 && n > target; ++i) {
                QThread::msleep(5);
                n = openFds();
            }
            return n;
        };
        int before = -1;
        for (int round = 0; round < 6; ++round) {
            // Taken after round 0 has opened the lasting handles, so rounds 1 to 5 must add
            // nothing: a leak of one handle per session would show as five.
            if (round == 1)
                before = openFds();
            // Declared before the context and the handle, and so destroyed after them at the end
            // of each round.
            Testbed local;
            DeviceSpec devdef = stm32f4();
            devdef.flashFile = dir.filePath("flash.bin").toStdString();
            SimDevice &dev = local.add(devdef);
            UsbContext usb;
            UsbHandle h;
            QCOMPARE(openDevice(usb.ctx, 0x0483, 0xDF11, h), 0);
            QCOMPARE(libusb_claim_interface(h.h, 0), 0);
            QCOMPARE(getStatus(h.h).result, 6);
            h.close();
            local.remove(dev);
        }
        const int after = settled(before);
        // Names what each open handle points to before the check fails, as the bare count would
        // not tell which one was left.
        if (after > before) {
            for (const QFileInfo &fi : QDir("/proc/self/fd").entryInfoList(QDir::NoDotAndDotDot))
                qWarning() << fi.fileName() << fi.symLinkTarget();
        }
        QVERIFY2(after <= before, qPrintable(QString("%1 open, %2 before").arg(after).arg(before)));
    }

    // Qt Test finds this by its name and runs plainDevice once for each row.
    void plainDevice_data()
    {
        QTest::addColumn<bool>("tolerant");
        QTest::newRow("manifestation tolerant") << true;
        QTest::newRow("manifestation, then wait for reset") << false;
    }
    // Downloads an image, lets the device manifest it, and then follows one of two ways: a
    // tolerant device is idle again and can be read back, the other waits for a bus reset and is
    // gone after it.
    void plainDevice()
    {
        QFETCH(bool, tolerant);
        SimDevice &dev = bed->add(plainDfu(8192, tolerant));
        UsbContext usb;
        UsbHandle h;
        QCOMPARE(openDevice(usb.ctx, 0x1209, 0xDF11, h), 0);
        QCOMPARE(libusb_claim_interface(h.h, 0), 0);

        const std::vector<uint8_t> image = pattern(3000);
        uint16_t block = 0;
        // 3000 bytes go out as blocks 0, 1 and 2 of 1024, 1024 and 952 bytes. Plain DFU numbers
        // blocks from 0 without a gap, and block ends at 3, the number the closing empty DNLOAD
        // uses.
        for (size_t off = 0; off < image.size(); off += 1024, ++block) {
            std::vector<uint8_t> chunk(image.begin() + off,
                                       image.begin() + std::min(image.size(), off + 1024));
            QCOMPARE(dnload(h.h, block, chunk), int(chunk.size()));
            // One status is enough here: this device goes straight to dfuDNLOAD_IDLE, without the
            // busy step of the DfuSe one.
            QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuDNLOAD_IDLE));
        }
        QCOMPARE(dnload(h.h, block, {}), 0);
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuMANIFEST));
        // The second status after the empty DNLOAD shows how the manifestation ended, and this is
        // where the two rows part.
        DfuStatusReply s = getStatus(h.h);
        QCOMPARE(dev.read(0, 3000), image);
        if (!tolerant) {
            QCOMPARE(int(s.state), int(DfuState::dfuMANIFEST_WAIT_RESET));
            // The reset starts the application, which is not on USB.
            QCOMPARE(libusb_reset_device(h.h), int(LIBUSB_ERROR_NOT_FOUND));
            QVERIFY(dev.waitPresent(false));
            QVERIFY(waitCount(usb.ctx, 0x1209, 0xDF11, 0));
            QCOMPARE(dev.mode(), Mode::Application);
            // The device has left the bus, so the read-back below is for the tolerant row only.
            return;
        }
        QCOMPARE(int(s.state), int(DfuState::dfuIDLE));

        // Upload: full blocks until the short one, which is empty when the size is a
        // multiple of the block.
        for (uint16_t blockSize : {1000, 1024}) {
            std::vector<uint8_t> back;
            int last = -1;
            // The short block ends the loop; the limit of 100 only keeps a device that never sends
            // one from hanging the test.
            for (uint16_t b = 0; b < 100; ++b) {
                std::vector<uint8_t> buf(blockSize);
                last = libusb_control_transfer(h.h, 0xA1, DFU_UPLOAD, b, 0, buf.data(), blockSize,
                                               1000);
                // Checked before the insert, because a negative error code would make its range
                // invalid.
                QVERIFY(last >= 0);
                back.insert(back.end(), buf.begin(), buf.begin() + last);
                if (last < blockSize)
                    break;
            }
            QCOMPARE(back.size(), size_t(8192));
            // 8192 = 8 x 1000 + 192, so the ninth block is short by itself; 8 x 1024 is exactly
            // 8192, so there the ninth comes back empty.
            QCOMPARE(last, blockSize == 1024 ? 0 : 192);
            QCOMPARE(std::vector<uint8_t>(back.begin(), back.begin() + 3000), image);
        }
        // The short block also closed the upload on the device, which is why the second pass could
        // start again at block 0 without an abort.
        QCOMPARE(int(getStatus(h.h).state), int(DfuState::dfuIDLE));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestWalkthrough)
#include "test_walkthrough.moc"
