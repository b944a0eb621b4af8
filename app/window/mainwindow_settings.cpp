/*
 * Takes a device address from the settings dialog or the address field and brings it into use.
 * Normally it is saved and passed to ip_check_worker at once, but during a run on another address
 * it waits in pending_host until apply_pending_host() is called.
 */
#include "mainwindow.h"

#include "address_validator.h"
#include "ipcheckworker.h"
#include "job_run.h"
#include "settings_adapter.h"
#include "settingswid.h"
#include "ui_mainwindow.h"

void MainWindow::showSettings()
{
    testLog("Вывод окна: Настройки.");
    SettingsWid dialog;
    if (dialog.exec() != QDialog::Accepted)
        return;
    refuse_host(dialog.host());
    dialog.save_all_settings();
    SettingsAdapter settings;
    const QString host = settings.FTP_host;
    // The dialog's save has already stored the new address, so the run's own is written back
    // before the new one is set aside.
    if (job_run->runActive() && host != job_run->runHostWhileActive()) {
        // A run talks to one device: the new address waits for its end.
        settings.FTP_host = job_run->runHostWhileActive();
        settings.save_settings();
        defer_host(host);
        return;
    }
    if (ip_check_worker)
        ip_check_worker->set_host(settings.FTP_host);
    ui->ip_address_EL->setText(settings.FTP_host);
}

void MainWindow::on_save_ip_B_clicked()
{
    // The mask's blanks are already stripped from text().
    const QString host = ui->ip_address_EL->text().remove(' ');
    if (refuse_host(host))
        return;
    if (job_run->runActive() && host != job_run->runHostWhileActive()) {
        defer_host(host);
        return;
    }
    SettingsAdapter settings;
    settings.FTP_host = host;
    settings.save_settings();
    if (ip_check_worker)
        ip_check_worker->set_host(settings.FTP_host);
}

// An empty text from host_address_problem() means that the address is accepted; true from here
// means that the reason against it has been logged.
bool MainWindow::refuse_host(const QString &host)
{
    const QString problem = host_address_problem(host);
    if (problem.isEmpty())
        return false;
    toLog(QString("Адрес устройства \"%1\" не сохранён: %2.").arg(host, problem));
    return true;
}

void MainWindow::defer_host(const QString &host)
{
    // Only one address can wait, so a later one replaces it.
    pending_host = host;
    toLog(QString("Адрес устройства %1 будет применён после завершения загрузки.").arg(host),
          true);
}

void MainWindow::apply_pending_host()
{
    if (pending_host.isEmpty())
        return;
    SettingsAdapter settings;
    settings.FTP_host = pending_host;
    // Cleared once copied, so a second call finds nothing to apply.
    pending_host.clear();
    settings.save_settings();
    if (ip_check_worker)
        ip_check_worker->set_host(settings.FTP_host);
    ui->ip_address_EL->setText(settings.FTP_host);
}
