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

bool test_log_shown() { return QSettings().value("settings/show_test_log", false).toBool(); }

} // namespace

void MainWindow::appendLogLine(const QString &msg, const char *colour, int weight)
{
    ui->teLog->setTextColor(QColor(colour));
    ui->teLog->setFontWeight(weight);
    // Two-argument arg() substitutes once, so a "%1" inside the message stays as it is.
    ui->teLog->append(QString("[%1]: %2").arg(QTime::currentTime().toString("hh:mm:ss"), msg));
}

void MainWindow::toLog(QString msg, bool success)
{
    auto show = [this, msg, success] {
        appendLogLine(msg, success ? "blue" : "red", 75);
        ui->teLog->setFocus();
    };
    if (QThread::currentThread() == thread())
        show();
    else
        QMetaObject::invokeMethod(this, show, Qt::QueuedConnection);
    write_file_line(msg);
}

void MainWindow::testLog(QString msg)
{
    if (test_log_shown()) {
        auto show = [this, msg] { appendLogLine(msg, "black", 50); };
        if (QThread::currentThread() == thread())
            show();
        else
            QMetaObject::invokeMethod(this, show, Qt::QueuedConnection);
    }
    write_file_line(msg);
}

void MainWindow::switch_test_log_show()
{
    testLog("switch_test_log_show()");
    SettingsAdapter settings;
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
