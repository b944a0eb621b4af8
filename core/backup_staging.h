#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

// The backup's staging folder (temp/download/): emptied before a backup, its data kept when the
// archive fails.

using StagingLog = std::function<void(const QString &msg, bool success)>;

// Before a backup plan: what an earlier run left in the download folder must not get into the
// new archive. Data kept from a failed archive is set aside under a dated name, anything else is
// removed; then the folder is made anew. False (with a red line) when the folder or one above it
// is a link, or kept data cannot be set aside.
bool prepare_download_folder(const QString &download_path, const QString &backup_path,
                             const QDateTime &when, const StagingLog &log);

// Moves a download folder whose archive failed to "<backup folder>backup_dd.MM.yyyy_HH-mm/" (a
// free name); when that fails it stays where it is, marked as kept. Returns where the data is.
QString set_aside_download(const QString &download_path, const QString &backup_path,
                           const QDateTime &when);

// Removes the temp folder with everything in it, except a download folder holding data kept
// from a failed archive that could not be set aside, and a folder that another process holds
// (TempFolderHold) while it works in it.
bool remove_temp_folder(const QString &temp_path);

// Removes the scratch folders that runs of the command-line tool ("cli-<PID>") and windows
// ("window-<PID>") left below the temp folder when they ended or were killed: nobody holds
// them any more (TempFolderHold goes with its process). Data kept from a failed archive stays,
// moved beside the archives when backup_path is given; a folder that a running process holds
// is left alone. Returns how many were removed.
int remove_abandoned_run_folders(const QString &temp_path, const QString &backup_path = QString());

// The hidden file that marks a download folder as data kept from a failed archive.
extern const char *const kept_download_marker;
