// A write of system software broken off at any point, through the Dfu_lib facade against the
// USB stand-in (one program with test_dfu_write_safety.cpp): the device falls off the bus while
// it erases, while its first page is written, in the middle, at the very last block, while the
// write is read back. Afterwards the flash holds no vector table and no information block of a
// half-written image, the system software is reported incomplete, the compatibility check says
// so, the leave is refused without a request, and the same write again ends verified.
#include "capture.h"
#include "dfu_lib.h"
#include "dfu_ops.h"
#include "fw_images.h"
#include "service_bed.h"
#include "test_main.h"

#include <QtTest>

using namespace usbsim;

namespace {

const st_device_name kCatalog[] = {
    {5, const_cast<char *>("ТВ-5"), int(sizeof("ТВ-5"))},
};

const uint32_t FLASH = kFlashBase;
// 256 KiB: sectors of 16, 16, 16, 16, 64 and 128 KiB. The image covers the first five and half
// of the sixth: 96 blocks of 2 KiB, 8 of them in its first page.
const size_t FLASH_SIZE = 256 * 1024;
const size_t IMAGE_SIZE = 192 * 1024;
const int BLOCKS = int(IMAGE_SIZE / 2048);
const int FIRST_PAGE_BLOCKS = 8;

// System software 5.1.2.minor: its vector table, its information block at 0x200, code.
Bytes systemImage(uint8_t minor, size_t size)
{
    Bytes b = concat({appVectors(), filler(0x200 - 8, minor),
                      fwinfoBlock(versionWord(5, 1, 2, minor), minor, 1700000000,
                                  {{0x21, 0x08040000, 0x10000}})});
    const Bytes code = filler(size - b.size(), uint8_t(minor + 40));
    b.insert(b.end(), code.begin(), code.end());
    return b;
}

Bytes dfuseFile(const std::vector<DfuseTarget> &targets)
{
    return withSuffix(dfuseContainer(targets), 0x0483, 0xDF11, 0x011A);
}

QString incompleteQuestion()
{
    return "0 В текущем устройстве системное ПО отсутствует или записано не полностью (начало "
           "образа не записано), информация об устройстве недоступна, продолжить?";
}

} // namespace

Q_DECLARE_METATYPE(usbsim::Faults)

class TstDfuTornWrite : public QObject, private TestFiles
{
    Q_OBJECT

    // The image as a raw ".bin" at 0x08000000, or as a DfuSe file of two elements, its upper
    // part first.
    QString imageFile(bool dfuse, const Bytes &image)
    {
        const QString name = dfuse ? "system.dfu" : "system.bin";
        if (!dfuse) {
            writeFile(file(name), image);
            return name;
        }
        const size_t half = 0x10000;
        const Bytes low(image.begin(), image.begin() + long(half));
        const Bytes high(image.begin() + long(half), image.end());
        writeFile(file(name), dfuseFile({{0, "", {{FLASH + uint32_t(half), high}, {FLASH, low}}}}));
        return name;
    }

    int write(const QString &name)
    {
        OutputCapture quiet;
        const bool raw = name.endsWith(".bin");
        return Dfu_lib().download(path(name), raw ? "0x08000000" : "", raw ? 1 : 0, EngineUser::log,
                                  EngineUser::progress);
    }

    static Bytes erasedTo(Bytes b, size_t size)
    {
        b.resize(size, 0xFF);
        return b;
    }

    unsigned saved_watch = 0;

private slots:
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    void init()
    {
        freshEngine();
        saved_watch = dfu_leave_watch_ms;
        dfu_leave_watch_ms = 300;
    }
    void cleanup()
    {
        dfu_leave_watch_ms = saved_watch;
        restoreEngine();
    }

    void brokenOffAnywhere_data()
    {
        QTest::addColumn<bool>("dfuse");
        QTest::addColumn<Faults>("faults");
        QTest::addColumn<bool>("allWritten"); // only the read-back was broken off
        Faults erase, firstPage, middle, lastBlock, readBack, dfuseLast;
        erase.disconnectAfterErases = 1; // its first page erased, then gone
        firstPage.disconnectAfterDownloadBlocks = BLOCKS - FIRST_PAGE_BLOCKS + 3;
        middle.disconnectAfterDownloadBlocks = 40;
        lastBlock.disconnectAfterDownloadBlocks = BLOCKS - 1;
        readBack.disconnectAfterBlocks = BLOCKS + 40; // 40 blocks into the read-back
        QTest::newRow("during the erase") << false << erase << false;
        QTest::newRow("during the first page") << false << firstPage << false;
        QTest::newRow("in the middle") << false << middle << false;
        QTest::newRow("at the last block") << false << lastBlock << false;
        QTest::newRow("during the read-back") << false << readBack << true;
        QTest::newRow("DfuSe file, elements out of order, at the last block")
            << true << lastBlock << false;
        QTest::newRow("DfuSe file, elements out of order, in the middle")
            << true << middle << false;
    }

    void brokenOffAnywhere()
    {
        QFETCH(bool, dfuse);
        QFETCH(Faults, faults);
        QFETCH(bool, allWritten);
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(FLASH_SIZE / 1024));
        const Bytes old = systemImage(1, FLASH_SIZE); // 5.1.2.1 in the whole flash
        dev.write(FLASH, old);
        const Bytes image = systemImage(2, IMAGE_SIZE);
        const QString name = imageFile(dfuse, image);

        dev.setFaults(faults);
        QCOMPARE(write(name), int(DFU_RESULT_DEVICE_LOST));
        Dfu_lib lib;
        QCOMPARE(lib.last_failure(),
                 int(allWritten ? DFU_FAILURE_LOST_DURING_VERIFY : DFU_FAILURE_NONE));
        QVERIFY(dev.waitPresent(true)); // back as a boot loader
        dev.setFaults({});

        // What the device holds: unless everything was written, its first block is erased:
        // no vector table, no information block.
        if (allWritten)
            QCOMPARE(dev.read(FLASH, IMAGE_SIZE), image);
        else
            QCOMPARE(dev.read(FLASH, 2048), Bytes(2048, 0xFF));

        // What the status says.
        OutputCapture quiet;
        system_app_info info = {};
        const int status = lib.system_info(EngineUser::log, kCatalog, 1, &info);
        if (allWritten) {
            QCOMPARE(status, int(DFU_SYSTEM_INFO_READ));
            QCOMPARE(int(info.version_minor), 2);
        } else {
            QCOMPARE(status, int(DFU_SYSTEM_INFO_INCOMPLETE));
        }
        clear_app_info_data(&info, nullptr, nullptr);

        // What the comparison of the same install says.
        EngineUser::reset({1, 1, 1});
        QCOMPARE(lib.check_info(path(name), EngineUser::log, EngineUser::ask, EngineUser::alert,
                                kCatalog, 1),
                 1);
        const QStringList asked = EngineUser::current().questions;
        if (allWritten) {
            QCOMPARE(asked.size(), 1); // the comparison: the new version is on the device
            QCOMPARE(asked[0].count("Версия системного ПО: &nbsp;5.1.2.2"), 2);
        } else {
            QCOMPARE(asked, QStringList{incompleteQuestion()});
        }

        // The leave: refused without a request unless the image is whole.
        dev.clearRequests();
        EngineUser::reset();
        const int left = lib.leave_state(EngineUser::log);
        if (allWritten) {
            QCOMPARE(left, int(DFU_LEAVE_DONE));
            QCOMPARE(dev.mode(), Mode::Application);
            dev.plug(Mode::Bootloader); // the boot button, for the next install
            QVERIFY(dev.waitPresent(true));
        } else {
            QCOMPARE(left, int(DFU_LEAVE_FAILED));
            QCOMPARE(lib.last_failure(), int(DFU_FAILURE_SYSTEM_INCOMPLETE));
            QVERIFY2(EngineUser::current().logged(QString("0 ") + leave_incomplete_text),
                     qPrintable(EngineUser::current().logs.join("\n")));
            // Read, nothing written, no leave request.
            QVERIFY(!only(dfuTraffic(dev), "UPLOAD").isEmpty());
            QVERIFY(only(dfuTraffic(dev), "DNLOAD").isEmpty());
            QVERIFY(only(dfuTraffic(dev), "ERASE_PAGE").isEmpty());
            QCOMPARE(dev.mode(), Mode::Bootloader);
            QCOMPARE(dev.state(), DfuState::dfuIDLE);
        }

        // The same install again: the whole image, verified.
        dev.clearRequests();
        EngineUser::reset();
        QCOMPARE(write(name), int(DFU_RESULT_OK));
        QVERIFY(EngineUser::current().logged("1 Проверка записи..."));
        QCOMPARE(dev.read(FLASH, FLASH_SIZE), erasedTo(image, FLASH_SIZE));
    }

    // The order of a whole write: the first page erased before anything else and written after
    // everything else, its first block last; as many requests as ever.
    void firstPageErasedFirstWrittenLast()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(FLASH_SIZE / 1024));
        dev.write(FLASH, systemImage(1, FLASH_SIZE));
        const Bytes image = systemImage(2, IMAGE_SIZE);
        QCOMPARE(write(imageFile(false, image)), int(DFU_RESULT_OK));
        const QStringList sent = dfuTraffic(dev);
        const QStringList erases = only(sent, "ERASE_PAGE");
        QCOMPARE(erases, (QStringList{"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08004000",
                                      "ERASE_PAGE 0x08008000", "ERASE_PAGE 0x0800c000",
                                      "ERASE_PAGE 0x08010000", "ERASE_PAGE 0x08020000"}));
        QCOMPARE(countOf(sent, "DNLOAD 2 2048"), BLOCKS);
        QCOMPARE(only(sent, "SET_ADDRESS").size(), BLOCKS + 1); // one per block, one to read
        const int firstUpload = int(sent.indexOf(QRegularExpression("^UPLOAD ")));
        const QStringList writes = only(sent.mid(0, firstUpload), "SET_ADDRESS");
        QCOMPARE(writes.first(), QString("SET_ADDRESS 0x08004000"));
        QCOMPARE(writes.mid(BLOCKS - FIRST_PAGE_BLOCKS, 2),
                 (QStringList{"SET_ADDRESS 0x08000800", "SET_ADDRESS 0x08001000"}));
        QCOMPARE(writes.last(), QString("SET_ADDRESS 0x08000000"));
        // Erased once each, and the erases all before the first block.
        QVERIFY(sent.indexOf("ERASE_PAGE 0x08020000") < sent.indexOf("DNLOAD 2 2048"));
        QCOMPARE(dev.read(FLASH, FLASH_SIZE), erasedTo(image, FLASH_SIZE));
    }

    // Falling off while the memory is read for the compatibility check: said as such, not as a
    // file that does not fit; nothing is written.
    void fallsOffDuringTheCheck()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(FLASH_SIZE / 1024));
        const Bytes old = systemImage(1, FLASH_SIZE);
        dev.write(FLASH, old);
        const QString name = imageFile(false, systemImage(2, IMAGE_SIZE));
        Faults gone;
        gone.disconnectAfterBlocks = 3;
        dev.setFaults(gone);
        OutputCapture quiet;
        Dfu_lib lib;
        EngineUser::reset({1, 1, 1});
        QCOMPARE(lib.check_info(path(name), EngineUser::log, EngineUser::ask, EngineUser::alert,
                                kCatalog, 1),
                 int(DFU_CHECK_STOP));
        QCOMPARE(lib.last_failure(), int(DFU_FAILURE_LOST_DURING_CHECK));
        QCOMPARE(lib.check_declined(), 0);
        QVERIFY(EngineUser::current().questions.isEmpty());
        QVERIFY(dev.waitPresent(true));
        QCOMPARE(dev.read(FLASH, FLASH_SIZE), old);
    }

    // A compatibility check answered "no" leaves the device as it found it: in dfuIDLE.
    void stoppedCheckLeavesTheDeviceIdle()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(FLASH_SIZE / 1024));
        dev.write(FLASH, systemImage(3, FLASH_SIZE)); // newer than the image
        const QString name = imageFile(false, systemImage(2, IMAGE_SIZE));
        OutputCapture quiet;
        Dfu_lib lib;
        EngineUser::reset({1, 0}); // yes to the comparison, no to the older version
        QCOMPARE(lib.check_info(path(name), EngineUser::log, EngineUser::ask, EngineUser::alert,
                                kCatalog, 1),
                 int(DFU_CHECK_STOP));
        QCOMPARE(lib.check_declined(), 1);
        QCOMPARE(dev.state(), DfuState::dfuIDLE);
        QCOMPARE(dfuTraffic(dev).last(), QString("ABORT"));
    }

    // An erased flash: the leave is refused before any request, with its reason.
    void leaveOfABlankDevice()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        OutputCapture quiet;
        Dfu_lib lib;
        QCOMPARE(lib.leave_state(EngineUser::log), int(DFU_LEAVE_FAILED));
        QCOMPARE(lib.last_failure(), int(DFU_FAILURE_NO_SYSTEM));
        QVERIFY(EngineUser::current().logged(QString("0 ") + leave_no_system_text));
        QVERIFY(only(dfuTraffic(dev), "DNLOAD 2").isEmpty());
        QCOMPARE(dev.mode(), Mode::Bootloader);
        QCOMPARE(dev.state(), DfuState::dfuIDLE);
    }
};

TOVRA_TEST_CLASS_RUNNER(TstDfuTornWrite)

#include "test_dfu_torn_write.moc"
