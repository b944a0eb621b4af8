#include "package_unpack.h"

#include <JlCompress.h>
#include <quazip.h>
#include <quazipfileinfo.h>

#include <QDir>
#include <QTextCodec>

namespace {

const char *const names_codec = "cp866";

// A real package never names a parent folder, so any ".." is refused, not only one that
// climbs out: the extraction cannot create such paths anyway.
bool inside(const QString &root, const QString &name)
{
    if (QDir::isAbsolutePath(name) || name.split('/').contains(".."))
        return false;
    const QString target = QDir::cleanPath(root + "/" + name);
    return target == root || target.startsWith(root + "/");
}

} // namespace

UnpackResult unpack_package(const QString &archive, const QString &folder)
{
    UnpackResult result;
    QDir(folder).removeRecursively();
    const QString root = QDir::cleanPath(QDir(folder).absolutePath());
    QTextCodec *codec = QTextCodec::codecForName(names_codec);

    // Checked before anything is written: the extraction itself would create links and follow
    // them for later entries.
    int expected = 0;
    {
        QuaZip zip(archive);
        zip.setFileNameCodec(codec);
        if (!zip.open(QuaZip::mdUnzip))
            return result;
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
            QuaZipFileInfo64 info;
            if (!zip.getCurrentFileInfo(&info))
                return result;
            const QString name = info.name;
            if (!inside(root, name))
                result.escaping << name;
            else if (info.isSymbolicLink())
                result.links << name;
            else if (QDir::cleanPath(root + "/" + name) != root)
                ++expected;
        }
        if (zip.getZipError() != UNZ_OK)
            return result;
    }
    if (!result.escaping.isEmpty() || !result.links.isEmpty()) {
        result.outcome = UnpackResult::Refused;
        return result;
    }

    QDir().mkpath(root);
    const QStringList extracted = JlCompress::extractDir(archive, codec, root);
    if (extracted.size() != expected) {
        QDir(root).removeRecursively();
        result.outcome = UnpackResult::Incomplete;
        return result;
    }
    result.outcome = UnpackResult::Unpacked;
    return result;
}
