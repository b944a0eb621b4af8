/*
 * Carries out the queue of jobs one at a time. uploadQueueNext is the hub: it looks at the job at
 * the head of the queue, starts the matching step and leaves the job there; when the step is over
 * the job is taken off and uploadQueueNext is called again, until it meets an empty queue and ends
 * the run. planFits and planFromBootloader read and may replace the whole queue, so they belong
 * before the first dispatch. The recorder follows the queue through its signals, and the answerer
 * receives the log lines, messages and outcome.
 */
#include "job_run.h"

#include "backup_staging.h"
#include "config_merge.h"
#include "device_catalog.h"
#include "dfucheckworker.h"
#include "dfuthread.h"
#include "ipcheckworker.h"
#include "job_command.h"
#include "job_run_answerer.h"
#include "package_layout.h"
#include "package_unpack.h"
#include "plan_check.h"
#include "private_files.h"
#include "run_questions.h"
#include "run_record.h"
#include "settings_adapter.h"
#include "uploadqueue.h"
#include "usb_lock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>

JobRun::JobRun(JobRunAnswerer *run_answerer, const QString &temp_folder,
               const QString &backup_folder, QObject *parent)
    : QObject(parent), answerer(run_answerer), temp_path(temp_folder), backup_path(backup_folder)
{
    questions = std::make_unique<RunQuestions>(
        answerer, [this](QuestionKind kind, const QString &text) { noOneToAsk(kind, text); });
    tcp_wait_timer = new QTimer(this);
    // Created without a parent, unlike the timer, so the destructor has to delete it.
    upload_queue = new UploadQueue();
    connect(upload_queue, &UploadQueue::done, this, &JobRun::uploadDone);
    recorder = std::make_unique<RunRecorder>();
    // Removals reach the recorder through these signals, so code that dequeues or clears need not
    // report them itself. A clear is passed on with the cancelled flag as it stands at that
    // moment, so the flag must be set before the queue is cleared.
    connect(upload_queue, &UploadQueue::dequeued, this,
            [this](const Job &job) { recorder->removed(job); });
    connect(upload_queue, &UploadQueue::cleared, this,
            [this](const JobList &jobs) { recorder->cleared(jobs, run.cancelled); });
}

JobRun::~JobRun()
{
    // A running worker finishes its command first (its destructor waits); one never started
    // is released here.
    delete dfu_thread.data();
    // A QThread object must not be destroyed while its thread still runs, so the archive is waited
    // for, however long it takes.
    if (archive_thread) {
        archive_thread->wait();
        delete archive_thread;
    }
    delete upload_queue;
}

void JobRun::setMonitors(DfuCheckWorker *dfu, IpCheckWorker *ip)
{
    // Either pointer may be null, and the users of both test for that. The destructor does not
    // delete them.
    dfu_check_worker = dfu;
    ip_check_worker = ip;
}

void JobRun::toLog(const QString &msg, bool success) { answerer->log(msg, success); }

void JobRun::testLog(const QString &msg) { answerer->diagnostic(msg); }

void JobRun::showMessageBox(const QString &msg)
{
    testLog(msg);
    answerer->inform(msg, false);
}

void JobRun::dfuCheckThreadStart()
{
    if (dfu_check_worker)
        dfu_check_worker->turn_on();
}

void JobRun::dfuCheckThreadStop()
{
    if (dfu_check_worker)
        dfu_check_worker->turn_off();
}

void JobRun::ipCheckThreadStart()
{
    if (ip_check_worker)
        ip_check_worker->turn_on();
}

// Can block the caller: the monitor finishes the probe under way first, and with its defaults that
// is up to 3 attempts of 300 ms, about 0.9 s.
void JobRun::ipCheckThreadStop()
{
    if (ip_check_worker)
        ip_check_worker->turn_off();
}

void JobRun::appendJobs(const JobList &jobs)
{
    for (const auto &job : jobs)
        upload_queue->add(job.first, job.second);
}

void JobRun::add_backup_queue(bool resources_exist)
{
    // The settings are read at each call, so a change of the backup option counts from the next
    // plan on.
    SettingsAdapter settings;
    if (settings.do_backup)
        add_download_queue(resources_exist);
}

void JobRun::add_download_queue(bool resources_exist)
{
    testLog("Add download_queue");
    download_path = download_folder(temp_path);
    // Whatever an earlier run left there must not get into this archive; the folder refused,
    // the backup reports itself as not made, and nothing is downloaded into it.
    backup_refused = !prepare_download_folder(
        download_path, backup_path, QDateTime::currentDateTime(),
        [this](const QString &msg, bool success) { toLog(msg, success); });
    if (backup_refused) {
        upload_queue->add(JobCommand::ZipBackup);
        return;
    }
    appendJobs(download_jobs(download_path, resources_exist));
}

void JobRun::prepare_backup()
{
    // Still empty when the plan was not built by add_download_queue in this object; the folder is
    // then worked out the same way.
    if (download_path.isEmpty())
        download_path = download_folder(temp_path);
    backup_refused =
        !prepare_download_folder(download_path, backup_path, QDateTime::currentDateTime(),
                                 [this](const QString &msg, bool success) { toLog(msg, success); });
    // This job is removed before the loop, which looks at the jobs behind it. After a refusal,
    // prepare_backup, download_ftp_dir, save_settings, zip_backup shrinks to zip_backup; the
    // writes after the archive job stay in the queue.
    upload_queue->dequeue();
    // Nothing is copied into a folder that was refused; its archive job reports the backup as
    // not made.
    while (backup_refused && !upload_queue->isEmpty() &&
           upload_queue->next().first != JobCommand::ZipBackup)
        upload_queue->dequeue();
    uploadQueueNext();
}

bool JobRun::unpackPackage(const QString &archive, QStringList *reasons)
{
    // Every line goes to the log, and also to the caller's list when one is given; reasons may be
    // null.
    auto refuse = [this, reasons](const QString &line) {
        toLog(line);
        if (reasons)
            *reasons << line;
    };
    const UnpackResult unpacked = unpack_package(archive, package_path);
    switch (unpacked.outcome) {
    case UnpackResult::Unpacked:
        // Recorded only on full success, so a refused or partly unpacked archive is never noted as
        // the package of the run.
        recorder->setPackageArchive(QFileInfo(archive).absoluteFilePath());
        return true;
    case UnpackResult::Refused:
        // One line for each offending entry, so the user sees all of them at once.
        for (const QString &name : unpacked.escaping)
            refuse(QString("Архив отклонён: путь \"%1\" ведёт за пределы папки пакета.").arg(name));
        for (const QString &name : unpacked.links)
            refuse(QString("Архив отклонён: элемент \"%1\" является ссылкой.").arg(name));
        break;
    case UnpackResult::Unreadable:
        refuse(QString("Ошибка чтения архива: %1").arg(archive));
        break;
    case UnpackResult::Incomplete:
        refuse(QString("Архив распакован не полностью: %1%2")
                   .arg(archive, unpacked.cause.isEmpty() ? QString() : ": " + unpacked.cause));
        break;
    case UnpackResult::TooLarge:
        // Shifting by 20 divides by 1048576 and rounds down: 5.5 MiB is shown as 5, so the two
        // figures can look equal when the sizes are close.
        refuse(QString("Архив отклонён: распакованные файлы заняли бы %1 МиБ, допустимо %2 МиБ.")
                   .arg(unpacked.announced >> 20)
                   .arg(unpacked.allowed >> 20));
        break;
    case UnpackResult::FolderIsLink:
        refuse(link_refused_message(unpacked.link));
        break;
    }
    // The cases that break out of the switch end here, so each refusal closes with this same line
    // after its own reason.
    refuse("Пакет не может быть установлен.");
    return false;
}

bool JobRun::planFits()
{
    // The memory size is known only when a device has been seen in its boot loader.
    long long flash = known_flash_size;
    // A size reported by the monitor takes precedence over the remembered one, but only while the
    // device is in its boot loader and the size is above zero.
    if (dfu_check_worker && dfu_check_worker->mode() == DFU_MODE_BOOTLOADER &&
        dfu_check_worker->flash_size() > 0)
        flash = dfu_check_worker->flash_size();
    // All three checks run even when the first has found something, and their lines are gathered,
    // so that one attempt shows every reason.
    QStringList refusals =
        plan_image_refusals(upload_queue->all(), package_path, flash, device_types);
    // A name the device cannot take would stop the run halfway, after the writes.
    refusals << plan_name_refusals(upload_queue->all(), package_path);
    // The engine reads the same allow-list beside the program.
    refusals << plan_identity_refusals(
        upload_queue->all(), package_path,
        read_allowed_pairs(QCoreApplication::applicationDirPath() + "/vid_pid_configuration.txt"));
    if (refusals.isEmpty())
        return true;
    for (const QString &reason : refusals)
        toLog(reason);
    const QString last_line = "Установка не начата: устройство не затронуто.";
    toLog(last_line);
    // Copied before the clear, because the record of the refusal needs the jobs that were planned.
    const JobList refused_plan = upload_queue->all();
    upload_queue->clear();
    RunOutcome outcome;
    outcome.end = RunEnd::Refused;
    outcome.failed = refusals;
    outcome.last_line = last_line;
    outcome.backup_folder = backup_path;
    record_refusal(refused_plan, outcome);
    answerer->runEnded(outcome);
    return false;
}

bool JobRun::deviceOnlyInBootloader() const
{
    // Without a USB monitor the mode is unknown and the answer is false, so the plan is not
    // rearranged.
    return dfu_check_worker && dfu_check_worker->mode() == DFU_MODE_BOOTLOADER && !ip_connected;
}

bool JobRun::planFromBootloader()
{
    const JobList plan = upload_queue->all();
    bool left_out = false;
    const JobList jobs = bootloader_first_jobs(plan, &left_out);
    // An equal list means the backup copies no device files; the queue is then left untouched and
    // false tells the caller that nothing changed.
    if (jobs == plan)
        return false;
    upload_queue->clear();
    appendJobs(jobs);
    // Kept beyond this call, as the new queue itself no longer shows that the device's files were
    // meant to be copied.
    files_left_out = left_out;
    if (left_out)
        toLog("Устройство в режиме обновления ПО и не отвечает в сети: файлы и настройки "
              "устройства скопировать нельзя, резервная копия будет содержать только системное "
              "ПО.");
    else
        toLog("Устройство в режиме обновления ПО и не отвечает в сети: сначала выполняется "
              "запись по USB; файлы и настройки устройства будут скопированы в отдельную "
              "резервную копию, когда оно появится в сети, до их записи.",
              true);
    return true;
}

// Called once to start a run and again after each finished or skipped job. A step that neither
// takes its job off nor leads back here would leave the run standing at that job.
void JobRun::uploadQueueNext()
{
    // A cancellation takes effect here, between two steps, and not in the middle of a write.
    if (!cancel_reason.isEmpty())
        stopAfterCurrentStep();
    if (upload_queue->isEmpty())
        prepare_run_end();
    else if (!run.active)
        begin_run();
    // Only the dispatch that meets the empty queue ends the run; the other reports of an empty
    // queue (a failure emptying it) come before the run's last steps.
    if (upload_queue->isEmpty()) {
        if (run.active)
            report_run_end();
        answerer->jobsChanged();
    }
    // A run that uses USB holds its lock from its first job on.
    if (!upload_queue->isEmpty() && run.active && !takeRunUsbLock())
        return;
    // A copy, because some branches take the job off the queue while file_name still refers to its
    // argument. An empty queue gives the word "empty", which leads to the Empty case.
    const Job job = upload_queue->next();
    const QString &file_name = job.second;
    if (!upload_queue->isEmpty())
        recorder->dispatched(job);
    testLog(QString("command: %1, file_name: %2").arg(job.first, file_name));
    // The list holds for one upload only. Without this, names left out of the root upload would
    // also be missing from later uploads.
    ftp_ignore_list.clear();
    answerer->jobsChanged();

    const PackageLayout package(package_path);
    const JobKind kind = job_kind(job.first);
    switch (kind) {
    case JobKind::DownloadDfu:
        onDfuDownload(file_name);
        break;
    case JobKind::UploadDfuDir:
        image_from_package = true;
        // Noted before the write starts, so the run counts the system as erased even if the step
        // fails halfway.
        if (file_name == PackageLayout::SystemAppErase)
            run.system_erased = true;
        dfu_upload(file_name);
        break;
    case JobKind::UploadDfuFile:
        image_from_package = false;
        onDfuUpload(file_name);
        break;
    case JobKind::LeaveDfu:
        // The planner puts leave_dfu before each FTP group, so a plan with boards and settings has
        // at least two. The first brings the device out of DFU mode; a later one that finds no DFU
        // connection is recorded as not needed and skipped.
        if (!dfu_connected) {
            record_not_needed();
            skipJob();
        } else if (leaveNeedless()) {
            testLog("Устройство работает в режиме приложения: выход из режима обновления ПО "
                    "не требуется.");
            record_not_needed();
            skipJob();
        } else {
            leave_dfu();
        }
        break;
    case JobKind::UploadFtp:
        try_files_upload(package.resource(file_name), "");
        break;
    case JobKind::UploadFtpRoot:
        // Has to come after the clear above and before the upload starts.
        ftp_ignore_list = package.rootUploadLeftOut();
        try_files_upload(package.resource(file_name), "/");
        break;
    case JobKind::UploadFtpMerged:
        try_files_upload(merge_output_folder(temp_path) + file_name, "");
        break;
    case JobKind::UploadFtpAppSwErase:
        try_files_upload(package.appEraseFiles(file_name), "");
        break;
    case JobKind::DownloadFtpDir:
        try_files_download();
        break;
    case JobKind::DownloadFileTemp:
        try_download_file(merge_device_folder(temp_path), file_name, "");
        break;
    case JobKind::RemoveSystemEdsFile:
    case JobKind::RemoveAppSwEdsFile: {
        const PackageLayout::EdsFile eds =
            kind == JobKind::RemoveSystemEdsFile ? package.systemEds() : package.appSwEds();
        // The device's file is removed only when the package holds the matching marker file;
        // otherwise the job counts as not needed.
        if (QFile::exists(eds.marker)) {
            try_remove_ftp_file(eds.device, PackageLayout::DeviceWww);
        } else {
            record_not_needed();
            skipJob();
        }
        break;
    }
    case JobKind::MergeFile:
        merge_config_file(file_name); // removes its job and dispatches again itself
        break;
    case JobKind::SaveSettings:
        // A file that is missing or cannot be copied is only logged; the job is taken off either
        // way and the backup goes on.
        for (const QString &name : PackageLayout::settingsFiles())
            copy_settings_to_upload(name);
        skipJob();
        break;
    case JobKind::ZipBackup:
        zip_dir(); // removes its job and dispatches again itself
        break;
    case JobKind::PrepareBackup:
        prepare_backup();
        break;
    case JobKind::UploadSettings:
        try_upload_settings();
        break;
    case JobKind::RestartDevice:
        try_restart_device();
        break;
    case JobKind::UploadWidget:
        // Ends the run here instead of dispatching again: the clear takes this job and any behind
        // it. The outcome is reported before the options are offered again, so the two do not mix.
        upload_queue->clear();
        if (run.active)
            report_run_end();
        answerer->jobsChanged();
        answerer->optionsAgain();
        break;
    case JobKind::Empty:
        // The queue is empty: the run has ended above. (The word stored as a job is none.)
        if (!upload_queue->isEmpty())
            skipJob();
        break;
    case JobKind::Unknown:
        // Dropped without an entry by this branch, and the run goes on with the next job.
        skipJob();
        break;
    }
}

bool JobRun::leaveNeedless() const
{
    // Otherwise the worker judges the mode afresh, under the USB lock.
    return dfu_check_worker && dfu_check_worker->mode() == DFU_MODE_APPLICATION &&
           !run.started_in_bootloader && !run.put_in_bootloader;
}

void JobRun::skipJob()
{
    // The job has to go before the next dispatch, or the same job would be met again without end.
    // Skipped jobs in a row nest one call inside another, one level for each job.
    upload_queue->dequeue();
    uploadQueueNext();
}

void JobRun::uploadDone() { answerer->jobsChanged(); }

void JobRun::dfu_upload(QString dir_name)
{
    const PackageLayout package(package_path);
    const QString folder = package.component(dir_name);
    testLog(QString("Загрузка файла %1").arg(folder));
    // A missing folder and a folder without images both go to continueUpload with the reason as
    // text, and no DFU command is started.
    if (!QDir(folder).exists()) {
        continueUpload(QString("Папка: %1 в архиве не обнаружена.")
                           .arg(PackageLayout::componentInPackage(dir_name)));
        return;
    }
    const QStringList images = package.componentImages(dir_name);
    if (!images.isEmpty()) {
        // One image per component folder: never a second DFU command while one runs.
        if (images.size() > 1)
            toLog(QString("В папке %1 несколько образов, записывается %2")
                      .arg(folder, QFileInfo(images.first()).fileName()),
                  true);
        // Only the first image in the list is written; the warning above names it, and the others
        // are ignored.
        onDfuUpload(images.first());
        return;
    }
    continueUpload("Файл с расширением .dfu или .bin не обнаружен.");
}

void JobRun::copy_settings_to_upload(QString name)
{
    // The settings the backup fetched from the device's root stand where a package keeps them.
    const PackageLayout backup(download_path);
    const QString source = backup.resource(name);
    const QString target = backup.settingsFolder() + name;
    // QFile::copy does not overwrite an existing file, so the old target goes first. This also
    // keeps a stale copy out of the archive when the source turns out to be missing.
    QFile::remove(target);
    QDir().mkpath(backup.settingsFolder());
    if (QFile::exists(source)) {
        toLog(QString("Копирование: %1").arg(name), true);
        if (!QFile::copy(source, target))
            toLog(QString("Не удалось скопировать файл: %1").arg(name));
    } else {
        toLog(QString("Файл: %1. Необнаружен.").arg(name));
    }
}
