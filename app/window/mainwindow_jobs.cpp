/*
 * Turns a wish to install or to back up into a job list and starts it. An image file gets its
 * backup and write jobs at once, while a package is unpacked first and its jobs come from the
 * options dialog. The JobRun holds both the list and the package path, so each step builds on what
 * the earlier ones left there. An installation starts only if its plan fits, and a package also
 * needs plan_from_bootloader() to agree.
 */
#include "mainwindow.h"

#include "file_log.h"
#include "job_command.h"
#include "job_planner.h"
#include "job_run.h"
#include "package_layout.h"
#include "package_unpack.h"
#include "plan_check.h"
#include "settings_adapter.h"
#include "uploadqueue.h"
#include "uploadwid.h"

#include <QFileDialog>
#include <QFileInfo>

namespace {

// Writes to the log file alone, so the dashed rules stay out of the window; without a global_log
// the line is dropped.
void file_only(const QString &line)
{
    if (global_log)
        global_log->write(line);
}

// The user's "Отмена" to the question about several devices on USB: the run does not begin.
const char *const several_cancelled =
    "Подключено более одного устройства: выполнение отменено пользователем, устройство не "
    "затронуто.";

} // namespace

void MainWindow::uploadQueueNext()
{
    // Never on a temp/ that dead runs' leftovers are still in, nor without the monitors.
    finishStartUp();
    job_run->uploadQueueNext();
}

void MainWindow::onUpload_ButtonClicked() { installFile(QString()); }

// An empty path means that the user is asked for a file. A given path, such as a backup picked in
// the history, skips the file dialog and leaves the remembered folder alone.
void MainWindow::installFile(const QString &given)
{
    finishStartUp(); // the package is unpacked into the scratch folder
    file_only("-------------------------");
    toLog("Загрузка програмного обеспечения.", true);
    file_only("-------------------------");

    // This comes before the file dialog, so a cancelled start is recorded with the path as given,
    // which is empty when the button was pressed.
    if (!check_usb_device_count()) {
        job_run->recordNotStarted("install", given, SettingsAdapter().FTP_host,
                                  {several_cancelled});
        return;
    }

    QString file = given;
    if (file.isEmpty()) {
        SettingsAdapter settings;
        file = QFileDialog::getOpenFileName(nullptr, "Выберите файл с системным ПО.",
                                            settings.upload_dir_path, "*.zip *.dfu *.bin");
        if (file.isEmpty()) {
            toLog("Файл не выбран.");
            return;
        }
        settings.upload_dir_path = QFileInfo(file).absolutePath();
        settings.save_settings();
    }
    toLog(QString("Выбран файл: %1").arg(file), true);

    QStringList problems;
    switch (chosen_file_kind(file)) {
    case ChosenFileKind::Image:
        // The backup jobs are added first so that they stand ahead of the image's jobs in the
        // list.
        add_backup_queue(false);
        job_run->appendJobs(image_jobs(file));
        if (plan_is_fit())
            uploadQueueNext();
        break;
    case ChosenFileKind::Package:
        // The folder is set before unpacking, and the later steps ask packagePath() for it instead
        // of carrying it along.
        job_run->setPackagePath(PackageLayout::unpackFolder(temp_path));
        if (!job_run->unpackPackage(file, &problems)) {
            job_run->recordNotStarted("install", file, SettingsAdapter().FTP_host, problems);
            break;
        }
        if (!package_has_components(job_run->packagePath())) {
            // Nothing to offer: no dialog of greyed-out options, no backup, no reboot.
            const QString line = "Архив не содержит компонентов пакета.";
            toLog(line);
            job_run->recordNotStarted("install", file, SettingsAdapter().FTP_host, {line});
            break;
        }
        uploadWidgetExec();
        break;
    case ChosenFileKind::Unknown: {
        const QString line = "Выбран неверный формат файла.";
        toLog(line);
        job_run->recordNotStarted("install", file, SettingsAdapter().FTP_host, {line});
        break;
    }
    }
}

bool MainWindow::unpack_chosen_package(const QString &archive)
{
    return job_run->unpackPackage(archive);
}

void MainWindow::onDownload_ButtonClicked()
{
    finishStartUp();
    file_only("-------------------------");
    toLog("Создание резервной копии.", true);
    file_only("-------------------------");

    if (!check_usb_device_count()) {
        job_run->recordNotStarted("backup", QString(), SettingsAdapter().FTP_host,
                                  {several_cancelled});
        return;
    }

    // LeaveDfu is added after the backup's own jobs, so it ends the list unless
    // planFromBootloader() plans anew.
    add_download_queue(true);
    job_run->jobs()->add(JobCommand::LeaveDfu);
    // In its boot loader its files cannot be copied: its flash is read, and the log says so.
    if (job_run->deviceOnlyInBootloader())
        job_run->planFromBootloader();
    uploadQueueNext();
}

void MainWindow::uploadWidgetExec()
{
    testLog("Диалог выбора параметров загрузки.");
    UploadWid dialog;
    dialog.recieveData(job_run->packagePath());
    if (dialog.exec() != QDialog::Accepted)
        return;
    dialog.save_all_settings();
    uploadQueueCreate(&dialog);
    // The order of the two checks matters: the second may ask the user a question, and it is
    // reached only for a plan that fits.
    if (plan_is_fit() && plan_from_bootloader())
        uploadQueueNext();
}

bool MainWindow::plan_is_fit() { return job_run->planFits(); }

// True means that the run may begin. That is so when the device is not confined to its boot
// loader, when the plan already has the order needed there, or when the user agrees; only in the
// last case is the plan changed.
bool MainWindow::plan_from_bootloader()
{
    if (!job_run->deviceOnlyInBootloader())
        return true;
    const JobList plan = job_run->jobs()->all();
    // The plan is compared with its own reordered form. If both are equal, the reordering would
    // change nothing and there is nothing to ask.
    if (bootloader_first_jobs(plan) == plan)
        return true;
    const QString question =
        "Устройство находится в режиме обновления ПО и не отвечает в сети (возможно, прежняя "
        "установка была прервана): его файлы и настройки сейчас скопировать нельзя.\n\n"
        "Выполнить сначала запись по USB (с резервной копией системного ПО), а файлы и "
        "настройки скопировать в отдельную резервную копию, когда устройство появится в сети, "
        "до их записи?";
    testLog(question);
    // Any reply other than Yes counts as a refusal.
    if (askYesNo(QuestionKind::StartFromBootloader, "Устройство в режиме обновления ПО",
                 question) != Reply::Yes) {
        const QString line = "Установка не начата: устройство не затронуто.";
        toLog(line);
        // What was planned, and why it did not begin, go into the service history.
        job_run->recordNotStarted(QString(), QString(), SettingsAdapter().FTP_host,
                                  {"Устройство в режиме обновления ПО и не отвечает в сети: запись "
                                   "по USB до копирования файлов не подтверждена пользователем.",
                                   line});
        return false;
    }
    job_run->planFromBootloader();
    return true;
}

void MainWindow::uploadQueueCreate(UploadWid *widgetDialog)
{
    testLog("Выбрано:");
    // One look at the package settles both the backup and the new jobs, so the two agree on
    // whether there are resources.
    const bool resources = package_has_resources(job_run->packagePath());
    if (!resources)
        testLog("Файлы ресурсов не обнаружены, пропуск резерва web-интерфейса");
    add_backup_queue(resources);
    job_run->appendJobs(choice_jobs(upload_choice(*widgetDialog), resources, search_cfg_files(),
                                    [this](const QString &line) { testLog(line); }));
}

void MainWindow::add_backup_queue(bool resources_exist)
{
    finishStartUp();
    job_run->add_backup_queue(resources_exist);
}

void MainWindow::add_download_queue(bool resources_exist)
{
    // This can be reached without a button's handler, as the archive benchmark does, so the
    // start-up is finished here too. finishStartUp() is therefore called repeatedly on some paths
    // and has to bear that.
    finishStartUp();
    job_run->add_download_queue(resources_exist);
}

QStringList MainWindow::search_cfg_files()
{
    // The leading :: selects the free function; without it the name would find this method, which
    // takes no argument.
    return ::search_cfg_files(job_run->packagePath());
}
