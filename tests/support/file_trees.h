#pragma once

// Folders and archives as maps of relative path -> content, for comparing what a run left on
// the device, in a backup or in a folder with what it should be. No widgets.

#include <quazip.h>
#include <quazipfile.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

using Files = QMap<QString, QByteArray>; // relative path -> content; "dir/" for an empty folder

inline QByteArray bytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), int(v.size()));
}

// A list of (name, content) pairs as files, each name behind prefix.
template <typename Entries> Files as_files(const Entries &entries, const QString &prefix = {})
{
    Files files;
    for (const auto &e : entries)
        files[prefix + e.first] = e.second;
    return files;
}

// Every file below root, and every folder that holds nothing.
inline Files read_tree(const QString &root)
{
    Files files;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            if (QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                files[name + "/"] = QByteArray();
            continue;
        }
        QFile f(path);
        files[name] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    return files;
}

// What differs between two trees, for a readable failure message.
inline QString tree_difference(const Files &got, const Files &want)
{
    QStringList out;
    for (auto it = want.cbegin(); it != want.cend(); ++it) {
        if (!got.contains(it.key()))
            out << "missing " + it.key();
        else if (got[it.key()] != it.value())
            out << "differs " + it.key();
    }
    for (auto it = got.cbegin(); it != got.cend(); ++it)
        if (!want.contains(it.key()))
            out << "extra " + it.key();
    return out.join("; ");
}

// Every entry of an archive with its content, names read as IBM866 as the program writes them.
inline Files archive_entries(const QString &zip)
{
    Files got;
    QuaZip reader(zip);
    reader.setFileNameCodec("IBM866");
    if (!reader.open(QuaZip::mdUnzip))
        return got;
    for (const QString &name : reader.getFileNameList()) {
        reader.setCurrentFile(name);
        QuaZipFile entry(&reader);
        got[name] = entry.open(QIODevice::ReadOnly) ? entry.readAll() : QByteArray("<unreadable>");
    }
    return got;
}
