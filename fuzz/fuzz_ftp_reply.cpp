// Control-connection bytes from the server, in chunks of the size the first byte picks, through
// the client's reply reader; every reply's text through the PASV port parser.

#include "ftpwire.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int chunk = 1 + data[0] % 97;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));
    constexpr int kMaxText = FtpReplyReader::kMaxMultiLineText + 2 * FtpReplyReader::kMaxLine + 2;
    FtpReplyReader reader;
    for (int pos = 0; pos < input.size(); pos += chunk) {
        if (!reader.append(input.mid(pos, chunk)))
            break; // a line past the limit: the client drops the connection
        int code = -1;
        QString text;
        while (reader.next(&code, &text)) {
            if (code < 0 || code > 999 || text.size() > kMaxText)
                std::abort();
            const quint16 port = ftpPasvPort(text);
            if (port != 0 && !text.contains(QString::number(port % 256)))
                std::abort();
        }
    }
    return 0;
}
