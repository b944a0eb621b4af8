/*
 * Edits the connection settings through form fields and a settings object that belongs to the
 * dialog. fill_inputs copies the object into the fields and save_all_settings copies them back and
 * stores them, so until then typed changes live only in the widgets. The owner has to call
 * save_all_settings, as accepting the dialog does not.
 */
#include "settingswid.h"

#include "address_row.h"
#include "address_validator.h"
#include "ui_settingswid.h"

#include <QIntValidator>
#include <QMessageBox>

SettingsWid::SettingsWid(QWidget *parent) : QDialog(parent), ui(new Ui::SettingsWid)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());
    install_address_validator(ui->host_TB);
    ui->ftp_connect_time_TB->setValidator(new QIntValidator(0, 999999, this));
    ui->tcp_connect_time_TB->setValidator(new QIntValidator(0, 999999, this));
    fill_inputs();
}

SettingsWid::~SettingsWid() = default;

void SettingsWid::fill_inputs()
{
    ui->backup_CB->setChecked(settings.do_backup);
    ui->host_TB->setText(settings.FTP_host);
    ui->user_name_TB->setText(settings.FTP_user_name);
    ui->password_TB->setText(settings.FTP_password);
    ui->ftp_connect_time_TB->setText(QString::number(settings.FTP_connect_time));
    ui->tcp_connect_time_TB->setText(QString::number(settings.TCP_connect_time));
}

QString SettingsWid::host() const
{
    return ui->host_TB->text().remove(' ');
}

void SettingsWid::save_all_settings()
{
    settings.do_backup = ui->backup_CB->isChecked();
    // An address that no device can have is not stored (the window says why): the one before
    // it stays.
    if (host_address_problem(host()).isEmpty())
        settings.FTP_host = host();
    settings.FTP_user_name = ui->user_name_TB->text();
    settings.FTP_password = ui->password_TB->text();
    // An emptied field converts to 0, which is also the lowest value the validator accepts.
    settings.FTP_connect_time = ui->ftp_connect_time_TB->text().toInt();
    settings.TCP_connect_time = ui->tcp_connect_time_TB->text().toInt();
    settings.save_settings();
}

void SettingsWid::on_set_default_B_clicked()
{
    const auto answer = QMessageBox::question(
        this, "Сброс настроек.",
        "Вы уверены, что хотите сбросить настройки подключения на значения по умолчанию?",
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // The fields are refilled from the reset object, so edits that were typed but not saved are
    // lost as well.
    settings.set_default();
    fill_inputs();
}

// Saving is the caller's business once the dialog was accepted.
void SettingsWid::on_buttonBox_accepted() {}
