/*
 * Loads a whole text file into the dialog's HTML view; if it is missing or cannot be opened, the
 * error text is shown there instead.
 */
#include "changelog.h"

#include "ui_changelog.h"

#include <QFile>
#include <QTextStream>

Changelog::Changelog(QWidget *parent) : QDialog(parent), ui(new Ui::Changelog)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    ui->setupUi(this);
}

Changelog::~Changelog() = default;

QString Changelog::shownHtml() const { return ui->html_TB->toHtml(); }

void Changelog::recieveChangelogFilename(QString filename)
{
    QFile file(filename);
    if (!file.exists()) {
        ui->html_TB->setHtml(QString("Файл %1 отсутствет").arg(filename));
        return;
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ui->html_TB->setHtml(QString("Ошибка открытия файла %1").arg(filename));
        return;
    }
    QTextStream in(&file);
    // Must precede readAll(): without it the text would be decoded with the locale's codec.
    in.setCodec("UTF-8");
    ui->html_TB->setHtml(in.readAll());
}
