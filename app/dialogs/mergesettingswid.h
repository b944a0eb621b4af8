#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class mergesettings;
}

// Chooses the merge command in force: the built-in one or the user's own.
class mergesettings : public QDialog
{
    Q_OBJECT

public:
    explicit mergesettings(QWidget *parent = nullptr);
    ~mergesettings() override;

public slots:
    void on_buttonBox_accepted();
    void save_all_settings();

private:
    std::unique_ptr<Ui::mergesettings> ui;
};
