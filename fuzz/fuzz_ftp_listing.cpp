// LIST replies come from the device: every line goes through the parser.

#include "ftplistparser.h"

#include <QByteArray>
#include <QDateTime>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QDateTime now(QDate(2026, 6, 15), QTime(12, 0));
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    for (const QByteArray &line : input.split('\n')) {
        FtpUrlInfo info;
        if (parseFtpListLine(line, "admin", &info, now)) {
            if (info.name().isEmpty() || info.size() < 0 || !info.isValid())
                std::abort();
        }
    }
    return 0;
}
