#include "mainwindow.h"

#include "job_run.h"

// HTTP commands to the device and the wait for it on the network are steps of the JobRun.

void MainWindow::set_od_data(QString get_string) { job_run->set_od_data(get_string); }

void MainWindow::try_upload_settings() { job_run->try_upload_settings(); }

void MainWindow::try_restart_device() { job_run->try_restart_device(); }

void MainWindow::tcp_connection_wait() { job_run->tcp_connection_wait(); }

void MainWindow::tcp_connect_TimerTick() { job_run->tcp_connect_TimerTick(); }

void MainWindow::tcp_connect_TimerStop() { job_run->tcp_connect_TimerStop(); }
