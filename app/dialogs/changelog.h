#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class Changelog;
}

// Shows a change list (HTML) in a browser window.
class Changelog : public QDialog
{
    Q_OBJECT

public:
    explicit Changelog(QWidget *parent = nullptr);
    ~Changelog() override;

    QString shownHtml() const;

public slots:
    void recieveChangelogFilename(QString filename);

private:
    std::unique_ptr<Ui::Changelog> ui;
};
