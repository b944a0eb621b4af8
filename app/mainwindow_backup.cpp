#include "mainwindow.h"

#include "backup_archive.h"
#include "uploadqueue.h"
#include "ui_mainwindow.h"

#include <quazip/quazip.h>

#include <QDateTime>
#include <QThread>

void MainWindow::zip_dir()
{
    if (archiveRunning())
        return;
    if (backup_refused) {
        backup_refused = false;
        backupNotWritten();
        return;
    }
    const QString download = download_path;
    const QString backups = backup_path;
    const QDateTime when = QDateTime::currentDateTime();
    // toLog and testLog hand their window part to this thread themselves.
    const ArchiveLog log = [this](const QString &msg, bool success) { toLog(msg, success); };
    const auto test_log = [this](const QString &msg) { testLog(msg); };
    const ArchiveProgress progress = [this](int percent) {
        QMetaObject::invokeMethod(this, "showArchiveProgress", Qt::QueuedConnection,
                                  Q_ARG(int, percent));
    };
    archive_written = false;
    // A large archive takes seconds to write: the window keeps painting meanwhile. The job
    // stays at the front of the queue until the worker has ended.
    archive_thread = QThread::create([=] {
        archive_written = pack_backup(download, backups, when, log, test_log, progress);
    });
    connect(archive_thread, &QThread::finished, this, &MainWindow::archiveEnded);
    showArchiveProgress(0);
    ui->progressBar->show();
    ui->progressBarLabel->show();
    archive_thread->start();
}

void MainWindow::showArchiveProgress(int percent)
{
    if (!archiveRunning())
        return;
    ui->progressBarLabel->setText(QString("Архивирование... %1%").arg(percent));
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(percent);
}

void MainWindow::archiveEnded()
{
    archive_thread->wait();
    delete archive_thread;
    archive_thread = nullptr;
    ui->progressBar->hide();
    ui->progressBarLabel->hide();
    if (endRunIfLeaving())
        return;
    if (!archive_written) {
        backupNotWritten();
        return;
    }
    upload_queue->dequeue();
    uploadQueueNext();
}

void MainWindow::backupNotWritten()
{
    if (installation_follows()) {
        // The jobs after a backup overwrite the device: without an archive the user decides
        // whether they still run ("Нет" by default). The question removes this job and
        // dispatches the next one.
        continueUpload("Резервная копия не создана.");
        return;
    }
    // A backup alone: nothing to go on with, nothing to ask.
    toLog("Резервная копия не создана.");
    note_problem("резервная копия не создана");
    upload_queue->clear();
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
