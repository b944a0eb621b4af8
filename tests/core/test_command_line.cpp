#include "mainwindow.h"
#include "test_main.h"

#include <QProcess>

// The program's own command line: --help and --version answer without a window or a display.
class TestCommandLine : public QObject
{
    Q_OBJECT

    struct Run
    {
        int code = -1;
        QString out, err;
    };

    // No display at all, and Qt told to use X11: a program that got as far as a window fails.
    static Run run(const QStringList &args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "xcb");
        p.setProcessEnvironment(env);
        p.start(TOVRA_PROGRAM, args);
        Run r;
        if (!p.waitForFinished(30000))
            return r;
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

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
        const QString title_version = window.windowTitle().section(' ', -1);
        QVERIFY(!title_version.isEmpty());
        QCOMPARE(lines[0], "Tovra Firmware Upgrade " + title_version);
        QVERIFY(lines[1].startsWith("Сборка: "));
    }

    void helpIsRussianAndFitsOneScreen_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("long") << QStringList({"--help"});
        QTest::newRow("short") << QStringList({"-h"});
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
        QVERIFY2(lines.size() <= 24, qPrintable(QString::number(lines.size())));
        for (const QString &l : lines)
            QVERIFY2(l.size() <= 80, qPrintable(l));
    }
};

TOVRA_TEST_MAIN(TestCommandLine)
#include "test_command_line.moc"
