#pragma once

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

// Small firmware packages for tests: a folder tree, or a zip archive with names in cp866.
namespace package_fixture {

inline bool write_file(const QString &path, const QByteArray &data = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Creates the given entries below root: names ending in "/" are folders, the rest files.
inline bool make_tree(const QString &root, const QStringList &entries)
{
    for (const QString &e : entries) {
        const QString path = root + "/" + e;
        if (e.endsWith('/') ? !QDir().mkpath(path) : !write_file(path, e.toUtf8()))
            return false;
    }
    return true;
}

struct Entry
{
    QString name;
    QByteArray data;
    bool link = false; // data is then the link target
};

// Writes the entries stored (not compressed), so a test can find and damage their bytes. Names
// are in cp866, or in UTF-8 with the archive's UTF-8 flag as newer archivers write them.
inline bool make_zip(const QString &archive, const QList<Entry> &entries, bool utf8_names = false)
{
    QuaZip zip(archive);
    zip.setFileNameCodec("cp866");
    zip.setUtf8Enabled(utf8_names);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const Entry &e : entries) {
        QuaZipFile out(&zip);
        QuaZipNewInfo info(e.name);
        if (e.link)
            info.externalAttr = quint32(0120777) << 16;
        if (!out.open(QIODevice::WriteOnly, info, nullptr, 0, 0, 0))
            return false;
        if (!e.name.endsWith('/') && out.write(e.data) != e.data.size())
            return false;
        out.close();
        if (out.getZipError() != 0)
            return false;
    }
    zip.close();
    return zip.getZipError() == 0;
}

} // namespace package_fixture
