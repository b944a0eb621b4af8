/*
 * Hands backup archiving to the JobRun and to the free zip functions, giving the latter a callback
 * that puts their messages, with the success flag, into the window's log.
 */
#include "mainwindow.h"

#include "backup_archive.h"
#include "job_run.h"

#include <quazip/quazip.h>

void MainWindow::zip_dir() { job_run->zip_dir(); }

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
