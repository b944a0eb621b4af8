#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

// "Журнал работ": the service history as a table (date, device, what was done, versions,
// result), newest first, with a filter; for the chosen run its "Протокол работ" (HTML or PDF)
// and, where it wrote a backup, its folder and its installation, which the window then runs
// through the normal plan, checks and questions (of a run that wrote two, the one the user
// picks).
class HistoryDialog : public QDialog
{
    Q_OBJECT

public:
    HistoryDialog(const QList<QJsonObject> &records, const QStringList &notes,
                  QWidget *parent = nullptr);

    // The backup archive the user chose to install; empty unless the dialog ended that way.
    QString backupToInstall() const { return install_archive; }
    // The record of the row chosen, or an empty object.
    QJsonObject currentRecord() const;
    // Shows only the rows that hold the text (any column, any case).
    void setFilter(const QString &text);
    // Writes the chosen run's report: PDF for a name ending in ".pdf", else HTML. False with
    // the reason shown.
    bool saveReport(const QString &path);
    QTableWidget *table() const { return rows; }

signals:
    void openBackupFolder(const QString &folder);

private:
    void updateButtons();
    // The backup of the chosen row to install; a row with several asks which one.
    void chooseBackupToInstall();
    void chooseReportFile();

    QList<QJsonObject> records; // newest first, as the rows
    QTableWidget *rows = nullptr;
    QLineEdit *filter = nullptr;
    QPushButton *open_folder = nullptr;
    QPushButton *install = nullptr;
    QPushButton *report = nullptr;
    QString install_archive;
};
