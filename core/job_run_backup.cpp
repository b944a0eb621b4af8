#include "job_run.h"

#include "backup_archive.h"
#include "config_merge.h"
#include "job_command.h"
#include "job_run_answerer.h"
#include "package_layout.h"
#include "private_files.h"
#include "run_questions.h"
#include "uploadqueue.h"

#include <QDateTime>
#include <QDir>
#include <QThread>

QString JobRun::add_verify_queue(bool flash, bool files)
{
    const QString folder = temp_path + "verify/";
    // Nothing of an earlier comparison may be taken for what the device holds now.
    QDir(folder).removeRecursively();
    QString link;
    if (!make_private_folder(folder, &link)) {
        toLog(link.isEmpty() ? QString("Не удалось создать папку: %1").arg(folder)
                             : link_refused_message(link));
        return QString();
    }
    download_path = folder;
    reading_for_comparison = true;
    setHistoryCommand("verify");
    if (files)
        upload_queue->add(JobCommand::DownloadFtpDir);
    if (flash)
        upload_queue->add(JobCommand::DownloadDfu, PackageLayout::backupImageFolder(folder));
    return folder;
}

void JobRun::zip_dir()
{
    if (archiveRunning())
        return;
    if (backup_refused) {
        backup_refused = false;
        backupNotWritten();
        return;
    }
    const QString download = download_path;
    const QString backups = backup_path;
    const QDateTime when = QDateTime::currentDateTime();
    // The answerer takes log lines from any thread.
    const ArchiveLog log = [this](const QString &msg, bool success) { toLog(msg, success); };
    const auto test_log = [this](const QString &msg) { testLog(msg); };
    const ArchiveProgress progress = [this](int percent) {
        QMetaObject::invokeMethod(this, "showArchiveProgress", Qt::QueuedConnection,
                                  Q_ARG(int, percent));
    };
    archive_written = false;
    archive_name.clear();
    // A large archive takes seconds to write: the run's thread goes on meanwhile. The job
    // stays at the front of the queue until the worker has ended.
    archive_thread = QThread::create([=] {
        archive_written =
            pack_backup(download, backups, when, log, test_log, progress, &archive_name);
    });
    connect(archive_thread, &QThread::finished, this, &JobRun::archiveEnded);
    showArchiveProgress(0);
    archive_thread->start();
}

void JobRun::showArchiveProgress(int percent)
{
    if (!archiveRunning())
        return;
    answerer->progressPercent(QString("Архивирование... %1%").arg(percent), percent);
}

void JobRun::archiveEnded()
{
    archive_thread->wait();
    delete archive_thread;
    archive_thread = nullptr;
    answerer->progressHide();
    if (endRunIfLeaving())
        return;
    if (!archive_written) {
        backupNotWritten();
        return;
    }
    if (run.active)
        run.archives << archive_name;
    upload_queue->dequeue();
    uploadQueueNext();
}

void JobRun::backupNotWritten()
{
    if (installation_follows()) {
        // The jobs after a backup overwrite the device: without an archive the user decides
        // whether they still run ("Нет" by default). The question removes this job and
        // dispatches the next one.
        continueUpload(QuestionKind::ContinueAfterFailedBackup, "Резервная копия не создана.");
        return;
    }
    // A backup alone: nothing to go on with, nothing to ask.
    toLog("Резервная копия не создана.");
    note_problem("резервная копия не создана");
    upload_queue->clear();
    uploadQueueNext();
}

bool JobRun::installation_follows() const
{
    const auto jobs = upload_queue->all();
    for (int i = 1; i < jobs.size(); ++i)
        if (jobs[i].first != JobCommand::LeaveDfu && jobs[i].first != JobCommand::UploadWidget)
            return true;
    return false;
}

namespace {

MergeOutput merge_output_of(JobRunAnswerer *answerer)
{
    return {[answerer](const QString &msg) { answerer->diagnostic(msg); },
            [answerer](const QString &msg, bool success) { answerer->log(msg, success); },
            [answerer](const QString &msg) {
                answerer->diagnostic(msg);
                answerer->inform(msg, false);
            }};
}

} // namespace

bool JobRun::is_files_equal(QString archive_full_name, QString device_full_name)
{
    return config_files_equal(archive_full_name, device_full_name, merge_output_of(answerer));
}

int JobRun::merge_file(QString archive_file_path, QString device_file_path,
                       QString output_file_path)
{
    return run_merge_in_force(archive_file_path, device_file_path, output_file_path,
                              merge_output_of(answerer));
}

void JobRun::merge_config_file(QString file_name)
{
    MergeStepHooks hooks;
    hooks.out = merge_output_of(answerer);
    hooks.files_equal = [this](const QString &archive, const QString &device) {
        return is_files_equal(archive, device);
    };
    hooks.merge = [this](const QString &archive, const QString &device, const QString &output) {
        return merge_file(archive, device, output);
    };
    hooks.failed = [this](const QString &what) { note_problem(what); };
    hooks.questions = questions.get();
    merge_config_file_step(*upload_queue, package_path, temp_path, file_name, hooks);
    // An upload job the step put at the front runs right away.
    uploadQueueNext();
}
