#include "package_unpack.h"

#include "private_files.h"

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include <QDir>
#include <QStorageInfo>
#include <QTextCodec>
#include <QVector>

#include <zlib.h>

#include <cerrno>
#include <unistd.h>

namespace {

const char *const names_codec = "cp866";
constexpr quint16 utf8_name_flag = 0x0800;
constexpr qint64 copy_chunk = 256 * 1024;

// A real package never names a parent folder, so any ".." is refused, not only one that
// climbs out: the extraction cannot create such paths anyway.
bool inside(const QString &root, const QString &name)
{
    // Whole components are compared, so "a..b" passes and "a/../b" is refused.
    if (QDir::isAbsolutePath(name) || name.split('/').contains(".."))
        return false;
    const QString target = QDir::cleanPath(root + "/" + name);
    // The added slash keeps siblings out: for root /d/pkg, the path /d/pkg2/x does not match.
    return target == root || target.startsWith(root + "/");
}

// Without the UTF-8 flag a name holds the archiver's own bytes: cp866 from the archivers of
// Windows, UTF-8 from Info-ZIP's zip on Linux. A cp866 Cyrillic name is practically never valid
// UTF-8, so a name with bytes above ASCII that is valid UTF-8 is read as UTF-8.
QString name_without_flag(const QByteArray &raw, const QString &as_cp866)
{
    bool ascii = true;
    for (const char c : raw)
        ascii = ascii && uchar(c) < 0x80;
    if (ascii)
        return as_cp866;
    QTextCodec::ConverterState state;
    const QString utf8 =
        QTextCodec::codecForName("UTF-8")->toUnicode(raw.constData(), raw.size(), &state);
    if (state.invalidChars == 0 && state.remainingChars == 0 && utf8.toUtf8() == raw)
        return utf8;
    return as_cp866;
}

struct Planned
{
    QString name;
    bool folder;
    qint64 size;
};

qint64 free_space_for(const QString &root)
{
    QString existing = root;
    // The target folder may not exist yet, so this climbs to the nearest existing parent; the
    // second test stops the loop at a path that is its own parent, such as "/".
    while (!QFileInfo::exists(existing) && existing != QFileInfo(existing).path())
        existing = QFileInfo(existing).path();
    const QStorageInfo storage(existing);
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

// Writes the current entry to target, never more than it announced.
// *error: errno of a failed write, left as it was otherwise.
bool extract_current(QuaZip &zip, const QString &target, qint64 announced, int *error)
{
    DescriptorDevice out(open_private_file(target, false));
    if (!out.open(QIODevice::WriteOnly)) {
        *error = errno;
        return false;
    }
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly))
        return false;
    QByteArray buffer(int(copy_chunk), '\0');
    qint64 written = 0;
    for (;;) {
        const qint64 got = entry.read(buffer.data(), copy_chunk);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        written += got;
        // An entry that lies about its size would fill the disk.
        if (written > announced)
            return false;
        if (out.write(buffer.constData(), got) != got) {
            *error = out.systemError();
            return false;
        }
    }
    // What is gathered goes to the disk now, where a full disk is found out.
    out.close();
    if (out.systemError() != 0) {
        *error = out.systemError();
        return false;
    }
    entry.close();
    return entry.getZipError() == UNZ_OK && written == announced;
}

} // namespace

qint64 unpack_allowance(qint64 archive_size, qint64 free_space)
{
    // With 1 MiB the floor of 256 MiB applies, as 200 MiB is less; 10 MiB allows 2000 MiB; above
    // about 20.5 MiB the 4 GiB limit takes over.
    qint64 allowed = qMax(unpack_small_archive_allowance, archive_size * unpack_ratio_limit);
    allowed = qMin(allowed, unpack_hard_limit);
    // A negative value means the free space is unknown and sets no limit.
    if (free_space >= 0)
        allowed = qMin(allowed, free_space);
    return allowed;
}

QString unicode_path_name(const QByteArray &extra, const QByteArray &raw_name)
{
    // The cast through quint8 keeps bytes above 0x7F from being sign-extended before they are
    // shifted.
    const auto u8 = [&extra](int at) { return quint32(quint8(extra[at])); };
    // Each field is a two-byte id and a two-byte size, low byte first, then that many data bytes.
    // A field that runs past the end stops the search.
    for (int at = 0; at + 4 <= extra.size();) {
        const quint32 id = u8(at) | u8(at + 1) << 8;
        const int size = int(u8(at + 2) | u8(at + 3) << 8);
        const int data = at + 4;
        if (data + size > extra.size())
            break;
        // The data holds a version byte, four CRC bytes and the UTF-8 name: a size of 13 leaves a
        // name of 8 bytes.
        if (id == 0x7075 && size >= 5 && u8(data) == 1) {
            const quint32 crc = u8(data + 1) | u8(data + 2) << 8 | u8(data + 3) << 16 |
                                u8(data + 4) << 24;
            const quint32 own = quint32(crc32(
                0, reinterpret_cast<const Bytef *>(raw_name.constData()), uInt(raw_name.size())));
            // A field that does not fit the name was left by a tool that renamed the entry.
            if (crc == own)
                return QString::fromUtf8(extra.constData() + data + 5, size - 5);
        }
        at = data + size;
    }
    return QString();
}

UnpackResult unpack_package(const QString &archive, const QString &folder)
{
    UnpackResult result;
    // Emptying or filling a folder "through" a link would do it wherever the link points.
    result.link = link_in_path(folder);
    if (!result.link.isEmpty()) {
        result.outcome = UnpackResult::FolderIsLink;
        return result;
    }
    QDir(folder).removeRecursively();
    const QString root = QDir::cleanPath(QDir(folder).absolutePath());
    QTextCodec *codec = QTextCodec::codecForName(names_codec);

    QuaZip zip(archive);
    zip.setFileNameCodec(codec);
    if (!zip.open(QuaZip::mdUnzip))
        return result;
    // Checked before anything is written: the extraction itself would create links and follow
    // them for later entries.
    QList<Planned> planned;
    QVector<int> places; // per entry in archive order: its place in planned, or -1
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            return result;
        const QByteArray raw =
            info.flags & utf8_name_flag ? info.name.toUtf8() : codec->fromUnicode(info.name);
        QString name = unicode_path_name(info.extra, raw);
        if (name.isEmpty())
            name = info.flags & utf8_name_flag ? info.name : name_without_flag(raw, info.name);
        const bool is_folder = name.endsWith('/');
        if (!inside(root, name))
            result.escaping << name;
        else if (info.isSymbolicLink())
            result.links << name;
        const bool wanted = result.escaping.isEmpty() && result.links.isEmpty() &&
                            QDir::cleanPath(root + "/" + name) != root;
        places << (wanted ? planned.size() : -1);
        if (wanted)
            planned.append({name, is_folder, is_folder ? 0 : qint64(info.uncompressedSize)});
        if (!is_folder)
            result.announced += qint64(info.uncompressedSize);
    }
    if (zip.getZipError() != UNZ_OK)
        return result;
    if (!result.escaping.isEmpty() || !result.links.isEmpty()) {
        result.outcome = UnpackResult::Refused;
        return result;
    }
    result.allowed = unpack_allowance(QFileInfo(archive).size(), free_space_for(root));
    if (result.announced > result.allowed) {
        result.outcome = UnpackResult::TooLarge;
        return result;
    }

    int error = 0;
    bool ok = make_private_folder(root);
    if (!ok)
        error = errno;
    int entry = 0, extracted = 0;
    for (bool more = ok && zip.goToFirstFile(); ok && more; more = zip.goToNextFile()) {
        const int at = entry < places.size() ? places[entry] : -1;
        ++entry;
        if (at < 0)
            continue; // the root folder's own entry
        const Planned &p = planned[at];
        const QString target = QDir::cleanPath(root + "/" + p.name);
        ok = make_private_folder(p.folder ? target : QFileInfo(target).path());
        if (!ok)
            error = errno;
        else if (!p.folder)
            ok = extract_current(zip, target, p.size, &error);
        extracted += ok ? 1 : 0;
    }
    if (!ok || extracted != planned.size()) {
        QDir(root).removeRecursively();
        result.outcome = UnpackResult::Incomplete;
        if (error != 0)
            result.cause = write_failure_cause(root, error);
        return result;
    }
    result.outcome = UnpackResult::Unpacked;
    return result;
}
