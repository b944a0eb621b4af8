/*
 * Turns a chosen firmware file or a backup request into ordered jobs in upload_queue and starts
 * them with uploadQueueNext. A single image is queued directly; an archive is unpacked under
 * temp_path, offered in a dialog and planned from the options chosen there. Backup jobs go in
 * ahead of upload jobs, and plan_is_fit looks over the finished queue before an upload starts,
 * emptying it on a refusal. For an archive, package_path must be set first, because unpacking,
 * dialog and planning all read it.
 */
#include "mainwindow.h"

#include "backup_staging.h"
#include "device_catalog.h"
#include "dfucheckworker.h"
#include "file_log.h"
#include "job_planner.h"
#include "package_unpack.h"
#include "plan_check.h"
#include "private_files.h"
#include "settings_adapter.h"
#include "uploadqueue.h"
#include "uploadwid.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>

namespace {

void file_only(const QString &line)
{
    if (global_log)
        global_log->write(line);
}

} // namespace

void MainWindow::append_jobs(const QList<QPair<QString, QString>> &jobs)
{
    for (const auto &job : jobs)
        upload_queue->add(job.first, job.second);
}

void MainWindow::onUpload_ButtonClicked()
{
    file_only("-------------------------");
    toLog("Загрузка програмного обеспечения.", true);
    file_only("-------------------------");

    if (!check_usb_device_count())
        return;

    SettingsAdapter settings;
    const QString file = QFileDialog::getOpenFileName(
        nullptr, "Выберите файл с системным ПО.", settings.upload_dir_path, "*.zip *.dfu *.bin");
    // A cancelled dialog gives an empty name; returning here leaves the remembered folder and the
    // queue untouched.
    if (file.isEmpty()) {
        toLog("Файл не выбран.");
        return;
    }
    toLog(QString("Выбран файл: %1").arg(file), true);
    settings.upload_dir_path = QFileInfo(file).absolutePath();
    settings.save_settings();

    switch (chosen_file_kind(file)) {
    case ChosenFileKind::Image:
        // Queued before the image jobs so that the backup is taken first; false leaves the
        // resource files out of it.
        add_backup_queue(false);
        append_jobs(image_jobs(file));
        if (plan_is_fit())
            uploadQueueNext();
        break;
    case ChosenFileKind::Package:
        // temp_path already ends in a slash, so this gives ".../temp/upload/".
        package_path = temp_path + "upload/";
        if (!unpack_chosen_package(file))
            break;
        if (!package_has_components(package_path)) {
            // Nothing to offer: no dialog of greyed-out options, no backup, no reboot.
            toLog("Архив не содержит компонентов пакета.");
            break;
        }
        uploadWidgetExec();
        break;
    case ChosenFileKind::Unknown:
        toLog("Выбран неверный формат файла.");
        break;
    }
}

bool MainWindow::unpack_chosen_package(const QString &archive)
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
        toLog(QString("Архив распакован не полностью: %1").arg(archive));
        break;
    case UnpackResult::TooLarge:
        // Shifting right by 20 divides by 1048576, turning bytes into whole MiB rounded down:
        // 157286400 is shown as 150.
        toLog(QString("Архив отклонён: распакованные файлы заняли бы %1 МиБ, допустимо %2 МиБ.")
                  .arg(unpacked.announced >> 20)
                  .arg(unpacked.allowed >> 20));
        break;
    case UnpackResult::FolderIsLink:
        toLog(link_refused_message(unpacked.link));
        break;
    }
    // Reached by each outcome except Unpacked, after its own message, so the log ends with the
    // same verdict whatever the cause.
    toLog("Пакет не может быть установлен.");
    return false;
}

void MainWindow::onDownload_ButtonClicked()
{
    file_only("-------------------------");
    toLog("Создание резервной копии.", true);
    file_only("-------------------------");

    if (!check_usb_device_count())
        return;

    // Calls add_download_queue directly, so an explicit backup request ignores the do_backup
    // setting that add_backup_queue obeys.
    add_download_queue(true);
    upload_queue->add("leave_dfu");
    uploadQueueNext();
}

void MainWindow::uploadWidgetExec()
{
    testLog("Диалог выбора параметров загрузки.");
    UploadWid dialog;
    dialog.recieveData(package_path);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Must come before uploadQueueCreate: add_backup_queue builds its own SettingsAdapter and sees
    // only what has been stored.
    dialog.save_all_settings();
    uploadQueueCreate(&dialog);
    if (plan_is_fit())
        uploadQueueNext();
}

bool MainWindow::plan_is_fit()
{
    // The memory size is known only when a device has been seen in its boot loader.
    long long flash = known_flash_size;
    // A positive size from the running worker replaces the remembered one; zero or less leaves
    // known_flash_size in force.
    if (dfu_check_worker && dfu_check_worker->mode() == 1 && dfu_check_worker->flash_size() > 0)
        flash = dfu_check_worker->flash_size();
    const QStringList refusals =
        plan_image_refusals(upload_queue->all(), package_path, flash, device_types);
    if (refusals.isEmpty())
        return true;
    for (const QString &reason : refusals)
        toLog(reason);
    toLog("Установка не начата: устройство не затронуто.");
    // Drops the whole plan, including backup jobs queued before the check, so that a later attempt
    // does not start with leftovers. Callers start the queue only on true.
    upload_queue->clear();
    return false;
}

void MainWindow::uploadQueueCreate(UploadWid *widgetDialog)
{
    testLog("Выбрано:");
    // Looked up once and passed to both the backup and the upload plan, so the two agree on
    // whether resources take part.
    const bool resources = package_has_resources(package_path);
    if (!resources)
        testLog("Файлы ресурсов не обнаружены, пропуск резерва web-интерфейса");
    add_backup_queue(resources);
    append_jobs(choice_jobs(upload_choice(*widgetDialog), resources, search_cfg_files(),
                            [this](const QString &line) { testLog(line); }));
}

void MainWindow::add_backup_queue(bool resources_exist)
{
    SettingsAdapter settings;
    if (settings.do_backup)
        add_download_queue(resources_exist);
}

void MainWindow::add_download_queue(bool resources_exist)
{
    testLog("Add download_queue");
    download_path = download_folder(temp_path);
    // Whatever an earlier run left there must not get into this archive; the folder refused,
    // the backup reports itself as not made, and nothing is downloaded into it.
    backup_refused = !prepare_download_folder(
        download_path, backup_path, QDateTime::currentDateTime(),
        [this](const QString &msg, bool success) { toLog(msg, success); });
    if (backup_refused) {
        upload_queue->add("zip_backup");
        return;
    }
    append_jobs(download_jobs(download_path, resources_exist));
}

QStringList MainWindow::search_cfg_files()
{
    // The leading :: selects the free function; without it the member of the same name would hide
    // it and the call would not compile.
    return ::search_cfg_files(package_path);
}
