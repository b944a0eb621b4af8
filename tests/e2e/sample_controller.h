#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>

// A sample controller for the whole-program tests and the demo: what its flash holds, what
// its FTP server holds, and a firmware package that fits it.
namespace sample_controller {

constexpr uint32_t flash_base = 0x08000000;
constexpr uint32_t user_app_start = 0x08008000; // third 16 KiB sector
constexpr uint32_t user_app_length = 0x4000;
constexpr uint32_t settings_start = 0x0800C000; // fourth 16 KiB sector
constexpr uint32_t settings_length = 0x4000;
constexpr uint32_t system_area_length = user_app_start - flash_base;
constexpr uint8_t device_type = 32; // "Tovra PLC-32" in the shipped catalog
constexpr uint8_t modification = 1;

using Entry = QPair<QString, QByteArray>; // relative path ("/" between folders), content
using Entries = QList<Entry>;

// System software with a "_FWINFO_" block for version 32.1.major.minor (or for another
// device type).
QByteArray system_software(uint8_t major, uint8_t minor, uint32_t revision,
                           uint8_t type = device_type, int size = 6 * 1024);
// Application software with its "MGWD" marker, loaded at user_app_start; builds differ in
// their code bytes. Made for this controller's device type unless another is given.
QByteArray application_software(uint32_t build = 1, uint8_t type = device_type);
// A DfuSe file with one element at `address`, with a DFU suffix.
QByteArray dfuse_file(uint32_t address, const QByteArray &data);
// A DfuSe file whose writing fills [address, address + size) with 0xFF.
QByteArray erase_file(uint32_t address, uint32_t size);

// The device's current flash: system software 32.1.1.2, its application, settings, the rest
// erased.
QByteArray flash_image(uint32_t flash_size);

// The device's FTP root as files (folders without files end in "/").
Entries ftp_tree();

// The package's content, firmware/ and resources/, in the layout the program expects.
// Its modbus_mappings.cfg equals the device's; its network.cfg differs.
Entries package();

// The system software the package installs and the application it installs.
QByteArray package_system_software();
QByteArray package_application_software();
// The flash after the package is installed: both images, each in its erased area, the rest
// (the settings sector) as it was.
QByteArray flash_with_package_software(const QByteArray &flash_before);

// Writes entries below a folder (made if missing).
bool write_tree(const QString &root, const Entries &entries);
// Writes the entries as a zip archive with names in cp866, as packages are made.
bool write_zip(const QString &archive, const Entries &entries);

} // namespace sample_controller
