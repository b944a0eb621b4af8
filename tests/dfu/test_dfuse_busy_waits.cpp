// A boot loader that asks for poll time-outs of minutes, or stays busy for ever: no single wait
// and no operation in all waits longer than the operation may take on STM32F4-class flash, with
// a margin (one program with test_dfuse_transfers.cpp). Waits are recorded, not slept; the
// device does not NAK while busy, so that its status requests are answered at once.
#include "capture.h"
#include "dfu.h"
#include "dfu_file.h"
#include "dfu_test_files.h"
#include "dfuse.h"
#include "dfuse_mem.h"
#include "dfuse_rig.h"
#include "sim_session.h"
#include "test_main.h"

#include <QtTest>

#include <numeric>

using namespace usbsim;

namespace {

// Busy for ten minutes whatever it does, and says so at every poll.
DeviceSpec busyForMinutes(uint32_t pollMs = 600000)
{
    DeviceSpec devdef = stm32f4(256);
    devdef.timing.nakWhileBusy = false;
    devdef.timing.reportedPollMs = int32_t(pollMs);
    const uint32_t tenMinutes = 600u * 1000 * 1000;
    devdef.timing.setAddressUs = tenMinutes;
    devdef.timing.erasePageBaseUs = tenMinutes;
    devdef.timing.massEraseUs = tenMinutes;
    devdef.timing.programBaseUs = tenMinutes;
    return devdef;
}

QString listed(const std::vector<uint32_t> &v)
{
    QStringList l;
    for (uint32_t w : v)
        l << QString::number(w);
    return l.join(", ");
}

uint64_t sum(const std::vector<uint32_t> &v)
{
    return std::accumulate(v.begin(), v.end(), uint64_t(0));
}

} // namespace

class TstDfuseBusyWaits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    void init()
    {
        quietWithoutCriteria();
        dfu_stuck_operation = -1;
    }

    // Each special command against its own limit: the first wait is cut to it, then the device
    // is given up as stuck.
    void specialCommandWaitsAreCapped_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<uint>("address");
        QTest::addColumn<int>("operation");
        QTest::addColumn<uint>("limit");
        QTest::newRow("SET_ADDRESS") << int(SET_ADDRESS) << FLASH << int(DFU_BUSY_COMMAND) << 2000u;
        QTest::newRow("ERASE_PAGE of a 128 KiB sector")
            << int(ERASE_PAGE) << FLASH + 0x20000 << int(DFU_BUSY_ERASE) << 10000u;
        QTest::newRow("MASS_ERASE") << int(MASS_ERASE) << 0u << int(DFU_BUSY_MASS_ERASE) << 70000u;
    }

    void specialCommandWaitsAreCapped()
    {
        QFETCH(int, command);
        QFETCH(uint, address);
        QFETCH(int, operation);
        QFETCH(uint, limit);
        Rig rig(busyForMinutes());
        QVERIFY(rig.dif);
        rig.dif->memory_layout = parse_memory_layout(rig.dif->alt_setting_name);
        OutputCapture cap;
        const int r = public_dfuse_special_command(rig.dif, address, command);
        cap.stop();
        free_segment_list(rig.dif->memory_layout);
        rig.dif->memory_layout = nullptr;
        QVERIFY(r < 0);
        QVERIFY2(cap.errHas("Device stuck after special command request\n"), cap.err().c_str());
        QCOMPARE(listed(recordedWaits()), QString::number(limit));
        QCOMPARE(dfu_stuck_operation, operation);
        QCOMPARE(dfu_stuck_limit_ms, uint32_t(limit));
    }

    // Short time-outs that add up: polled until the operation's limit is used up, never past.
    void manySmallWaitsAddUpToTheLimit()
    {
        Rig rig(busyForMinutes(300));
        rig.dif->memory_layout = parse_memory_layout(rig.dif->alt_setting_name);
        OutputCapture cap;
        QVERIFY(public_dfuse_special_command(rig.dif, FLASH, ERASE_PAGE) < 0);
        cap.stop();
        free_segment_list(rig.dif->memory_layout);
        rig.dif->memory_layout = nullptr;
        const std::vector<uint32_t> &waits = recordedWaits();
        QCOMPARE(sum(waits), uint64_t(DFU_BUSY_ERASE_MS));
        QCOMPARE(waits.size(), size_t(DFU_BUSY_ERASE_MS / 300 + 1)); // the last one cut short
        QCOMPARE(waits.back(), uint32_t(DFU_BUSY_ERASE_MS % 300));
        QCOMPARE(countOf(traffic(*rig.dev, true), "GETSTATUS"), int(waits.size()) + 1);
    }

    // A data block: one second and 200 us a byte (a 2 KiB block: 1409 ms), then stuck; the
    // element ends there, without the rest of the image.
    void dataBlockWaitIsCapped()
    {
        DeviceSpec devdef = busyForMinutes();
        devdef.timing.setAddressUs = 0;
        devdef.timing.erasePageBaseUs = 0;
        devdef.timing.reportedPollMs = -1; // only the blocks ask for ten minutes
        devdef.timing.pollProgramMs = 600000;
        Rig rig(devdef);
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, pattern(20000));
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &file, "0x08000000"), -1);
        cap.stop();
        QVERIFY2(cap.errHas("Device stuck after download request\n"), cap.err().c_str());
        QCOMPARE(dfu_stuck_operation, int(DFU_BUSY_PROGRAM));
        QCOMPARE(dfu_stuck_limit_ms, uint32_t(1409));
        QCOMPARE(listed(recordedWaits()), QString("1409"));
        QCOMPARE(countOf(traffic(*rig.dev), "DNLOAD 2 2048"), 1);
        dfu_free_file(&file);
    }

    // A device that NAKs while it is busy: the status requests that time out count against the
    // operation too (SET_ADDRESS: 2 s, here two requests of 1 s), instead of twelve more tries.
    void timedOutRequestsCountAgainstTheLimit()
    {
        DeviceSpec devdef = busyForMinutes(0);
        devdef.timing.nakWhileBusy = true;
        devdef.timing.reportedPollMs = -1;
        Rig rig(devdef);
        const int saved = dfu_timeout;
        dfu_timeout = 1000;
        OutputCapture cap;
        const int r = public_dfuse_special_command(rig.dif, FLASH, SET_ADDRESS);
        cap.stop();
        dfu_timeout = saved;
        QVERIFY(r < 0);
        int timedOut = 0;
        for (const LoggedRequest &q : rig.dev->requests())
            timedOut += q.outcome == Outcome::Timeout;
        QCOMPARE(timedOut, 2);
        QCOMPARE(dfu_stuck_operation, int(DFU_BUSY_COMMAND));
        QCOMPARE(dfu_stuck_limit_ms, uint32_t(DFU_BUSY_COMMAND_MS));
    }

    // A status reply outside any operation (the abort back to dfuIDLE) that asks for minutes
    // is waited for two seconds at most.
    void abortToIdleWaitIsCapped()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.timing.idlePollMs = 600000;
        Rig rig(devdef);
        QVERIFY(dfu_abort_to_idle(rig.dif) > 0);
        QCOMPARE(listed(recordedWaits()), QString("2000"));
    }

    // The leave request: one status reply of ten minutes, cut to what a zero-length block may
    // take.
    void leaveWaitIsCapped()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.timing.idlePollMs = 600000;
        devdef.checkVectorTable = false;
        Rig rig(devdef);
        OutputCapture cap;
        public_dfuse_do_leave(rig.dif);
        cap.stop();
        QCOMPARE(listed(recordedWaits()), QString("1000"));
    }
};

TOVRA_TEST_CLASS_RUNNER(TstDfuseBusyWaits)

#include "test_dfuse_busy_waits.moc"
