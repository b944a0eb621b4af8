#pragma once

#include <QDateTime>
#include <QDir>
#include <QString>

#include <functional>

class QuaZip;

// Where archive messages go: the text and whether it reports success (the operation log's
// colours). The main window passes its toLog.
using ArchiveLog = std::function<void(const QString &msg, bool success)>;

// "<backup folder>backup_dd.MM.yyyy_HH-mm.zip". A name already taken (a second backup in the
// same minute) gets "_2", "_3", ... before ".zip", so no earlier backup is ever replaced.
QString backup_archive_path(const QString &backup_path, const QDateTime &when);

// Packs every regular, not hidden file under folderPath into zipFilePath. The archive is written
// under a temporary name beside its final one and renamed only when it is complete, so a failed
// backup never leaves a file that looks like a finished one; an older file of the same name
// stays untouched on failure and is replaced on success.
bool create_zip_archive(const QString &folderPath, const QString &zipFilePath,
                        const ArchiveLog &log);

// Adds the files under dir to the open archive, named relative to baseFolderPath. Stops at the
// first file that fails.
bool add_folder_to_zip(QuaZip &zip, const QDir &dir, const QString &baseFolderPath,
                       const ArchiveLog &log);

// The backup job's work: archive the download folder into a new dated archive in the backup
// folder (created when missing), then remove the download folder. An empty download folder
// path means nothing was downloaded; it never stands for the current folder. Returns whether
// the archive was written.
bool pack_backup(const QString &download_path, const QString &backup_path, const QDateTime &when,
                 const ArchiveLog &log, const std::function<void(const QString &)> &test_log);

// The code page of the entry names, the one packages are unpacked with.
extern const char *const archive_name_codec;
