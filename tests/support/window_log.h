#pragma once

// What the user reads in the log: the window's log view and the log file, without time stamps.

#include "file_log.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStringList>
#include <QTextEdit>
#include <QThread>
#include <QWidget>

// The lines of the window's log view without their "[hh:mm:ss]: " stamps.
inline QStringList window_log_lines(const QWidget &window,
                                    Qt::SplitBehavior empty_lines = Qt::KeepEmptyParts)
{
    QStringList lines;
    const QTextEdit *view = window.findChild<QTextEdit *>("teLog");
    for (const QString &l : view->toPlainText().split('\n', empty_lines))
        lines << l.mid(12);
    return lines;
}

// The log file as written so far.
inline QString file_log_text_now()
{
    QFile f(global_log->file_name());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The same once a window's banner is complete: its last line (the commit hash) is asked of git
// off the GUI thread, and the lines logged meanwhile are held back until it is written.
inline QString file_log_text()
{
    // The last banner counts: windows started within a minute share one file.
    auto incomplete = [](const QString &all) {
        const int banner = all.lastIndexOf("Tovra-Firmware-Uprade ");
        return banner >= 0 && all.indexOf("Last Commit Hash: ", banner) < 0;
    };
    QString text = file_log_text_now();
    const QDeadlineTimer deadline(10000);
    while (incomplete(text) && !deadline.hasExpired()) {
        QThread::msleep(2);
        text = file_log_text_now();
    }
    return text;
}

// The log file's lines without their time stamps (now: without waiting for the banner).
inline QStringList file_log_lines(bool now = false)
{
    QStringList lines;
    for (const QString &l : (now ? file_log_text_now() : file_log_text()).split('\n', Qt::SkipEmptyParts))
        lines << l.mid(24);
    return lines;
}
