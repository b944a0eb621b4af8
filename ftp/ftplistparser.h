#pragma once

#include "ftpurlinfo.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// What one line of a LIST reply is.
enum class FtpListLine
{
    Entry,     // an entry, in `info`
    NoEntry,   // nothing to read: an empty line, "total 8"
    Unreadable // no form this parser knows: the listing cannot be trusted
};

// Reads one line of a LIST reply. Unix style in the variants servers write: with or without the
// link count, the owner and the group; dates as "Jan  1 12:00", "Jan  1  2020", "1 Jan 2020",
// "Jan  1 12:00:00 2020", "2020-01-01 12:00[:00[.frac] [+0100]]", "2020-01-01", "01-01 12:00".
// MS-DOS / IIS style: "01-16-02  11:14AM  <DIR>  name", "2002-01-16 23:14 1234 name". Names are
// taken byte for byte as Latin-1, with their leading spaces (one blank separates a name from
// the field before it; after IIS's "<DIR>" the name starts in its column). `userName` decides
// which permission triplet makes the entry readable/writable for us; `now` resolves the year
// of Unix dates that carry none.
FtpListLine readFtpListLine(const QByteArray &line, const QString &userName, FtpUrlInfo *info,
                            const QDateTime &now = QDateTime::currentDateTime());

// True for an entry (readFtpListLine() gave Entry).
bool parseFtpListLine(const QByteArray &line, const QString &userName, FtpUrlInfo *info,
                      const QDateTime &now = QDateTime::currentDateTime());
