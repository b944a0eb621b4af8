#include "ftplistparser.h"

#include <QVarLengthArray>

#include <cstring>

// Lines are read as bytes cut into blank-separated tokens; a form is recognised by what its
// tokens look like, never by column counts, so that padding and missing columns do not matter.
// Only the name is taken from its position: everything after one blank behind the last field.

namespace {

struct Tok
{
    int b = 0; // first byte
    int e = 0; // one past the last byte
    int size() const { return e - b; }
};

using Toks = QVarLengthArray<Tok, 16>;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Tokens up to `max`; the name behind them is found by position, so the rest is not needed.
Toks tokens(const QByteArray &s, int max)
{
    Toks out;
    const int n = s.size();
    int i = 0;
    while (i < n && out.size() < max) {
        while (i < n && isBlank(s[i]))
            ++i;
        if (i >= n)
            break;
        Tok t;
        t.b = i;
        while (i < n && !isBlank(s[i]))
            ++i;
        t.e = i;
        out.append(t);
    }
    return out;
}

bool allDigits(const QByteArray &s, int b, int e)
{
    if (b >= e)
        return false;
    for (int i = b; i < e; ++i)
        if (!isDigit(s[i]))
            return false;
    return true;
}

// A number of at most `maxDigits` digits, -1 otherwise.
qint64 number(const QByteArray &s, int b, int e, int maxDigits = 18)
{
    if (!allDigits(s, b, e) || e - b > maxDigits)
        return -1;
    qint64 v = 0;
    for (int i = b; i < e; ++i)
        v = v * 10 + (s[i] - '0');
    return v;
}

int month(const QByteArray &s, const Tok &t)
{
    static const char names[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    if (t.size() != 3)
        return 0;
    char lower[3];
    for (int i = 0; i < 3; ++i) {
        const char c = s[t.b + i];
        lower[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    for (int m = 0; m < 12; ++m)
        if (lower[0] == names[3 * m] && lower[1] == names[3 * m + 1] &&
            lower[2] == names[3 * m + 2])
            return m + 1;
    return 0;
}

int day(const QByteArray &s, const Tok &t)
{
    const qint64 d = number(s, t.b, t.e, 2);
    return d >= 1 && d <= 31 ? int(d) : 0;
}

int year4(const QByteArray &s, int b, int e)
{
    const qint64 y = e - b == 4 ? number(s, b, e, 4) : -1;
    return y >= 1000 ? int(y) : 0;
}

// "H:MM", "HH:MM", with `seconds` also "HH:MM:SS" and "HH:MM:SS.fraction". Ends at `e` or,
// when `rest` is given, wherever the time ends (an AM/PM mark may follow).
bool clock(const QByteArray &s, int b, int e, bool seconds, QTime *out, int *rest = nullptr)
{
    int i = b;
    int h = 0;
    int digits = 0;
    while (i < e && isDigit(s[i]) && digits < 2) {
        h = h * 10 + (s[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || i + 3 > e || s[i] != ':' || !isDigit(s[i + 1]) || !isDigit(s[i + 2]))
        return false;
    const int m = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
    i += 3;
    int sec = 0;
    if (seconds && i + 3 <= e && s[i] == ':' && isDigit(s[i + 1]) && isDigit(s[i + 2])) {
        sec = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
        i += 3;
        if (i < e && s[i] == '.') {
            ++i;
            if (i >= e || !isDigit(s[i]))
                return false;
            while (i < e && isDigit(s[i]))
                ++i;
        }
    }
    if (h > 23 || m > 59 || sec > 60)
        return false;
    if (rest)
        *rest = i;
    else if (i != e)
        return false;
    *out = QTime(h, m, qMin(sec, 59));
    return true;
}

bool clockTok(const QByteArray &s, const Tok &t, bool seconds, QTime *out)
{
    return clock(s, t.b, t.e, seconds, out);
}

// "2027-01-03"
bool isoDate(const QByteArray &s, const Tok &t, QDate *out)
{
    if (t.size() != 10 || s[t.b + 4] != '-' || s[t.b + 7] != '-')
        return false;
    const int y = year4(s, t.b, t.b + 4);
    const qint64 m = number(s, t.b + 5, t.b + 7, 2);
    const qint64 d = number(s, t.b + 8, t.b + 10, 2);
    if (y == 0 || m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    *out = QDate(y, int(m), int(d));
    return true;
}

// A date without a year is the latest one not ahead of today (a day's grace for time zones).
QDateTime recent(int m, int d, const QTime &time, const QDateTime &now)
{
    QDateTime t(QDate(now.date().year(), m, d), time);
    if (t.isValid() && t > now.addDays(1))
        t = QDateTime(QDate(now.date().year() - 1, m, d), time);
    return t;
}

// The Unix date forms, starting at token k; the index of its last token, or -1.
int unixDate(const QByteArray &s, const Toks &t, int k, const QDateTime &now, QDateTime *out)
{
    const int n = t.size();
    QTime time;
    QDate date;
    if (k + 2 < n) {
        int m = month(s, t[k]);
        int d = m ? day(s, t[k + 1]) : 0;
        if (!m) {
            // Day first, as some locales write it.
            d = day(s, t[k]);
            m = d ? month(s, t[k + 1]) : 0;
        }
        if (m && d) {
            const Tok &last = t[k + 2];
            if (clockTok(s, last, false, &time)) {
                *out = recent(m, d, time, now);
                return k + 2;
            }
            if (const int y = year4(s, last.b, last.e)) {
                *out = QDateTime(QDate(y, m, d), QTime(0, 0));
                return k + 2;
            }
            // "Jan  3 17:03:45 2027" (ls -T)
            if (k + 3 < n && clockTok(s, last, true, &time)) {
                if (const int y = year4(s, t[k + 3].b, t[k + 3].e)) {
                    *out = QDateTime(QDate(y, m, d), time);
                    return k + 3;
                }
            }
        }
    }
    if (k < n && isoDate(s, t[k], &date)) {
        if (k + 1 < n && clockTok(s, t[k + 1], true, &time)) {
            *out = QDateTime(date, time);
            // A full ISO time may carry its zone: "+0100".
            if (k + 2 < n && t[k + 2].size() == 5 &&
                (s[t[k + 2].b] == '+' || s[t[k + 2].b] == '-') &&
                allDigits(s, t[k + 2].b + 1, t[k + 2].e) && t[k + 1].size() > 5)
                return k + 2;
            return k + 1;
        }
        *out = QDateTime(date, QTime(0, 0));
        return k;
    }
    // "01-03 17:03": ls's ISO style for recent entries.
    if (k + 1 < n && t[k].size() == 5 && s[t[k].b + 2] == '-') {
        const qint64 m = number(s, t[k].b, t[k].b + 2, 2);
        const qint64 d = number(s, t[k].b + 3, t[k].e, 2);
        if (m >= 1 && m <= 12 && d >= 1 && d <= 31 && clockTok(s, t[k + 1], false, &time)) {
            *out = recent(int(m), int(d), time, now);
            return k + 1;
        }
    }
    return -1;
}

int unixPermissions(const QByteArray &s, int b)
{
    // rwxrwxrwx; s/t stand for a set execute bit, S/T for a clear one.
    static const int bits[9] = {
        FtpUrlInfo::ReadOwner, FtpUrlInfo::WriteOwner, FtpUrlInfo::ExeOwner,
        FtpUrlInfo::ReadGroup, FtpUrlInfo::WriteGroup, FtpUrlInfo::ExeGroup,
        FtpUrlInfo::ReadOther, FtpUrlInfo::WriteOther, FtpUrlInfo::ExeOther};
    int result = 0;
    for (int i = 0; i < 9; ++i) {
        const char c = s[b + 1 + i];
        const bool set = (i % 3 == 2) ? (c == 'x' || c == 's' || c == 't') : c != '-';
        if (set)
            result |= bits[i];
    }
    return result;
}

bool oneOf(const char *set, char c)
{
    return c != 0 && std::strchr(set, c) != nullptr;
}

bool unixModeToken(const QByteArray &s, const Tok &t)
{
    if (t.size() < 10 || t.size() > 11 || !oneOf("-dlpscbDn", s[t.b]))
        return false;
    for (int i = 1; i < 10; ++i)
        if (!oneOf("rwxsStTlL-", s[t.b + i]))
            return false;
    // A mark for ACLs, a security context or extended attributes.
    return t.size() == 10 || s[t.b + 10] == '+' || s[t.b + 10] == '.' || s[t.b + 10] == '@';
}

// "1,   3" or "1,3": the device numbers of a character or block device, where a size would be.
int deviceNumbers(const QByteArray &s, const Toks &t, int at)
{
    const Tok &last = t[at];
    const int comma = s.indexOf(',', last.b);
    if (comma > last.b && comma < last.e - 1 && allDigits(s, last.b, comma) &&
        allDigits(s, comma + 1, last.e))
        return 1;
    if (at >= 2 && allDigits(s, last.b, last.e) && t[at - 1].size() >= 2 &&
        s[t[at - 1].e - 1] == ',' && allDigits(s, t[at - 1].b, t[at - 1].e - 1))
        return 2;
    return 0;
}

bool parseUnix(const QByteArray &s, const QString &userName, FtpUrlInfo *info, const QDateTime &now)
{
    // Mode, up to four fields (links, owner, group, author), size, a date of up to three
    // tokens: a name starts after at most ten.
    const Toks t = tokens(s, 10);
    if (t.size() < 4 || !unixModeToken(s, t[0]))
        return false;
    const char type = s[t[0].b];
    for (int k = 2; k <= 6 && k < t.size(); ++k) {
        // A device's numbers stand where a size would; they say nothing about its size.
        int sizeTokens = type == 'c' || type == 'b' ? deviceNumbers(s, t, k - 1) : 0;
        qint64 size = 0;
        if (sizeTokens == 0) {
            size = number(s, t[k - 1].b, t[k - 1].e);
            if (size < 0)
                continue;
            sizeTokens = 1;
        }
        const int fields = k - 1 - sizeTokens;
        if (fields < 0)
            continue;
        QDateTime when;
        const int last = unixDate(s, t, k, now, &when);
        if (last < 0)
            continue;
        const int nameAt = t[last].e + 1;
        if (nameAt >= s.size())
            continue;
        QString name = QString::fromLatin1(s.constData() + nameAt, s.size() - nameAt);
        QString target;
        if (type == 'l') {
            const int arrow = name.indexOf(QLatin1String(" -> "));
            if (arrow >= 0) {
                target = name.mid(arrow + 4);
                name.truncate(arrow);
            }
        }
        if (name.isEmpty())
            continue;

        // The fields before the size: a leading number is the link count, then owner, group.
        const int f = fields >= 1 && allDigits(s, t[1].b, t[1].e) ? 2 : 1;
        const auto field = [&](int i) {
            return i <= fields ? QString::fromLatin1(s.constData() + t[i].b, t[i].size())
                               : QString();
        };

        *info = FtpUrlInfo();
        info->setName(name);
        info->setDir(type == 'd');
        info->setFile(type == '-');
        info->setSymLink(type == 'l');
        info->setSymLinkTarget(target);
        info->setOwner(field(f));
        info->setGroup(field(f + 1));
        info->setSize(size);
        const int perms = unixPermissions(s, t[0].b);
        info->setPermissions(perms);
        const bool isOwner = !userName.isEmpty() && info->owner() == userName;
        info->setReadable((perms & FtpUrlInfo::ReadOther) ||
                          (isOwner && (perms & FtpUrlInfo::ReadOwner)));
        info->setWritable((perms & FtpUrlInfo::WriteOther) ||
                          (isOwner && (perms & FtpUrlInfo::WriteOwner)));
        info->setExecutable((perms & FtpUrlInfo::ExeOther) ||
                            (isOwner && (perms & FtpUrlInfo::ExeOwner)));
        info->setLastModified(when);
        info->setValid(true);
        return true;
    }
    return false;
}

// "01-16-02", "01-16-2002", "2002-01-16", "01/16/02", "16.01.2002".
bool dosDate(const QByteArray &s, const Tok &t, QDate *out)
{
    const int n = t.size();
    if (n != 8 && n != 10)
        return false;
    const char sep = n == 10 && isDigit(s[t.b + 2]) ? s[t.b + 4] : s[t.b + 2];
    if (sep != '-' && sep != '/' && sep != '.')
        return false;
    qint64 y = 0, m = 0, d = 0;
    if (n == 10 && s[t.b + 4] == sep && s[t.b + 7] == sep) {
        y = year4(s, t.b, t.b + 4);
        m = number(s, t.b + 5, t.b + 7, 2);
        d = number(s, t.b + 8, t.b + 10, 2);
    } else if (s[t.b + 2] == sep && s[t.b + 5] == sep) {
        // Month first, as MS-DOS and IIS write it; with dots, day first (the European way).
        m = number(s, t.b, t.b + 2, 2);
        d = number(s, t.b + 3, t.b + 5, 2);
        if (sep == '.')
            qSwap(m, d);
        y = n == 10 ? year4(s, t.b + 6, t.e) : number(s, t.b + 6, t.e, 2);
        if (n == 8 && y >= 0)
            y += y < 70 ? 2000 : 1900;
    } else {
        return false;
    }
    if (y <= 0 || m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    *out = QDate(int(y), int(m), int(d));
    return true;
}

// "AM"/"PM" in any case; 0 for none, 1 for AM, 2 for PM.
int meridiem(const QByteArray &s, int b, int e)
{
    if (e - b != 2 || (s[b + 1] != 'M' && s[b + 1] != 'm'))
        return 0;
    if (s[b] == 'A' || s[b] == 'a')
        return 1;
    if (s[b] == 'P' || s[b] == 'p')
        return 2;
    return 0;
}

bool parseDos(const QByteArray &s, FtpUrlInfo *info)
{
    const Toks t = tokens(s, 5);
    QDate date;
    if (t.size() < 4 || !dosDate(s, t[0], &date))
        return false;
    QTime time;
    int rest = 0;
    if (!clock(s, t[1].b, t[1].e, true, &time, &rest))
        return false;
    int mark = meridiem(s, rest, t[1].e);
    int at = 2;
    if (rest != t[1].e && mark == 0)
        return false;
    if (mark == 0 && (mark = meridiem(s, t[2].b, t[2].e)) != 0)
        at = 3;
    if (mark != 0) {
        int h = time.hour();
        if (h < 1 || h > 12)
            return false;
        h = (mark == 2) ? (h % 12) + 12 : h % 12;
        time = QTime(h, time.minute(), time.second());
    }
    if (at >= t.size())
        return false;
    const Tok &field = t[at];
    const bool dir = field.size() == 5 && qstrnicmp(s.constData() + field.b, "<DIR>", 5) == 0;
    qint64 size = 0;
    if (!dir) {
        // Digits, perhaps grouped by commas as Windows' own listings write them.
        QByteArray digits;
        for (int i = field.b; i < field.e; ++i) {
            if (isDigit(s[i]))
                digits += s[i];
            else if (s[i] != ',' || i == field.b)
                return false;
        }
        size = number(digits, 0, digits.size());
        if (size < 0)
            return false;
    }
    // A file's name follows one blank. IIS pads "<DIR>" to the column where names begin, ten
    // blanks on; a name may begin with blanks of its own after them.
    int nameAt = field.e + 1;
    if (dir) {
        int blanks = 0;
        while (field.e + blanks < s.size() && isBlank(s[field.e + blanks]))
            ++blanks;
        nameAt = field.e + (blanks >= 10 ? 10 : blanks);
    }
    if (nameAt >= s.size())
        return false;
    *info = FtpUrlInfo();
    info->setName(QString::fromLatin1(s.constData() + nameAt, s.size() - nameAt));
    info->setDir(dir);
    info->setFile(!dir);
    info->setSize(size);

    int perms = FtpUrlInfo::ReadOwner | FtpUrlInfo::WriteOwner | FtpUrlInfo::ReadGroup |
                FtpUrlInfo::WriteGroup | FtpUrlInfo::ReadOther | FtpUrlInfo::WriteOther;
    const QString ext = info->name().section(QLatin1Char('.'), -1).toLower();
    if (!dir && info->name().contains(QLatin1Char('.')) &&
        (ext == QLatin1String("exe") || ext == QLatin1String("bat") || ext == QLatin1String("com")))
        perms |= FtpUrlInfo::ExeOwner | FtpUrlInfo::ExeGroup | FtpUrlInfo::ExeOther;
    info->setPermissions(perms);
    info->setReadable(true);
    info->setWritable(!dir);
    info->setExecutable(perms & FtpUrlInfo::ExeOwner);
    info->setLastModified(QDateTime(date, time));
    info->setValid(true);
    return true;
}

bool blankOnly(const QByteArray &s)
{
    for (const char c : s)
        if (!isBlank(c))
            return false;
    return true;
}

// "total 24" (or "total 24K"), which ls writes before the entries.
bool totalLine(const QByteArray &s)
{
    if (!s.startsWith("total") || s.size() < 7 || !isBlank(s[5]))
        return false;
    int i = 5;
    while (i < s.size() && isBlank(s[i]))
        ++i;
    const int digits = i;
    while (i < s.size() && isDigit(s[i]))
        ++i;
    if (i == digits)
        return false;
    if (i < s.size() && s[i] >= 'A' && s[i] <= 'Z')
        ++i;
    return i == s.size();
}

} // namespace

FtpListLine readFtpListLine(const QByteArray &line, const QString &userName, FtpUrlInfo *info,
                            const QDateTime &now)
{
    // By size, not up to the first NUL: a name with a NUL in it must not turn into another name.
    QByteArray raw = line;
    while (raw.endsWith('\r') || raw.endsWith('\n'))
        raw.chop(1);
    if (blankOnly(raw) || totalLine(raw))
        return FtpListLine::NoEntry;
    if (parseUnix(raw, userName, info, now) || parseDos(raw, info))
        return FtpListLine::Entry;
    return FtpListLine::Unreadable;
}

bool parseFtpListLine(const QByteArray &line, const QString &userName, FtpUrlInfo *info,
                      const QDateTime &now)
{
    return readFtpListLine(line, userName, info, now) == FtpListLine::Entry;
}
