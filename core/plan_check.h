#pragma once

#include "job_planner.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <vector>

// Checks made when a plan is made, before its first job touches the device.

// What "params.json" beside a raw image says about where it goes.
struct ImageParams
{
    bool ok = false;
    QString address; // DfuSe option text: address, optionally ":length" and modifiers
    QString reason;  // why it is refused, for the window
};

// The largest "params.json" that is read: it holds one short setting.
constexpr qint64 image_params_limit = 64 * 1024;

// Reads "params.json". A file that cannot be read or parsed, or names no address that fits 32
// bits, is refused. From a package only an address and a length are taken: any DfuSe modifier
// (force, unprotect, mass-erase, ...) is refused, named in the reason. Beside an image the user
// chose, force and leave are taken too (leave only for a write at 0x08000000, where the device
// starts); unprotect, mass-erase and will-reset are refused by name. Only a regular file is
// read: a pipe in its place is refused, not waited on.
ImageParams read_image_params(const QString &params_file, bool from_package);

// The start of the flash as the address text of a write ("0x08000000"): where a raw image goes
// without params.json.
QString flash_start_text();

// The params.json beside an image (read for a raw image only).
QString image_params_file(const QString &image);

// Where an image is written: beside a raw image (".bin") with a params.json, what that file
// says (read_image_params); otherwise the start of the flash. Not ok with the reason when the
// file is refused.
ImageParams image_write_address(const QString &image, bool from_package);

// The package folder holds at least one component that the options dialog offers.
bool package_has_components(const QString &package_path);

// Every image the jobs would write, checked as a file: it loads, its CRC, its DfuSe
// container, its size (against flash_size when that is over 0), and the params.json beside a
// raw image. Where it goes: a raw image within the flash (from 0x08000000, flash_size bytes
// when known), system software at 0x08000000, an application at the load address its marker
// names (a DfuSe file by its lowest element). With a device type catalog (entries of name and
// id text) also its information block: a device type the catalog does not know, and an
// application that does not fit the system software the same plan installs before it. The
// reasons of the refusals; empty when the plan may run.
QStringList plan_image_refusals(const JobList &jobs, const QString &package_path,
                                long long flash_size,
                                const std::vector<std::vector<QString>> &types = {});

// Names that the plan's FTP jobs would write to the device (the package's resources, the files
// of the application erase, the configuration files) and that CP1251 cannot hold: one reason
// each, empty when every name can be written.
QStringList plan_name_refusals(const JobList &jobs, const QString &package_path);

// The images the jobs would write whose DFU suffix names a device (vendor:product) that none
// of the allowed identities can be, so that no attached device could take them. The reasons
// of the refusals; empty when every image fits, or when the allow-list is empty (then no
// device is found at all).
QStringList plan_identity_refusals(const JobList &jobs, const QString &package_path,
                                   const QList<QPair<uint, uint>> &allowed);
