#pragma once

#include <QByteArray>
#include <QString>

// What comes off the wire, cut into pieces without a socket: replies from the control
// connection, lines of a listing, the port of a PASV reply. Each holds bounded memory whatever
// the server sends.

// Bytes of the control connection in, whole replies out (a multi-line reply as one, its lines
// joined with '\n'). Text outside a reply is dropped.
class FtpReplyReader
{
public:
    static constexpr int kMaxLine = 8192;
    static constexpr int kMaxMultiLineText = 64 * 1024;

    // False when a line grows past kMaxLine: the server is not speaking FTP.
    bool append(const QByteArray &bytes);
    // Takes the next whole reply; false when there is none yet.
    bool next(int *code, QString *text);
    void clear();

private:
    QByteArray m_buffer;
    int m_pos = 0;
    int m_multiCode = 0;
    QString m_multiText;
};

// Bytes of a listing in, lines out (without the line end); a line longer than kMaxLine is
// dropped whole, and counted.
class FtpListBuffer
{
public:
    static constexpr int kMaxLine = 64 * 1024;

    void append(const QByteArray &bytes);
    // Takes the next line; with `flush`, what is left at the end counts as a line too.
    bool next(QByteArray *line, bool flush = false);
    void clear();
    // Lines dropped for their length since the last clear().
    int droppedLines() const { return m_dropped; }

private:
    QByteArray m_buffer;
    int m_pos = 0;
    bool m_skipping = false;
    int m_dropped = 0;
};

// The port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" text; 0 when there is none.
quint16 ftpPasvPort(const QString &reply);
