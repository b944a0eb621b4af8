/*
 * Cuts incoming bytes into whole replies and listing lines, and reads the port from a passive-mode
 * reply. Both readers work alike: append() adds bytes to a buffer, next() looks for a '\n' from
 * the offset m_pos and moves past it, and is to be repeated until it returns false. An unfinished
 * line stays in the buffer until later bytes complete it.
 */
#include "ftpwire.h"

#include <QRegularExpression>

namespace {
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
} // namespace

bool FtpReplyReader::append(const QByteArray &bytes)
{
    // Whole lines are taken by offset and the buffer cut only here: many lines stay linear.
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    m_buffer += bytes;
    // Only the part after the last line end can be a line that never ends.
    if (m_buffer.size() - (m_buffer.lastIndexOf('\n') + 1) > kMaxLine) {
        // Whole replies not yet taken are lost too, so call next() until it returns false before
        // appending more.
        clear();
        return false;
    }
    return true;
}

bool FtpReplyReader::next(int *code, QString *text)
{
    for (;;) {
        const int nl = m_buffer.indexOf('\n', m_pos);
        if (nl < 0) {
            if (m_buffer.size() - m_pos > kMaxLine) {
                // Taken apart here, too: a long run of lines may hide one that never ends.
                m_buffer.remove(0, m_pos);
                m_pos = 0;
            }
            return false;
        }
        QByteArray line = m_buffer.mid(m_pos, nl - m_pos);
        m_pos = nl + 1;
        // append() measures only the unfinished tail, so a line that arrived complete can still be
        // too long.
        if (line.size() > kMaxLine)
            line.truncate(kMaxLine);
        if (line.endsWith('\r'))
            line.chop(1);
        const bool coded =
            line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]);
        const int number = coded ? line.left(3).toInt() : 0;
        const QString rest = QString::fromLatin1(line.mid(4));
        // Only the opening code, alone or before a blank, ends the reply: "211-Features", " MDTM",
        // "211 End" give 211 and "Features\n MDTM\nEnd".
        if (m_multiCode) {
            if (number == m_multiCode && (line.size() == 3 || line[3] == ' ')) {
                *code = number;
                *text = m_multiText + QLatin1Char('\n') + rest;
                m_multiCode = 0;
                m_multiText.clear();
                return true;
            }
            // Past the limit further lines are dropped, but the closing line is still looked for,
            // so the reply ends where it should.
            if (m_multiText.size() < kMaxMultiLineText)
                m_multiText += QLatin1Char('\n') + QString::fromLatin1(line);
            continue;
        }
        if (!coded)
            continue; // stray text outside a reply
        if (line.size() > 3 && line[3] == '-') {
            m_multiCode = number;
            m_multiText = rest;
            continue;
        }
        *code = number;
        *text = rest;
        return true;
    }
}

void FtpReplyReader::clear()
{
    m_buffer.clear();
    m_pos = 0;
    m_multiCode = 0;
    m_multiText.clear();
}

void FtpListBuffer::append(const QByteArray &bytes)
{
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    m_buffer += bytes;
}

bool FtpListBuffer::next(QByteArray *line, bool flush)
{
    for (;;) {
        const int nl = m_buffer.indexOf('\n', m_pos);
        if (nl < 0) {
            // The overlong line ended without a '\n'; it is counted here, as no later line end
            // will do it.
            if (flush && m_skipping) {
                m_skipping = false;
                ++m_dropped;
                m_buffer.clear();
                m_pos = 0;
                return false;
            }
            if (flush && m_pos < m_buffer.size() && !m_skipping) {
                *line = m_buffer.mid(m_pos);
                m_pos = m_buffer.size();
                return true;
            }
            if (m_buffer.size() - m_pos > kMaxLine) {
                // The rest of this line, whatever comes, is dropped.
                m_buffer.clear();
                m_pos = 0;
                m_skipping = true;
            }
            return false;
        }
        const int start = m_pos;
        m_pos = nl + 1;
        // This '\n' ends the overlong line, so reading resumes right after it and the line is
        // counted once.
        if (m_skipping || nl - start > kMaxLine) {
            m_skipping = false;
            ++m_dropped;
            continue;
        }
        *line = m_buffer.mid(start, nl - start);
        return true;
    }
}

// Also zeroes the count of dropped lines, so read droppedLines() first.
void FtpListBuffer::clear()
{
    m_buffer.clear();
    m_pos = 0;
    m_skipping = false;
    m_dropped = 0;
}

quint16 ftpPasvPort(const QString &reply)
{
    static const QRegularExpression re(
        QStringLiteral("(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3})"));
    const QRegularExpressionMatch m = re.match(reply);
    if (!m.hasMatch())
        return 0;
    const int hi = m.captured(5).toInt();
    const int lo = m.captured(6).toInt();
    // Three digits reach 999, and a part over 255 would spill into the other or overflow 16 bits.
    // In range, 19 and 137 give 19 * 256 + 137 = 5001.
    if (hi > 255 || lo > 255)
        return 0;
    return quint16(hi * 256 + lo);
}
