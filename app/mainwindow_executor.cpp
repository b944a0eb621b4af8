/*
 * Works through upload_queue one job at a time. uploadQueueNext() looks at the front job and
 * starts its operation; the job stays queued until the end of that operation removes it and
 * dispatches again, so leaving out either step repeats the job or stalls the run. A failure that
 * needs the user goes through reUpload(), which can repeat the job, or continueUpload(), which
 * drops it first. The run object gathers problems and device state until report_run_end() clears
 * it.
 */
#include "mainwindow.h"

#include "job_planner.h"
#include "questions.h"
#include "dfucheckworker.h"
#include "settings_adapter.h"
#include "uploadqueue.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QFile>

// Host and boot loader mode are taken once, at the start. startDfuCommand() later uses that mode
// to tell whether the run itself put the device there; without a monitor the device counts as not
// in its boot loader.
void MainWindow::begin_run()
{
    run = RunState();
    run.active = true;
    run.host = SettingsAdapter().FTP_host;
    run.started_in_bootloader = dfu_check_worker && dfu_check_worker->mode() == DFU_MODE_BOOTLOADER;
}

// Outside a run nothing is kept. A text already listed is not added again, so a job that fails the
// same way on three tries appears once in the closing message.
void MainWindow::note_problem(const QString &what)
{
    if (run.active && !run.problems.contains(what))
        run.problems << what;
}

QString MainWindow::run_host() const
{
    return run.active && !run.host.isEmpty() ? run.host : SettingsAdapter().FTP_host;
}

void MainWindow::prepare_run_end()
{
    // The device must not stay in its boot loader because of this run, unless a write of it
    // failed there: then it waits for the write to be repeated.
    if (!run.active || !run.put_in_bootloader || run.final_leave_queued || !dfu_connected)
        return;
    // Set before either outcome. If the leave step fails, put_in_bootloader stays true, and
    // without this flag each empty queue would add another leave_dfu.
    run.final_leave_queued = true;
    if (run.write_failed) {
        toLog("Устройство оставлено в режиме обновления ПО: системное ПО записано не полностью.");
        return;
    }
    toLog("Возврат устройства из режима обновления ПО.", true);
    upload_queue->add("leave_dfu");
}

void MainWindow::report_run_end()
{
    if (run.problems.isEmpty())
        toLog("Загрузка завершена.", true);
    else
        toLog(QString("Загрузка завершена с ошибками: %1.").arg(run.problems.join("; ")));
    run = RunState();
    apply_pending_host();
}

void MainWindow::uploadQueueNext()
{
    if (upload_queue->isEmpty())
        prepare_run_end();
    else if (!run.active)
        begin_run();
    // Only the dispatch that meets the empty queue ends the run; the other reports of an empty
    // queue (a failure emptying it) come before the run's last steps.
    run_end_due = upload_queue->isEmpty();
    // next() leaves the job in the queue. The pair is a copy, so command and file_name stay valid
    // when a handler below removes the job or dispatches the next one from inside this call.
    const QPair<QString, QString> job = upload_queue->next();
    run_end_due = false;
    const QString &command = job.first;
    const QString &file_name = job.second;
    testLog(QString("command: %1, file_name: %2").arg(command, file_name));
    // FTP_upload() hands this list to its session. It is emptied for each job, so the names held
    // back by upload_FTP_root do not carry over to a later upload.
    ftp_ignore_list.clear();
    setEnableUploadDownloadButtons();

    if (command == "download_dfu") {
        onDfuDownload(file_name);
    } else if (command == "upload_dfu_dir") {
        image_from_package = true;
        if (file_name == "system_app_erase")
            run.system_erased = true;
        dfu_upload(file_name);
    } else if (command == "upload_dfu_file") {
        image_from_package = false;
        onDfuUpload(file_name);
    } else if (command == "leave_dfu") {
        if (dfu_connected)
            leave_dfu();
        else
            skipJob();
    } else if (command == "upload_FTP") {
        try_files_upload(package_path + "resources/" + file_name, "");
    } else if (command == "upload_FTP_root") {
        ftp_ignore_list = QStringList{"settings1.bin", "settings2.bin", "events"};
        ftp_ignore_list << ::search_cfg_files(package_path);
        try_files_upload(package_path + "resources/" + file_name, "/");
    } else if (command == "upload_FTP_merged") {
        try_files_upload(temp_path + "output/" + file_name, "");
    } else if (command == "upload_FTP_app_sw_erase") {
        try_files_upload(package_path + "firmware/user_app_erase/" + file_name, "");
    } else if (command == "download_ftp_dir") {
        try_files_download();
    } else if (command == "download_file_temp") {
        try_download_file(temp_path + "device/", file_name, "");
    } else if (command == "remove_system_eds_file") {
        // The file looked for and the file removed differ: system_od.eds.gz leaves the device only
        // when the package brings eds_json.js.gz. Otherwise the device keeps its file.
        if (QFile::exists(package_path + "resources/www/" + "eds_json.js.gz"))
            try_remove_ftp_file("system_od.eds.gz", "www");
        else
            skipJob();
    } else if (command == "remove_app_sw_eds_file") {
        if (QFile::exists(package_path + "resources/www/" + "app_sw_eds_json.js.gz"))
            try_remove_ftp_file("app_sw_od.eds.gz", "www");
        else
            skipJob();
    } else if (command == "merge_file") {
        merge_config_file(file_name); // removes its job and dispatches again itself
    } else if (command == "save_settings") {
        copy_settings_to_upload("settings1.bin");
        copy_settings_to_upload("settings2.bin");
        skipJob();
    } else if (command == "zip_backup") {
        zip_dir(); // removes its job and dispatches again itself
    } else if (command == "upload_settings") {
        try_upload_settings();
    } else if (command == "restart_device") {
        try_restart_device();
    } else if (command == "upload_widget") {
        // Jobs queued behind this one are dropped. run_end_due is already false here, so
        // uploadDone() would not close the run: it is reported directly, before the widget upload
        // starts.
        upload_queue->clear();
        if (run.active)
            report_run_end();
        setEnableUploadDownloadButtons();
        uploadWidgetExec();
    } else if (command == "empty") {
        upload_queue->dequeue();
    } else {
        skipJob();
    }
}

void MainWindow::skipJob()
{
    upload_queue->dequeue();
    uploadQueueNext();
}

// uploadQueueNext() raises run_end_due only around next(): a call from there closes the run, a
// call at another moment just refreshes the buttons.
void MainWindow::uploadDone()
{
    if (run_end_due && run.active)
        report_run_end();
    setEnableUploadDownloadButtons();
}

void MainWindow::reUpload(QString message_)
{
    testLog(QString("Выбор действия: %1").arg(message_));
    enum { Retry, Skip, Cancel };
    const int answer = ask_choice("Выбор действия.", message_,
                                  {{"Повторить", QMessageBox::AcceptRole},
                                   {"Пропустить", QMessageBox::AcceptRole},
                                   {"Отмена", QMessageBox::RejectRole}},
                                  Cancel);
    const QString what = upload_queue->isEmpty() ? QString() : job_title(upload_queue->next());
    if (answer == Retry) {
        toLog("Повторная попытка операции пользователем.", true);
    } else if (answer == Skip) {
        toLog("Пропуск операции пользователем.", true);
        note_problem(what + " (пропущено)");
        upload_queue->dequeue();
    } else {
        toLog("Отмена операции пользователем.");
        note_problem(what + " (отменено пользователем)");
        upload_queue->clear();
    }
    // All three answers end here: after Retry the same job is still in front and starts again,
    // after Skip the following one does, after Cancel the empty queue leads to the run's last
    // steps.
    uploadQueueNext();
}

void MainWindow::continueUpload(QString message_)
{
    QString failed = message_;
    // report_run_end() adds its own full stop: "Резервная копия не создана." is noted without the
    // dot, so the report does not end in two.
    if (failed.endsWith('.'))
        failed.chop(1);
    note_problem(failed);
    upload_queue->dequeue();
    if (!upload_queue->isEmpty()) {
        const QString question = message_ + " Продолжить загруку компонентов?";
        testLog(question);
        if (ask_attention_question("Ошибка установки.", question, false)) {
            testLog("Выбрано: Да");
        } else {
            testLog("Выбрано: Нет");
            note_problem("установка прервана пользователем");
            upload_queue->clear();
        }
    } else {
        testLog(message_);
        showMessageBox(message_);
    }
    uploadQueueNext();
}

void MainWindow::dfu_upload(QString dir_name)
{
    const QString folder = package_path + "/firmware/" + dir_name + "/";
    testLog(QString("Загрузка файла %1").arg(folder));
    QDir dir(folder);
    if (!dir.exists()) {
        continueUpload(QString("Папка: /firmware/%1/ в архиве не обнаружена.").arg(dir_name));
        return;
    }
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                          QDir::DirsFirst | QDir::Name);
    QStringList images;
    // The suffix test is case-sensitive: app.bin counts, app.BIN does not. Entries come sorted by
    // name, so of a.bin and b.dfu the first, a.bin, is written.
    for (const QFileInfo &entry : entries)
        if (entry.isFile() && (entry.suffix() == "dfu" || entry.suffix() == "bin"))
            images << entry.absoluteFilePath();
    if (!images.isEmpty()) {
        // One image per component folder: never a second DFU command while one runs.
        if (images.size() > 1)
            toLog(QString("В папке %1 несколько образов, записывается %2")
                      .arg(folder, QFileInfo(images.first()).fileName()),
                  true);
        onDfuUpload(images.first());
        return;
    }
    continueUpload("Файл с расширением .dfu или .bin не обнаружен.");
}

void MainWindow::copy_settings_to_upload(QString name)
{
    const QString source = download_path + "/resources/" + name;
    const QString target = download_path + "/resources/upload/" + name;
    // QFile::copy() does not overwrite, so the old copy goes first. It goes even when the source
    // is missing: a stale copy then cannot be taken for the current settings.
    QFile::remove(target);
    QDir().mkpath(download_path + "/resources/upload/");
    if (QFile::exists(source)) {
        toLog(QString("Копирование: %1").arg(name), true);
        if (!QFile::copy(source, target))
            toLog(QString("Не удалось скопировать файл: %1").arg(name));
    } else {
        toLog(QString("Файл: %1. Необнаружен.").arg(name));
    }
}
