/*
 * Translates the command words kept in the job queue into JobKind values, so that code can switch
 * on a kind. One table pairs the two, and a check at compile time holds it to the enum, so a kind
 * added without its word, or out of order, stops the build.
 */
#include "job_command.h"

namespace {

struct KindWord
{
    JobKind kind;
    const char *word;
};

// Each kind's word, once, in the order of JobKind.
constexpr KindWord words[] = {
    {JobKind::DownloadFtpDir, JobCommand::DownloadFtpDir},
    {JobKind::SaveSettings, JobCommand::SaveSettings},
    {JobKind::DownloadDfu, JobCommand::DownloadDfu},
    {JobKind::ZipBackup, JobCommand::ZipBackup},
    {JobKind::PrepareBackup, JobCommand::PrepareBackup},
    {JobKind::UploadDfuDir, JobCommand::UploadDfuDir},
    {JobKind::UploadDfuFile, JobCommand::UploadDfuFile},
    {JobKind::LeaveDfu, JobCommand::LeaveDfu},
    {JobKind::UploadFtp, JobCommand::UploadFtp},
    {JobKind::UploadFtpRoot, JobCommand::UploadFtpRoot},
    {JobKind::UploadFtpMerged, JobCommand::UploadFtpMerged},
    {JobKind::UploadFtpAppSwErase, JobCommand::UploadFtpAppSwErase},
    {JobKind::DownloadFileTemp, JobCommand::DownloadFileTemp},
    {JobKind::RemoveSystemEdsFile, JobCommand::RemoveSystemEdsFile},
    {JobKind::RemoveAppSwEdsFile, JobCommand::RemoveAppSwEdsFile},
    {JobKind::MergeFile, JobCommand::MergeFile},
    {JobKind::UploadSettings, JobCommand::UploadSettings},
    {JobKind::RestartDevice, JobCommand::RestartDevice},
    {JobKind::UploadWidget, JobCommand::UploadWidget},
    {JobKind::Empty, JobCommand::Empty},
};

constexpr bool every_kind_in_order()
{
    // JobKind(i++) numbers the kinds from 0. The twenty entries leave i at 20, which must equal
    // Unknown, so Unknown has to stay last in the enum.
    int i = 0;
    for (const KindWord &entry : words)
        if (entry.kind != JobKind(i++))
            return false;
    return i == int(JobKind::Unknown);
}
static_assert(every_kind_in_order(), "every job kind has its word, in the order of JobKind");

} // namespace

JobKind job_kind(const QString &word)
{
    // Exact match, case included: "upload_FTP" is found, "upload_ftp" gives Unknown.
    for (const KindWord &entry : words)
        if (word == QLatin1String(entry.word))
            return entry.kind;
    return JobKind::Unknown;
}
