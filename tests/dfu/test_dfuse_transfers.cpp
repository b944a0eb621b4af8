// DfuSe transfers against a simulated STM32-style boot loader: special
// commands, raw and DfuSe-file downloads (uploads and leave: test_dfuse_upload.cpp).
#include "capture.h"
#include "dfu.h"
#include "dfu_discovery.h"
#include "dfu_file.h"
#include "dfu_test_files.h"
#include "dfuse.h"
#include "dfuse_mem.h"
#include "dfuse_rig.h"
#include "sim_session.h"
#include "test_main.h"

#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>

using namespace usbsim;

// Runs downloads and single special commands against a simulated boot loader and judges them by
// the requests the device logged, the flash contents afterwards and the text printed. Most tests
// follow one path: build a Rig, load bytes into a dfu_file, call dfuse_do_dnload under an
// OutputCapture, then compare. Faults are set on the device after the Rig exists and before the
// call. The settings verbose and dfu_timeout are global, so a test that changes one puts it back
// right after the call.
class TstDfuseTransfers : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    // A failure here makes QtTest skip the remaining tests of the class, so a run outside the
    // wrapper ends with one clear message.
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    // QtTest calls this before each test function and again before each data row.
    void init() { quietWithoutCriteria(); }

    // The plain case that the other tests vary: 5000 bytes in chunks of 2048 are 2048 + 2048 +
    // 904, all inside one 16 KiB sector, hence a single erase.
    void rawDownloadChunks()
    {
        Rig rig(stm32f4(64));
        QVERIFY(rig.dif);
        const Bytes image = pattern(5000);
        dfu_file file = {};
        file.name = "image.bin";
        QCOMPARE(loadBytes(file, image), 0);
        OutputCapture cap;
        int r = dfuse_do_dnload(rig.dif, 2048, &file, "0x08000000");
        cap.stop();
        QCOMPARE(r, 0);
        // Each written chunk gets its own SET_ADDRESS and is therefore sent as block 2. The
        // read-back sets the address once and lets the block number advance from there: 2, 3 and 4
        // fetch offsets 0, 2048 and 4096.
        QCOMPARE(traffic(*rig.dev),
                 (QStringList{"ERASE_PAGE 0x08000000",
                              // the first page last, its first block (the vector table) last
                              // of all
                              "SET_ADDRESS 0x08000800", "DNLOAD 2 2048", "SET_ADDRESS 0x08001000",
                              "DNLOAD 2 904", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048",
                              // the read-back check of what was written
                              "SET_ADDRESS 0x08000000", "ABORT", "UPLOAD 2 2048", "UPLOAD 3 2048",
                              "UPLOAD 4 904", "ABORT"}));
        QCOMPARE(rig.dev->read(FLASH, 5000), image);
        QVERIFY(cap.outHas("Downloading element to address = 0x08000000, size = 5000\n"));
        QVERIFY(cap.outHas("File downloaded successfully\n"));
        // A broad net for complaints: any message on the error output that contains "not" fails
        // the test.
        QVERIFY2(cap.err().find("not") == std::string::npos, cap.err().c_str());
        QVERIFY(!progress.empty());
        QCOMPARE(progress.back(), 25);
        QCOMPARE(rig.dev->state(), DfuState::dfuIDLE);
        // The layout parsed for the download belongs to that call: it must be released and the
        // pointer cleared by the time the call returns.
        QVERIFY(rig.dif->memory_layout == nullptr);
        dfu_free_file(&file);
    }

    void erasePages_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<int>("xfer");
        QTest::addColumn<uint>("start");
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("erases");
        const QString kib = "@Internal Flash  /0x08000000/64*001Kg";
        // Each chunk of 2048 covers two pages, so the erase pass has to step by page and not by
        // chunk: 4096 bytes give four erases.
        QTest::newRow("1 KiB pages, 2 KiB chunks")
            << kib << 2048 << FLASH << 4096
            << QStringList{"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08000400",
                           "ERASE_PAGE 0x08000800", "ERASE_PAGE 0x08000c00"};
        // The erase command carries an address inside the page, not the page's start. The first
        // chunk runs from 0x200 to 0x5ff and erases the pages holding its first and last byte. The
        // second runs from 0x600 to 0x9ff: its first page is already erased, so just the page
        // holding 0x9ff is added.
        QTest::newRow("start inside a page")
            << kib << 1024 << FLASH + 512 << 2048
            << QStringList{"ERASE_PAGE 0x08000200", "ERASE_PAGE 0x080005ff",
                           "ERASE_PAGE 0x080009ff"};
        // The range 0x3000 to 0x4fff is four chunks but touches two sectors. Erasing a sector
        // again for a later chunk would be a needless repeat, so the expected list has one erase
        // per sector, each at the first address written in it.
        QTest::newRow("16 KiB sectors, once each")
            << QString::fromStdString(stm32f4FlashLayout(64)) << 2048 << FLASH + 0x3000 << 0x2000
            << QStringList{"ERASE_PAGE 0x08003000", "ERASE_PAGE 0x08004000"};
    }

    void erasePages()
    {
        QFETCH(QString, layout);
        QFETCH(int, xfer);
        QFETCH(uint, start);
        QFETCH(int, size);
        QFETCH(QStringList, erases);
        Rig rig(flashDevice(layout.toStdString()));
        QVERIFY(rig.dif);
        const Bytes image = pattern(size_t(size), 3);
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, image);
        std::string opt = QString::asprintf("0x%08x", start).toStdString();
        // opt is a named string because the call receives a bare pointer into it; a temporary
        // would be gone before the download starts.
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, xfer, &file, opt.c_str()), 0);
        cap.stop();
        QStringList t = traffic(*rig.dev);
        QCOMPARE(only(t, "ERASE_PAGE"), erases);
        // Counts full-size chunks, which works because each row's size is a multiple of xfer, for
        // example 0x2000 / 2048 = 4. A shorter last chunk would be logged with its own size and
        // missed here.
        QCOMPARE(countOf(t, QString("DNLOAD 2 %1").arg(xfer)), size / xfer);
        QCOMPARE(rig.dev->read(start, size_t(size)), image);
        dfu_free_file(&file);
    }

    // Starts in the middle of a 1 KiB page so that one chunk of 1024 bytes, 0x200 to 0x5ff,
    // crosses into the next page and brings out the messages about the extra erase.
    void verboseLines()
    {
        Rig rig(flashDevice("@Internal Flash  /0x08000000/64*001Kg"));
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, pattern(1024));
        verbose = 2;
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 1024, &file, "0x08000200"), 0);
        cap.stop();
        // Put back before the checks, since a failing check returns from the function and would
        // leave the later tests verbose.
        verbose = 0;
        QVERIFY2(cap.errHas("Erasing page size 1024 at address 0x08000200, page starting at "
                            "0x08000000\n   Poll timeout 0 ms\n"),
                 cap.err().c_str());
        // The second erase is reported with the chunk's last byte, 0x080005ff, together with the
        // start of the page it lies in, 0x08000400.
        QVERIFY(cap.errHas(" Chunk extends into next page, erase it as well\nErasing page size "
                           "1024 at address 0x080005ff, page starting at 0x08000400\n"));
        QVERIFY(cap.errHas(" Download from image offset 00000000 to memory 08000200-080005ff, "
                           "size 1024\n  Setting address pointer to 0x08000200\n"));
        // The letter g at the end of the layout text stands for a segment that can be read, erased
        // and written, shown as "rew".
        QVERIFY(cap.errHas("Memory segment at 0x08000000  64 x 1024 = 65536 (rew)\n"));
        // With details on, the erase and write passes report only their end; the read-back
        // check reports its own steps.
        QCOMPARE(progress, (std::vector<int>{25, 0, 25, 25}));
        dfu_free_file(&file);
    }

    // The layout ends in the letter a, a segment that can be read but not erased or written. The
    // check looks at the end of the image: 0x08000000 + 3000 - 1 = 0x08000bb7.
    void notWriteable()
    {
        Rig rig(flashDevice("@Internal Flash  /0x08000000/16*1Ka"));
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, pattern(3000));
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &file, "0x08000000"), -1);
        cap.stop();
        QVERIFY2(cap.errHas("Last page at 0x08000bb7 is not writeable\n"), cap.err().c_str());
        // Nothing is erased or written; only the closing abort reaches the device.
        QCOMPARE(traffic(*rig.dev), QStringList{"ABORT"});
        dfu_free_file(&file);
    }

    void fileKindChecks_data()
    {
        QTest::addColumn<int>("bcdDfu");
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("err");
        // The suffix version 0x011A marks a DfuSe container. Giving an address asks for a raw
        // download, which would put the container's own headers into flash.
        QTest::newRow("DfuSe file as raw") << 0x011A << "0x08000000"
                                           << "This is a DfuSe file, not meant for raw download\n";
        QTest::newRow("plain file without address")
            << 0x0100 << ""
            << "Only DfuSe file version 1.1a is supported\n(for raw binary download, give the "
               "DfuSe address with the -s option)\n";
        // Commands of their own, never part of an image write (test_dfuse_commands.cpp).
        const char *const not_a_write = "Read unprotect, mass erase and will-reset are no part of "
                                        "an image write: nothing is sent\n";
        // These texts lack force, yet the expected message is the one about image writes and not
        // the one asking for force: with an image loaded that refusal comes first.
        QTest::newRow("read unprotect with an image") << 0x0100 << "0x08000000:unprotect"
                                                      << not_a_write;
        QTest::newRow("mass erase with an image") << 0x0100 << "0x08000000:mass-erase"
                                                  << not_a_write;
    }

    void fileKindChecks()
    {
        QFETCH(int, bcdDfu);
        QFETCH(QString, options);
        QFETCH(QString, err);
        Rig rig(stm32f4(64));
        dfu_file file = {};
        file.name = "image.dfu";
        loadBytes(file, withSuffix(pattern(400), 0x0483, 0xDF11, uint16_t(bcdDfu)));
        std::string opt = options.toStdString();
        OutputCapture cap;
        // An empty column means that no option text was given, so a null pointer is passed. An
        // empty string is a different input, as the parser takes it for address 0.
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &file, opt.empty() ? nullptr : opt.c_str()), -1);
        cap.stop();
        QVERIFY2(cap.errHas(err.toStdString()), cap.err().c_str());
        // These are refused before anything is sent.
        QCOMPARE(traffic(*rig.dev, true), QStringList{});
        // Also on the refused paths no layout may stay attached to the interface.
        QVERIFY(rig.dif->memory_layout == nullptr);
        dfu_free_file(&file);
    }

    // A container with two elements for alternate setting 0 and one for setting 1, which this Rig
    // does not offer. Erasing covers the elements in file order, while writing leaves the first
    // page of the image to the end. The part for setting 1 must be skipped with a message and
    // without failing the download.
    void dfuseFile()
    {
        Rig rig(stm32f4(64));
        const Bytes first = pattern(3000, 9);
        const Bytes second = pattern(100, 77);
        Bytes container = dfuseContainer({{0, "ST...", {{FLASH, first}, {FLASH + 0x4000, second}}},
                                          {1, "", {{0x1FFFC000, pattern(16)}}}});
        dfu_file file = {};
        file.name = "image.dfu";
        QCOMPARE(loadBytes(file, withSuffix(container, 0x0483, 0xDF11, 0x011A)), 0);
        OutputCapture cap;
        int r = dfuse_do_dnload(rig.dif, 2048, &file, nullptr);
        cap.stop();
        QCOMPARE(r, 0);
        QCOMPARE(rig.dev->read(FLASH, first.size()), first);
        QCOMPARE(rig.dev->read(FLASH + 0x4000, second.size()), second);
        // The first element is 3000 = 2048 + 952 bytes. Its second chunk goes out before its
        // first, so a download that breaks off leaves the start of the image unwritten.
        QCOMPARE(
            traffic(*rig.dev),
            (QStringList{"SET_INTERFACE 0 0", "ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08004000",
                         "SET_ADDRESS 0x08004000", "DNLOAD 2 100",
                         // the first page of the image after everything else
                         "SET_ADDRESS 0x08000800", "DNLOAD 2 952", "SET_ADDRESS 0x08000000",
                         "DNLOAD 2 2048",
                         // each element read back from its own address
                         "SET_ADDRESS 0x08000000", "ABORT", "UPLOAD 2 2048", "UPLOAD 3 952",
                         "ABORT", "SET_ADDRESS 0x08004000", "ABORT", "UPLOAD 2 100", "ABORT"}));
        // The total of 3116 counts an 8-byte header (address and size) for each element: 3000 + 8
        // + 100 + 8.
        QVERIFY(cap.outHas("File contains 2 DFU images\nSetting Alternate Interface #0 ...\n"
                           "Parsing DFU image 1\nTarget name: ST...\n"
                           "Image for alternate setting 0, (2 elements, total size = 3116)\n"
                           "Parsing element 1"));
        QVERIFY(cap.outHas("Parsing element 1, address = 0x08000000, size = 3000\n"));
        QVERIFY(cap.outHas("Parsing DFU image 2\nNo target name\n"));
        QVERIFY(cap.outHas("Done parsing DfuSe file\n"));
        QVERIFY(cap.errHas("No alternate setting 1 (skipping elements)\n"));
        QVERIFY(!cap.errHas("leftover"));
        dfu_free_file(&file);
    }

    void dfuseFileToOtherAlternate()
    {
        // All alternate settings found: the head is alternate 3, the image is for 0.
        Rig rig(stm32f4(64), -1);
        QCOMPARE(rig.session.count(), 4);
        // The call is handed the head of the list, setting 3, so the download has to find the
        // entry for setting 0 by itself.
        QCOMPARE(int(rig.dif->alt_setting), 3);
        const Bytes data = pattern(64, 5);
        dfu_file file = {};
        file.name = "image.dfu";
        loadBytes(file, withSuffix(dfuseContainer({{0, "", {{FLASH + 0x100, data}}}}), 0x0483,
                                   0xDF11, 0x011A));
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &file, nullptr), 0);
        cap.stop();
        QStringList t = traffic(*rig.dev);
        QCOMPARE(t.first(), QString("SET_INTERFACE 0 0"));
        // The erase is addressed at the element's own start, 0x100 into the sector, as with any
        // write that begins inside a page.
        QVERIFY(t.contains("ERASE_PAGE 0x08000100"));
        QCOMPARE(rig.dev->read(FLASH + 0x100, 64), data);
        // Walks the whole list, since a layout is parsed for all four settings and not just for
        // the one written; the count of printed interface names below shows the same.
        for (dfu_if *p = dfu_root; p; p = p->next)
            QVERIFY(p->memory_layout == nullptr);
        QCOMPARE(QString::fromStdString(cap.out()).count("DfuSe interface name:"), 4);
        dfu_free_file(&file);
    }

    // Each row damages one spot of a sound container. The offsets follow its layout: an 11-byte
    // prefix, a 274-byte target prefix, then per element an 8-byte header with address and size,
    // and the data.
    void corruptDfuseFiles_data()
    {
        QTest::addColumn<Bytes>("payload");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("err");
        QTest::addColumn<bool>("writes");
        const Bytes good = dfuseContainer({{0, "", {{FLASH, pattern(300)}}}});
        Bytes leftover = good;
        leftover.insert(leftover.end(), {1, 2, 3, 4, 5});
        Bytes bigElement = good;
        // Numbers are stored low byte first. The size 300 is 0x012C, so changing the byte 0x2C to
        // 0x2D makes it 301, one more than the data that is there.
        bigElement[11 + 274 + 4] = 0x2D; // element size 301
        Bytes badSignature = good;
        badSignature[0] = 'd';
        Bytes badVersion = good;
        // The version byte follows the five letters of the signature.
        badVersion[5] = 2;
        Bytes badTarget = good;
        badTarget[11] = 't';
        Bytes missingTarget = good;
        // Byte 10, the last of the prefix, holds the number of targets. It now promises two while
        // the file still has one.
        missingTarget[10] = 2;
        Bytes moreElements = good;
        // Byte 270 of the target prefix is the low byte of its element count; with 2 there, the
        // walk looks for a second element header behind the data and runs out of file.
        moreElements[11 + 270] = 2;
        // Every fault is found by walking the whole container before the first erase.
        const std::string damaged = "Corrupt DfuSe file: Файл image.dfu повреждён: ";
        QTest::newRow("leftover bytes")
            << leftover << -1
            << QString::fromStdString(damaged + "после последнего образа осталось 5 байт.\n")
            << false;
        QTest::newRow("element past the end")
            << bigElement << -1
            << QString::fromStdString(damaged +
                                      "элемент 1 образа 1 (301 байт) не помещается в файл.\n")
            << false;
        QTest::newRow("no signature")
            << badSignature << -1 << QString::fromStdString(damaged + "нет подписи DfuSe.\n")
            << false;
        QTest::newRow("revision 2")
            << badVersion << -1
            << QString::fromStdString(damaged + "версия формата DfuSe 2 не поддерживается.\n")
            << false;
        QTest::newRow("no target signature")
            << badTarget << -1 << QString::fromStdString(damaged + "нет подписи образа 1.\n")
            << false;
        QTest::newRow("missing target")
            << missingTarget << -1
            << QString::fromStdString(damaged +
                                      "в заголовке указано образов: 2, в файле их меньше.\n")
            << false;
        QTest::newRow("missing element header")
            << moreElements << -1
            << QString::fromStdString(damaged + "элемент 2 образа 1 не помещается в файл.\n")
            << false;
        // The smallest container with one element header takes 11 + 274 + 8 = 293 bytes, so 292 is
        // one byte short.
        QTest::newRow("too small")
            << Bytes(good.begin(), good.begin() + 292) << -1
            << QString::fromStdString(damaged + "файл слишком мал для контейнера DfuSe.\n")
            << false;
    }

    void corruptDfuseFiles()
    {
        QFETCH(Bytes, payload);
        QFETCH(int, result);
        QFETCH(QString, err);
        QFETCH(bool, writes);
        Rig rig(stm32f4(64));
        dfu_file file = {};
        file.name = "image.dfu";
        // The suffix is put around the payload after the damage, so the fault lies in the
        // container and not in the suffix.
        loadBytes(file, withSuffix(payload, 0x0483, 0xDF11, 0x011A));
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &file, nullptr), result);
        cap.stop();
        QVERIFY2(cap.errHas(err.toStdString()), cap.err().c_str());
        // Refused before any request: the flash is untouched.
        QVERIFY(!writes);
        // With true the log also lists status requests (specialCommandFailures counts them that
        // way), so an empty list means the device was not even asked for its state.
        QCOMPARE(traffic(*rig.dev, true), QStringList{});
        QCOMPARE(rig.dev->read(FLASH, 300), Bytes(300, 0xFF));
        dfu_free_file(&file);
    }

    // Lets the device fail in the middle of the write and checks that the download stops there and
    // reports failure instead of going on with the next chunk.
    void errorStatusDuringDownload()
    {
        DeviceSpec devdef = stm32f4(64);
        Rig rig(devdef);
        Faults f;
        // One data block is accepted and the next one fails. In write order these are the 2048
        // bytes for 0x08000800 and the 904 bytes for 0x08001000, which is why the message speaks
        // of 904 bytes.
        f.errorAfterBlocks = 1;
        rig.dev->setFaults(f);
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, pattern(5000));
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &file, "0x08000000"), -1);
        cap.stop();
        QVERIFY(cap.outHas(" failed!\n"));
        QVERIFY2(cap.errHas("DFU state(10) = dfuERROR, status(3) = Device is unable to write "
                            "memory\nFailed to write whole chunk: -1 of 904 bytes\n"),
                 cap.err().c_str());
        // The write ends at once: the chunk at the image's start, last in line, is never sent.
        QCOMPARE(only(traffic(*rig.dev), "DNLOAD"), (QStringList{"DNLOAD 2 2048", "DNLOAD 2 904"}));
        QCOMPARE(rig.dev->read(FLASH, 2048), Bytes(2048, 0xFF));
        dfu_free_file(&file);
    }

    // The page size used must be the one derived from the part number: with pages of 1024 bytes,
    // 3000 bytes end at 0x08000bb7 in the third page, so three erases are expected.
    void gd32LayoutIsCorrected()
    {
        Rig rig(gd32vf103("3C8J"));
        QVERIFY(rig.dif);
        const Bytes image = pattern(3000);
        dfu_file file = {};
        file.name = "image.bin";
        loadBytes(file, image);
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &file, "0x08000000"), 0);
        cap.stop();
        QCOMPARE(only(traffic(*rig.dev), "ERASE_PAGE"),
                 (QStringList{"ERASE_PAGE 0x08000000", "ERASE_PAGE 0x08000400",
                              "ERASE_PAGE 0x08000800"}));
        QVERIFY(cap.outHas("Fixed layout based on part number: page size 1024, count 64.\n"));
        QCOMPARE(rig.dev->read(FLASH, 3000), image);
        dfu_free_file(&file);
    }

    void specialCommandStalls_data()
    {
        // The device answers "after" status requests normally, then stalls the next "stalls" ones;
        // poll is the time-out in ms it reports when it answers.
        QTest::addColumn<uint>("after");
        QTest::addColumn<uint>("stalls");
        QTest::addColumn<int>("poll");
        QTest::addColumn<bool>("ok");
        QTest::newRow("three forgiven") << 1u << 3u << 7 << true;
        QTest::newRow("fourth fails") << 1u << 4u << 7 << false;
        // A stall is bridged by waiting the last reported time-out again. With a reported time-out
        // of 0 there is nothing to reuse, so the first stall already fails.
        QTest::newRow("stall without time-out in use") << 1u << 1u << 0 << false;
        // No status reply has arrived yet, so no earlier time-out exists, although the device
        // would report 7.
        QTest::newRow("stall on first poll") << 0u << 1u << 7 << false;
    }

    void specialCommandStalls()
    {
        QFETCH(uint, after);
        QFETCH(uint, stalls);
        QFETCH(int, poll);
        QFETCH(bool, ok);
        DeviceSpec devdef = stm32f4(64);
        devdef.timing.reportedPollMs = poll;
        devdef.timing.setAddressUs = 200000; // busy long enough to be polled through the stalls
        Rig rig(devdef);
        Faults f;
        f.stallGetStatus = {after, stalls};
        rig.dev->setFaults(f);
        verbose = 1;
        OutputCapture cap;
        int r = public_dfuse_special_command(rig.dif, FLASH + 0x400, SET_ADDRESS);
        cap.stop();
        verbose = 0;
        // A positive result means success; the failing cases return a negative number.
        QCOMPARE(r > 0, ok);
        // Each forgiven stall prints the line once. On success that is the number of stalls, 3.
        // With four stalls the first three are forgiven and the fourth ends the command, so again
        // 3. The rows without a usable time-out print none.
        QCOMPARE(QString::fromStdString(cap.err()).count(
                     "* Device stalled USB pipe, reusing last poll timeout\n"),
                 int(ok ? stalls : (poll && after ? 3 : 0)));
        if (!ok)
            QVERIFY(cap.errHas("Error during special command \"SET_ADDRESS\" get_status\n"));
        // The waits after stalled replies are included, which proves that the old time-out of 7 ms
        // was reused and not replaced.
        if (ok)
            for (uint32_t w : recordedWaits())
                QCOMPARE(w, uint32_t(poll));
    }

    void massEraseWait_data()
    {
        QTest::addColumn<int>("poll");
        QTest::addColumn<QString>("firstWait");
        // A reported time-out of exactly 100 ms is not believed for a mass erase and is replaced
        // by 35 seconds; any other value, such as 50, is taken as it stands.
        QTest::newRow("100 ms means 35 s") << 100 << "35000";
        QTest::newRow("other time-outs kept") << 50 << "50";
    }

    void massEraseWait()
    {
        QFETCH(int, poll);
        QFETCH(QString, firstWait);
        DeviceSpec devdef = stm32f4(64);
        devdef.timing.reportedPollMs = poll;
        Rig rig(devdef);
        // Bytes other than 0xFF are needed first, as otherwise the final read could not tell an
        // erased flash from an untouched one.
        rig.dev->write(FLASH, Bytes(32, 0x12));
        OutputCapture cap;
        QVERIFY(public_dfuse_special_command(rig.dif, 0, MASS_ERASE) > 0);
        cap.stop();
        // The long wait happens once; after it the device's own time-outs count.
        QVERIFY(!recordedWaits().empty());
        QCOMPARE(QString::number(recordedWaits()[0]), firstWait);
        for (size_t i = 1; i < recordedWaits().size(); i++)
            QCOMPARE(recordedWaits()[i], uint32_t(poll));
        QCOMPARE(cap.outHas("Setting timeout to 35 seconds\n"), poll == 100);
        QCOMPARE(traffic(*rig.dev), QStringList{"MASS_ERASE"});
        QCOMPARE(rig.dev->read(FLASH, 32), Bytes(32, 0xFF));
    }

    // The erase takes longer than one request's time-out and the device says far less: the
    // status request sent after the poll time-out is NAKed and times out; it is asked again
    // until the erase is over.
    void busyLongerThanTheRequestTimeout()
    {
        DeviceSpec devdef = stm32f4(64);
        devdef.timing.massEraseUs = 500000;
        // With a wait of 20 ms and requests that give up after 150 ms, about three can time out
        // within the 500 ms (20 + 3 * 150 = 470). The check below asks for two, which leaves room
        // for scheduling.
        devdef.timing.pollMassEraseMs = 20;
        Rig rig(devdef);
        rig.dev->write(FLASH, Bytes(32, 0x12));
        // dfu_timeout is global and restored straight after the call, before a failing check can
        // return from the function.
        const int saved = dfu_timeout;
        dfu_timeout = 150;
        OutputCapture cap;
        const int r = public_dfuse_special_command(rig.dif, 0, MASS_ERASE);
        cap.stop();
        dfu_timeout = saved;
        QVERIFY2(r > 0, cap.err().c_str());
        int timedOut = 0;
        for (const LoggedRequest &q : rig.dev->requests())
            timedOut += q.outcome == Outcome::Timeout;
        QVERIFY(timedOut >= 2); // at least 300 ms of the 500 ms were spent NAKed
        QCOMPARE(rig.dev->read(FLASH, 32), Bytes(32, 0xFF));
        // The command itself sends no abort, so the device is left waiting for more download
        // requests.
        QCOMPARE(rig.dev->state(), DfuState::dfuDNLOAD_IDLE);
    }

    // Each block builds its own Rig, so faults and logged requests of one case do not reach the
    // next.
    void specialCommandFailures()
    {
        {
            // A device that stays busy with no time-out is given up after 100 replies.
            Rig rig(stm32f4(64));
            Faults f;
            f.stuckBusy = true;
            rig.dev->setFaults(f);
            OutputCapture cap;
            QVERIFY(public_dfuse_special_command(rig.dif, FLASH, SET_ADDRESS) < 0);
            cap.stop();
            QCOMPARE(cap.err(), std::string("Device stuck after special command request\n"));
            // Status requests are part of the log because of the true argument. The exact count of
            // 100 pins the limit that keeps a stuck device from blocking the program forever.
            QCOMPARE(countOf(traffic(*rig.dev, true), "GETSTATUS"), 100);
        }
        {
            Rig rig(stm32f4(64));
            Faults f;
            // The very first status reply is cut short, once. The command then ends with the
            // message about a wrong state, not with the get_status one that a stalled request
            // gives.
            f.shortGetStatus = {0, 1};
            rig.dev->setFaults(f);
            OutputCapture cap;
            QVERIFY(public_dfuse_special_command(rig.dif, FLASH, SET_ADDRESS) < 0);
            cap.stop();
            QCOMPARE(cap.err(),
                     std::string("DFU state(10) = dfuERROR, status(14) = Something went wrong, "
                                 "but the device does not know what it was\n"
                                 "Wrong state after command \"SET_ADDRESS\" download\n"));
        }
        {
            // A page outside every erasable segment is refused before anything is sent.
            Rig rig(stm32f4(64));
            OutputCapture cap;
            // The command is called directly, without dfuse_do_dnload, so the test supplies the
            // layout that the page check consults. The final letter a makes all four 16 KiB
            // sectors read-only.
            rig.dif->memory_layout = parse_memory_layout("@Flash/0x08000000/4*16Ka");
            QVERIFY(public_dfuse_special_command(rig.dif, FLASH, ERASE_PAGE) < 0);
            QVERIFY(public_dfuse_special_command(rig.dif, FLASH, 7) < 0);
            cap.stop();
            free_segment_list(rig.dif->memory_layout);
            // The test freed the list it had attached; clearing the pointer keeps the interface
            // from referring to released memory.
            rig.dif->memory_layout = nullptr;
            QVERIFY(cap.errHas("Page at 0x08000000 can not be erased\n"));
            QVERIFY(cap.errHas("Non-supported special command 7\n"));
            QCOMPARE(traffic(*rig.dev, true), QStringList{});
        }
        {
            // A command the device does not take ends with "not correctly executed".
            Rig rig(stm32f4(64));
            OutputCapture cap;
            // The address lies outside the flash. The request is sent and the device turns it
            // down, unlike the page check above, which refuses before sending.
            QVERIFY(public_dfuse_special_command(rig.dif, 0x50000000, SET_ADDRESS) < 0);
            cap.stop();
            QCOMPARE(cap.err(), std::string("SET_ADDRESS not correctly executed\n"));
        }
    }
};

// These runners are defined in the other test sources of the same program, so their names must
// match there or linking fails. Passing them to the main macro below makes one executable run all
// four classes.
int run_TstDfuseUploadLeave(int argc, char **argv); // test_dfuse_upload.cpp
int run_TstDfuseCommands(int argc, char **argv);    // test_dfuse_commands.cpp
int run_TstDfuseBusyWaits(int argc, char **argv);   // test_dfuse_busy_waits.cpp
TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuseTransfers, run_TstDfuseUploadLeave,
                run_TstDfuseCommands, run_TstDfuseBusyWaits)
#include "test_dfuse_transfers.moc"
