#pragma once

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <cstdlib>

// Every test executable gets its own home, configuration and data folders, so settings, logs
// and backups never touch the real user's; and the program's identity, as main() sets it.
inline QString prepare_test_environment(const char *name)
{
    static QTemporaryDir root(QDir::tempPath() + "/tovra-test-" + name + "-XXXXXX");
    const QString home = root.path();
    QDir().mkpath(home + "/config");
    QDir().mkpath(home + "/data");
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.toUtf8());
    qunsetenv("SUDO_USER");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setOrganizationName("bervana");
    QCoreApplication::setApplicationName("TovraFirmwareUpgrade");
    return home;
}

#define TOVRA_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        prepare_test_environment(#TestClass);                                                      \
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));                          \
        QApplication app(argc, argv);                                                              \
        TestClass tc;                                                                              \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
