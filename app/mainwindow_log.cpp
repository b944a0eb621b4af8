/*
 * Sends each message to two places: the log file, always, and the coloured view in the window.
 * toLog carries operation messages, while testLog carries diagnostics that reach the view only
 * when the stored setting allows it. The view is touched in the window's thread alone, so lines
 * from other threads are posted to it, whereas the file line is written at once by the caller.
 */
#include "mainwindow.h"

#include "file_log.h"
#include "ui_mainwindow.h"

#include <QScrollBar>
#include <QSettings>
#include <QThread>
#include <QTime>

#include "settings_adapter.h"

namespace {

void write_file_line(const QString &msg)
{
    if (global_log)
        global_log->write(msg);
}

// Read afresh on each call, so a change of the setting applies from the next line on.
bool test_log_shown() { return QSettings().value("settings/show_test_log", false).toBool(); }

} // namespace

void MainWindow::appendLogLine(const QString &msg, const char *colour, int weight)
{
    // Colour and weight apply to text appended from now on; lines already shown keep theirs.
    ui->teLog->setTextColor(QColor(colour));
    ui->teLog->setFontWeight(weight);
    // Two-argument arg() substitutes once, so a "%1" inside the message stays as it is.
    ui->teLog->append(QString("[%1]: %2").arg(QTime::currentTime().toString("hh:mm:ss"), msg));
}

void MainWindow::showQueuedLogLine(const QString &msg, bool diagnostic, bool success)
{
    if (diagnostic) {
        appendLogLine(msg, "black", 50);
        return;
    }
    // 75 is Qt's bold weight and the 50 above its normal one, so operation messages stand out from
    // diagnostics.
    appendLogLine(msg, success ? "blue" : "red", 75);
    ui->teLog->setFocus();
}

void MainWindow::toLog(QString msg, bool success)
{
    if (QThread::currentThread() == thread())
        showQueuedLogLine(msg, false, success);
    else
        QMetaObject::invokeMethod(this, "showQueuedLogLine", Qt::QueuedConnection,
                                  Q_ARG(QString, msg), Q_ARG(bool, false), Q_ARG(bool, success));
    write_file_line(msg);
}

void MainWindow::testLog(QString msg)
{
    if (test_log_shown()) {
        if (QThread::currentThread() == thread())
            showQueuedLogLine(msg, true, false);
        else
            QMetaObject::invokeMethod(this, "showQueuedLogLine", Qt::QueuedConnection,
                                      Q_ARG(QString, msg), Q_ARG(bool, true), Q_ARG(bool, false));
    }
    write_file_line(msg);
}

void MainWindow::switch_test_log_show()
{
    testLog("switch_test_log_show()");
    SettingsAdapter settings;
    // Logged before the flip, while diagnostics are still shown; the matching "on" line waits
    // until after saving for the same reason.
    if (settings.show_test_log)
        testLog("test log show off");
    settings.show_test_log = !settings.show_test_log;
    settings.save_settings();
    if (settings.show_test_log)
        testLog("test log show on");
}

void MainWindow::moveScrollBarToBottom(int min, int max)
{
    Q_UNUSED(min);
    ui->teLog->verticalScrollBar()->setValue(max);
}
