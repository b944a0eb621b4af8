#pragma once

// Files a test writes for the program to read.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtTest>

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

namespace test_files {

// The same inside a test function, which fails when the file cannot be written.
inline void write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(data), qint64(data.size()));
}

} // namespace test_files
