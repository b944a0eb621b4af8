/*
 * Answers what a package folder holds by looking at the disk on each call, with nothing cached. A
 * missing folder adds nothing to the answer and is no error.
 */
#include "package_layout.h"

#include <QDir>
#include <QFileInfo>

QStringList PackageLayout::componentImages(const QString &name) const
{
    const QFileInfoList entries =
        QDir(component(name))
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::DirsFirst | QDir::Name);
    QStringList images;
    // One name order covers both suffixes: of a.dfu and b.bin, componentImage() takes a.dfu.
    // Suffix case matters, so c.BIN is passed over.
    for (const QFileInfo &entry : entries)
        if (entry.isFile() && (entry.suffix() == "dfu" || entry.suffix() == "bin"))
            images << entry.absoluteFilePath();
    return images;
}

QString PackageLayout::componentImage(const QString &name) const
{
    const QStringList images = componentImages(name);
    return images.isEmpty() ? QString() : images.first();
}

bool PackageLayout::hasResources() const
{
    return QDir(resources()).exists();
}

bool PackageLayout::hasComponents() const
{
    // An empty component folder counts too, though componentImage() finds nothing in it.
    for (const char *name : {SystemApp, UserApp, SystemAppErase, SettingsErase, UserAppErase})
        if (QFileInfo::exists(component(name)))
            return true;
    return QFileInfo::exists(webInterface()) || QFileInfo::exists(boards()) ||
           QFileInfo::exists(settingsFile());
}

QStringList PackageLayout::cfgFiles() const
{
    const QDir folder(resources());
    if (!folder.exists())
        return {};
    return folder.entryList({"*.cfg"}, QDir::Files, QDir::Unsorted);
}

QStringList PackageLayout::rootUploadLeftOut() const
{
    // With main.cfg present: settings1.bin, settings2.bin, events, main.cfg.
    return settingsFiles() << "events" << cfgFiles();
}
