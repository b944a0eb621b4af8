#pragma once

// Files a test writes for the program to read.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// Writes `content` to `folder`/`name`, making the folders on the way; the path, or an empty
// string when the file cannot be written.
inline QString write_file_below(const QString &folder, const QString &name,
                                const QByteArray &content)
{
    const QString path = folder + "/" + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(content);
    return path;
}
