// Firmware packages come from outside: whatever the archive holds, unpacking it writes nothing
// outside the package folder.

#include "package_unpack.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir root;
    const QString base = root.path();
    const QString archive = base + "/package.zip";
    const QString folder = base + "/temp/upload/";
    QFile file(archive);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char *>(data), qint64(size));
    file.close();

    unpack_package(archive, folder);

    // Only the archive and the package folder may exist below the root...
    const QStringList top = QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                 QDir::NoDotAndDotDot);
    for (const QString &name : top)
        if (name != "package.zip" && name != "temp")
            std::abort();
    const QStringList temp = QDir(base + "/temp").entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : temp)
        if (name != "upload")
            std::abort();
    // ... and nothing inside it is a link.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().isSymLink())
            std::abort();
    }
    return 0;
}
