/*
 * Turns one line of a directory listing into an FtpUrlInfo by matching it against two fixed
 * shapes, the Unix long format first and the MS-DOS format second. Each shape has one regular
 * expression whose captures are converted field by field, and the entry is marked valid as the
 * last step. FtpClient::parseListLines() feeds it the lines, with the login name and a single
 * "now" for the whole batch, and skips every line that fits neither shape, such as a "total 12"
 * header. No state is kept between lines.
 */
#include "ftplistparser.h"

#include <QRegularExpression>

namespace {

// English abbreviations in any case give 1 to 12; anything else gives 0, and parseUnix() then
// leaves the date unset.
int monthNumber(const QString &name)
{
    static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    const QString lower = name.toLower();
    for (int i = 0; i < 12; ++i) {
        if (lower == QLatin1String(months[i]))
            return i + 1;
    }
    return 0;
}

// Reads nine characters without a length check, so the caller must guarantee them; the expression
// in parseUnix() does.
int unixPermissions(const QString &p)
{
    // p holds the nine characters rwxrwxrwx; s/t stand for a set execute bit, S/T for a clear one.
    static const int bits[9] = {
        FtpUrlInfo::ReadOwner, FtpUrlInfo::WriteOwner, FtpUrlInfo::ExeOwner,
        FtpUrlInfo::ReadGroup, FtpUrlInfo::WriteGroup, FtpUrlInfo::ExeGroup,
        FtpUrlInfo::ReadOther, FtpUrlInfo::WriteOther, FtpUrlInfo::ExeOther};
    int result = 0;
    for (int i = 0; i < 9; ++i) {
        const QChar c = p.at(i);
        const bool set =
            (i % 3 == 2) ? (c == QLatin1Char('x') || c == QLatin1Char('s') || c == QLatin1Char('t'))
                         : c != QLatin1Char('-');
        if (set)
            result |= bits[i];
    }
    return result;
}

bool parseUnix(const QString &line, const QString &userName, FtpUrlInfo *info, const QDateTime &now)
{
    // The group column is optional: when it is missing, backtracking leaves capture 5 empty.
    // Device nodes show "8, 1" in place of a size. Exactly one blank is consumed before the name,
    // so a name that starts with spaces keeps them.
    static const QRegularExpression re(QStringLiteral(
        "^([-dlpscbD])([rwxsStTlL-]{9})[+.@]?\\s+(\\d+)\\s+(\\S+)\\s+(?:(\\S+)\\s+)?"
        "(\\d+|\\d+,\\s*\\d+)\\s+([A-Za-z]{3})\\s+(\\d{1,2})\\s+(\\d{1,2}:\\d{2}|\\d{4})\\s(.*)$"));
    const QRegularExpressionMatch m = re.match(line);
    if (!m.hasMatch())
        return false;

    QString name = m.captured(10);
    const QChar type = m.captured(1).at(0);
    if (type == QLatin1Char('l')) {
        const int arrow = name.indexOf(QLatin1String(" -> "));
        if (arrow >= 0)
            name.truncate(arrow);
    }
    // The expression lets the name be empty. Up to here *info is untouched, so the MS-DOS attempt
    // starts clean.
    if (name.isEmpty())
        return false;

    *info = FtpUrlInfo();
    info->setName(name);
    info->setDir(type == QLatin1Char('d'));
    info->setFile(type == QLatin1Char('-'));
    info->setSymLink(type == QLatin1Char('l'));
    info->setOwner(m.captured(4));
    info->setGroup(m.captured(5));
    const QString size = m.captured(6);
    info->setSize(size.contains(QLatin1Char(',')) ? 0 : size.toLongLong());

    const int perms = unixPermissions(m.captured(2));
    info->setPermissions(perms);
    // Group membership is unknown here, so group bits never count: "rw-r-----" is readable only
    // when the owner column equals the login name.
    const bool isOwner = !userName.isEmpty() && info->owner() == userName;
    info->setReadable((perms & FtpUrlInfo::ReadOther) ||
                      (isOwner && (perms & FtpUrlInfo::ReadOwner)));
    info->setWritable((perms & FtpUrlInfo::WriteOther) ||
                      (isOwner && (perms & FtpUrlInfo::WriteOwner)));
    info->setExecutable((perms & FtpUrlInfo::ExeOther) ||
                        (isOwner && (perms & FtpUrlInfo::ExeOwner)));

    const int month = monthNumber(m.captured(7));
    const int day = m.captured(8).toInt();
    const QString yearOrTime = m.captured(9);
    if (month > 0) {
        // With now at 10 January 2024, "Dec 31 23:50" first becomes 31 December 2024, lies ahead
        // and is moved to 2023. The one day of slack tolerates a server clock or time zone ahead
        // of ours.
        if (yearOrTime.contains(QLatin1Char(':'))) {
            const int colon = yearOrTime.indexOf(QLatin1Char(':'));
            const QTime time(yearOrTime.left(colon).toInt(), yearOrTime.mid(colon + 1).toInt());
            QDateTime t(QDate(now.date().year(), month, day), time);
            // Recent entries carry no year; a date ahead of today belongs to last year.
            if (t.isValid() && t > now.addDays(1))
                t = QDateTime(QDate(now.date().year() - 1, month, day), time);
            info->setLastModified(t);
        } else {
            info->setLastModified(QDateTime(QDate(yearOrTime.toInt(), month, day), QTime(0, 0)));
        }
    }
    info->setValid(true);
    return true;
}

bool parseMsDos(const QString &line, FtpUrlInfo *info)
{
    static const QRegularExpression re(
        QStringLiteral("^(\\d{1,2})-(\\d{1,2})-(\\d{2,4})\\s+(\\d{1,2}):(\\d{2})\\s*([AaPp][Mm])?"
                       "\\s+(<DIR>|\\d+)\\s+(\\S.*)$"));
    const QRegularExpressionMatch m = re.match(line);
    if (!m.hasMatch())
        return false;

    *info = FtpUrlInfo();
    info->setName(m.captured(8));
    const bool dir = m.captured(7) == QLatin1String("<DIR>");
    info->setDir(dir);
    info->setFile(!dir);
    info->setSize(dir ? 0 : m.captured(7).toLongLong());

    // This format carries no permissions, so read and write are assumed for everybody and execute
    // is derived from the extension.
    int perms = FtpUrlInfo::ReadOwner | FtpUrlInfo::WriteOwner | FtpUrlInfo::ReadGroup |
                FtpUrlInfo::WriteGroup | FtpUrlInfo::ReadOther | FtpUrlInfo::WriteOther;
    // Without a dot, section() returns the whole name; the contains() test keeps a file called
    // just "com" from counting as executable.
    const QString ext = info->name().section(QLatin1Char('.'), -1).toLower();
    if (!dir && info->name().contains(QLatin1Char('.')) &&
        (ext == QLatin1String("exe") || ext == QLatin1String("bat") || ext == QLatin1String("com")))
        perms |= FtpUrlInfo::ExeOwner | FtpUrlInfo::ExeGroup | FtpUrlInfo::ExeOther;
    info->setPermissions(perms);
    info->setReadable(true);
    info->setWritable(!dir);
    info->setExecutable(perms & FtpUrlInfo::ExeOwner);

    int year = m.captured(3).toInt();
    // Two-digit years pivot at 70: 69 becomes 2069, 70 becomes 1970.
    if (m.captured(3).size() == 2)
        year += year < 70 ? 2000 : 1900;
    int hour = m.captured(4).toInt();
    const QString ampm = m.captured(6).toUpper();
    // 12:05AM becomes 0:05, 12:05PM stays and 1:05PM becomes 13:05; without a suffix the hour is
    // taken as 24-hour time.
    if (ampm == QLatin1String("PM") && hour < 12)
        hour += 12;
    else if (ampm == QLatin1String("AM") && hour == 12)
        hour = 0;
    // The month comes first: 03-04-21 is 4 March 2021.
    info->setLastModified(QDateTime(QDate(year, m.captured(1).toInt(), m.captured(2).toInt()),
                                    QTime(hour, m.captured(5).toInt())));
    info->setValid(true);
    return true;
}

} // namespace

bool parseFtpListLine(const QByteArray &line, const QString &userName, FtpUrlInfo *info,
                      const QDateTime &now)
{
    QByteArray raw = line;
    while (raw.endsWith('\r') || raw.endsWith('\n'))
        raw.chop(1);
    if (raw.isEmpty())
        return false;
    // By size, not up to the first NUL: a name with a NUL in it must not turn into another name.
    const QString text = QString::fromLatin1(raw.constData(), raw.size());
    return parseUnix(text, userName, info, now) || parseMsDos(text, info);
}
