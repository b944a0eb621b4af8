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
        const FtpListLine read = readFtpListLine(line, "admin", &info, now);
        if (read == FtpListLine::Entry) {
            // An entry has a name from the line itself, and a kind and size that make sense.
            if (info.name().isEmpty() || info.size() < 0 || !info.isValid() ||
                info.name().size() >= line.size() || (info.isDir() && info.isFile()) ||
                (info.isSymLink() && (info.isDir() || info.isFile())))
                std::abort();
        } else if (info.isValid()) {
            std::abort(); // nothing was read, nothing was filled in
        }
        if (parseFtpListLine(line, "admin", &info, now) != (read == FtpListLine::Entry))
            std::abort();
    }
    return 0;
}
