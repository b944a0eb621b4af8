// The class requests against a simulated device: GETSTATUS decoding and its
// quirk, short replies, abort-to-idle.
#include "capture.h"
#include "dfu.h"
#include "dfu_discovery.h"
#include "quirks.h"
#include "sim_session.h"
#include "test_main.h"

#include <QtTest>

using namespace usbsim;

// Sends the DFU class requests one at a time to a simulated device and compares three things: the
// return code, the decoded fields and the requests the device logged. A test adds its device to a
// Testbed, then opens a SimSession, whose dif carries the USB handle and the quirks the calls work
// with. Opening the session causes traffic too, so a test that compares the log clears it after
// the set-up. The slots ending in _data fill the rows for the slot of the same name.
class TstDfuRequests : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }

    void getStatusDecoding_data()
    {
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("product");
        QTest::addColumn<uint>("poll");
        QTest::newRow("plain poll time-out") << 0x0483 << 0xDF11 << 1000u;
        // Three different bytes, sent as 0x56, 0x34, 0x12: a decoder that swaps or drops one of
        // them gives another number.
        QTest::newRow("large poll time-out") << 0x0483 << 0xDF11 << 0x123456u;
        QTest::newRow("static poll quirk") << 0x1D50 << 0x5118 << 5u;
    }

    void getStatusDecoding()
    {
        QFETCH(int, vendor);
        QFETCH(int, product);
        QFETCH(uint, poll);
        Testbed bed;
        DeviceSpec devdef = stm32f4(64);
        devdef.dfu.vendor = uint16_t(vendor);
        devdef.dfu.product = uint16_t(product);
        // In the quirk row the device reports 1000 ms while the row expects 5, so the test passes
        // only if the reported value is replaced.
        devdef.timing.reportedPollMs = vendor == 0x1D50 ? 1000 : int32_t(poll);
        SimDevice &dev = bed.add(devdef);
        SimSession s;
        QVERIFY(s.open());
        QCOMPARE(bool(s.dif->quirks & QUIRK_STATIC_POLL_TIMEOUT), vendor == 0x1D50);
        // A command makes the device busy, and a busy device names its poll time-out.
        unsigned char setAddress[5] = {0x21, 0x00, 0x00, 0x00, 0x08};
        // Command byte 0x21, then the address 0x08000000 with its low byte first. The result is
        // the number of bytes sent.
        QCOMPARE(dfu_download(s.dif->usb_handle, 0, 5, 0, setAddress), 5);
        dev.clearRequests();

        dfu_status st;
        // A complete status reply has 6 bytes, and the call returns that length.
        QCOMPARE(dfu_get_status(s.dif, &st), 6);
        QCOMPARE(st.bwPollTimeout, uint32_t(poll));
        QCOMPARE(st.bState, uint8_t(DFU_STATE_dfuDNBUSY));
        QCOMPARE(st.bStatus, uint8_t(DFU_STATUS_OK));
        QCOMPARE(st.iString, uint8_t(0));
        std::vector<LoggedRequest> log = dev.requests();
        QCOMPARE(log.size(), size_t(1));
        // 0xA1 means device to host, class request, addressed to an interface; request 3 is
        // GETSTATUS.
        QCOMPARE(int(log[0].setup.bmRequestType), 0xA1);
        QCOMPARE(int(log[0].setup.bRequest), 3);
        QCOMPARE(int(log[0].setup.wIndex), int(s.dif->interface_number));
        QCOMPARE(int(log[0].setup.wLength), 6);
    }

    void shortStatusReply()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        SimSession s;
        QVERIFY(s.open());
        Faults f;
        f.shortGetStatus = {0, 1};
        // Three bytes end before the state, which is the fifth byte of the reply. The call returns
        // the 3 it received and fills the structure with an error status, dfuERROR and no wait, so
        // a caller that looks at the state alone still sees a failure.
        f.shortGetStatusLength = 3;
        dev.setFaults(f);
        dfu_status st;
        QCOMPARE(dfu_get_status(s.dif, &st), 3);
        QCOMPARE(st.bStatus, uint8_t(DFU_STATUS_errUNKNOWN));
        QCOMPARE(st.bState, uint8_t(DFU_STATE_dfuERROR));
        QCOMPARE(st.bwPollTimeout, 0u);
    }

    void simpleRequests()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        SimSession s;
        QVERIFY(s.open());
        dev.clearRequests();
        libusb_device_handle *h = s.dif->usb_handle;
        QCOMPARE(dfu_get_state(h, 0), int(DFU_STATE_dfuIDLE));
        unsigned char buf[64] = {0};
        // Block 0 of a DfuSe device lists its commands.
        QCOMPARE(dfu_upload(h, 0, 64, 0, buf), 4);
        QCOMPARE(int(buf[1]), 0x21);
        QCOMPARE(dfu_abort(h, 0), 0);
        // CLRSTATUS outside dfuERROR is stalled by the device: the code comes back unchanged.
        QCOMPARE(dfu_clear_status(h, 0), int(LIBUSB_ERROR_PIPE));
        QCOMPARE(traffic(dev), (QStringList{"GETSTATE", "UPLOAD 0 64", "ABORT", "CLRSTATUS"}));
        // The stalled CLRSTATUS has itself put the device into dfuERROR. There the same request is
        // accepted, so the second call returns 0 and leads back to dfuIDLE.
        QCOMPARE(dfu_get_state(h, 0), int(DFU_STATE_dfuERROR));
        QCOMPARE(dfu_clear_status(h, 0), 0);
        QCOMPARE(dev.state(), DfuState::dfuIDLE);
    }

    void abortToIdle_data()
    {
        QTest::addColumn<int>("startState");
        QTest::addColumn<int>("stallStatus");
        QTest::addColumn<int>("shortStatus");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        QTest::newRow("from upload idle") << int(DfuState::dfuUPLOAD_IDLE) << 0 << 0 << true << "";
        // A device that starts in dfuERROR stalls the ABORT itself, so this row needs no injected
        // fault.
        QTest::newRow("abort refused")
            << int(DfuState::dfuERROR) << 0 << 0 << false << "Error sending dfu abort request\n";
        QTest::newRow("status fails")
            << int(DfuState::dfuIDLE) << 1 << 0 << false << "Error during abort get_status\n";
        // A short reply is decoded as dfuERROR, which gives this row a status that arrives but
        // does not say idle.
        QTest::newRow("status says error")
            << int(DfuState::dfuIDLE) << 0 << 1 << false << "Failed to enter idle state on abort\n";
    }

    void abortToIdle()
    {
        QFETCH(int, startState);
        QFETCH(int, stallStatus);
        QFETCH(int, shortStatus);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        Testbed bed;
        DeviceSpec devdef = stm32f4(64);
        devdef.startState = DfuState(startState);
        SimDevice &dev = bed.add(devdef);
        SimSession s;
        QVERIFY(s.open());
        Faults f;
        f.stallGetStatus = {0, uint32_t(stallStatus)};
        f.shortGetStatus = {0, uint32_t(shortStatus)};
        dev.setFaults(f);
        dev.clearRequests();
        // Capturing starts after the session is open, so the error output compared below comes
        // from the abort alone.
        OutputCapture cap;
        int r = dfu_abort_to_idle(s.dif);
        cap.stop();
        // Success is a positive result; zero and negative codes both count as failure.
        QCOMPARE(r > 0, ok);
        QCOMPARE(cap.err(), message.toStdString());
        QCOMPARE(traffic(dev, true).first(), QString("ABORT"));
        // A refused abort is not followed by a status request.
        QCOMPARE(int(traffic(dev, true).size()),
                 DfuState(startState) == DfuState::dfuERROR ? 1 : 2);
        if (ok)
            QCOMPARE(dev.state(), DfuState::dfuIDLE);
    }
};

TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuRequests)
#include "test_dfu_requests.moc"
