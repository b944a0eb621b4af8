// Replies and listing lines cut out of the byte stream, however the stream is chunked.

#include "ftpwire.h"
#include "test_main.h"

#include <QtTest>

// Feeds fixed byte strings to FtpReplyReader and FtpListBuffer in pieces of several sizes and
// expects the same result for each size, so a code or a line end may fall across two appends. Both
// are drained after each append, since one chunk can complete several replies or lines. The PASV
// cases pass whole reply texts to ftpPasvPort.
class TestFtpWire : public QObject
{
    Q_OBJECT
private slots:
    void repliesWhateverTheChunks_data();
    void repliesWhateverTheChunks();
    void endlessReplyLineIsRefused();
    void listingLines_data();
    void listingLines();
    void pasvPort_data();
    void pasvPort();
};

void TestFtpWire::repliesWhateverTheChunks_data()
{
    QTest::addColumn<int>("chunk");
    for (int chunk : {1, 2, 3, 7, 1000})
        QTest::addRow("chunks of %d", chunk) << chunk;
}

void TestFtpWire::repliesWhateverTheChunks()
{
    QFETCH(int, chunk);
    // A multi-line reply ends at its own code followed by a space, so "220-second" and the
    // indented " 150 not the end" stay in the text. A line without a code between replies is
    // dropped, and a bare LF ends a line too.
    const QByteArray stream = "220-Welcome\r\n220-second\r\n220 ready\r\nstray text\r\n331 pw\n"
                              "150-a\r\n 150 not the end\r\n150 end\r\n226 done\r\n";
    FtpReplyReader reader;
    QStringList replies;
    for (int pos = 0; pos < stream.size(); pos += chunk) {
        QVERIFY(reader.append(stream.mid(pos, chunk)));
        int code;
        QString text;
        while (reader.next(&code, &text))
            replies << QString::number(code) + ":" + text;
    }
    QCOMPARE(replies, (QStringList{"220:Welcome\n220-second\nready", "331:pw",
                                   "150:a\n 150 not the end\nend", "226:done"}));
}

void TestFtpWire::endlessReplyLineIsRefused()
{
    FtpReplyReader reader;
    QVERIFY(reader.append("220 ok\r\n"));
    QVERIFY(reader.append(QByteArray(FtpReplyReader::kMaxLine, 'x')));
    QVERIFY(!reader.append("xx"));
    int code;
    QString text;
    // The complete "220 ok" was never fetched, so false here shows that the refusal drops waiting
    // replies as well.
    QVERIFY(!reader.next(&code, &text)); // the reader is cleared with it
}

void TestFtpWire::listingLines_data()
{
    QTest::addColumn<int>("chunk");
    for (int chunk : {1, 5, 4096, 1 << 20})
        QTest::addRow("chunks of %d", chunk) << chunk;
}

void TestFtpWire::listingLines()
{
    QFETCH(int, chunk);
    const QByteArray stream = "first\r\n" + QByteArray(FtpListBuffer::kMaxLine + 10, 'L') +
                              "\r\nafter the long one\r\n\r\nlast without an end";
    FtpListBuffer buffer;
    QList<QByteArray> lines;
    QByteArray line;
    for (int pos = 0; pos < stream.size(); pos += chunk) {
        buffer.append(stream.mid(pos, chunk));
        while (buffer.next(&line))
            lines << line;
    }
    // The last line has no LF, so it comes out only when true is passed.
    while (buffer.next(&line, true))
        lines << line;
    // The line over kMaxLine is missing as a whole and its neighbours are intact. Only the LF is
    // cut off, so an empty line arrives as "\r".
    QCOMPARE(lines, (QList<QByteArray>{"first\r", "after the long one\r", "\r",
                                       "last without an end"}));
}

void TestFtpWire::pasvPort_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("port");
    // The fifth number is the high byte: 195 * 256 + 80 = 50000. A port of 0 means the reply gave
    // none.
    QTest::newRow("usual") << "Entering Passive Mode (127,0,0,1,195,80)." << 195 * 256 + 80;
    QTest::newRow("no brackets") << "Entering Passive Mode 10,1,2,3,4,5" << 4 * 256 + 5;
    QTest::newRow("byte out of range") << "Entering Passive Mode (127,0,0,1,256,1)" << 0;
    QTest::newRow("five numbers") << "Entering Passive Mode (127,0,0,1,5)" << 0;
    QTest::newRow("nothing") << "" << 0;
}

void TestFtpWire::pasvPort()
{
    QFETCH(QString, reply);
    QFETCH(int, port);
    QCOMPARE(int(ftpPasvPort(reply)), port);
}

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestFtpWire)
#include "test_ftp_wire.moc"
