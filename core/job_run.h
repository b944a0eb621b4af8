#pragma once

#include "job_planner.h"
#include "job_run_answerer.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class DfuCheckWorker;
class DfuThread;
class FTP_Facade;
class IpCheckWorker;
class JobRunAnswerer;
class QNetworkAccessManager;
class QNetworkReply;
class QThread;
class QTimer;
class RunQuestions;
class RunRecorder;
class UploadQueue;
class UsbLock;
class UsbLockWait;

// What a DFU command of the run does; indexes its progress label and its end lines.
enum class DfuCommandKind
{
    Backup = 0,
    Write = 1,
    Erase = 2,
    Leave = 3,
    None = 4,
    Read = 5, // the flash read for a comparison: nothing is backed up
};

// Runs a plan job by job: DFU commands on their worker, FTP sessions, HTTP commands to the
// device and the wait for it on the network, the backup archive and the merge step. It keeps
// what the run did to the device and how it went, and ends with its last line. Everything it
// tells or asks its user goes through the answerer; it knows of no window.
class JobRun : public QObject
{
    Q_OBJECT

public:
    // temp_path and backup_path: the program's scratch and backup folders, with a final '/'.
    JobRun(JobRunAnswerer *answerer, const QString &temp_path, const QString &backup_path,
           QObject *parent = nullptr);
    ~JobRun() override;

    UploadQueue *jobs() const { return upload_queue; }
    // The presence monitors the run stops while it uses the engine or the FTP port, and asks
    // what they last saw (either may be null).
    void setMonitors(DfuCheckWorker *dfu, IpCheckWorker *ip);
    void setDfuConnected(bool connected) { dfu_connected = connected; }
    // The device answers on the network or not, as its monitor saw it; coming up while a leave
    // watches the bus, it ends that watch (its application has started).
    void setIpConnected(bool connected);
    bool dfuConnected() const { return dfu_connected; }
    // The lock file (UsbLock) that a run whose plan uses USB takes before its first job (any
    // other run before its first DFU command) and holds to its end, so that no other process
    // uses the boot loader meanwhile. Held by another process, the run ends at once with a red
    // line naming it and the device untouched (a later DFU command fails so, with the retry
    // question). Not set: no lock.
    void setUsbLockFile(const QString &path) { usb_lock_file = path; }
    // Held by another process, the run waits for the lock up to this long, saying so
    // once, before it fails as above (0, the window's way: it fails at once). A run stopped
    // by cancelRest() gives up the wait.
    void setUsbLockWait(int seconds) { usb_lock_wait_s = seconds; }
    // The service history (history.jsonl) that every run, a refused one too, appends its record
    // to (job_run_history.cpp). Not set: no record.
    void setHistoryFile(const QString &path);
    // What the next run does, as its record names it ("verify", ...), when its plan does not
    // say it (a plan of reads alone reads as a backup). Forgotten at the run's end.
    void setHistoryCommand(const QString &word);
    // A run that does not begin (refused before its first job, or declined by the user): its
    // record in the service history (record_refused_run) with the plan queued so far, which is
    // dropped. file: the one chosen, when no plan names it yet; host: the address meant, empty
    // for a run over USB alone.
    void recordNotStarted(const QString &command, const QString &file, const QString &host,
                          const QStringList &reasons, RunEnd end = RunEnd::Refused,
                          int usb_devices = 0);

    // Planning into the queue.
    void setPackagePath(const QString &path) { package_path = path; }
    QString packagePath() const { return package_path; }
    void appendJobs(const JobList &jobs);
    void add_backup_queue(bool resources_exist);
    void add_download_queue(bool resources_exist);
    // Plans a read of the device for a comparison, with nothing written and no archive: its
    // files over FTP (files) and its whole flash (flash), into a scratch folder of the run laid
    // out as a backup is (resources/, firmware/system_app/). Returns the folder; empty (with a
    // red line) when it could not be made.
    QString add_verify_queue(bool flash, bool files);
    // The DfuSe layout text of the memory of the device whose flash the run read; "" when it
    // read none or the device names none.
    QString memoryLayout() const { return read_memory_layout; }
    // Unpacks a chosen package into the package folder; says why not when it cannot (the same
    // lines into reasons, when given).
    bool unpackPackage(const QString &archive, QStringList *reasons = nullptr);
    // Every image of the queued plan checked before the first job; a plan that does not fit is
    // dropped with its reasons.
    bool planFits();
    // The device is in its boot loader and does not answer on the network, as the monitors
    // last saw it: what a run cut off there leaves.
    bool deviceOnlyInBootloader() const;
    // The queued plan made for such a device (bootloader_first_jobs); false when it stays as it
    // is. A backup left with the system software alone says so, and so does the run's last line.
    bool planFromBootloader();

    // Whether a run is under way, and the address it uses.
    bool runActive() const { return run.active; }
    QString runHostWhileActive() const { return run.host; }
    bool dfuCommandRunning() const { return dfu_thread_started; }
    bool archiveRunning() const { return archive_thread != nullptr; }
    // Asked to leave: true (with a line) during a run, which is then stopped as by
    // cancelRest(); once it has ended, leaveNow() is told.
    bool deferLeave();
    // The user stops the run after the current job (the window's "Отмена", its close, the
    // command-line tool's interruption): nothing more is written to the device, what has been
    // read from it is still archived, the device is sent back as at any end, and the last line
    // begins with the reason and names what was not done. A copy from the device over FTP and
    // the wait for it on the network, which write nothing to it, are stopped at once. A question
    // that no one was there to answer stops the run the same way by itself.
    void cancelRest(const QString &reason);
    // The reasons the window and the tool give.
    static const char *const closing_reason;
    static const char *const cancel_button_reason;

    // Dispatches the front job of the queue: starts a run on a planned queue. Each job that
    // ends dispatches the next one itself; the dispatch that meets the empty queue ends the run.
    void uploadQueueNext();

signals:
    // The run has ended with its last line.
    void runEnded();
    // The run knows the device's presence before its monitor does (it saw it leave).
    void dfuPresenceChanged(int presence);

private:
    // The executor's steps: what a job does, and how it ends.
    void uploadDone();
    // The retry question after a failed step; the kind says what failed.
    void reUpload(QString message_); // RetryFailedStep
    void reUpload(QuestionKind kind, QString message_);
    // The continue question after a step that could not be done; the kind says which.
    void continueUpload(QString message_); // ContinueAfterMissingImage
    void continueUpload(QuestionKind kind, QString message_);
    void dfu_upload(QString dir_name);
    void copy_settings_to_upload(QString name);
    void try_files_upload(QString full_name, QString FTP_path = "");
    void try_files_download();
    void try_download_file(QString resources_path, QString file_name, QString FTP_path = "");
    void try_remove_ftp_file(QString file_name, QString FTP_path = "");

    void dfu_thread_init();
    void onDfuUpload(QString file_name);
    void onDfuDownload(QString dir_name);
    void leave_dfu();
    void dfuCommandStarted();
    void dfuProcessEnded(bool res);
    void dfuRetryAsked(QString message);
    void dfuVerifyStarted();
    void askUser(QString msg, bool alert);
    void alertUser(QString msg, bool alert);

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

    void set_od_data(QString get_string);
    void try_upload_settings();
    void try_restart_device();
    void tcp_connection_wait();
    void tcp_connect_TimerTick();
    void tcp_connect_TimerStop();

    void zip_dir();
    void prepare_backup();
    bool is_files_equal(QString archive_full_name, QString device_full_name);
    int merge_file(QString archive_file_path, QString device_file_path, QString output_file_path);
    void merge_config_file(QString file_name);

    void toLog(const QString &msg, bool success = false);
    void testLog(const QString &msg);
    void showMessageBox(const QString &msg);
    void dfuCheckThreadStart();
    void dfuCheckThreadStop();
    void ipCheckThreadStart();
    void ipCheckThreadStop();
    void startDfuCommand(const std::function<void(DfuThread *)> &command);
    // True when the lock is held (or none is used); otherwise the command is tried again
    // later while the wait lasts, or it has failed with its line.
    bool takeUsbLock(const std::function<void(DfuThread *)> &command);
    // Whether the queued plan asks anything of the boot loader.
    bool planUsesUsb() const;
    // Before the first job of a run whose plan uses USB: true when the lock is held (or none is
    // used); otherwise the dispatch is tried again later while the wait lasts, or the run has
    // ended with its line, nothing done.
    bool takeRunUsbLock();
    Q_INVOKABLE void showArchiveProgress(int percent);
    void archiveEnded();
    bool endRunIfLeaving();
    // At the first dispatch after cancelRest(): the jobs to come reduced to those that keep
    // what was read (interrupted_plan), the others named as not done.
    void stopAfterCurrentStep();
    bool backupDataRead() const;
    QString interruptedLine() const;
    bool finishDfuCommand();
    void skipJob();
    // The device runs its application, as the last poll saw it, and this run has not put it
    // into its boot loader since: a leave step has nothing to do.
    bool leaveNeedless() const;
    bool ftpSessionSignal() const;
    void stopFtpReading();
    void begin_run();
    void prepare_run_end();
    void report_run_end();
    RunOutcome outcome_of(const QString &last_line) const;
    // A question no one was there to answer: the run stops after it.
    void noOneToAsk(QuestionKind kind, const QString &text);
    void note_problem(const QString &what);
    QString run_host() const;
    bool installation_follows() const;
    void backupNotWritten();

    // The record of the run for the service history, and its hooks.
    void record_begin();
    void record_problem();
    void record_skip();
    void record_not_needed();
    void record_dfu_command(const QString &file, bool reads);
    void record_dfu_end(bool ok);
    void record_end(const RunOutcome &outcome);
    void record_refusal(const JobList &plan, const RunOutcome &outcome);

    JobRunAnswerer *answerer;
    std::unique_ptr<RunRecorder> recorder;
    std::unique_ptr<RunQuestions> questions; // every question of the run, on to the answerer
    QString package_path;
    QString download_path;
    QString temp_path;
    QString backup_path;
    bool dfu_connected = false;
    QString usb_lock_file;
    std::unique_ptr<UsbLock> usb_lock; // held from the first DFU command to the run's end
    int usb_lock_wait_s = 0;
    std::unique_ptr<UsbLockWait> usb_wait; // of the current command, while it waits for the lock
    bool ip_connected = false;
    DfuCheckWorker *dfu_check_worker = nullptr;
    IpCheckWorker *ip_check_worker = nullptr;
    UploadQueue *upload_queue = nullptr;
    QTimer *tcp_wait_timer = nullptr;
    QPointer<QTimer> ftp_connect_timer;
    // The worker deletes itself when done; the guard keeps later calls safe.
    QPointer<DfuThread> dfu_thread;
    QPointer<FTP_Facade> ftp;
    bool ftp_session_over = true;
    bool ftp_session_writes = false; // the session changes the device (upload, removal)
    QStringList ftp_ignore_list;
    DfuCommandKind dfu_command_kind = DfuCommandKind::None;
    bool dfu_thread_started = false;
    bool leave_asked = false;
    QThread *archive_thread = nullptr; // writes the backup archive off the run's thread
    std::atomic<bool> archive_written{false}; // set by the archive worker
    QString archive_name; // ... with the archive's path, read once it has ended
    bool backup_refused = false; // the download folder of the planned backup was refused
    bool files_left_out = false; // the plan's backup holds the system software alone
    QNetworkAccessManager *network = nullptr;
    QPointer<QNetworkReply> takeover_reply; // the settings take-over still under way
    int tcp_wait_generation = 0;
    // What the current run did to the device and how it went, for its last steps and line.
    struct RunState
    {
        bool active = false;
        bool started_in_bootloader = false; // the device was in its boot loader at the start
        bool put_in_bootloader = false;     // it is there now because of this run
        bool fell_off = false;              // it fell off the bus, seen by no DFU command since
        bool write_started = false;         // the current DFU command writes the flash
        bool write_failed = false;          // a flash write of this run failed
        bool write_unverified = false;      // ... only its read-back: written, not checked
        bool final_leave_queued = false;
        bool leave_failed = false;          // a leave of this run failed: not tried again
        bool system_erased = false;         // its system software was erased on purpose
        QStringList problems;               // what failed, was skipped or cancelled
        QString host;                       // the device's address for the whole run
        bool cancelled = false;             // the user stopped it
        QString interruption;               // ... by cancelRest(), for this reason
        QStringList not_done;               // what the interruption left undone
        bool changed_on_network = false;    // an FTP write or an HTTP command reached it
        // The first question no one was there to answer, and the first such retry question.
        std::optional<QuestionKind> unanswered;
        QString unanswered_text;
        std::optional<QuestionKind> retry_unanswered;
        QString retry_unanswered_text;
        QStringList archives;               // the backup archives written
        bool flash_only = false;            // its backup holds the system software alone
    };
    RunState run;
    QString cancel_reason; // set by cancelRest() until the next dispatch
    int known_flash_size = 0; // from the last size query of a write, 0 while unknown
    QString read_memory_layout; // of the device whose whole flash was read
    bool reading_for_comparison = false; // the plan reads the device for add_verify_queue
    bool image_from_package = false; // the image of the current write comes from a package
};
