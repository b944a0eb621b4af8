#pragma once

// What the user reads in the log: the window's log view and the log file, without time stamps.

#include "file_log.h"

#include <QFile>
#include <QStringList>
#include <QTextEdit>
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
inline QString file_log_text()
{
    QFile f(global_log->file_name());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The log file's lines without their time stamps.
inline QStringList file_log_lines()
{
    QStringList lines;
    for (const QString &l : file_log_text().split('\n', Qt::SkipEmptyParts))
        lines << l.mid(24);
    return lines;
}
