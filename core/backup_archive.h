#pragma once

#include <QDateTime>
#include <QDir>
#include <QString>

#include <functional>

class QIODevice;
class QuaZip;

// Where archive messages go: the text and whether it reports success (the operation log's
// colours). The main window passes its toLog.
using ArchiveLog = std::function<void(const QString &msg, bool success)>;
// How far the archive has got, 0 to 100; called from the thread that writes it.
using ArchiveProgress = std::function<void(int percent)>;

// "<backup folder>backup_dd.MM.yyyy_HH-mm.zip". A name already taken (a second backup in the
// same minute) gets "_2", "_3", ... before ".zip", so no earlier backup is ever replaced. Only
// a preview: pack_backup takes its name so that a backup written meanwhile cannot take it too.
QString backup_archive_path(const QString &backup_path, const QDateTime &when);

// Packs every regular, not hidden file under folderPath into zipFilePath. The archive is written
// under a temporary name beside its final one (a new private file, never through a link) and
// renamed only when it is complete, so a failed backup never leaves a file that looks like a
// finished one; an older file of the same name stays untouched on failure. A writer of the same
// name under way (another process) is left alone and this one fails.
bool create_zip_archive(const QString &folderPath, const QString &zipFilePath,
                        const ArchiveLog &log, const ArchiveProgress &progress = {});

// The same into an open device; shown_name is the archive's name in messages.
bool write_zip_archive(const QString &folderPath, QIODevice &target, const QString &shown_name,
                       const ArchiveLog &log, const ArchiveProgress &progress = {});

// Adds the files under dir to the open archive, named relative to baseFolderPath. Stops at the
// first file that fails.
bool add_folder_to_zip(QuaZip &zip, const QDir &dir, const QString &baseFolderPath,
                       const ArchiveLog &log);

// The Info-ZIP Unicode Path extra field (0x7075) for an entry stored under raw_name: the UTF-8
// name, so that readers that do not know IBM866 show it right. Empty for plain ASCII names.
QByteArray unicode_path_extra(const QString &name, const QByteArray &raw_name);

// The backup job's work: archive the download folder into a new dated archive in the backup
// folder (created when missing), then remove the download folder. The archive's name is taken
// when it starts; it never replaces an archive, nor one that another backup is writing. An
// empty download folder path means nothing was downloaded; it never stands for the current
// folder. When the archive fails, the downloaded data is kept (set aside in the backup folder)
// and the log says where. Returns whether the archive was written; `written` (when given)
// gets the path of the archive, empty when none was written.
bool pack_backup(const QString &download_path, const QString &backup_path, const QDateTime &when,
                 const ArchiveLog &log, const std::function<void(const QString &)> &test_log,
                 const ArchiveProgress &progress = {}, QString *written = nullptr);

// The code page of the entry names, the one packages are unpacked with.
extern const char *const archive_name_codec;
