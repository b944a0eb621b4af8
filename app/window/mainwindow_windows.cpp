/*
 * Opens the about and changelog windows modally and shows the log and backup folders in the
 * desktop's file manager.
 */
#include "mainwindow.h"

#include "about.h"
#include "changelog.h"
#include "file_log.h"
#include "private_files.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

void MainWindow::showAbout()
{
    testLog("Вывод окна: О программе.");
    about dialog;
    dialog.exec();
}

void MainWindow::on_action_changelog_triggered()
{
    Changelog window;
    connect(this, &MainWindow::sendChangelogFilename, &window,
            &Changelog::recieveChangelogFilename);
    // Sent before exec(), which blocks until the window closes. The direct connection delivers the
    // path at once, so the changelog has its file before it appears.
    emit sendChangelogFilename(QCoreApplication::applicationDirPath() + "/changelog.html");
    window.exec();
}

void MainWindow::on_action_open_log_triggered()
{
    // Without a log object the configured log_path is opened instead.
    const QString folder = global_log ? global_log->get_file_path() : log_path;
    toLog(QString("Открытие папки с файлом лога: %1").arg(folder), true);
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(folder).absoluteFilePath()));
}

void MainWindow::on_action_open_backup_triggered()
{
    toLog(QString("Открытие папки с резервными копиями: %1").arg(backup_path), true);
    // Called before opening, so that the folder is there even if no backup has been made yet.
    make_private_folder(backup_path);
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(backup_path).absoluteFilePath()));
}

