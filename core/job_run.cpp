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
    upload_queue = new UploadQueue();
    connect(upload_queue, &UploadQueue::done, this, &JobRun::uploadDone);
}

JobRun::~JobRun()
{
    // A running worker finishes its command first (its destructor waits); one never started
    // is released here.
    delete dfu_thread.data();
    if (archive_thread) {
        archive_thread->wait();
        delete archive_thread;
    }
    delete upload_queue;
}

void JobRun::setMonitors(DfuCheckWorker *dfu, IpCheckWorker *ip)
{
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
    if (download_path.isEmpty())
        download_path = download_folder(temp_path);
    backup_refused =
        !prepare_download_folder(download_path, backup_path, QDateTime::currentDateTime(),
                                 [this](const QString &msg, bool success) { toLog(msg, success); });
    upload_queue->dequeue();
    // Nothing is copied into a folder that was refused; its archive job reports the backup as
    // not made.
    while (backup_refused && !upload_queue->isEmpty() &&
           upload_queue->next().first != JobCommand::ZipBackup)
        upload_queue->dequeue();
    uploadQueueNext();
}

bool JobRun::unpackPackage(const QString &archive)
{
    const UnpackResult unpacked = unpack_package(archive, package_path);
    switch (unpacked.outcome) {
    case UnpackResult::Unpacked:
        return true;
    case UnpackResult::Refused:
        for (const QString &name : unpacked.escaping)
            toLog(QString("Архив отклонён: путь \"%1\" ведёт за пределы папки пакета.").arg(name));
        for (const QString &name : unpacked.links)
            toLog(QString("Архив отклонён: элемент \"%1\" является ссылкой.").arg(name));
        break;
    case UnpackResult::Unreadable:
        toLog(QString("Ошибка чтения архива: %1").arg(archive));
        break;
    case UnpackResult::Incomplete:
        toLog(QString("Архив распакован не полностью: %1%2")
                  .arg(archive, unpacked.cause.isEmpty() ? QString() : ": " + unpacked.cause));
        break;
    case UnpackResult::TooLarge:
        toLog(QString("Архив отклонён: распакованные файлы заняли бы %1 МиБ, допустимо %2 МиБ.")
                  .arg(unpacked.announced >> 20)
                  .arg(unpacked.allowed >> 20));
        break;
    case UnpackResult::FolderIsLink:
        toLog(link_refused_message(unpacked.link));
        break;
    }
    toLog("Пакет не может быть установлен.");
    return false;
}

bool JobRun::planFits()
{
    // The memory size is known only when a device has been seen in its boot loader.
    long long flash = known_flash_size;
    if (dfu_check_worker && dfu_check_worker->mode() == DFU_MODE_BOOTLOADER &&
        dfu_check_worker->flash_size() > 0)
        flash = dfu_check_worker->flash_size();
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
    upload_queue->clear();
    RunOutcome outcome;
    outcome.end = RunEnd::Refused;
    outcome.failed = refusals;
    outcome.last_line = last_line;
    outcome.backup_folder = backup_path;
    answerer->runEnded(outcome);
    return false;
}

bool JobRun::deviceOnlyInBootloader() const
{
    return dfu_check_worker && dfu_check_worker->mode() == DFU_MODE_BOOTLOADER && !ip_connected;
}

bool JobRun::planFromBootloader()
{
    const JobList plan = upload_queue->all();
    bool left_out = false;
    const JobList jobs = bootloader_first_jobs(plan, &left_out);
    if (jobs == plan)
        return false;
    upload_queue->clear();
    appendJobs(jobs);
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

bool JobRun::deferLeave()
{
    if (dfuCommandRunning()) {
        // Cutting a flash write off would leave the device half-written.
        leave_asked = true;
        toLog("Идёт операция с устройством по USB: программа закроется после её завершения.");
        return true;
    }
    if (archiveRunning()) {
        // An archive cut off would lose the backup.
        leave_asked = true;
        toLog("Идёт архивирование резервной копии: программа закроется после его завершения.");
        return true;
    }
    return false;
}

bool JobRun::endRunIfLeaving()
{
    if (!leave_asked)
        return false;
    upload_queue->clear();
    uploadQueueNext();
    leave_asked = false;
    answerer->leaveNow();
    return true;
}

void JobRun::begin_run()
{
    run = RunState();
    run.active = true;
    run.host = SettingsAdapter().FTP_host;
    run.started_in_bootloader = dfu_check_worker && dfu_check_worker->mode() == DFU_MODE_BOOTLOADER;
    if (files_left_out) {
        // Not the backup that was asked for: the run does not end as if it were.
        files_left_out = false;
        run.flash_only = true;
        note_problem("файлы и настройки устройства не скопированы: устройство было в режиме "
                     "обновления ПО, резервная копия содержит только системное ПО");
    }
}

void JobRun::note_problem(const QString &what)
{
    if (run.active && !run.problems.contains(what))
        run.problems << what;
}

QString JobRun::run_host() const
{
    return run.active && !run.host.isEmpty() ? run.host : SettingsAdapter().FTP_host;
}

void JobRun::prepare_run_end()
{
    // The device must not stay in its boot loader because of this run, unless a write of it
    // failed there: then it waits for the write to be repeated.
    if (!run.active || !run.put_in_bootloader || run.final_leave_queued || run.leave_failed ||
        !dfu_connected)
        return;
    run.final_leave_queued = true;
    if (run.write_failed) {
        toLog(run.write_unverified ? "Устройство оставлено в режиме обновления ПО: запись "
                                     "системного ПО не проверена."
                                   : "Устройство оставлено в режиме обновления ПО: системное ПО "
                                     "записано не полностью.");
        return;
    }
    toLog("Возврат устройства из режима обновления ПО.", true);
    upload_queue->add(JobCommand::LeaveDfu);
}

namespace {

// A problem that is a question keeps its own question or exclamation mark.
QString ended_sentence(const QString &text)
{
    return text.endsWith('.') || text.endsWith('?') || text.endsWith('!') ? text : text + '.';
}

} // namespace

void JobRun::report_run_end()
{
    cancel_reason.clear();
    const QString last_line =
        run.problems.isEmpty()
            ? QString("Загрузка завершена.")
            : ended_sentence("Загрузка завершена с ошибками: " + run.problems.join("; "));
    toLog(last_line, run.problems.isEmpty());
    const RunOutcome outcome = outcome_of(last_line);
    run = RunState();
    usb_lock.reset();
    emit runEnded();
    answerer->runEnded(outcome);
}

RunOutcome JobRun::outcome_of(const QString &last_line) const
{
    RunOutcome o;
    o.failed = run.problems;
    o.last_line = last_line;
    o.archives = run.archives;
    o.backup_folder = backup_path;
    o.flash_only = run.flash_only;
    if (run.unanswered) {
        o.end = RunEnd::NoOneToAsk;
        o.unanswered = run.unanswered;
        o.unanswered_text = run.unanswered_text;
    } else if (run.retry_unanswered) {
        o.end = is_device_missing(*run.retry_unanswered) ? RunEnd::NoDevice : RunEnd::NoOneToAsk;
        o.unanswered = run.retry_unanswered;
        o.unanswered_text = run.retry_unanswered_text;
    } else if (run.problems.isEmpty()) {
        o.end = RunEnd::Done;
    } else {
        o.end = run.cancelled ? RunEnd::Cancelled : RunEnd::Failed;
    }
    return o;
}

void JobRun::cancelRest(const QString &reason)
{
    if (run.active) {
        cancel_reason = reason;
        run.cancelled = true;
    }
    // A copy from the device writes nothing to it: it stops at once.
    stopFtpReading();
}

void JobRun::noOneToAsk(QuestionKind kind, const QString &text)
{
    if (!run.active)
        return;
    const QString plain = plain_text(text);
    if (is_retry(kind)) {
        // The retry question ends the run itself, saying why.
        if (!run.retry_unanswered) {
            run.retry_unanswered = kind;
            run.retry_unanswered_text = plain;
        }
        return;
    }
    if (!run.unanswered) {
        run.unanswered = kind;
        run.unanswered_text = plain;
    }
    // One of the run's problems, which are listed with "; " and end with one full stop.
    QString reason = plain;
    if (reason.endsWith('.'))
        reason.chop(1);
    cancel_reason = QString("вопрос без ответа: %1").arg(reason);
}

void JobRun::uploadQueueNext()
{
    if (!cancel_reason.isEmpty()) {
        note_problem(cancel_reason);
        cancel_reason.clear();
        upload_queue->clear();
    }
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
    const Job job = upload_queue->next();
    const QString &file_name = job.second;
    testLog(QString("command: %1, file_name: %2").arg(job.first, file_name));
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
        if (file_name == PackageLayout::SystemAppErase)
            run.system_erased = true;
        dfu_upload(file_name);
        break;
    case JobKind::UploadDfuFile:
        image_from_package = false;
        onDfuUpload(file_name);
        break;
    case JobKind::LeaveDfu:
        if (!dfu_connected) {
            skipJob();
        } else if (leaveNeedless()) {
            testLog("Устройство работает в режиме приложения: выход из режима обновления ПО "
                    "не требуется.");
            skipJob();
        } else {
            leave_dfu();
        }
        break;
    case JobKind::UploadFtp:
        try_files_upload(package.resource(file_name), "");
        break;
    case JobKind::UploadFtpRoot:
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
        if (QFile::exists(eds.marker))
            try_remove_ftp_file(eds.device, PackageLayout::DeviceWww);
        else
            skipJob();
        break;
    }
    case JobKind::MergeFile:
        merge_config_file(file_name); // removes its job and dispatches again itself
        break;
    case JobKind::SaveSettings:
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
    upload_queue->dequeue();
    uploadQueueNext();
}

void JobRun::uploadDone() { answerer->jobsChanged(); }

void JobRun::reUpload(QString message_) { reUpload(QuestionKind::RetryFailedStep, message_); }

void JobRun::reUpload(QuestionKind kind, QString message_)
{
    testLog(QString("Выбор действия: %1").arg(message_));
    const int answer =
        questions->choose(kind, "Выбор действия.", message_,
                          {{"Повторить"}, {"Пропустить"}, {"Отмена", true}}, RetryCancel);
    const QString what = upload_queue->isEmpty() ? QString() : job_title(upload_queue->next());
    if (answer == RetryAgain) {
        toLog("Повторная попытка операции пользователем.", true);
    } else if (answer == RetrySkip) {
        toLog("Пропуск операции пользователем.", true);
        note_problem(what + " (пропущено)");
        upload_queue->dequeue();
    } else if (answer == no_one_to_ask) {
        // Nobody is there to mend the cause and try again: not the user's cancel.
        toLog("Отмена: на вопрос о повторе некому ответить.");
        note_problem(what + " (отменено: на вопрос о повторе некому ответить)");
        upload_queue->clear();
    } else {
        toLog("Отмена операции пользователем.");
        note_problem(what + " (отменено пользователем)");
        run.cancelled = true;
        upload_queue->clear();
    }
    uploadQueueNext();
}

void JobRun::continueUpload(QString message_)
{
    continueUpload(QuestionKind::ContinueAfterMissingImage, message_);
}

void JobRun::continueUpload(QuestionKind kind, QString message_)
{
    QString failed = message_;
    if (failed.endsWith('.'))
        failed.chop(1);
    note_problem(failed);
    upload_queue->dequeue();
    if (!upload_queue->isEmpty()) {
        const QString question = message_ + " Продолжить загруку компонентов?";
        testLog(question);
        const Reply reply = questions->confirm(kind, "Ошибка установки.", question, false);
        if (reply == Reply::Yes) {
            testLog("Выбрано: Да");
        } else if (reply == Reply::NoOneToAsk) {
            // The question itself is the reason the run stops.
            testLog("Нет ответа");
            upload_queue->clear();
        } else {
            testLog("Выбрано: Нет");
            note_problem("установка прервана пользователем");
            run.cancelled = true;
            upload_queue->clear();
        }
    } else {
        testLog(message_);
        showMessageBox(message_);
    }
    uploadQueueNext();
}

void JobRun::dfu_upload(QString dir_name)
{
    const PackageLayout package(package_path);
    const QString folder = package.component(dir_name);
    testLog(QString("Загрузка файла %1").arg(folder));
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
