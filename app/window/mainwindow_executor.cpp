/*
 * Forwards the queue, upload, download and file-removal steps unchanged to the JobRun, so the
 * state of a run is neither kept nor checked here. The button handlers enter through
 * uploadQueueNext() once their jobs are in the run's queue; calling it earlier would start the run
 * without them.
 */
#include "mainwindow.h"

#include "job_run.h"

// The job executor is the JobRun; the window's slots of its steps call it.

void MainWindow::uploadQueueNext() { job_run->uploadQueueNext(); }

void MainWindow::uploadDone() { job_run->uploadDone(); }

void MainWindow::reUpload(QString message_) { job_run->reUpload(message_); }

void MainWindow::continueUpload(QString message_) { job_run->continueUpload(message_); }

void MainWindow::dfu_upload(QString dir_name) { job_run->dfu_upload(dir_name); }

void MainWindow::copy_settings_to_upload(QString name) { job_run->copy_settings_to_upload(name); }

void MainWindow::try_files_upload(QString full_name, QString FTP_path)
{
    job_run->try_files_upload(full_name, FTP_path);
}

void MainWindow::try_files_download() { job_run->try_files_download(); }

void MainWindow::try_download_file(QString resources_path, QString file_name, QString FTP_path)
{
    job_run->try_download_file(resources_path, file_name, FTP_path);
}

void MainWindow::try_remove_ftp_file(QString file_name, QString FTP_path)
{
    job_run->try_remove_ftp_file(file_name, FTP_path);
}
