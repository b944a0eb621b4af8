// The allow-list reader: lines, a whole file, and where the file is looked for.
#include "dfu_allow_list.h"
#include "engine_callbacks.h"
#include "test_main.h"

#include <QFileInfo>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <unistd.h>

// Pins down how the allow-list reader behaves at three levels: one line through
// parse_vid_pid_line, a whole stream through read_vid_pid_lines, and the place of the file through
// get_vid_pid_file_path. The line cases come from a data table. The other two tests work on fixed
// buffers and also check that nothing is written past the capacity passed in.
class TstDfuAllowList : public QObject
{
    Q_OBJECT

private slots:
    void allowListLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("read");
        QTest::addColumn<uint>("vendor");
        QTest::addColumn<uint>("product");
        QTest::newRow("plain") << "0483:df11\n" << true << 0x0483u << 0xDF11u;
        QTest::newRow("blanks and words") << "  \t0483:DF11 run-time\n"
                                          << true << 0x0483u << 0xDF11u;
        QTest::newRow("prefixes") << "0x1209:0XDF11" << true << 0x1209u << 0xDF11u;
        QTest::newRow("blank after colon") << "483: 5740" << true << 0x0483u << 0x5740u;
        // Extra high digits are cut off, not refused: 0x12345 keeps 0x2345 and 0xfffff keeps
        // 0xFFFF.
        QTest::newRow("wider than 16 bits") << "12345:fffff" << true << 0x2345u << 0xFFFFu;
        QTest::newRow("dash") << "0483-df11" << false << 0u << 0u;
        QTest::newRow("blank before colon") << "0483 :df11" << false << 0u << 0u;
        QTest::newRow("one number") << "0483" << false << 0u << 0u;
        QTest::newRow("comment") << "# 0483:df11" << false << 0u << 0u;
        QTest::newRow("empty") << "" << false << 0u << 0u;
    }

    void allowListLines()
    {
        QFETCH(QString, line);
        uint16_t v = 0, p = 0;
        QByteArray text = line.toLatin1();
        QCOMPARE(parse_vid_pid_line(text.constData(), &v, &p), QFETCH_REF(bool, read));
        // For a refused line only the result is checked, so the table's zeros say nothing about v
        // and p.
        if (QFETCH_REF(bool, read)) {
            QCOMPARE(uint(v), QFETCH_REF(uint, vendor));
            QCOMPARE(uint(p), QFETCH_REF(uint, product));
        }
    }

    void allowListFile()
    {
        QByteArray text = "0483:df11\nnot a pair\n";
        // A line of 63 characters and more arrives in pieces, each one a line.
        text += QByteArray(60, ' ') + "7:89:a\n";
        // 70 more pairs after the 3 above make 73, more than the array takes, so reading has to
        // stop at the limit.
        for (int i = 0; i < 70; i++)
            text += QByteArray::number(0x100 + i, 16) + ":" + QByteArray::number(i, 16) + "\n";
        FILE *f = fmemopen(text.data(), size_t(text.size()), "r");
        QVERIFY(f);
        vid_pid_pair pairs[ALLOWED_PAIRS_MAX + 1] = {};
        // A guard entry just behind the capacity passed to the reader; it must still hold 0xAAAA
        // at the end.
        pairs[ALLOWED_PAIRS_MAX] = {0xAAAA, 0xBBBB};
        size_t n = read_vid_pid_lines(f, pairs, ALLOWED_PAIRS_MAX);
        fclose(f);
        QCOMPARE(n, size_t(ALLOWED_PAIRS_MAX));
        QCOMPARE(pairs[0].vendor, uint16_t(0x0483));
        // 60 blanks and "7:8" fill a piece of 63 characters, which reads as 7:8; the rest, "9:a",
        // becomes the next pair.
        QCOMPARE(pairs[1].vendor, uint16_t(7));
        QCOMPARE(pairs[1].product, uint16_t(8));
        QCOMPARE(pairs[2].vendor, uint16_t(9));
        QCOMPARE(pairs[2].product, uint16_t(0xA));
        QCOMPARE(pairs[3].vendor, uint16_t(0x100));
        // Three pairs stand before the loop's, so index 63 holds its pair number 60.
        QCOMPARE(pairs[63].vendor, uint16_t(0x100 + 60));
        QCOMPARE(pairs[ALLOWED_PAIRS_MAX].vendor, uint16_t(0xAAAA));
    }

    void allowListPath()
    {
        // readlink adds no terminating zero; the zeroed buffer and the size less one provide it.
        char exe[4096] = {};
        QVERIFY(readlink("/proc/self/exe", exe, sizeof(exe) - 1) > 0);
        QString dir = QFileInfo(QString::fromLocal8Bit(exe)).absolutePath();
        char path[4096];
        QCOMPARE(get_vid_pid_file_path(path, sizeof(path)), 1);
        QCOMPARE(QString::fromLocal8Bit(path), dir + "/vid_pid_configuration.txt");
        // The size counts the terminating zero. One byte less must fail and leave the buffer
        // untouched, which the 0x5A fill shows; exactly this size must do.
        size_t need = strlen(path) + 1;
        char small[4096];
        memset(small, 0x5A, sizeof(small));
        QCOMPARE(get_vid_pid_file_path(small, need - 1), 0);
        for (size_t i = 0; i < sizeof(small); i++)
            QCOMPARE(int(small[i]), 0x5A);
        QCOMPARE(get_vid_pid_file_path(small, need), 1);
    }
};

TOVRA_TEST_CLASS_RUNNER(TstDfuAllowList)

#include "test_dfu_allow_list.moc"
