/*
 * Runs the program once with the long and once with the short version option and compares what it
 * prints with the title of a MainWindow built in the test process. A run has to exit with 0, leave
 * stderr empty and print two lines, the product name with the version and then the build line.
 */
#include "command_line_run.h"
#include "mainwindow.h"
#include "test_main.h"

using namespace command_line_run;

// --version answers without a window, with the version the window's title shows.
class TestCommandLineVersion : public QObject
{
    Q_OBJECT

private slots:
    void versionIsTheTitlesVersion_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("long") << "--version";
        QTest::newRow("short") << "-v";
    }

    void versionIsTheTitlesVersion()
    {
        QFETCH(QString, option);
        const Run r = run({option});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.err, QString());
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        MainWindow window;
        // The version is whatever follows the last space of the title, so it cannot contain a
        // space itself. A title ending in a space would give an empty string here, which the next
        // check rejects.
        const QString title_version = window.windowTitle().section(' ', -1);
        QVERIFY(!title_version.isEmpty());
        QCOMPARE(lines[0], "Tovra Firmware Upgrade " + title_version);
        QVERIFY(lines[1].startsWith("Сборка: "));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestCommandLineVersion)
#include "test_command_line_version.moc"
