#pragma once

#include <QString>

// The command words of a run's jobs, shared by the planner, the executor and the merge step:
// a misspelt word is a compile error, not a job that is silently skipped. The queue keeps the
// words, and they appear in the diagnostic log ("command: ..."); the executor and the
// planner's own checks go by JobKind.
namespace JobCommand {
inline constexpr char DownloadFtpDir[] = "download_ftp_dir";
inline constexpr char SaveSettings[] = "save_settings";
inline constexpr char DownloadDfu[] = "download_dfu";
inline constexpr char ZipBackup[] = "zip_backup";
// Empties the backup's staging folder again for a second backup in the same run.
inline constexpr char PrepareBackup[] = "prepare_backup";
inline constexpr char UploadDfuDir[] = "upload_dfu_dir";
inline constexpr char UploadDfuFile[] = "upload_dfu_file";
inline constexpr char LeaveDfu[] = "leave_dfu";
inline constexpr char UploadFtp[] = "upload_FTP";
inline constexpr char UploadFtpRoot[] = "upload_FTP_root";
inline constexpr char UploadFtpMerged[] = "upload_FTP_merged";
inline constexpr char UploadFtpAppSwErase[] = "upload_FTP_app_sw_erase";
inline constexpr char DownloadFileTemp[] = "download_file_temp";
inline constexpr char RemoveSystemEdsFile[] = "remove_system_eds_file";
inline constexpr char RemoveAppSwEdsFile[] = "remove_app_sw_eds_file";
inline constexpr char MergeFile[] = "merge_file";
inline constexpr char UploadSettings[] = "upload_settings";
inline constexpr char RestartDevice[] = "restart_device";
inline constexpr char UploadWidget[] = "upload_widget";
// What reading an empty queue gives; never stored.
inline constexpr char Empty[] = "empty";
} // namespace JobCommand

// A job's command as a value. Unknown: a word that is none of the above (such a job is
// dropped when its turn comes).
enum class JobKind
{
    DownloadFtpDir,
    SaveSettings,
    DownloadDfu,
    ZipBackup,
    PrepareBackup,
    UploadDfuDir,
    UploadDfuFile,
    LeaveDfu,
    UploadFtp,
    UploadFtpRoot,
    UploadFtpMerged,
    UploadFtpAppSwErase,
    DownloadFileTemp,
    RemoveSystemEdsFile,
    RemoveAppSwEdsFile,
    MergeFile,
    UploadSettings,
    RestartDevice,
    UploadWidget,
    Empty,
    Unknown,
};

// The kind of a command word.
JobKind job_kind(const QString &word);
