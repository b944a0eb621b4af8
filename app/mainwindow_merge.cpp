/*
 * Connects the configuration merge helpers to the window: their messages, comparisons, merge runs
 * and failure notes come back through MainWindow methods. merge_config_file runs one merge step
 * against the queue and then lets the queue continue.
 */
#include "mainwindow.h"

#include "config_merge.h"
#include "mergesettingswid.h"
#include "questions.h"
#include "settings_adapter.h"
#include "uploadqueue.h"

namespace {

// The callbacks hold the bare window pointer, so the returned object must not outlive the window.
MergeOutput merge_output_of(MainWindow *w)
{
    return {[w](const QString &msg) { w->testLog(msg); },
            [w](const QString &msg, bool success) { w->toLog(msg, success); },
            [w](const QString &msg) { w->showMessageBox(msg); }};
}

} // namespace

bool MainWindow::is_files_equal(QString archive_full_name, QString device_full_name)
{
    return config_files_equal(archive_full_name, device_full_name, merge_output_of(this));
}

int MainWindow::merge_file(QString archive_file_path, QString device_file_path,
                           QString output_file_path)
{
    SettingsAdapter settings;
    // The user's own command is taken only when merge_user is set; the program's result is
    // returned unchanged.
    const QString command =
        settings.merge_user ? settings.merge_command_user : settings.merge_command_default;
    return run_merge_program(command, archive_file_path, device_file_path, output_file_path,
                             merge_output_of(this));
}

void MainWindow::merge_config_file(QString file_name)
{
    MergeStepHooks hooks;
    hooks.out = merge_output_of(this);
    // Routed through the member functions, so comparison and merging inside the step use the same
    // output callbacks and command choice as direct calls.
    hooks.files_equal = [this](const QString &archive, const QString &device) {
        return is_files_equal(archive, device);
    };
    hooks.merge = [this](const QString &archive, const QString &device, const QString &output) {
        return merge_file(archive, device, output);
    };
    hooks.failed = [this](const QString &what) { note_problem(what); };
    MessageBoxQuestions questions;
    // The hooks keep only a pointer, so this local object has to live until the step returns.
    hooks.questions = &questions;
    merge_config_file_step(*upload_queue, package_path, temp_path, file_name, hooks);
    // An upload job the step put at the front runs right away.
    uploadQueueNext();
}

void MainWindow::on_action_merge_settings_triggered()
{
    mergesettings dialog;
    dialog.exec();
}
