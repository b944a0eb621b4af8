#pragma once

#include "fw_info.h"

#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <vector>

// Known device types: entries of (name, id text) in file order, read once at start.
extern std::vector<std::vector<QString>> device_types;

// The catalog as the engine takes it; the names are owned here and released with it.
class EngineCatalog
{
public:
    explicit EngineCatalog(const std::vector<std::vector<QString>> &types);
    ~EngineCatalog();
    EngineCatalog(const EngineCatalog &) = delete;
    EngineCatalog &operator=(const EngineCatalog &) = delete;

    st_device_name *data() { return entries.data(); }
    int count() const { return int(entries.size()); }

private:
    std::vector<st_device_name> entries;
};

// Reads every "Controller" element of the catalog file; false when it cannot be opened or parsed.
bool read_device_types(const QString &file_name, std::vector<std::vector<QString>> &types);

// The allowed USB vendor:product pairs, read as the engine reads them (one "vvvv:pppp" in
// hexadecimal per line; other lines are skipped). Empty when the file cannot be opened.
QList<QPair<uint, uint>> read_allowed_pairs(const QString &file_name);

// Attached USB devices whose identity is allowed; each is counted once and reported to
// `found` with its vendor and product. No device is counted when USB cannot be used.
int count_allowed_devices(const QList<QPair<uint, uint>> &pairs,
                          const std::function<void(uint vendor, uint product)> &found);
