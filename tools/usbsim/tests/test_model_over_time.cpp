// Unit tests of the device model over time, alone: no USB stack, a fake clock. The leave, the
// timing, plain DFU, the run-time detach, faults, start states, a flash file and the request log
// (one program with test_model.cpp).
#include "model_host.h"
#include "test_main.h"
#include "usbsim/presets.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace usbsim;
using namespace usbsim_test;

// Here the result depends on time or on what happened before. A FakeClock moves when a test
// advances it, so busy times of seconds cost nothing and can be checked to the microsecond. The
// test also stands in for the bus: takeBusChange tells what the device did, and arrive brings it
// back in the mode given.
class TestModelOverTime : public QObject
{
    Q_OBJECT

private slots:
    // Leaves the boot loader for an application that has its own run-time DFU interface, and
    // checks that the device comes back under the application's identity.
    void leave()
    {
        DeviceSpec devdef =
            withRuntime(stm32f4(), Identity{0x0483, 0x5740, 0x0200, "Tovra", "Controller", "A1"});
        // A spec with a run-time interface otherwise starts in the application, where there is
        // nothing to leave.
        devdef.startMode = Mode::Bootloader;
        DeviceModel dev(devdef);
        // The leave jumps through the vector table at the start of the flash, so the table has to
        // look usable.
        dev.write(kFlashBase, saneVectors());
        Host host{dev};
        QCOMPARE(host.dnload(2, {}), Outcome::Ok);
        // This GETSTATUS carries out the leave. Its reply still arrives, with dfuMANIFEST, and the
        // device is off the bus afterwards.
        Status s = host.status();
        QCOMPARE(s.state, DfuState::dfuMANIFEST);
        QVERIFY(!dev.onBus());
        QCOMPARE(dev.mode(), Mode::Application);
        std::optional<BusChange> change = dev.takeBusChange();
        QVERIFY(change && change->returns);
        QCOMPARE(change->returnMode, Mode::Application);
        dev.arrive(Mode::Application);
        // 0x5740 is the application's product ID, so the device did not return as the boot loader.
        QCOMPARE(int(dev.identity().product), 0x5740);
        QCOMPARE(host.status().state, DfuState::appIDLE);
    }

    // Separates what the device says it needs, pollMs, from the time it really takes, seen through
    // nakUntilUs. That is an absolute time on the fake clock, and 0 when the device answers.
    void stm32f4Timing()
    {
        FakeClock clock;
        DeviceSpec devdef = stm32f4();
        devdef.timing = TimingProfile::stm32f4();
        DeviceModel dev(devdef, clock.fn());
        Host host{dev};
        host.dnload(0, {0x41, 0x00, 0x00, 0x00, 0x08});
        Status s = host.status();
        QCOMPARE(s.state, DfuState::dfuDNBUSY);
        QCOMPARE(s.pollMs, 100u); // fixed, as the boot loader says it, not the 400 ms it takes
        const uint64_t busyUs = dev.nakUntilUs() - *clock.us; // until then it answers nothing
        // A 16 KiB sector takes 167 ms + 16 * 14.6 ms = 400.6 ms, inside these limits.
        QVERIFY2(busyUs >= 390000 && busyUs <= 410000, std::to_string(busyUs).c_str());
        clock.advanceMs(100);
        // The end of the erase is fixed when it starts, so waiting 100 ms shortens the rest by
        // exactly 100000 us.
        QCOMPARE(dev.nakUntilUs() - *clock.us, busyUs - 100000);
        // Together 410 ms, just past the 400.6 ms.
        clock.advanceMs(310);
        QCOMPARE(dev.nakUntilUs(), uint64_t(0));
        QCOMPARE(host.status().state, DfuState::dfuDNLOAD_IDLE);

        // Without the fixed figures a device reports what is left of its busy time.
        devdef.timing.fixedPoll = false;
        // With this off, the device answers GETSTATUS during the erase instead of holding the
        // request back, so the host can see a shrinking poll time.
        devdef.timing.nakWhileBusy = false;
        DeviceModel lenient(devdef, clock.fn());
        Host host2{lenient};
        host2.dnload(0, {0x41, 0x00, 0x00, 0x00, 0x08});
        s = host2.status();
        QVERIFY2(s.pollMs >= 390 && s.pollMs <= 410, std::to_string(s.pollMs).c_str());
        clock.advanceMs(100);
        QCOMPARE(lenient.nakUntilUs(), uint64_t(0));
        s = host2.status(); // asked too early: still busy, with what is left
        QCOMPARE(s.state, DfuState::dfuDNBUSY);
        // 400.6 ms less the 100 ms that passed leaves about 300.6 ms.
        QVERIFY(s.pollMs >= 290 && s.pollMs <= 310);

        // Back to the first device, which still has the fixed poll times: changing devdef
        // afterwards did not touch it.
        host.dnload(0, {0x21, 0x00, 0x00, 0x00, 0x08});
        // The clock is handed over here because this device answers nothing while it is busy.
        host.settle(&clock);
        host.dnload(2, pattern(2048));
        s = host.status();
        QCOMPARE(s.pollMs, 5u); // what it says; programming 2 KiB at 4 us a byte takes 8.192 ms
        QCOMPARE(dev.nakUntilUs() - *clock.us, uint64_t(8192));
        clock.advanceMs(9);
        QCOMPARE(host.status().state, DfuState::dfuDNLOAD_IDLE);
        // 400600 + 8192 = 408792 us. Setting the pointer adds nothing to the total, and the erase
        // on the second device is not part of it.
        QCOMPARE(dev.busyTotalUs(), uint64_t(167000 + 16 * 14600 + 8192)); // erase + program
    }

    // A block that runs into bytes that are not erased stops there: what came before is
    // programmed, as on the real flash.
    void blockFailsPartWay()
    {
        DeviceModel dev(stm32f4(64));
        Host host{dev};
        // Put there directly, without a DFU request. The rest of a new model's flash is erased, so
        // this is the one byte the block can fail on.
        dev.write(kFlashBase + 32, {0x00}); // one programmed byte in the middle
        Status s = host.write(kFlashBase, pattern(64, 0x55));
        QCOMPARE(s.status, DfuStatus::errPROG);
        const std::vector<uint8_t> sent = pattern(64, 0x55);
        std::vector<uint8_t> want(sent.begin(), sent.begin() + 32);
        want.push_back(0x00);
        // 32 bytes programmed, the old 0x00, then 31 bytes still erased: 64 in all. The block is
        // neither undone nor finished.
        want.insert(want.end(), 31, 0xFF);
        QCOMPARE(dev.read(kFlashBase, 64), want);
    }

    // Datasheet maxima: a 128 KiB sector takes 2 s at x32 and 4 s at x8, a mass erase 16 / 32 s.
    void worstCaseTiming_data()
    {
        QTest::addColumn<bool>("x8");
        QTest::addColumn<uint64_t>("sectorUs");
        QTest::addColumn<uint64_t>("massUs");
        QTest::newRow("x32") << false << uint64_t(2000000) << uint64_t(16000000);
        QTest::newRow("x8") << true << uint64_t(4000000) << uint64_t(32000000);
    }
    void worstCaseTiming()
    {
        QFETCH(bool, x8);
        QFETCH(uint64_t, sectorUs);
        QFETCH(uint64_t, massUs);
        FakeClock clock;
        DeviceSpec devdef = stm32f4();
        devdef.timing = TimingProfile::stm32f4Max(x8);
        DeviceModel dev(devdef, clock.fn());
        Host host{dev};
        // The address is sent low byte first after the command byte.
        host.dnload(0, {0x41, 0x00, 0x00, 0x0E, 0x08}); // the 128 KiB sector at 0x080E0000
        // The poll time stays at 100 ms even though the erase takes seconds, so a host that trusts
        // it asks far too early.
        QCOMPARE(host.status().pollMs, 100u);
        QCOMPARE(dev.nakUntilUs() - *clock.us, sectorUs);
        // 2000000 us becomes 2000 ms, which lands exactly on the end of the erase. At that moment
        // the device must already answer.
        clock.advanceMs(uint32_t(sectorUs / 1000));
        QCOMPARE(host.status().state, DfuState::dfuDNLOAD_IDLE);
        host.dnload(0, {0x41});
        // Needed although its reply is unused: the erase starts with this GETSTATUS, and without
        // it there would be no busy time to check.
        host.status();
        QCOMPARE(dev.nakUntilUs() - *clock.us, massUs);
    }

    // Not manifestation tolerant: after manifestation it answers nothing until it is reset.
    void plainWaitsForItsReset()
    {
        DeviceModel dev(plainDfu(4096, false));
        Host host{dev};
        // Plain DFU has no command block: block 0 is already data.
        QCOMPARE(host.dnload(0, pattern(1024)), Outcome::Ok);
        QCOMPARE(host.settle().state, DfuState::dfuDNLOAD_IDLE);
        QCOMPARE(host.dnload(1, {}), Outcome::Ok);
        Status s = host.settle();
        // Manifestation may still be under way when settle returns. Five more polls are the limit,
        // so a model that never gets there fails the check instead of hanging the test.
        for (int i = 0; i < 5 && s.state != DfuState::dfuMANIFEST_WAIT_RESET; ++i)
            s = host.status();
        QCOMPARE(s.state, DfuState::dfuMANIFEST_WAIT_RESET);
        // The largest value stands for no end at all: no amount of waiting brings an answer, only
        // a reset.
        QCOMPARE(dev.nakUntilUs(), UINT64_MAX);
        QCOMPARE(dev.reset(), Outcome::NoDevice); // the reset starts the application
        QCOMPARE(dev.mode(), Mode::Application);
    }

    // Tolerant means the device can go on talking after manifestation. Quick means it skips the
    // dfuMANIFEST reply, so the first GETSTATUS already shows dfuIDLE.
    void plainDownloadAndUpload_data()
    {
        QTest::addColumn<bool>("tolerant");
        QTest::addColumn<bool>("quick");
        QTest::newRow("manifestation tolerant") << true << false;
        QTest::newRow("tolerant, quick") << true << true;
        QTest::newRow("wait for reset") << false << false;
    }
    void plainDownloadAndUpload()
    {
        QFETCH(bool, tolerant);
        QFETCH(bool, quick);
        DeviceSpec devdef = plainDfu(8192, tolerant);
        devdef.quickManifest = quick;
        DeviceModel dev(devdef);
        dev.write(0, pattern(8192, 0x42)); // an old image: a download clears the area first
        Host host{dev};
        const std::vector<uint8_t> image = pattern(2500);
        // 2500 bytes make blocks of 1024, 1024 and 452. Block 3 would start at 3072, so the loop
        // ends and number 3 is left for the empty download that closes the transfer.
        for (uint16_t block = 0; block * 1024 < 2500; ++block) {
            std::vector<uint8_t> chunk(image.begin() + block * 1024,
                                       image.begin() + std::min(2500, (block + 1) * 1024));
            QCOMPARE(host.dnload(block, chunk), Outcome::Ok);
            QCOMPARE(host.status().state, DfuState::dfuDNLOAD_IDLE); // no busy time here
        }
        QCOMPARE(host.dnload(3, {}), Outcome::Ok);
        // The empty download only announces the end; the GETSTATUS after it starts manifestation.
        QCOMPARE(dev.state(), DfuState::dfuMANIFEST_SYNC);
        Status s = host.status();
        if (quick) {
            QCOMPARE(s.state, DfuState::dfuIDLE);
        } else {
            QCOMPARE(s.state, DfuState::dfuMANIFEST);
            s = host.status();
            QCOMPARE(s.state, tolerant ? DfuState::dfuIDLE : DfuState::dfuMANIFEST_WAIT_RESET);
        }
        QCOMPARE(dev.read(0, 2500), image);
        // The old image filled all 8192 bytes, so 0xFF behind the new one shows that the whole
        // area was cleared and not just the part written.
        QCOMPARE(dev.read(2500, 100), std::vector<uint8_t>(100, 0xFF));
        if (!tolerant) {
            QCOMPARE(host.upload(0, 1024).outcome, Outcome::Stall); // only a reset helps now
            QCOMPARE(dev.reset(), Outcome::NoDevice);
            QCOMPARE(dev.mode(), Mode::Application);
            std::optional<BusChange> change = dev.takeBusChange();
            // The spec has no application identity for USB, so after the reset nothing comes back
            // for the host to find.
            QVERIFY(change && !change->returns); // no run-time interface: gone from USB
            return;
        }
        // Upload: whole blocks, then a short one ends it.
        std::vector<uint8_t> back;
        // The loop has no count: the host learns the size from the first short block. As 8192 is a
        // multiple of 1024, that is block 8 with no data. A stall ends the test through the
        // outcome check.
        for (uint16_t block = 0;; ++block) {
            Reply r = host.upload(block, 1024);
            QCOMPARE(r.outcome, Outcome::Ok);
            back.insert(back.end(), r.data.begin(), r.data.end());
            if (r.data.size() < 1024)
                break;
            QCOMPARE(dev.state(), DfuState::dfuUPLOAD_IDLE);
        }
        QCOMPARE(dev.state(), DfuState::dfuIDLE);
        QCOMPARE(back.size(), size_t(8192)); // 8 full blocks, then an empty one
        QCOMPARE(std::vector<uint8_t>(back.begin(), back.begin() + 2500), image);
    }

    // resetAfterMs is how long after DETACH the bus reset comes; -1 means none is sent, because
    // the device detaches by itself. The DETACH allows 1000 ms, so 100 is in time and 1500 is too
    // late.
    void runtimeDetach_data()
    {
        QTest::addColumn<bool>("willDetach");
        QTest::addColumn<int>("resetAfterMs");
        QTest::addColumn<bool>("toDfu");
        QTest::newRow("will detach") << true << -1 << true;
        QTest::newRow("reset in time") << false << 100 << true;
        QTest::newRow("reset too late") << false << 1500 << false;
    }
    void runtimeDetach()
    {
        QFETCH(bool, willDetach);
        QFETCH(int, resetAfterMs);
        QFETCH(bool, toDfu);
        FakeClock clock;
        Identity app{0x0483, 0x5740, 0x0200, "Tovra", "Controller", "A1"};
        DeviceModel dev(withRuntime(stm32f4(), app, willDetach), clock.fn());
        Host host{dev};
        QCOMPARE(dev.mode(), Mode::Application);
        QCOMPARE(int(configEntries(dev)[0][7]), 1); // run-time protocol
        QCOMPARE(host.status().state, DfuState::appIDLE);
        // The 1000 is the detach timeout in milliseconds, carried in the request's value.
        QCOMPARE(host.simple(DFU_DETACH, 1000), Outcome::Ok);
        if (resetAfterMs >= 0) {
            QVERIFY(dev.onBus());
            clock.advanceMs(resetAfterMs);
            // A reset in time makes the device leave the bus to come back in DFU mode, so the
            // reset itself reports NoDevice. After the timeout it is an ordinary reset and the
            // application goes on.
            QCOMPARE(dev.reset(), toDfu ? Outcome::NoDevice : Outcome::Ok);
        }
        std::optional<BusChange> change = dev.takeBusChange();
        QCOMPARE(change.has_value(), toDfu);
        if (!toDfu) {
            QCOMPARE(host.status().state, DfuState::appIDLE);
            return;
        }
        QVERIFY(!dev.onBus());
        QCOMPARE(change->returnMode, Mode::Bootloader);
        dev.arrive(change->returnMode);
        // 0xDF11 is the boot loader's product ID, no longer the application's 0x5740.
        QCOMPARE(int(dev.identity().product), 0xDF11);
        QCOMPARE(host.status().state, DfuState::dfuIDLE);
    }

    // Runs three sets of faults on one device: bad status replies, a write error after some
    // blocks, and a lost connection.
    void faults()
    {
        DeviceSpec devdef = stm32f4();
        // The first number is how many requests pass before the fault, the second how many it
        // hits. Stalled requests count too: 1 is good, 2 and 3 stall, 4 is good, 5 is short and 6
        // is whole again.
        devdef.faults.stallGetStatus = Burst{1, 2};
        devdef.faults.shortGetStatus = Burst{4, 1};
        DeviceModel dev(devdef);
        Host host{dev};
        QCOMPARE(host.status().outcome, Outcome::Ok);
        QCOMPARE(host.status().outcome, Outcome::Stall);
        QCOMPARE(host.status().outcome, Outcome::Stall);
        QCOMPARE(host.status().outcome, Outcome::Ok);
        Status s = host.status();
        QCOMPARE(s.outcome, Outcome::Ok);
        QCOMPARE(s.length, size_t(3));
        QCOMPARE(host.status().length, size_t(6));
        QCOMPARE(dev.state(), DfuState::dfuIDLE); // stalls of the fault change no state

        // A fresh Faults replaces the old set, so the status faults above are gone from here on.
        Faults f;
        f.errorAfterBlocks = 2;
        f.errorStatus = DfuStatus::errWRITE;
        dev.setFaults(f);
        // The erase command is not counted as a block: two data blocks still succeed after it.
        host.command(0x41, kFlashBase);
        for (int block = 0; block < 2; ++block) {
            host.dnload(static_cast<uint16_t>(2 + block), pattern(2048));
            QCOMPARE(host.settle().status, DfuStatus::OK);
        }
        host.dnload(4, pattern(2048));
        s = host.settle();
        QCOMPARE(s.status, DfuStatus::errWRITE);
        QCOMPARE(s.state, DfuState::dfuERROR);
        // Block 4 belongs at (4 - 2) * 2048 = 4096. Its first byte is still erased, so the failing
        // block left nothing there.
        QCOMPARE(dev.read(kFlashBase + 4096, 1)[0], uint8_t(0xFF));

        f = Faults{};
        f.disconnectAfterBlocks = 1;
        dev.setFaults(f);
        // The write error above left the device in dfuERROR, where the pointer command would be
        // refused.
        host.simple(DFU_CLRSTATUS);
        host.command(0x21, kFlashBase);
        host.simple(DFU_ABORT);
        QCOMPARE(host.upload(2, 2048).outcome, Outcome::Ok);
        // Uploaded blocks count towards this fault as well: one passes, the second breaks.
        QCOMPARE(host.upload(3, 2048).outcome, Outcome::Io); // the transfer breaks first
        QVERIFY(!dev.onBus());
        std::optional<BusChange> change = dev.takeBusChange();
        QVERIFY(change && change->returns); // and it re-enumerates, as after a glitch
        QCOMPARE(change->ioErrors, 1u);      // one more broken transfer before it is gone
        QCOMPARE(host.status().outcome, Outcome::NoDevice);
    }

    void stuckBusy()
    {
        DeviceSpec devdef = stm32f4();
        devdef.faults.stuckBusy = true;
        DeviceModel dev(devdef);
        Host host{dev};
        host.dnload(0, {0x21, 0x00, 0x00, 0x00, 0x08});
        // The device never finishes and asks for a wait of 0 ms. A host that relies on these
        // replies alone would poll without pause or end, so it needs a limit of its own.
        for (int i = 0; i < 150; ++i) {
            Status s = host.status();
            QCOMPARE(s.state, DfuState::dfuDNBUSY);
            QCOMPARE(s.pollMs, 0u);
        }
    }

    // A device may be found in the state an earlier session left behind. An old error is still
    // there when first asked, and a half-done download is ended with ABORT.
    void startStates()
    {
        DeviceSpec devdef = stm32f4();
        devdef.startState = DfuState::dfuERROR;
        devdef.startStatus = DfuStatus::errUNKNOWN;
        DeviceModel err(devdef);
        Host h1{err};
        Status s = h1.status();
        QCOMPARE(s.state, DfuState::dfuERROR);
        QCOMPARE(s.status, DfuStatus::errUNKNOWN);

        devdef.startState = DfuState::dfuDNLOAD_IDLE;
        devdef.startStatus = DfuStatus::OK;
        DeviceModel busy(devdef);
        Host h2{busy};
        QCOMPARE(h2.status().state, DfuState::dfuDNLOAD_IDLE);
        QCOMPARE(h2.simple(DFU_ABORT), Outcome::Ok);
        QCOMPARE(h2.status().state, DfuState::dfuIDLE);
    }

    // Runs the model twice on the same files: the first run writes, the second must find the bytes
    // again.
    void flashFileKeepsWhatWasWritten()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string file = dir.filePath("flash.bin").toStdString();
        DeviceSpec devdef = stm32f4(64);
        devdef.flashFile = file;
        devdef.modeFile = dir.filePath("mode").toStdString();
        {
            // This model lives in its own scope, so it is gone before the flash file is compared
            // and opened by a second one.
            DeviceModel dev(devdef);
            Host host{dev};
            host.command(0x41, kFlashBase);
            QCOMPARE(host.write(kFlashBase, saneVectors()).status, DfuStatus::OK);
            // Possible without another erase, because the vector table written before leaves these
            // bytes erased.
            QCOMPARE(host.write(kFlashBase + 16, {1, 2, 3}).status, DfuStatus::OK);
            // Not erased: refused, the file keeps the old bytes.
            QCOMPARE(host.write(kFlashBase + 16, {9}).status, DfuStatus::errPROG);
            // The mode file names the mode the device is in, and has to follow when it changes.
            QFile mode(QString::fromStdString(devdef.modeFile));
            QVERIFY(mode.open(QIODevice::ReadOnly));
            QCOMPARE(mode.readAll(), QByteArray("bootloader\n"));
            host.simple(DFU_CLRSTATUS);
            host.command(0x21, kFlashBase); // the leave jumps to the vector table there
            host.simple(DFU_ABORT);
            // Empty download and GETSTATUS together make the leave; the mode file is checked after
            // both.
            host.dnload(2, {});
            host.status();
            QVERIFY(mode.seek(0));
            // Opened anew, so that the check reads the file as it is now and not what the first
            // handle may have buffered.
            QFile again(QString::fromStdString(devdef.modeFile));
            QVERIFY(again.open(QIODevice::ReadOnly));
            QCOMPARE(again.readAll(), QByteArray("application\n"));
        }
        QFile f(QString::fromStdString(file));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        // The file holds the whole 64 KiB, not just the written part; untouched bytes are 0xFF.
        QCOMPARE(bytes.size(), 0x10000);
        QByteArray expected(0x10000, char(0xFF));
        const std::vector<uint8_t> vectors = saneVectors();
        for (size_t i = 0; i < vectors.size(); ++i)
            expected[int(i)] = char(vectors[i]);
        // 1, 2, 3 and not 9: the refused write must not have reached the file.
        expected[16] = 1;
        expected[17] = 2;
        expected[18] = 3;
        QCOMPARE(bytes, expected);
        DeviceModel again(devdef); // a second run starts from the file
        QCOMPARE(again.read(kFlashBase + 16, 3), (std::vector<uint8_t>{1, 2, 3}));
    }

    void requestLog()
    {
        DeviceModel dev(stm32f4());
        Host host{dev};
        // Claiming and selecting the interface are logged like control requests, as entries 0 and
        // 1.
        dev.claimInterface(0);
        dev.setInterface(0, 0);
        host.dnload(0, {0x21, 0x00, 0x00, 0x00, 0x08});
        host.status();
        host.upload(2, 16); // refused in dfuDNBUSY
        const std::vector<LoggedRequest> &log = dev.requests();
        // Two interface calls and three control requests. A refused request is logged too, since a
        // test may want to see exactly that.
        QCOMPARE(log.size(), size_t(5));
        QCOMPARE(log[0].kind, LoggedRequest::Kind::ClaimInterface);
        QCOMPARE(log[1].kind, LoggedRequest::Kind::SetInterface);
        QCOMPARE(int(log[2].setup.bRequest), int(DFU_DNLOAD));
        QCOMPARE(int(log[2].setup.wValue), 0);
        QCOMPARE(log[2].data, (std::vector<uint8_t>{0x21, 0x00, 0x00, 0x00, 0x08}));
        QCOMPARE(log[2].stateAfter, DfuState::dfuDNLOAD_SYNC);
        // For a request that reads, data holds the reply, here the 6 status bytes; for a download
        // it holds what was sent.
        QCOMPARE(log[3].data.size(), size_t(6));
        QCOMPARE(log[3].stateAfter, DfuState::dfuDNBUSY);
        QCOMPARE(log[4].outcome, Outcome::Stall);
        QCOMPARE(QString::fromStdString(describe(log[4])),
                 QString("UPLOAD wValue=2 wLength=16 data=0 -> Stall dfuERROR errSTALLEDPKT"));
        dev.clearRequests();
        QVERIFY(dev.requests().empty());
    }
};

// Provides run_TestModelOverTime, which test_model.cpp declares and hands to its main; this file
// has no main of its own.
TOVRA_TEST_CLASS_RUNNER(TestModelOverTime)

#include "test_model_over_time.moc"
