#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class about;
}

// Program name, version and build date.
class about : public QDialog
{
    Q_OBJECT

public:
    explicit about(QWidget *parent = nullptr);
    ~about() override;

private:
    std::unique_ptr<Ui::about> ui;
};
