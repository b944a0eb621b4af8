/*
 * Forwards FTP requests, connection control and the reports about running commands to the JobRun,
 * which holds the session. The methods return nothing, so a caller can't learn the outcome from
 * the call itself: errors and their texts come back separately, through FTPcommandDone(),
 * FTPcommandFinished() and FTPaborted(). Code that depends on a finished transfer therefore
 * belongs in the run's handling of these reports, not after the request.
 */
#include "mainwindow.h"

#include "job_run.h"

// One FTP session per FTP job, run by the JobRun.

void MainWindow::FTP_upload(QString full_name, QString FTP_path)
{
    job_run->FTP_upload(full_name, FTP_path);
}

void MainWindow::FTP_download() { job_run->FTP_download(); }

void MainWindow::FTP_download_file(QString resources_path, QString file_name, QString FTP_path)
{
    job_run->FTP_download_file(resources_path, file_name, FTP_path);
}

void MainWindow::FTP_remove_file(QString file_name, QString FTP_path)
{
    job_run->FTP_remove_file(file_name, FTP_path);
}

void MainWindow::ftp_init() { job_run->ftp_init(); }

void MainWindow::ftp_connect() { job_run->ftp_connect(); }

void MainWindow::ftp_connect_timeout() { job_run->ftp_connect_timeout(); }

void MainWindow::ftp_close() { job_run->ftp_close(); }

void MainWindow::FTPaborted(QString message) { job_run->FTPaborted(message); }

void MainWindow::FTPcommandDone(bool error, QString error_message)
{
    job_run->FTPcommandDone(error, error_message);
}

void MainWindow::FTPcommandStarted(int id) { job_run->FTPcommandStarted(id); }

void MainWindow::FTPcommandFinished(int id, bool error, QString error_message, QString file_name)
{
    job_run->FTPcommandFinished(id, error, error_message, file_name);
}

void MainWindow::FTPstateChanged(int state) { job_run->FTPstateChanged(state); }

void MainWindow::FTPcommandProgress(qint64 readBytes, qint64 totalBytes)
{
    job_run->FTPcommandProgress(readBytes, totalBytes);
}
