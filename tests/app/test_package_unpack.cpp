/*
 * Exercises unpack_package on archives built on the spot by make_zip, then checks both the
 * reported outcome and what is left on disk. One temporary directory serves the whole class: the
 * archive lies at its top and the target folder two levels below, so whatever one test leaves in
 * the folder is still there when the next one starts. The tests rely on this, since a refused,
 * unreadable or damaged archive must end with an empty folder, not just with nothing added. Data
 * rows give the name encodings and the kinds of entry that must be refused.
 */
#include "package_fixture.h"
#include "package_unpack.h"
#include "test_main.h"

#include <QTemporaryDir>
#include <QTextCodec>

using package_fixture::Entry;
using package_fixture::make_zip;
using package_fixture::write_file;

// QTest carries column values by meta type, so the list needs one before addColumn and QFETCH can
// use it.
Q_DECLARE_METATYPE(QList<Entry>)

class TestPackageUnpack : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString archive() const { return dir.path() + "/package.zip"; }
    // The final slash lets entry names be appended directly. The two levels matter to the refusal
    // rows: "../../outside.txt" counted from here is outside.txt at the top of the temporary
    // directory.
    QString folder() const { return dir.path() + "/temp/upload/"; }

    static QByteArray read(const QString &path)
    {
        QFile f(path);
        // A file that can't be opened reads as empty, so comparing with non-empty content also
        // proves that the file exists.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Every file below the folder, relative to it.
    QStringList files_in_folder() const
    {
        QStringList found;
        // Directories are listed too, so even an empty one left behind counts. Hidden and System
        // bring in dot files and dangling links. A missing folder gives an empty list, just as an
        // empty folder does.
        QDirIterator it(folder(),
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(folder()).relativeFilePath(it.next());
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
        // Entry names stand uncompressed in a zip, so a plain byte search finds them. Exactly one
        // of the two encodings may be present.
        const QByteArray cp866 = QTextCodec::codecForName("cp866")->fromUnicode("Прошивка_301.dfu");
        const QByteArray utf8 = QString("Прошивка_301.dfu").toUtf8();
        QCOMPARE(raw.contains(cp866), !utf8_flag);
        QCOMPARE(raw.contains(utf8), utf8_flag);

        // A file of an earlier package must not survive.
        QVERIFY(write_file(folder() + "firmware/user_app/old.dfu"));

        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Unpacked));
        QCOMPARE(read(folder() + firmware), QByteArray("image"));
        QCOMPARE(read(folder() + notes), QByteArray("<p>справка</p>"));
        // The archive has no user_app part, so the whole directory has to be gone, not only the
        // old file in it.
        QVERIFY(!QFileInfo::exists(folder() + "firmware/user_app"));
    }

    void entriesThatLeaveTheFolderRefuseTheArchive_data()
    {
        QTest::addColumn<QList<Entry>>("entries");
        QTest::addColumn<QString>("bad");
        QTest::addColumn<bool>("is_link");
        // The path a careless unpacking would write to; empty when the entry stays inside the
        // folder.
        QTest::addColumn<QString>("would_reach");

        const QString outside = dir.path() + "/outside.txt";
        QTest::newRow("climbs out")
            << QList<Entry>{{"firmware/system_app/s.dfu", "s"}, {"../../outside.txt", "evil"}}
            << "../../outside.txt" << false << outside;
        QTest::newRow("climbs out from a subfolder")
            << QList<Entry>{{"resources/../../../outside.txt", "evil"}}
            << "resources/../../../outside.txt" << false << outside;
        // "firmware/../resources" resolves to "resources" inside the folder, but the ".." alone is
        // enough for a refusal.
        QTest::newRow("parent folder named, though staying inside")
            << QList<Entry>{{"firmware/../resources/boards/b.json", "b"}}
            << "firmware/../resources/boards/b.json" << false << QString();
        QTest::newRow("absolute") << QList<Entry>{{outside, "evil"}} << outside << false << outside;
        // The third value makes the entry a link and the second is then its target. Written
        // through the link, the next file would land in outside.txt at the top of the temporary
        // directory. Only the link is expected in the report.
        QTest::newRow("link, then a file through it")
            << QList<Entry>{{"resources/www", dir.path().toUtf8(), true},
                            {"resources/www/outside.txt", "evil"}}
            << "resources/www" << true << outside;
        // From firmware/user_app the target resolves to firmware/system_app/s.dfu, inside the
        // folder, and the link is still refused.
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

        // The rows share one directory, so a file left by an earlier row would look like an escape
        // in this one.
        QFile::remove(dir.path() + "/outside.txt");
        QVERIFY(make_zip(archive(), entries));
        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Refused));
        // The list must hold the bad entry alone; harmless entries beside it are not reported.
        QCOMPARE(is_link ? r.links : r.escaping, QStringList{bad});
        // Nothing at all is unpacked, inside or outside.
        QCOMPARE(files_in_folder(), QStringList());
        if (!would_reach.isEmpty())
            QVERIFY(!QFileInfo::exists(would_reach));
    }

    void unreadableArchive()
    {
        QVERIFY(write_file(archive(), "this is no zip archive"));
        // Planted so that the empty folder expected below shows the earlier package goes even when
        // the new archive can't be read.
        QVERIFY(write_file(folder() + "firmware/system_app/old.dfu"));
        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Unreadable));
        QCOMPARE(files_in_folder(), QStringList());
    }

    void damagedEntryLeavesNoPartialPackage()
    {
        // A long run of one letter is easy to find again, provided that make_zip stores it
        // uncompressed; the check on the position fails otherwise.
        const QByteArray payload(4096, 'A');
        QVERIFY(make_zip(archive(), {{"firmware/system_app/s.dfu", "good"},
                                     {"resources/www/index.html", payload}}));
        // Damage the stored bytes of the second entry: its checksum no longer fits.
        QFile f(archive());
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray raw = f.readAll();
        const int at = raw.indexOf(payload);
        QVERIFY(at > 0);
        // Changing one byte in place keeps all sizes and offsets valid, so the archive still opens
        // and only this entry's content is wrong.
        raw[at + 100] = 'B';
        // readAll left the position at the end; without the seek the write would append a second
        // copy.
        f.seek(0);
        f.write(raw);
        f.close();

        const UnpackResult r = unpack_package(archive(), folder());
        QCOMPARE(int(r.outcome), int(UnpackResult::Incomplete));
        // The first entry is intact, yet it must not stay behind either.
        QCOMPARE(files_in_folder(), QStringList());
    }
};

TOVRA_TEST_MAIN(TestPackageUnpack)
#include "test_package_unpack.moc"
