// Unit tests of the device model alone: no USB stack, a fake clock. Descriptors, strings,
// flash rules and DfuSe commands here; the leave, timing, plain DFU, detach, faults and the
// request log in test_model_over_time.cpp (one program).
#include "model_host.h"
#include "test_main.h"
#include "usbsim/presets.h"

#include <QtTest>

using namespace usbsim;
using namespace usbsim_test;

// QFETCH reads each column back out of a QVariant, so an enum used as a column type has to be a
// declared metatype.
Q_DECLARE_METATYPE(usbsim::DfuStatus)
Q_DECLARE_METATYPE(usbsim::DfuState)

namespace {

// Asks for a string with GET_DESCRIPTOR: the high byte of wValue is descriptor type 3, the low
// byte the index, and wIndex the language 0x0409. The result keeps the two leading bytes, length
// and type, so text starts at offset 2. The outcome is dropped; callers judge by the bytes.
std::vector<uint8_t> stringDesc(DeviceModel &dev, uint8_t index)
{
    return dev.control(Setup{0x80, 6, static_cast<uint16_t>(0x0300 | index), 0x0409, 255}).data;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. Each test builds its own DeviceModel, so no flash or DFU state passes
// from one to the next. The host side sends requests through Host; dev.read, dev.write and
// dev.state look at the model directly, without a DFU request. Q_OBJECT in a .cpp file is why the
// .moc is included at the end.
class TestModel : public QObject
{
    Q_OBJECT

private slots:
    // The layout string must add up to the part size: 4*16 + 64 + 7*128 = 1024 KiB. At 64 KiB the
    // four small sectors already fill the part, so the later groups disappear.
    void layoutOfStm32f4()
    {
        QCOMPARE(QString::fromStdString(stm32f4FlashLayout(1024)),
                 QString("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"));
        QCOMPARE(QString::fromStdString(stm32f4FlashLayout(64)),
                 QString("@Internal Flash  /0x08000000/04*016Kg"));
        DeviceModel dev(stm32f4(1024));
        Host host{dev};
        // Last byte of 1 MiB flash is writable, one past it is not.
        QCOMPARE(host.command(0x41, 0x080E0000).state, DfuState::dfuDNLOAD_IDLE);
        // The last 128 KiB sector runs from 0x080E0000 to 0x080FFFFF, so the erase above covers
        // this byte.
        QCOMPARE(host.write(0x080FFFFF, {0x12}).state, DfuState::dfuDNLOAD_IDLE);
        QCOMPARE(dev.read(0x080FFFFF, 1)[0], uint8_t(0x12));
        // 0x08000000 plus 1024 KiB is 0x08100000, the first address after the flash. Setting the
        // pointer there already fails, before any data is sent.
        QCOMPARE(host.command(0x21, 0x08100000).status, DfuStatus::errTARGET);
    }

    void configurationDescriptors()
    {
        DeviceModel dev(stm32f4());
        auto entries = configEntries(dev);
        QCOMPARE(entries.size(), size_t(5)); // four alternates and the functional descriptor
        // Standard interface descriptor offsets: 1 is the type (4), 3 the alternate setting, 5 to
        // 7 the class, subclass and protocol. 0xFE/1/2 means a DFU interface in DFU mode; the
        // run-time one has protocol 1.
        for (int alt = 0; alt < 4; ++alt) {
            QCOMPARE(int(entries[alt][1]), 4);
            QCOMPARE(int(entries[alt][3]), alt);
            QCOMPARE(int(entries[alt][5]), 0xFE);
            QCOMPARE(int(entries[alt][6]), 1);
            QCOMPARE(int(entries[alt][7]), 2);
        }
        const auto &f = entries[4];
        QCOMPARE(f.size(), size_t(9));
        QCOMPARE(int(f[1]), 0x21);
        // Descriptor words are little-endian: 2048 is 0x0800, sent as 0x00, 0x08. The next word,
        // 0x011A, is the DFU version that marks DfuSe.
        QCOMPARE(int(f[5] | (f[6] << 8)), 2048);
        QCOMPARE(int(f[7] | (f[8] << 8)), 0x011A);
        // The name of alt 0 is its layout string, in UTF-16LE.
        std::vector<uint8_t> name = stringDesc(dev, entries[0][8]);
        // The length byte counts the whole descriptor, itself and the type byte included.
        QCOMPARE(int(name[0]), int(name.size()));
        QString text;
        // Testing i + 1 keeps the loop inside the buffer even if the size were odd.
        for (size_t i = 2; i + 1 < name.size(); i += 2)
            text += QChar(name[i] | (name[i + 1] << 8));
        QCOMPARE(text, QString::fromStdString(stm32f4FlashLayout(1024))); // a real 1 MiB part
    }

    // Length is the size of the functional descriptor inside the configuration, where 0 leaves it
    // out. Served says whether a separate GET_DESCRIPTOR for it is answered; the two are set
    // independently.
    void functionalDescriptorOddities_data()
    {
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
        devdef.functional.length = static_cast<uint8_t>(length);
        devdef.functional.servedOnRequest = served;
        DeviceModel dev(devdef);
        auto entries = configEntries(dev);
        if (length == 0) {
            QCOMPARE(entries.size(), size_t(4));
        } else {
            QCOMPARE(entries.size(), size_t(5));
            // The descriptor's own length byte has to match the bytes really present, or a parser
            // that steps by it would lose its place.
            QCOMPARE(int(entries[4][0]), length);
            QCOMPARE(entries[4].size(), size_t(length));
        }
        // Type 0x21, index 0. When served, the reply is the full 9 bytes although the configured
        // length is 0.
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
        // Eight characters give 2 + 16 = 18 bytes. In UTF-8 the text has nine bytes, so converting
        // it byte by byte would give 20.
        QCOMPARE(serial.size(), size_t(2 + 2 * 8));
        QCOMPARE(int(serial[2 + 2]), 0xE4); // 'ä' as one UTF-16 unit
        QCOMPARE(int(serial[2 + 3]), 0x00);

        DeviceModel gd(gd32vf103("3CBJ"));
        std::vector<uint8_t> raw = stringDesc(gd, gd.descriptors()[16]);
        // This preset sends its serial as one byte per character instead of UTF-16: length 6 is 2
        // + 4.
        QCOMPARE(raw, (std::vector<uint8_t>{6, 3, '3', 'C', 'B', 'J'}));

        devdef.faults.stringLengthLie = 20;
        DeviceModel liar(devdef);
        std::vector<uint8_t> lying = stringDesc(liar, liar.descriptors()[16]);
        QCOMPARE(lying.size(), size_t(18));
        // The fault adds 20 to the length byte alone: 18 bytes are sent but 38 are claimed. The
        // language list at index 0, checked next, keeps its true length.
        QCOMPARE(int(lying[0]), 38);
        QCOMPARE(stringDesc(liar, 0), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    }

    // Follows one sector through erase, write and upload, with the state checked between the steps
    // because it decides which request is accepted next.
    void dfuseEraseWriteReadBack()
    {
        FakeClock clock;
        DeviceModel dev(stm32f4(), clock.fn());
        Host host{dev};
        // Each command answers dfuDNBUSY first, then dfuDNLOAD-IDLE.
        host.dnload(0, {0x41, 0x00, 0x40, 0x00, 0x08});
        // The download only hands the command over. The following GETSTATUS moves on to dfuDNBUSY,
        // and the one after that finds it finished; the clock is not moved here, as this spec has
        // no busy time.
        QCOMPARE(dev.state(), DfuState::dfuDNLOAD_SYNC);
        QCOMPARE(host.status().state, DfuState::dfuDNBUSY);
        QCOMPARE(host.status().state, DfuState::dfuDNLOAD_IDLE);

        std::vector<uint8_t> data = pattern(2048);
        QCOMPARE(host.write(0x08004000, data).state, DfuState::dfuDNLOAD_IDLE);
        // Block 3 lands one transfer size further on.
        host.dnload(3, pattern(100, 9));
        QCOMPARE(host.settle().state, DfuState::dfuDNLOAD_IDLE);
        // Data blocks start at number 2, and the address is pointer + (block - 2) * 2048. Block 3
        // therefore lands at 0x08004000 + 0x800 = 0x08004800.
        QCOMPARE(dev.read(0x08004000, 2048), data);
        QCOMPARE(dev.read(0x08004800, 100), pattern(100, 9));
        // 0x08004864 is 100 bytes into block 3, the first byte after the short block; it must
        // still be erased.
        QCOMPARE(dev.read(0x08004864, 1)[0], uint8_t(0xFF));

        // Upload needs dfuIDLE: from dfuDNLOAD-IDLE it is refused.
        QCOMPARE(host.upload(2, 2048).outcome, Outcome::Stall);
        // A refused request also changes the state, so CLRSTATUS has to come before the next
        // command.
        QCOMPARE(host.status().state, DfuState::dfuERROR);
        QCOMPARE(host.simple(DFU_CLRSTATUS), Outcome::Ok);
        QCOMPARE(host.command(0x21, 0x08004000).state, DfuState::dfuDNLOAD_IDLE);
        // Setting the pointer ends in dfuDNLOAD_IDLE, where upload was just refused. The abort
        // returns to dfuIDLE and the pointer survives it.
        QCOMPARE(host.simple(DFU_ABORT), Outcome::Ok);
        Reply r = host.upload(2, 2048);
        QCOMPARE(r.data, data);
        QCOMPARE(dev.state(), DfuState::dfuUPLOAD_IDLE);
        QCOMPARE(host.upload(3, 100).data, pattern(100, 9));

        // Block 0 upload lists the commands.
        host.simple(DFU_ABORT);
        QCOMPARE(host.upload(0, 64).data, (std::vector<uint8_t>{0x00, 0x21, 0x41, 0x92}));
        // Four bytes for the 64 asked is a short reply, which ends the upload by itself; no abort
        // is needed.
        QCOMPARE(dev.state(), DfuState::dfuIDLE);
    }

    // notErased is the status the device is set up to give for a write to programmed bytes,
    // expected the one the host must see. Only the rows that expect errPROG or errCHECK_ERASED
    // depend on it.
    void flashRules_data()
    {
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
        // The pointer is valid but the 64-byte block crosses the end after 8 bytes. The last
        // sector is erased first, so an error for unerased bytes cannot hide the address error.
        QTest::newRow("beyond the flash") << 0 << (kFlashBase + 0x10000 - 8) << true
                                          << DfuStatus::errPROG << DfuStatus::errADDRESS;
        // Here the address itself is refused, so the failure comes from setting the pointer. No
        // erase is asked for, as it would fail as well.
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
        // Fills the memory directly. Without old data the rows for unerased flash would have
        // nothing to run into.
        dev.write(kFlashBase, pattern(0x10000, 3)); // flash full of an old image
        Host host{dev};
        QCOMPARE(dev.setInterface(0, alt), Outcome::Ok);
        if (eraseFirst && alt == 0) {
            QCOMPARE(host.command(0x41, address).status, DfuStatus::OK);
        }
        // Read after the optional erase, so a failed write is compared with the contents just
        // before it.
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
        // Not an address of the flash in alternate 0. The command transfer is accepted, and the
        // error shows up in the status that follows.
        QCOMPARE(host.command(0x21, 0x20000000).status, DfuStatus::errTARGET);
        host.simple(DFU_CLRSTATUS);
        dev.setInterface(0, 2); // OTP: readable and writable, not erasable
        QCOMPARE(host.command(0x41, 0x1FFF7800).status, DfuStatus::errTARGET);
        host.simple(DFU_CLRSTATUS);
        // An unknown command byte is stalled at once.
        QCOMPARE(host.dnload(0, {0x77}), Outcome::Stall);
        // Read from the model without a GETSTATUS, which shows that the stall alone set the error
        // state and status.
        QCOMPARE(dev.state(), DfuState::dfuERROR);
        QCOMPARE(dev.status(), DfuStatus::errSTALLEDPKT);
    }

    void massEraseAndUnprotect()
    {
        DeviceModel dev(stm32f4());
        Host host{dev};
        dev.write(kFlashBase, pattern(0x10000));
        // Command 0x41 with no address erases the whole flash; with an address it erases one
        // sector.
        QCOMPARE(host.command(0x41).state, DfuState::dfuDNLOAD_IDLE);
        QCOMPARE(dev.read(kFlashBase, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));

        dev.write(kFlashBase, pattern(16));
        // 0x92 removes the read protection, which costs the flash contents. Its first GETSTATUS is
        // still answered; after that the device is gone.
        host.dnload(0, {0x92});
        QCOMPARE(host.status().state, DfuState::dfuDNBUSY);
        // The device restarts: off the bus, back in its boot loader, flash cleared.
        QVERIFY(!dev.onBus());
        std::optional<BusChange> change = dev.takeBusChange();
        QVERIFY(change && change->returns);
        QCOMPARE(change->returnMode, Mode::Bootloader);
        QCOMPARE(dev.read(kFlashBase, 16), std::vector<uint8_t>(16, 0xFF));
        QCOMPARE(host.status().outcome, Outcome::NoDevice);
        // The test plays the bus: until arrive is called, requests get NoDevice.
        dev.arrive(change->returnMode);
        QCOMPARE(host.status().state, DfuState::dfuIDLE);
    }

    // Type 0x21 is a class request to the interface with data going out, 0xA1 one with data coming
    // in. Each row breaks one rule: the state, the direction, the request number or the block
    // size, where 4096 exceeds 2048.
    void wrongRequestsStallIntoError_data()
    {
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
        // Starting in the wanted state avoids a download sequence just to reach it.
        devdef.startState = start;
        DeviceModel dev(devdef);
        Host host{dev};
        // The value 2 makes the upload rows ask for a data block, not for the command list of
        // block 0.
        QCOMPARE(dev.control(Setup{type, request, 2, 0, length}).outcome, Outcome::Stall);
        Status s = host.status();
        QCOMPARE(s.state, DfuState::dfuERROR);
        QCOMPARE(s.status, DfuStatus::errSTALLEDPKT);
        // In dfuERROR only the status requests work, until CLRSTATUS.
        QCOMPARE(host.simple(DFU_ABORT), Outcome::Stall);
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
        // The fourth field is the interface number. This device has interface 0 alone, its four
        // entries being alternates of it.
        QCOMPARE(dev.control(Setup{0xA1, DFU_GETSTATUS, 0, 1, 6}).outcome, Outcome::Stall);
        QCOMPARE(dev.state(), DfuState::dfuIDLE); // not our interface: no state change
        QCOMPARE(dev.control(Setup{0x80, 6, 0x0309, 0x0409, 255}).outcome, Outcome::Stall);
    }

    void gd32LayoutLiesButFlashIsReal()
    {
        DeviceModel dev(gd32vf103("3C8J")); // 64 pages of 1 KiB
        Host host{dev};
        // The second page, at 1 KiB. The last of the 64 pages ends at 64 KiB, so an erase at
        // exactly that offset must fail.
        QCOMPARE(host.command(0x41, kFlashBase + 1024).status, DfuStatus::OK);
        QCOMPARE(host.write(kFlashBase + 1024, pattern(1024)).status, DfuStatus::OK);
        QCOMPARE(dev.read(kFlashBase + 1024, 1024), pattern(1024));
        host.simple(DFU_ABORT);
        QCOMPARE(host.command(0x41, kFlashBase + 64 * 1024).status, DfuStatus::errTARGET);
        // Leave without a status stage: gone right after the zero-length DNLOAD.
        host.simple(DFU_CLRSTATUS);
        // An empty download at block 2 means leave. No GETSTATUS follows it here, unlike the leave
        // of the STM32F4 preset.
        QCOMPARE(host.dnload(2, {}), Outcome::Ok);
        QVERIFY(!dev.onBus());
    }
};

// Defined by the runner macro at the end of the other test file; both classes share one main.
int run_TestModelOverTime(int argc, char **argv); // test_model_over_time.cpp
TOVRA_TEST_MAIN(NoApplication, NoSetup, TestModel, run_TestModelOverTime)
#include "test_model.moc"
