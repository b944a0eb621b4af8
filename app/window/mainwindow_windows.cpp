/*
 * Opens the window's side views: the about box, the change log, the history of past work, and the
 * log and backup folders through the desktop. The dialogs are local objects run with exec(), so a
 * handler goes on only after its dialog has closed. The history can lead back to an installation,
 * by handing the chosen backup to installFile().
 */
#include "mainwindow.h"

#include "about.h"
#include "changelog.h"
#include "data_paths.h"
#include "file_log.h"
#include "history_dialog.h"
#include "private_files.h"
#include "service_history.h"
#include "uploadqueue.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace {

// Asks the desktop to open a folder. Its opener may be missing (no file manager, no xdg-open):
// the user is then told so rather than left waiting for a window that never comes.
void open_folder(const QString &folder, MainWindow &window)
{
    const QString path = QFileInfo(folder).absoluteFilePath();
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        window.toLog(QString("Не удалось открыть папку %1: не найдена программа для просмотра "
                             "папок (файловый менеджер). Откройте папку вручную.")
                         .arg(path));
}

} // namespace

void MainWindow::showAbout()
{
    testLog("Вывод окна: О программе.");
    about dialog;
    dialog.exec();
}

void MainWindow::on_action_changelog_triggered()
{
    Changelog window;
    // The file name reaches the change log only through this signal, so the connection must stand
    // before the emit. Both objects live on one thread, so the slot has run before exec() starts.
    connect(this, &MainWindow::sendChangelogFilename, &window,
            &Changelog::recieveChangelogFilename);
    emit sendChangelogFilename(QCoreApplication::applicationDirPath() + "/changelog.html");
    window.exec();
}

void MainWindow::on_action_open_log_triggered()
{
    // Without an open log file the folder in log_path is shown instead.
    const QString folder = global_log ? global_log->get_file_path() : log_path;
    toLog(QString("Открытие папки с файлом лога: %1").arg(folder), true);
    open_folder(folder, *this);
}

void MainWindow::on_action_open_backup_triggered()
{
    toLog(QString("Открытие папки с резервными копиями: %1").arg(backup_path), true);
    // Done before opening, so that there is a folder to show even when no backup has been made
    // yet.
    make_private_folder(backup_path);
    open_folder(backup_path, *this);
}


void MainWindow::on_action_history_triggered()
{
    testLog("Вывод окна: Журнал работ.");
    const HistoryRead read = read_history(history_file_in(get_app_data_path()));
    // A read error is only logged: the dialog still opens with whatever records and notes came
    // back.
    if (!read.error.isEmpty())
        toLog(QString("Журнал работ не прочитан: %1.").arg(read.error));
    HistoryDialog dialog(read.records, read.notes);
    connect(&dialog, &HistoryDialog::openBackupFolder, this, [this](const QString &folder) {
        toLog(QString("Открытие папки резервной копии: %1").arg(folder), true);
        open_folder(folder, *this);
    });
    // Accepting the dialog is not enough on its own; an empty backup path also ends here, or
    // installFile() would take it as a request to ask for a file.
    if (dialog.exec() != QDialog::Accepted || dialog.backupToInstall().isEmpty())
        return;
    // The menu stays open during a run; its installation waits for the run's end.
    if (!jobs()->isEmpty()) {
        toLog("Идёт выполнение операций: установка резервной копии возможна после их "
              "завершения.");
        return;
    }
    installFile(dialog.backupToInstall());
}
