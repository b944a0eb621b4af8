// LIST lines as real servers write them, Unix and MS-DOS style.

#include "ftplistparser.h"
#include "test_main.h"

#include <QtTest>

// Checks how single FTP listing lines are turned into a name, kind, size, permissions, time and
// link target, or are refused. entries_data() fills a table of sample lines with the result
// expected from them, and QtTest runs entries() once for a row of that table. The current time is
// passed to the parser instead of read from the clock, so lines without a year give the same date
// whenever the test runs. recentDateWithoutYear() stands apart from the table because it needs a
// different current time, just after New Year, and also checks access rights by owner.
class TestFtpListParser : public QObject
{
    Q_OBJECT
private slots:
    // QtTest finds the table by name: the slot must be called like the test plus "_data", or
    // entries() runs without rows and its QFETCH calls fail.
    void entries_data();
    void entries();
    void recentDateWithoutYear();
};

namespace {

// What the lines below are read at: dates without a year belong to the last twelve months.
const QDateTime kNow(QDate(2027, 6, 15), QTime(12, 0));

// With the time left out this gives midnight, which is what the rows expect for lines that carry a
// date only.
QDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    // No zone is given, so the value is in local time, like kNow.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

} // namespace

// One table of the dialects servers write: the line, and the entry read from it.
void TestFtpListParser::entries_data()
{
    // Values are streamed into a row in the order of these columns and must have exactly the
    // column's type. entries() fetches them by these names, so a rename has to be made in both
    // places.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("result"); // entry, none (no entry, no error), unreadable
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind"); // d(ir), f(ile), l(ink), o(ther)
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("permissions");
    QTest::addColumn<QDateTime>("modified");
    QTest::addColumn<QString>("target"); // of a link

    const QDateTime none;
    // String literals and kind may be streamed as const char * because QtTest stores them as
    // QString. Passing size as qint64 matters, since a plain int would not match its column.
    const auto entry = [](const char *row, const QByteArray &line, const QString &name,
                          const char *kind, qint64 size, int perms, const QDateTime &when,
                          const QString &target = QString()) {
        QTest::newRow(row) << line << "entry" << name << kind << size << perms << when << target;
    };
    // A row must fill all columns, so the unused ones get placeholders. entries() returns before
    // it compares them.
    const auto no_entry = [&none](const char *row, const QByteArray &line, const char *result) {
        QTest::newRow(row) << line << result << ""
                           << "" << qint64(0) << 0 << none << "";
    };

    // Unix, as ls -l writes it.
    entry("file with year (pyftpdlib)",
          "-rw-r--r--   1 root     root         4096 Mar 03  2024 settings1.bin\r", "settings1.bin",
          "f", 4096, 0644, at(2024, 3, 3));
    entry("folder, numeric ids (vsftpd)",
          "drwxr-xr-x    2 0        0            4096 Jan  5  2023 www", "www", "d", 4096, 0755,
          at(2023, 1, 5));
    // The time stands where the year would be. Read at kNow, 15 June 2027, 3 January of the same
    // year is already past, so the year is 2027.
    entry("recent file, time instead of year", "-rw-r--r-- 1 u g 33 Jan 03 17:03 event.log",
          "event.log", "f", 33, 0644, at(2027, 1, 3, 17, 3));
    entry("spaces in the name", "-rw-r--r--   1 u g 5 Jun 10  2020 my  file .txt", "my  file .txt",
          "f", 5, 0644, at(2020, 6, 10));
    // Just one blank separates the date from the name, so the second one belongs to the name.
    entry("a name beginning with a blank", "-rw-r--r-- 1 u g 5 Jun 10  2020  lead.txt", " lead.txt",
          "f", 5, 0644, at(2020, 6, 10));
    // The s and t count as execute bits here: rws gives 7, r-x gives 5 and r-t gives 5, hence
    // 0755. The setuid and sticky bits themselves are not expected in the result.
    entry("setuid, sticky and ACL mark", "-rwsr-xr-t+  1 u g 1 Jun 10  2020 tool", "tool", "f", 1,
          0755, at(2020, 6, 10));
    entry("SELinux context mark", "-rw-r--r--. 1 u g 1 Jun 10  2020 ctx", "ctx", "f", 1, 0644,
          at(2020, 6, 10));
    entry("CP1251 bytes stay Latin-1", "-rw-r--r-- 1 u g 3 Jun 10  2020 \xf2\xe5\xf1\xf2.txt",
          QString::fromLatin1("\xf2\xe5\xf1\xf2.txt"), "f", 3, 0644, at(2020, 6, 10));
    // The name is taken whole: cut at the NUL it would name another file.
    entry("NUL inside the name", QByteArray("-rw-r--r-- 1 u g 3 Jun 10  2020 a\0b.txt", 39),
          QString::fromLatin1("a\0b.txt", 7), "f", 3, 0644, at(2020, 6, 10));
    // Only the CR that ends the line is dropped; the one within the name stays.
    entry("CR inside the name", "-rw-r--r-- 1 u g 3 Jun 10  2020 a\rb.txt\r",
          QString::fromLatin1("a\rb.txt"), "f", 3, 0644, at(2020, 6, 10));
    // The size is above 4294967295, so it would not survive a 32-bit integer.
    entry("big size", "-rw-r--r-- 1 u g 5000000000 Jun 10  2020 huge.bin", "huge.bin", "f",
          5000000000LL, 0644, at(2020, 6, 10));
    entry("symbolic link to a file",
          "lrwxrwxrwx   1 root root 7 Jun 10  2020 latest -> www/index.html", "latest", "l", 7,
          0777, at(2020, 6, 10), "www/index.html");
    entry("symbolic link to a folder", "lrwxrwxrwx 1 u g 3 Jan 03 17:03 web -> www", "web", "l", 3,
          0777, at(2027, 1, 3, 17, 3), "www");
    // Devices show a pair of numbers in place of the size, here split by blanks into two fields.
    // The expected size is 0, not 3.
    entry("character device", "crw-rw-rw-   1 root root 1,   3 Jun 10  2020 null", "null", "o", 0,
          0666, at(2020, 6, 10));
    entry("block device", "brw-rw----   1 root disk 8, 0 Jun 10  2020 sda", "sda", "o", 0, 0660,
          at(2020, 6, 10));
    entry("device numbers in one field", "crw-rw-rw- 1 0 0 1,3 Jun 10  2020 zero", "zero", "o", 0,
          0666, at(2020, 6, 10));

    // Unix, with columns left out (small embedded servers, busybox).
    entry("no group", "-rw-------   1 owner  12 Feb 28  2022 a.cfg", "a.cfg", "f", 12, 0600,
          at(2022, 2, 28));
    // With columns missing, the size is the number just before the date: 1234 here, while the 1 is
    // the link count.
    entry("no owner and no group", "-rw-r--r-- 1 1234 Jan 03 17:03 name", "name", "f", 1234, 0644,
          at(2027, 1, 3, 17, 3));
    entry("folder with no owner and no group", "drwxr-xr-x 2 0 Jan 03 17:03 www", "www", "d", 0,
          0755, at(2027, 1, 3, 17, 3));
    entry("no link count", "-rw-r--r-- owner group 1234 Jan 03 17:03 name", "name", "f", 1234, 0644,
          at(2027, 1, 3, 17, 3));
    entry("no link count, numeric ids", "drwxr-xr-x 0 0 4096 Jan  5  2023 www", "www", "d", 4096,
          0755, at(2023, 1, 5));
    entry("no link count and no group", "-rw-r--r-- owner 1234 Jan 03 17:03 name", "name", "f",
          1234, 0644, at(2027, 1, 3, 17, 3));
    entry("mode, size and date only", "-rw-r--r-- 1234 Jan 03 17:03 name", "name", "f", 1234, 0644,
          at(2027, 1, 3, 17, 3));
    entry("an author column too", "-rw-r--r-- 1 u g author 9 Jan 03 17:03 name", "name", "f", 9,
          0644, at(2027, 1, 3, 17, 3));

    // Unix, with other dates.
    entry("ISO date and time (long-iso)", "-rw-r--r-- 1 u g 1234 2027-01-03 17:03 name", "name",
          "f", 1234, 0644, at(2027, 1, 3, 17, 3));
    entry("ISO date and time, no owner and no group", "-rw-r--r-- 1 1234 2027-01-03 17:03 name",
          "name", "f", 1234, 0644, at(2027, 1, 3, 17, 3));
    // The fraction and the zone are skipped and the clock time is kept as written: 17:03:45 is not
    // shifted by the +0100.
    entry("full ISO time with zone (full-iso)",
          "-rw-r--r-- 1 u g 1234 2027-01-03 17:03:45.123456789 +0100 name", "name", "f", 1234, 0644,
          at(2027, 1, 3, 17, 3, 45));
    entry("ISO date alone (iso, old entry)", "-rw-r--r-- 1 u g 1234 2019-05-06 old.bin", "old.bin",
          "f", 1234, 0644, at(2019, 5, 6));
    // Month comes first: 01-03 is 3 January, not 1 March.
    entry("month and day with time (iso, recent entry)", "-rw-r--r-- 1 u g 1234 01-03 17:03 name",
          "name", "f", 1234, 0644, at(2027, 1, 3, 17, 3));
    entry("day before month", "-rw-r--r-- 1 u g 1234 3 Jan 17:03 name", "name", "f", 1234, 0644,
          at(2027, 1, 3, 17, 3));
    entry("day before month, with year", "-rw-r--r-- 1 u g 1234 13 Dec  2020 name", "name", "f",
          1234, 0644, at(2020, 12, 13));
    entry("time with seconds and year (ls -T)", "-rw-r--r-- 1 u g 1234 Jan  3 17:03:45 2027 name",
          "name", "f", 1234, 0644, at(2027, 1, 3, 17, 3, 45));

    // MS-DOS and IIS.
    entry("MS-DOS folder", "01-16-02  11:14AM       <DIR>          epsgroup", "epsgroup", "d", 0,
          0666, at(2002, 1, 16, 11, 14));
    entry("MS-DOS file, afternoon", "06-05-03  03:19PM                 1973 readme.txt",
          "readme.txt", "f", 1973, 0666, at(2003, 6, 5, 15, 19));
    // 12:05AM is five past midnight, so the hour becomes 0. MS-DOS lines carry no mode; the
    // expected permissions are 0666, and 0777 for this .exe.
    entry("MS-DOS program, midnight, four-digit year", "12-31-2019  12:05AM        10 setup.exe",
          "setup.exe", "f", 10, 0777, at(2019, 12, 31, 0, 5));
    // One blank ends the size, so the other two of the three are part of the name.
    entry("MS-DOS file with leading blanks", "06-05-03  03:19PM                 1973   lead.txt",
          "  lead.txt", "f", 1973, 0666, at(2003, 6, 5, 15, 19));
    // Eleven blanks follow <DIR>, one more than in the epsgroup row, and that extra one belongs to
    // the name. The next row has only two, and there both are padding.
    entry("IIS folder with a leading blank", "01-16-02  11:14AM       <DIR>           sp dir",
          " sp dir", "d", 0, 0666, at(2002, 1, 16, 11, 14));
    entry("MS-DOS folder, short padding", "01-16-2002  11:14 PM <DIR>  folder", "folder", "d", 0,
          0666, at(2002, 1, 16, 23, 14));
    entry("MS-DOS, ISO date and 24-hour time", "2002-01-16  23:14:05       1234 name.txt",
          "name.txt", "f", 1234, 0666, at(2002, 1, 16, 23, 14, 5));
    entry("MS-DOS, size grouped by commas", "01-16-02  11:14AM  1,234,567 big.bin", "big.bin", "f",
          1234567, 0666, at(2002, 1, 16, 11, 14));
    // Dots mean day first, unlike the dashes and slashes around it: 16.01.2002 is 16 January.
    entry("MS-DOS, dotted date (day first)", "16.01.2002  11:14  <DIR>  x", "x", "d", 0, 0666,
          at(2002, 1, 16, 11, 14));
    entry("MS-DOS, slashes", "01/16/02  11:14AM  12 s.txt", "s.txt", "f", 12, 0666,
          at(2002, 1, 16, 11, 14));

    // No entry, no error.
    no_entry("total line", "total 24", "none");
    no_entry("total line with a unit", "total 8K", "none");
    no_entry("empty", "\r", "none");
    no_entry("blanks", "   \t", "none");

    // Not understood: the listing cannot be trusted.
    no_entry("no name", "-rw-r--r-- 1 u g 3 Jun 10  2020 ", "unreadable");
    no_entry("garbage", "hello world 12 Jun 10 2020 x", "unreadable");
    no_entry("no size", "-rw-r--r-- 1 u g big Jun 10  2020 x", "unreadable");
    no_entry("unknown month", "-rw-r--r-- 1 u g 3 Foo 10  2020 x", "unreadable");
    // A time out of range makes the whole line unreadable, rather than giving an entry with a
    // wrong or empty date.
    no_entry("impossible time", "-rw-r--r-- 1 u g 3 Jun 10 25:61 x", "unreadable");
    no_entry("EPLF", "+i8388621.29609,m824255902,/,\tdev", "unreadable");
    no_entry("VMS", "CORE.DIR;1      1  8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)", "unreadable");
    no_entry("an error text where the listing should be", "550 No files found.", "unreadable");
}

void TestFtpListParser::entries()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, result);
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(qint64, size);
    QFETCH(int, permissions);
    QFETCH(QDateTime, modified);
    QFETCH(QString, target);

    FtpUrlInfo info;
    const FtpListLine read = readFtpListLine(line, "u", &info, kNow);
    const QString got = read == FtpListLine::Entry     ? "entry"
                        : read == FtpListLine::NoEntry ? "none"
                                                       : "unreadable";
    QCOMPARE(got, result);
    // The bool form is true for an entry only, so it cannot tell "none" from "unreadable"; that
    // difference is checked through readFtpListLine() above. Both calls fill the same info, and
    // the checks below see it as the second one left it.
    QCOMPARE(parseFtpListLine(line, "u", &info, kNow), result == "entry");
    if (result != "entry")
        return;
    QVERIFY(info.isValid());
    QCOMPARE(info.name(), name);
    QCOMPARE(info.isDir(), kind == "d");
    QCOMPARE(info.isFile(), kind == "f");
    QCOMPARE(info.isSymLink(), kind == "l");
    QCOMPARE(info.size(), size);
    // Compared as octal text so that a failure prints modes in the familiar form, such as 644
    // against 755.
    QCOMPARE(QString::number(info.permissions(), 8), QString::number(permissions, 8));
    QCOMPARE(info.lastModified(), modified);
    QCOMPARE(info.symLinkTarget(), target);
}

void TestFtpListParser::recentDateWithoutYear()
{
    // Early January makes the year change visible: 31 December 2026 would lie ahead of this
    // moment, so that line must get 2025, while 08:30 on the same day is already past and keeps
    // 2026.
    const QDateTime now(QDate(2026, 1, 2), QTime(12, 0));
    FtpUrlInfo info;
    // Unix listings drop the year for recent entries; December seen in January is last year's.
    QVERIFY(parseFtpListLine("-rw-r--r-- 1 u g 1 Dec 31 23:59 late.log", "u", &info, now));
    QCOMPARE(info.lastModified(), QDateTime(QDate(2025, 12, 31), QTime(23, 59)));
    QVERIFY(parseFtpListLine("-rw-r--r-- 1 u g 1 Jan  2 08:30 today.log", "u", &info, now));
    QCOMPARE(info.lastModified(), QDateTime(QDate(2026, 1, 2), QTime(8, 30)));
    QVERIFY(info.isReadable());
    QVERIFY(info.isWritable()); // "u" owns it
    // Same mode, but the owner is no longer the user "u" passed in. For rw-r--r-- the group and
    // other bits are both r--, so the file stays readable but not writable.
    QVERIFY(parseFtpListLine("-rw-r--r-- 1 other g 1 Jan  2 08:30 theirs.log", "u", &info, now));
    QVERIFY(info.isReadable());
    QVERIFY(!info.isWritable());
}

// The moc include has to follow because the Q_OBJECT class is declared in a .cpp file; without it
// the class's meta-object code would be missing at link time.
TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestFtpListParser)
#include "test_ftp_listparser.moc"
