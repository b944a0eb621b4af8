/*
 * Puts messages into the window's log view and the log file, whichever thread they come from. On
 * the window's own thread a line is shown at once; from another it goes into queued_lines under a
 * mutex, and showQueuedLogLines() later shows the whole batch on the window's thread. The file is
 * written directly by the caller, even for diagnostics that the setting keeps out of the view.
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

// A pipe in the settings file's place must not hold the window.
bool test_log_shown()
{
    if (!settings_file_may_be_opened())
        return false;
    QSettings store;
    return store.value("settings/show_test_log", false).toBool();
}

} // namespace

void MainWindow::appendLogLine(const QString &msg, const char *colour, int weight)
{
    ui->teLog->setTextColor(QColor(colour));
    ui->teLog->setFontWeight(weight);
    // Two-argument arg() substitutes once, so a "%1" inside the message stays as it is.
    ui->teLog->append(QString("[%1]: %2").arg(QTime::currentTime().toString("hh:mm:ss"), msg));
}

void MainWindow::queueLogLine(const QString &msg, bool diagnostic, bool success)
{
    bool first;
    {
        std::lock_guard<std::mutex> lock(queued_lines_mutex);
        // Only a line that finds the list empty posts a call. If A, B and C arrive before the
        // event loop turns, A posts it and the one call shows all three.
        first = queued_lines.empty(); // otherwise a call to show them is on its way
        queued_lines.push_back({msg, diagnostic, success});
    }
    if (first)
        QMetaObject::invokeMethod(this, "showQueuedLogLines", Qt::QueuedConnection);
}

void MainWindow::showQueuedLogLines()
{
    std::vector<QueuedLogLine> lines;
    {
        std::lock_guard<std::mutex> lock(queued_lines_mutex);
        // The swap empties the list under the lock and the drawing happens after it, so other
        // threads need not wait for the text view. A line that arrives meanwhile posts a new call.
        lines.swap(queued_lines);
    }
    for (const QueuedLogLine &line : lines)
        showLogLine(line.msg, line.diagnostic, line.success);
}

void MainWindow::showLogLine(const QString &msg, bool diagnostic, bool success)
{
    if (diagnostic) {
        appendLogLine(msg, "black", 50);
        return;
    }
    appendLogLine(msg, success ? "blue" : "red", 75);
    ui->teLog->setFocus();
}

void MainWindow::toLog(QString msg, bool success)
{
    if (QThread::currentThread() == thread())
        showLogLine(msg, false, success);
    else
        queueLogLine(msg, false, success);
    write_file_line(msg);
}

void MainWindow::testLog(QString msg)
{
    if (test_log_shown()) {
        if (QThread::currentThread() == thread())
            showLogLine(msg, true, false);
        else
            queueLogLine(msg, true, false);
    }
    write_file_line(msg);
}

void MainWindow::switch_test_log_show()
{
    testLog("switch_test_log_show()");
    SettingsAdapter settings;
    // The off notice goes out before the flag is turned and the on notice after it is saved,
    // because testLog() looks up the stored setting at each call.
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
