/*
 * Carries the device's presence, in DFU mode and on the network, into the JobRun, the status texts
 * and dots, and the log. The start and stop methods switch the two check workers on and off and do
 * nothing while the worker does not exist.
 */
#include "mainwindow.h"

#include "dfucheckworker.h"
#include "ipcheckworker.h"
#include "job_run.h"
#include "ui_mainwindow.h"

#include <QPixmap>

namespace {

QPixmap status_dot(bool on)
{
    return QPixmap(on ? ":/images/dfu_on.png" : ":/images/dfu_off.png").scaledToHeight(16);
}

} // namespace

void MainWindow::dfuStateChange(int connected)
{
    switch (connected) {
    case DFU_PRESENCE_NONE:
        job_run->setDfuConnected(false);
        many_dfu_devices = false;
        ui->dfu_status_L->setText("Устройство не переведено в режим обновления ПО");
        toLog("Устройство вышло из режима обновления ПО.", true);
        break;
    case DFU_PRESENCE_ONE:
        job_run->setDfuConnected(true);
        many_dfu_devices = false;
        ui->dfu_status_L->setText("Устройство переведено в режим обновления ПО");
        toLog("Устройство переведено в режим обновления ПО.", true);
        break;
    case DFU_PRESENCE_SEVERAL:
        // Several devices count as not connected, so the run can't pick one of them by chance; the
        // dot shows "off" as with none.
        job_run->setDfuConnected(false);
        many_dfu_devices = true;
        ui->dfu_status_L->setText("Более одного устройства в режим обновления ПО");
        toLog("Подключено более одного устройства в режим обновления ПО.");
        break;
    // An unknown state clears the text but leaves the run's flag alone, so the dot repeats the
    // last known state.
    default:
        ui->dfu_status_L->setText(QString());
        break;
    }
    // Comes after the switch because the new connection state must be in place first.
    // many_dfu_devices is raised just for this call and lowered right after it.
    setEnableUploadDownloadButtons();
    many_dfu_devices = false;
    ui->dfu_status_LI->setPixmap(status_dot(job_run->dfuConnected()));
}

void MainWindow::dfuCheckThreadStart()
{
    if (dfu_check_worker)
        dfu_check_worker->turn_on();
}

void MainWindow::dfuCheckThreadStop()
{
    if (dfu_check_worker)
        dfu_check_worker->turn_off();
}

void MainWindow::ipStateChange(bool connected)
{
    job_run->setIpConnected(connected);
    ui->ip_status_LI->setPixmap(status_dot(connected));
    ui->ip_status_L->setText(connected ? "Устройство подключено" : "Устройство не подключено");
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
