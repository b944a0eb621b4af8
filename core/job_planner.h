#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

// Planning of installations and backups: from what the user chose to the job list, without a
// window or a device, so that every plan can be checked on its own.

using Job = QPair<QString, QString>;
using JobList = QList<Job>;
using PlanLog = std::function<void(const QString &)>;

// The components picked in the upload options dialog.
struct UploadChoice
{
    bool system_app = false;
    bool system_app_erase = false;
    bool settings_erase = false;
    bool user_app = false;
    bool user_app_erase = false;
    bool boards = false;
    bool web_interface = false;
    bool settings = false;
};

enum class ChosenFileKind
{
    Image,
    Package,
    Unknown
};

// By the text after the last dot, compared exactly: "dfu"/"bin" are images, "zip" a package.
ChosenFileKind chosen_file_kind(const QString &file_name);

// The backup staging folder below the temp folder.
QString download_folder(const QString &temp_path);

bool package_has_resources(const QString &package_path);

// Names of the "*.cfg" files directly in the package's resources/, in listing order.
QStringList search_cfg_files(const QString &package_path);

// Copy of the device (its FTP tree only when wanted), read-out of the system software, archive.
JobList download_jobs(const QString &download_path, bool resources_exist);

// Writing one image file the user chose, and leaving DFU mode.
JobList image_jobs(const QString &image_path);

// Jobs for the chosen package components, after any backup jobs; `log` hears which
// components were taken.
JobList choice_jobs(const UploadChoice &choice, bool resources_exist, const QStringList &cfg_files,
                    const PlanLog &log = {});

// The plan for a device found in its boot loader and not on the network, as a run cut off there
// leaves it: the copy of the device's files that the backup makes first cannot be made. The
// backup keeps its read-out of the system software and its archive; the writes over USB follow
// as planned; where the plan goes on over the network, a second backup, of the device's files
// and settings, is made once the device is back there, before anything is written to them.
// The plan unchanged when its backup copies no files. files_left_out (when given): the backup
// was to copy the device's files and the new plan copies them nowhere.
JobList bootloader_first_jobs(const JobList &plan, bool *files_left_out = nullptr);

// What a job does, in words for the end-of-run line ("копирование файлов устройства").
QString job_title(const Job &job);
