// Plain DFU 1.1 transfers against a simulated device: download with
// manifestation and reset, upload.
#include "capture.h"
#include "dfu.h"
#include "dfu_discovery.h"
#include "dfu_file.h"
#include "dfu_load.h"
#include "dfu_test_files.h"
#include "sim_session.h"
#include "test_main.h"
#include "transfer_rig.h"

#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>

using namespace usbsim;

using Rig = TransferRig;

// Runs whole DFU downloads and uploads against a simulated USB device and checks, as each case
// needs, the return value, the printed text, the requests seen on the wire and the bytes in the
// device's memory. A test fills a DeviceSpec, builds a TransferRig from it, then calls the engine
// while an OutputCapture is running and stops the capture before reading its text. Timing must be
// in the spec before the rig is built, while faults are set on the rig's device afterwards. The
// transfer size of 2048 set here is the block size the tests also hand to the engine.
static DeviceSpec plain(uint32_t size, bool tolerant = true)
{
    DeviceSpec devdef = plainDfu(size, tolerant);
    devdef.functional.transferSize = 2048;
    return devdef;
}

class TstDfuLoad : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Opens the file by path with its own handle, so the tests close their descriptor before they
    // call this.
    QByteArray readFile(const std::string &path)
    {
        QFile f(QString::fromStdString(path));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

private slots:
    // Qt Test runs this once before the rest and skips the test functions if it fails, so no
    // transfer is tried outside the wrapper.
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    // Qt Test calls this before each test function, and again for each data row of upload().
    void init() { resetCriteria(); }

    // The 5000 bytes loaded are 4984 of payload and 16 of suffix, and the suffix stays off the
    // wire: blocks of 2048, 2048 and 888 bytes add up to 4984, and the empty block 3 ends the
    // download and starts manifestation.
    void downloadWithManifestation()
    {
        DeviceSpec devdef = plain(65536);
        // Comes back below as the first recorded wait, distinct from the 1000 ms that the engine
        // adds by itself.
        devdef.timing.reportedPollMs = 40;
        Rig rig(devdef);
        QVERIFY(rig.dif);
        const Bytes payload = pattern(4984);
        dfu_file file = {};
        file.name = "image.dfu";
        QCOMPARE(loadBytes(file, withSuffix(payload, 0x1209, 0xDF11)), 0);
        QCOMPARE(file.total_size, int64_t(5000));
        OutputCapture cap;
        int r = dfuload_do_dnload(rig.dif, 2048, &file);
        cap.stop();
        QCOMPARE(r, 6);
        // Back in dfuIDLE the device is read back from block 0 as far as was written.
        QCOMPARE(traffic(*rig.dev),
                 (QStringList{"DNLOAD 0 2048", "DNLOAD 1 2048", "DNLOAD 2 888", "DNLOAD 3 0",
                              "UPLOAD 0 2048", "UPLOAD 1 2048", "UPLOAD 2 2048", "ABORT"}));
        QCOMPARE(rig.dev->read(0, payload.size()), payload);
        // In dfuMANIFEST the device is asked again after its time-out plus a second.
        QCOMPARE(recordedWaits(), (std::vector<uint32_t>{40, 1000}));
        QVERIFY(cap.outHas("Copying data from PC to DFU device\n"));
        QVERIFY(cap.outHas("DFU state(7) = dfuMANIFEST, status(0) = No error condition is present\n"
                           "DFU state(2) = dfuIDLE, status(0) = No error condition is present\n"
                           "\nVerify done.\nVerified 4984 bytes\nDone!\n"));
        QCOMPARE(cap.err(), std::string());
        QCOMPARE(progress.back(), 25);
        // The last UPLOAD asked for 2048 bytes where only 888 were left to verify, so no short
        // block ended the read-back; the ABORT returns the device to dfuIDLE.
        QCOMPARE(rig.dev->state(), DfuState::dfuIDLE);
        dfu_free_file(&file);
    }

    // The prefix counts as part of what is downloaded: all 1000 bytes, 8 of prefix and 992 of
    // payload, go out in one block and must be found at the start of the device's memory.
    // Recognising a prefix sets prefix_size but strips nothing.
    void prefixIsSent()
    {
        Rig rig(plain(4096));
        Bytes image = pattern(1000);
        image[0] = 0x01;
        image[1] = 0x00;
        // The length is stored low byte first: 0xE0 and 0x03 give 0x03E0, which is 992.
        image[4] = 0xE0; // 992 payload bytes after the 8-byte prefix
        image[5] = 0x03;
        image[6] = image[7] = 0;
        dfu_file file = {};
        file.name = "image.dfu";
        // A vendor prefix is recognised behind a plain-DFU suffix only.
        QCOMPARE(loadBytes(file, withSuffix(image)), 0);
        QCOMPARE(file.prefix_size, 8);
        OutputCapture cap;
        QVERIFY(dfuload_do_dnload(rig.dif, 2048, &file) >= 0);
        cap.stop();
        QCOMPARE(traffic(*rig.dev),
                 (QStringList{"DNLOAD 0 1000", "DNLOAD 1 0", "UPLOAD 0 2048", "ABORT"}));
        QCOMPARE(rig.dev->read(0, 1000), image);
        dfu_free_file(&file);
    }

    // The 4096 bytes make two full blocks, and each must cost one wait, hence at least two
    // recorded waits. Passing true to traffic() adds the status requests to the list, which the
    // other comparisons leave out.
    void busyBlocksArePolled()
    {
        DeviceSpec devdef = plain(65536);
        devdef.timing.reportedPollMs = 50;
        // Programming takes next to no time here, so the 50 ms waits can only come from the
        // time-out the device reports.
        devdef.timing.programBaseUs = 1;
        devdef.quickManifest = true;
        Rig rig(devdef);
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, pattern(4096));
        OutputCapture cap;
        QVERIFY(dfuload_do_dnload(rig.dif, 2048, &file) >= 0);
        cap.stop();
        QStringList t = traffic(*rig.dev, true);
        // Each block: a status request at once, then again after the 50 ms it asked for.
        QCOMPARE(t.mid(0, 3), (QStringList{"DNLOAD 0 2048", "GETSTATUS", "GETSTATUS"}));
        QVERIFY(recordedWaits().size() >= 2);
        QCOMPARE(recordedWaits()[0], 50u);
        QCOMPARE(recordedWaits()[1], 50u);
        dfu_free_file(&file);
    }

    // The first block is accepted and the second one fails. The download must stop there: the last
    // 904 of the 5000 bytes, the closing empty block and the read-back are all absent from the
    // traffic.
    void errorStatusAfterBlock()
    {
        Rig rig(plain(65536));
        Faults f;
        f.errorAfterBlocks = 1;
        f.errorStatus = DfuStatus::errWRITE;
        rig.dev->setFaults(f);
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, pattern(5000));
        OutputCapture cap;
        QCOMPARE(dfuload_do_dnload(rig.dif, 2048, &file), -1);
        cap.stop();
        QVERIFY(cap.outHas(" failed!\nDFU state(10) = dfuERROR, status(3) = Device is unable to "
                           "write memory\n"));
        QCOMPARE(traffic(*rig.dev), (QStringList{"DNLOAD 0 2048", "DNLOAD 1 2048"}));
        dfu_free_file(&file);
    }

    // A device that is not manifestation tolerant cannot return to dfuIDLE by itself, so the
    // engine resets the bus in place of reading back over USB. The written bytes are therefore
    // compared in the simulator's own memory.
    void resetAfterManifestation()
    {
        Rig rig(plain(65536, false));
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, pattern(3000));
        OutputCapture cap;
        int r = dfuload_do_dnload(rig.dif, 2048, &file);
        cap.stop();
        QVERIFY(cap.outHas("DFU state(8) = dfuMANIFEST-WAIT-RESET"));
        QVERIFY(cap.outHas("Resetting USB to switch back to runtime mode\nDone!\n"));
        QVERIFY2(!cap.errHas("error resetting"), cap.err().c_str());
        QVERIFY(traffic(*rig.dev).contains("RESET"));
        // The device left the bus as asked: that is success.
        QCOMPARE(r, 0);
        QCOMPARE(rig.dev->read(0, 3000), pattern(3000));
        dfu_free_file(&file);
    }

    // The device stays busy however often it is asked, so the number of polls is what ends the
    // loop: after 1000 status requests the download returns -1.
    void stuckDevice()
    {
        Rig rig(plain(65536));
        Faults f;
        f.stuckBusy = true;
        rig.dev->setFaults(f);
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, pattern(100));
        OutputCapture cap;
        QCOMPARE(dfuload_do_dnload(rig.dif, 2048, &file), -1);
        cap.stop();
        QCOMPARE(cap.err(), std::string("Device stuck after download request\n"));
        QCOMPARE(countOf(traffic(*rig.dev, true), "GETSTATUS"), 1000);
        dfu_free_file(&file);
    }

    void busyForTooLong()
    {
        // Busy for a minute at every poll: the wait is cut to what programming one block may
        // take (1 s and 200 us a byte), and then the device is given up.
        DeviceSpec devdef = plain(65536);
        devdef.timing.reportedPollMs = 60000;
        devdef.timing.programBaseUs = 60000000;
        // The waits are recorded, not slept: a device that NAKs until it is done would hold
        // the status request for the whole minute.
        devdef.timing.nakWhileBusy = false;
        Rig rig(devdef);
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, pattern(100));
        OutputCapture cap;
        QCOMPARE(dfuload_do_dnload(rig.dif, 2048, &file), -1);
        cap.stop();
        QCOMPARE(cap.err(), std::string("Device stuck after download request\n"));
        // 100 bytes at 200 us each make 20 ms, and with the fixed second that is 1020 ms in place
        // of the 60000 the device asked for.
        QCOMPARE(recordedWaits(), (std::vector<uint32_t>{1020}));
        // One request follows the block and one follows the single wait; a device still busy then
        // is given up without another wait.
        QCOMPARE(countOf(traffic(*rig.dev, true), "GETSTATUS"), 2);
        // The reason and the limit stay in globals after the call, so a caller can tell what the
        // device was busy with.
        QCOMPARE(dfu_stuck_operation, int(DFU_BUSY_PROGRAM));
        QCOMPARE(dfu_stuck_limit_ms, uint32_t(1020));
        dfu_free_file(&file);
    }

    // A wrong byte count only draws a warning and the result stays 0, while receiving nothing at
    // all is a failure. An expected size of 0 means the size is unknown, so the 1000-byte row
    // gives no warning.
    void upload_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("more than expected")
            << 9000 << 8192 << 0 << "Received a total of 9000 bytes\n"
            << "Unexpected number of bytes uploaded from device\n";
        QTest::newRow("single short block") << 1000 << 0 << 0 << "Received a total of 1000 bytes\n"
                                            << "";
        QTest::newRow("exact blocks") << 4096 << 4096 << 0 << "Received a total of 4096 bytes\n"
                                      << "";
        QTest::newRow("nothing received") << 0 << 0 << -1 << "\nFailed.\n"
                                          << "";
    }

    void upload()
    {
        QFETCH(int, size);
        QFETCH(int, expected);
        QFETCH(int, result);
        QFETCH(QString, out);
        QFETCH(QString, err);
        Rig rig(plain(uint32_t(size)));
        const Bytes content = pattern(size_t(size), 21);
        // The empty device of the last row has nothing to fill.
        if (size)
            rig.dev->write(0, content);
        std::string path = dir.filePath(QString("up-%1.bin").arg(size)).toStdString();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        OutputCapture cap;
        int r = dfuload_do_upload(rig.dif, 2048, expected, fd);
        cap.stop();
        close(fd);
        QCOMPARE(r, result);
        QVERIFY2(cap.outHas("Copying data from DFU device to PC\n"), cap.out().c_str());
        QVERIFY2(cap.outHas(out.toStdString()), cap.out().c_str());
        QCOMPARE(cap.err(), err.toStdString());
        QByteArray got = readFile(path);
        // Must come before the byte comparison: a failed QCOMPARE leaves the function, so
        // std::equal never runs past a file that is too short.
        QCOMPARE(got.size(), size);
        QVERIFY(std::equal(content.begin(), content.end(),
                           reinterpret_cast<const uint8_t *>(got.constData())));
        QStringList uploads = traffic(*rig.dev);
        // The upload ends at the first block shorter than 2048, even an empty one. 9000 bytes take
        // 5 requests, the last giving 808 bytes; 4096 bytes take 3, the last giving none.
        int blocks = size / 2048 + 1;
        QCOMPARE(uploads.size(), blocks);
        QCOMPARE(uploads.last(), QString("UPLOAD %1 2048").arg(blocks - 1));
    }

    void uploadFailures()
    {
        {
            // Every write to this device file fails for lack of space, which breaks the storing
            // side while the USB side works.
            int fd = open("/dev/full", O_WRONLY);
            if (fd < 0)
                QSKIP("/dev/full is not available");
            Rig rig(plain(9000));
            OutputCapture cap;
            int r = dfuload_do_upload(rig.dif, 2048, 0, fd);
            cap.stop();
            close(fd);
            // A read-back that could not be stored is no copy.
            QCOMPARE(r, -1);
            QVERIFY(cap.errHas("Could not write 2048 bytes to file"));
            QCOMPARE(traffic(*rig.dev), QStringList{"UPLOAD 0 2048"});
        }
        {
            Rig rig(plain(9000));
            Faults f;
            // One block gets through before the device disappears, so the file must keep exactly
            // those 2048 bytes.
            f.disconnectAfterBlocks = 1;
            rig.dev->setFaults(f);
            std::string path = dir.filePath("cut.bin").toStdString();
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            OutputCapture cap;
            int r = dfuload_do_upload(rig.dif, 2048, 9000, fd);
            cap.stop();
            close(fd);
            QVERIFY(r < 0);
            // A device falling off breaks the transfer on the wire first.
            QVERIFY2(cap.errHas("\nError during upload (LIBUSB_ERROR_IO)\n"),
                     cap.err().c_str());
            QCOMPARE(readFile(path).size(), 2048);
        }
    }
};

TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuLoad)
#include "test_dfu_load.moc"
