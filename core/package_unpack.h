#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Unpacking of a firmware package archive into its folder. Names are read as the archive keeps
// them: UTF-8 with its flag or its Unicode Path field, else code page 866, or UTF-8 where the
// bytes are valid UTF-8 (as Info-ZIP's zip writes them on Linux).
struct UnpackResult
{
    enum Outcome
    {
        Unpacked,
        Refused,
        Unreadable,
        Incomplete,
        TooLarge,
        FolderIsLink
    };
    Outcome outcome = Unreadable;
    // Entries that would land outside the folder or are links; any of them refuses the archive.
    QStringList escaping;
    QStringList links;
    // TooLarge: what the entries announce and what may be unpacked.
    qint64 announced = 0;
    qint64 allowed = 0;
    // FolderIsLink: the folder (or one above it) that is a link.
    QString link;
    // Incomplete: why the files could not be written, when that is known (no space left, no
    // right to write, ...), in Russian.
    QString cause;
};

// No package comes near this; an archive that announces more is a zip bomb.
constexpr qint64 unpack_hard_limit = qint64(4) << 30;
// Packages compress well (erased flash is all 0xFF), but not this well across the board.
constexpr qint64 unpack_ratio_limit = 200;
constexpr qint64 unpack_small_archive_allowance = qint64(256) << 20;

// What an archive of archive_size bytes may unpack to, with free_space bytes free on the disk.
qint64 unpack_allowance(qint64 archive_size, qint64 free_space);

// The name an entry stored under raw_name carries in an Info-ZIP Unicode Path extra field
// (0x7075) of extra, when the field's check sum fits raw_name; empty otherwise.
QString unicode_path_name(const QByteArray &extra, const QByteArray &raw_name);

// Empties `folder`, then extracts the archive into it. Nothing is written when an entry is
// absolute, climbs out of the folder or is a link, when the entries announce more than may be
// unpacked, or when the folder or one above it is a link; a partial extraction is removed again.
UnpackResult unpack_package(const QString &archive, const QString &folder);
