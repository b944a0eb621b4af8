/*
 * Runs the program once for each set of arguments and checks its exit code, its error output and
 * the wording and size of the help text.
 */
#include "command_line_run.h"
#include "test_main.h"

using namespace command_line_run;

// The program's own command line: --help answers without a window or a display.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void helpIsRussianAndFitsOneScreen_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("long") << QStringList({"--help"});
        QTest::newRow("short") << QStringList({"-h"});
        // Help must still be found when an option with a value of its own comes first.
        QTest::newRow("after a Qt option") << QStringList({"-style", "fusion", "--help"});
    }

    void helpIsRussianAndFitsOneScreen()
    {
        QFETCH(QStringList, args);
        const Run r = run(args);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.err, QString());
        QVERIFY2(r.out.startsWith("Использование: tovra-firmware-upgrade"), qPrintable(r.out));
        QVERIFY(r.out.contains("--version"));
        QVERIFY(r.out.contains("70-tovra-dfu.rules"));
        const QStringList lines = r.out.split('\n');
        // A final line end adds an empty piece to the split, and that piece counts towards the 24.
        QVERIFY2(lines.size() <= 24, qPrintable(QString::number(lines.size())));
        // QString counts UTF-16 units, so a Cyrillic letter takes one of the 80, not two as in
        // UTF-8 bytes.
        for (const QString &l : lines)
            QVERIFY2(l.size() <= 80, qPrintable(l));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestCommandLine)
#include "test_command_line.moc"
