/*
 * Stores the device address and other settings, then hands the address to the running monitor so
 * that it applies without a restart.
 */
#include "mainwindow.h"

#include "ipcheckworker.h"
#include "settings_adapter.h"
#include "settingswid.h"
#include "ui_mainwindow.h"

void MainWindow::showSettings()
{
    testLog("Вывод окна: Настройки.");
    SettingsWid dialog;
    if (dialog.exec() != QDialog::Accepted)
        return;
    dialog.save_all_settings();
    // Built after the dialog has saved, so that it reads the new address and not the previous one.
    SettingsAdapter settings;
    if (ip_check_worker)
        ip_check_worker->set_host(settings.FTP_host);
    ui->ip_address_EL->setText(settings.FTP_host);
}

void MainWindow::on_save_ip_B_clicked()
{
    SettingsAdapter settings;
    // The mask's blanks are already stripped from text().
    settings.FTP_host = ui->ip_address_EL->text().remove(' ');
    settings.save_settings();
    if (ip_check_worker)
        ip_check_worker->set_host(settings.FTP_host);
}
