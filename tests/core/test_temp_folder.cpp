/*
 * Checks that the folder of a running process survives clean-up and that folders left by dead ones
 * are removed. A TempFolderHold keeps its folder locked for as long as it lives;
 * remove_unless_held() calls the given remover only if nobody holds the folder, and reports which
 * case it met. remove_abandoned_run_folders() does this for a whole temp folder. The tests share
 * one temporary directory but use different run names, so they do not meet. Waiting for a lock is
 * observed through /proc/locks, which ties that test to Linux.
 */
#include "backup_staging.h"
#include "private_files.h"
#include "temp_folder.h"
#include "test_files.h"
#include "test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {

using test_files::write_file;

// Whether a process waits in /proc/locks for the lock on path.
bool lock_waited_for(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    // In /proc/locks the inode follows the device numbers and a colon and ends at a blank. With
    // both marks included, inode 567 matches neither 5678 nor 1567.
    const QByteArray inode = ":" + QByteArray::number(qulonglong(st.st_ino)) + " ";
    // An entry with "->" is a process waiting for a lock; one without it already has the lock and
    // does not count.
    for (const QByteArray &line : locks.readAll().split('\n'))
        if (line.contains("->") && line.contains(inode))
            return true;
    return false;
}

} // namespace

class TestTempFolder : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    const std::function<bool(const QString &)> remove_all = [](const QString &folder) {
        return QDir(folder).removeRecursively();
    };

private slots:
    void initTestCase() { set_data_top(dir.path()); }
    void cleanupTestCase() { set_data_top(QString()); }

    // A held folder is left with all it holds; once let go, it is removed.
    void heldFolderIsLeftAlone()
    {
        const QString run = dir.path() + "/temp/cli-100";
        auto hold = std::make_unique<TempFolderHold>(run);
        QVERIFY(hold->held());
        write_file(run + "/upload/image.dfu", "image");
        QCOMPARE(int(remove_unless_held(run, remove_all)), int(TempRemoval::Held));
        QVERIFY(QFile::exists(run + "/upload/image.dfu"));
        // Destroying the hold releases the lock, so the same call that was refused above now
        // succeeds.
        hold.reset();
        QCOMPARE(int(remove_unless_held(run, remove_all)), int(TempRemoval::Removed));
        QVERIFY(!QDir(run).exists());
    }

    // A run that starts while a clean-up removes its folder (the clean-up has it locked) makes
    // the folder anew and holds that one, not the removed one.
    void holdTakenDuringARemovalIsOfTheNewFolder()
    {
        const QString run = dir.path() + "/temp/cli-200";
        QVERIFY(QDir().mkpath(run));
        std::unique_ptr<TempFolderHold> hold;
        std::thread starter;
        bool waited = false;
        // The remover runs while the clean-up has the folder locked. It starts a thread that wants
        // the same folder and deletes only after that thread is seen waiting, which forces the
        // overlap instead of leaving it to chance.
        const TempRemoval removal = remove_unless_held(run, [&](const QString &folder) {
            starter = std::thread([&hold, run] { hold = std::make_unique<TempFolderHold>(run); });
            QElapsedTimer t;
            t.start();
            // The limit of ten seconds turns a wait that never shows up into a failed check of
            // "waited" instead of a hang.
            while (!(waited = lock_waited_for(folder)) && t.elapsed() < 10000)
                QThread::msleep(5);
            return QDir(folder).removeRecursively();
        });
        // Joined before "hold" is read, since the other thread assigns it. The join cannot move
        // into the remover: the thread is waiting for the lock that is in use there.
        starter.join();
        QCOMPARE(int(removal), int(TempRemoval::Removed));
        QVERIFY(waited);
        QVERIFY(hold->held());
        QVERIFY(QDir(run).exists());
        // A lock on the deleted folder would not protect the new one at the same path, so being
        // refused here shows which of the two is held.
        QCOMPARE(int(remove_unless_held(run, remove_all)), int(TempRemoval::Held));
    }

    // The scratch folders of killed runs go; a running one's stays with all it holds, and so
    // does data kept from a failed archive. Nothing else below temp/ is touched.
    void abandonedRunFoldersAreRemoved()
    {
        const QString temp = dir.path() + "/sweep/temp/";
        write_file(temp + "cli-301/download/resources/settings1.bin", "device's settings");
        write_file(temp + "cli-301/upload/firmware/system_app/system.dfu", "package");
        QVERIFY(QDir().mkpath(temp + "cli-302"));
        // The .kept file marks the download folder as data to keep; the upload folder beside it
        // has no such mark and goes.
        write_file(temp + "cli-303/download/.kept", "");
        write_file(temp + "cli-303/download/resources/settings2.bin", "kept");
        write_file(temp + "cli-303/upload/a.cfg", "package");
        auto running = std::make_unique<TempFolderHold>(temp + "cli-304");
        QVERIFY(running->held());
        write_file(temp + "cli-304/download/resources/settings1.bin", "in use");
        write_file(temp + "download/resources/settings1.bin", "the window's");
        write_file(temp + "elsewhere/cli-305/x", "not a run's");
        // A link named like a run: neither the link nor the folder it leads to may be removed.
        QVERIFY(QFile::link(dir.path() + "/sweep/temp/elsewhere", temp + "cli-306"));

        // Counts cli-301 and cli-302. cli-303 loses its upload folder but remains, so it is not
        // counted, here or in the second sweep.
        QCOMPARE(remove_abandoned_run_folders(temp), 2);
        QVERIFY(!QFileInfo::exists(temp + "cli-301"));
        QVERIFY(!QFileInfo::exists(temp + "cli-302"));
        QVERIFY(QFile::exists(temp + "cli-303/download/resources/settings2.bin"));
        QVERIFY(!QFileInfo::exists(temp + "cli-303/upload"));
        QVERIFY(QFile::exists(temp + "cli-304/download/resources/settings1.bin"));
        QVERIFY(QFile::exists(temp + "download/resources/settings1.bin"));
        QVERIFY(QFile::exists(temp + "elsewhere/cli-305/x"));
        QVERIFY(QFileInfo(temp + "cli-306").isSymLink());

        running.reset();
        QCOMPARE(remove_abandoned_run_folders(temp), 1);
        QVERIFY(!QFileInfo::exists(temp + "cli-304"));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestTempFolder)
#include "test_temp_folder.moc"
