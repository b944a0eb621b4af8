#include "mergesettingswid.h"

#include "settings_adapter.h"
#include "ui_mergesettingswid.h"

mergesettings::mergesettings(QWidget *parent) : QDialog(parent), ui(new Ui::mergesettings)
{
    ui->setupUi(this);
    SettingsAdapter settings;
    ui->default_command_LE->setText(settings.merge_command_default);
    ui->user_command_LE->setText(settings.merge_command_user);
    // The buttons exclude each other and a checked one cannot be unchecked directly: with both
    // settings true the user command wins, with both false the form's default choice stays.
    ui->default_RB->setChecked(settings.merge_default);
    ui->user_RB->setChecked(settings.merge_user);
}

mergesettings::~mergesettings() = default;

void mergesettings::on_buttonBox_accepted()
{
    save_all_settings();
}

void mergesettings::save_all_settings()
{
    SettingsAdapter settings;
    settings.merge_command_user = ui->user_command_LE->text();
    settings.merge_default = ui->default_RB->isChecked();
    settings.merge_user = ui->user_RB->isChecked();
    settings.save_settings();
}
