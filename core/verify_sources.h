#pragma once

#include "verify_report.h"

#include <QString>
#include <QStringList>

struct st_device_name;

// What a package, or a backup archive, unpacked into a folder says the device should hold.
struct VerifyExpectation
{
    bool backup = false; // a backup: its read-out of the flash stands for the whole flash
    bool has_system = false;
    bool has_application = false;
    bool has_files = false;      // resources/, the device's files
    bool has_settings = false;   // resources/upload/settings1.bin
    QList<ExpectedImage> images; // of the parts asked for that it holds
    QStringList problems;        // images that could not be read (Russian)
    QString expected_name() const { return backup ? "в резервной копии" : "в пакете"; }
};

// Reads the images of the parts asked for (system, application) with their information
// blocks; a backup's read-out is split at the application area its own block names.
VerifyExpectation verify_expectation(const QString &package_folder, bool system, bool application,
                                     const st_device_name *catalog, int count);

// The flash read back from the device into a file, with the versions its information blocks
// give; false when the file cannot be read.
bool read_actual_flash(const QString &file, const st_device_name *catalog, int count,
                       ActualFlash *flash);

// The parts compared: those asked for that the package or backup holds.
QList<VerifyPart> verify_parts(const VerifyExpectation &expected, bool system, bool application,
                               bool web, bool settings);

// The comparison once the run has read the device into read_folder (JobRun::add_verify_queue):
// its flash against the images, in whole pages of the memory layout the read found; its tree
// against the package's resources/, the names the web interface's upload leaves out ignored.
// False with the reason (Russian) when the read flash cannot be read.
bool compare_device_read(const QString &package_folder, const QString &read_folder,
                         const VerifyExpectation &expected, const QList<VerifyPart> &parts,
                         const QString &memory_layout, const st_device_name *catalog, int count,
                         VerifyReport *report, QString *problem);
