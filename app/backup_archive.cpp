#include "backup_archive.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

const char *const archive_name_codec = "IBM866";

QString backup_archive_path(const QString &backup_path, const QDateTime &when)
{
    const QString stamp = when.toString("dd.MM.yyyy_HH-mm");
    QString path = QString("%1backup_%2.zip").arg(backup_path, stamp);
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = QString("%1backup_%2_%3.zip").arg(backup_path, stamp).arg(n);
    return path;
}

namespace {

bool add_file_to_zip(QuaZip &zip, const QString &path, const QString &entry_name,
                     const ArchiveLog &log)
{
    QuaZipFile entry(&zip);
    // The source file supplies the entry's time and permissions.
    if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(entry_name, path))) {
        log("Не удалось открыть файл в архиве для записи: " + path, false);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log("Не удалось открыть файл для чтения: " + path, false);
        return false;
    }
    const QByteArray data = file.readAll();
    // A read that stopped early would store a shortened file under its full name.
    if (file.error() != QFileDevice::NoError || data.size() != file.size()) {
        log("Не удалось открыть файл для чтения: " + path, false);
        return false;
    }
    if (entry.write(data) != data.size()) {
        log("Не удалось записать файл в архив: " + path, false);
        return false;
    }
    entry.close();
    if (entry.getZipError() != 0) {
        log("Не удалось записать файл в архив: " + path, false);
        return false;
    }
    return true;
}

} // namespace

bool add_folder_to_zip(QuaZip &zip, const QDir &dir, const QString &baseFolderPath,
                       const ArchiveLog &log)
{
    // Without Hidden and System: no dot names, nothing that is neither file nor folder. Links are
    // left out too, so a link to a parent folder cannot make the walk endless.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    const QDir base(baseFolderPath);
    for (const QFileInfo &info : entries) {
        const QString path = info.absoluteFilePath();
        if (info.isDir()) {
            if (!add_folder_to_zip(zip, QDir(path), baseFolderPath, log))
                return false;
            continue;
        }
        if (!add_file_to_zip(zip, path, base.relativeFilePath(path), log))
            return false;
    }
    return true;
}

bool create_zip_archive(const QString &folderPath, const QString &zipFilePath,
                        const ArchiveLog &log)
{
    if (folderPath.isEmpty() || !QDir(folderPath).exists()) {
        log("Папка не существует: " + folderPath, false);
        return false;
    }
    // Declared before the archive object, so the archive is closed before the file goes; an
    // uncommitted save file removes its temporary file.
    QSaveFile target(zipFilePath);
    QuaZip zip(&target);
    zip.setAutoClose(false);
    zip.setFileNameCodec(archive_name_codec);
    if (!zip.open(QuaZip::mdCreate)) {
        log("Не удалось создать архив: " + zipFilePath, false);
        return false;
    }
    if (!add_folder_to_zip(zip, QDir(folderPath), folderPath, log)) {
        log("Ошибка при добавлении файлов в архив", false);
        zip.close();
        target.cancelWriting();
        return false;
    }
    zip.close();
    if (zip.getZipError() != 0 || !target.commit()) {
        log("Ошибка при закрытии архива: " + zipFilePath, false);
        return false;
    }
    return true;
}

bool pack_backup(const QString &download_path, const QString &backup_path, const QDateTime &when,
                 const ArchiveLog &log, const std::function<void(const QString &)> &test_log)
{
    const QString archive = backup_archive_path(backup_path, when);
    log(QString("Архивирование: %1").arg(archive), true);
    QDir().mkpath(backup_path);
    // QDir("") is the current folder: it must be neither archived nor deleted.
    const QString folder = download_path.isEmpty() ? QString() : QDir(download_path).absolutePath();
    const bool result = create_zip_archive(folder, QFileInfo(archive).absoluteFilePath(), log);
    test_log(QString("compressDir: %1, result: %2").arg(download_path, result ? "true" : "false"));
    QDir download(folder);
    if (!folder.isEmpty() && download.exists() && !download.removeRecursively())
        test_log(QString("Неудалось удалить папку %1").arg(download_path));
    return result;
}
