#include "backup_archive.h"
#include "file_log.h"
#include "package_fixture.h"
#include "package_unpack.h"
#include "private_files.h"
#include "test_main.h"
#include "usb_lock.h"

#include <QDirIterator>

#include <sys/stat.h>
#include <unistd.h>

using package_fixture::make_zip;
using package_fixture::write_file;

namespace {

// lstat reports on a link itself rather than its target. A path that cannot be examined gives -1,
// which equals no real mode.
int mode_of(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QByteArray read(const QString &path)
{
    QFile f(path);
    // The placeholder keeps a missing file apart from an empty one, so a deleted target cannot
    // pass as unchanged.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QStringList tree_of(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

} // namespace

// The data folders under sudo: no link in them is followed, what is created is private, and
// it belongs to the user the program runs for.
class TestPrivateFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString top;     // the organization folder, as for the program
    QString data;    // the data folder below it
    QString outside; // what a planted link points to: must stay as it is

    void plant_link(const QString &at, const QString &target)
    {
        // The parent folder has to exist before a link can be made in it.
        QDir().mkpath(QFileInfo(at).path());
        QVERIFY2(QFile::link(target, at), qPrintable(at));
    }

private slots:
    // With this mask ordinary creation gives 0755 folders and 0644 files, so modes 0700 and 0600
    // can only come from the code under test.
    void initTestCase() { ::umask(022); } // as a user's shell leaves it

    void init()
    {
        // The temporary directory lives as long as the test object, so a running number separates
        // the tests and their data rows: case1 with outside1, then case2 with outside2.
        static int n = 0;
        top = dir.path() + QString("/case%1/bervana").arg(++n);
        data = top + "/TovraFirmwareUpgrade";
        outside = dir.path() + QString("/outside%1").arg(n);
        QVERIFY(write_file(outside + "/precious.txt", "precious"));
        set_data_top(top);
        set_data_owner({});
        set_chown_function({});
    }

    void cleanup()
    {
        // Qt Test runs this after a failed test too, so no test inherits another's top folder,
        // owner or hook.
        set_data_top(QString());
        set_data_owner({});
        set_chown_function({});
    }

    void ownerUnderSudo_data()
    {
        QTest::addColumn<uint>("euid");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("sudo_uid");
        QTest::addColumn<bool>("give_away");
        QTest::addColumn<uint>("uid");

        QTest::newRow("not root") << 1000u << "operator" << "1000" << false << 0u;
        QTest::newRow("root, no sudo") << 0u << "" << "" << false << 0u;
        QTest::newRow("root through sudo by root") << 0u << "root" << "0" << false << 0u;
        // The sudo id is 1 but 65534 is expected, the usual id of nobody: the account's own entry
        // goes before the number sudo passed.
        QTest::newRow("known user") << 0u << "nobody" << "1" << true << 65534u;
        // With no such account the number from sudo is used. The last row has no number either, so
        // nothing is given away.
        QTest::newRow("unknown user, sudo's ids")
            << 0u << "tovra-no-such-user" << "1234" << true << 1234u;
        QTest::newRow("unknown user, no ids") << 0u << "tovra-no-such-user" << "" << false << 0u;
    }

    void ownerUnderSudo()
    {
        QFETCH(uint, euid);
        QFETCH(QString, user);
        QFETCH(QString, sudo_uid);
        QFETCH(bool, give_away);
        QFETCH(uint, uid);
        const DataOwner o = data_owner_for(uid_t(euid), user, sudo_uid, sudo_uid.isEmpty() ? "" : "77");
        QCOMPARE(o.give_away, give_away);
        // In the rows that give nothing away the uid column is only a filler.
        if (give_away)
            QCOMPARE(uint(o.uid), uid);
    }

    // Folders 0700, files 0600, whatever the umask; each given to the sudo user.
    void createdFoldersAndFilesArePrivateAndGivenToTheUser()
    {
        QStringList given;
        set_data_owner({true, 4242, 4343});
        // The hook stands in for the ownership call, so the test needs no root. It notes only
        // calls with both expected ids and returns 0, as a successful lchown does.
        set_chown_function([&given](const QString &path, uid_t uid, gid_t gid) {
            // Cleaning drops a trailing slash, so "temp/download/" matches the plain path in the
            // list below.
            if (uid == 4242 && gid == 4343)
                given << QDir::cleanPath(path);
            return 0;
        });

        // Only the deepest folder is asked for; the parents made along the way must be private and
        // given away as well.
        QVERIFY(make_private_folder(data + "/temp/download/"));
        {
            // The inner scope destroys the log object before its folder is listed.
            File_Log log(data + "/log/", QString());
            log.write("line");
        }
        // The log's name contains the time, so it is taken from the folder listing instead of
        // being built here.
        const QString log_file = QDir(data + "/log").entryInfoList(QDir::Files).value(0).filePath();
        // This file only gives the archive something to pack; its own mode is not checked.
        QVERIFY(write_file(data + "/temp/download/firmware/system_app/backup_system_app.bin"));
        const QString zip = data + "/backup/backup_01.01.2026_10-00.zip";
        QVERIFY(make_private_folder(data + "/backup"));
        QVERIFY(create_zip_archive(data + "/temp/download", zip, [](const QString &, bool) {}));
        QVERIFY(make_zip(dir.path() + "/p.zip", {{"firmware/system_app/s.dfu", "image"}}));
        QCOMPARE(int(unpack_package(dir.path() + "/p.zip", data + "/temp/upload/").outcome),
                 int(UnpackResult::Unpacked));
        UsbLock usb(data + "/usb.lock");
        QVERIFY(usb.tryLock());

        for (const QString &folder : {top, data, data + "/temp", data + "/temp/download",
                                      data + "/log", data + "/backup", data + "/temp/upload",
                                      data + "/temp/upload/firmware/system_app"}) {
            QCOMPARE(mode_of(folder), 0700);
            QVERIFY2(given.contains(folder), qPrintable(folder));
        }
        for (const QString &file :
             {log_file, zip, data + "/temp/upload/firmware/system_app/s.dfu", data + "/usb.lock"}) {
            QCOMPARE(mode_of(file), 0600);
            QVERIFY2(given.contains(file), qPrintable(file));
        }
        // Not root: nothing was really given away, the hook only saw it.
        QCOMPARE(QFileInfo(zip).ownerId(), uint(::getuid()));
    }

    // The real lchown runs when the ids are the process's own (all a user may give).
    void realOwnershipCallWithOwnIds()
    {
        set_data_owner({true, ::getuid(), ::getgid()});
        // init() left the hook empty, so the real ownership call is made here.
        QVERIFY(make_private_folder(data + "/log"));
        const int fd = open_private_file(data + "/log/f", false);
        QVERIFY(fd >= 0);
        ::close(fd);
        QCOMPARE(QFileInfo(data + "/log/f").ownerId(), uint(::getuid()));
        QCOMPARE(mode_of(data + "/log/f"), 0600);
    }

    // A folder that exists keeps its mode, owner and group, whoever names it: the user (the
    // tool's --out), the data folder, its backup folder. Only what is created there is private
    // and given to the sudo user.
    void existingFoldersKeepTheirRights_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("other_owner"); // owned by another user: only root can make it
        QTest::addColumn<QString>("named");
        for (const int mode : {0755, 02775, 01777, 0750})
            for (const char *named : {"named", "data", "backup"})
                QTest::newRow(qPrintable(QString("%1 %2").arg(mode, 4, 8, QChar('0')).arg(named)))
                    << mode << false << QString(named);
        QTest::newRow("0755 of another user, named (root)") << 0755 << true << "named";
        QTest::newRow("2775 of another user, backup (root)") << 02775 << true << "backup";
    }

    void existingFoldersKeepTheirRights()
    {
        QFETCH(int, mode);
        QFETCH(bool, other_owner);
        QFETCH(QString, named);
        const QString folder = named == "named"
                                   ? dir.path() + "/named-" + QFileInfo(top).dir().dirName()
                               : named == "data" ? data
                                                 : data + "/backup";
        QVERIFY(QDir().mkpath(folder));
        // The folders above keep theirs too (the data top among them).
        struct stat above_before = {};
        QCOMPARE(::lstat(QFile::encodeName(QFileInfo(folder).path()).constData(), &above_before),
                 0);
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)), 0);
        // Only root can; in a user namespace of its own (the tests' network namespace) even a
        // mapped root cannot give a folder to an unmapped user.
        if (other_owner && ::chown(QFile::encodeName(folder).constData(), 65534, 65534) != 0)
            QSKIP("no folder of another user can be made here: not root");
        struct stat before = {};
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &before), 0);
        QStringList given;
        set_data_owner({true, 4242, 4343});
        set_chown_function([&given](const QString &path, uid_t, gid_t) {
            given << QDir::cleanPath(path);
            return 0;
        });

        QVERIFY(make_private_folder(folder));
        QVERIFY(make_private_folder(folder + "/"));
        QVERIFY(make_private_folder(folder + "/new/below"));
        QVERIFY(write_file(dir.path() + "/download-" + named + "/a.bin", "data"));
        const QDateTime when(QDate(2026, 1, 1), QTime(10, 0));
        QStringList lines;
        QVERIFY(pack_backup(
            dir.path() + "/download-" + named, folder + "/", when,
            [&lines](const QString &msg, bool) { lines << msg; }, [](const QString &) {}));

        struct stat after = {};
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &after), 0);
        QCOMPARE(int(after.st_mode & 07777), mode);
        QCOMPARE(uint(after.st_uid), uint(before.st_uid));
        QCOMPARE(uint(after.st_gid), uint(before.st_gid));
        QVERIFY2(!given.contains(QDir::cleanPath(folder)), qPrintable(given.join('\n')));
        struct stat above_after = {};
        QCOMPARE(::lstat(QFile::encodeName(QFileInfo(folder).path()).constData(), &above_after), 0);
        QCOMPARE(int(above_after.st_mode & 07777), int(above_before.st_mode & 07777));
        // What was created: private, and given to the sudo user.
        for (const QString &made : {folder + "/new", folder + "/new/below"}) {
            QCOMPARE(mode_of(made), 0700);
            QVERIFY2(given.contains(made), qPrintable(made));
        }
        const QString zip = folder + "/backup_01.01.2026_10-00.zip";
        QCOMPARE(mode_of(zip), 0600);
        QVERIFY2(given.contains(zip), qPrintable(lines.join('\n')));
    }

    void linkAnywhereBelowTheTopIsRefused_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("wanted");
        // The rows put the link at the first, a middle and the last part of the wanted path, since
        // checking only the last part would miss the other two.
        QTest::newRow("data folder") << "TovraFirmwareUpgrade" << "TovraFirmwareUpgrade/temp/upload";
        QTest::newRow("temp") << "TovraFirmwareUpgrade/temp" << "TovraFirmwareUpgrade/temp/upload";
        QTest::newRow("the folder itself")
            << "TovraFirmwareUpgrade/temp/upload" << "TovraFirmwareUpgrade/temp/upload";
    }

    void linkAnywhereBelowTheTopIsRefused()
    {
        QFETCH(QString, link);
        QFETCH(QString, wanted);
        QVERIFY(QDir().mkpath(QFileInfo(top + "/" + link).path()));
        plant_link(top + "/" + link, outside);
        // The result is the link itself, not the wanted path: for the "temp" row it ends in /temp,
        // although temp/upload was asked for.
        QCOMPARE(link_in_path(top + "/" + wanted), top + "/" + link);
        QString found;
        QVERIFY(!make_private_folder(top + "/" + wanted, &found));
        QCOMPARE(found, top + "/" + link);
        // No folder may have been created behind the link before the refusal.
        QCOMPARE(tree_of(outside), QStringList{"precious.txt"});
    }

    // A link in place of the predictable log name, or of the log folder: the program, as root,
    // would append to whatever it points to.
    void logNeverWritesThroughALink()
    {
        QVERIFY(make_private_folder(data + "/log"));
        const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd_hhmm");
        // The log's name holds the minute it is opened. Links are planted for this minute and the
        // next, so at 10:59 both _1059 and _1100 are covered if the clock moves on before the log
        // opens.
        for (const QString &s : {stamp, QDateTime::currentDateTime().addSecs(60).toString(
                                            "yyyy-MM-dd_hhmm")})
            plant_link(data + "/log/firmware_upgrade__" + s + ".log", outside + "/precious.txt");
        {
            File_Log log(data + "/log/", QString());
            log.write("must not land in the target");
        }
        QCOMPARE(read(outside + "/precious.txt"), QByteArray("precious"));

        // A hard link to someone else's file is refused as well.
        const QString other = data + "/log2/";
        QVERIFY(make_private_folder(other));
        // A hard link looks like a regular file to lstat, so a test for symbolic links alone would
        // not catch it. Both folders lie in the same temporary directory, as a hard link cannot
        // cross file systems.
        for (const QString &s : {stamp, QDateTime::currentDateTime().addSecs(60).toString(
                                            "yyyy-MM-dd_hhmm")})
            QCOMPARE(::link(QFile::encodeName(outside + "/precious.txt").constData(),
                            QFile::encodeName(other + "firmware_upgrade__" + s + ".log").constData()),
                     0);
        {
            File_Log log(other, QString());
            log.write("nor here");
        }
        QCOMPARE(read(outside + "/precious.txt"), QByteArray("precious"));

        // Removes the planted links without touching what they point to, and frees the name for a
        // link in place of the whole folder.
        QDir(data + "/log").removeRecursively();
        plant_link(data + "/log", outside);
        File_Log log(data + "/log/", QString());
        log.write("nor here");
        // The log names the link that stopped it, without the trailing slash it was given.
        QCOMPARE(log.link(), data + "/log");
        QCOMPARE(tree_of(outside), QStringList{"precious.txt"});
    }

    // temp/upload -> elsewhere: choosing a package emptied that folder and unpacked into it.
    void packageIsNotUnpackedThroughALink()
    {
        QVERIFY(make_private_folder(data + "/temp"));
        plant_link(data + "/temp/upload", outside);
        QVERIFY(make_zip(dir.path() + "/p.zip", {{"firmware/system_app/s.dfu", "image"}}));
        const UnpackResult r = unpack_package(dir.path() + "/p.zip", data + "/temp/upload/");
        QCOMPARE(int(r.outcome), int(UnpackResult::FolderIsLink));
        // The folder was passed with a trailing slash, which would make the system follow the
        // link; the reported path has none.
        QCOMPARE(r.link, data + "/temp/upload");
        // The old file is still there and nothing was added, so the target was neither emptied nor
        // unpacked into.
        QCOMPARE(tree_of(outside), QStringList{"precious.txt"});
    }

    // The archive's temporary name planted as a link: the archive still goes to its own file.
    void archiveIsNotWrittenThroughALink()
    {
        QVERIFY(make_private_folder(data + "/backup"));
        QVERIFY(write_file(data + "/temp/download/a.bin", "data"));
        const QString zip = data + "/backup/backup_01.01.2026_10-00.zip";
        // The temporary name is the archive's own name with a leading dot and ".part" added, in
        // the same folder, so it can be predicted.
        plant_link(data + "/backup/.backup_01.01.2026_10-00.zip.part", outside + "/precious.txt");
        // Unlike the folder cases this must succeed: a link at the temporary name does not stop
        // the backup.
        QVERIFY(create_zip_archive(data + "/temp/download", zip, [](const QString &, bool) {}));
        QCOMPARE(read(outside + "/precious.txt"), QByteArray("precious"));
        QVERIFY(!QFileInfo(zip).isSymLink());
        // "PK" opens a zip file, which shows that real archive data reached the final name.
        QVERIFY(read(zip).startsWith("PK"));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestPrivateFiles)
#include "test_private_files.moc"
