#include "mainwindow.h"

#include "backup_archive.h"
#include "uploadqueue.h"

#include <quazip/quazip.h>

#include <QDateTime>

void MainWindow::zip_dir()
{
    pack_backup(
        download_path, backup_path, QDateTime::currentDateTime(),
        [this](const QString &msg, bool success) { toLog(msg, success); },
        [this](const QString &msg) { testLog(msg); });
    upload_queue->dequeue();
}

bool MainWindow::createZipArchive(QString folderPath, QString zipFilePath)
{
    return create_zip_archive(folderPath, zipFilePath,
                              [this](const QString &msg, bool success) { toLog(msg, success); });
}

bool MainWindow::addFolderToZip(QuaZip &zip, QDir dir, QString baseFolderPath)
{
    return add_folder_to_zip(zip, dir, baseFolderPath,
                             [this](const QString &msg, bool success) { toLog(msg, success); });
}
