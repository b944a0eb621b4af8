#include "mainwindow.h"

#include "address_row.h"
#include "address_validator.h"
#include "backup_archive_target.h"
#include "backup_staging.h"
#include "build_info.h"
#include "commit_hash.h"
#include "data_paths.h"
#include "device_catalog.h"
#include "dfucheckworker.h"
#include "file_log.h"
#include "ipcheckworker.h"
#include "job_run.h"
#include "private_files.h"
#include "run_monitors.h"
#include "service_history.h"
#include "settings_adapter.h"
#include "temp_folder.h"
#include "uploadqueue.h"
#include "usb_lock.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>


namespace {
// Guards the log's replacement by a new window against the banner line of an earlier one.
std::mutex &banner_lock()
{
    static std::mutex m;
    return m;
}
} // namespace

MainWindow::MainWindow(QWidget *parent) : MainWindow(StartUp::Now, parent) {}

MainWindow::MainWindow(StartUp start, QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);

    many_dfu_devices = false;

    temp_root = QString("%1/temp/").arg(get_app_data_path());
    log_path = QString("%1/log/").arg(get_app_data_path());
    backup_path = QString("%1/backup/").arg(get_app_data_path());
    // A scratch folder of its own: a second window (or the tool) beside this one empties
    // only its own. Made in finishStartUp(), after what dead runs left has gone.
    temp_path = window_scratch_folder(temp_root);
    job_run = new JobRun(this, temp_path, backup_path);
    // Shared with the command-line tool: never both in the boot loader at once.
    job_run->setUsbLockFile(UsbLock::fileIn(get_app_data_path()));
    job_run->setHistoryFile(history_file_in(get_app_data_path()));
    connect(job_run, &JobRun::runEnded, this, &MainWindow::apply_pending_host);

    {
        // A banner line of an earlier window may be written this moment.
        std::lock_guard<std::mutex> lock(banner_lock());
        global_log = std::make_unique<File_Log>(log_path, QString());
    }
    global_log->write("=========================");
    global_log->write(QString("Tovra-Firmware-Uprade %1").arg(app_version));
    global_log->write(QString("Build: %1 %2").arg(build_date, build_time));
    // The banner's last line comes when git has answered; what is logged meanwhile follows
    // it. Asked here, well before the monitors' threads start, unless the first frame comes
    // first (then in finishStartUp()).
    global_log->hold();
    if (start == StartUp::Now)
        askCommitHash();
    if (!global_log->link().isEmpty())
        toLog(link_refused_message(global_log->link()));
    // Its values are the defaults then; the user should know why.
    const QString settings_problem = settings_file_problem();
    if (!settings_problem.isEmpty())
        toLog(settings_problem);

    setWindowTitle(QString("Tovra Firmware Uprade %1").arg(app_version));

    auto *test_log_shortcut = new QShortcut(QKeySequence(Qt::CTRL + Qt::Key_L), this);
    connect(test_log_shortcut, &QShortcut::activated, this, &MainWindow::switch_test_log_show);

    setWindowFlags(Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    setFixedSize(size());
    statusBar()->setSizeGripEnabled(false); // the window cannot be resized
    fit_address_field(ui->ip_address_EL, ui->ip_status_L);

    connect(ui->btnUpload, &QPushButton::clicked, this, &MainWindow::onUpload_ButtonClicked);
    connect(ui->action_upload, &QAction::triggered, this, &MainWindow::onUpload_ButtonClicked);
    connect(ui->btnDownload, &QPushButton::clicked, this, &MainWindow::onDownload_ButtonClicked);
    connect(ui->action_download, &QAction::triggered, this, &MainWindow::onDownload_ButtonClicked);
    connect(ui->action_verify, &QAction::triggered, this, &MainWindow::onVerify_ActionTriggered);
    connect(ui->action_exit, &QAction::triggered, this, &MainWindow::onExit);

    vid_pid_config_path =
        QString("%1/vid_pid_configuration.txt").arg(QCoreApplication::applicationDirPath());
    if (!QFile::exists(vid_pid_config_path))
        toLog(QString("Файл конфигурации \"%1\" отсутствует.").arg(vid_pid_config_path));

    SettingsAdapter settings;
    ui->ip_address_EL->setText(settings.FTP_host);
    install_address_validator(ui->ip_address_EL);

    connect(ui->action_about, &QAction::triggered, this, &MainWindow::showAbout);
    connect(ui->action_settings, &QAction::triggered, this, &MainWindow::showSettings);

    connect(ui->teLog->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &MainWindow::moveScrollBarToBottom);

    ui->menuBar->installEventFilter(this);

    ui->progressBar->hide();
    ui->cancel_B->hide();
    ui->progressBarLabel->clear();
    ui->progressBarLabel->hide();
    ui->teLog->setReadOnly(true);

    if (start == StartUp::Now)
        finishStartUp();
    else
        start_up = StartUpState::AwaitingFrame;
}

void MainWindow::finishStartUp()
{
    if (start_up == StartUpState::Done)
        return;
    start_up = StartUpState::Done;
    askCommitHash();
    // What runs killed before left behind goes once nobody holds it any more; only then is
    // the window's own folder made, so no run ever starts on what they left.
    remove_abandoned_run_folders(temp_root, backup_path);
    remove_abandoned_archive_parts(backup_path);
    temp_hold = std::make_unique<TempFolderHold>(temp_path);

    // The address as stored now: one saved meanwhile is the one to watch.
    monitors = new RunMonitors(job_run, SettingsAdapter().FTP_host);
    ip_check_worker = monitors->ip();
    dfu_check_worker = monitors->dfu();
    connect(monitors, &RunMonitors::ipPresenceChanged, this, &MainWindow::ipStateChange);
    connect(monitors, &RunMonitors::dfuPresenceChanged, this, &MainWindow::dfuStateChange);
    connect(dfu_check_worker, &DfuCheckWorker::testLogSignal, this, &MainWindow::testLog);
    connect(this, &MainWindow::exitAllWorkers, ip_check_worker, &IpCheckWorker::abort_process,
            Qt::DirectConnection);
    connect(this, &MainWindow::exitAllWorkers, dfu_check_worker, &DfuCheckWorker::abort_process,
            Qt::DirectConnection);

    getDeviceTypes(device_types);
    is_only_one_usb_device(vid_pid_config_path);
}

void MainWindow::askCommitHash()
{
    // git is a process of its own: not started while the first frame is being made.
    if (commit_query)
        return;
    commit_query = std::make_unique<CommitHashQuery>([log = global_log.get()](const QString &hash) {
        std::lock_guard<std::mutex> lock(banner_lock());
        // A log that a later window has replaced has written what it held already.
        if (global_log.get() == log)
            log->release(QString("Last Commit Hash: %1").arg(hash));
    });
}

bool MainWindow::event(QEvent *event)
{
    const bool handled = QMainWindow::event(event);
    // The first paint event comes within the repaint that draws and flushes the first frame:
    // the rest of the start-up follows in the next turn of the event loop, after that frame.
    if (event->type() == QEvent::Paint && start_up == StartUpState::AwaitingFrame) {
        start_up = StartUpState::Queued;
        QTimer::singleShot(0, this, &MainWindow::finishStartUp);
    }
    return handled;
}

MainWindow::~MainWindow()
{
    // git is stopped if it has not answered yet; the banner is complete then (also for a
    // window gone before the rest of its start-up).
    askCommitHash();
    commit_query.reset();
    // A window destroyed without being closed must still end the monitors' loops, or the
    // application would wait for them for ever.
    emit exitAllWorkers();
    // Both loops must be over before the window goes: a loop still polling would enter the
    // engine beside the next window's monitor, and report to a window that is gone.
    delete monitors;
    // A running DFU command or archive finishes first.
    delete job_run;
    delete ui;
}

UploadQueue *MainWindow::jobs() const { return job_run->jobs(); }

QString MainWindow::get_app_data_path() { return app_data_path(); }

void MainWindow::setEnableUploadDownloadButtons(bool enable)
{
    ui->btnUpload->setEnabled(enable);
    ui->action_upload->setEnabled(enable);
    ui->btnDownload->setEnabled(enable);
    ui->action_download->setEnabled(enable);
    ui->action_verify->setEnabled(enable);
}

void MainWindow::setEnableUploadDownloadButtons()
{
    // Both conditions are needed: an empty queue alone does not enable the buttons while several
    // devices are attached.
    setEnableUploadDownloadButtons(job_run->jobs()->isEmpty() && !many_dfu_devices);
}

void MainWindow::progressBarChangeStepSlot(int value)
{
    ui->progressBar->setValue(value);
    ui->progressBar->setMaximum(25);
}

void MainWindow::showMessageBox(QString msg)
{
    testLog(msg);
    QMessageBox box;
    box.setText(msg);
    // Runs a nested event loop, so timers and queued signals are still handled while the box is
    // open.
    box.exec();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Hovering over the menus must not wipe what the status bar shows.
    if (watched == ui->menuBar)
        return event->type() == QEvent::StatusTip;
    return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::deferEnd(DeferredEnd end)
{
    // Set first: a run stopped at once (a copy from the device) may end inside deferLeave().
    const DeferredEnd before = deferred_end;
    deferred_end = end;
    if (job_run->deferLeave())
        return true;
    deferred_end = before;
    return false;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (deferEnd(DeferredEnd::Close)) {
        event->ignore();
        return;
    }
    // Closed before the rest of its start-up: nothing of it is begun any more (the clean-up
    // below empties temp/ anyway), but the log's banner is made whole.
    start_up = StartUpState::Done;
    askCommitHash();
    testLog("Закрытие программы.");
    emit exitAllWorkers();
    QString shown = temp_root;
    if (shown.endsWith('/'))
        shown.chop(1);
    // Its own folder goes with the rest; the folders that other windows and tools hold stay.
    temp_hold.reset();
    const QString link = link_in_path(temp_root);
    if (!link.isEmpty()) {
        // Removing "through" it would empty whatever folder it points to.
        toLog(link_refused_message(link));
    } else if (!remove_temp_folder(temp_root)) {
        testLog(QString("Неудалось удалить папку %1").arg(shown));
    }
    event->accept();
}

void MainWindow::on_cancel_B_clicked()
{
    if (!job_run->runActive())
        return;
    toLog("Отмена: текущий шаг будет завершён, дальше в устройство ничего не записывается.");
    job_run->cancelRest(JobRun::cancel_button_reason);
    ui->cancel_B->setEnabled(false);
}

void MainWindow::showCancelButton()
{
    const bool active = job_run->runActive();
    if (active && ui->cancel_B->isHidden())
        ui->cancel_B->setEnabled(true); // a new run
    ui->cancel_B->setVisible(active);
}

void MainWindow::onExit()
{
    if (deferEnd(DeferredEnd::Exit))
        return;
    emit exitAllWorkers();
    // Ends the event loop without passing through closeEvent, so the temporary folder is removed
    // only on the Close route.
    QCoreApplication::exit(0);
}

void MainWindow::finishDeferredEnd()
{
    const DeferredEnd end = deferred_end;
    // Cleared before the repeat is queued, so that closeEvent or onExit can record a new deferral
    // if the job run is busy again.
    deferred_end = DeferredEnd::None;
    if (end == DeferredEnd::Close)
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    else if (end == DeferredEnd::Exit)
        QMetaObject::invokeMethod(this, &MainWindow::onExit, Qt::QueuedConnection);
}
