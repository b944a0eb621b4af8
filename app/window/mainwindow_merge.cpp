/*
 * Leaves comparing and merging of configuration files to the JobRun and returns its results
 * unchanged, while the menu action opens the merge dialog modally without involving the run.
 */
#include "mainwindow.h"

#include "job_run.h"
#include "mergesettingswid.h"

bool MainWindow::is_files_equal(QString archive_full_name, QString device_full_name)
{
    return job_run->is_files_equal(archive_full_name, device_full_name);
}

int MainWindow::merge_file(QString archive_file_path, QString device_file_path,
                           QString output_file_path)
{
    return job_run->merge_file(archive_file_path, device_file_path, output_file_path);
}

void MainWindow::merge_config_file(QString file_name) { job_run->merge_config_file(file_name); }

void MainWindow::on_action_merge_settings_triggered()
{
    mergesettings dialog;
    dialog.exec();
}
