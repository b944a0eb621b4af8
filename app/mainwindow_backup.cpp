#include "mainwindow.h"

#include "backup_archive.h"
#include "uploadqueue.h"

#include <quazip/quazip.h>

#include <QDateTime>

void MainWindow::zip_dir()
{
    const bool written = pack_backup(
        download_path, backup_path, QDateTime::currentDateTime(),
        [this](const QString &msg, bool success) { toLog(msg, success); },
        [this](const QString &msg) { testLog(msg); });
    if (!written) {
        // The jobs after a backup overwrite the device: without an archive the user decides
        // whether they still run. The question removes this job and dispatches the next one.
        continueUpload("Резервная копия не создана.");
        return;
    }
    upload_queue->dequeue();
    uploadQueueNext();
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
