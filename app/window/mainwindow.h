#pragma once

#include "job_run_answerer.h"

#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CommitHashQuery;
class DfuCheckWorker;
class IpCheckWorker;
class JobRun;
class RunMonitors;
class TempFolderHold;
class UploadQueue;
class UploadWid;

namespace Ui {
class MainWindow;
}

// The program's only permanent window; it owns and connects every subsystem. Its run of jobs
// is a JobRun, which it answers with its message boxes, log view and progress bar.
class MainWindow : public QMainWindow, private JobRunAnswerer
{
    Q_OBJECT

public:
    // Now: everything is set up before the constructor returns. AfterFirstFrame (the
    // program's own start): what the first frame does not need (the clean-up of what dead runs
    // left, the scratch folder, the presence monitors, the device catalog and count) waits
    // until the window's first paint; anything that can start a run does it first.
    enum class StartUp { Now, AfterFirstFrame };
    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(StartUp start, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The start-up's deferred part, done once; at once when it is still to come.
    void finishStartUp();
    bool startUpFinished() const { return start_up == StartUpState::Done; }

    QString get_app_data_path();
    UploadQueue *jobs() const;
    // The window's own scratch folder below the data folder's temp/ (with a final '/').
    QString scratchFolder() const { return temp_path; }

signals:
    void exitAllWorkers();
    void sendChangelogFilename(QString filename);

public slots:
    // Operation log
    void toLog(QString msg, bool success = false);
    void testLog(QString msg);
    void switch_test_log_show();
    void moveScrollBarToBottom(int min, int max);

    // Shell
    void setEnableUploadDownloadButtons(bool enable);
    void setEnableUploadDownloadButtons();
    void progressBarChangeStepSlot(int value);
    void showMessageBox(QString msg);
    void onExit();

    // Presence
    void dfuStateChange(int connected);
    void dfuCheckThreadStart();
    void dfuCheckThreadStop();
    void ipStateChange(bool connected);
    void ipCheckThreadStart();
    void ipCheckThreadStop();

    // Catalogs and the single-device guard
    void getDeviceTypes(std::vector<std::vector<QString>> &device_types);
    QList<QPair<uint, uint>> load_config_devices(QString file_name);
    bool is_only_one_usb_device(QString configuration_file_name);
    bool check_usb_device_count();

    // Job planning and the run (its steps are the JobRun's own)
    void uploadQueueNext();
    void onUpload_ButtonClicked();
    // The installation of this file (a package, an image, a backup archive) as if it had been
    // chosen in the upload's file dialog: the same checks, options, plan and questions.
    void installFile(const QString &file);
    void onDownload_ButtonClicked();
    // "Сравнить с устройством" (mainwindow_verify.cpp).
    void onVerify_ActionTriggered();
    void uploadWidgetExec();
    void uploadQueueCreate(UploadWid *widgetDialog);
    void add_backup_queue(bool resources_exist);
    void add_download_queue(bool resources_exist);
    QStringList search_cfg_files();

    // The merge program in force, run on three files as the merge step runs it.
    int merge_file(QString archive_file_path, QString device_file_path, QString output_file_path);

    // Settings
    void showSettings();

    // Secondary windows
    void showAbout();

    // The form connects these by name (on_<object>_<signal>, QMetaObject::connectSlotsByName in
    // setupUi): renamed, they would silently stop being called.
    void on_action_merge_settings_triggered();
    void on_save_ip_B_clicked();
    void on_action_changelog_triggered();
    void on_action_open_log_triggered();
    void on_action_open_backup_triggered();
    void on_action_history_triggered();
    // "Отмена" during a run: stops it after the current step, as closing the window does.
    void on_cancel_B_clicked();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // The label and the bar at that share; below 0, a bar without end.
    void showProgressShare(const QString &label, int percent);
    // What the job run tells and asks.
    void log(const QString &line, bool success) override;
    void diagnostic(const QString &line) override;
    int choose(QuestionKind kind, const QString &title, const QString &text,
               const QList<AnswerButton> &buttons, int escape) override;
    int chooseWithDetails(QuestionKind kind, const QString &title, const QString &text,
                          const QString &details, const QList<AnswerButton> &buttons,
                          int escape) override;
    Reply confirm(QuestionKind kind, const QString &title, const QString &question,
                  bool warning) override;
    Reply askYesNo(QuestionKind kind, const QString &title, const QString &question) override;
    void inform(const QString &text, bool warning) override;
    void progressBusy() override;
    void progressStart(const QString &label) override;
    void progressLabel(const QString &label) override;
    void progressValue(qint64 value, qint64 maximum) override;
    void progressStep(int step) override;
    void progressPercent(const QString &label, int percent) override;
    void progressBarHide() override;
    void progressHide() override;
    void progressTransfer(const TransferProgress &progress) override;
    void progressStage(const StageProgress &progress) override;
    void jobsChanged() override;
    void optionsAgain() override;
    void leaveNow() override;
    // The log view has said it all; a comparison's read is compared then.
    void runEnded(const RunOutcome &outcome) override;
    struct PendingVerify;
    void showVerifyResult(const PendingVerify &pending, const QString &layout);
    std::shared_ptr<PendingVerify> verify_pending; // the comparison whose read is under way

    void appendLogLine(const QString &msg, const char *colour, int weight);
    void showLogLine(const QString &msg, bool diagnostic, bool success);
    // Lines from other threads wait here until the window's thread shows them, in order.
    void queueLogLine(const QString &msg, bool diagnostic, bool success);
    Q_INVOKABLE void showQueuedLogLines();
    struct QueuedLogLine
    {
        QString msg;
        bool diagnostic;
        bool success;
    };
    std::mutex queued_lines_mutex;
    std::vector<QueuedLogLine> queued_lines;
    void finishDeferredEnd();
    // "Отмена" is there while a run is, and pressed once.
    void showCancelButton();
    bool unpack_chosen_package(const QString &archive);
    bool plan_is_fit();
    // A device left in its boot loader and off the network (a run cut off there): the user
    // decides whether the installation begins with its writes over USB. False: nothing planned.
    bool plan_from_bootloader();
    void defer_host(const QString &host);
    // An address no device can have: a red line, true. Nothing is stored then.
    bool refuse_host(const QString &host);
    void apply_pending_host();
    // The banner's last line: git asked off this thread, once.
    void askCommitHash();

    // How the program ends once a running DFU command has finished.
    enum class DeferredEnd { None, Close, Exit };
    // Whether ending the program has to wait for a DFU command or the archive (it then ends
    // the program that way when they are done).
    bool deferEnd(DeferredEnd end);

    Ui::MainWindow *ui = nullptr;
    enum class StartUpState { AwaitingFrame, Queued, Done };
    StartUpState start_up = StartUpState::AwaitingFrame;
    bool many_dfu_devices = false;
    QString temp_root;  // the data folder's temp/, shared with other windows and the tool
    QString temp_path;  // this window's own folder in it, held while the window lives
    std::unique_ptr<TempFolderHold> temp_hold;
    QString log_path;
    QString backup_path;
    QString vid_pid_config_path;
    // The monitors live as long as the window: it deletes them once their loops have ended.
    RunMonitors *monitors = nullptr; // owns the two below
    DfuCheckWorker *dfu_check_worker = nullptr;
    IpCheckWorker *ip_check_worker = nullptr;
    JobRun *job_run = nullptr;
    DeferredEnd deferred_end = DeferredEnd::None;
    QString pending_host; // an address given during a run, stored once it has ended
    // git asked for the log's banner off this thread; the window never waits for it.
    std::unique_ptr<CommitHashQuery> commit_query;
    // An FTP session's files and bytes are shown: its per-file steps are not.
    bool transfer_shown = false;
    // A DFU stage is shown by its bytes: the command's steps are not shown over it.
    bool stage_shown = false;
};
