#pragma once

// The program started with the given arguments, no display at all, and Qt told to use X11: a
// program that got as far as a window fails. TOVRA_PROGRAM names the program.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace command_line_run {

struct Run
{
    int code = -1;
    QString out, err;
};

inline Run run(const QStringList &args)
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

} // namespace command_line_run
