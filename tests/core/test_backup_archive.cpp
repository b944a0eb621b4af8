/*
 * Packs small download trees into zip archives and checks the result with independent readers,
 * then checks what happens when the disk fills, names collide or a writer dies. A fresh source
 * tree and the map of what its archive must hold are built before each test, and the reading test
 * compares names, sizes, rights, times and contents against that map. The temporary folder is
 * shared by the whole run, so the tests keep apart by using their own subfolders in it. Failures
 * are provoked from inside the process: a file size limit, an in-memory device with limited room,
 * a progress callback that starts a second backup, and a lock held on a temporary file.
 */
#include "backup_archive.h"
#include "backup_archive_target.h"
#include "file_log.h"
#include "package_unpack.h"
#include "test_files.h"
#include "test_main.h"
#include "tool_run.h"
#include "uploadqueue.h"

#include <quazip/quacrc32.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QBuffer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using test_files::write_file;

struct LogLine
{
    QString msg;
    bool success;
};

// Collects what the archive code reports. The functions it hands out capture `this`, so a Recorder
// must stay in place and outlive every call made with them.
struct Recorder
{
    QList<LogLine> lines;
    QStringList test_lines;
    ArchiveLog log()
    {
        return [this](const QString &m, bool ok) { lines << LogLine{m, ok}; };
    }
    std::function<void(const QString &)> test_log()
    {
        return [this](const QString &m) { test_lines << m; };
    }
    // Lines logged with success == false, in order; an empty list means the run reported no
    // failure.
    QStringList errors() const
    {
        QStringList e;
        for (const LogLine &l : lines)
            if (!l.success)
                e << l.msg;
        return e;
    }
};

// The fixed seed gives the same bytes on every run, so sizes and CRCs repeat. Random bytes barely
// deflate, and the full-disk tests need that: the archive has to stay larger than the room they
// allow.
QByteArray random_bytes(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(gen.bounded(256));
    return data;
}

// The same CRC-32 a zip entry stores, so it can be compared with the hexadecimal value 7-Zip
// lists.
quint32 crc_of(const QByteArray &data)
{
    return quint32(QuaCrc32().calculate(data));
}

const QString cyrillic_name = QString::fromUtf8("resources/Конфигурация ПЛК.cfg");
// The same name as IBM866 bytes, written out so the check does not lean on the codec it tests.
const QByteArray cyrillic_name_866 =
    QByteArray("resources/") + QByteArray("\x8a\xae\xad\xe4\xa8\xa3\xe3\xe0\xa0\xe6\xa8\xef") +
    " " + QByteArray("\x8f\x8b\x8a") + ".cfg";

// A device that takes `room` bytes and then fails every write, as a full disk does.
class FullDevice : public QBuffer
{
public:
    // `bytes` is a limit on the position in the device, not a total of bytes written, so going
    // back to rewrite an earlier part still works once the device is nearly full.
    explicit FullDevice(qint64 bytes) : room(bytes) {}

protected:
    qint64 writeData(const char *data, qint64 len) override
    {
        // A write that does not fit is refused whole and stores nothing: with room 20, a 30-byte
        // write at position 0 returns -1 and the buffer stays empty.
        if (pos() + len > room)
            return -1;
        return QBuffer::writeData(data, len);
    }

private:
    qint64 room;
};

} // namespace

class TestBackupArchive : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    // Path of the source folder without a trailing slash; tests that need the slash add it
    // themselves, and the expected messages depend on which form was passed.
    QString tree;
    // Entry name -> content of every file that belongs in the archive.
    QMap<QString, QByteArray> expected;
    // Zip times count in steps of two seconds, so an even 58 can be stored exactly. The date lies
    // far enough back that an entry stamped with the time of packing would be noticed.
    const QDateTime old_time{QDate(2024, 2, 29), QTime(13, 45, 58)};

    // A download folder as a backup leaves it: nested folders, a Cyrillic name, an executable,
    // an incompressible image, and things that must stay out.
    void make_tree(const QString &root)
    {
        // Runs before every test, so entries from the previous one must go first.
        expected.clear();
        // 150000 bytes that do not compress: more than the 60000 bytes of room and the 64 KiB
        // limit used further down, so both run out inside this entry.
        expected["firmware/system_app/backup_system_app.bin"] = random_bytes(150000, 7);
        expected["resources/upload/settings1.bin"] = QByteArray(4096, '\x5a');
        // An empty file must still get an entry of its own, with size 0 and CRC 0.
        expected["resources/upload/settings2.bin"] = QByteArray();
        expected["resources/www/js/deep/app.js"] = "console.log('ok');\n";
        expected["resources/run.sh"] = "#!/bin/sh\necho hi\n";
        expected[cyrillic_name] = QString::fromUtf8("ключ = значение\r\n").toUtf8();
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            write_file(root + "/" + it.key(), it.value());
        // Owner rwx, group and others r-x, that is 0755, which the unzip listing must later show
        // as -rwxr-xr-x.
        QFile::setPermissions(root + "/resources/run.sh", QFile::ReadOwner | QFile::WriteOwner |
                                                              QFile::ExeOwner | QFile::ReadGroup |
                                                              QFile::ExeGroup | QFile::ReadOther |
                                                              QFile::ExeOther);
        // The time is set after the content is written, since writing would move it to the
        // present. setFileTime() needs the file open.
        QFile f(root + "/resources/upload/settings1.bin");
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(old_time, QFileDevice::FileModificationTime));
        f.close();
        // From here on nothing is added to `expected`: a hidden file, a file in a hidden folder
        // and two folders without files. If one got into the archive, the exact comparison of
        // names would fail.
        write_file(root + "/resources/.hidden", "secret");
        write_file(root + "/resources/.git/config", "[core]");
        QVERIFY(QDir().mkpath(root + "/resources/empty"));
        QVERIFY(QDir().mkpath(root + "/firmware/user_app/nested_empty"));
    }

    // Returns an empty path when the program is not installed. Callers check it with QVERIFY, so a
    // missing tool fails the test instead of skipping the check.
    static QString tool(const char *name)
    {
        const QString path = QStandardPaths::findExecutable(name);
        if (path.isEmpty())
            qWarning("%s is missing (./do deps installs it)", name);
        return path;
    }

private slots:
    // Called by Qt Test before each test and each data row. The tree is removed first because a
    // successful backup deletes it and tests may also write into it.
    void init()
    {
        tree = work.path() + "/download";
        QDir(tree).removeRecursively();
        make_tree(tree);
    }

    void archiveReadBackByThreeReaders()
    {
        Recorder rec;
        const QString zip = work.path() + "/out/backup.zip";
        QDir().mkpath(work.path() + "/out");
        QVERIFY(create_zip_archive(tree, zip, rec.log()));
        QVERIFY2(rec.errors().isEmpty(), qPrintable(rec.errors().join('\n')));
        // QMap returns its keys sorted, which is why the names read from the archive are sorted
        // before the two lists are compared.
        const QStringList names = expected.keys();

        // QuaZip, the library that unpacks packages.
        QuaZip reader(zip);
        reader.setFileNameCodec("IBM866");
        QVERIFY(reader.open(QuaZip::mdUnzip));
        QStringList got;
        for (const QuaZipFileInfo64 &info : reader.getFileInfoList64()) {
            got << info.name;
            // Checked before any lookup: operator[] on this non-const map would insert an empty
            // entry for an unknown name and so change what is expected.
            QVERIFY2(expected.contains(info.name), qPrintable(info.name));
            QCOMPARE(qint64(info.uncompressedSize), qint64(expected[info.name].size()));
            QCOMPARE(info.method, quint16(Z_DEFLATED));
            const QFileInfo source(tree + "/" + info.name);
            // The "user" bits are the reader's own rights, not stored in archives.
            const QFile::Permissions stored = QFile::Permissions(0x7077);
            // In Qt's flags the owner is 0x7000, the user 0x0700, the group 0x0070 and others
            // 0x0007. For run.sh, 0x7755 & 0x7077 leaves 0x7055 to compare.
            QCOMPARE(info.getPermissions(), source.permissions() & stored);
            // Zip times are local, in steps of two seconds.
            QVERIFY2(qAbs(info.dateTime.secsTo(source.lastModified())) <= 2,
                     qPrintable(info.name + ": " + info.dateTime.toString(Qt::ISODate)));
            QVERIFY(reader.setCurrentFile(info.name));
            QuaZipFile entry(&reader);
            QVERIFY(entry.open(QIODevice::ReadOnly));
            QCOMPARE(entry.readAll(), expected[info.name]);
        }
        reader.close();
        std::sort(got.begin(), got.end());
        QCOMPARE(got, names);
        // Packing must only read the source. This also proves that the old time was really in
        // place when the entry's time was compared with it.
        QVERIFY(QFileInfo(tree + "/resources/upload/settings1.bin").lastModified() == old_time);

        // The names themselves are IBM866 bytes, as the program and older readers expect.
        QuaZip bytes_reader(zip);
        // ISO-8859-1 turns each byte into the character of the same number, so the decoded name
        // shows the stored bytes unchanged.
        bytes_reader.setFileNameCodec("ISO-8859-1");
        QVERIFY(bytes_reader.open(QuaZip::mdUnzip));
        QVERIFY(bytes_reader.getFileNameList().contains(QString::fromLatin1(cyrillic_name_866)));
        bytes_reader.close();

        // Info-ZIP: the names it shows (the Unicode Path field), an integrity test, and the
        // contents in archive order.
        const QString unzip = tool("unzip");
        QVERIFY(!unzip.isEmpty());
        const ToolRun listing = run_tool(unzip, {"-Z1", zip});
        QCOMPARE(listing.exit_code, 0);
        QList<QByteArray> raw = listing.out.split('\n');
        // The output ends with a line break, so split() leaves an empty last element that would
        // spoil the count of names.
        raw.removeAll(QByteArray());
        QVERIFY2(raw.contains(cyrillic_name.toUtf8()), listing.out.toHex().constData());
        QCOMPARE(raw.size(), names.size());
        QByteArray concatenated;
        for (const QByteArray &r : raw) {
            const QString name = QString::fromUtf8(r);
            QVERIFY2(expected.contains(name), r.constData());
            // `unzip -p` writes the contents one after another with nothing between them, so the
            // expected bytes are joined in the order of the listing, not in the sorted order of
            // the map.
            concatenated += expected[name];
        }
        const ToolRun long_listing = run_tool(unzip, {"-l", zip});
        QVERIFY2(long_listing.out.contains(cyrillic_name.toUtf8()), long_listing.out.constData());
        QCOMPARE(run_tool(unzip, {"-tq", zip}).exit_code, 0);
        const ToolRun all = run_tool(unzip, {"-p", zip});
        QCOMPARE(all.exit_code, 0);
        QVERIFY(all.out == concatenated);
        const ToolRun perms = run_tool(unzip, {"-Z", "-l", zip});
        QVERIFY2(perms.out.contains("-rwxr-xr-x"), perms.out.constData());

        // 7-Zip: the same names, sizes and CRCs, and its own integrity test.
        const QString seven = tool("7z");
        QVERIFY(!seven.isEmpty());
        QCOMPARE(run_tool(seven, {"t", zip}).exit_code, 0);
        const ToolRun slt = run_tool(seven, {"l", "-slt", zip});
        QCOMPARE(slt.exit_code, 0);
        QMap<QString, QPair<qint64, quint32>> seen;
        // Path and size carry over from line to line until the CRC line completes the entry. The
        // block about the archive itself also has a path but no CRC line, so it is not recorded.
        QString path;
        qint64 size = -1;
        for (const QByteArray &line : slt.out.split('\n')) {
            if (line.startsWith("Path = ")) {
                path = QString::fromUtf8(line.mid(7));
            } else if (line.startsWith("Size = ")) {
                size = line.mid(7).toLongLong();
            } else if (line.startsWith("CRC = ") && !path.isEmpty()) {
                seen[path] = {size, line.mid(6).toUInt(nullptr, 16)};
            }
        }
        for (const QString &name : names) {
            QVERIFY2(seen.contains(name), qPrintable(name));
            QCOMPARE(seen[name].first, qint64(expected[name].size()));
            QCOMPARE(seen[name].second, crc_of(expected[name]));
        }
        // Every expected name was found above, so equal counts rule out extra entries.
        QCOMPARE(seen.size(), names.size());

        // Unpacked by the program's own package unpacker: the same tree comes back, Cyrillic
        // name included.
        const QString unpacked = work.path() + "/unpacked";
        QCOMPARE(int(unpack_package(zip, unpacked).outcome), int(UnpackResult::Unpacked));
        for (const QString &name : names) {
            QFile f(unpacked + "/" + name);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(name));
            QCOMPARE(f.readAll(), expected[name]);
        }
        QVERIFY(!QFileInfo::exists(unpacked + "/resources/.hidden"));
        QVERIFY(!QFileInfo::exists(unpacked + "/resources/empty"));
    }

    // A backup with no resources folder is still a valid archive. The exact list also shows that
    // no entries are made for the folders on the way to the image.
    void onlyTheImage()
    {
        const QString root = work.path() + "/only";
        write_file(root + "/firmware/system_app/backup_system_app.bin", "image");
        Recorder rec;
        const QString zip = work.path() + "/only.zip";
        QVERIFY(create_zip_archive(root, zip, rec.log()));
        QuaZip reader(zip);
        QVERIFY(reader.open(QuaZip::mdUnzip));
        QCOMPARE(reader.getFileNameList(),
                 QStringList{"firmware/system_app/backup_system_app.bin"});
    }

    // The refusal must come before the target is created, otherwise an empty zip would stay
    // behind.
    void missingFolderWritesNothing()
    {
        Recorder rec;
        const QString missing = work.path() + "/nothing_downloaded";
        const QString zip = work.path() + "/missing.zip";
        QVERIFY(!create_zip_archive(missing, zip, rec.log()));
        QCOMPARE(rec.errors(), QStringList{"Папка не существует: " + missing});
        QVERIFY(!QFileInfo::exists(zip));
    }

    // A disk that fills up while the archive is written: the archive keeps no name that looks
    // finished, an older archive of the same name stays as it was, no temporary file is left.
    void writeFailureLeavesNoCompleteLookingArchive()
    {
        const QString out = work.path() + "/full";
        QDir(out).removeRecursively();
        QVERIFY(QDir().mkpath(out));
        const QString zip = out + "/backup_05.03.2026_14-07.zip";
        write_file(zip, "an earlier archive");

        Recorder rec;
        struct rlimit saved;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit small = saved;
        // 65536 bytes, which the image alone exceeds. Only the soft limit is lowered, because a
        // process may raise that again up to the hard limit without special rights.
        small.rlim_cur = 64 * 1024;
        // Going over the limit sends SIGXFSZ, which by default ends the process. With the signal
        // ignored the write fails with an error, as it would on a full disk.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        // The result is kept and checked only after the limit and the handler are restored: a
        // failing QVERIFY returns at once and would leave the limit on for all later tests.
        const bool written = create_zip_archive(tree, zip, rec.log());
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);

        QVERIFY(!written);
        QVERIFY(!rec.errors().isEmpty());
        qInfo() << rec.errors();
        QFile f(zip);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("an earlier archive"));
        // Hidden files are listed too, since the temporary name begins with a dot and would
        // otherwise go unnoticed.
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{"backup_05.03.2026_14-07.zip"});
    }

    // The same through the writer's device: every size at which the disk may fill is an error,
    // never an archive reported as written.
    void fullDeviceIsAnError_data()
    {
        QTest::addColumn<qint64>("room");
        QTest::newRow("nothing") << qint64(0);
        // The fixed part of a zip local header is 30 bytes, so 20 cannot hold even that.
        QTest::newRow("inside the first header") << qint64(20);
        QTest::newRow("inside the image") << qint64(60000);
        // -1 is a marker, not a size: the test works out the real room from a complete archive.
        QTest::newRow("at the central directory") << qint64(-1);
    }

    void fullDeviceIsAnError()
    {
        QFETCH(qint64, room);
        if (room < 0) {
            // Room for everything but the last bytes of the archive.
            QBuffer whole;
            QVERIFY(whole.open(QIODevice::WriteOnly));
            QVERIFY(write_zip_archive(tree, whole, "whole", [](const QString &, bool) {}));
            // Packing the same tree twice gives the same size, so a device 10 bytes smaller fails
            // only at the very end, when all entries are already written.
            room = whole.size() - 10;
        }
        FullDevice device(room);
        QVERIFY(device.open(QIODevice::ReadWrite));
        Recorder rec;
        QVERIFY(!write_zip_archive(tree, device, "backup.zip", rec.log()));
        QVERIFY(!rec.errors().isEmpty());
    }

    // The clock is passed in, so names are predictable. They go down to the minute: 14:07:31 and,
    // 20 seconds later, 14:07:51 both give 14-07, and the second gets the suffix _2.
    void backupJobNamesKeepsAndCleansUp()
    {
        const QString backups = work.path() + "/backup/";
        QDir(backups).removeRecursively();
        const QDateTime when(QDate(2026, 3, 5), QTime(14, 7, 31));
        Recorder rec;
        QVERIFY(pack_backup(tree + "/", backups, when, rec.log(), rec.test_log()));
        const QString first = backups + "backup_05.03.2026_14-07.zip";
        QCOMPARE(rec.lines.first().msg, "Архивирование: " + first);
        QVERIFY(rec.lines.first().success);
        QCOMPARE(rec.test_lines, QStringList{"compressDir: " + tree + "/, result: true"});
        QVERIFY(QFileInfo::exists(first));
        // The download folder is deleted once it is packed. The write below therefore creates it
        // anew with a single file, which is all the second archive may hold.
        QVERIFY(!QFileInfo::exists(tree));
        const QByteArray first_content = [&] {
            QFile f(first);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        // A second backup in the same minute gets its own name; the first stays as it was.
        write_file(tree + "/firmware/system_app/backup_system_app.bin", "second");
        QVERIFY(pack_backup(tree + "/", backups, when.addSecs(20), rec.log(), rec.test_log()));
        const QString second = backups + "backup_05.03.2026_14-07_2.zip";
        QVERIFY(QFileInfo::exists(second));
        QFile f(first);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), first_content);
        QuaZip reader(second);
        QVERIFY(reader.open(QuaZip::mdUnzip));
        QCOMPARE(reader.getFileNameList(),
                 QStringList{"firmware/system_app/backup_system_app.bin"});

        // Nothing downloaded: reported, no archive, the run goes on.
        rec.lines.clear();
        // The second backup has removed the tree again, so this call finds no folder. The count of
        // two below shows that the failed attempt left no file under a third name.
        QVERIFY(!pack_backup(tree + "/", backups, when, rec.log(), rec.test_log()));
        QCOMPARE(rec.errors(), QStringList{"Папка не существует: " + tree});
        QCOMPARE(QDir(backups).entryList(QDir::Files).size(), 2);
    }

    // Two backups into one folder in the same minute, the second begun while the first is
    // being written (two processes, say): each gets its own name and archive, both whole.
    void backupsAtOnceKeepTheirOwnArchives()
    {
        const QString backups = work.path() + "/at_once/";
        const QString first_tree = work.path() + "/first_download";
        const QString second_tree = work.path() + "/second_download";
        // Large and incompressible, so that progress passes through values between 0 and 100; the
        // check of second_started fails if it does not.
        const QByteArray image = random_bytes(300000, 11);
        write_file(first_tree + "/firmware/system_app/backup_system_app.bin", image);
        write_file(second_tree + "/resources/upload/settings1.bin", "second");
        const QDateTime when(QDate(2026, 3, 5), QTime(14, 7, 10));
        Recorder first, second;
        bool second_started = false;
        bool second_written = false;
        // Runs the second backup inside the first one's progress call, which makes the overlap
        // certain without threads. 0 and 100 are skipped so that the first archive is truly half
        // written, and the flag is set before the call so that later progress does not start
        // another.
        const ArchiveProgress start_second = [&](int percent) {
            if (second_started || percent == 0 || percent == 100)
                return;
            second_started = true;
            second_written = pack_backup(second_tree + "/", backups, when.addSecs(30),
                                         second.log(), second.test_log());
        };
        QVERIFY(pack_backup(first_tree + "/", backups, when, first.log(), first.test_log(),
                            start_second));
        QVERIFY(second_started);
        QVERIFY(second_written);
        QCOMPARE(first.errors(), QStringList());
        QCOMPARE(second.errors(), QStringList());
        const QString first_zip = "backup_05.03.2026_14-07.zip";
        const QString second_zip = "backup_05.03.2026_14-07_2.zip";
        QCOMPARE(first.lines.first().msg, "Архивирование: " + backups + first_zip);
        QCOMPARE(second.lines.first().msg, "Архивирование: " + backups + second_zip);
        QCOMPARE(QDir(backups).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot),
                 (QStringList{first_zip, second_zip}));
        const QList<QPair<QString, QPair<QString, QByteArray>>> archives = {
            {first_zip, {"firmware/system_app/backup_system_app.bin", image}},
            {second_zip, {"resources/upload/settings1.bin", "second"}}};
        for (const auto &a : archives) {
            QuaZip reader(backups + a.first);
            QVERIFY2(reader.open(QuaZip::mdUnzip), qPrintable(a.first));
            QCOMPARE(reader.getFileNameList(), QStringList{a.second.first});
            QVERIFY(reader.goToFirstFile());
            QuaZipFile entry(&reader);
            QVERIFY(entry.open(QIODevice::ReadOnly));
            QCOMPARE(entry.readAll(), a.second.second);
        }
    }

    // What a killed writer left under the temporary name (a file, or a link planted there) is
    // nobody's: the next backup of that minute takes the name and removes the leftover.
    void leftoverOfAKilledWriterIsTakenOver_data()
    {
        QTest::addColumn<bool>("link");
        QTest::newRow("file") << false;
        QTest::newRow("link") << true;
    }

    void leftoverOfAKilledWriterIsTakenOver()
    {
        QFETCH(bool, link);
        const QString backups = work.path() + "/leftover/";
        QDir(backups).removeRecursively();
        QVERIFY(QDir().mkpath(backups));
        // The temporary name is the final one with a dot before it and .part after it, so this is
        // exactly the name the backup below will want.
        const QString leftover = backups + ".backup_05.03.2026_14-07.zip.part";
        const QString pointed = work.path() + "/pointed_to";
        write_file(pointed, "not ours");
        if (link)
            QVERIFY(QFile::link(pointed, leftover));
        else
            write_file(leftover, "half an archive");
        const QString download = work.path() + "/leftover_download";
        write_file(download + "/resources/upload/settings2.bin", "data");
        Recorder rec;
        QVERIFY(pack_backup(download + "/", backups, QDateTime(QDate(2026, 3, 5), QTime(14, 7)),
                            rec.log(), rec.test_log()));
        // The plain name without _2 shows that a leftover does not count as a name in use.
        QCOMPARE(QDir(backups).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot),
                 QStringList{"backup_05.03.2026_14-07.zip"});
        // Had the writer opened the link instead of replacing it, the archive would have
        // overwritten the file it points to.
        QFile f(pointed);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("not ours"));
    }

    // What killed writers left in a backups folder goes, whatever name it had: a writer at
    // work keeps its file, and what is not an archive's temporary file (a link, a file of the
    // user's, a finished archive) stays.
    void leftoversOfKilledWritersAreSwept()
    {
        const QString backups = work.path() + "/swept/";
        QDir(backups).removeRecursively();
        QVERIFY(QDir().mkpath(backups));
        write_file(backups + ".backup_01.02.2026_10-00.zip.part", "killed while writing");
        write_file(backups + ".backup_01.02.2026_10-00_2.zip.part", "another one");
        const QString held = backups + ".backup_01.02.2026_10-01.zip.part";
        write_file(held, "a writer of another process");
        // A flock lock belongs to the open file description, so one taken here conflicts with
        // another open of the same file even within this process, and stands in for a writer
        // elsewhere.
        const int fd = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ArchiveTarget writing;
        // The target stays alive to the end of the test, so its temporary file has a working
        // writer throughout and must survive both sweeps.
        QVERIFY(writing.reserveFree(backups + "backup_01.02.2026_10-02", ".zip"));
        write_file(work.path() + "/elsewhere", "pointed to");
        QVERIFY(QFile::link(work.path() + "/elsewhere", backups + ".backup_link.zip.part"));
        write_file(backups + ".download.part", "the user's");
        write_file(backups + "backup_01.02.2026_09-00.zip", "finished");

        // Only the two unlocked .part files from 10-00 count. The suffix _2 makes no difference,
        // and the locked, linked and differently named ones are left.
        QCOMPARE(remove_abandoned_archive_parts(backups), 2);
        QStringList left = QDir(backups).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                   QDir::NoDotAndDotDot);
        left.sort();
        QCOMPARE(left, (QStringList{".backup_01.02.2026_10-01.zip.part",
                                    ".backup_01.02.2026_10-02.zip.part", ".backup_link.zip.part",
                                    ".download.part", "backup_01.02.2026_09-00.zip"}));
        // Its writer gone, the held one goes the next time.
        ::close(fd);
        QCOMPARE(remove_abandoned_archive_parts(backups), 1);
        QVERIFY(!QFileInfo::exists(held));
        QVERIFY(QFileInfo::exists(writing.tempPath()));
        QCOMPARE(remove_abandoned_archive_parts(work.path() + "/no such folder/"), 0);
    }

    // A name that something else took after it was reserved is not replaced: the archive is not
    // given a name, and its temporary file goes.
    void finalNameTakenMeanwhileIsNotReplaced()
    {
        const QString folder = work.path() + "/taken";
        QVERIFY(QDir().mkpath(folder));
        QString temp;
        {
            // The block ends the target's life before the checks below, so they see the folder as
            // it is after both commit() and the destructor.
            ArchiveTarget target;
            QVERIFY(target.reserveFree(folder + "/backup_05.03.2026_14-07", ".zip"));
            temp = target.tempPath();
            // The name was free when reserveFree() chose it and is taken only now, so commit()
            // itself has to notice and return false.
            write_file(target.finalPath(), "someone else's");
            QVERIFY(!target.commit(false));
        }
        QFile f(folder + "/backup_05.03.2026_14-07.zip");
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("someone else's"));
        QVERIFY(!QFileInfo::exists(temp));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestBackupArchive)
#include "test_backup_archive.moc"
