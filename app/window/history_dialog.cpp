#include "history_dialog.h"

#include "report_pdf.h"
#include "service_history.h"
#include "service_report.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

enum Column
{
    DateColumn,
    DeviceColumn,
    WhatColumn,
    VersionsColumn,
    ResultColumn,
    ColumnCount
};

} // namespace

HistoryDialog::HistoryDialog(const QList<QJsonObject> &all, const QStringList &notes,
                             QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle("Журнал работ");
    for (auto it = all.crbegin(); it != all.crend(); ++it)
        records << *it;

    auto *layout = new QVBoxLayout(this);
    filter = new QLineEdit(this);
    filter->setObjectName("history_filter_LE");
    filter->setPlaceholderText("Фильтр: устройство, дата, работа, версия или результат");
    filter->setClearButtonEnabled(true);
    layout->addWidget(filter);

    rows = new QTableWidget(records.size(), ColumnCount, this);
    rows->setObjectName("history_TW");
    rows->setHorizontalHeaderLabels({"Дата", "Устройство", "Что сделано", "Версии", "Результат"});
    rows->setSelectionBehavior(QAbstractItemView::SelectRows);
    rows->setSelectionMode(QAbstractItemView::SingleSelection);
    rows->setEditTriggers(QAbstractItemView::NoEditTriggers);
    rows->setWordWrap(true);
    rows->verticalHeader()->hide();
    for (int i = 0; i < records.size(); ++i) {
        const QJsonObject &r = records[i];
        const QString texts[ColumnCount] = {history_date(r), history_device(r), history_what(r),
                                            history_versions(r), history_result(r)};
        for (int c = 0; c < ColumnCount; ++c) {
            auto *item = new QTableWidgetItem(texts[c]);
            item->setToolTip(texts[c]);
            // Why a run did not go as planned, said where its result is.
            const QString last_line = r["last_line"].toString();
            if (c == ResultColumn && r["outcome"].toString() != "done" && !last_line.isEmpty())
                item->setToolTip(texts[c] + "\n" + last_line);
            if (c == ResultColumn && r["outcome"].toString() != "done")
                item->setForeground(Qt::red);
            rows->setItem(i, c, item);
        }
    }
    rows->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    rows->horizontalHeader()->setStretchLastSection(true);
    rows->setColumnWidth(DateColumn, 135);
    rows->setColumnWidth(DeviceColumn, 230);
    rows->setColumnWidth(WhatColumn, 300);
    rows->setColumnWidth(VersionsColumn, 150);
    rows->resizeRowsToContents();
    layout->addWidget(rows, 1);

    if (records.isEmpty()) {
        auto *empty = new QLabel("Журнал работ пуст: записи появятся после первой установки, "
                                 "резервного копирования или стирания.",
                                 this);
        empty->setWordWrap(true);
        layout->addWidget(empty);
    }
    for (const QString &note : notes) {
        auto *line = new QLabel(note, this);
        line->setStyleSheet("color: red;");
        line->setWordWrap(true);
        layout->addWidget(line);
    }

    auto *buttons = new QHBoxLayout;
    open_folder = new QPushButton("Открыть папку резервной копии", this);
    install = new QPushButton("Установить эту резервную копию", this);
    report = new QPushButton("Протокол работ", this);
    auto *close = new QPushButton("Закрыть", this);
    open_folder->setObjectName("history_open_folder_B");
    install->setObjectName("history_install_B");
    report->setObjectName("history_report_B");
    buttons->addWidget(open_folder);
    buttons->addWidget(install);
    buttons->addWidget(report);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(filter, &QLineEdit::textChanged, this, &HistoryDialog::setFilter);
    connect(rows, &QTableWidget::itemSelectionChanged, this, &HistoryDialog::updateButtons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(open_folder, &QPushButton::clicked, this, [this] {
        emit openBackupFolder(QFileInfo(history_backup(currentRecord())).absolutePath());
    });
    connect(install, &QPushButton::clicked, this, &HistoryDialog::chooseBackupToInstall);
    connect(report, &QPushButton::clicked, this, &HistoryDialog::chooseReportFile);
    if (!records.isEmpty())
        rows->selectRow(0);
    updateButtons();
    resize(1000, 460);
}

QJsonObject HistoryDialog::currentRecord() const
{
    const int row = rows->currentRow();
    if (row < 0 || row >= records.size() || rows->isRowHidden(row) ||
        !rows->selectionModel()->isRowSelected(row, QModelIndex()))
        return QJsonObject();
    return records[row];
}

void HistoryDialog::setFilter(const QString &text)
{
    if (filter->text() != text)
        filter->setText(text); // comes back here through textChanged
    const QString wanted = text.trimmed();
    for (int row = 0; row < rows->rowCount(); ++row) {
        bool shown = wanted.isEmpty();
        for (int c = 0; c < ColumnCount && !shown; ++c)
            shown = rows->item(row, c)->text().contains(wanted, Qt::CaseInsensitive);
        rows->setRowHidden(row, !shown);
    }
    if (rows->currentRow() >= 0 && rows->isRowHidden(rows->currentRow()))
        rows->clearSelection();
    updateButtons();
}

void HistoryDialog::updateButtons()
{
    const QJsonObject r = currentRecord();
    const QString archive = history_backup(r);
    report->setEnabled(!r.isEmpty());
    open_folder->setEnabled(!archive.isEmpty() && QFileInfo(archive).absoluteDir().exists());
    const QList<HistoryBackup> backups = history_backups(r);
    QStringList named;
    bool any = false;
    for (const HistoryBackup &b : backups) {
        any = any || b.exists;
        named << QString("%1: %2").arg(b.name, history_backup_contents(b));
    }
    install->setEnabled(any);
    install->setToolTip(backups.isEmpty() ? QString()
                        : backups.size() > 1 ? "Резервные копии этой работы:\n" + named.join("\n")
                        : !any ? "Файл резервной копии не найден: " + archive
                               : QString());
}

void HistoryDialog::chooseBackupToInstall()
{
    QList<HistoryBackup> present;
    for (const HistoryBackup &b : history_backups(currentRecord()))
        if (b.exists)
            present << b;
    if (present.isEmpty())
        return;
    if (present.size() == 1) {
        install_archive = present[0].path;
        accept();
        return;
    }
    // A run begun in the boot loader wrote the system software and the files apart: the user
    // says which of them to install, the system software offered first.
    QStringList lines;
    for (const HistoryBackup &b : present)
        lines << QString("• %1: %2").arg(history_backup_contents(b), b.name);
    QMessageBox box(QMessageBox::Question, "Установить резервную копию",
                    QString("Эта работа записала несколько резервных копий:\n%1\n\nКакую из "
                            "них установить?")
                        .arg(lines.join('\n')),
                    QMessageBox::NoButton, this);
    QList<QAbstractButton *> choices;
    QPushButton *preferred = nullptr;
    for (const HistoryBackup &b : present) {
        const QString contents = history_backup_contents(b);
        int same = 0;
        for (const HistoryBackup &other : present)
            same += history_backup_contents(other) == contents ? 1 : 0;
        QPushButton *button = box.addButton(same > 1 ? QString("Установить: %1").arg(b.name)
                                                     : QString("Установить: %1").arg(contents),
                                            QMessageBox::AcceptRole);
        if (!preferred && b.system)
            preferred = button;
        choices << button;
    }
    QPushButton *cancel = box.addButton("Отмена", QMessageBox::RejectRole);
    box.setDefaultButton(preferred ? preferred : cancel);
    box.setEscapeButton(cancel);
    box.exec();
    const int chosen = choices.indexOf(box.clickedButton());
    if (chosen < 0)
        return;
    install_archive = present[chosen].path;
    accept();
}

bool HistoryDialog::saveReport(const QString &path)
{
    const QJsonObject r = currentRecord();
    if (r.isEmpty())
        return false;
    const QString html = service_report_html(r);
    QString error;
    const bool ok = path.endsWith(".pdf", Qt::CaseInsensitive)
                        ? write_report_pdf(html, path, "Протокол работ", &error)
                        : write_report_html(html, path, &error);
    if (!ok)
        QMessageBox::warning(this, "Протокол работ",
                             QString("Протокол работ не сохранён: %1.").arg(error));
    return ok;
}

void HistoryDialog::chooseReportFile()
{
    const QJsonObject r = currentRecord();
    if (r.isEmpty())
        return;
    QString selected;
    QString path = QFileDialog::getSaveFileName(
        this, "Сохранить протокол работ",
        QString("protokol_rabot_%1.pdf").arg(r["id"].toString()),
        "Документ PDF (*.pdf);;Страница HTML (*.html)", &selected);
    if (path.isEmpty())
        return;
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != "pdf" && suffix != "html" && suffix != "htm")
        path += selected.contains("html") ? ".html" : ".pdf";
    saveReport(path);
}
