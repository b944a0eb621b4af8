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

#include <zlib.h>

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
    Entry(const QString &entry_name = {}, const QByteArray &entry_data = {}, bool is_link = false,
          const QByteArray &extra_field = {})
        : name(entry_name), data(entry_data), link(is_link), extra(extra_field)
    {
    }
    QString name;
    QByteArray data;
    bool link = false; // data is then the link target
    QByteArray extra;  // extra field, local and central
};

// Writes the entries stored (not compressed), so a test can find and damage their bytes. Names
// are in cp866, or in UTF-8 with the archive's UTF-8 flag as newer archivers write them, or in
// names_codec without the flag (UTF-8 so, as Info-ZIP's zip writes them on Linux).
inline bool make_zip(const QString &archive, const QList<Entry> &entries, bool utf8_names = false,
                     const char *names_codec = "cp866")
{
    QuaZip zip(archive);
    zip.setFileNameCodec(names_codec);
    zip.setUtf8Enabled(utf8_names);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const Entry &e : entries) {
        QuaZipFile out(&zip);
        QuaZipNewInfo info(e.name);
        if (e.link)
            info.externalAttr = quint32(0120777) << 16;
        info.extraLocal = e.extra;
        info.extraGlobal = e.extra;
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

// One deflated entry whose header announces `announced` bytes (and the check sum of `data`),
// however much its stream really holds: as a zip bomb or a damaged archive says it.
inline bool make_zip_announcing(const QString &archive, const QString &name,
                                const QByteArray &data, qint64 announced)
{
    QByteArray deflated(int(compressBound(uLong(data.size()))) + 64, '\0');
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(deflated.data());
    z.avail_out = uInt(deflated.size());
    const bool ended = deflate(&z, Z_FINISH) == Z_STREAM_END;
    deflated.resize(int(z.total_out));
    deflateEnd(&z);
    if (!ended)
        return false;
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    QuaZipFile out(&zip);
    QuaZipNewInfo info(name);
    info.uncompressedSize = ulong(announced);
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()),
                                      uInt(data.size())));
    if (!out.open(QIODevice::WriteOnly, info, nullptr, crc, Z_DEFLATED, 6, true))
        return false;
    if (out.write(deflated) != deflated.size())
        return false;
    out.close();
    zip.close();
    return out.getZipError() == 0 && zip.getZipError() == 0;
}

} // namespace package_fixture
