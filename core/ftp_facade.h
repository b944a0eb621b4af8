#pragma once

#include "ftpclient.h"
#include "transfer_progress.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

// One FTP session: turns a request (upload a tree, download the device's tree, fetch one file,
// remove files by name) into FTP commands. Folders are walked through their listings: each
// finished listing queues the commands for its folder behind those already waiting, except in
// a whole-tree download, where they run next (depth first, each folder entered once).
class FTP_Facade : public QObject
{
    Q_OBJECT
public:
    explicit FTP_Facade(QObject *parent = nullptr);
    ~FTP_Facade() override;

    void connect_to_host();
    void FTP_upload(QString full_name, QString FTP_path);
    void FTP_download(QString local_dir);
    void FTP_download_file(QString local_dir, QString file_name, QString FTP_path);
    void FTP_remove_file(QString file_name, QString dir_name);
    void abort(QString text);
    void add_ignore_file_list(QList<QString> names);
    void clear_ignore_file_list();
    bool has_commands();
    bool has_list_process_commands();
    void clear_commands();
    int currentCommand();
    QString get_message(int id);
    QString get_current_file_path(int id);
    // Why the command that has just failed failed, in the user's words, with the server's own
    // reply where it gave one ("Ответ сервера: 550 Permission denied."); empty when nothing
    // more is known. Valid while its commandFinished is handled.
    QString last_failure_reason() const { return failure_reason; }
    // The server's reply that failed the command (0 when the failure was not a reply).
    int last_failure_reply_code() const { return failure_reply_code; }

signals:
    void aborted(QString text);
    void done(bool error, QString error_text);
    void commandStarted(int id);
    void commandFinished(int id, bool error, QString error_text, QString file_name);
    void stateChanged(int state);
    void dataTransferProgress(qint64 done, qint64 total);
    // The request's files and bytes (not for removals): at its start when the totals are
    // known, after each listing and file, and now and then while a file goes.
    void transferProgress(const TransferProgress &progress);
    // A line for the operation log (success false: shown in red), e.g. a skipped device entry.
    void logMessage(QString text, bool success);

private slots:
    void slot_done(bool error);
    void slot_command_finished(int id, bool error);
    void slot_list_info(const FtpUrlInfo &urlInfo);

private:
    int FTP_list(QString path);
    void FTP_cd(QString path);
    void FTP_mkdir(QString path);
    void read_dir_list(QString local_dir, QString remote_path);
    void get_ftp_dir_list(QString remote_path);
    void start_request();
    void uploadFTPQueueForming(int id);
    void downloadFTPQueueForming(int id);
    void download_some_file(int id);
    void remove_some_file(int id);
    void uploadFTP_file(QString local_path, QString remote_dir, QString remote_name);
    void download_FTP_file(const FtpUrlInfo &entry, QString local_path, QString remote_dir);
    void probe_link(const FtpUrlInfo &entry, QString local_path, QString remote_dir);
    bool link_probe_finished(int id, bool error);
    QString describe_failure() const;
    QString device_path(const QString &remote_dir, const QString &name) const;
    void remove_FTP_file(QString name);
    bool is_safe_device_name(const QString &listed_name);
    bool within_depth(const QString &remote_path, bool counts_as_missing);
    void find_unwritable_names(const QString &local_dir, bool only_file_name, int depth,
                               QStringList *out);
    static QString summary(const QStringList &names);
    void forget_dropped_commands(int keep_id);
    bool skip_unenterable_folder(int cd_id);
    void name_failure(const QString &text);

    // What the current request does with the listings it gets.
    enum class ProcessMode { DownloadFile = 0, DownloadTree = 1, Upload = 2, Remove = 3, None = 4 };
    ProcessMode process_mode = ProcessMode::None;
    FtpClient *qftp = nullptr;
    QString file_name;
    QString remove_file_name;
    QString remove_dir_name;
    QDir base_dir;
    QMap<int, QString> command_messages;
    QMap<int, QString> list_remote_paths;
    QMap<int, QString> list_local_paths;
    QList<QString> remote_dir_names;
    QList<FtpUrlInfo> list_entries;
    QMap<int, QFile *> command_files;
    int list_commands = 0;
    QList<QString> ignore_file_list;
    bool is_aborted = false;
    QString failure_reason;     // of the command whose failure is being reported
    int failure_reply_code = 0; // of the same

    QSet<int> get_commands;           // the gets among command_files
    QMap<int, QString> remove_names;  // name each remove was queued for
    QMap<int, QString> command_paths; // remote folder of each cd, mkdir and listing
    QStringList missing_files;        // what this request failed to bring, relative to base_dir
    QMap<int, int> listing_of_cd;     // the listing each cd that enters a folder for it leads to
    QMap<int, QString> device_paths;  // the device's path of each get and put, as the user reads it
    struct LinkProbe
    {
        FtpUrlInfo entry;
        QString local_path;
        QString remote_dir;
    };
    QMap<int, LinkProbe> link_probes; // a cd into a listed link: a folder, or a file to fetch
    int files_fetched = 0;            // whole-tree download: files that came

    // The request's progress: the files its gets and puts have brought, and their bytes.
    void count_upload(const QString &local_dir, bool only_file_name, int depth);
    void file_transfer_ended(int id, QFile *file, bool error);
    void listing_ended();
    void tell_progress(bool at_once);
    TransferProgress progress;
    qint64 finished_bytes = 0;
    QSet<int> sizeless_gets;        // their size was not listed: counted in once they end
    QElapsedTimer progress_told;    // since it was last told while a file went
};
