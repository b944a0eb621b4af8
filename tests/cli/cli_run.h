#pragma once

// tovra-fwu started as another process, with what it printed and its exit status. TOVRA_FWU
// names the program, TOVRA_USBSIM_HOLD the USB stand-in's library that keeps a libusb context
// open in a program started beside the stand-in.

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace cli_bed {

struct Run
{
    int code = -1;
    QString out;
    QString err;

    QStringList lines() const { return out.split('\n', Qt::SkipEmptyParts); }
    // Every line of a --json run as an object; a line that is no object is an error.
    QList<QJsonObject> objects(QString *error) const
    {
        QList<QJsonObject> list;
        for (const QString &line : lines()) {
            QJsonParseError e;
            const QJsonDocument d = QJsonDocument::fromJson(line.toUtf8(), &e);
            if (e.error != QJsonParseError::NoError || !d.isObject()) {
                *error = "not a JSON object: " + line;
                return {};
            }
            list << d.object();
        }
        return list;
    }
};

inline QList<QJsonObject> of_type(const QList<QJsonObject> &objects, const QString &type)
{
    QList<QJsonObject> out;
    for (const QJsonObject &o : objects)
        if (o["type"].toString() == type)
            out << o;
    return out;
}

// The environment of the tool: it sees the devices of the test's USB stand-in.
inline QProcessEnvironment fwu_environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps a libusb context open for the program's life, as usbsim-run does for its programs.
    const QString preload = env.value("LD_PRELOAD");
    env.insert("LD_PRELOAD", preload.isEmpty() ? QString(TOVRA_USBSIM_HOLD)
                                               : preload + ":" + TOVRA_USBSIM_HOLD);
    return env;
}

// Starts the tool with these arguments.
inline void start_fwu(QProcess &p, const QStringList &args)
{
    p.setProcessEnvironment(fwu_environment());
    p.start(TOVRA_FWU, args);
}

// Waits for the started tool to end (killed after `ms`) and collects what it printed.
inline Run finish_fwu(QProcess &p, int ms = 120000, const QByteArray &read_before = {})
{
    Run r;
    if (p.state() != QProcess::NotRunning && !p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished();
    } else if (p.exitStatus() == QProcess::NormalExit) {
        r.code = p.exitCode();
    }
    r.out = QString::fromUtf8(read_before + p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

inline Run fwu(const QStringList &args, int ms = 120000)
{
    QProcess p;
    start_fwu(p, args);
    return finish_fwu(p, ms);
}

} // namespace cli_bed
