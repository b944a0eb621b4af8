// Device selection against simulated devices: the allow-list, the presence
// check, init_dfu_root in every state path, the detach of a run-time device,
// transfer sizes and the release of everything.
#include "capture.h"
#include "dfu_discovery.h"
#include "service_bed.h"
#include "test_main.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace usbsim;

// One engine visit, as the operations make it: context, probe, prepare.
struct Visit
{
    // Null before libusb_init and again after a failed init(), so the destructor can hand it to
    // close_dfu in both cases.
    libusb_context *ctx = nullptr;
    Visit()
    {
        // Has to be set for each visit before the probe: close_dfu puts the index back to -1, so
        // the value of an earlier visit does not last.
        match_iface_alt_index = 0;
        libusb_init(&ctx);
    }
    // Probing fills the global list at dfu_root, and the count comes from walking that list. Call
    // it before init(), which works on the same list and takes no device of its own.
    int found()
    {
        probe_vid_pid_devices(ctx);
        int n = 0;
        for (dfu_if *p = dfu_root; p; p = p->next)
            n++;
        return n;
    }
    // init_dfu_root releases everything itself when it fails.
    int init()
    {
        int r = init_dfu_root(ctx);
        // A result of 0 means the context has been released too. Forgetting it here turns the
        // close_dfu call in the destructor into one with a null context, so nothing is freed
        // twice.
        if (!r)
            ctx = nullptr;
        return r;
    }
    // A failed QCOMPARE or QVERIFY returns from the test at once, so the release sits in the
    // destructor. The tests declare the Visit after the Testbed: it is destroyed first, while the
    // simulated device still exists.
    ~Visit() { close_dfu(ctx); }
};

// Works on its own copy of the spec and changes the DFU-mode identity alone; a run-time identity,
// if there is one, keeps its numbers.
static DeviceSpec withIdentity(DeviceSpec devdef, uint16_t vendor, uint16_t product)
{
    devdef.dfu.vendor = vendor;
    devdef.dfu.product = product;
    return devdef;
}

// What the wait after a detach told, in order.
static std::vector<std::pair<uint32_t, uint32_t>> waitReports;
// The list is static and outlives a test, so a test that installs this hook clears waitReports
// first.
static void noteWait(uint32_t left, uint32_t limit) { waitReports.emplace_back(left, limit); }

// Most tests here follow one pattern: build a device spec, add it to a Testbed, run one Visit,
// then compare the log lines and the requests the device received with exact lists. The order of
// both is therefore part of what is tested. A log line starts with its level: 0 for an error, 1
// for progress.
class TstDfuServiceSelect : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the tests, and when it fails none of them is run, so a missing
    // wrapper gives one clear message instead of many failures.
    void initTestCase()
    {
        QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper");
        // Checked here, before a test has changed the variable, so this is the engine's own
        // default.
        QCOMPARE(dfu_detach_wait_ms, 5000u);
    }
    void init() { freshEngine(); }
    // Runs after each data row, also after a failed one, so a hook or a changed limit does not
    // reach the next row.
    void cleanup()
    {
        dfu_detach_wait_hook = nullptr;
        restoreEngine();
    }

    void presenceCounts_data()
    {
        // One device is attached for each vendor in the list, all with product 0xDF11, so the
        // vendor alone decides whether a device counts. {0x0483, 0x1234} attaches two devices and
        // must still give DFU_PRESENCE_ONE.
        QTest::addColumn<QList<int>>("vendors");
        QTest::addColumn<int>("code");
        QTest::newRow("nothing attached") << QList<int>{} << int(DFU_PRESENCE_NONE);
        QTest::newRow("one allowed") << QList<int>{0x0483} << int(DFU_PRESENCE_ONE);
        QTest::newRow("two allowed") << QList<int>{0x0483, 0x0483} << int(DFU_PRESENCE_SEVERAL);
        QTest::newRow("allowed and not allowed")
            << QList<int>{0x0483, 0x1234} << int(DFU_PRESENCE_ONE);
        QTest::newRow("only not allowed") << QList<int>{0x1234} << int(DFU_PRESENCE_NONE);
    }

    void presenceCounts()
    {
        QFETCH(QList<int>, vendors);
        Testbed bed;
        // Kept in the order of the vendors list: the loop below uses the same index for both.
        std::vector<SimDevice *> devs;
        for (int v : vendors)
            devs.push_back(&bed.add(withIdentity(stm32f4(64), uint16_t(v), 0xDF11)));
        OutputCapture quiet;
        QCOMPARE(dfu_check_state(EngineUser::log), QFETCH_REF(int, code));
        // Neither an empty bus nor a device off the list is worth a log line; the return code
        // alone tells the caller.
        QCOMPARE(EngineUser::current().logs, QStringList());
        for (size_t i = 0; i < devs.size(); i++) {
            // Allowed devices are looked at, never claimed or asked anything;
            // the others are never opened.
            QCOMPARE(dfuTraffic(*devs[i], true), QStringList());
            if (vendors[int(i)] != 0x0483)
                QCOMPARE(devs[i]->requests().size(), size_t(0));
            else
                QVERIFY(devs[i]->requests().size() > 0);
        }
        // The check cleans up after itself: no device list is left, and the alternate setting
        // index is back at -1, the same state that close_dfu leaves.
        QCOMPARE(dfu_root, static_cast<dfu_if *>(nullptr));
        QCOMPARE(match_iface_alt_index, -1);
    }

    // Follows the list through four checks in one engine run: two without a file, one after the
    // file appears, one after it has been rewritten. The order matters, because the first
    // successful read fixes the list.
    void allowListLifetime()
    {
        Testbed bed;
        bed.add(stm32f4(64));
        OutputCapture quiet;
        removeAllowList();
        const QString missing = "0 Не удалось открыть файл " + allowListPath();
        QCOMPARE(dfu_check_state(EngineUser::log), int(DFU_PRESENCE_NONE));
        QCOMPARE(dfu_check_state(EngineUser::log), int(DFU_PRESENCE_NONE));
        // Looked for again at every probe while there is none.
        QCOMPARE(EngineUser::current().logs, (QStringList{missing, missing}));

        QVERIFY(writeAllowList("0483:df11\n"));
        QCOMPARE(dfu_check_state(EngineUser::log), int(DFU_PRESENCE_ONE));
        // Read once, it stays in force although the file changes.
        QVERIFY(writeAllowList("1209:df11\n"));
        QCOMPARE(dfu_check_state(EngineUser::log), int(DFU_PRESENCE_ONE));
        // Still the two lines about the missing file: the checks that had a list added none.
        QCOMPARE(EngineUser::current().logs.size(), 2);
        // 1209:df11 stands only in the second version of the file, so its refusal shows that the
        // first version is still the one in use.
        QVERIFY(!is_allowed_device(0x1209, 0xDF11));
    }

    void preparesDfuModeStates_data()
    {
        QTest::addColumn<int>("startState");
        QTest::addColumn<int>("startStatus");
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<QStringList>("stateLines");
        // The last state line in each row, since the status is asked again after a correction and
        // must then read dfuIDLE.
        const QString idle = "1 state = dfuIDLE, status = 0\n";
        QTest::newRow("dfuIDLE") << int(DfuState::dfuIDLE) << int(DfuStatus::OK)
                                 << QStringList{"CLAIM 0", "SET_INTERFACE 0 0", "GETSTATUS"}
                                 << QStringList{idle};
        // An error is left with CLRSTATUS, while the two unfinished transfers below are left with
        // ABORT. Each correction is followed by a second GETSTATUS, as the new state is read back
        // and not assumed.
        QTest::newRow("dfuERROR") << int(DfuState::dfuERROR) << int(DfuStatus::errWRITE)
                                  << QStringList{"CLAIM 0", "SET_INTERFACE 0 0", "GETSTATUS",
                                                 "CLRSTATUS", "GETSTATUS"}
                                  << QStringList{"1 state = dfuERROR, status = 3\n",
                                                 "1 dfuERROR, clearing status", idle};
        QTest::newRow("dfuDNLOAD-IDLE")
            << int(DfuState::dfuDNLOAD_IDLE) << int(DfuStatus::OK)
            << QStringList{"CLAIM 0", "SET_INTERFACE 0 0", "GETSTATUS", "ABORT", "GETSTATUS"}
            << QStringList{"1 state = dfuDNLOAD-IDLE, status = 0\n",
                           "1 aborting previous incomplete transfer\n", idle};
        QTest::newRow("dfuUPLOAD-IDLE")
            << int(DfuState::dfuUPLOAD_IDLE) << int(DfuStatus::OK)
            << QStringList{"CLAIM 0", "SET_INTERFACE 0 0", "GETSTATUS", "ABORT", "GETSTATUS"}
            << QStringList{"1 state = dfuUPLOAD-IDLE, status = 0\n",
                           "1 aborting previous incomplete transfer\n", idle};
    }

    void preparesDfuModeStates()
    {
        DeviceSpec devdef = stm32f4(64);
        // The columns hold plain ints, which Qt Test can store and print without a metatype for
        // the enums, so they are cast back here.
        devdef.startState = DfuState(QFETCH_REF(int, startState));
        devdef.startStatus = DfuStatus(QFETCH_REF(int, startStatus));
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        OutputCapture quiet;
        // The engine functions called through Visit take no log argument, unlike dfu_check_state,
        // so the callback has to be set by hand before they run.
        logCallBack = EngineUser::log;
        {
            // The inner block ends the visit before the last checks: its destructor closes the
            // device, and only then can dfu_root be expected to be null.
            Visit v;
            QCOMPARE(v.found(), 1);
            // The probe has already made requests to the device. They are dropped so that the
            // comparison below sees those of init_dfu_root alone.
            dev.clearRequests();
            QCOMPARE(v.init(), 1);
            QCOMPARE(int(dev.state()), int(DfuState::dfuIDLE));
            QCOMPARE(dfuTraffic(dev, true), QFETCH_REF(QStringList, requests));
            QVERIFY(dfu_root && dfu_root->usb_handle);
        }
        QStringList expected = {"1 Opening DFU capable USB device...\n", "1 ID 0483:df11\n",
                                "1 Run-time device DFU version 011a\n",
                                "1 Claiming USB DFU Interface...\n",
                                "1 Setting Alternate Setting #0 ...\n"};
        // The table lists only the lines that differ. Each state line gets the heading logged
        // before its GETSTATUS: for dfuERROR this gives heading, dfuERROR, clearing, heading,
        // dfuIDLE.
        for (const QString &line : QFETCH_REF(QStringList, stateLines)) {
            if (line.startsWith("1 state"))
                expected << "1 Determining device status: ";
            expected << line;
        }
        expected << "1 dfuIDLE, continuing\n"
                 << "1 DFU mode device DFU version 011a\n";
        QCOMPARE(EngineUser::current().logs, expected);
        QCOMPARE(dfu_root, static_cast<dfu_if *>(nullptr));
    }

    // The probe's list can be out of date by the time it is used. The entry is still there, but
    // opening it fails, which must end in one error line and an empty list.
    void deviceGoneBeforeOpen()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        OutputCapture quiet;
        logCallBack = EngineUser::log;
        Visit v;
        QCOMPARE(v.found(), 1);
        dev.unplug();
        // init() must not start while the device can still be opened, so the test waits until it
        // is really gone.
        QVERIFY(dev.waitPresent(false));
        QCOMPARE(v.init(), 0);
        QCOMPARE(EngineUser::current().logs,
                 (QStringList{"1 Opening DFU capable USB device...\n",
                              "0 Не удалось подключиться к устройству"}));
        QCOMPARE(dfu_root, static_cast<dfu_if *>(nullptr));
    }

    // One round is a GETSTATUS followed by the request meant to correct the state. The limit
    // counts such rounds, and the preparation fails once they are used up.
    void statusLoopIsBounded_data()
    {
        QTest::addColumn<int>("startState");
        QTest::addColumn<int>("startStatus");
        QTest::addColumn<bool>("sticks");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("round");
        QTest::addColumn<QString>("request");
        const QStringList abort = {
            "1 Determining device status: ", "1 state = dfuDNLOAD-IDLE, status = 0\n",
            "1 aborting previous incomplete transfer\n"};
        // With a limit of 1 the single ABORT does work, yet init still fails: no round is left for
        // the GETSTATUS that would have seen dfuIDLE.
        QTest::newRow("test limit of 1") << int(DfuState::dfuDNLOAD_IDLE) << int(DfuStatus::OK)
                                         << false << 1 << abort << "ABORT";
        QTest::newRow("abort does not take") << int(DfuState::dfuDNLOAD_IDLE) << int(DfuStatus::OK)
                                             << true << 16 << abort << "ABORT";
        QTest::newRow("clear does not take")
            << int(DfuState::dfuERROR) << int(DfuStatus::errUNKNOWN) << true << 16
            << QStringList{"1 Determining device status: ", "1 state = dfuERROR, status = 14\n",
                           "1 dfuERROR, clearing status"}
            << "CLRSTATUS";
    }

    void statusLoopIsBounded()
    {
        QFETCH(int, limit);
        DeviceSpec devdef = stm32f4(64);
        devdef.startState = DfuState(QFETCH_REF(int, startState));
        devdef.startStatus = DfuStatus(QFETCH_REF(int, startStatus));
        // A sticking device answers the request but stays in its state; without a bound the loop
        // would never end.
        devdef.faults.stateSticks = QFETCH_REF(bool, sticks);
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        OutputCapture quiet;
        logCallBack = EngineUser::log;
        // The limit is left alone for rows that expect 16, so the comparison after this also
        // checks the engine's default.
        if (limit != 16)
            dfu_status_loop_limit = limit;
        QCOMPARE(dfu_status_loop_limit, limit);
        Visit v;
        QCOMPARE(v.found(), 1);
        dev.clearRequests();
        QCOMPARE(v.init(), 0);
        QStringList logs = {"1 Opening DFU capable USB device...\n", "1 ID 0483:df11\n",
                            "1 Run-time device DFU version 011a\n",
                            "1 Claiming USB DFU Interface...\n",
                            "1 Setting Alternate Setting #0 ...\n"};
        QStringList sent = {"CLAIM 0", "SET_INTERFACE 0 0"};
        // For a limit of 16 this adds 48 log lines and 32 requests to the 5 opening lines and the
        // 2 requests that claim the interface.
        for (int i = 0; i < limit; i++) {
            logs << QFETCH_REF(QStringList, round);
            sent << "GETSTATUS" << QFETCH_REF(QString, request);
        }
        logs << QString("0 Device does not reach dfuIDLE after %1 status requests").arg(limit);
        QCOMPARE(EngineUser::current().logs, logs);
        QCOMPARE(dfuTraffic(dev, true), sent);
        // The last request took on a device that does not stick.
        QCOMPARE(int(dev.state()),
                 QFETCH_REF(bool, sticks) ? QFETCH_REF(int, startState) : int(DfuState::dfuIDLE));
        // Checked while the Visit is still alive, so it was the failed init_dfu_root that emptied
        // the list, not the destructor.
        QCOMPARE(dfu_root, static_cast<dfu_if *>(nullptr));
    }

    // A run-time interface that already reports a DFU state is used as it is, without a
    // detach: released, claimed again and brought to dfuIDLE.
    void runtimeAlreadyInDfuState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("requests");
        QTest::newRow("dfuIDLE") << int(DfuState::dfuIDLE) << int(DfuStatus::OK)
                                 << QStringList{"1 state = dfuIDLE, status = 0\n"}
                                 << QStringList{"GETSTATUS"};
        // The run-time branch clears the error once, before the interface is released, and the
        // second claim then finds dfuIDLE. Its log text ends in a newline, the one of the DFU-mode
        // loop does not, and the comparison is exact.
        QTest::newRow("dfuERROR") << int(DfuState::dfuERROR) << int(DfuStatus::errUNKNOWN)
                                  << QStringList{"1 state = dfuERROR, status = 14\n",
                                                 "1 dfuERROR, clearing status\n"}
                                  << QStringList{"GETSTATUS", "CLRSTATUS"};
    }

    void runtimeAlreadyInDfuState()
    {
        Identity app;
        app.product = 0x5740;
        // The device is able to detach by itself, so its staying in Application mode further down
        // means that no detach was sent.
        DeviceSpec devdef = withRuntime(stm32f4(64), app, true);
        devdef.runtimeStartState = DfuState(QFETCH_REF(int, state));
        devdef.runtimeStartStatus = DfuStatus(QFETCH_REF(int, status));
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        writeAllowList("0483:5740\n0483:df11\n");
        OutputCapture quiet;
        logCallBack = EngineUser::log;
        Visit v;
        QCOMPARE(v.found(), 1);
        // Without IF_DFU_MODE the entry counts as a run-time interface, which sends init_dfu_root
        // into the branch under test.
        QCOMPARE(int(dfu_root->flags & IF_DFU_MODE), 0);
        dev.clearRequests();
        QCOMPARE(v.init(), 1);
        QVERIFY(dfu_root && dfu_root->usb_handle);
        // Still the product of the application: the entry first found is kept, with no new search
        // for a boot loader.
        QCOMPARE(int(dfu_root->product_id), 0x5740);
        QCOMPARE(dev.mode(), Mode::Application);
        QCOMPARE(int(dev.state()), int(DfuState::dfuIDLE));

        QStringList logs = {"1 Opening DFU capable USB device...\n", "1 ID 0483:5740\n",
                            "1 Run-time device DFU version 011a\n",
                            "1 Claiming USB DFU Runtime Interface...\n",
                            "1 Determining device status: "};
        logs << QFETCH_REF(QStringList, lines);
        logs << "1 WARNING: Runtime device already in DFU state ?!?"
             << "1 Claiming USB DFU Interface...\n"
             << "1 Setting Alternate Setting #0 ...\n"
             << "1 Determining device status: "
             << "1 state = dfuIDLE, status = 0\n"
             << "1 dfuIDLE, continuing\n"
             << "1 DFU mode device DFU version 011a\n";
        QCOMPARE(EngineUser::current().logs, logs);
        // The interface is claimed twice, first as a run-time one and then as a DFU one, with a
        // release between. The second round needs a single GETSTATUS, because any error was
        // cleared in the first.
        QStringList sent = {"CLAIM 0", "SET_INTERFACE 0 0"};
        sent << QFETCH_REF(QStringList, requests);
        sent << "RELEASE 0"
             << "CLAIM 0"
             << "SET_INTERFACE 0 0"
             << "GETSTATUS";
        QCOMPARE(dfuTraffic(dev, true), sent);
        QVERIFY(recordedWaits().empty()); // no detach wait
    }

    void detachesRuntimeDevice_data()
    {
        // willDetach decides who takes the device off the bus after DETACH: the device itself, or
        // a reset by the host. stallStatus makes the run-time GETSTATUS fail, which the engine
        // takes as appIDLE and goes on.
        QTest::addColumn<bool>("willDetach");
        QTest::addColumn<bool>("stallStatus");
        QTest::newRow("detaches by itself") << true << false;
        QTest::newRow("needs a reset") << false << false;
        QTest::newRow("no run-time status") << true << true;
    }

    void detachesRuntimeDevice()
    {
        QFETCH(bool, willDetach);
        QFETCH(bool, stallStatus);
        // Far longer than the device takes to come back.
        dfu_detach_wait_ms = 60000;
        waitReports.clear();
        dfu_detach_wait_hook = noteWait;
        Identity app;
        app.product = 0x5740;
        app.productName = "Controller";
        DeviceSpec devdef = withRuntime(stm32f4(64), app, willDetach);
        devdef.faults.stallRuntimeGetStatus = stallStatus;
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        QCOMPARE(dev.mode(), Mode::Application);
        // Both identities are needed: 5740 to find the running application, df11 to find the same
        // device again once it has come back as a boot loader.
        writeAllowList("0483:5740\n0483:df11\n");
        OutputCapture quiet;
        logCallBack = EngineUser::log;
        Visit v;
        QCOMPARE(v.found(), 1);
        QCOMPARE(int(dfu_root->flags & IF_DFU_MODE), 0);
        QCOMPARE(v.init(), 1);
        QCOMPARE(dev.mode(), Mode::Bootloader);
        QCOMPARE(int(dev.state()), int(DfuState::dfuIDLE));
        // The entry is now the one of the device that came back, with the DFU-mode flag and the
        // other product number, not the run-time entry found before.
        QVERIFY(dfu_root->flags & IF_DFU_MODE);
        QCOMPARE(int(dfu_root->product_id), 0xDF11);

        const QStringList logs = EngineUser::current().logs;
        QVERIFY(logs.contains("1 Claiming USB DFU Runtime Interface...\n"));
        QCOMPARE(logs.contains("1 Device does not implement get_status, assuming appIDLE\n"),
                 stallStatus);
        if (!stallStatus)
            QVERIFY(logs.contains("1 state = appIDLE, status = 0\n"));
        QVERIFY(logs.contains("1 Device really in Runtime Mode, send DFU detach request...\n"));
        // Exactly one of these two lines appears, depending on willDetach, and the RESET among the
        // requests below has to agree with it.
        QCOMPARE(logs.contains("1 Device will detach and reattach"), willDetach);
        QCOMPARE(logs.contains("1 Resetting USB"), !willDetach);
        QVERIFY(logs.contains("1 Opening DFU USB Device...\n"));
        QCOMPARE(logs.last(), QString("1 DFU mode device DFU version 011a\n"));
        // No error line on a path that succeeds, also when the run-time status could not be read.
        for (const QString &l : logs)
            QVERIFY2(l.startsWith("1 "), qPrintable(l));

        QStringList sent = dfuTraffic(dev);
        QVERIFY(sent.contains("DETACH 1000"));
        QCOMPARE(sent.contains("RESET"), !willDetach);
        // The wait after the detach ended when the device was back, long before its limit:
        // no wait of the limit's length, only steps of the poll, far fewer than the limit holds.
        uint32_t steps = 0;
        // Other waits may be recorded as well, so only those of exactly one poll step are counted;
        // the comparison adds 1 or 0. A single wait as long as the limit would mean that the
        // engine slept without looking for the device.
        for (uint32_t ms : recordedWaits()) {
            QVERIFY(ms != dfu_detach_wait_ms);
            steps += ms == dfu_detach_poll_ms;
        }
        // With the limit of 60000 ms, the poll steps together must stay below 30000 ms.
        QVERIFY2(steps * dfu_detach_poll_ms < dfu_detach_wait_ms / 2, qPrintable(QString::number(steps)));
        // Told as a countdown: from the whole wait down, then its end.
        QVERIFY(waitReports.size() >= 2);
        QCOMPARE(waitReports.front(), std::make_pair(dfu_detach_wait_ms, dfu_detach_wait_ms));
        QCOMPARE(waitReports.back(), std::make_pair(0u, 0u));
        // The first and the last report are left out: they are checked above, and the closing pair
        // has 0 as its limit. Between them the time left may repeat but never rise.
        for (size_t i = 1; i + 1 < waitReports.size(); i++) {
            QVERIFY(waitReports[i].first <= waitReports[i - 1].first);
            QCOMPARE(waitReports[i].second, dfu_detach_wait_ms);
        }
    }

    // Failures of the kernel or the bus while the interface is prepared: each is logged once,
    // with nothing sent after it, and everything is released.
    void interfaceFailures_data()
    {
        QTest::addColumn<bool>("runtime");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("requests");
        // Only the reset row gets past the run-time status, so it alone needs these lines.
        const QStringList status = {"1 Determining device status: ",
                                    "1 state = appIDLE, status = 0\n"};
        QTest::newRow("run-time claim")
            << true << "claim" << QStringList{"0 Internal error #459"} << QStringList{"CLAIM 0"};
        QTest::newRow("run-time alternate setting")
            << true << "setInterface" << QStringList{"0 Internal error #467"}
            << QStringList{"CLAIM 0", "SET_INTERFACE 0 0"};
        QTest::newRow("run-time status bus error")
            << true << "statusIo"
            << QStringList{"1 Determining device status: ", "0 Internal error #481"}
            << QStringList{"CLAIM 0", "SET_INTERFACE 0 0", "GETSTATUS"};
        // libusb releases the interface before it resets; a failed reset leaves it so.
        QTest::newRow("reset after detach")
            << true << "reset"
            << (status +
                QStringList{"1 Device really in Runtime Mode, send DFU detach request...\n",
                            "1 Resetting USB", "0 error resetting after detach"})
            << QStringList{"CLAIM 0",     "SET_INTERFACE 0 0", "GETSTATUS",
                           "DETACH 1000", "RELEASE 0",         "RESET"};
        QTest::newRow("DFU-mode claim")
            << false << "claim"
            << QStringList{"1 Claiming USB DFU Interface...\n", "0 Cannot claim interface"}
            << QStringList{"CLAIM 0"};
        QTest::newRow("DFU-mode alternate setting")
            << false << "setInterface"
            << QStringList{"1 Claiming USB DFU Interface...\n",
                           "1 Setting Alternate Setting #0 ...\n",
                           "0 Cannot set alternate interface"}
            << QStringList{"CLAIM 0", "SET_INTERFACE 0 0"};
    }

    void interfaceFailures()
    {
        QFETCH(bool, runtime);
        QFETCH(QString, fault);
        Identity app;
        app.product = 0x5740;
        // The run-time device does not detach by itself, so the engine has to reset it, which is
        // the step that the reset row makes fail.
        DeviceSpec devdef = runtime ? withRuntime(stm32f4(64), app, false) : stm32f4(64);
        Faults faults;
        // Each row turns on one fault: a name that does not match leaves the count at 0 or the
        // flag at false.
        faults.failClaim = Burst{0, fault == "claim" ? 1u : 0u};
        faults.failSetInterface = Burst{0, fault == "setInterface" ? 1u : 0u};
        faults.runtimeGetStatusIo = fault == "statusIo";
        faults.failReset = fault == "reset";
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        writeAllowList("0483:5740\n0483:df11\n");
        OutputCapture quiet;
        logCallBack = EngineUser::log;
        Visit v;
        QCOMPARE(v.found(), 1);
        dev.clearRequests();
        // Set only after the probe, so the fault meets the preparation and not the search for the
        // device.
        dev.setFaults(faults);
        QCOMPARE(v.init(), 0);
        QStringList logs = {"1 Opening DFU capable USB device...\n",
                            runtime ? "1 ID 0483:5740\n" : "1 ID 0483:df11\n",
                            "1 Run-time device DFU version 011a\n"};
        if (runtime)
            logs << "1 Claiming USB DFU Runtime Interface...\n";
        logs << QFETCH_REF(QStringList, lines);
        QCOMPARE(EngineUser::current().logs, logs);
        QCOMPARE(dfuTraffic(dev, true), QFETCH_REF(QStringList, requests));
        // The failing request is the last one, failed as the kernel or the bus fails it.
        QCOMPARE(dev.requests().back().outcome, fault == "claim" ? Outcome::Busy : Outcome::Io);
        // The mode has not changed, even in the reset row, where DETACH was already sent: without
        // the reset this device stays in its application.
        QCOMPARE(dev.mode(), runtime ? Mode::Application : Mode::Bootloader);
        QCOMPARE(dfu_root, static_cast<dfu_if *>(nullptr));
        QCOMPARE(match_vendor, -1);

        // Released: once the fault is gone, a new visit prepares the device.
        dev.setFaults({});
        // The first Visit still exists but holds no context after its failure. It is destroyed
        // after this one and then has nothing of this visit to release.
        Visit again;
        QCOMPARE(again.found(), 1);
        QCOMPARE(again.init(), 1);
    }

    // The wait still lasts its whole length for a device that does not come back.
    void lostAfterDetach()
    {
        // Started before the bed is built, so the time measured holds the set-up as well as the
        // wait. It can serve only as a lower bound, which is how it is used below.
        QElapsedTimer clock;
        clock.start();
        waitReports.clear();
        dfu_detach_wait_hook = noteWait;
        Identity app;
        app.product = 0x5740;
        Testbed bed;
        // The device does detach and come back, but as 0483:df11, which the list below does not
        // allow. For the engine this is the same as a device that never returns.
        SimDevice &dev = bed.add(withRuntime(stm32f4(64), app, true));
        // The DFU-mode identity is missing from the list.
        writeAllowList("0483:5740\n");
        OutputCapture quiet;
        logCallBack = EngineUser::log;
        Visit v;
        QCOMPARE(v.found(), 1);
        QCOMPARE(v.init(), 0);
        QCOMPARE(EngineUser::current().logs.last(), QString("0 Lost device after RESET?"));
        QVERIFY(clock.elapsed() >= dfu_detach_wait_ms);
        // The closing report also comes when the wait runs out, so a countdown shown to the user
        // is ended in either case.
        QCOMPARE(waitReports.back(), std::make_pair(0u, 0u));
        QVERIFY(dfuTraffic(dev).contains("DETACH 1000"));
        QCOMPARE(dfu_root, static_cast<dfu_if *>(nullptr));
        QCOMPARE(match_vendor, -1);
    }

    void transferSizes_data()
    {
        // A chosen size of 0 asks for the size in the device's functional descriptor; any other
        // value is taken first. The result is then raised to the packet size of 64 if it is
        // smaller: 2 becomes 64, and so does a device's own 16.
        QTest::addColumn<int>("wTransferSize");
        QTest::addColumn<uint>("chosen");
        QTest::addColumn<int>("ok");
        QTest::addColumn<uint>("size");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("device's size")
            << 2048 << 0u << 1 << 2048u << QStringList{"1 Device returned transfer size 2048\n"};
        QTest::newRow("no size at all")
            << 0 << 0u << 0 << 0u << QStringList{"0 Transfer size must be specified"};
        QTest::newRow("below the packet size")
            << 2048 << 2u << 1 << 64u << QStringList{"1 Adjusted transfer size to 64\n"};
        QTest::newRow("device's size below the packet size")
            << 16 << 0u << 1 << 64u
            << QStringList{"1 Device returned transfer size 16\n",
                           "1 Adjusted transfer size to 64\n"};
        // The chosen 100000 is far above the 2048 of the device and is still kept, without a log
        // line.
        QTest::newRow("no upper bound") << 2048 << 100000u << 1 << 100000u << QStringList{};
    }

    void transferSizes()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.functional.transferSize = uint16_t(QFETCH_REF(int, wTransferSize));
        Testbed bed;
        bed.add(devdef);
        OutputCapture quiet;
        Visit v;
        QCOMPARE(v.found(), 1);
        // This packet size is the lower bound that the rows expect, so it is checked before they
        // rely on it.
        QCOMPARE(int(dfu_root->max_packet_size0), 64);
        // Set after the probe, so that the lines compared are those of set_transfer_size alone.
        logCallBack = EngineUser::log;
        // The argument works both ways: it carries the wish in and the size to use out. After a
        // failure its value is not checked.
        unsigned int size = QFETCH_REF(uint, chosen);
        QCOMPARE(set_transfer_size(&size), QFETCH_REF(int, ok));
        if (QFETCH_REF(int, ok))
            QCOMPARE(uint(size), QFETCH_REF(uint, size));
        QCOMPARE(EngineUser::current().logs, QFETCH_REF(QStringList, lines));
    }

    // Goes through the steps of a Visit by hand, since the result of close_dfu and the globals
    // right after it have to be seen, which a destructor would hide.
    void closeReleasesEverything()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        OutputCapture quiet;
        logCallBack = EngineUser::log;
        libusb_context *ctx = nullptr;
        QCOMPARE(libusb_init(&ctx), 0);
        match_iface_alt_index = 0;
        probe_vid_pid_devices(ctx);
        QCOMPARE(init_dfu_root(ctx), 1);
        QCOMPARE(close_dfu(ctx), 0);
        QCOMPARE(dfu_root, static_cast<dfu_if *>(nullptr));
        QCOMPARE(match_iface_alt_index, -1);
        QCOMPARE(match_vendor, -1);
        // Nothing left: a second release only resets the criteria.
        match_vendor = 5;
        // A null context is accepted and still counts as success. The destructor of Visit depends
        // on this after a failed init().
        QCOMPARE(close_dfu(nullptr), 0);
        QCOMPARE(match_vendor, -1);
        // The device was left claimable: a new visit prepares it again.
        Visit again;
        QCOMPARE(again.found(), 1);
        dev.clearRequests();
        QCOMPARE(again.init(), 1);
        // Claiming comes first and succeeds, which it could not do if the first visit had kept the
        // interface.
        QVERIFY(dfuTraffic(dev).startsWith("CLAIM 0"));
    }
};

// The class is declared with Q_OBJECT in a .cpp file, so the moc output has to be included at the
// end, after the class is complete.
TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuServiceSelect)
#include "test_dfu_service_select.moc"
