#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

// A program run by a test or a benchmark gets its own home, configuration and data folders, so
// settings, logs and backups never touch the real user's; and the program's identity, as
// main() sets it. `kind` and `name` make the folder's name.
inline QString prepare_private_home(const char *kind, const char *name)
{
    static QTemporaryDir root(QDir::tempPath() + "/tovra-" + kind + "-" + name + "-XXXXXX");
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
