// The log file's banner: its four lines together and in order, the commit hash asked of git
// off the GUI thread, so that the window never waits for it.
#include "file_log.h"
#include "mainwindow.h"
#include "test_main.h"
#include "window_log.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

class TestWindowBanner : public QObject
{
    Q_OBJECT

    static QString data_folder()
    {
        return qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade";
    }

    static QStringList window_lines(MainWindow &w)
    {
        return window_log_lines(w, Qt::SkipEmptyParts);
    }

private slots:
    void init() { QDir(data_folder()).removeRecursively(); }

    void bannerAndStartOutsideGitTree()
    {
        QTemporaryDir not_git;
        const QString old = QDir::currentPath();
        QDir::setCurrent(not_git.path());
        QElapsedTimer started;
        started.start();
        MainWindow w;
        QVERIFY(started.elapsed() < 10000);
        QDir::setCurrent(old);

        QCOMPARE(QFileInfo(global_log->file_name()).path(), data_folder() + "/log");
        QTRY_VERIFY_WITH_TIMEOUT(!file_log_lines().filter("Last Commit Hash").isEmpty(), 10000);
        const QStringList lines = file_log_lines();
        QVERIFY(lines.size() >= 4);
        QCOMPARE(lines[0], QString("========================="));
        QCOMPARE(lines[1], QString("Tovra-Firmware-Uprade 301.05.02.14"));
        QCOMPARE(lines[2], QString("Build: 2026-03-31 12:48:01"));
        QCOMPARE(lines[3], QString("Last Commit Hash: "));
        for (const QString &l : window_lines(w))
            QVERIFY2(!l.contains("Tovra-Firmware-Uprade") && !l.contains("Last Commit"),
                     qPrintable(l));
    }

    void bannerCarriesTheCommitHashOfTheCurrentFolder()
    {
        QTemporaryDir repo;
        auto git = [&](QStringList args) {
            QProcess p;
            p.setWorkingDirectory(repo.path());
            p.start("git", QStringList{"-c", "user.name=t", "-c", "user.email=t@t"} + args);
            p.waitForFinished();
            return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        };
        git({"init", "-q"});
        git({"commit", "-q", "--allow-empty", "-m", "x"});
        const QString hash = git({"rev-parse", "HEAD"});
        QCOMPARE(hash.size(), 40);
        const QString old = QDir::currentPath();
        QDir::setCurrent(repo.path());
        MainWindow w;
        QDir::setCurrent(old);
        QTRY_VERIFY_WITH_TIMEOUT(file_log_lines().contains("Last Commit Hash: " + hash), 10000);
    }

    // git that answers only when the test lets it: the window is up and logging before, and
    // what it logs meanwhile comes after the banner's four lines.
    void bannerStaysTogetherWhileGitIsSlow()
    {
        QTemporaryDir bin;
        const QString go = bin.filePath("go");
        QFile script(bin.filePath("git"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QString("#!/bin/sh\nwhile [ ! -e '%1' ]; do sleep 0.02; done\n"
                             "echo 0123456789abcdef0123456789abcdef01234567\n")
                         .arg(go)
                         .toUtf8());
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toLocal8Bit() + ":" + path);
        auto restore = qScopeGuard([&] { qputenv("PATH", path); });

        MainWindow w;
        // The window is there while git has not answered: nothing of the banner's last line yet,
        // and a line logged now is held back.
        global_log->write("Строка во время запроса");
        QStringList lines = file_log_lines(true);
        QCOMPARE(lines.mid(0, 3), (QStringList{"=========================",
                                               "Tovra-Firmware-Uprade 301.05.02.14",
                                               "Build: 2026-03-31 12:48:01"}));
        QVERIFY2(lines.filter("Last Commit Hash").isEmpty(), qPrintable(lines.join('\n')));
        QVERIFY(!lines.contains("Строка во время запроса"));

        QFile(go).open(QIODevice::WriteOnly);
        const QString hash = "Last Commit Hash: 0123456789abcdef0123456789abcdef01234567";
        QTRY_VERIFY_WITH_TIMEOUT(file_log_lines().contains(hash), 10000);
        lines = file_log_lines();
        QCOMPARE(lines.indexOf(hash), 3);
        QVERIFY(lines.indexOf("Строка во время запроса") > 3);
        // After the release lines go straight to the file again.
        global_log->write("Строка после запроса");
        QVERIFY(file_log_lines().contains("Строка после запроса"));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestWindowBanner)
#include "test_window_banner.moc"
