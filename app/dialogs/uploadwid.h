#pragma once

#include "job_planner.h"
#include "settings_adapter.h"

#include <QDialog>
#include <QString>

#include <memory>

class QCheckBox;
class QPushButton;

namespace Ui {
class UploadWid;
}

// One option of the upload dialog, tied to a file or folder of the unpacked package. An option
// whose path is missing is disabled and never reads as chosen. The widgets belong to the form.
class MenuItem
{
public:
    MenuItem(QString path, QPushButton *button, QCheckBox *box, bool hide);

    void checkFileExist(bool hide);
    void set_enable_state(bool state);
    void hide_item(bool state);
    void set_cheked_state(bool state);
    bool get_cheked_state() const;

private:
    QString path;
    QPushButton *button = nullptr;
    QCheckBox *box = nullptr;
    bool enabled = false;
    bool checked = false;
};

// Lets the user pick which components of a package to install, or one erase.
class UploadWid : public QDialog
{
    Q_OBJECT

public:
    explicit UploadWid(QWidget *parent = nullptr);
    ~UploadWid() override;

    bool system_app_chk() const;
    bool user_app_chk() const;
    bool system_app_erase_chk() const;
    bool settings_erase_chk() const;
    bool user_app_erase_chk() const;
    bool web_interface_chk() const;
    bool boards_chk() const;
    bool settings_chk() const;
    // The same choice of parts for a comparison with the device: nothing is written, so the
    // backup and the erase buttons are gone and the button compares.
    void setComparisonMode();

signals:
    void sendChangelogFilename(QString filename);

public slots:
    void recieveData(QString path);
    void fill_inputs();
    void save_all_settings();
    void all_items_set_checked_state(int state);

    void on_upload_dfu_CB_stateChanged(int state);
    void on_upload_user_app_CB_stateChanged(int state);
    void on_upload_web_CB_stateChanged(int state);
    void on_upload_settings_CB_stateChanged(int state);
    void on_all_upload_B_clicked();
    void on_system_app_erase_B_clicked();
    void on_user_app_erase_B_clicked();
    void on_settings_erase_B_clicked();
    void on_show_changelog_B_clicked();

private:
    void erase_only(MenuItem *item);

    std::unique_ptr<Ui::UploadWid> ui;
    SettingsAdapter settings;
    QString changelog_path;
    std::unique_ptr<MenuItem> system_app;
    std::unique_ptr<MenuItem> user_app;
    std::unique_ptr<MenuItem> system_app_erase;
    std::unique_ptr<MenuItem> settings_erase;
    std::unique_ptr<MenuItem> user_app_erase;
    std::unique_ptr<MenuItem> web_interface;
    std::unique_ptr<MenuItem> boards;
    std::unique_ptr<MenuItem> settings_item;
};

// What the planner needs of the dialog's answer.
UploadChoice upload_choice(const UploadWid &dialog);
