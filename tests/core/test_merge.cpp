/*
 * Checks that configuration files are compared by their text lines, not their raw bytes, and that
 * a merge run reports an absent device file. The comparison slots write a pair of files below
 * work, pass them to config_files_equal, and then read back the lines that Captured took from its
 * output. The fixture inherited from MergeProgram is set up once and reset before each test, which
 * in Qt Test includes each data row.
 */
#include "config_merge.h"
#include "merge_program.h"
#include "test_program.h"

using namespace merge_test;

// Comparing configuration files and the merge program's run, without the window.
class TestMerge : public QObject, private MergeProgram
{
    Q_OBJECT

private slots:
    void initTestCase() { set_up_merge_program(); }
    void init() { reset_merge_program(); }

    void comparison_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<bool>("equal");
        QTest::newRow("CR LF against LF")
            << QByteArray("a=1\r\nb=2\r\n") << QByteArray("a=1\nb=2\n") << true;
        QTest::newRow("extra empty line on the device")
            << QByteArray("a=1\nb=2\n") << QByteArray("a=1\nb=2\n\n") << true;
        QTest::newRow("no final line end")
            << QByteArray("a=1\nb=2") << QByteArray("a=1\nb=2\n") << true;
        QTest::newRow("letter case")
            << QByteArray("Mode=Fast\n") << QByteArray("mode=Fast\n") << false;
        QTest::newRow("extra text line")
            << QByteArray("a=1\n") << QByteArray("a=1\nb=2\n") << false;
        // One Cyrillic letter apart in CP1251: not valid UTF-8, yet different files.
        QTest::newRow("differing 8-bit bytes")
            << QByteArray("name=\xe0\n") << QByteArray("name=\xe1\n") << false;
        QTest::newRow("same 8-bit bytes")
            << QByteArray("name=\xe0\xe1\n") << QByteArray("name=\xe0\xe1\r\n") << true;
    }

    void comparison()
    {
        QFETCH(QByteArray, archive);
        QFETCH(QByteArray, device);
        QFETCH(bool, equal);
        const QString a = work.path() + "/cmp/archive.cfg";
        const QString d = work.path() + "/cmp/device.cfg";
        write_file(a, archive);
        write_file(d, device);
        Captured c;
        QCOMPARE(config_files_equal(a, d, c.out()), equal);
        QCOMPARE(c.test_lines.first(), QString("Compare files"));
        // The marker must be logged exactly when the result is false, so the log and the return
        // value cannot drift apart.
        QCOMPARE(c.test_lines.contains("ahtung!"), !equal);
    }

    void comparisonLogsEveryPairDeviceFirst()
    {
        const QString a = work.path() + "/cmp/archive.cfg";
        const QString d = work.path() + "/cmp/device.cfg";
        write_file(a, "x=1\ny=2\nz=3\n");
        write_file(d, "x=1\ny=9\nz=3\n");
        Captured c;
        QVERIFY(!config_files_equal(a, d, c.out()));
        // Each pair puts the device line before "##": the device has y=9 and the archive y=2,
        // giving "y=9##y=2". The marker follows its pair, and z=3 shows that the comparison goes
        // on after a difference.
        QCOMPARE(c.test_lines,
                 QStringList({"Compare files", "x=1##x=1", "y=9##y=2", "ahtung!", "z=3##z=3"}));
        Captured missing;
        // An absent file makes the pair unequal, whichever side it is on.
        QVERIFY(!config_files_equal(a, work.path() + "/cmp/absent.cfg", missing.out()));
        QVERIFY(!config_files_equal(work.path() + "/cmp/absent.cfg", a, missing.out()));
    }

    void missingDeviceCopyIsReported()
    {
        Captured c;
        const QString device = work.path() + "/run/device/none.cfg";
        QCOMPARE(run_merge_program(quoted(script) + " $MERGE", work.path() + "/a.cfg", device,
                                   work.path() + "/run/output/none.cfg", c.out()),
                 5);
        // Exactly one error is expected, naming the device path as it was passed in.
        QCOMPARE(c.errors, QStringList{"Файл: " + device + ". Необнаружен."});
    }
};

TOVRA_CORE_TEST_MAIN(TestMerge)
#include "test_merge.moc"
