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
        if (installation_follows()) {
            // The jobs after a backup overwrite the device: without an archive the user decides
            // whether they still run. The question removes this job and dispatches the next one.
            continueUpload("Резервная копия не создана.");
            return;
        }
        // A backup alone: nothing to go on with, nothing to ask.
        toLog("Резервная копия не создана.");
        note_problem("резервная копия не создана");
        upload_queue->clear();
        uploadQueueNext();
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

bool MainWindow::installation_follows() const
{
    const auto jobs = upload_queue->all();
    for (int i = 1; i < jobs.size(); ++i)
        if (jobs[i].first != "leave_dfu" && jobs[i].first != "upload_widget")
            return true;
    return false;
}
