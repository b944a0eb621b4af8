#pragma once

#include "settings_adapter.h"

#include <QDialog>

#include <memory>

namespace Ui {
class SettingsWid;
}

// Connection settings: device address, FTP login, time-outs and the backup option.
class SettingsWid : public QDialog
{
    Q_OBJECT

public:
    explicit SettingsWid(QWidget *parent = nullptr);
    ~SettingsWid() override;

    // The device address as typed (the mask's blanks removed).
    QString host() const;

public slots:
    void fill_inputs();
    void save_all_settings();
    void on_set_default_B_clicked();
    void on_buttonBox_accepted();

private:
    std::unique_ptr<Ui::SettingsWid> ui;
    SettingsAdapter settings;
};
