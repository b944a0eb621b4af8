#pragma once

#include <QString>
#include <QStringList>

// Unpacking of a firmware package archive (file names in code page 866) into its folder.
struct UnpackResult
{
    enum Outcome
    {
        Unpacked,
        Refused,
        Unreadable,
        Incomplete
    };
    Outcome outcome = Unreadable;
    // Entries that would land outside the folder or are links; any of them refuses the archive.
    QStringList escaping;
    QStringList links;
};

// Empties `folder`, then extracts the archive into it. Nothing is written when an entry is
// absolute, climbs out of the folder or is a link; a partial extraction is removed again.
UnpackResult unpack_package(const QString &archive, const QString &folder);
