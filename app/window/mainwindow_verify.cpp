// "Сравнить с устройством": the device read without writing (its flash over USB, its files
// over FTP) and compared with a package or a backup archive chosen by the user; the parts are
// chosen in the options dialog, the differences shown in a dialog and in the log.
#include "mainwindow.h"

#include "device_catalog.h"
#include "job_planner.h"
#include "job_run.h"
#include "package_layout.h"
#include "settings_adapter.h"
#include "uploadwid.h"
#include "verify_sources.h"
#include "verifyresult.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>

// The comparison under way: what the run reads the device for.
struct MainWindow::PendingVerify
{
    QString package;
    QString folder;
    VerifyExpectation expected;
    QList<VerifyPart> parts;
};

void MainWindow::onVerify_ActionTriggered()
{
    finishStartUp(); // the package is unpacked into the scratch folder
    toLog("Сравнение устройства с пакетом.", true);
    SettingsAdapter settings;
    const QString file =
        QFileDialog::getOpenFileName(nullptr, "Выберите пакет или резервную копию для сравнения.",
                                     settings.upload_dir_path, "*.zip");
    if (file.isEmpty()) {
        toLog("Файл не выбран.");
        return;
    }
    toLog(QString("Выбран файл: %1").arg(file), true);
    if (chosen_file_kind(file) != ChosenFileKind::Package) {
        toLog("Для сравнения нужен пакет или резервная копия (.zip).");
        return;
    }
    job_run->setPackagePath(PackageLayout::unpackFolder(temp_path));
    if (!unpack_chosen_package(file))
        return;
    const QString package = job_run->packagePath();

    UploadWid dialog;
    dialog.recieveData(package);
    dialog.setComparisonMode();
    if (dialog.exec() != QDialog::Accepted) {
        toLog("Сравнение не начато.");
        return;
    }
    EngineCatalog catalog(device_types);
    // A backup's read-out of the whole flash holds the application too.
    const bool backup =
        QFileInfo(PackageLayout(package).componentImage(PackageLayout::SystemApp)).fileName() ==
        PackageLayout::BackupImage;
    const bool system = dialog.system_app_chk();
    const bool application = dialog.user_app_chk() || (backup && system);
    const VerifyExpectation expected =
        verify_expectation(package, system, application, catalog.data(), catalog.count());
    for (const QString &problem : expected.problems)
        toLog(problem);
    if (!expected.problems.isEmpty())
        return;
    const QList<VerifyPart> parts = verify_parts(expected, system, application,
                                                 dialog.web_interface_chk(), dialog.settings_chk());
    if (parts.isEmpty()) {
        toLog("В пакете нет выбранных частей.");
        return;
    }
    const bool flash =
        parts.contains(VerifyPart::System) || parts.contains(VerifyPart::Application);
    const bool files = parts.contains(VerifyPart::Web) || parts.contains(VerifyPart::Settings);
    // Over the network alone nothing on USB is touched: no device has to be chosen.
    if (flash && !check_usb_device_count()) {
        job_run->recordNotStarted("verify", file, SettingsAdapter().FTP_host,
                                  {"Подключено более одного устройства: сравнение отменено "
                                   "пользователем, устройство не затронуто."});
        return;
    }
    const QString folder = job_run->add_verify_queue(flash, files);
    if (folder.isEmpty())
        return;
    verify_pending =
        std::make_shared<PendingVerify>(PendingVerify{package, folder, expected, parts});
    uploadQueueNext();
}

void MainWindow::runEnded(const RunOutcome &outcome)
{
    if (!verify_pending)
        return;
    const std::shared_ptr<PendingVerify> pending = std::move(verify_pending);
    if (outcome.end != RunEnd::Done) {
        toLog("Сравнение не выполнено: данные устройства считаны не полностью.");
        return;
    }
    const QString layout = job_run->memoryLayout();
    // After the run's last line, outside its end: the dialog waits for the user.
    QTimer::singleShot(0, this, [this, pending, layout] { showVerifyResult(*pending, layout); });
}

void MainWindow::showVerifyResult(const PendingVerify &pending, const QString &layout)
{
    EngineCatalog catalog(device_types);
    VerifyReport report;
    QString problem;
    const bool compared =
        compare_device_read(pending.package, pending.folder, pending.expected, pending.parts,
                            layout, catalog.data(), catalog.count(), &report, &problem);
    if (!compared) {
        QDir(pending.folder).removeRecursively();
        toLog(problem);
        return;
    }
    const QString name = pending.expected.expected_name();
    for (const VerifyDifference &d : report.differences)
        toLog(verify_difference_text(d, name));
    if (!report.left_out.isEmpty())
        toLog(verify_left_out_text(report), true);
    const QString summary = verify_summary_text(report, pending.expected.backup);
    toLog(summary, report.identical());
    // What was read from the device has been compared: no copy of it stays behind.
    QDir(pending.folder).removeRecursively();
    VerifyResultDialog dialog(report, summary, name);
    dialog.exec();
}
