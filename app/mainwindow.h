#pragma once

#include <QDir>
#include <QFuture>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

class DfuCheckWorker;
class DfuThread;
class FTP_Facade;
class IpCheckWorker;
class QNetworkAccessManager;
class QNetworkReply;
class QuaZip;
class QThread;
class QTimer;
class UploadQueue;
class UploadWid;

namespace Ui {
class MainWindow;
}

// The program's only permanent window; it owns and connects every subsystem.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    struct UploadConfig
    {
        QString index_command;
    };
    struct JsonParams
    {
        UploadConfig upload_config;
    };

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    QString get_app_data_path();
    QString getLastCommitHash();
    UploadQueue *jobs() const { return upload_queue; }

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

    // DFU commands
    void dfu_thread_init();
    void onDfuUpload(QString file_name);
    void onDfuDownload(QString dir_name);
    void leave_dfu();
    JsonParams get_params_from_json(QString file_name);
    void dfuCommandStarted();
    void dfuProcessEnded(bool res);
    void dfuRetryAsked(QString message);
    void dfuVerifyStarted();
    void askUserSlot(QString msg, bool alert);
    void alertUserSlot(QString msg, bool alert);

    // Job executor
    void uploadQueueNext();
    void uploadDone();
    void reUpload(QString message_);
    void continueUpload(QString message_);
    void dfu_upload(QString dir_name);
    void copy_settings_to_upload(QString name);
    void try_files_upload(QString full_name, QString FTP_path = "");
    void try_files_download();
    void try_download_file(QString resources_path, QString file_name, QString FTP_path = "");
    void try_remove_ftp_file(QString file_name, QString FTP_path = "");

    // FTP session
    void FTP_upload(QString full_name, QString FTP_path = "");
    void FTP_download();
    void FTP_download_file(QString resources_path, QString file_name, QString FTP_path = "");
    void FTP_remove_file(QString file_name, QString FTP_path = "");
    void ftp_init();
    void ftp_connect();
    void ftp_connect_timeout();
    void ftp_close();
    void FTPaborted(QString message);
    void FTPcommandDone(bool error, QString error_message);
    void FTPcommandStarted(int id);
    void FTPcommandFinished(int id, bool error, QString error_message, QString file_name);
    void FTPstateChanged(int state);
    void FTPcommandProgress(qint64 readBytes, qint64 totalBytes);

    // Device commands over HTTP and the reconnection wait
    void set_od_data(QString get_string);
    void try_upload_settings();
    void try_restart_device();
    void tcp_connection_wait();
    void tcp_connect_TimerTick();
    void tcp_connect_TimerStop();

    // Job planning
    void onUpload_ButtonClicked();
    void onDownload_ButtonClicked();
    void uploadWidgetExec();
    void uploadQueueCreate(UploadWid *widgetDialog);
    void add_backup_queue(bool resources_exist);
    void add_download_queue(bool resources_exist);
    QStringList search_cfg_files();

    // Backup archive and merge
    void zip_dir();
    bool createZipArchive(QString folderPath, QString zipFilePath);
    bool addFolderToZip(QuaZip &zip, QDir dir, QString baseFolderPath);
    bool is_files_equal(QString archive_full_name, QString device_full_name);
    int merge_file(QString archive_file_path, QString device_file_path, QString output_file_path);
    void merge_config_file(QString file_name);
    void on_action_merge_settings_triggered();

    // Settings
    void showSettings();
    void on_save_ip_B_clicked();

    // Secondary windows
    void showAbout();
    void on_action_changelog_triggered();
    void on_action_open_log_triggered();
    void on_action_open_backup_triggered();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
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
    void startDfuCommand(const std::function<void(DfuThread *)> &command);
    bool dfuCommandRunning() const;
    bool archiveRunning() const { return archive_thread != nullptr; }
    void archiveEnded();
    Q_INVOKABLE void showArchiveProgress(int percent);
    void finishDeferredEnd();
    // The user asked to leave while the device or an archive was being written: the run ends
    // now, then the program. False when nobody asked.
    bool endRunIfLeaving();
    // A DFU command has ended: its worker goes; true when the run ended with it (see above).
    bool finishDfuCommand();
    void skipJob();
    bool ftpSessionSignal() const;
    void append_jobs(const QList<QPair<QString, QString>> &jobs);
    bool unpack_chosen_package(const QString &archive);
    void begin_run();
    void prepare_run_end();
    void report_run_end();
    void note_problem(const QString &what);
    bool plan_is_fit();
    QString run_host() const;
    void defer_host(const QString &host);
    void apply_pending_host();
    bool installation_follows() const;
    // The archive was not written: a question when an installation follows, else the end.
    void backupNotWritten();

    // How the program ends once a running DFU command has finished.
    enum class DeferredEnd { None, Close, Exit };
    // Whether ending the program has to wait for a DFU command or the archive (it then ends
    // the program that way when they are done).
    bool deferEnd(DeferredEnd end);

    Ui::MainWindow *ui = nullptr;
    bool dfu_connected = false;
    bool ip_connected = false;
    bool many_dfu_devices = false;
    QString package_path;
    QString download_path;
    QString temp_path;
    QString log_path;
    QString backup_path;
    QString vid_pid_config_path;
    QTimer *tcp_wait_timer = nullptr;
    QPointer<QTimer> ftp_connect_timer;
    // Workers and monitors delete themselves when done; the guards keep later calls safe.
    QPointer<DfuThread> dfu_thread;
    // The monitors live as long as the window: it deletes them once their loops have ended.
    DfuCheckWorker *dfu_check_worker = nullptr;
    IpCheckWorker *ip_check_worker = nullptr;
    QFuture<void> dfu_check_loop;
    QFuture<void> ip_check_loop;
    QPointer<FTP_Facade> ftp;
    bool ftp_session_over = true;
    UploadQueue *upload_queue = nullptr;
    QStringList ftp_ignore_list;
    int dfu_command_kind = 4;
    bool dfu_thread_started = false;
    DeferredEnd deferred_end = DeferredEnd::None;
    QThread *archive_thread = nullptr; // writes the backup archive off the GUI thread
    std::atomic<bool> archive_written{false}; // set by the archive worker
    bool backup_refused = false; // the download folder of the planned backup was refused
    QNetworkAccessManager *network = nullptr;
    QPointer<QNetworkReply> takeover_reply; // the settings take-over still under way
    int tcp_wait_generation = 0;
    // What the current run did to the device and how it went, for its last steps and line.
    struct RunState
    {
        bool active = false;
        bool started_in_bootloader = false; // the device was in its boot loader at the start
        bool put_in_bootloader = false;     // it is there now because of this run
        bool write_started = false;         // the current DFU command writes the flash
        bool write_failed = false;          // a flash write of this run failed
        bool final_leave_queued = false;
        bool system_erased = false;         // its system software was erased on purpose
        QStringList problems;               // what failed, was skipped or cancelled
        QString host;                       // the device's address for the whole run
    };
    RunState run;
    bool run_end_due = false;
    QString pending_host; // an address given during a run, stored once it has ended
    int known_flash_size = 0;
    bool image_from_package = false; // the image of the current write comes from a package // from the last size query of a write, 0 while unknown
};
