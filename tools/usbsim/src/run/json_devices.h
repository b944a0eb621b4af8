// The launcher's JSON device description, read into DeviceSpecs.
#pragma once

#include "usbsim/device_definition.h"

#include <QByteArray>
#include <QString>
#include <vector>

namespace usbsim {

struct DeviceEntry
{
    DeviceSpec devdef;
    std::string requestLog; // file that receives the request log when the launcher ends
};

// Relative file names are taken from baseDir (the JSON file's folder). Unknown keys and
// values are errors, so that a typing mistake does not silently give a default device.
bool parseDeviceFile(const QByteArray &json, const QString &baseDir,
                     std::vector<DeviceEntry> *devices, QString *error);

} // namespace usbsim
