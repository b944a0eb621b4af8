// The system software's information block read back from a device in its boot loader
// (dfu_read_system_info, what `tovra-fwu status` shows), against simulated devices: the
// version of a known block, the answers for a flash without one, and a device left alone.
#include "capture.h"
#include "dfu_codes.h"
#include "dfu_ops.h"
#include "fw_images.h"
#include "fw_info.h"
#include "service_bed.h"
#include "test_main.h"

#include <QtTest>

#include <cstdlib>
#include <ctime>

using namespace usbsim;

// Qt Test keeps column values in a QVariant, so Bytes has to be a known metatype before addColumn
// and QFETCH can use it.
Q_DECLARE_METATYPE(Bytes)

static const st_device_name kCatalog[] = {
    {5, const_cast<char *>("ТВ-5"), int(sizeof("ТВ-5"))},
};
// 65536 bytes. The device spec takes its size in KiB, hence the division by 1024 where a device is
// made.
static const uint32_t kFlashBytes = 64 * 1024;

// What a read that may not write left on the device: its flash as it was, nothing but the
// pointer at the system software sent with DNLOAD, and the boot loader idle again.
static QString changesMade(SimDevice &dev, const Bytes &flash_before)
{
    // Read straight from the simulated memory and not over USB, so the check adds no requests to
    // the list examined next.
    if (dev.read(kFlashBase, kFlashBytes) != flash_before)
        return "the flash changed";
    const QStringList sent = dfuTraffic(dev);
    // Looks for requests that write, erase, unprotect or move the pointer. The pointer may be set
    // to 0x08000000 and nowhere else; requests with other names, such as UPLOAD, pass.
    for (const QString &line : sent)
        if ((line.startsWith("DNLOAD") || line.startsWith("ERASE") || line.startsWith("MASS") ||
             line.startsWith("READ_UNPROTECT") || line.startsWith("SET_ADDRESS")) &&
            line != "SET_ADDRESS 0x08000000")
            return "sent: " + line;
    if (dev.mode() != Mode::Bootloader)
        return "not in its boot loader any more";
    if (dev.state() != DfuState::dfuIDLE)
        return QString("left in state %1").arg(int(dev.state()));
    // An empty text means that nothing was changed; otherwise the first difference found is
    // returned, ready to be shown by QVERIFY2.
    return QString();
}

class TstDfuServiceSystemInfo : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper");
        // The build time is compared as text, which depends on the time zone: 1700000000 is
        // 14.11.2023 22:13:20 in UTC. tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void init() { freshEngine(); }
    void cleanup() { restoreEngine(); }

    void readsTheBlock_data()
    {
        QTest::addColumn<Bytes>("content"); // from the start of the flash; the rest erased
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("version"); // type.modification.major.minor
        QTest::addColumn<uint>("revision");
        QTest::addColumn<QString>("name");

        const Bytes block = fwinfoBlock(versionWord(5, 1, 2, 3), 0x11, 1700000000, {});
        // The block lies 512 bytes into the flash behind filler, so it has to be searched for and
        // is not expected at the start.
        QTest::newRow("known type")
            << concat({filler(512), block, filler(256)}) << int(DFU_SYSTEM_INFO_READ)
            << "5.1.2.3" << 0x11u << "ТВ-5";
        // Type 6 is not in kCatalog, yet the read succeeds: the numbers are filled in and only the
        // name stays empty. The block starts at offset 100 here, so no 512-byte step is assumed.
        QTest::newRow("type not in the catalog")
            << concat({filler(100), fwinfoBlock(versionWord(6, 2, 1, 4), 0x2a, 1700000000, {})})
            << int(DFU_SYSTEM_INFO_READ) << "6.2.1.4" << 0x2au << QString();
        QTest::newRow("blank flash") << Bytes() << int(DFU_SYSTEM_INFO_BLANK) << QString() << 0u
                                     << QString();
        QTest::newRow("no block") << filler(4096) << int(DFU_SYSTEM_INFO_MISSING) << QString()
                                  << 0u << QString();
        // The check value only tells of damage (in the engine's developer lines).
        Bytes wrong_check = concat({filler(512), block});
        // Flips one bit in the last byte of the block and leaves the version and the other fields
        // as they were, so the same values are expected as in the first row.
        wrong_check[512 + block.size() - 1] ^= 0x01;
        QTest::newRow("wrong check value, read all the same")
            << wrong_check << int(DFU_SYSTEM_INFO_READ) << "5.1.2.3" << 0x11u << "ТВ-5";
        // Only the first 30 bytes fit: the filler takes 65506 bytes and the piece ends exactly
        // with the flash. The answer is MISSING and not BLANK, since the flash holds data but no
        // whole block.
        const Bytes head(block.begin(), block.begin() + 30);
        QTest::newRow("block cut off by the end of the flash")
            << concat({filler(kFlashBytes - head.size()), head}) << int(DFU_SYSTEM_INFO_MISSING)
            << QString() << 0u << QString();
    }

    void readsTheBlock()
    {
        QFETCH(Bytes, content);
        QFETCH(int, result);
        QFETCH(QString, version);
        QFETCH(uint, revision);
        QFETCH(QString, name);
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(kFlashBytes / 1024));
        if (!content.empty())
            dev.write(kFlashBase, content);
        // Taken after the content is written, so it is the state that the read has to leave
        // untouched.
        const Bytes before = dev.read(kFlashBase, kFlashBytes);
        dev.clearRequests();
        OutputCapture quiet;

        // Zeroed first, because the rows without a block check that type and name are still empty
        // afterwards.
        system_app_info info = {};
        QCOMPARE(dfu_read_system_info(EngineUser::log, kCatalog, 1, &info), result);
        if (result == DFU_SYSTEM_INFO_READ) {
            QCOMPARE(QString("%1.%2.%3.%4")
                         .arg(info.device_type)
                         .arg(info.modification)
                         .arg(info.version_major)
                         .arg(info.version_minor),
                     version);
            QCOMPARE(uint(info.revision), revision);
            // A null name becomes an empty QString, which is what the row with the unknown type
            // expects.
            QCOMPARE(QString::fromUtf8(info.device_name), name);
            QCOMPARE(QString::fromUtf8(info.build_time_text), QString("14.11.2023 22:13:20"));
        } else {
            QCOMPARE(info.device_type, 0);
            QVERIFY(!info.device_name);
        }
        clear_app_info_data(&info, nullptr, nullptr);
        // A blank flash or a missing block is an answer, not a failure, so no failure code may be
        // left behind in those rows either.
        QCOMPARE(dfu_last_failure(), int(DFU_FAILURE_NONE));
        const QString changes = changesMade(dev, before);
        QVERIFY2(changes.isEmpty(), qPrintable(changes));
        // At least one UPLOAD went out in each row, so the answer comes from the flash itself,
        // also when it is BLANK or MISSING.
        QVERIFY(!only(dfuTraffic(dev), "UPLOAD").isEmpty());
    }

    // A device that runs its application is not detached to be read: nothing is opened.
    void runningDeviceIsLeftAlone()
    {
        Identity app;
        app.product = 0x5740;
        Testbed bed;
        // The device would detach if asked, so the unchanged mode below shows that it was not.
        SimDevice &dev = bed.add(withRuntime(stm32f4(kFlashBytes / 1024), app, true));
        // The application's identity is allowed, so NOT_DFU is the answer to the mode of the
        // device and not to a missing list entry.
        writeAllowList("0483:5740\n0483:df11\n");
        OutputCapture quiet;
        system_app_info info = {};
        QCOMPARE(dfu_read_system_info(EngineUser::log, kCatalog, 1, &info),
                 int(DFU_SYSTEM_INFO_NOT_DFU));
        QVERIFY(!info.device_name);
        QCOMPARE(dev.mode(), Mode::Application);
        QVERIFY2(dfuTraffic(dev, true).isEmpty(), qPrintable(dfuTraffic(dev, true).join(", ")));
    }

    // The read needs exactly one device. With none there is nothing to read, and with two it does
    // not pick one: both cases give the same FAILED, and neither of the two devices is sent a DFU
    // request.
    void noDeviceOrSeveral()
    {
        Testbed bed;
        OutputCapture quiet;
        system_app_info info = {};
        QCOMPARE(dfu_read_system_info(EngineUser::log, kCatalog, 1, &info),
                 int(DFU_SYSTEM_INFO_FAILED));
        SimDevice &first = bed.add(stm32f4(kFlashBytes / 1024));
        SimDevice &second = bed.add(stm32f4(kFlashBytes / 1024));
        QCOMPARE(dfu_read_system_info(EngineUser::log, kCatalog, 1, &info),
                 int(DFU_SYSTEM_INFO_FAILED));
        QVERIFY(!info.device_name);
        QVERIFY(dfuTraffic(first, true).isEmpty());
        QVERIFY(dfuTraffic(second, true).isEmpty());
    }

    // A read-protected flash refuses the read: said as such, and nothing is done to unprotect
    // it (that would erase it).
    void readProtectedFlash()
    {
        DeviceSpec devdef = stm32f4(kFlashBytes / 1024);
        // With this option byte the simulated device refuses to have its flash read over USB. The
        // test's own dev.write and dev.read still reach the memory.
        devdef.optionBytes.rdp = 0xBB;
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        // A complete block is present, so the failure can only come from the protection and not
        // from missing content.
        dev.write(kFlashBase,
                  concat({filler(64), fwinfoBlock(versionWord(5, 1, 2, 3), 1, 1700000000, {})}));
        const Bytes before = dev.read(kFlashBase, kFlashBytes);
        dev.clearRequests();
        OutputCapture quiet;
        system_app_info info = {};
        QCOMPARE(dfu_read_system_info(EngineUser::log, kCatalog, 1, &info),
                 int(DFU_SYSTEM_INFO_FAILED));
        // FAILED is also the result when there is no device, so the failure code is what lets a
        // caller name the protection as the cause.
        QCOMPARE(dfu_last_failure(), int(DFU_FAILURE_READ_PROTECTED));
        QVERIFY(!info.device_name);
        QCOMPARE(dev.read(kFlashBase, kFlashBytes), before);
        QStringList sent = dfuTraffic(dev);
        QVERIFY2(only(sent, "READ_UNPROTECT").isEmpty() && only(sent, "MASS").isEmpty() &&
                     only(sent, "ERASE").isEmpty() && only(sent, "DNLOAD").isEmpty(),
                 qPrintable(sent.join(", ")));
    }
};

// The moc output is included below because the Q_OBJECT class lives in this .cpp file.
TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TstDfuServiceSystemInfo)

#include "test_dfu_service_system_info.moc"
