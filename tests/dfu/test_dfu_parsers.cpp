// Parsers and tables that need no device: DfuSe memory layouts, the GD32VF103
// correction, the quirk table, descriptor lists, port paths, state and status names.
#include "capture.h"
#include "dfu.h"
#include "dfu_discovery.h"
#include "dfuse_mem.h"
#include "quirks.h"
#include "test_main.h"

#include <QtTest>
#include <vector>

// Feeds fixed inputs to the engine's parsers and lookup tables and compares results and
// diagnostics, with no device or transfer involved. Memory layout strings go through
// parse_memory_layout, which returns a linked list; toSegs copies that into a vector of the plain
// values below, so that a whole layout can be compared and printed at once. The same parser also
// supplies the lists for the segment search and the GD32VF103 correction. Each list belongs to the
// test and is released with free_segment_list after its last use. The globals verbose and
// dfu_diag_sink outlive a test, so whoever sets them puts them back.
struct Seg
{
    uint32_t start, end;
    int page;
    uint32_t type;
    // QCOMPARE on two Segs ends up here through the vector's own comparison, so a field left out
    // would go unchecked in every layout row.
    bool operator==(const Seg &o) const
    {
        return start == o.start && end == o.end && page == o.page && type == o.type;
    }
};
using Segs = std::vector<Seg>;
// Lets a Segs travel through QVariant, which addColumn and QFETCH need.
Q_DECLARE_METATYPE(Segs)

namespace QTest {
// QCOMPARE calls this to show both sides when layouts differ. Qt Test frees the result with
// delete[], so it has to come from qstrdup and not from a local buffer.
template <> char *toString(const Segs &s)
{
    QString text;
    for (const Seg &g : s)
        text += QString::asprintf("[%08x-%08x p%d t%u] ", g.start, g.end, g.page, g.type);
    return qstrdup(text.toLatin1().constData());
}
} // namespace QTest

// Keeps the order of the list and leaves the list itself to the caller. A null list gives an empty
// vector, which is what refused layouts are compared with.
static Segs toSegs(const mem_segment *list)
{
    Segs s;
    for (; list; list = list->next)
        s.push_back({list->start, list->end, list->page_size, list->mem_type});
    return s;
}

class TstDfuParsers : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<Segs>("segments");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");

        // Segment ends are inclusive: 4 sectors of 16 KiB from here are 0x10000 bytes, ending at
        // 0x0800FFFF, and the next group starts right behind. The type is the low three bits of
        // its letter, so a gives 1, e gives 5 and g gives 7.
        const uint32_t F = 0x08000000;
        // clang-format off
        QTest::newRow("stm32f4") << "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"
            << Segs{{F, 0x0800FFFF, 16384, 7}, {0x08010000, 0x0801FFFF, 65536, 7},
                    {0x08020000, 0x080FFFFF, 131072, 7}}
            << "DfuSe interface name: \"Internal Flash  \"\n" << "";
        // A second address opens a new region, and sizes there count from that address. The blank
        // in place of K or M leaves the size in bytes, so 1 sector of 16 ends at 0x1FFF000F.
        QTest::newRow("space multiplier") << "@Mixed/0x08000000/02*001Ka/0x1FFF0000/01*016 e"
            << Segs{{F, F + 2047, 1024, 1}, {0x1FFF0000, 0x1FFF000F, 16, 5}}
            << "" << "Non-valid multiplier ' ', assuming bytes\n";
        // With the multiplier missing, the letter in its place serves as the type and the size
        // stays in bytes: 4 times 16 is 64, ending at F + 63.
        QTest::newRow("type as multiplier") << "@X/0x08000000/04*016g"
            << Segs{{F, F + 63, 16, 7}} << ""
            << "Non-valid multiplier 'g', interpreted as type identifier instead\n";
        // The blank takes the multiplier's place, which leaves Kg as a type that cannot be read.
        // Neither the good group behind it nor the region at 0x20000000 is taken up.
        QTest::newRow("bad type ends region") << "@X/0x08000000/04*016 Kg,01*001Kg/0x20000000/01*1Ka"
            << Segs{} << "" << "Parsing type identifier 'Kg' failed for segment 1\n";
        // Segments read before the bad group are kept, and the message counts from 1, so the
        // second group is segment 2.
        QTest::newRow("group after bad one") << "@X/0x08000000/01*1Kg,04*016 Kg,01*001Kg"
            << Segs{{F, F + 1023, 1024, 7}} << ""
            << "Parsing type identifier 'Kg' failed for segment 2\n";
        // Under this name the type letters do not count: g and a would give 7 and 1, yet both
        // segments come out as 5.
        QTest::newRow("device feature") << "@Device Feature/0xFFFF0000/01*004 g,01*004Ka"
            << Segs{{0xFFFF0000, 0xFFFF0003, 4, 5}, {0xFFFF0004, 0xFFFF1003, 4096, 5}}
            << "" << "Non-valid multiplier ' ', assuming bytes\n";
        QTest::newRow("no type") << "@X/0x08000000/04*016K"
            << Segs{} << "" << "No valid type for segment 1\n";
        // The low three bits of x are 0. The segment is still listed, with type 0 and without a
        // diagnostic.
        QTest::newRow("letter x has no rights") << "@X/0x08000000/01*1Kx"
            << Segs{{F, F + 1023, 1024, 0}} << "" << "";
        QTest::newRow("megabytes") << "@Ext/0x90000000/2*1Mg"
            << Segs{{0x90000000, 0x901FFFFF, 1048576, 7}} << "" << "";
        QTest::newRow("no at sign") << "Internal Flash/0x08000000/04*016Kg"
            << Segs{} << "" << "Could not read name, sscanf returned 0\n";
        QTest::newRow("zero sectors") << "@X/0x08000000/0*1Kg"
            << Segs{} << "" << "Invalid size for segment 1\n";
        QTest::newRow("negative size") << "@X/0x08000000/4*-1Kg"
            << Segs{} << "" << "Invalid size for segment 1\n";
        // 8 KiB from 0xFFFFF000 would end beyond 32 bits and wrap around to low addresses. The
        // next row takes 4 KiB, which ends exactly at 0xFFFFFFFF and is accepted.
        QTest::newRow("past 4 GiB") << "@X/0xFFFFF000/8*1Kg"
            << Segs{} << "" << "Invalid size for segment 1\n";
        QTest::newRow("up to 4 GiB") << "@X/0xFFFFF000/4*1Kg"
            << Segs{{0xFFFFF000, 0xFFFFFFFF, 1024, 7}} << "" << "";
        // Products that do not fit 64 bits must be refused before they are formed.
        QTest::newRow("huge count and size") << "@X/0x08000000/2147483647*2147483647Mg"
            << Segs{} << "" << "Invalid size for segment 1\n";
        // Close to 2 TiB: this product fits 64 bits but not the address space, so it has to fail
        // on the range and not on overflow.
        QTest::newRow("huge count of 1 KiB") << "@X/0x08000000/2147483647*1Kg"
            << Segs{} << "" << "Invalid size for segment 1\n";
        // 2047 MiB is the largest whole number of MiB that a signed 32-bit page size can hold. Two
        // of them are 0xFFE00000 bytes, hence the end at 0xFFDFFFFF.
        QTest::newRow("whole 4 GiB in 2 GiB pages") << "@X/0x00000000/2*2047Mg"
            << Segs{{0, 0xFFDFFFFF, 2146435072, 7}} << "" << "";
        // A name without any region is no error: there are no segments and nothing is complained
        // about.
        QTest::newRow("name only") << "@Nothing here" << Segs{} << "" << "";
        // clang-format on
    }

    // A row without an expected error demands an empty error stream. A row with one only looks for
    // its text, since one bad layout can draw more than one diagnostic.
    void parse()
    {
        QFETCH(QString, layout);
        QFETCH(Segs, segments);
        QFETCH(QString, out);
        QFETCH(QString, err);
        std::string text = layout.toStdString();
        OutputCapture cap;
        mem_segment *list = parse_memory_layout(text.c_str());
        cap.stop();
        QCOMPARE(toSegs(list), segments);
        // A layout without segments must give a null list, not an empty node.
        QCOMPARE(list == nullptr, segments.empty());
        QVERIFY2(cap.outHas(out.toStdString()), cap.out().c_str());
        if (err.isEmpty())
            QCOMPARE(cap.err(), std::string());
        else
            QVERIFY2(cap.errHas(err.toStdString()), cap.err().c_str());
        free_segment_list(list);
    }

    // The line goes to the error stream and spells the type out: 7 prints as rew and 1 as r. The
    // second address follows from the first segment, 0x08000000 plus 65536.
    void verboseSegmentLine()
    {
        verbose = 1;
        OutputCapture cap;
        mem_segment *list = parse_memory_layout("@F/0x08000000/04*016Kg,01*1Ka");
        cap.stop();
        // Restored before the checks, because a failing QCOMPARE returns at once and would leave
        // the following tests verbose.
        verbose = 0;
        QCOMPARE(cap.err(), std::string("Memory segment at 0x08000000   4 x 16384 = 65536 (rew)\n"
                                        "Memory segment at 0x08010000   1 x 1024 =  1024 (r)\n"));
        free_segment_list(list);
    }

    // A sink set for the engine's diagnostics gets every text, whole and on its stream, the
    // same bytes as the streams get without it; the streams then stay quiet.
    void diagnosticsSink()
    {
        // The long name makes one diagnostic over 700 characters, so text cut or split on its way
        // to the sink would show in the comparison.
        const std::string layout = "@" + std::string(700, 'N') + "/0x08000000/04*016Kg,01*1Kx";
        verbose = 1;
        OutputCapture plain;
        free_segment_list(parse_memory_layout(layout.c_str()));
        plain.stop();

        // Static, so that the lambda can reach them with an empty capture list. They keep their
        // contents between calls and are cleared first.
        static std::string sunkOut, sunkErr;
        sunkOut.clear();
        sunkErr.clear();
        dfu_diag_sink = [](dfu_stream stream, const char *text) {
            (stream == DFU_STDERR ? sunkErr : sunkOut) += text;
        };
        OutputCapture sunk;
        free_segment_list(parse_memory_layout(layout.c_str()));
        sunk.stop();
        // Removed before the checks, which may return early; later tests expect their diagnostics
        // on the streams again.
        dfu_diag_sink = nullptr;
        verbose = 0;

        QVERIFY(plain.outHas("DfuSe interface name: \"" + std::string(700, 'N') + "\"\n"));
        QVERIFY(plain.errHas("Memory segment at 0x08000000"));
        QCOMPARE(sunkOut, plain.out());
        QCOMPARE(sunkErr, plain.err());
        QCOMPARE(sunk.out(), std::string());
        QCOMPARE(sunk.err(), std::string());
    }

    // Probes the first and last address of two adjoining segments, 0x08000000 to 0x080007FF and
    // 0x08000800 to 0x08000FFF, and one byte outside on either side. The result is a node of the
    // list itself, valid only until the list is freed.
    void findSegment()
    {
        OutputCapture cap;
        mem_segment *list = parse_memory_layout("@F/0x08000000/02*1Kg,01*2Ka");
        cap.stop();
        QCOMPARE(find_segment(list, 0x07FFFFFF), (mem_segment *)nullptr);
        QCOMPARE(find_segment(list, 0x08000000), list);
        QCOMPARE(find_segment(list, 0x080007FF), list);
        QCOMPARE(find_segment(list, 0x08000800), list->next);
        QCOMPARE(find_segment(list, 0x08000FFF), list->next);
        QCOMPARE(find_segment(list, 0x08001000), (mem_segment *)nullptr);
        free_segment_list(list);
    }

    // The third character of the serial gives the flash size: B, 8, 6 and 4 stand for 128, 64, 32
    // and 16 KiB. The last four rows each break one condition and must keep the reported layout,
    // 64 pages of 8 KiB ending at 0x0807FFFF.
    void gd32Fixup_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("alt");
        QTest::addColumn<uint>("end");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("err");
        QTest::newRow("3CBJ") << "3CBJ" << 0x28E9 << 0 << 0x0801FFFFu << 1024 << "";
        QTest::newRow("3C8J") << "3C8J" << 0x28E9 << 0 << 0x0800FFFFu << 1024 << "";
        QTest::newRow("3C6J") << "3C6J" << 0x28E9 << 0 << 0x08007FFFu << 1024 << "";
        QTest::newRow("3C4J") << "3C4J" << 0x28E9 << 0 << 0x08003FFFu << 1024 << "";
        QTest::newRow("3CZJ") << "3CZJ" << 0x28E9 << 0 << 0x0801FFFFu << 1024
                              << "Unknown flash size 'Z' in part number; defaulting to 128KB.";
        QTest::newRow("other vendor") << "3CBJ" << 0x0483 << 0 << 0x0807FFFFu << 8192 << "";
        QTest::newRow("alt 1") << "3CBJ" << 0x28E9 << 1 << 0x0807FFFFu << 8192 << "";
        QTest::newRow("long serial") << "3CBJX" << 0x28E9 << 0 << 0x0807FFFFu << 8192 << "";
        QTest::newRow("not 3...J") << "4CBJ" << 0x28E9 << 0 << 0x0807FFFFu << 8192 << "";
    }

    void gd32Fixup()
    {
        QFETCH(QString, serial);
        QFETCH(int, vendor);
        QFETCH(int, alt);
        QFETCH(uint, end);
        QFETCH(int, page);
        QFETCH(QString, err);
        std::string s = serial.toStdString();
        dfu_if dif = {};
        dif.vendor_id = uint16_t(vendor);
        dif.product_id = 0x0189;
        dif.alt_setting = uint8_t(alt);
        // Points into s, which therefore has to stay alive and unchanged until the fixup is done.
        dif.serial_text = &s[0];
        OutputCapture cap;
        mem_segment *list = parse_memory_layout("@Internal Flash  /0x08000000/064*8Kg");
        fixup_dfuse_layout(&dif, list);
        cap.stop();
        QCOMPARE(list->end, end);
        QCOMPARE(list->page_size, page);
        QCOMPARE(list->mem_type, 7u);
        // The reported page size is 8192, so 1024 marks exactly the rows where the correction
        // applies. The others must not announce one.
        bool fixed = page == 1024;
        QCOMPARE(cap.outHas("Found GD32VF103, which reports a bad page size and count for its "
                            "internal memory.\n"),
                 fixed);
        // The count is derived from the expected end: 0x0801FFFF gives 0x20000 bytes, or 128 pages
        // of 1024.
        if (fixed)
            QVERIFY(cap.outHas("Fixed layout based on part number: page size 1024, count " +
                               std::to_string((end - 0x08000000 + 1) / 1024) + ".\n"));
        QVERIFY(cap.errHas(err.toStdString()));
        free_segment_list(list);
    }

    // The serial matches, but the only segment lies at another address. It must stay as parsed, 8
    // KiB ending at 0x20001FFF, with a message in place of a correction.
    void gd32FixupWithoutFlashSegment()
    {
        char serial[] = "3CBJ";
        dfu_if dif = {};
        dif.vendor_id = 0x28E9;
        dif.product_id = 0x0189;
        dif.serial_text = serial;
        OutputCapture cap;
        mem_segment *list = parse_memory_layout("@SRAM/0x20000000/8*1Kg");
        fixup_dfuse_layout(&dif, list);
        cap.stop();
        QCOMPARE(list->end, 0x20001FFFu);
        QVERIFY(cap.errHas(
            "Could not fix GD32VF103 layout because there is no segment at 0x08000000\n"));
        free_segment_list(list);
    }

    // The quirks are bit flags, so 0x1C is three of them at once. Neighbouring products with
    // different results pin the edges of the table's entries, and pairs differing only in bcd show
    // which entries depend on the device version.
    void quirkTable_data()
    {
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("product");
        QTest::addColumn<int>("bcd");
        QTest::addColumn<int>("quirks");
        QTest::newRow("gd32 any bcd") << 0x28E9 << 0x0189 << 0x1234 << 0x1C;
        QTest::newRow("1d50:5116 none") << 0x1D50 << 0x5116 << 0 << 0;
        QTest::newRow("1d50:5117") << 0x1D50 << 0x5117 << 0 << 1;
        QTest::newRow("1457:5126") << 0x1457 << 0x5126 << 0 << 1;
        QTest::newRow("1457:5127") << 0x1457 << 0x5127 << 0 << 0;
        QTest::newRow("16c0:076b") << 0x16C0 << 0x076B << 7 << 1;
        QTest::newRow("16c0:0763") << 0x16C0 << 0x0763 << 7 << 0;
        QTest::newRow("1eaf:0003 200") << 0x1EAF << 0x0003 << 0x0200 << 2;
        QTest::newRow("1eaf:0003 201") << 0x1EAF << 0x0003 << 0x0201 << 0;
        QTest::newRow("0908:02c4 bcd 0") << 0x0908 << 0x02C4 << 0 << 1;
        QTest::newRow("0908:02c4 bcd 1") << 0x0908 << 0x02C4 << 1 << 0;
        QTest::newRow("0763:2806") << 0x0763 << 0x2806 << 9 << 1;
        QTest::newRow("stm32") << 0x0483 << 0xDF11 << 0x2200 << 0;
    }

    void quirkTable()
    {
        QFETCH(int, vendor);
        QFETCH(int, product);
        QFETCH(int, bcd);
        QFETCH(int, quirks);
        QCOMPARE(int(get_quirks(uint16_t(vendor), uint16_t(product), uint16_t(bcd))), quirks);
    }

    // An entry starts with its own length and then its type. The result is the smallest of the
    // entry's length, the bytes left in the list and the room in the output: 9, 5 and 4 in these
    // rows.
    void descriptorList_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<int>("outSize");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("copied");
        QTest::addColumn<QString>("err");
        // The explicit sizes here and below are needed because the data contains zero bytes, at
        // which a plain string would end.
        const QByteArray func("\x09\x21\x0b\xff\x00\x00\x08\x1a\x01", 9);
        QTest::newRow("found first") << func << 9 << 9 << func << "";
        QTest::newRow("after another")
            << QByteArray("\x04\x24\x01\x02", 4) + func << 9 << 9 << func << "";
        QTest::newRow("output smaller") << func << 4 << 4 << func.left(4) << "";
        QTest::newRow("entry runs past the list") << func.left(5) << 9 << 5 << func.left(5) << "";
        // A length of 0 would never move the search forward, so the list is refused even though a
        // matching type byte follows.
        QTest::newRow("zero length entry") << QByteArray("\x00\x24\x09\x21", 4) << 9 << -1
                                           << QByteArray() << "Invalid descriptor list\n";
        // Too short to hold both a length and a type, which counts as not found and draws no
        // message.
        QTest::newRow("one byte") << QByteArray("\x09", 1) << 9 << -1 << QByteArray() << "";
        QTest::newRow("not there")
            << QByteArray("\x04\x24\x01\x02", 4) << 9 << -1 << QByteArray() << "";
    }

    void descriptorList()
    {
        QFETCH(QByteArray, list);
        QFETCH(int, outSize);
        QFETCH(int, result);
        QFETCH(QByteArray, copied);
        QFETCH(QString, err);
        // An exact-size copy of the list, so that reading past it is caught.
        std::vector<uint8_t> bytes(list.begin(), list.end());
        uint8_t out[16];
        memset(out, 0xEE, sizeof(out));
        OutputCapture cap;
        int r = find_descriptor(bytes.data(), int(bytes.size()), 0x21, out, outSize);
        cap.stop();
        QCOMPARE(r, result);
        if (r > 0)
            QCOMPARE(QByteArray(reinterpret_cast<char *>(out), r), copied);
        // The byte just behind the permitted output must still hold the fill value. The largest
        // outSize is 9, so this index stays inside the array.
        QCOMPARE(out[outSize], uint8_t(0xEE));
        QCOMPARE(cap.err(), err.toStdString());
    }

    // The size passed includes the terminating zero, so at most 19 characters fit into 20. The
    // four extra bytes of the buffer serve as a guard and must keep their Z.
    void portPath()
    {
        char buf[20 + 4];
        memset(buf, 'Z', sizeof(buf));
        const uint8_t ports[] = {2, 3};
        QCOMPARE(dfu_format_path(buf, 20, 1, ports, 2), size_t(5));
        QCOMPARE(QString(buf), QString("1-2.3"));

        // A deep chain of hubs with large numbers is cut to 19 characters.
        const uint8_t deep[] = {255, 255, 255, 255, 255, 255, 255};
        memset(buf, 'Z', sizeof(buf));
        // The bus number, the dash and four ports take 3 + 1 + 15 = 19 characters. The other three
        // ports are dropped and the result is the length really written.
        QCOMPARE(dfu_format_path(buf, 20, 127, deep, 7), size_t(19));
        QCOMPARE(QString(buf), QString("127-255.255.255.255"));
        for (size_t i = 20; i < sizeof(buf); i++)
            QCOMPARE(buf[i], 'Z');
    }

    // State 11 and status 16 are the first values past the tables. An unknown state gives null
    // from dfu_state_to_string, so text meant for printing comes from dfu_state_text; an unknown
    // status gives a printable word.
    void stateAndStatusNames()
    {
        QCOMPARE(dfu_state_to_string(0), "appIDLE");
        QCOMPARE(dfu_state_to_string(2), "dfuIDLE");
        QCOMPARE(dfu_state_to_string(8), "dfuMANIFEST-WAIT-RESET");
        QCOMPARE(dfu_state_to_string(10), "dfuERROR");
        QCOMPARE(dfu_state_to_string(11), (const char *)nullptr);
        QCOMPARE(dfu_state_text(11), "unknown state");
        QCOMPARE(dfu_status_to_string(0), "No error condition is present");
        QCOMPARE(dfu_status_to_string(3), "Device is unable to write memory");
        QCOMPARE(dfu_status_to_string(15), "Device stalled an unexpected request");
        QCOMPARE(dfu_status_to_string(16), "INVALID");
        QCOMPARE(dfu_status_to_string(255), "INVALID");
    }
};

TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuParsers)
#include "test_dfu_parsers.moc"
