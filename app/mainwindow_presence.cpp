/*
 * Shows the device's network presence as a dot, a caption and a log line, and switches the address
 * monitor on or off when one exists.
 */
#include "mainwindow.h"

#include "ipcheckworker.h"
#include "ui_mainwindow.h"

#include <QPixmap>

namespace {

QPixmap status_dot(bool on)
{
    return QPixmap(on ? ":/images/dfu_on.png" : ":/images/dfu_off.png").scaledToHeight(16);
}

} // namespace

void MainWindow::ipStateChange(bool connected)
{
    ip_connected = connected;
    ui->ip_status_LI->setPixmap(status_dot(connected));
    ui->ip_status_L->setText(connected ? "Устройство подключено" : "Устройство не подключено");
    // Passes true in both cases, so a disconnection is also logged as ordinary information, not in
    // red.
    toLog(connected ? "Устройство подключилось." : "Устройство отключилось.", true);
}

void MainWindow::ipCheckThreadStart()
{
    if (ip_check_worker)
        ip_check_worker->turn_on();
}

void MainWindow::ipCheckThreadStop()
{
    if (ip_check_worker)
        ip_check_worker->turn_off();
}
