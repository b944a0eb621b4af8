// The engine operations and the Dfu_lib facade against simulated devices:
// size query, flash read into a file, writes of raw images and DfuSe files,
// the identity check and the failure paths (the leave and the compatibility
// check with its read-back: test_dfu_service_check.cpp).
#include "capture.h"
#include "dfu_lib.h"
#include "dfu_ops.h"
#include "fw_images.h"
#include "service_bed.h"
#include "test_main.h"

#include <QTemporaryDir>
#include <libusb.h>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace usbsim;

// The leading digit is part of the compared text. Expected log entries in these tests begin with 0
// or 1 and a space, and the failures carry 0.
static const char *const NO_DEVICE = "0 Нет доступных устройств, запущенных в режиме обновления.";

// The third field is taken with sizeof, so it counts bytes including the terminating zero, not
// letters: in UTF-8 this name gives 2 + 2 + 1 + 1 + 1 = 7. Calls that pass the table also pass its
// length, 1.
static const st_device_name kCatalog[] = {
    {5, const_cast<char *>("ТВ-5"), int(sizeof("ТВ-5"))},
};

// One process-wide trampoline, as a caller that hands the engine plain function pointers keeps
// it: each engine user points it at itself before a visit.
static std::function<void(const char *, int)> trampoline_target;
// Calls whatever target is bound at that moment. An empty std::function throws when called, so a
// target must be bound before the engine can call back.
static void trampoline(const char *msg, int success) { trampoline_target(msg, success); }
// Each thread has its own copy, -1 until the thread stores its number. A callback compares it with
// the number captured in the bound target to learn whether it runs on the thread that bound it.
static thread_local int trampoline_owner = -1;

// Qt Test runs the private slots in declaration order. TestFiles supplies two forms of the same
// file name: path() gives the bytes handed to the engine as char pointers, file() the QString used
// by the Qt helpers. Both must be given the same name to mean the same file.
class TstDfuServiceOps : public QObject, private TestFiles
{
    Q_OBJECT

private slots:
    // A failure here makes Qt Test skip every test function, so nothing is tried without the
    // simulated USB environment.
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    // Qt Test calls init() and cleanup() around each test function and around each data row, so
    // every row of the identity test also starts from a fresh engine.
    void init() { freshEngine(); }
    void cleanup() { restoreEngine(); }

    void readsWholeFlashIntoNewFile()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(1024));
        const Bytes content = pattern(1024 * 1024, 9);
        dev.write(kFlashBase, content);
        OutputCapture quiet;
        Dfu_lib lib;
        QCOMPARE(lib.get_upload_length(EngineUser::log), 1024 * 1024);
        // Drops the requests made by the size query, so that the counts below cover the upload
        // alone.
        dev.clearRequests();
        QCOMPARE(
            lib.upload(path("backup_system_app.bin"), "0", EngineUser::log, EngineUser::progress),
            0);
        QCOMPARE(readFile(file("backup_system_app.bin")), content);
        QStringList sent = dfuTraffic(dev);
        // One address command serves the whole megabyte; later positions follow from the block
        // number.
        QCOMPARE(only(sent, "SET_ADDRESS"), QStringList{"SET_ADDRESS 0x08000000"});
        // In DfuSe, blocks 0 and 1 are reserved and data starts at block 2, read from address +
        // (block - 2) * transfer size. The pointer must therefore be set before block 2 is
        // requested, or the read would start elsewhere.
        QVERIFY(sent.indexOf("SET_ADDRESS 0x08000000") < sent.indexOf("UPLOAD 2 2048"));
        QCOMPARE(countOf(sent, "UPLOAD 2 2048"), 1);
        // 1048576 / 2048 = 512 requests: the size is known beforehand, so no extra request is made
        // to find the end.
        QCOMPARE(only(sent, "UPLOAD").size(), 1024 * 1024 / 2048);
        QVERIFY(only(sent, "DNLOAD").isEmpty());
        QVERIFY(!EngineUser::current().steps.empty());
        QCOMPARE(EngineUser::current().steps.back(), 25);
        // The device is left idle, ready to take another command without a reset.
        QCOMPARE(int(dev.state()), int(DfuState::dfuIDLE));

        // An existing file is never overwritten.
        EngineUser::reset();
        // The same call now fails with 1 because the file exists. The content is compared again
        // below to show that it was not truncated either.
        QCOMPARE(
            lib.upload(path("backup_system_app.bin"), "0", EngineUser::log, EngineUser::progress),
            1);
        QCOMPARE(EngineUser::current().logs.last(),
                 "0 Cannot open file " + file("backup_system_app.bin") + " for writing");
        QCOMPARE(readFile(file("backup_system_app.bin")), content);
    }

    void readNeedsTheFlashSize()
    {
        DeviceSpec devdef = stm32f4(64);
        // The alternate setting's name carries no DfuSe memory layout, so there is nothing to
        // compute the flash size from.
        devdef.alts = {{"Internal Flash without layout", ""}};
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        OutputCapture quiet;
        Dfu_lib lib;
        QCOMPARE(lib.get_upload_length(EngineUser::log), 0);
        dev.clearRequests();
        // The refusal comes before the output file is created and before any block is requested,
        // so a failed read leaves no empty file behind.
        QCOMPARE(lib.upload(path("nosize.bin"), "0", EngineUser::log, EngineUser::progress), 1);
        QVERIFY(!QFile::exists(file("nosize.bin")));
        QVERIFY(only(dfuTraffic(dev), "UPLOAD").isEmpty());
        QCOMPARE(EngineUser::current().logs.last(),
                 QString("0 Не удалось определить размер памяти устройства."));
    }

    void writesRawImageAtAddress()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        // 20000 bytes exceed one 16 KiB sector (16384), so the image reaches into the sector at
        // 0x08004000 and exactly two erases are expected.
        const Bytes image = pattern(20000, 4);
        QVERIFY(writeFile(file("system.bin"), image));
        OutputCapture quiet;
        Dfu_lib lib;
        // With 1 as the third argument the file is taken as a raw image and placed at the given
        // address. The DfuSe and plain DFU tests pass 0.
        QCOMPARE(lib.download(path("system.bin"), "0x08000000", 1, EngineUser::log,
                              EngineUser::progress),
                 0);
        QCOMPARE(dev.read(kFlashBase, image.size()), image);
        QStringList sent = dfuTraffic(dev);
        QCOMPARE(countOf(sent, "ERASE_PAGE 0x08000000"), 1);
        QCOMPARE(countOf(sent, "ERASE_PAGE 0x08004000"), 1);
        // Once for the write, once for the read-back check.
        QCOMPARE(countOf(sent, "SET_ADDRESS 0x08000000"), 2);
        QCOMPARE(EngineUser::current().steps.back(), 25);
        QVERIFY(EngineUser::current().logged("1 Device returned transfer size 2048\n"));
    }

    void writesDfuseFileAtItsOwnAddresses()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(128));
        // The element lies one sector above the flash start, so a write that used the address
        // argument instead of the file's own would land visibly elsewhere.
        const Bytes element = pattern(3000, 6);
        QVERIFY(writeFile(file("system.dfu"),
                          withSuffix(dfuseContainer({{0, "ST...", {{0x08004000, element}}}}),
                                     0x0483, 0xDF11, 0x011A)));
        OutputCapture quiet;
        Dfu_lib lib;
        QCOMPARE(lib.download(path("system.dfu"), "0x08000000", 0, EngineUser::log,
                              EngineUser::progress),
                 0);
        QCOMPARE(dev.read(0x08004000, element.size()), element);
        // The start of flash still reads as erased, although 0x08000000 was passed as the address.
        QCOMPARE(dev.read(kFlashBase, 16), Bytes(16, 0xFF));
        QStringList sent = dfuTraffic(dev);
        QVERIFY(!sent.contains("SET_ADDRESS 0x08000000"));
        QVERIFY(sent.contains("ERASE_PAGE 0x08004000"));
    }

    // Columns are the vendor and product written into the file suffix and the expected return
    // code. 0xFFFF is the wildcard of the DFU suffix. Zeros are accepted too, because the device's
    // run-time identity is 0000:0000 here, as the mismatch message shows.
    void fileIdentityAgainstDevice_data()
    {
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("product");
        QTest::addColumn<int>("result");
        QTest::newRow("other vendor") << 0x1234 << 0xDF11 << 1;
        QTest::newRow("other product") << 0x0483 << 0x5740 << 1;
        QTest::newRow("any device") << 0xFFFF << 0xFFFF << 0;
        QTest::newRow("run-time identity not kept") << 0 << 0 << 0;
        QTest::newRow("this device") << 0x0483 << 0xDF11 << 0;
    }

    void fileIdentityAgainstDevice()
    {
        QFETCH(int, vendor);
        QFETCH(int, product);
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        const Bytes element = pattern(1000, 2);
        // The element would fit the device in every row, so the suffix identity alone decides the
        // outcome.
        QVERIFY(
            writeFile(file("id.dfu"), withSuffix(dfuseContainer({{0, "", {{kFlashBase, element}}}}),
                                                 uint16_t(vendor), uint16_t(product), 0x011A)));
        OutputCapture quiet;
        QCOMPARE(Dfu_lib().download(path("id.dfu"), "", 0, EngineUser::log, EngineUser::progress),
                 QFETCH_REF(int, result));
        // Built for every row, but expected in the log just where the result is 1. For the first
        // row it reads "File ID 1234:df11 does not match device".
        const QString mismatch = QString::asprintf(
            "0 Error: File ID %04x:%04x does not match device (0000:0000 or 0483:df11)", vendor,
            product);
        QCOMPARE(EngineUser::current().logged(mismatch), QFETCH_REF(int, result) == 1);
        QCOMPARE(dev.read(kFlashBase, element.size()) == element, QFETCH_REF(int, result) == 0);
        // A refused file must be stopped before the first data block, not after a partial write.
        if (QFETCH_REF(int, result))
            QVERIFY(only(dfuTraffic(dev), "DNLOAD").isEmpty());
        // The vendor from the suffix is logged even in rows that are then refused, and for zero as
        // 0000. The wildcard row is left out of this check.
        if (vendor != 0xFFFF)
            QVERIFY(EngineUser::current().logged(
                QString::asprintf("1 Match vendor ID from file: %04x\n", vendor)));
    }

    void unreadableImageIsNotWritten()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        QVERIFY(writeFile(file("empty.bin"), {}));
        OutputCapture quiet;
        // The log and the request list are cleared for each name because the checks below compare
        // them whole: exactly one message and no request.
        for (const QString &name : {QString("missing.bin"), QString("empty.bin")}) {
            EngineUser::reset();
            dev.clearRequests();
            QCOMPARE(Dfu_lib().download(path(name), "0x08000000", 1, EngineUser::log,
                                        EngineUser::progress),
                     1);
            QCOMPARE(EngineUser::current().logs,
                     QStringList{name == "empty.bin"
                                     ? QString("0 Выбранный пустой файл.")
                                     : QString("0 Не удалось прочитать файл %1").arg(file(name))});
            // Not a single request of any kind: the file is found unusable before the device is
            // spoken to.
            QCOMPARE(dev.requests().size(), size_t(0));
        }
        QCOMPARE(dev.read(kFlashBase, 64), Bytes(64, 0xFF));
    }

    void noDevice()
    {
        Testbed bed;
        OutputCapture quiet;
        QVERIFY(writeFile(file("any.bin"), pattern(100)));
        Dfu_lib lib;
        QCOMPARE(
            lib.download(path("any.bin"), "0x08000000", 1, EngineUser::log, EngineUser::progress),
            1);
        // The return codes differ by call: check_info answers 0 without a device, where download
        // answers 1.
        QCOMPARE(lib.check_info(path("any.bin"), EngineUser::log, EngineUser::ask,
                                EngineUser::alert, kCatalog, 1),
                 0);
        QCOMPARE(lib.get_upload_length(EngineUser::log), 0);
        lib.leave_state(EngineUser::log);
        // Each of the four calls above logs the message once, and nothing else.
        QCOMPARE(EngineUser::current().logs,
                 (QStringList{NO_DEVICE, NO_DEVICE, NO_DEVICE, NO_DEVICE}));
        QVERIFY(EngineUser::current().questions.isEmpty());
    }

    void twoDevices()
    {
        Testbed bed;
        SimDevice &a = bed.add(stm32f4(64));
        SimDevice &b = bed.add(stm32f4(64));
        QVERIFY(writeFile(file("any.bin"), pattern(100)));
        OutputCapture quiet;
        Dfu_lib lib;
        QCOMPARE(lib.check_state(EngineUser::log), int(DFU_PRESENCE_SEVERAL));
        // The engine entry point is called directly with a command line. The vector and the bytes
        // from path() are temporaries that live until the whole QCOMPARE expression ends, which
        // covers the call.
        QCOMPARE(dfu(5,
                     std::vector<char *>{const_cast<char *>("dsf"), const_cast<char *>("-a"),
                                         const_cast<char *>("0"), const_cast<char *>("-D"),
                                         path("any.bin").data()}
                         .data(),
                     EngineUser::log, EngineUser::progress),
                 2);
        QCOMPARE(lib.check_info(path("any.bin"), EngineUser::log, EngineUser::ask,
                                EngineUser::alert, kCatalog, 1),
                 0);
        QCOMPARE(lib.get_upload_length(EngineUser::log), 0);
        QCOMPARE(dfu_leave_state(EngineUser::log), int(DFU_LEAVE_FAILED));
        // The whole log is compared, so both the order of the calls and the absence of further
        // messages matter.
        QCOMPARE(
            EngineUser::current().logs,
            (QStringList{"0 Подключено одновременно несколько устройств.", "0 Internal error #750",
                         "0 Internal error #1578", "0 Internal error #1653"}));
        // With two candidates neither is picked: no DFU traffic reaches the first device or the
        // second.
        QVERIFY(dfuTraffic(a, true).isEmpty());
        QVERIFY(dfuTraffic(b, true).isEmpty());
    }

    // Two threads entering the engine at once, each binding the shared trampoline as it enters:
    // the visits never overlap and every call back reaches the thread that made the visit.
    void engineIsEnteredByOneThreadAtATime()
    {
        removeAllowList(); // every probe then reports the missing list: a call back per visit
        // inside counts the callbacks running now and most keeps the highest count seen. Atomics
        // are needed because, if the exclusion failed, both threads would update them at once.
        std::atomic<int> inside{0}, most{0}, calls{0}, misrouted{0};
        auto user = [&](int id) {
            trampoline_owner = id;
            for (int i = 0; i < 30; ++i) {
                // The binding is handed to the constructor instead of being done here, so that it
                // takes place as the engine is entered. Bound outside, it could be replaced by the
                // other thread before the visit calls back.
                Dfu_lib lib([&, id] {
                    trampoline_target = [&, id](const char *, int) {
                        ++calls;
                        // If thread 2 ran a target bound by thread 1, the captured id would be 1
                        // and the owner 2, and the call would count as misrouted.
                        if (id != trampoline_owner)
                            ++misrouted;
                        const int now = ++inside;
                        int seen = most;
                        // Raises most to now without losing a higher value stored meanwhile: a
                        // failed exchange reloads seen, and the loop ends once seen is no longer
                        // below now.
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        // Holds the callback open for 2 ms, so that overlapping visits would very
                        // likely be caught.
                        usleep(2000);
                        --inside;
                    };
                });
                lib.check_state(trampoline);
                int flash = 0;
                lib.device_mode(trampoline, &flash);
            }
        };
        std::thread a(user, 1);
        std::thread b(user, 2);
        a.join();
        b.join();
        // 2 threads * 30 rounds * 2 visits give 120 callbacks at one per visit. The bound guards
        // against a pass in which hardly anything called back.
        QVERIFY(calls > 100);
        QCOMPARE(int(misrouted), 0);
        QCOMPARE(int(most), 1);
        // The last bound target refers to counters on this function's stack, so it must not
        // outlive the test.
        trampoline_target = nullptr;
    }

    void writesPlainDfuFile()
    {
        Testbed bed;
        SimDevice &dev = bed.add(plainDfu(65536, true));
        // 5000 bytes in blocks of 1024 make blocks 0 to 4, the last with 904 bytes, so the closing
        // empty block has number 5.
        const Bytes firmware = pattern(5000, 3);
        QVERIFY(writeFile(file("plain.dfu"), withSuffix(firmware, 0x1209, 0xDF11, 0x0100)));
        OutputCapture quiet;
        QCOMPARE(
            Dfu_lib().download(path("plain.dfu"), "", 0, EngineUser::log, EngineUser::progress), 0);
        // A plain DFU device has no memory addresses, so the content is read from offset 0 and not
        // from the flash base.
        QCOMPARE(dev.read(0, firmware.size()), firmware);
        QStringList sent = dfuTraffic(dev);
        // Sequential blocks from 0 and the zero-length completion, no DfuSe commands.
        QCOMPARE(only(sent, "DNLOAD").first(), QString("DNLOAD 0 1024"));
        QCOMPARE(only(sent, "DNLOAD").last(), QString("DNLOAD 5 0"));
        QVERIFY(only(sent, "SET_ADDRESS").isEmpty() && only(sent, "ERASE_PAGE").isEmpty());
        QCOMPARE(EngineUser::current().steps.back(), 25);
    }

    void readsFlashOfTenMegabytes()
    {
        // "0x08000000:10485760" needs 19 characters: a cut text would read 1 MiB.
        DeviceSpec devdef = stm32f4(64);
        devdef.alts = {{"@Internal Flash  /0x08000000/80*128Kg", ""}};
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        // Marks the last four bytes of the 80 * 128 KiB = 10 MiB area. Losing the final digit
        // would turn 10485760 into 1048576, and the marker would never be read.
        dev.write(0x08000000 + 10 * 1024 * 1024 - 4, {1, 2, 3, 4});
        OutputCapture quiet;
        QCOMPARE(Dfu_lib().upload(path("big.bin"), "0", EngineUser::log, EngineUser::progress), 0);
        Bytes back = readFile(file("big.bin"));
        QCOMPARE(back.size(), size_t(10 * 1024 * 1024));
        QCOMPARE(Bytes(back.end() - 4, back.end()), (Bytes{1, 2, 3, 4}));
    }

    void writeFailures()
    {
        QVERIFY(writeFile(file("system.bin"), pattern(20000, 4)));
        OutputCapture quiet;
        {
            // A device that cannot be prepared: no transfer size to use.
            DeviceSpec devdef = stm32f4(64);
            // A zero transfer size in the functional descriptor leaves no block length to split
            // the image by, so the write has to fail before the first data block.
            devdef.functional.transferSize = 0;
            Testbed bed;
            SimDevice &dev = bed.add(devdef);
            QCOMPARE(Dfu_lib().download(path("system.bin"), "0x08000000", 1, EngineUser::log,
                                        EngineUser::progress),
                     1);
            QCOMPARE(EngineUser::current().logs.last(),
                     QString("0 Transfer size must be specified"));
            QVERIFY(only(dfuTraffic(dev), "DNLOAD").isEmpty());
        }
        {
            // The device reports an error in the middle of the write.
            Testbed bed;
            SimDevice &dev = bed.add(stm32f4(64));
            Faults f;
            // Each case has its own scope, so the previous bed and its device are gone before this
            // one is built.
            f.errorAfterBlocks = 3;
            dev.setFaults(f);
            QCOMPARE(Dfu_lib().download(path("system.bin"), "0x08000000", 1, EngineUser::log,
                                        EngineUser::progress),
                     1);
            // The full image takes 20000 / 2048 + 1 = 10 data blocks. Fewer than that shows that
            // sending stopped at the error.
            QVERIFY(only(dfuTraffic(dev), "DNLOAD").size() < 20000 / 2048 + 1);
        }
    }

    void optionsAreReadAfreshEachCall()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        const Bytes first = pattern(3000, 1), second = pattern(2000, 8);
        QVERIFY(writeFile(file("first.bin"), first));
        QVERIFY(writeFile(file("second.bin"), second));
        OutputCapture quiet;
        Dfu_lib lib;
        QCOMPARE(
            lib.download(path("first.bin"), "0x08000000", 1, EngineUser::log, EngineUser::progress),
            0);
        // The second image goes into the next 16 KiB sector, so erasing for it leaves the first
        // intact. Both are compared afterwards: a file name or address kept from the first call
        // would spoil one of them.
        QCOMPARE(lib.download(path("second.bin"), "0x08004000", 1, EngineUser::log,
                              EngineUser::progress),
                 0);
        QCOMPARE(dev.read(kFlashBase, first.size()), first);
        QCOMPARE(dev.read(0x08004000, second.size()), second);
        // An alternate setting given by name selects no other interface.
        EngineUser::reset();
        // Kept in a named variable because args stores a bare pointer into it, which must stay
        // valid until dfu() returns.
        QByteArray out = path("byname.bin");
        std::vector<char *> args = {const_cast<char *>("dsf"), const_cast<char *>("-a"),
                                    const_cast<char *>("NoSuchName"), const_cast<char *>("-U"),
                                    out.data()};
        QCOMPARE(dfu(int(args.size()), args.data(), EngineUser::log, EngineUser::progress), 1);
        QCOMPARE(EngineUser::current().logs, QStringList{NO_DEVICE});
        // The engine's global name filter must be null after the call, or a name from this command
        // line could restrict the device search of a later one.
        QCOMPARE(match_iface_alt_name, static_cast<const char *>(nullptr));
    }
};

int run_TstDfuServiceLeaveCheck(int argc, char **argv); // test_dfu_service_check.cpp
int run_TstDfuFailureCauses(int argc, char **argv);     // test_dfu_failure_causes.cpp
// The runners declared above are handed to the same test main as this class, so all three suites
// belong to one executable.
TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuServiceOps, run_TstDfuServiceLeaveCheck,
                run_TstDfuFailureCauses)
#include "test_dfu_service_ops.moc"
