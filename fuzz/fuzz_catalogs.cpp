// The two files beside the program as the window reads them: the device type catalog (XML)
// and the allowed USB identities. The first input byte picks the reader.

#include "device_catalog.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static QTemporaryDir dir;
    const QString path = dir.path() + "/input";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char *>(data) + 1, qint64(size - 1));
    file.close();

    if (data[0] & 1) {
        std::vector<std::vector<QString>> types;
        if (read_device_types(path, types))
            for (const auto &t : types)
                if (t.size() != 2)
                    std::abort();
    } else {
        for (const auto &pair : read_allowed_pairs(path))
            (void)pair;
    }
    return 0;
}
