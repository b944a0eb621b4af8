// The leave and the compatibility check with its read-back, through the engine and the Dfu_lib
// facade against simulated devices (one program with test_dfu_service_ops.cpp).
#include "capture.h"
#include "dfu_lib.h"
#include "dfu_ops.h"
#include "fw_images.h"
#include "service_bed.h"
#include "test_main.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <libusb.h>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace usbsim;

static const st_device_name kCatalog[] = {
    {5, const_cast<char *>("ТВ-5"), int(sizeof("ТВ-5"))},
};

class TstDfuServiceLeaveCheck : public QObject, private TestFiles
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    void init() { freshEngine(); }
    void cleanup() { restoreEngine(); }

    // A device that runs its application with a run-time DFU interface is where a leave
    // request would bring it: the leave sends nothing, so it is neither detached nor rebooted.
    void leaveLeavesARunningApplicationAlone()
    {
        Identity app;
        app.product = 0x5740;
        Testbed bed;
        SimDevice &dev = bed.add(withRuntime(stm32f4(64), app, true));
        writeAllowList("0483:5740\n0483:df11\n");
        OutputCapture quiet;
        int flash = -1;
        QCOMPARE(Dfu_lib().device_mode(EngineUser::log, &flash), int(DFU_MODE_APPLICATION));
        QCOMPARE(flash, 0);
        QCOMPARE(Dfu_lib().leave_state(EngineUser::log), int(DFU_LEAVE_ALREADY_APP));
        QCOMPARE(dev.mode(), Mode::Application);
        QVERIFY(dfuTraffic(dev, true).isEmpty());
        QVERIFY(EngineUser::current().logs.contains(
            "1 Device runs its application: no leave request sent"));
    }

    void deviceModeOfABootLoader()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        OutputCapture quiet;
        int flash = 0;
        QCOMPARE(Dfu_lib().device_mode(EngineUser::log, &flash), int(DFU_MODE_BOOTLOADER));
        QCOMPARE(flash, 64 * 1024);
        QVERIFY(dfuTraffic(dev, true).isEmpty()); // probed, not opened
        bed.add(stm32f4(64));
        QCOMPARE(Dfu_lib().device_mode(EngineUser::log, &flash), int(DFU_MODE_SEVERAL));
    }

    // The boot loader jumps to its address pointer, wherever an earlier transfer left it:
    // the leave points it at the system software first.
    void leavesDfuMode()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        dev.write(kFlashBase, appVectors());
        {
            libusb_context *ctx = nullptr;
            QCOMPARE(libusb_init(&ctx), 0);
            libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x0483, 0xDF11);
            QVERIFY(h);
            QCOMPARE(libusb_claim_interface(h, 0), 0);
            unsigned char cmd[5] = {0x21, 0x00, 0x40, 0x00, 0x08}; // pointer at 0x08004000
            QCOMPARE(libusb_control_transfer(h, 0x21, 1, 0, 0, cmd, 5, 1000), 5);
            unsigned char st[6];
            for (int i = 0; i < 2; i++)
                QCOMPARE(libusb_control_transfer(h, 0xA1, 3, 0, 0, st, 6, 1000), 6);
            libusb_close(h);
            libusb_exit(ctx);
        }
        dev.clearRequests();
        OutputCapture quiet;
        dfuse_parse_options("0x08004000:leave"); // an old option text changes nothing
        QCOMPARE(dfu_leave_state(EngineUser::log), int(DFU_LEAVE_DONE));
        QCOMPARE(dev.mode(), Mode::Application);
        QCOMPARE(dfu_last_failure(), int(DFU_FAILURE_NONE));
        QStringList sent = dfuTraffic(dev);
        QCOMPARE(sent.last(), QString("DNLOAD 2 0"));
        // The read of the system software's start, then the pointer for the leave.
        QCOMPARE(only(sent, "SET_ADDRESS"),
                 (QStringList{"SET_ADDRESS 0x08000000", "SET_ADDRESS 0x08000000"}));
        QCOMPARE(only(sent, "UPLOAD").size(), 65536 / 2048);
    }

    // Something that does not start (no sane vector table): the boot loader resets and is
    // back; the leave says so instead of leaving the caller to wait for software that never
    // runs.
    void leaveToNothingSaysSo()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        dev.write(kFlashBase, filler(4096));
        OutputCapture quiet;
        QCOMPARE(dfu_leave_state(EngineUser::log), int(DFU_LEAVE_FAILED));
        QCOMPARE(dev.mode(), Mode::Bootloader);
        QCOMPARE(dfu_last_failure(), int(DFU_FAILURE_NOT_STARTED));
        QVERIFY2(EngineUser::current().logs.contains(
                     "0 Устройство не запустило системное ПО и вернулось в режим обновления."),
                 qPrintable(EngineUser::current().logs.join("\n")));
        QCOMPARE(dfuTraffic(dev).last(), QString("DNLOAD 2 0"));
    }

    // The watch after the leave ends as soon as the outcome is known, not after its whole
    // length: the application's run-time identity is on USB, or the caller saw it on the
    // network; a boot loader that comes back is a leave that failed.
    void leaveWatchEndsWithTheOutcome_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("result");
        QTest::newRow("run-time identity back") << "runtime" << int(DFU_LEAVE_DONE);
        QTest::newRow("seen on the network") << "network" << int(DFU_LEAVE_DONE);
        QTest::newRow("boot loader back") << "bootloader" << int(DFU_LEAVE_FAILED);
    }

    void leaveWatchEndsWithTheOutcome()
    {
        QFETCH(QString, how);
        const unsigned saved = dfu_leave_watch_ms;
        dfu_leave_watch_ms = 60000; // far longer than any of these takes
        auto restore = qScopeGuard([saved] {
            dfu_leave_watch_ms = saved;
            dfu_leave_app_seen = false;
        });
        Identity app;
        app.product = 0x5740;
        DeviceSpec devdef = how == "runtime" ? withRuntime(stm32f4(64), app, true) : stm32f4(64);
        devdef.startMode = Mode::Bootloader;
        devdef.timing.reappearMs = 100;
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        writeAllowList("0483:5740\n0483:df11\n");
        dev.write(kFlashBase, how == "bootloader" ? filler(4096) : appVectors());
        dfu_leave_app_seen = false;
        std::thread network;
        if (how == "network")
            network = std::thread([] {
                usleep(300 * 1000);
                dfu_leave_app_seen = true;
            });
        OutputCapture quiet;
        QElapsedTimer clock;
        clock.start();
        const int left = dfu_leave_state(EngineUser::log);
        const qint64 took = clock.elapsed();
        if (network.joinable())
            network.join();
        QCOMPARE(left, QFETCH_REF(int, result));
        QVERIFY2(took < qint64(dfu_leave_watch_ms) / 2, qPrintable(QString::number(took)));
        QCOMPARE(dfuTraffic(dev).last(), QString("DNLOAD 2 0"));
        if (how == "bootloader")
            QCOMPARE(dfu_last_failure(), int(DFU_FAILURE_NOT_STARTED));
    }

    void checkInfoReadsBackAndAsks()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(128));
        const Bytes current = concat(
            {filler(512), fwinfoBlock(versionWord(5, 1, 2, 3), 0x11, 1700000000, {}), filler(256)});
        dev.write(kFlashBase, current);
        const Bytes next =
            concat({filler(512), fwinfoBlock(versionWord(5, 1, 2, 2), 0x10, 1700000000, {})});
        QVERIFY(
            writeFile(file("older.dfu"), withSuffix(dfuseContainer({{0, "", {{kFlashBase, next}}}}),
                                                    0xFFFF, 0xFFFF, 0x011A)));
        OutputCapture quiet;
        Dfu_lib lib;
        for (int answer : {1, 0}) {
            EngineUser::reset({1, answer});
            dev.clearRequests();
            QCOMPARE(lib.check_info(path("older.dfu"), EngineUser::log, EngineUser::ask,
                                    EngineUser::alert, kCatalog, 1),
                     answer);
            const QStringList asked = EngineUser::current().questions;
            QCOMPARE(asked.size(), 2);
            QVERIFY(asked[0].contains("Тип устройства:&nbsp;ТВ-5<br/>Версия системного ПО: "
                                      "&nbsp;5.1.2.2<br/>Ревизия системного ПО: &nbsp;0x10"));
            QVERIFY(asked[0].contains("Тип устройства: &nbsp;ТВ-5<br/>Версия системного ПО: "
                                      "&nbsp;5.1.2.3<br/>Ревизия системного ПО: &nbsp;0x11"));
            QCOMPARE(asked[1], QString("1 Вы пытаетесь установить системное ПО более ранней "
                                       "версии, продолжить?"));
            // The first flash segment (four 16 KiB sectors) from its start.
            QStringList sent = dfuTraffic(dev);
            QCOMPARE(sent.mid(0, 4), (QStringList{"CLAIM 0", "SET_INTERFACE 0 0",
                                                  "SET_ADDRESS 0x08000000", "ABORT"}));
            QCOMPARE(only(sent, "UPLOAD").size(), 65536 / 2048);
            QCOMPARE(only(sent, "UPLOAD").first(), QString("UPLOAD 2 2048"));
            // Passed or stopped, the device is left in dfuIDLE.
            QCOMPARE(sent.last(), QString("ABORT"));
            QVERIFY(only(sent, "DNLOAD").isEmpty());
            QCOMPARE(int(dev.state()), int(DfuState::dfuIDLE));
        }
        QCOMPARE(dev.read(kFlashBase, current.size()), current);
    }

    void checkInfoOnBlankDeviceAndAppWarning()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        QVERIFY(writeFile(file("app.bin"),
                          concat({filler(64), mgwdMarker(0x08020000, 0x100, 5, 1), filler(64)})));
        OutputCapture quiet;
        Dfu_lib lib;
        EngineUser::reset({1});
        QCOMPARE(lib.check_info(path("app.bin"), EngineUser::log, EngineUser::ask,
                                EngineUser::alert, kCatalog, 1),
                 1);
        QCOMPARE(EngineUser::current().questions,
                 QStringList{"0 В текущем устройстве отсутствует системное ПО, информация об "
                             "устройстве недоступна, продолжить?"});

        // A device whose system software reserves another area for the application.
        dev.write(kFlashBase, concat({filler(100), fwinfoBlock(versionWord(5, 1, 1, 1), 1, 1,
                                                               {{0x21, 0x08010000, 0x8000}})}));
        EngineUser::reset({1, 1});
        QCOMPARE(lib.check_info(path("app.bin"), EngineUser::log, EngineUser::ask,
                                EngineUser::alert, kCatalog, 1),
                 0);
        QVERIFY(EngineUser::current().questions.isEmpty());
        QCOMPARE(EngineUser::current().warnings,
                 QStringList{"1 Прикладное ПО не соответствует системному ПО: ошибка адреса "
                             "(Системное ПО: 8010000, прикладное ПО: 8020000)"});
    }

    // The check reads the first flash segment, whatever an earlier transfer of the process
    // read or wrote: a backup of the whole flash before it (1 MiB on the controller) does not
    // make it read the whole flash again, nor does an option text with a length or force.
    void checkReadsTheSameAfterOtherTransfers()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(256));
        QVERIFY(writeFile(file("noinfo.bin"), filler(1000)));
        OutputCapture quiet;
        Dfu_lib lib;
        auto readOfCheck = [&] {
            EngineUser::reset({1, 1});
            dev.clearRequests();
            lib.check_info(path("noinfo.bin"), EngineUser::log, EngineUser::ask, EngineUser::alert,
                           kCatalog, 1);
            return only(dfuTraffic(dev), "UPLOAD");
        };
        const QStringList alone = readOfCheck();
        QCOMPARE(alone.size(), 65536 / 2048); // the first segment: four 16 KiB sectors
        QCOMPARE(lib.upload(path("whole.bin"), "0", EngineUser::log, EngineUser::progress), 0);
        QCOMPARE(readFile(file("whole.bin")).size(), size_t(256 * 1024));
        QCOMPARE(readOfCheck(), alone);
        dfuse_parse_options("0x08000000:4096");
        QCOMPARE(readOfCheck(), alone);
        dfuse_parse_options("0x08000000:force");
        QCOMPARE(readOfCheck(), alone);
    }

    void checkInfoNeedsReadableFlash()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.alts = {{"@Internal Flash  /0x08000000/04*016Kf", ""}};
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        QVERIFY(writeFile(file("any.bin"), filler(100)));
        OutputCapture capture;
        EngineUser::reset({1, 1});
        QCOMPARE(Dfu_lib().check_info(path("any.bin"), EngineUser::log, EngineUser::ask,
                                      EngineUser::alert, kCatalog, 1),
                 0);
        QVERIFY(capture.errHas("Page at 0x08000000 is not readable"));
        QVERIFY(only(dfuTraffic(dev), "UPLOAD").isEmpty());
        QVERIFY(EngineUser::current().questions.isEmpty());
    }

    void readBackFailures()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(128));
        dev.write(kFlashBase, pattern(65536, 5));
        QVERIFY(writeFile(file("any.bin"), filler(100)));
        OutputCapture quiet;
        Dfu_lib lib;
        // The check: no question is asked on a partial read-back.
        // The test plugs the device back itself: one that came back on its own could be
        // present again before its absence is seen.
        Faults gone;
        gone.disconnectAfterBlocks = 3;
        gone.disconnectReturns = false;
        dev.setFaults(gone);
        EngineUser::reset({1, 1});
        QCOMPARE(lib.check_info(path("any.bin"), EngineUser::log, EngineUser::ask,
                                EngineUser::alert, kCatalog, 1),
                 0);
        QVERIFY(EngineUser::current().questions.isEmpty());
        QVERIFY(dev.waitPresent(false));
        dev.plug(Mode::Bootloader);
        QVERIFY(dev.waitPresent(true));

        // The copy into a file: a failure, whatever the file holds.
        dev.setFaults({});
        QCOMPARE(lib.get_upload_length(EngineUser::log), 128 * 1024);
        Faults late;
        late.disconnectAfterBlocks = 10;
        late.disconnectReturns = false;
        dev.setFaults(late);
        QCOMPARE(lib.upload(path("partial.bin"), "0", EngineUser::log, EngineUser::progress), 1);
        QVERIFY(readFile(file("partial.bin")).size() < size_t(128 * 1024));
        // Said as the drop it is, with where it broke off.
        QCOMPARE(lib.last_failure(), int(DFU_FAILURE_LOST_DURING_READ));
        QVERIFY(QString::fromUtf8(lib.failure_text()).startsWith("Причина: чтение памяти"));
    }

    void forcedCheckWithoutSegment()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.alts = {{"@SRAM /0x20000000/01*016Kg", ""}};
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        QVERIFY(writeFile(file("any.bin"), filler(100)));
        OutputCapture capture;
        // "force" without a length: nothing bounds the read-back.
        dfuse_parse_options(":force");
        QCOMPARE(Dfu_lib().check_info(path("any.bin"), EngineUser::log, EngineUser::ask,
                                      EngineUser::alert, kCatalog, 1),
                 0);
        QVERIFY(capture.errHas("Page at 0x08000000 is not readable"));
        QVERIFY(only(dfuTraffic(dev), "UPLOAD").isEmpty());
    }

    // A DFU 1.1 boot loader without DfuSe names no memory size, and a DfuSe request would be
    // the first block of a new firmware to it, which clears the old one. The engine says what
    // it is; its check reads its whole area (the device ends it), which gives the size; its
    // backup reads that area; its leave is a bus reset. No DNLOAD reaches it, the firmware
    // stays as it was.
    void plainDeviceIsNeverSentDfuseRequests()
    {
        Testbed bed;
        SimDevice &dev = bed.add(plainDfu(32768, true));
        const Bytes firmware = filler(32768);
        dev.write(0, firmware);
        QVERIFY(writeFile(file("plain.dfu"), withSuffix(filler(1000), 0x1209, 0xDF11, 0x0110)));
        OutputCapture quiet;
        Dfu_lib lib;
        int plain = -1;
        QCOMPARE(lib.get_upload_length(EngineUser::log, &plain), 0);
        QCOMPARE(plain, 1);

        EngineUser::reset({1, 1});
        QCOMPARE(lib.check_info(path("plain.dfu"), EngineUser::log, EngineUser::ask,
                                EngineUser::alert, kCatalog, 1),
                 int(DFU_CHECK_GO_ON));
        QCOMPARE(lib.plain_area_size(), 32768);
        QCOMPARE(only(dfuTraffic(dev), "UPLOAD").first(), QString("UPLOAD 0 1024"));
        QCOMPARE(int(dev.state()), int(DfuState::dfuIDLE));

        QCOMPARE(lib.upload(path("area.bin"), "0", EngineUser::log, EngineUser::progress), 0);
        QCOMPARE(readFile(file("area.bin")), firmware);

        QCOMPARE(lib.leave_state(EngineUser::log), int(DFU_LEAVE_FAILED)); // it stays, as built
        QCOMPARE(lib.last_failure(), int(DFU_FAILURE_NOT_STARTED));
        QVERIFY(only(dfuTraffic(dev), "DNLOAD").isEmpty());
        QVERIFY(only(dfuTraffic(dev), "SET_ADDRESS").isEmpty());
        QCOMPARE(dev.read(0, firmware.size()), firmware);

        // A DfuSe boot loader, even one whose layout cannot be read, is no DFU 1.1 device.
        bed.remove(dev);
        DeviceSpec dfuse = stm32f4(64);
        dfuse.alts = {{"Internal Flash without layout", ""}};
        bed.add(dfuse);
        plain = -1;
        QCOMPARE(lib.get_upload_length(EngineUser::log, &plain), 0);
        QCOMPARE(plain, 0);
    }
};

TOVRA_TEST_CLASS_RUNNER(TstDfuServiceLeaveCheck)

#include "test_dfu_service_check.moc"
