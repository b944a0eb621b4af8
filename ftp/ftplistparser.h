#pragma once

#include "ftpurlinfo.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// Parses one line of a LIST reply, Unix style ("drwxr-xr-x 2 user group 4096 Jan  1 12:00 name")
// or MS-DOS style ("01-16-02  11:14AM  <DIR>  name"). Names are taken byte for byte as Latin-1.
// `userName` decides which permission triplet makes the entry readable/writable for us; `now`
// resolves the year of recent Unix dates. Returns false for lines that are no entry ("total 8").
bool parseFtpListLine(const QByteArray &line, const QString &userName, FtpUrlInfo *info,
                      const QDateTime &now = QDateTime::currentDateTime());
