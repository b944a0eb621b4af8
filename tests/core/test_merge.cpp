/*
 * Checks two ways of comparing the archive's copy of a configuration file with the device's copy,
 * the yes-or-no answer of config_files_equal and the readable list of config_file_differences, and
 * then one failing run of the merge program. Table rows supply the bytes; the test functions write
 * them to files under the shared work folder and compare those. Captured collects the log lines
 * and errors, so the log is checked along with the result. The inherited fixture is set up once
 * and reset before each row, and each test writes the files it needs to exist.
 */
#include "config_merge.h"
#include "merge_program.h"
#include "test_main.h"

using namespace merge_test;

// Comparing configuration files and the merge program's run, without the window.
class TestMerge : public QObject, private MergeProgram
{
    Q_OBJECT

private slots:
    void initTestCase() { set_up_merge_program(); }
    // QTest calls init() before every test function and again before every row of a table, while
    // initTestCase() runs once.
    void init() { reset_merge_program(); }

    void comparison_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<bool>("equal");
        QTest::newRow("CR LF against LF")
            << QByteArray("a=1\r\nb=2\r\n") << QByteArray("a=1\nb=2\n") << true;
        // An empty line left over at the end is no difference, but a left-over line with text is:
        // see "extra text line" below.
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
        // Bytes above ASCII alone must not make files differ. In the row before, decoding as UTF-8
        // would turn both 0xE0 and 0xE1 into the replacement character and hide the difference.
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
        // The mark must be logged exactly when the files differ, so equal files are checked for
        // its absence.
        QCOMPARE(c.test_lines.contains("ahtung!"), !equal);
    }

    // Pairs are logged as device##archive, the reverse of the argument order: y is 2 in the
    // archive and 9 on the device, which gives "y=9##y=2". The mark follows the differing pair,
    // and the comparison still goes on to log z.
    void comparisonLogsEveryPairDeviceFirst()
    {
        const QString a = work.path() + "/cmp/archive.cfg";
        const QString d = work.path() + "/cmp/device.cfg";
        write_file(a, "x=1\ny=2\nz=3\n");
        write_file(d, "x=1\ny=9\nz=3\n");
        Captured c;
        QVERIFY(!config_files_equal(a, d, c.out()));
        QCOMPARE(c.test_lines,
                 QStringList({"Compare files", "x=1##x=1", "y=9##y=2", "ahtung!", "z=3##z=3"}));
        Captured missing;
        // A file missing on either side counts as different.
        QVERIFY(!config_files_equal(a, work.path() + "/cmp/absent.cfg", missing.out()));
        QVERIFY(!config_files_equal(work.path() + "/cmp/absent.cfg", a, missing.out()));
    }

    // What the user reads before choosing: the first differing lines, device's and package's.
    void differencesShown_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<QString>("shown");
        // Both prefixes are padded to the same width, so the quoted lines stand one under the
        // other.
        const QString d = "  на устройстве: ";
        const QString p = "  в пакете:      ";
        QTest::newRow("one line, line ends aside")
            << QByteArray("a=1\r\nb=2\r\n") << QByteArray("a=1\nb=3\n")
            << "Отличаются строки (всего 1):\nСтрока 2:\n" + d + "«b=3»\n" + p + "«b=2»";
        QTest::newRow("only the first three of five")
            << QByteArray("1\n2\n3\n4\n5\n6\n") << QByteArray("1\nb\nc\nd\ne\nf\n")
            << "Отличаются строки (всего 5, показаны первые 3):\nСтрока 2:\n" + d + "«b»\n" +
                   p + "«2»\nСтрока 3:\n" + d + "«c»\n" + p + "«3»\nСтрока 4:\n" + d +
                   "«d»\n" + p + "«4»";
        // The note for an absent line stands without quotes, which keeps it apart from a line that
        // is there but empty.
        QTest::newRow("device copy shorter")
            << QByteArray("a=1\nb=2\n") << QByteArray("a=1\n")
            << "Отличаются строки (всего 1):\nСтрока 2:\n" + d +
                   "(нет строки: файл закончился)\n" + p + "«b=2»";
        QTest::newRow("package copy shorter")
            << QByteArray("a=1") << QByteArray("a=1\nb=2\n")
            << "Отличаются строки (всего 1):\nСтрока 2:\n" + d + "«b=2»\n" + p +
                   "(нет строки: файл закончился)";
        QTest::newRow("trailing blank made visible by the quotes")
            << QByteArray("a=1\n") << QByteArray("a=1 \n")
            << "Отличаются строки (всего 1):\nСтрока 1:\n" + d + "«a=1 »\n" + p + "«a=1»";
        // Each side is decoded by its own bytes: 0xD0 0xB0 is valid UTF-8 for "а", while a lone
        // 0xE1 is not and is read as CP1251 "б".
        QTest::newRow("CP1251 and UTF-8 letters")
            << QByteArray("name=\xd0\xb0\n") << QByteArray("name=\xe1\n")
            << "Отличаются строки (всего 1):\nСтрока 1:\n" + d + "«name=б»\n" + p +
                   "«name=а»";
        // A tab is spelled out as a backslash and "t", and the escape character becomes U+FFFD, so
        // a terminal sequence from a file is shown and not carried out.
        QTest::newRow("tab and control characters")
            << QByteArray("a\tb\n") << QByteArray("a\x1b[2Jb\n")
            << "Отличаются строки (всего 1):\nСтрока 1:\n" + d + "«a\uFFFD[2Jb»\n" + p +
                   "«a\\tb»";
        // Of 200 characters the first 80 are kept, and an ellipsis inside the quotes marks the
        // cut.
        QTest::newRow("a long line cut")
            << QByteArray(200, 'x') << QByteArray(200, 'y')
            << "Отличаются строки (всего 1):\nСтрока 1:\n" + d + "«" + QString(80, 'y') +
                   "\u2026»\n" + p + "«" + QString(80, 'x') + "\u2026»";
        QTest::newRow("equal") << QByteArray("a=1\r\n") << QByteArray("a=1\n\n") << QString();
    }

    void differencesShown()
    {
        QFETCH(QByteArray, archive);
        QFETCH(QByteArray, device);
        QFETCH(QString, shown);
        const QString a = work.path() + "/diff/archive.cfg";
        const QString d = work.path() + "/diff/device.cfg";
        write_file(a, archive);
        write_file(d, device);
        QCOMPARE(config_file_differences(a, d), shown);
        // Whenever lines are listed, the comparison finds the files different too.
        Captured c;
        QCOMPARE(config_files_equal(a, d, c.out()), shown.isEmpty());
    }

    // An empty result does not prove equality: for a missing file it is empty too, although
    // config_files_equal answers false.
    void differencesOfAMissingFile()
    {
        const QString a = work.path() + "/diff/present.cfg";
        write_file(a, "a=1\n");
        QCOMPARE(config_file_differences(a, work.path() + "/diff/absent.cfg"), QString());
        QCOMPARE(config_file_differences(work.path() + "/diff/absent.cfg", a), QString());
    }

    void missingDeviceCopyIsReported()
    {
        Captured c;
        const QString device = work.path() + "/run/device/none.cfg";
        QCOMPARE(run_merge_program(quoted(script) + " $MERGE", work.path() + "/a.cfg", device,
                                   work.path() + "/run/output/none.cfg", c.out()),
                 5);
        // Exactly one error is expected, and it names the device path that was passed in.
        QCOMPARE(c.errors, QStringList{"Файл: " + device + ". Необнаружен."});
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestMerge)
#include "test_merge.moc"
