/*
 * Ties settings merging to the window: merge_file() gives run_merge_in_force() outlets for
 * diagnostics, log lines and message boxes and returns its result, while the menu action just
 * opens the merge dialog.
 */
#include "mainwindow.h"

#include "config_merge.h"
#include "mergesettingswid.h"

int MainWindow::merge_file(QString archive_file_path, QString device_file_path,
                           QString output_file_path)
{
    const MergeOutput out{[this](const QString &msg) { testLog(msg); },
                          [this](const QString &msg, bool success) { toLog(msg, success); },
                          [this](const QString &msg) {
                              testLog(msg);
                              inform(msg, false);
                          }};
    return run_merge_in_force(archive_file_path, device_file_path, output_file_path, out);
}

void MainWindow::on_action_merge_settings_triggered()
{
    mergesettings dialog;
    dialog.exec();
}
