// LIST lines as real servers write them, Unix and MS-DOS style.

#include "ftplistparser.h"
#include "test_main.h"

#include <QtTest>

class TestFtpListParser : public QObject
{
    Q_OBJECT
private slots:
    void entries_data();
    void entries();
    void recentDateWithoutYear();
};

void TestFtpListParser::entries_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind"); // d(ir), f(ile), l(ink), o(ther)
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("permissions");
    QTest::addColumn<QDateTime>("modified");

    const QDateTime none;
    QTest::newRow("file with year (pyftpdlib)")
        << QByteArray("-rw-r--r--   1 root     root         4096 Mar 03  2024 settings1.bin\r")
        << true << "settings1.bin"
        << "f" << qint64(4096) << 0644 << QDateTime(QDate(2024, 3, 3), QTime(0, 0));
    QTest::newRow("folder, numeric ids (vsftpd)")
        << QByteArray("drwxr-xr-x    2 0        0            4096 Jan  5  2023 www") << true
        << "www"
        << "d" << qint64(4096) << 0755 << QDateTime(QDate(2023, 1, 5), QTime(0, 0));
    QTest::newRow("no group column")
        << QByteArray("-rw-------   1 owner  12 Feb 28  2022 a.cfg") << true << "a.cfg"
        << "f" << qint64(12) << 0600 << QDateTime(QDate(2022, 2, 28), QTime(0, 0));
    QTest::newRow("spaces in the name")
        << QByteArray("-rw-r--r--   1 u g 5 Jun 10  2020 my  file .txt") << true << "my  file .txt"
        << "f" << qint64(5) << 0644 << QDateTime(QDate(2020, 6, 10), QTime(0, 0));
    QTest::newRow("symlink")
        << QByteArray("lrwxrwxrwx   1 root root 7 Jun 10  2020 latest -> www/index.html") << true
        << "latest"
        << "l" << qint64(7) << 0777 << QDateTime(QDate(2020, 6, 10), QTime(0, 0));
    QTest::newRow("character device")
        << QByteArray("crw-rw-rw-   1 root root 1,   3 Jun 10  2020 null") << true << "null"
        << "o" << qint64(0) << 0666 << QDateTime(QDate(2020, 6, 10), QTime(0, 0));
    QTest::newRow("block device") << QByteArray("brw-rw----   1 root disk 8, 0 Jun 10  2020 sda")
                                  << true << "sda"
                                  << "o" << qint64(0) << 0660
                                  << QDateTime(QDate(2020, 6, 10), QTime(0, 0));
    QTest::newRow("setuid, sticky and ACL mark")
        << QByteArray("-rwsr-xr-t+  1 u g 1 Jun 10  2020 tool") << true << "tool"
        << "f" << qint64(1) << 0755 << QDateTime(QDate(2020, 6, 10), QTime(0, 0));
    QTest::newRow("CP1251 bytes stay Latin-1")
        << QByteArray("-rw-r--r-- 1 u g 3 Jun 10  2020 \xf2\xe5\xf1\xf2.txt") << true
        << QString::fromLatin1("\xf2\xe5\xf1\xf2.txt") << "f" << qint64(3) << 0644
        << QDateTime(QDate(2020, 6, 10), QTime(0, 0));
    // The name is taken whole: cut at the NUL it would name another file.
    QTest::newRow("NUL inside the name")
        << QByteArray("-rw-r--r-- 1 u g 3 Jun 10  2020 a\0b.txt", 39) << true
        << QString::fromLatin1("a\0b.txt", 7) << "f" << qint64(3) << 0644
        << QDateTime(QDate(2020, 6, 10), QTime(0, 0));
    QTest::newRow("CR inside the name")
        << QByteArray("-rw-r--r-- 1 u g 3 Jun 10  2020 a\rb.txt\r") << true
        << QString::fromLatin1("a\rb.txt") << "f" << qint64(3) << 0644
        << QDateTime(QDate(2020, 6, 10), QTime(0, 0));
    QTest::newRow("big size") << QByteArray("-rw-r--r-- 1 u g 5000000000 Jun 10  2020 huge.bin")
                              << true << "huge.bin"
                              << "f" << qint64(5000000000LL) << 0644
                              << QDateTime(QDate(2020, 6, 10), QTime(0, 0));
    QTest::newRow("MS-DOS folder")
        << QByteArray("01-16-02  11:14AM       <DIR>          epsgroup") << true << "epsgroup"
        << "d" << qint64(0) << 0666 << QDateTime(QDate(2002, 1, 16), QTime(11, 14));
    QTest::newRow("MS-DOS file, afternoon")
        << QByteArray("06-05-03  03:19PM                 1973 readme.txt") << true << "readme.txt"
        << "f" << qint64(1973) << 0666 << QDateTime(QDate(2003, 6, 5), QTime(15, 19));
    QTest::newRow("MS-DOS program, midnight, four-digit year")
        << QByteArray("12-31-2019  12:05AM        10 setup.exe") << true << "setup.exe"
        << "f" << qint64(10) << 0777 << QDateTime(QDate(2019, 12, 31), QTime(0, 5));
    QTest::newRow("total line") << QByteArray("total 24") << false << ""
                                << "" << qint64(0) << 0 << none;
    QTest::newRow("empty") << QByteArray("\r") << false << ""
                           << "" << qint64(0) << 0 << none;
    QTest::newRow("no name") << QByteArray("-rw-r--r-- 1 u g 3 Jun 10  2020 ") << false << ""
                             << "" << qint64(0) << 0 << none;
    QTest::newRow("garbage") << QByteArray("hello world 12 Jun 10 2020 x") << false << ""
                             << "" << qint64(0) << 0 << none;
}

void TestFtpListParser::entries()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(qint64, size);
    QFETCH(int, permissions);
    QFETCH(QDateTime, modified);

    FtpUrlInfo info;
    QCOMPARE(parseFtpListLine(line, "u", &info), valid);
    if (!valid)
        return;
    QVERIFY(info.isValid());
    QCOMPARE(info.name(), name);
    QCOMPARE(info.isDir(), kind == "d");
    QCOMPARE(info.isFile(), kind == "f");
    QCOMPARE(info.isSymLink(), kind == "l");
    QCOMPARE(info.size(), size);
    QCOMPARE(QString::number(info.permissions(), 8), QString::number(permissions, 8));
    QCOMPARE(info.lastModified(), modified);
}

void TestFtpListParser::recentDateWithoutYear()
{
    const QDateTime now(QDate(2026, 1, 2), QTime(12, 0));
    FtpUrlInfo info;
    // Unix listings drop the year for recent entries; December seen in January is last year's.
    QVERIFY(parseFtpListLine("-rw-r--r-- 1 u g 1 Dec 31 23:59 late.log", "u", &info, now));
    QCOMPARE(info.lastModified(), QDateTime(QDate(2025, 12, 31), QTime(23, 59)));
    QVERIFY(parseFtpListLine("-rw-r--r-- 1 u g 1 Jan  2 08:30 today.log", "u", &info, now));
    QCOMPARE(info.lastModified(), QDateTime(QDate(2026, 1, 2), QTime(8, 30)));
    QVERIFY(info.isReadable());
    QVERIFY(info.isWritable()); // "u" owns it
    QVERIFY(parseFtpListLine("-rw-r--r-- 1 other g 1 Jan  2 08:30 theirs.log", "u", &info, now));
    QVERIFY(info.isReadable());
    QVERIFY(!info.isWritable());
}

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestFtpListParser)
#include "test_ftp_listparser.moc"
