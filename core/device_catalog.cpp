/*
 * Loads the device catalog from XML, lends it to the engine as C structs, and counts attached USB
 * devices against a list of allowed identities. Rows parsed by read_device_types are the input an
 * EngineCatalog copies, so later changes to them do not reach an existing catalog. The pairs from
 * read_allowed_pairs are what count_allowed_devices matches.
 */
#include "device_catalog.h"

#include "dfu_allow_list.h"

#include <QDomDocument>
#include <QFile>
#include <QTextStream>

#include <libusb.h>

#include <cstdio>
#include <cstring>

std::vector<std::vector<QString>> device_types;

EngineCatalog::EngineCatalog(const std::vector<std::vector<QString>> &types)
{
    for (const auto &type : types) {
        const QByteArray name = type.size() > 0 ? type[0].toUtf8() : QByteArray();
        const QString id_text = type.size() > 1 ? type[1] : QString();
        st_device_name entry{};
        bool ok = false;
        const uint id = id_text.toUInt(&ok, 10);
        // Only plain decimal is taken: "12" gives 12, while "0x12", an empty or a missing id gives
        // 0 and the row is still kept.
        entry.id = ok ? int(id) : 0;
        // Counts the terminating zero, which QByteArray keeps after its data: "AB" gives 3, an
        // empty name 1.
        entry.size = name.size() + 1;
        entry.name = new char[size_t(entry.size)];
        std::memcpy(entry.name, name.constData(), size_t(entry.size));
        entries.push_back(entry);
    }
}

EngineCatalog::~EngineCatalog()
{
    for (auto &e : entries)
        delete[] e.name;
}

bool read_device_types(const QString &file_name, std::vector<std::vector<QString>> &types)
{
    // Cleared before the file is opened, so a failed read leaves no earlier rows behind.
    types.clear();
    QFile file(file_name);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QDomDocument doc;
    if (!doc.setContent(&file))
        return false;
    const QDomNodeList controllers = doc.documentElement().elementsByTagName("Controller");
    for (int i = 0; i < controllers.count(); ++i) {
        const QDomElement e = controllers.at(i).toElement();
        types.push_back({e.text(), e.attribute("id")});
    }
    return true;
}

QList<QPair<uint, uint>> read_allowed_pairs(const QString &file_name)
{
    // The engine's own reader, so that the guard and the engine agree on every line.
    QList<QPair<uint, uint>> pairs;
    FILE *file = std::fopen(QFile::encodeName(file_name).constData(), "re");
    if (!file)
        return pairs;
    vid_pid_pair read[ALLOWED_PAIRS_MAX];
    const size_t n = read_vid_pid_lines(file, read, ALLOWED_PAIRS_MAX);
    std::fclose(file);
    for (size_t i = 0; i < n; ++i)
        pairs.append({read[i].vendor, read[i].product});
    return pairs;
}

int count_allowed_devices(const QList<QPair<uint, uint>> &pairs,
                          const std::function<void(uint vendor, uint product)> &found)
{
    libusb_context *usb = nullptr;
    if (libusb_init(&usb) != 0)
        return 0;
    int count = 0;
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(usb, &list);
    // A negative n is a libusb error: the loop is skipped and there is no list to free.
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0)
            continue;
        for (const auto &pair : pairs) {
            if (pair.first == desc.idVendor && pair.second == desc.idProduct) {
                found(desc.idVendor, desc.idProduct);
                ++count;
                // A pair listed twice must not count the same device twice.
                break;
            }
        }
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(usb);
    return count;
}
