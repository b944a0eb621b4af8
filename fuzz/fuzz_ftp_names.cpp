// A listing from the device, in chunks of the size the first byte picks, through the client's
// listing buffer and parser, then every listed name through the facade's filter: a name it lets
// through must become one plain local name inside the download folder, and go back to the
// device as the same bytes.

#include "ftplistparser.h"
#include "ftp_names.h"
#include "ftpwire.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>

#include <cstdint>
#include <cstdlib>

namespace {
void check(const QByteArray &line)
{
    static const QDateTime now(QDate(2026, 6, 15), QTime(12, 0));
    FtpUrlInfo info;
    if (!parseFtpListLine(line, "admin", &info, now))
        return;
    const QString listed = info.name();
    if (!listed_name_problem(listed).isEmpty())
        return;
    const QString local = from_device_name(listed);
    const QString base = QStringLiteral("/download/resources");
    const QString path = base + QLatin1Char('/') + local;
    if (local.isEmpty() || local.contains(QLatin1Char('/')) || local == "." || local == ".." ||
        local.contains(QChar(0)) || local.contains(QLatin1Char('\r')) ||
        local.contains(QLatin1Char('\n')) || QDir::cleanPath(path) != path ||
        to_device_name(local) != listed)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int chunk = 1 + data[0] % 97;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));
    FtpListBuffer buffer;
    QByteArray line;
    for (int pos = 0; pos < input.size(); pos += chunk) {
        buffer.append(input.mid(pos, chunk));
        while (buffer.next(&line))
            check(line);
    }
    while (buffer.next(&line, true))
        check(line);
    return 0;
}
