/*
 * Builds zip archives with chosen names, encodings, links and sizes, unpacks them with
 * unpack_package, and checks both the reported outcome and what is then on disk. The tests cover
 * how entry names are decoded, which entries cause a refusal, how much an archive may unpack to,
 * and what remains after a failure. All tests share one temporary folder that is not emptied
 * between them, so the checks for an empty target also rely on unpack_package clearing what
 * earlier tests or rows left there.
 */
#include "package_fixture.h"
#include "package_unpack.h"
#include "test_main.h"

#include <quazip.h>
#include <quazipfileinfo.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextCodec>

#include <zlib.h>

using package_fixture::Entry;
using package_fixture::make_zip;
using package_fixture::make_zip_announcing;
using package_fixture::write_file;

// Lets QTest carry lists of entries in a table column, which works only for types known to Qt's
// meta-type system.
Q_DECLARE_METATYPE(QList<Entry>)

class TestPackageUnpack : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString archive() const { return dir.path() + "/package.zip"; }
    // The target lies two levels below the temporary folder, so "../../outside.txt" resolves to a
    // path still inside that folder, where the tests can look for it.
    QString folder() const { return dir.path() + "/temp/upload/"; }

    static QByteArray read(const QString &path)
    {
        // A file that cannot be opened reads as empty, so the tests compare with non-empty
        // contents; an expected empty text would also match a missing file.
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Every file below the folder, relative to it.
    QStringList files_in_folder() const
    {
        QStringList found;
        // Folders are listed as well as files. Hidden and System are included so that dot files
        // and broken links cannot stay unnoticed when a test expects an empty folder.
        QDirIterator it(folder(),
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(folder()).relativeFilePath(it.next());
        // QDirIterator promises no order, and the expected lists are compared element by element.
        found.sort();
        return found;
    }

private slots:
    void cyrillicNames_data()
    {
        QTest::addColumn<bool>("utf8_flag");
        QTest::newRow("cp866") << false;
        QTest::newRow("UTF-8 with its flag") << true;
    }

    void cyrillicNames()
    {
        QFETCH(bool, utf8_flag);
        const QString firmware = "firmware/system_app/Прошивка_301.dfu";
        const QString notes = "resources/www/Справка/Описание.html";
        QVERIFY(make_zip(archive(),
                         {{"firmware/", {}},
                          {firmware, "image"},
                          {notes, "<p>справка</p>"},
                          {"resources/modbus.cfg", "cfg"}},
                         utf8_flag));
        // The archive really carries the names in the encoding under test.
        const QByteArray raw = read(archive());
        const QByteArray cp866 = QTextCodec::codecForName("cp866")->fromUnicode("Прошивка_301.dfu");
        const QByteArray utf8 = QString("Прошивка_301.dfu").toUtf8();
        // Exactly one of the two encodings may occur in the raw bytes, depending on the flag.
        QCOMPARE(raw.contains(cp866), !utf8_flag);
        QCOMPARE(raw.contains(utf8), utf8_flag);

        // A file of an earlier package must not survive.
        QVERIFY(write_file(folder() + "firmware/user_app/old.dfu"));

        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Unpacked));
        QCOMPARE(read(folder() + firmware), QByteArray("image"));
        QCOMPARE(read(folder() + notes), QByteArray("<p>справка</p>"));
        // The whole old folder must be gone, not just the file in it, because the new package has
        // no user_app.
        QVERIFY(!QFileInfo::exists(folder() + "firmware/user_app"));
    }

    // Without the UTF-8 flag, names that are valid UTF-8 with bytes above ASCII are UTF-8 (as
    // Info-ZIP's zip writes them on Linux); anything else stays cp866.
    void namesWithoutTheFlag_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("codec");
        QTest::newRow("UTF-8 Cyrillic") << "resources/www/Справка/Описание.html" << QByteArray("UTF-8");
        QTest::newRow("UTF-8 without a CP1251 form") << "resources/www/文件.txt" << QByteArray("UTF-8");
        // In cp866 "С" is 0x91, a UTF-8 continuation byte that cannot begin a character, so this
        // name is not valid UTF-8.
        QTest::newRow("cp866 Cyrillic") << "resources/www/Справка/Описание.html" << QByteArray("cp866");
        // Bytes that are no valid UTF-8 (a lead byte without its continuation) are cp866.
        QTest::newRow("cp866 box drawing and Cyrillic") << "resources/www/╨ф.txt" << QByteArray("cp866");
        // ASCII bytes are the same in both encodings, so the choice makes no difference here.
        QTest::newRow("ASCII") << "resources/www/index.html" << QByteArray("UTF-8");
    }

    void namesWithoutTheFlag()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, codec);
        QVERIFY(make_zip(archive(), {{"firmware/system_app/s.dfu", "s"}, {name, "text"}}, false,
                         codec.constData()));
        // Confirms that the archive holds the bytes of the chosen codec; otherwise the row would
        // not test the guess at all.
        QVERIFY(read(archive()).contains(QTextCodec::codecForName(codec)->fromUnicode(name)));
        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Unpacked));
        QCOMPARE(read(folder() + name), QByteArray("text"));
    }

    // An archive made by Info-ZIP's zip itself.
    void infoZipArchive()
    {
        const QString zip = QStandardPaths::findExecutable("zip");
        QVERIFY2(!zip.isEmpty(), "zip (Info-ZIP) is needed");
        QTemporaryDir tree;
        const QString page = "resources/www/Справка/Описание.html";
        const QString other = "resources/www/文件.txt";
        QVERIFY(write_file(tree.path() + "/" + page, "<p>справка</p>"));
        QVERIFY(write_file(tree.path() + "/" + other, "text"));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Makes zip treat the file names as UTF-8, whatever locale the tests are started in.
        env.insert("LC_ALL", "C.UTF-8");
        p.setProcessEnvironment(env);
        // zip stores names as given on its command line, so it has to run inside the tree to get
        // "resources/..." without the temporary path.
        p.setWorkingDirectory(tree.path());
        // zip adds to an archive that already exists, so entries of an earlier test would stay in
        // it and upset the count below.
        QFile::remove(archive());
        p.start(zip, {"-q", "-r", archive(), "resources"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        // Stored as UTF-8 bytes, and no entry carries the UTF-8 flag (general purpose bit 11)
        // or a Unicode Path field.
        QVERIFY(read(archive()).contains(page.toUtf8()));
        QuaZip z(archive());
        QVERIFY(z.open(QuaZip::mdUnzip));
        int entries = 0;
        for (bool more = z.goToFirstFile(); more; more = z.goToNextFile(), ++entries) {
            QuaZipFileInfo64 info;
            QVERIFY(z.getCurrentFileInfo(&info));
            QCOMPARE(info.flags & 0x0800, 0);
            // An extra field is a row of records, each with a two-byte ID, a two-byte length and
            // its data, low byte first. A record with 5 data bytes takes 9, so the next one starts
            // 9 further on. The casts keep bytes above 0x7F from becoming negative.
            for (int at = 0; at + 4 <= info.extra.size();
                 at += 4 + (quint8(info.extra[at + 2]) | quint8(info.extra[at + 3]) << 8))
                QVERIFY((quint8(info.extra[at]) | quint8(info.extra[at + 1]) << 8) != 0x7075);
        }
        z.close();
        // Three folders and two files: with -r, zip stores an entry for each folder too.
        QCOMPARE(entries, 5);

        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Unpacked));
        QCOMPARE(read(folder() + page), QByteArray("<p>справка</p>"));
        QCOMPARE(read(folder() + other), QByteArray("text"));
        QCOMPARE(files_in_folder(),
                 (QStringList{"resources", "resources/www", "resources/www/Справка", page, other}));
    }

    // Names that the archiver could not put into cp866 come in its Unicode Path field; that
    // field wins when its check sum fits the stored name, and is ignored when it does not.
    void unicodePathField_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("unicode");
        QTest::addColumn<bool>("crc_fits");
        QTest::addColumn<QString>("unpacked_as");

        const QString greek = "resources/www/Ωμέγα.txt"; // no cp866 for these letters
        // The stored name has a question mark for each Greek letter, so the right name can come
        // only from the field.
        QTest::newRow("field wins") << QByteArray("resources/www/?????.txt") << greek << true << greek;
        QTest::newRow("stale field ignored")
            << QByteArray("resources/www/renamed.txt") << greek << false
            << QString("resources/www/renamed.txt");
        // The stored name is harmless and the field's name is not, so the path check has to be
        // made on the name finally chosen.
        QTest::newRow("field that climbs out is refused")
            << QByteArray("resources/www/ok.txt") << QString("../../outside.txt") << true
            << QString();
    }

    void unicodePathField()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, unicode);
        QFETCH(bool, crc_fits);
        QFETCH(QString, unpacked_as);

        const QByteArray utf8 = unicode.toUtf8();
        // The field carries the CRC-32 of the stored name bytes, which ties it to that name.
        // Flipping one bit below imitates an entry that was renamed without updating the field.
        quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(stored.constData()),
                                    uInt(stored.size())));
        if (!crc_fits)
            crc ^= 1;
        QByteArray extra;
        // Zip numbers are written low byte first: 0x7075 becomes 0x75, 0x70.
        auto put16 = [&extra](int v) { extra += char(v & 0xff); extra += char((v >> 8) & 0xff); };
        // With this record in front, the reader has to step over 9 bytes, 4 of header and 5 of
        // data, to find the Unicode Path field.
        put16(0x5455); // another field first: an extended time stamp
        put16(5);
        extra += QByteArray(5, '\1');
        put16(0x7075);
        // The length covers one version byte, four check sum bytes and the name:
        // "../../outside.txt" has 17 bytes, so 22 is written.
        put16(5 + utf8.size());
        extra += char(1);
        put16(int(crc & 0xffff));
        put16(int(crc >> 16));
        extra += utf8;
        QCOMPARE(unicode_path_name(extra, stored), crc_fits ? unicode : QString());

        // The stored names are plain ASCII, so turning them into text and back gives the same
        // bytes and the check sum still fits.
        const QString stored_name = QTextCodec::codecForName("cp866")->toUnicode(stored);
        QVERIFY(make_zip(archive(), {{stored_name, "text", false, extra}}));
        const UnpackResult r = unpack_package(archive(), folder());
        if (unpacked_as.isEmpty()) {
            QCOMPARE(int(r.outcome), int(UnpackResult::Refused));
            // The refusal reports the name from the field, not the stored one.
            QCOMPARE(r.escaping, QStringList{unicode});
            QCOMPARE(files_in_folder(), QStringList());
            return;
        }
        QCOMPARE(int(r.outcome), int(UnpackResult::Unpacked));
        QCOMPARE(read(folder() + unpacked_as), QByteArray("text"));
        // The archive has no entries for the two folders; they must be created on the way to the
        // file.
        QCOMPARE(files_in_folder(), (QStringList{"resources", "resources/www", unpacked_as}));
    }

    // A small archive that announces gigabytes is refused before anything is written.
    void archiveAnnouncingTooMuchIsRefused()
    {
        const QByteArray zeros(1 << 20, '\0');
        // 3 GiB does not fit into a 32-bit int, so the value is widened before the shift.
        const qint64 announced = qint64(3) << 30;
        QVERIFY(make_zip_announcing(archive(), "firmware/system_app/bomb.bin", zeros, announced));
        // A mebibyte of zeros packs into a few kilobytes, which keeps the archive small enough for
        // the small-archive allowance checked below.
        QVERIFY(QFileInfo(archive()).size() < 8192);
        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::TooLarge));
        QCOMPARE(r.announced, announced);
        QCOMPARE(r.allowed, unpack_small_archive_allowance);
        QVERIFY(!QFileInfo::exists(folder() + "firmware"));
    }

    void allowance_data()
    {
        QTest::addColumn<qint64>("archive");
        QTest::addColumn<qint64>("free_space");
        QTest::addColumn<qint64>("allowed");
        const qint64 MiB = 1 << 20, GiB = qint64(1) << 30;
        // The allowance grows with the archive: 600 MiB is 200 times 3 MiB.
        QTest::newRow("small archive") << 3 * MiB << 100 * GiB << 600 * MiB;
        // 200 times 4096 bytes would be only 800 KiB, so the floor of 256 MiB applies.
        QTest::newRow("tiny archive, a floor") << qint64(4096) << 100 * GiB << 256 * MiB;
        // 200 times 100 MiB would be about 19.5 GiB, so the limit of 4 GiB applies.
        QTest::newRow("big archive, the hard limit") << 100 * MiB << 100 * GiB << 4 * GiB;
        // Free space is the last bound and wins over the 600 MiB that the archive's size would
        // allow.
        QTest::newRow("disk nearly full") << 3 * MiB << 10 * MiB << 10 * MiB;
        // A negative value means that the free space is not known; it must not be taken as a full
        // disk.
        QTest::newRow("free space unknown") << 3 * MiB << qint64(-1) << 600 * MiB;
    }

    void allowance()
    {
        QFETCH(qint64, archive);
        QFETCH(qint64, free_space);
        QFETCH(qint64, allowed);
        QCOMPARE(unpack_allowance(archive, free_space), allowed);
    }

    // An entry whose stream gives more than its header announced is cut off, not written on.
    void entryLongerThanAnnouncedIsNotWrittenOn()
    {
        const QByteArray data(256 * 1024, 'z');
        // The header announces 1000 bytes while the stream gives 262144, so a size check made on
        // the header alone would let this entry pass.
        QVERIFY(make_zip_announcing(archive(), "firmware/system_app/s.bin", data, 1000));
        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Incomplete));
        // The part written before the cut must be removed as well.
        QCOMPARE(files_in_folder(), QStringList());
    }

    void entriesThatLeaveTheFolderRefuseTheArchive_data()
    {
        QTest::addColumn<QList<Entry>>("entries");
        QTest::addColumn<QString>("bad");
        QTest::addColumn<bool>("is_link");
        QTest::addColumn<QString>("would_reach");

        const QString outside = dir.path() + "/outside.txt";
        QTest::newRow("climbs out")
            << QList<Entry>{{"firmware/system_app/s.dfu", "s"}, {"../../outside.txt", "evil"}}
            << "../../outside.txt" << false << outside;
        QTest::newRow("climbs out from a subfolder")
            << QList<Entry>{{"resources/../../../outside.txt", "evil"}}
            << "resources/../../../outside.txt" << false << outside;
        // This path would resolve to resources/boards/b.json inside the folder, yet any ".." in a
        // name is enough for a refusal. No outside file is at stake, so would_reach stays empty.
        QTest::newRow("parent folder named, though staying inside")
            << QList<Entry>{{"firmware/../resources/boards/b.json", "b"}}
            << "firmware/../resources/boards/b.json" << false << QString();
        QTest::newRow("absolute") << QList<Entry>{{outside, "evil"}} << outside << false << outside;
        // The second name looks harmless by itself, but if the link were created first, writing
        // through it would put outside.txt into the temporary folder.
        QTest::newRow("link, then a file through it")
            << QList<Entry>{{"resources/www", dir.path().toUtf8(), true},
                            {"resources/www/outside.txt", "evil"}}
            << "resources/www" << true << outside;
        // Links are refused wherever they point, even to a file of the same package.
        QTest::newRow("link inside the folder")
            << QList<Entry>{{"firmware/system_app/s.dfu", "s"},
                            {"firmware/user_app/a.dfu", "../system_app/s.dfu", true}}
            << "firmware/user_app/a.dfu" << true << QString();
    }

    void entriesThatLeaveTheFolderRefuseTheArchive()
    {
        QFETCH(QList<Entry>, entries);
        QFETCH(QString, bad);
        QFETCH(bool, is_link);
        QFETCH(QString, would_reach);

        // Removes what an earlier row might have left, so that a file found at the end can only
        // come from this row.
        QFile::remove(dir.path() + "/outside.txt");
        QVERIFY(make_zip(archive(), entries));
        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Refused));
        // Links and escaping names are reported in separate lists, and the list must hold just the
        // one offending entry.
        QCOMPARE(is_link ? r.links : r.escaping, QStringList{bad});
        // Nothing at all is unpacked, inside or outside.
        QCOMPARE(files_in_folder(), QStringList());
        if (!would_reach.isEmpty())
            QVERIFY(!QFileInfo::exists(would_reach));
    }

    // The target is emptied even when the archive cannot be opened, so an old package is never
    // left behind to pass for the new one.
    void unreadableArchive()
    {
        QVERIFY(write_file(archive(), "this is no zip archive"));
        QVERIFY(write_file(folder() + "firmware/system_app/old.dfu"));
        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Unreadable));
        QCOMPARE(files_in_folder(), QStringList());
    }

    void damagedEntryLeavesNoPartialPackage()
    {
        const QByteArray payload(4096, 'A');
        QVERIFY(make_zip(archive(), {{"firmware/system_app/s.dfu", "good"},
                                     {"resources/www/index.html", payload}}));
        // Damage the stored bytes of the second entry: its checksum no longer fits.
        QFile f(archive());
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray raw = f.readAll();
        // The search succeeds only if the payload is stored uncompressed. The position must be
        // above 0 because the entry headers come first, and -1 would mean that it was not found.
        const int at = raw.indexOf(payload);
        QVERIFY(at > 0);
        // One byte changes and the length stays the same, so only the check sum can reveal the
        // damage.
        raw[at + 100] = 'B';
        // readAll() left the position at the end of the file, where writing would append a second
        // copy.
        f.seek(0);
        f.write(raw);
        f.close();

        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Incomplete));
        // The first entry is intact, but it must go too: a package is unpacked whole or not at
        // all.
        QCOMPARE(files_in_folder(), QStringList());
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestPackageUnpack)
#include "test_package_unpack.moc"
