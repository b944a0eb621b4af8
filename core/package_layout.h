#pragma once

#include <QString>
#include <QStringList>

// The layout of a firmware package, the one place its folder and file names are spelled out.
// A backup archive has the same layout (the system software read from the device in
// firmware/system_app/, the device's files in resources/), so that it can be installed as a
// package. Paths are joined by plain concatenation onto a folder with a final '/'.
class PackageLayout
{
public:
    // root: the folder the package is unpacked into (or a backup is staged in); none, the
    // current folder.
    explicit PackageLayout(const QString &folder)
        : root(folder.isEmpty() || folder.endsWith('/') ? folder : folder + '/')
    {
    }

    // The components written over DFU: folders below firmware/ with one image each. The jobs
    // name them by these words.
    static constexpr char SystemApp[] = "system_app";
    static constexpr char SystemAppErase[] = "system_app_erase";
    static constexpr char SettingsErase[] = "settings_erase";
    static constexpr char UserApp[] = "user_app";
    static constexpr char UserAppErase[] = "user_app_erase";
    // Entries of resources/ that jobs upload by name: the board descriptions and the folder
    // of the device settings.
    static constexpr char Boards[] = "boards";
    static constexpr char SettingsFolder[] = "upload";
    // The folder of the application erase uploaded into the device's root as its www.
    static constexpr char AppEraseWww[] = "www";
    // The device's settings files, in resources/ of the device and of a package.
    static QStringList settingsFiles() { return {"settings1.bin", "settings2.bin"}; }
    // The read-out of the system software in a backup's component folder.
    static constexpr char BackupImage[] = "backup_system_app.bin";
    // Beside a raw image: where it goes.
    static constexpr char ImageParams[] = "params.json";

    // A component's folder ("system_app", ...), and the same as the package names it.
    QString component(const QString &name) const { return root + componentInPackage(name); }
    static QString componentInPackage(const QString &name) { return "/firmware/" + name + "/"; }
    // Its images, as the executor picks them: ".dfu" or ".bin" files in name order.
    QStringList componentImages(const QString &name) const;
    // The first of them; empty when there is none.
    QString componentImage(const QString &name) const;
    QString changelog() const { return root + "firmware/Changelog.md"; }
    // What the application erase uploads beside its image (AppEraseWww).
    QString appEraseFiles(const QString &name) const
    {
        return root + "firmware/" + UserAppErase + "/" + name;
    }

    QString resources() const { return resource(QString()); }
    QString resource(const QString &name) const { return root + resourceInPackage(name); }
    static QString resourceInPackage(const QString &name) { return "resources/" + name; }
    QString webInterface() const { return resources() + DeviceWww + "/"; }
    QString boards() const { return resources() + Boards + "/"; }
    QString settingsFolder() const { return resources() + SettingsFolder + "/"; }
    // Its presence offers the settings: the first of settingsFiles() in settingsFolder().
    QString settingsFile() const { return settingsFolder() + settingsFiles().first(); }
    bool hasResources() const;
    // At least one component that the options dialog offers.
    bool hasComponents() const;
    // Names of the "*.cfg" files directly in resources/, in listing order: compared with the
    // device's copies and merged instead of being overwritten.
    QStringList cfgFiles() const;
    // What the upload of the web interface (resources/ into the device's root) leaves out, at
    // any depth: the settings files (they go with the settings only), the device's event log
    // and the configuration files (they are merged).
    QStringList rootUploadLeftOut() const;

    // Files of the package's web interface whose presence means that the device's old object
    // dictionaries (EdsFile::device, in its folder EdsFile::folder) are to be deleted.
    struct EdsFile
    {
        QString marker; // in the package
        QString device; // its name on the device
    };
    static constexpr char DeviceWww[] = "www";
    EdsFile systemEds() const { return {webMarker("eds_json.js.gz"), "system_od.eds.gz"}; }
    EdsFile appSwEds() const { return {webMarker("app_sw_eds_json.js.gz"), "app_sw_od.eds.gz"}; }

    // Below the program's temp folder (final '/'): where a chosen package is unpacked.
    static QString unpackFolder(const QString &temp_path) { return temp_path + "upload/"; }
    // A backup's component folder of the system software below its staging folder, as the
    // backup job names it.
    static QString backupImageFolder(const QString &download_path)
    {
        return QString("%1/firmware/%2/").arg(download_path, SystemApp);
    }

private:
    QString webMarker(const char *name) const { return webInterface() + name; }

    QString root;
};
