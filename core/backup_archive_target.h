#pragma once

#include <QString>

// The temporary file an archive is written into, beside its final name, owned by one writer.
// Several writers may fill one backup folder at once (the window and command-line runs): each
// temporary file is created exclusively under an flock of the folder and stays flocked by its
// writer until it has its final name or is gone, so no writer removes, reuses or renames
// another's. A leftover of a killed writer (nobody holds its lock) is removed when its name is
// wanted again.
class ArchiveTarget
{
public:
    ArchiveTarget() = default;
    // Removes the temporary file unless it got its final name.
    ~ArchiveTarget();
    ArchiveTarget(const ArchiveTarget &) = delete;
    ArchiveTarget &operator=(const ArchiveTarget &) = delete;

    // The temporary file for final_path itself; false when another writer is writing that
    // name or the file cannot be created.
    bool reserve(const QString &final_path);
    // The first of base + suffix, base_2 + suffix, base_3 + suffix, ... that is neither an
    // existing file nor being written by another writer.
    bool reserveFree(const QString &base, const QString &suffix);

    bool reserved() const { return fd >= 0; }
    // errno of a reservation that failed (the folder or the file could not be opened); 0 when
    // it failed for another writer or has not failed.
    int error() const { return failure; }
    QString finalPath() const { return final_name; }
    QString tempPath() const { return temp_name; }
    // A new descriptor of the temporary file for writing, the caller's to close; -1 on failure.
    int descriptor() const;
    // Gives the temporary file its final name. Without `replace` an existing file of that name
    // is never replaced: false then, and the temporary file is removed with this object.
    bool commit(bool replace);

private:
    enum class Claim
    {
        Taken,
        Busy,
        Failed,
    };
    Claim claim(const QString &final_path);

    QString final_name;
    QString temp_name;
    int fd = -1;
    bool committed = false;
    int failure = 0;
};

// Removes from folder the temporary files of backup archives (".backup_*.zip.part") whose
// writers are gone: a writer killed while it wrote leaves one that nobody holds any more. One
// that a writer holds is left alone, and so is anything that is no regular file. Returns how
// many were removed.
int remove_abandoned_archive_parts(const QString &folder);

// Renames from to to unless to exists (a file, a link or anything else); atomic where the file
// system allows it.
bool rename_without_replacing(const QString &from, const QString &to);
