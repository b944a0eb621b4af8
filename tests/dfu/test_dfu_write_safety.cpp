// Writes that must never lose or corrupt data, through the Dfu_lib facade and
// the real libusb against the USB stand-in: element order, raw images that look
// prefixed, damaged and corrupt files, writes of nothing, short and long reads,
// plain-DFU manifestation errors, the read-back check and a device that leaves.
#include "capture.h"
#include "dfu_lib.h"
#include "dfu_ops.h"
#include "dfu_test_files.h"
#include "fw_images.h"
#include "service_bed.h"
#include "test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace usbsim;

// Runs image writes and memory reads through Dfu_lib against a simulated USB device, then judges
// them by result code, logged lines, recorded requests and the bytes left in the simulated flash.
// A typical test adds a device to a Testbed, sometimes with a fault or a false description set in
// its DeviceSpec first, and calls write(), which stores a file and hands it to download().
// Refusals must leave the flash as it was, while faults during or after the transfer must be
// reported and not pass as success. The Testbed is a local of each test, so it exists between
// init() and cleanup(). Declaring Bytes as a metatype lets the data tables carry whole file
// contents.
Q_DECLARE_METATYPE(Bytes)

static Bytes dfuseFile(const std::vector<DfuseTarget> &targets, bool goodCrc = true)
{
    return withSuffix(dfuseContainer(targets), 0x0483, 0xDF11, 0x011A, 16, goodCrc);
}

// Sets a little-endian word inside a container and gives it a fresh suffix.
static Bytes patched(Bytes container, size_t offset, uint32_t value)
{
    // The container is this function's own copy, so the caller's stays intact. The suffix has to
    // come after the change: its checksum then matches, and a refusal is due to the altered word
    // and not to a damaged file.
    for (int i = 0; i < 4; i++)
        container[offset + i] = uint8_t(value >> (8 * i));
    return withSuffix(container, 0x0483, 0xDF11, 0x011A);
}

static const uint32_t FLASH = kFlashBase;

// The Q_OBJECT class sits in a .cpp file, so the generated .moc has to be included after it, at
// the end of the file.
class TstDfuWriteSafety : public QObject, private TestFiles
{
    Q_OBJECT

    QTemporaryDir backups;
    // One directory serves the whole class and init() does not empty it. Tests that expect no file
    // in it rely on the others removing what they create.
    QString backup(const QString &name) const { return backups.path() + "/" + name; }

    // Gives the result of download(). Without an address the file must carry its own, as a DfuSe
    // element does; with one, the text may also hold modifiers after a colon, and the third
    // argument becomes 1.
    int write(const QString &name, const Bytes &content, const char *address = nullptr)
    {
        // A failure to create the input file gives -100, which no test expects, so it cannot be
        // taken for a refusal by the library.
        if (!writeFile(file(name), content))
            return -100;
        OutputCapture quiet;
        return Dfu_lib().download(path(name), address ? address : "", address ? 1 : 0,
                                  EngineUser::log, EngineUser::progress);
    }

private slots:
    // Qt Test runs no test function when this one fails, so without the wrapper the tests never
    // get as far as a write.
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    // Runs before each test function and each data row. cleanup() follows even after a failed
    // check, so the engine state is restored for the next one.
    void init() { freshEngine(); }
    void cleanup() { restoreEngine(); }

    // Elements out of address order: the sector of the first is not erased again for the third.
    void elementsOutOfOrder()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        // With 16 KiB sectors, a and c share sector 0 and b lies in sector 1. c starts at offset
        // 2048, past the 1000 bytes of a, so nothing overlaps; but a second erase of sector 0 for
        // c would wipe a, which is already written.
        const Bytes a = pattern(1000, 1), b = pattern(100, 2), c = pattern(1000, 3);
        QCOMPARE(write("order.dfu",
                       dfuseFile({{0, "", {{FLASH, a}, {FLASH + 0x4000, b}, {FLASH + 0x800, c}}}})),
                 0);
        QCOMPARE(dev.read(FLASH, a.size()), a);
        QCOMPARE(dev.read(FLASH + 0x4000, b.size()), b);
        QCOMPARE(dev.read(FLASH + 0x800, c.size()), c);
        const QStringList sent = dfuTraffic(dev);
        QCOMPARE(only(sent, "ERASE_PAGE"),
                 (QStringList{"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08004000"}));
    }

    void overlappingElementsAreRefused()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        // The first element is 1000 (0x3E8) bytes long and ends at 0x080003E7, so the 16 bytes at
        // 0x08000100 fall inside it. The expected line counts images and elements from 1.
        QCOMPARE(
            write("overlap.dfu",
                  dfuseFile({{0, "", {{FLASH, pattern(1000)}, {FLASH + 0x100, pattern(16)}}}})),
            1);
        QVERIFY(EngineUser::current().logged(
            "0 Файл overlap.dfu повреждён: элемент 1 образа 1 (0x08000000-0x080003E7) "
            "перекрывается с элементом 2 образа 1 (0x08000100-0x0800010F)."));
        // Refused before the device is even looked for.
        QCOMPARE(dev.requests().size(), size_t(0));
    }

    // A raw image is written whole, whatever its first bytes look like.
    void rawImageThatLooksPrefixed_data()
    {
        QTest::addColumn<Bytes>("image");
        Bytes lpc = pattern(4096, 9);
        lpc[0] = 0x1A;
        lpc[1] = 0x3F;
        // Bytes 4 to 7 hold 4088 in little-endian order, which is the 4096 bytes of the image less
        // 8. The length is made consistent on purpose, so that the image looks like a real 8-byte
        // prefix with its data.
        Bytes stellaris = pattern(4096, 9);
        stellaris[0] = 0x01;
        stellaris[1] = 0x00;
        stellaris[4] = uint8_t(4088 & 0xFF);
        stellaris[5] = uint8_t(4088 >> 8);
        stellaris[6] = stellaris[7] = 0;
        QTest::newRow("NXP LPC bytes") << lpc;
        QTest::newRow("TI Stellaris bytes") << stellaris;
        QTest::newRow("LPC bytes behind a plain suffix") << withSuffix(lpc);
    }

    void rawImageThatLooksPrefixed()
    {
        QFETCH(Bytes, image);
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        QCOMPARE(write("system.bin", image, "0x08000000"), 0);
        // Only the row with a suffix is longer than 4096 bytes, and its last 16 bytes are not part
        // of the image.
        const size_t payload = image.size() == 4096 ? 4096 : image.size() - 16;
        QCOMPARE(dev.read(FLASH, payload), Bytes(image.begin(), image.begin() + long(payload)));
        // 4096 bytes make exactly two full blocks. Had 8 bytes been taken off as a prefix, the
        // second block would be 2040 bytes long and the count would be 1.
        QCOMPARE(countOf(dfuTraffic(dev), "DNLOAD 2 2048"), 2);
    }

    // Damaged or corrupt files are refused before any request reaches the device.
    void refusedBeforeAnyRequest_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Bytes>("content");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("line");
        const Bytes one = dfuseContainer({{0, "", {{FLASH, pattern(1000)}}}});
        Bytes manyTargets = one;
        // Byte 10 is the last of the 11-byte DfuSe prefix and holds the number of targets. The
        // table below gives this container a fresh suffix, so the count is what gets it refused,
        // not the checksum.
        manyTargets[10] = 255;
        // clang-format off
        QTest::newRow("dfuse crc damaged")
            << "crc.dfu" << dfuseFile({{0, "", {{FLASH, pattern(1000)}}}}, false) << ""
            << "0 Файл crc.dfu повреждён: контрольная сумма не совпадает.";
        QTest::newRow("plain crc damaged")
            << "crc.dfu" << withSuffix(pattern(3000), 0xFFFF, 0xFFFF, 0x0100, 16, false) << ""
            << "0 Файл crc.dfu повреждён: контрольная сумма не совпадает.";
        // The offset skips the 11-byte file prefix and then 270 bytes of the target prefix, whose
        // last four bytes are the element count. A count this large must be checked against the
        // file's real length.
        QTest::newRow("element count 0xFFFFFFFF")
            << "count.dfu" << patched(one, 11 + 270, 0xFFFFFFFF) << ""
            << "0 Файл count.dfu повреждён: в образе 1 указано элементов: 4294967295, в файле их "
               "меньше.";
        QTest::newRow("target count 255")
            << "targets.dfu" << withSuffix(manyTargets, 0x0483, 0xDF11, 0x011A) << ""
            << "0 Файл targets.dfu повреждён: в заголовке указано образов: 255, в файле их меньше.";
        // The only image is for alternate setting 1, so nothing in the file is meant for the
        // flash. In the next row there is a target for setting 0, but it has no elements and
        // counts as no image either.
        QTest::newRow("no target for alternate setting 0")
            << "alt1.dfu" << dfuseFile({{1, "", {{0x1FFFC000, pattern(16)}}}}) << ""
            << "0 В файле нет образа для памяти устройства.";
        QTest::newRow("target without elements")
            << "empty.dfu" << dfuseFile({{0, "", {}}, {1, "", {{0x1FFFC000, pattern(16)}}}}) << ""
            << "0 В файле нет образа для памяти устройства.";
        // clang-format on
    }

    void refusedBeforeAnyRequest()
    {
        QFETCH(QString, name);
        QFETCH(Bytes, content);
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        // 0x10000 bytes fill the whole 64 KiB flash, so a stray erase or write anywhere in it
        // would show. dev.write() puts them there without a USB request, which is why the request
        // count below can still be zero.
        const Bytes before = pattern(0x10000, 5);
        dev.write(FLASH, before);
        QCOMPARE(write(name, content), 1);
        QVERIFY2(EngineUser::current().logged(QFETCH_REF(QString, line)),
                 qPrintable(EngineUser::current().logs.join('\n')));
        QCOMPARE(dev.requests().size(), size_t(0));
        QCOMPARE(dev.read(FLASH, before.size()), before);
    }

    // An address text with a modifier that means nothing is refused, not ignored.
    void unknownModifierIsRefused_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("bogus") << "0x08000000:bogus";
        QTest::newRow("typo of mass-erase") << "0x08000000:mas-erase";
        QTest::newRow("address with junk") << "0x08000000x";
    }

    // Unlike the tests for damaged files, this one does not demand total silence on the bus: it
    // checks that no erase command and no DNLOAD is sent, and that sector 0 keeps its content.
    void unknownModifierIsRefused()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        const Bytes before = pattern(0x4000, 5);
        dev.write(FLASH, before);
        // The byte array needs a name, because constData() points into it and must stay valid
        // until write() returns.
        const QByteArray address = QFETCH_REF(QString, address).toLatin1();
        QCOMPARE(write("system.bin", pattern(3000), address.constData()), 1);
        const QStringList sent = dfuTraffic(dev);
        QVERIFY(only(sent, "ERASE_PAGE").isEmpty());
        QVERIFY(only(sent, "DNLOAD").isEmpty());
        QCOMPARE(dev.read(FLASH, before.size()), before);
    }

    // Through the facade as through any caller: an image write that would become an erase of
    // the whole flash, or go unchecked, or an image bound for another place, is refused before
    // the device is even looked for.
    void refusedImageWritesSendNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Bytes>("content");
        QTest::addColumn<QString>("address"); // empty: a DfuSe file
        QTest::addColumn<QString>("line");
        // The marker behind the first 0x100 bytes names 0x08008000 as the load address. The rows
        // below use this same image as a raw file and inside a DfuSe element, and both must be
        // compared with that address.
        const Bytes app = concat({filler(0x100), mgwdMarker(FLASH + 0x8000, 0x1000, 32, 1),
                                  filler(0xED8)});
        const Bytes system =
            concat({filler(0x200), fwinfoBlock(versionWord(32, 1, 1, 3), 7, 1765000000,
                                               {{0x21, FLASH + 0x8000, 0x4000}}),
                    filler(0x1000)});
        // The common end of the three modifier messages. Within this function the name hides the
        // only() helper. In the rows, + binds tighter than <<, so the text is joined before it
        // goes into the column.
        const QString only = ". Образ записывается только по адресу и с проверкой записи.";
        // The message names unprotect and not force, although both are given. The mass-erase row
        // has them in the other order, so the place of force in the text must not matter either.
        QTest::newRow("read unprotect") << "system.bin" << pattern(3000) << "0x08000000:unprotect:force"
                                        << "0 Недопустимые параметры записи образа: unprotect" + only;
        QTest::newRow("will-reset") << "system.bin" << pattern(3000) << "0x08000000:will-reset"
                                    << "0 Недопустимые параметры записи образа: will-reset" + only;
        QTest::newRow("mass erase") << "system.bin" << pattern(3000) << "0x08000000:force:mass-erase"
                                    << "0 Недопустимые параметры записи образа: mass-erase" + only;
        QTest::newRow("application over the system software")
            << "app.bin" << app << "0x08000000"
            << "0 Файл app.bin содержит прикладное ПО для адреса 0x08008000, а указан адрес "
               "0x08000000.";
        QTest::newRow("system software at the application's place")
            << "system.bin" << system << "0x08008000"
            << "0 Файл system.bin содержит системное ПО: оно записывается с адреса 0x08000000, "
               "а указан адрес 0x08008000.";
        QTest::newRow("application in a DfuSe file at the system's place")
            << "app.dfu" << dfuseFile({{0, "", {{FLASH, app}}}}) << ""
            << "0 Файл app.dfu содержит прикладное ПО для адреса 0x08008000, а указан адрес "
               "0x08000000.";
        // 3000 bytes are 0xBB8, so the last address is the start plus 0xBB7. In the row after this
        // one the range ends at 0x07FFFBB7, wholly below the flash.
        QTest::newRow("into RAM") << "ram.bin" << pattern(3000) << "0x20000000"
                                  << "0 Файл ram.bin записывается вне флеш-памяти: адреса "
                                     "0x20000000-0x20000BB7, флеш-память начинается с адреса "
                                     "0x08000000.";
        QTest::newRow("below the flash") << "low.bin" << pattern(3000) << "0x07FFF000"
                                         << "0 Файл low.bin записывается вне флеш-памяти: адреса "
                                            "0x07FFF000-0x07FFFBB7, флеш-память начинается с "
                                            "адреса 0x08000000.";
    }

    void refusedImageWritesSendNothing()
    {
        QFETCH(QString, name);
        QFETCH(Bytes, content);
        QFETCH(QString, address);
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        const Bytes before = pattern(0x10000, 5);
        dev.write(FLASH, before);
        dev.clearRequests();
        const QByteArray text = address.toLatin1();
        // An empty address column becomes a null pointer, so the DfuSe row is written at the
        // address of its own element.
        QCOMPARE(write(name, content, address.isEmpty() ? nullptr : text.constData()),
                 int(DFU_RESULT_FAILED));
        QVERIFY2(EngineUser::current().logged(QFETCH_REF(QString, line)),
                 qPrintable(EngineUser::current().logs.join('\n')));
        QCOMPARE(dev.requests().size(), size_t(0));
        QCOMPARE(dev.read(FLASH, before.size()), before);
    }

    // An application at its own load address and system software at the start of the flash go
    // through the same check and are written.
    void imagesAtTheirPlaceAreWritten()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        // The same marked image as in the refusal table goes to its own address twice: first with
        // the address given as text, then with it taken from a DfuSe element.
        const Bytes app = concat({filler(0x100), mgwdMarker(FLASH + 0x8000, 0x1000, 32, 1),
                                  filler(0xED8)});
        QCOMPARE(write("app.bin", app, "0x08008000"), int(DFU_RESULT_OK));
        QCOMPARE(dev.read(FLASH + 0x8000, app.size()), app);
        QCOMPARE(write("app.dfu", dfuseFile({{0, "", {{FLASH + 0x8000, app}}}})),
                 int(DFU_RESULT_OK));
        QCOMPARE(dev.read(FLASH + 0x8000, app.size()), app);
    }

    // A layout that claims more than the device serves: a short read is no backup.
    void shortReadLeavesNoBackup()
    {
        // The layout string promises 4*16 + 64 + 7*128 = 1024 KiB, while the device has 64 KiB
        // behind it.
        DeviceSpec devdef = stm32f4(64);
        devdef.alts = {
            {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", stm32f4FlashLayout(64)}};
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        OutputCapture quiet;
        QCOMPARE(Dfu_lib().upload(backup("backup_system_app.bin").toLocal8Bit(), "0",
                                  EngineUser::log, EngineUser::progress),
                 1);
        QCOMPARE(QDir(backups.path()).entryList(QDir::Files), QStringList{});
        // 32 full blocks cover the 64 KiB that exist, and one more request comes back short.
        // Reading must stop there, and the partial data must not remain as a file that could pass
        // for a backup.
        QCOMPARE(only(dfuTraffic(dev), "UPLOAD").size(), 0x10000 / 2048 + 1);
    }

    // More blocks than a 16-bit block number can count: refused before the first read.
    void readLongerThanTheBlockCounter()
    {
        // 8 MiB in 64-byte blocks: 131072 blocks.
        DeviceSpec devdef = stm32f4(8192);
        // The small block is what makes the count too large: with the 2048-byte blocks of the
        // other tests, 8 MiB would take 4096 blocks and fit.
        devdef.functional.transferSize = 64;
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        OutputCapture quiet;
        QCOMPARE(Dfu_lib().upload(backup("long.bin").toLocal8Bit(), "0", EngineUser::log,
                                  EngineUser::progress),
                 1);
        QVERIFY(only(dfuTraffic(dev), "UPLOAD").isEmpty());
        QCOMPARE(QDir(backups.path()).entryList(QDir::Files), QStringList{});
    }

    // The counterpart of the two refused reads: the file must match the flash byte for byte and be
    // the only one in the directory. It is removed at the end to leave the shared directory empty.
    void completeReadIsTheBackup()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        const Bytes content = pattern(0x10000, 8);
        dev.write(FLASH, content);
        OutputCapture quiet;
        QCOMPARE(Dfu_lib().upload(backup("backup_system_app.bin").toLocal8Bit(), "0",
                                  EngineUser::log, EngineUser::progress),
                 0);
        QFile f(backup("backup_system_app.bin"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray got = f.readAll();
        QCOMPARE(Bytes(got.begin(), got.end()), content);
        QCOMPARE(QDir(backups.path()).entryList(QDir::Files), QStringList{"backup_system_app.bin"});
        QFile::remove(backup("backup_system_app.bin"));
    }

    void plainManifestationError()
    {
        DeviceSpec devdef = plainDfu(65536, true);
        devdef.dfu.vendor = 0x1209;
        devdef.dfu.product = 0xDF11;
        // The device takes all the data and reports the error only when it is told that the image
        // is complete, so success may not be concluded from the blocks alone.
        devdef.faults.manifestationStatus = DfuStatus::errFIRMWARE;
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        QCOMPARE(write("plain.dfu", withSuffix(pattern(3000))), 1);
        // The completion packet was the last request: nothing is read back from a failure.
        const QStringList sent = dfuTraffic(dev);
        // The completion packet is a DNLOAD of length 0. The block number in between is left open,
        // so only the two ends of the entry are compared.
        QVERIFY(sent.last().startsWith("DNLOAD ") && sent.last().endsWith(" 0"));
        QVERIFY(only(sent, "UPLOAD").isEmpty());
    }

    // The read-back check: flash that keeps bits unprogrammed, a page that does not erase.
    void verificationFindsWeakCells()
    {
        DeviceSpec devdef = stm32f4(64);
        // Programming can only turn ones into zeros. The image is all zeros, so the bit in mask
        // 0x80 that stays set makes the byte at offset 0x1234 read 0x80 instead of 0x00.
        devdef.faults.unprogrammedBits.address = FLASH + 0x1234;
        devdef.faults.unprogrammedBits.mask = 0x80;
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        Bytes image(20000, 0x00);
        // write() uses a Dfu_lib of its own, so verify_text() on this one works only because the
        // text is shared between instances and outlives the one that did the write.
        Dfu_lib lib;
        QCOMPARE(write("system.bin", image, "0x08000000:leave"), int(DFU_RESULT_VERIFY_FAILED));
        const QString line = "Проверка записи не пройдена: адрес 0x08001234, ожидалось 0x00, "
                             "прочитано 0x80.";
        QVERIFY(EngineUser::current().logged("0 " + line));
        QCOMPARE(QString::fromUtf8(lib.verify_text()), line);
        const QStringList sent = dfuTraffic(dev);
        // Read back after the write, and the device is not told to leave.
        QVERIFY(sent.lastIndexOf("SET_ADDRESS 0x08000000") > sent.indexOf("DNLOAD 2 2048"));
        QVERIFY(!only(sent, "UPLOAD").isEmpty());
        // A zero-length DNLOAD is the leave request that the address text asked for. After a
        // failed check it must not be sent, so the device stays in its boot loader and can be
        // written again.
        QVERIFY(!sent.contains("DNLOAD 2 0"));
        QVERIFY(dev.present());
        QVERIFY(EngineUser::current().logged("1 Проверка записи..."));
        QCOMPARE(EngineUser::current().line_kind("1 Проверка записи..."),
                 int(DFU_LINE_VERIFY_STARTED));
        QCOMPARE(EngineUser::current().line_kind("0 " + line), int(DFU_LINE_DIAGNOSTIC));
    }

    void verificationFindsAPageThatDidNotErase()
    {
        DeviceSpec devdef = stm32f4(64);
        // Sector 1 keeps its old bytes through the erase, and programming 0xFF over them clears no
        // bits. The first difference is therefore at 0x08004000, where the message has to quote
        // the first byte of the old pattern.
        devdef.faults.unerasedPageAt = FLASH + 0x4000;
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        dev.write(FLASH + 0x4000, pattern(0x4000, 7));
        // An erase image: a DfuSe file of 0xFF over the first two sectors.
        QCOMPARE(write("system_erase.dfu", dfuseFile({{0, "", {{FLASH, Bytes(0x8000, 0xFF)}}}})),
                 int(DFU_RESULT_VERIFY_FAILED));
        QVERIFY2(EngineUser::current().logged(QString::asprintf(
                     "0 Проверка записи не пройдена: адрес 0x08004000, ожидалось 0xFF, "
                     "прочитано 0x%02X.",
                     pattern(1, 7)[0])),
                 qPrintable(EngineUser::current().logs.join('\n')));
    }

    // A write-protected sector takes erase and write without a word and keeps what it held:
    // only the read-back finds out.
    void verificationFindsAWriteProtectedSector()
    {
        DeviceSpec devdef = stm32f4(64);
        // A cleared bit protects its sector: 0x0FFD has only bit 1 at zero. The image is 0x5000
        // bytes long, so it fills sector 0 and runs 4 KiB into the protected one, where the
        // comparison must fail at the first byte.
        devdef.optionBytes.nWrp = 0x0FFD; // sector 1, from 0x08004000
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        dev.write(FLASH + 0x4000, Bytes(16, 0x00));
        const Bytes image = pattern(0x5000, 4);
        QCOMPARE(write("system.bin", image, "0x08000000"), int(DFU_RESULT_VERIFY_FAILED));
        QVERIFY2(EngineUser::current().logged(QString::asprintf(
                     "0 Проверка записи не пройдена: адрес 0x08004000, ожидалось 0x%02X, "
                     "прочитано 0x00.",
                     image[0x4000])),
                 qPrintable(EngineUser::current().logs.join('\n')));
        QCOMPARE(dev.read(FLASH + 0x4000, 16), Bytes(16, 0x00));
    }

    void verifiedWriteSucceeds()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        const Bytes image = pattern(20000, 4);
        QCOMPARE(write("system.bin", image, "0x08000000"), 0);
        const QStringList uploads = only(dfuTraffic(dev), "UPLOAD");
        // 20000 bytes are nine blocks of 2048 and a rest of 1568. Data blocks are numbered from 2
        // in DfuSe, so the tenth is number 11. The exact length shows that nothing beyond the
        // image is read.
        QCOMPARE(uploads.size(), 10);
        QCOMPARE(uploads.last(), QString("UPLOAD 11 1568"));
        QVERIFY(EngineUser::current().logged("1 Проверка записи..."));
    }

    void deviceThatCannotUpload()
    {
        DeviceSpec devdef = stm32f4(64);
        // The upload attribute is left out, so the device accepts data but cannot give it back.
        // The write still counts as a success, but the user must be told once, as a notice, that
        // it was not checked.
        devdef.functional.attributes = ATTR_CAN_DNLOAD | ATTR_WILL_DETACH;
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        const Bytes image = pattern(5000, 4);
        QCOMPARE(write("system.bin", image, "0x08000000"), 0);
        QCOMPARE(dev.read(FLASH, image.size()), image);
        QVERIFY(only(dfuTraffic(dev), "UPLOAD").isEmpty());
        const QString said =
            "1 Информация: устройство не поддерживает чтение памяти, запись проверить нельзя.";
        QCOMPARE(EngineUser::current().logs.count(said), 1);
        QCOMPARE(EngineUser::current().line_kind(said), int(DFU_LINE_NOTICE));
    }

    // A device that leaves the bus halfway through the write.
    void deviceLeavesDuringTheWrite()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.faults.disconnectAfterBlocks = 3;
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        QCOMPARE(write("system.bin", pattern(20000, 4), "0x08000000"), int(DFU_RESULT_DEVICE_LOST));
        // The image needs ten blocks and the device goes after three. One more may already be on
        // its way when it disappears, so up to four are accepted.
        QVERIFY(countOf(dfuTraffic(dev), "DNLOAD 2 2048") <= 4);
        // Offset 0x2000 is where a fifth block would go. It lies in sector 0, which was erased for
        // the write, so 0xFF there shows that no later block arrived.
        QCOMPARE(dev.read(FLASH + 4 * 2048, 16), Bytes(16, 0xFF));
        QVERIFY(EngineUser::current().logged("0 Device left the bus during the write"));
    }
};

// Declared by hand and not through a header, so a change of its parameters in the other file shows
// up only when the program is linked. Passing it to the macro below puts both test classes into
// one program.
int run_TstDfuTornWrite(int argc, char **argv); // test_dfu_torn_write.cpp
TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuWriteSafety, run_TstDfuTornWrite)
#include "test_dfu_write_safety.moc"
