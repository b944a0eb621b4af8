// Unit tests of the device model alone: no USB stack, a fake clock.
#include "model_host.h"
#include "usbsim/presets.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace usbsim;
using namespace usbsim_test;

// Exercises the DFU device model by sending it control requests directly and checking replies,
// protocol state, memory and bus changes. A test typically takes a preset DeviceSpec, alters a few
// fields, builds a DeviceModel from it and talks to it through a Host, dropping to raw control()
// where the setup fields themselves matter. Busy times are measured on a fake clock that the
// timing tests advance by hand. When the model drops off the bus, the test plays the bus: it takes
// the pending BusChange and, if the device should return, calls arrive() with the mode to return
// in. The metatype declarations let the status and state enums be columns in test data tables.
Q_DECLARE_METATYPE(usbsim::DfuStatus)
Q_DECLARE_METATYPE(usbsim::DfuState)

namespace {

// Descriptors that follow the configuration header, split at their length bytes.
std::vector<std::vector<uint8_t>> configEntries(const DeviceModel &dev)
{
    // descriptors() returns the 18-byte device descriptor followed directly by the configuration,
    // so the configuration starts at offset 18.
    std::vector<uint8_t> all = dev.descriptors();
    std::vector<uint8_t> cfg(all.begin() + 18, all.end());
    std::vector<std::vector<uint8_t>> out;
    // Starts at 9 to step over the configuration header, then moves on by each descriptor's own
    // length byte: 9-byte interfaces sit at 9, 18, 27 and 36. A zero length byte would never
    // advance, so it ends the walk, and the end is clamped so that a length running past the data
    // yields a short entry instead of an overrun.
    for (size_t i = 9; i < cfg.size() && cfg[i] > 0; i += cfg[i])
        out.emplace_back(cfg.begin() + i, cfg.begin() + std::min<size_t>(i + cfg[i], cfg.size()));
    return out;
}

// Reads a string as a host does: GET_DESCRIPTOR (6) with type 3 in the high byte of wValue and the
// index in the low byte, in language 0x0409. 255 bytes is enough for any string, because its
// length field is one byte. The result still has the two header bytes, and index 0 gives the
// language list instead of text.
std::vector<uint8_t> stringDesc(DeviceModel &dev, uint8_t index)
{
    return dev.control(Setup{0x80, 6, static_cast<uint16_t>(0x0300 | index), 0x0409, 255}).data;
}

} // namespace

// Qt Test runs each function ending in _data before the test of the same name, then runs that test
// once per row. Each test builds its own model, so none depends on what another left behind.
class TestModel : public QObject
{
    Q_OBJECT

private slots:
    void layoutOfStm32f4()
    {
        // The sectors add up to the part's size: 4 * 16 + 64 + 7 * 128 = 1024 KiB. For a 64 KiB
        // part the list stops after the first four sectors.
        QCOMPARE(QString::fromStdString(stm32f4FlashLayout(1024)),
                 QString("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"));
        QCOMPARE(QString::fromStdString(stm32f4FlashLayout(64)),
                 QString("@Internal Flash  /0x08000000/04*016Kg"));
        DeviceModel dev(stm32f4(1024));
        Host host{dev};
        // Last byte of 1 MiB flash is writable, one past it is not.
        QCOMPARE(host.command(0x41, 0x080E0000).state, DfuState::dfuDNLOAD_IDLE);
        // The erase just above is needed first: 0x080E0000 starts the last 128 KiB sector, which
        // ends at 0x080FFFFF, and flash only takes data where it is erased.
        QCOMPARE(host.write(0x080FFFFF, {0x12}).state, DfuState::dfuDNLOAD_IDLE);
        QCOMPARE(dev.read(0x080FFFFF, 1)[0], uint8_t(0x12));
        // Setting the address pointer (0x21) is already refused one byte past the end; no data has
        // to be sent to get the error.
        QCOMPARE(host.command(0x21, 0x08100000).status, DfuStatus::errTARGET);
    }

    void configurationDescriptors()
    {
        DeviceModel dev(stm32f4());
        auto entries = configEntries(dev);
        QCOMPARE(entries.size(), size_t(5)); // four alternates and the functional descriptor
        for (int alt = 0; alt < 4; ++alt) {
            // In an interface descriptor byte 1 is the type, byte 3 the alternate setting and
            // bytes 5 to 7 the class, subclass and protocol. Protocol 2 means DFU mode; the
            // run-time interface has 1.
            QCOMPARE(int(entries[alt][1]), 4);
            QCOMPARE(int(entries[alt][3]), alt);
            QCOMPARE(int(entries[alt][5]), 0xFE);
            QCOMPARE(int(entries[alt][6]), 1);
            QCOMPARE(int(entries[alt][7]), 2);
        }
        const auto &f = entries[4];
        QCOMPARE(f.size(), size_t(9));
        QCOMPARE(int(f[1]), 0x21);
        // Two-byte fields are little-endian: 2048 is 0x0800, sent as 0x00, 0x08. This transfer
        // size is also the step between block addresses in the read-back test.
        QCOMPARE(int(f[5] | (f[6] << 8)), 2048);
        QCOMPARE(int(f[7] | (f[8] << 8)), 0x011A);
        // The name of alt 0 is its layout string, in UTF-16LE.
        std::vector<uint8_t> name = stringDesc(dev, entries[0][8]);
        QCOMPARE(int(name[0]), int(name.size()));
        QString text;
        // Starts at 2 to skip the length and type bytes, then joins each pair of bytes low byte
        // first.
        for (size_t i = 2; i + 1 < name.size(); i += 2)
            text += QChar(name[i] | (name[i + 1] << 8));
        QCOMPARE(text, QString::fromStdString(stm32f4FlashLayout(1024))); // a real 1 MiB part
    }

    void functionalDescriptorOddities_data()
    {
        // length is the size of the functional descriptor inside the configuration, where 0 leaves
        // it out. served says whether a separate request for that descriptor is answered.
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("served");
        QTest::newRow("7 bytes") << 7 << false;
        QTest::newRow("6 bytes") << 6 << false;
        QTest::newRow("none, stalls request") << 0 << false;
        QTest::newRow("none, served on request") << 0 << true;
    }
    void functionalDescriptorOddities()
    {
        QFETCH(int, length);
        QFETCH(bool, served);
        DeviceSpec devdef = stm32f4();
        // The length changes only the copy inside the configuration: the row that serves the
        // descriptor on request still gets all 9 bytes, although its length here is 0.
        devdef.functional.length = static_cast<uint8_t>(length);
        devdef.functional.servedOnRequest = served;
        DeviceModel dev(devdef);
        auto entries = configEntries(dev);
        if (length == 0) {
            QCOMPARE(entries.size(), size_t(4));
        } else {
            QCOMPARE(entries.size(), size_t(5));
            QCOMPARE(int(entries[4][0]), length);
            QCOMPARE(entries[4].size(), size_t(length));
        }
        // Asks for descriptor type 0x21 on its own, as a host may do when the configuration does
        // not contain it.
        Reply r = dev.control(Setup{0x80, 6, 0x2100, 0, 9});
        QCOMPARE(r.outcome, served ? Outcome::Ok : Outcome::Stall);
        if (served)
            QCOMPARE(r.data.size(), size_t(9));
    }

    void strings()
    {
        DeviceSpec devdef = stm32f4();
        devdef.dfu.serial = "Zähler-1";
        devdef.alts[1].name = ""; // iInterface 0
        DeviceModel dev(devdef);
        auto entries = configEntries(dev);
        QCOMPARE(int(entries[1][8]), 0);
        // Byte 16 of the device descriptor is the index of the serial number string.
        std::vector<uint8_t> serial = stringDesc(dev, dev.descriptors()[16]);
        // The serial has 8 characters but 9 bytes in UTF-8. The size must follow the UTF-16 units,
        // 2 + 2 * 8 = 18, which shows that the text is converted and not copied byte by byte.
        QCOMPARE(serial.size(), size_t(2 + 2 * 8));
        QCOMPARE(int(serial[2 + 2]), 0xE4); // 'ä' as one UTF-16 unit
        QCOMPARE(int(serial[2 + 3]), 0x00);

        DeviceModel gd(gd32vf103("3CBJ"));
        std::vector<uint8_t> raw = stringDesc(gd, gd.descriptors()[16]);
        // This preset sends one byte per character, not UTF-16: 2 header bytes and 4 characters
        // give the length 6.
        QCOMPARE(raw, (std::vector<uint8_t>{6, 3, '3', 'C', 'B', 'J'}));

        // Adds 20 to the length byte only: the reply still has 18 bytes but claims 18 + 20 = 38.
        // The language list at index 0 keeps its true length, so a host can still get as far as
        // asking for the string.
        devdef.faults.stringLengthLie = 20;
        DeviceModel liar(devdef);
        std::vector<uint8_t> lying = stringDesc(liar, liar.descriptors()[16]);
        QCOMPARE(lying.size(), size_t(18));
        QCOMPARE(int(lying[0]), 38);
        QCOMPARE(stringDesc(liar, 0), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    }

    void dfuseEraseWriteReadBack()
    {
        FakeClock clock;
        DeviceModel dev(stm32f4(), clock.fn());
        Host host{dev};
        // Each command answers dfuDNBUSY first, then dfuDNLOAD-IDLE.
        host.dnload(0, {0x41, 0x00, 0x40, 0x00, 0x08});
        // The DNLOAD only hands the command over. It takes a GETSTATUS to move the model on to
        // busy and a second one to reach dfuDNLOAD-IDLE; with no timing profile set, the clock
        // need not advance in between.
        QCOMPARE(dev.state(), DfuState::dfuDNLOAD_SYNC);
        QCOMPARE(host.status().state, DfuState::dfuDNBUSY);
        QCOMPARE(host.status().state, DfuState::dfuDNLOAD_IDLE);

        std::vector<uint8_t> data = pattern(2048);
        QCOMPARE(host.write(0x08004000, data).state, DfuState::dfuDNLOAD_IDLE);
        // Block 3 lands one transfer size further on.
        host.dnload(3, pattern(100, 9));
        // Data blocks count from 2, so block n lands at pointer + (n - 2) * 2048: block 3 goes to
        // 0x08004000 + 0x800 = 0x08004800. The single erase covers both blocks, as the 16 KiB
        // sector runs to 0x08007FFF.
        QCOMPARE(host.settle().state, DfuState::dfuDNLOAD_IDLE);
        QCOMPARE(dev.read(0x08004000, 2048), data);
        QCOMPARE(dev.read(0x08004800, 100), pattern(100, 9));
        // 0x08004864 is 0x08004800 + 100, the first byte after the short block; it must still be
        // erased.
        QCOMPARE(dev.read(0x08004864, 1)[0], uint8_t(0xFF));

        // Upload needs dfuIDLE: from dfuDNLOAD-IDLE it is refused.
        QCOMPARE(host.upload(2, 2048).outcome, Outcome::Stall);
        // The refused upload leaves the model in dfuERROR, and it stays there until CLRSTATUS.
        QCOMPARE(host.status().state, DfuState::dfuERROR);
        QCOMPARE(host.simple(DFU_CLRSTATUS), Outcome::Ok);
        // Setting the pointer ends in dfuDNLOAD-IDLE, from which an upload is refused, so an ABORT
        // has to follow. The ABORT returns to dfuIDLE and keeps the pointer, so block 2 now reads
        // from 0x08004000.
        QCOMPARE(host.command(0x21, 0x08004000).state, DfuState::dfuDNLOAD_IDLE);
        QCOMPARE(host.simple(DFU_ABORT), Outcome::Ok);
        Reply r = host.upload(2, 2048);
        QCOMPARE(r.data, data);
        QCOMPARE(dev.state(), DfuState::dfuUPLOAD_IDLE);
        QCOMPARE(host.upload(3, 100).data, pattern(100, 9));

        // Block 0 upload lists the commands.
        host.simple(DFU_ABORT);
        // Only 4 of the 64 bytes asked for come back, and the model goes straight to dfuIDLE,
        // unlike after the full data blocks above, which leave it in dfuUPLOAD-IDLE.
        QCOMPARE(host.upload(0, 64).data, (std::vector<uint8_t>{0x00, 0x21, 0x41, 0x92}));
        QCOMPARE(dev.state(), DfuState::dfuIDLE);
    }

    void flashRules_data()
    {
        // notErased is the status the device is set up to report for a write onto programmed
        // bytes; expected is what the write must actually end in.
        QTest::addColumn<int>("alt");
        QTest::addColumn<uint32_t>("address");
        QTest::addColumn<bool>("eraseFirst");
        QTest::addColumn<DfuStatus>("notErased");
        QTest::addColumn<DfuStatus>("expected");
        QTest::newRow("erased flash")
            << 0 << kFlashBase << true << DfuStatus::errPROG << DfuStatus::OK;
        QTest::newRow("not erased, errPROG")
            << 0 << kFlashBase << false << DfuStatus::errPROG << DfuStatus::errPROG;
        QTest::newRow("not erased, errCHECK_ERASED")
            << 0 << kFlashBase << false << DfuStatus::errCHECK_ERASED << DfuStatus::errCHECK_ERASED;
        // The 64-byte block starts 8 bytes before the end of the 64 KiB flash, so 56 bytes fall
        // outside. The sector is erased first so that only the range can be the reason for the
        // refusal.
        QTest::newRow("beyond the flash") << 0 << (kFlashBase + 0x10000 - 8) << true
                                          << DfuStatus::errPROG << DfuStatus::errADDRESS;
        // Here the address itself is outside the flash, so the pointer command already fails, with
        // errTARGET instead of errADDRESS. Erasing is left out because an erase command at this
        // address would be refused too.
        QTest::newRow("outside every segment") << 0 << (kFlashBase + 0x10000) << false
                                               << DfuStatus::errPROG << DfuStatus::errTARGET;
    }
    void flashRules()
    {
        QFETCH(int, alt);
        QFETCH(uint32_t, address);
        QFETCH(bool, eraseFirst);
        QFETCH(DfuStatus, notErased);
        QFETCH(DfuStatus, expected);
        DeviceSpec devdef = stm32f4(64);
        devdef.notErasedStatus = notErased;
        DeviceModel dev(devdef);
        // Puts bytes straight into the model's memory, without the protocol and its erased-flash
        // rule.
        dev.write(kFlashBase, pattern(0x10000, 3)); // flash full of an old image
        Host host{dev};
        QCOMPARE(dev.setInterface(0, alt), Outcome::Ok);
        if (eraseFirst && alt == 0) {
            QCOMPARE(host.command(0x41, address).status, DfuStatus::OK);
        }
        // Taken after the optional erase, so a refused write is compared with the state right
        // before it, be that erased bytes or the old image.
        const std::vector<uint8_t> before = dev.read(address, 64);
        Status s = host.write(address, pattern(64, 0x55));
        QCOMPARE(s.status, expected);
        QCOMPARE(s.state,
                 expected == DfuStatus::OK ? DfuState::dfuDNLOAD_IDLE : DfuState::dfuERROR);
        if (expected == DfuStatus::OK)
            QCOMPARE(dev.read(address, 64), pattern(64, 0x55));
        else
            QCOMPARE(dev.read(address, 64), before); // nothing programmed
    }

    void commandErrors()
    {
        DeviceModel dev(stm32f4());
        Host host{dev};
        // 0x20000000 is RAM on this part, outside the listed memory segments. Each failure leaves
        // the model in dfuERROR, so a CLRSTATUS has to come before the next command.
        QCOMPARE(host.command(0x21, 0x20000000).status, DfuStatus::errTARGET);
        host.simple(DFU_CLRSTATUS);
        dev.setInterface(0, 2); // OTP: readable and writable, not erasable
        QCOMPARE(host.command(0x41, 0x1FFF7800).status, DfuStatus::errTARGET);
        host.simple(DFU_CLRSTATUS);
        // An unknown command byte is stalled at once.
        QCOMPARE(host.dnload(0, {0x77}), Outcome::Stall);
        // A known command with a bad address is accepted and fails at the following GETSTATUS; an
        // unknown one fails in the DNLOAD itself, so the error is already there without any status
        // request.
        QCOMPARE(dev.state(), DfuState::dfuERROR);
        QCOMPARE(dev.status(), DfuStatus::errSTALLEDPKT);
    }

    void massEraseAndUnprotect()
    {
        DeviceModel dev(stm32f4());
        Host host{dev};
        dev.write(kFlashBase, pattern(0x10000));
        // The erase command without an address is a mass erase; with one it erases the sector that
        // holds the address.
        QCOMPARE(host.command(0x41).state, DfuState::dfuDNLOAD_IDLE);
        QCOMPARE(dev.read(kFlashBase, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));

        dev.write(kFlashBase, pattern(16));
        host.dnload(0, {0x92});
        // This GETSTATUS sets off the restart: it is still answered, with dfuDNBUSY, and the
        // device is off the bus right after it.
        QCOMPARE(host.status().state, DfuState::dfuDNBUSY);
        // The device restarts: off the bus, back in its boot loader, flash cleared.
        QVERIFY(!dev.onBus());
        std::optional<BusChange> change = dev.takeBusChange();
        QVERIFY(change && change->returns);
        QCOMPARE(change->returnMode, Mode::Bootloader);
        QCOMPARE(dev.read(kFlashBase, 16), std::vector<uint8_t>(16, 0xFF));
        QCOMPARE(host.status().outcome, Outcome::NoDevice);
        // Until the test brings the device back, requests get NoDevice. On arrival it starts
        // afresh in dfuIDLE.
        dev.arrive(change->returnMode);
        QCOMPARE(host.status().state, DfuState::dfuIDLE);
    }

    void wrongRequestsStallIntoError_data()
    {
        // In the type column 0x21 is a class request to the interface with data going out, and
        // 0xA1 is the same with data coming in.
        QTest::addColumn<DfuState>("start");
        QTest::addColumn<uint8_t>("type");
        QTest::addColumn<uint8_t>("request");
        QTest::addColumn<uint16_t>("length");
        QTest::newRow("CLRSTATUS in dfuIDLE")
            << DfuState::dfuIDLE << uint8_t(0x21) << uint8_t(DFU_CLRSTATUS) << uint16_t(0);
        QTest::newRow("DETACH in DFU mode")
            << DfuState::dfuIDLE << uint8_t(0x21) << uint8_t(DFU_DETACH) << uint16_t(0);
        QTest::newRow("GETSTATUS as OUT")
            << DfuState::dfuIDLE << uint8_t(0x21) << uint8_t(DFU_GETSTATUS) << uint16_t(0);
        QTest::newRow("unknown request")
            << DfuState::dfuIDLE << uint8_t(0xA1) << uint8_t(9) << uint16_t(4);
        QTest::newRow("UPLOAD in dfuDNLOAD-IDLE")
            << DfuState::dfuDNLOAD_IDLE << uint8_t(0xA1) << uint8_t(DFU_UPLOAD) << uint16_t(16);
        // 4096 bytes is twice the 2048 the device announces as its transfer size.
        QTest::newRow("block larger than wTransferSize")
            << DfuState::dfuIDLE << uint8_t(0xA1) << uint8_t(DFU_UPLOAD) << uint16_t(4096);
    }
    void wrongRequestsStallIntoError()
    {
        QFETCH(DfuState, start);
        QFETCH(uint8_t, type);
        QFETCH(uint8_t, request);
        QFETCH(uint16_t, length);
        DeviceSpec devdef = stm32f4();
        // Puts the model into the starting state directly, so that the request under test is the
        // first one it sees.
        devdef.startState = start;
        DeviceModel dev(devdef);
        Host host{dev};
        QCOMPARE(dev.control(Setup{type, request, 2, 0, length}).outcome, Outcome::Stall);
        // The stall must be remembered: GETSTATUS reports dfuERROR with errSTALLEDPKT and does not
        // clear either, which is why the ABORT after it is still refused.
        Status s = host.status();
        QCOMPARE(s.state, DfuState::dfuERROR);
        QCOMPARE(s.status, DfuStatus::errSTALLEDPKT);
        // In dfuERROR only the status requests work, until CLRSTATUS.
        QCOMPARE(host.simple(DFU_ABORT), Outcome::Stall);
        // GETSTATE answers with a single byte, the number of the state, so it is compared raw.
        QCOMPARE(dev.control(Setup{0xA1, DFU_GETSTATE, 0, 0, 1}).data,
                 std::vector<uint8_t>{uint8_t(DfuState::dfuERROR)});
        QCOMPARE(host.simple(DFU_CLRSTATUS), Outcome::Ok);
        s = host.status();
        QCOMPARE(s.state, DfuState::dfuIDLE);
        QCOMPARE(s.status, DfuStatus::OK);
    }

    void standardRequestsOfOtherInterfacesStall()
    {
        DeviceModel dev(stm32f4());
        // The 1 in wIndex addresses interface 1, while the model's DFU interface is 0. The same
        // request to interface 0 would be answered.
        QCOMPARE(dev.control(Setup{0xA1, DFU_GETSTATUS, 0, 1, 6}).outcome, Outcome::Stall);
        QCOMPARE(dev.state(), DfuState::dfuIDLE); // not our interface: no state change
        // Asks for string 9, an index this device does not serve.
        QCOMPARE(dev.control(Setup{0x80, 6, 0x0309, 0x0409, 255}).outcome, Outcome::Stall);
    }

    void leave()
    {
        DeviceSpec devdef =
            withRuntime(stm32f4(), Identity{0x0483, 0x5740, 0x0200, "Tovra", "Controller", "A1"});
        // A device with a run-time identity otherwise starts in its application, where it could
        // not be told to leave the boot loader.
        devdef.startMode = Mode::Bootloader;
        DeviceModel dev(devdef);
        // Gives the leave a vector table at the start of flash to jump to.
        dev.write(kFlashBase, saneVectors());
        Host host{dev};
        // A DNLOAD without data asks the device to leave, but this preset goes only when the
        // GETSTATUS after it has been answered. The mode changes at that moment, before the bus
        // sees the device again.
        QCOMPARE(host.dnload(2, {}), Outcome::Ok);
        Status s = host.status();
        QCOMPARE(s.state, DfuState::dfuMANIFEST);
        QVERIFY(!dev.onBus());
        QCOMPARE(dev.mode(), Mode::Application);
        std::optional<BusChange> change = dev.takeBusChange();
        QVERIFY(change && change->returns);
        QCOMPARE(change->returnMode, Mode::Application);
        dev.arrive(Mode::Application);
        QCOMPARE(int(dev.identity().product), 0x5740);
        QCOMPARE(host.status().state, DfuState::appIDLE);
    }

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
        // nakUntilUs() is a point in time on the device's clock, not a duration, so the current
        // time is subtracted. It reads 0 when nothing is being held back.
        const uint64_t busyUs = dev.nakUntilUs() - *clock.us; // until then it answers nothing
        QVERIFY2(busyUs >= 390000 && busyUs <= 410000, std::to_string(busyUs).c_str());
        clock.advanceMs(100);
        QCOMPARE(dev.nakUntilUs() - *clock.us, busyUs - 100000);
        // 100 + 310 = 410 ms have passed by now, more than the 400.6 ms the erase takes.
        clock.advanceMs(310);
        QCOMPARE(dev.nakUntilUs(), uint64_t(0));
        QCOMPARE(host.status().state, DfuState::dfuDNLOAD_IDLE);

        // Without the fixed figures a device reports what is left of its busy time.
        devdef.timing.fixedPoll = false;
        // With this off the device answers requests even while it is busy, so nakUntilUs() stays 0
        // and the remaining time shows only in the poll timeout of its status reply.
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
        QVERIFY(s.pollMs >= 290 && s.pollMs <= 310);

        // Back to the first device, whose sector 0 is still erased. The pointer is set so that
        // block 2 lands at the start of flash.
        host.dnload(0, {0x21, 0x00, 0x00, 0x00, 0x08});
        host.settle(&clock);
        host.dnload(2, pattern(2048));
        s = host.status();
        QCOMPARE(s.pollMs, 5u); // what it says; programming 2 KiB at 4 us a byte takes 8.192 ms
        // 2048 bytes * 4 us = 8192 us, although the status reply promised only 5 ms.
        QCOMPARE(dev.nakUntilUs() - *clock.us, uint64_t(8192));
        clock.advanceMs(9);
        QCOMPARE(host.status().state, DfuState::dfuDNLOAD_IDLE);
        // 167000 + 16 * 14600 = 400600 us for erasing the 16 KiB sector, plus 8192 us for
        // programming. Setting the pointer adds nothing to the total.
        QCOMPARE(dev.busyTotalUs(), uint64_t(167000 + 16 * 14600 + 8192)); // erase + program
    }

    // A block that runs into bytes that are not erased stops there: what came before is
    // programmed, as on the real flash.
    void blockFailsPartWay()
    {
        DeviceModel dev(stm32f4(64));
        Host host{dev};
        // Written directly into memory at offset 32, so the block of 64 bytes meets it exactly
        // half way.
        dev.write(kFlashBase + 32, {0x00}); // one programmed byte in the middle
        Status s = host.write(kFlashBase, pattern(64, 0x55));
        QCOMPARE(s.status, DfuStatus::errPROG);
        const std::vector<uint8_t> sent = pattern(64, 0x55);
        std::vector<uint8_t> want(sent.begin(), sent.begin() + 32);
        want.push_back(0x00);
        // The expected memory is 32 sent bytes, the old 0x00 and 31 bytes still erased, 64 in all:
        // nothing is programmed after the byte that failed.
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
        host.dnload(0, {0x41, 0x00, 0x00, 0x0E, 0x08}); // the 128 KiB sector at 0x080E0000
        QCOMPARE(host.status().pollMs, 100u);
        QCOMPARE(dev.nakUntilUs() - *clock.us, sectorUs);
        // Advances by exactly the busy time, 2000 or 4000 ms, with no margin: the device must be
        // ready at the deadline, not after it.
        clock.advanceMs(uint32_t(sectorUs / 1000));
        QCOMPARE(host.status().state, DfuState::dfuDNLOAD_IDLE);
        host.dnload(0, {0x41});
        // This request starts the erase and so sets the deadline read on the next line; its reply
        // is not needed.
        host.status();
        QCOMPARE(dev.nakUntilUs() - *clock.us, massUs);
    }

    // Not manifestation tolerant: after manifestation it answers nothing until it is reset.
    void plainWaitsForItsReset()
    {
        DeviceModel dev(plainDfu(4096, false));
        Host host{dev};
        // In plain DFU block 0 already carries data. There are no commands or address pointer as
        // in the tests above.
        QCOMPARE(host.dnload(0, pattern(1024)), Outcome::Ok);
        QCOMPARE(host.settle().state, DfuState::dfuDNLOAD_IDLE);
        QCOMPARE(host.dnload(1, {}), Outcome::Ok);
        Status s = host.settle();
        // Manifestation passes through further states, one per status request. The limit of 5
        // keeps a model that gets stuck from hanging the test.
        for (int i = 0; i < 5 && s.state != DfuState::dfuMANIFEST_WAIT_RESET; ++i)
            s = host.status();
        QCOMPARE(s.state, DfuState::dfuMANIFEST_WAIT_RESET);
        // The largest possible value stands for no deadline: waiting does not help, only a reset
        // does.
        QCOMPARE(dev.nakUntilUs(), UINT64_MAX);
        QCOMPARE(dev.reset(), Outcome::NoDevice); // the reset starts the application
        QCOMPARE(dev.mode(), Mode::Application);
    }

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
        // 2500 bytes make blocks of 1024, 1024 and 452 bytes, numbered 0 to 2, so the empty block
        // that ends the download is number 3.
        for (uint16_t block = 0; block * 1024 < 2500; ++block) {
            std::vector<uint8_t> chunk(image.begin() + block * 1024,
                                       image.begin() + std::min(2500, (block + 1) * 1024));
            QCOMPARE(host.dnload(block, chunk), Outcome::Ok);
            QCOMPARE(host.status().state, DfuState::dfuDNLOAD_IDLE); // no busy time here
        }
        QCOMPARE(host.dnload(3, {}), Outcome::Ok);
        QCOMPARE(dev.state(), DfuState::dfuMANIFEST_SYNC);
        Status s = host.status();
        // A quick device finishes manifestation within the first status request, and the host does
        // not get to see dfuMANIFEST.
        if (quick) {
            QCOMPARE(s.state, DfuState::dfuIDLE);
        } else {
            QCOMPARE(s.state, DfuState::dfuMANIFEST);
            s = host.status();
            QCOMPARE(s.state, tolerant ? DfuState::dfuIDLE : DfuState::dfuMANIFEST_WAIT_RESET);
        }
        QCOMPARE(dev.read(0, 2500), image);
        // The bytes after the image must be erased, not the old pattern: the download clears the
        // whole area, not only what it overwrites.
        QCOMPARE(dev.read(2500, 100), std::vector<uint8_t>(100, 0xFF));
        if (!tolerant) {
            QCOMPARE(host.upload(0, 1024).outcome, Outcome::Stall); // only a reset helps now
            QCOMPARE(dev.reset(), Outcome::NoDevice);
            QCOMPARE(dev.mode(), Mode::Application);
            std::optional<BusChange> change = dev.takeBusChange();
            QVERIFY(change && !change->returns); // no run-time interface: gone from USB
            return;
        }
        // Upload: whole blocks, then a short one ends it.
        std::vector<uint8_t> back;
        // The host is not told the size; it reads until a reply is shorter than it asked for. The
        // area of 8192 bytes is a multiple of 1024, so that takes a ninth, empty reply.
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

    void runtimeDetach_data()
    {
        // A resetAfterMs of -1 means the test sends no reset, because a device that detaches by
        // itself needs none.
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
        // The 1000 is the time in milliseconds the device waits for a reset: one after 100 ms
        // leads to the boot loader, one after 1500 ms is an ordinary reset and the application
        // stays.
        QCOMPARE(host.simple(DFU_DETACH, 1000), Outcome::Ok);
        if (resetAfterMs >= 0) {
            QVERIFY(dev.onBus());
            clock.advanceMs(resetAfterMs);
            // A reset that takes the device to its boot loader reports NoDevice, because the
            // device leaves the bus under the identity it had.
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
        QCOMPARE(int(dev.identity().product), 0xDF11);
        QCOMPARE(host.status().state, DfuState::dfuIDLE);
    }

    void faults()
    {
        DeviceSpec devdef = stm32f4();
        // The first number of a Burst is how many status requests pass before it, the second how
        // many it hits. So request 1 is fine, 2 and 3 stall, 4 is fine, 5 is short and 6 is whole
        // again. The stalled requests count towards the 4 of the second burst.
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

        Faults f;
        f.errorAfterBlocks = 2;
        f.errorStatus = DfuStatus::errWRITE;
        dev.setFaults(f);
        // Commands do not count as blocks: the erase comes after the fault is set, and two data
        // blocks still succeed.
        host.command(0x41, kFlashBase);
        for (int block = 0; block < 2; ++block) {
            host.dnload(static_cast<uint16_t>(2 + block), pattern(2048));
            QCOMPARE(host.settle().status, DfuStatus::OK);
        }
        host.dnload(4, pattern(2048));
        s = host.settle();
        QCOMPARE(s.status, DfuStatus::errWRITE);
        QCOMPARE(s.state, DfuState::dfuERROR);
        // Block 4 would have landed at (4 - 2) * 2048 = 4096; the byte there is still erased, so
        // the failing block was not programmed.
        QCOMPARE(dev.read(kFlashBase + 4096, 1)[0], uint8_t(0xFF));

        f = Faults{};
        f.disconnectAfterBlocks = 1;
        dev.setFaults(f);
        // The write error from above still holds the model in dfuERROR, so it is cleared first.
        // The pointer command and the ABORT then prepare the upload, which needs dfuIDLE.
        host.simple(DFU_CLRSTATUS);
        host.command(0x21, kFlashBase);
        host.simple(DFU_ABORT);
        QCOMPARE(host.upload(2, 2048).outcome, Outcome::Ok);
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
        // The device reports busy with a poll timeout of 0 however often it is asked, so a host
        // that relies on the timeout alone would spin forever.
        for (int i = 0; i < 150; ++i) {
            Status s = host.status();
            QCOMPARE(s.state, DfuState::dfuDNBUSY);
            QCOMPARE(s.pollMs, 0u);
        }
    }

    void startStates()
    {
        DeviceSpec devdef = stm32f4();
        devdef.startState = DfuState::dfuERROR;
        // Unlike an error caused by a request, which reports errSTALLEDPKT, this one brings its
        // own status from before the host arrived.
        devdef.startStatus = DfuStatus::errUNKNOWN;
        DeviceModel err(devdef);
        Host h1{err};
        Status s = h1.status();
        QCOMPARE(s.state, DfuState::dfuERROR);
        QCOMPARE(s.status, DfuStatus::errUNKNOWN);

        // The state a host finds when an earlier download was broken off. It is not an error, so
        // ABORT clears it and CLRSTATUS is not needed.
        devdef.startState = DfuState::dfuDNLOAD_IDLE;
        devdef.startStatus = DfuStatus::OK;
        DeviceModel busy(devdef);
        Host h2{busy};
        QCOMPARE(h2.status().state, DfuState::dfuDNLOAD_IDLE);
        QCOMPARE(h2.simple(DFU_ABORT), Outcome::Ok);
        QCOMPARE(h2.status().state, DfuState::dfuIDLE);
    }

    void flashFileKeepsWhatWasWritten()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string file = dir.filePath("flash.bin").toStdString();
        DeviceSpec devdef = stm32f4(64);
        devdef.flashFile = file;
        devdef.modeFile = dir.filePath("mode").toStdString();
        {
            // The model lives only in this block, so it is gone before the flash file is read back
            // below.
            DeviceModel dev(devdef);
            Host host{dev};
            host.command(0x41, kFlashBase);
            QCOMPARE(host.write(kFlashBase, saneVectors()).status, DfuStatus::OK);
            // Succeeds without another erase because the vectors leave these bytes erased. The
            // sector erase above covers both writes.
            QCOMPARE(host.write(kFlashBase + 16, {1, 2, 3}).status, DfuStatus::OK);
            // Not erased: refused, the file keeps the old bytes.
            QCOMPARE(host.write(kFlashBase + 16, {9}).status, DfuStatus::errPROG);
            QFile mode(QString::fromStdString(devdef.modeFile));
            QVERIFY(mode.open(QIODevice::ReadOnly));
            // The file holds the name of the current mode and a line break. It is already written
            // while the device is in its boot loader and changes when it leaves.
            QCOMPARE(mode.readAll(), QByteArray("bootloader\n"));
            // The refused write left dfuERROR, which would also refuse the commands that follow.
            host.simple(DFU_CLRSTATUS);
            host.command(0x21, kFlashBase); // the leave jumps to the vector table there
            host.simple(DFU_ABORT);
            host.dnload(2, {});
            host.status();
            QVERIFY(mode.seek(0));
            QFile again(QString::fromStdString(devdef.modeFile));
            QVERIFY(again.open(QIODevice::ReadOnly));
            QCOMPARE(again.readAll(), QByteArray("application\n"));
        }
        QFile f(QString::fromStdString(file));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        QCOMPARE(bytes.size(), 0x10000);
        // The file is an image of the whole 64 KiB, with 0xFF wherever nothing was written. The
        // refused byte 9 does not appear in it.
        QByteArray expected(0x10000, char(0xFF));
        const std::vector<uint8_t> vectors = saneVectors();
        for (size_t i = 0; i < vectors.size(); ++i)
            expected[int(i)] = char(vectors[i]);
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
        dev.claimInterface(0);
        dev.setInterface(0, 0);
        host.dnload(0, {0x21, 0x00, 0x00, 0x00, 0x08});
        host.status();
        host.upload(2, 16); // refused in dfuDNBUSY
        // Claiming and selecting the interface are logged along with the control requests, and so
        // is a refused request, which makes five entries.
        const std::vector<LoggedRequest> &log = dev.requests();
        QCOMPARE(log.size(), size_t(5));
        QCOMPARE(log[0].kind, LoggedRequest::Kind::ClaimInterface);
        QCOMPARE(log[1].kind, LoggedRequest::Kind::SetInterface);
        QCOMPARE(int(log[2].setup.bRequest), int(DFU_DNLOAD));
        QCOMPARE(int(log[2].setup.wValue), 0);
        QCOMPARE(log[2].data, (std::vector<uint8_t>{0x21, 0x00, 0x00, 0x00, 0x08}));
        QCOMPARE(log[2].stateAfter, DfuState::dfuDNLOAD_SYNC);
        // For a request that reads, the log keeps the reply, here the 6 status bytes; for the
        // DNLOAD above it keeps the bytes sent.
        QCOMPARE(log[3].data.size(), size_t(6));
        QCOMPARE(log[3].stateAfter, DfuState::dfuDNBUSY);
        QCOMPARE(log[4].outcome, Outcome::Stall);
        QCOMPARE(QString::fromStdString(describe(log[4])),
                 QString("UPLOAD wValue=2 wLength=16 data=0 -> Stall dfuERROR errSTALLEDPKT"));
        dev.clearRequests();
        QVERIFY(dev.requests().empty());
    }

    void gd32LayoutLiesButFlashIsReal()
    {
        DeviceModel dev(gd32vf103("3C8J")); // 64 pages of 1 KiB
        Host host{dev};
        // Erases only the second page. What the layout string claims does not matter: erase and
        // write follow the real pages of 1 KiB.
        QCOMPARE(host.command(0x41, kFlashBase + 1024).status, DfuStatus::OK);
        QCOMPARE(host.write(kFlashBase + 1024, pattern(1024)).status, DfuStatus::OK);
        QCOMPARE(dev.read(kFlashBase + 1024, 1024), pattern(1024));
        host.simple(DFU_ABORT);
        // 64 * 1024 is the first address after the 64 pages, so the erase is refused, and the
        // error has to be cleared before the device can be told to leave.
        QCOMPARE(host.command(0x41, kFlashBase + 64 * 1024).status, DfuStatus::errTARGET);
        // Leave without a status stage: gone right after the zero-length DNLOAD.
        host.simple(DFU_CLRSTATUS);
        QCOMPARE(host.dnload(2, {}), Outcome::Ok);
        QVERIFY(!dev.onBus());
    }
};

// The test needs no application object or event loop, since each call to the model returns its
// result directly.
QTEST_APPLESS_MAIN(TestModel)
#include "tst_model.moc"
