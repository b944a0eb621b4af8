// A backup or a package that cannot be written says why, in the line the user reads: no space
// left on the disk, a file size limit, no right to write into the folder, a folder of another
// user.

#include "backup_archive.h"
#include "backup_staging.h"
#include "package_fixture.h"
#include "package_unpack.h"
#include "private_files.h"
#include "test_files.h"
#include "test_main.h"
#include "without_file_rights.h"

#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Lines
{
    QStringList errors;
    ArchiveLog log()
    {
        return [this](const QString &m, bool ok) {
            if (!ok)
                errors << m;
        };
    }
    QString all() const { return errors.join('\n'); }
};

// Whether this thread still writes into folder.
bool still_writable(const QString &folder)
{
    const QByteArray probe = QFile::encodeName(folder + "/.probe");
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.constData());
    return true;
}

void chmod_folder(const QString &folder, mode_t mode)
{
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode), 0);
}

const QDateTime when(QDate(2026, 3, 5), QTime(14, 7));

} // namespace

class TestWriteCauses : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    QString download;

private slots:
    void init()
    {
        static int n = 0;
        download = work.path() + QString("/download%1").arg(++n);
        // Incompressible: the archive is as large as the image.
        QRandomGenerator gen(20260305);
        QByteArray image(70000, '\0');
        for (int i = 0; i < image.size(); ++i)
            image[i] = char(gen.bounded(256));
        test_files::write_file(download + "/firmware/system_app/backup_system_app.bin", image);
    }

    void causeOfEachError_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("cause");
        QTest::newRow("no space") << ENOSPC << "на диске нет свободного места";
        QTest::newRow("quota") << EDQUOT << "превышена дисковая квота";
        QTest::newRow("read-only") << EROFS << "файловая система доступна только для чтения";
        QTest::newRow("size limit") << EFBIG << "превышен допустимый размер файла";
        QTest::newRow("a file in the way")
            << ENOTDIR << "на месте папки (или одной из папок над ней) находится файл";
        QTest::newRow("no right") << EACCES << "нет прав на запись в папку " + work.path();
    }

    void causeOfEachError()
    {
        QFETCH(int, error);
        QFETCH(QString, cause);
        QCOMPARE(write_failure_cause(work.path() + "/backup/", error), cause);
    }

    // The disk fills up while the archive is written (/dev/full takes nothing).
    void diskFull()
    {
        const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            QSKIP("no /dev/full here");
        DescriptorDevice device(fd);
        QVERIFY(device.open(QIODevice::WriteOnly));
        Lines lines;
        QVERIFY(
            !write_zip_archive(download, device, work.path() + "/backup/backup.zip", lines.log()));
        QVERIFY2(lines.all().contains(": на диске нет свободного места"), qPrintable(lines.all()));
    }

    // A file size limit met while a backup is packed: the archive is not made, the line says
    // why, and the data stays.
    void fileSizeLimit()
    {
        const QString backups = work.path() + "/limited/";
        struct rlimit saved;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit small = saved;
        small.rlim_cur = 32 * 1024;
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        Lines lines;
        const bool packed =
            pack_backup(download, backups, when, lines.log(), [](const QString &) {});
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        QVERIFY(!packed);
        QVERIFY2(lines.all().contains("Ошибка при добавлении файлов в архив: превышен допустимый "
                                      "размер файла"),
                 qPrintable(lines.all()));
        QCOMPARE(QDir(backups).entryList({"*.zip"}, QDir::Files), QStringList());
    }

    // A backups folder without the right to write: the archive's line names the folder.
    void readOnlyBackupFolder_data()
    {
        QTest::addColumn<bool>("missing"); // the backups folder is to be made in it
        QTest::newRow("the folder itself") << false;
        QTest::newRow("the folder above a missing one") << true;
    }

    void readOnlyBackupFolder()
    {
        QFETCH(bool, missing);
        const QString closed = work.path() + (missing ? "/closed-above" : "/closed");
        QVERIFY(QDir().mkpath(closed));
        chmod_folder(closed, 0500);
        const QString backups = closed + (missing ? "/backup/" : "/");
        Lines lines;
        bool packed = false;
        {
            const WithoutFileRights ordinary;
            if (still_writable(closed)) {
                chmod_folder(closed, 0700);
                QSKIP("a folder of mode 0500 takes writes here");
            }
            packed = pack_backup(download, backups, when, lines.log(), [](const QString &) {});
        }
        chmod_folder(closed, 0700);
        QVERIFY(!packed);
        const QString archive = backups + "backup_05.03.2026_14-07.zip";
        QVERIFY2(lines.errors.contains("Не удалось создать архив: " + archive +
                                       ": нет прав на запись в папку " + closed),
                 qPrintable(lines.all()));
        QVERIFY(QFileInfo::exists(download + "/firmware/system_app/backup_system_app.bin"));
    }

    // The staging folder below a temp folder that cannot take it.
    void readOnlyTempFolder()
    {
        const QString temp = work.path() + "/temp";
        QVERIFY(QDir().mkpath(temp));
        chmod_folder(temp, 0500);
        QStringList lines;
        bool prepared = true;
        {
            const WithoutFileRights ordinary;
            if (still_writable(temp)) {
                chmod_folder(temp, 0700);
                QSKIP("a folder of mode 0500 takes writes here");
            }
            prepared =
                prepare_download_folder(temp + "/cli-4242/download/", work.path() + "/backup/",
                                        when, [&lines](const QString &m, bool) { lines << m; });
        }
        chmod_folder(temp, 0700);
        QVERIFY(!prepared);
        QCOMPARE(lines,
                 QStringList{"Не удалось создать папку " + temp +
                             "/cli-4242/download: нет прав на запись в папку " + temp + "."});
    }

    // A package that cannot be unpacked whole is not taken for unpacked, and says why: a file
    // size limit met by a file smaller than what is gathered before a write (found out only
    // when the file is closed), or by a large one; a temp folder without the right to write.
    void unpackFailureIsNamed_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("read_only");
        QTest::addColumn<QString>("cause");
        QTest::newRow("small file over the limit")
            << 40000 << false << "превышен допустимый размер файла";
        QTest::newRow("large file over the limit")
            << 200000 << false << "превышен допустимый размер файла";
        QTest::newRow("temp folder read-only") << 1000 << true << "нет прав на запись в папку ";
    }

    void unpackFailureIsNamed()
    {
        QFETCH(int, size);
        QFETCH(bool, read_only);
        QFETCH(QString, cause);
        QRandomGenerator gen{quint32(size)};
        QByteArray image(size, '\0');
        for (int i = 0; i < size; ++i)
            image[i] = char(gen.bounded(256));
        const QString zip = work.path() + QString("/package-%1.zip").arg(size);
        QVERIFY(package_fixture::make_zip(zip, {{"firmware/system_app/system.dfu", image}}));
        const QString temp = work.path() + QString("/unpack-temp-%1").arg(size);
        QVERIFY(QDir().mkpath(temp));
        UnpackResult r;
        if (read_only) {
            chmod_folder(temp, 0500);
            {
                const WithoutFileRights ordinary;
                if (still_writable(temp)) {
                    chmod_folder(temp, 0700);
                    QSKIP("a folder of mode 0500 takes writes here");
                }
                r = unpack_package(zip, temp + "/upload/");
            }
            chmod_folder(temp, 0700);
            cause += temp;
        } else {
            struct rlimit saved;
            QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            struct rlimit small = saved;
            small.rlim_cur = 32 * 1024;
            auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
            r = unpack_package(zip, temp + "/upload/");
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, old_handler);
        }
        QCOMPARE(int(r.outcome), int(UnpackResult::Incomplete));
        QCOMPARE(r.cause, cause);
        QVERIFY(!QFileInfo::exists(temp + "/upload/firmware/system_app/system.dfu"));
    }

    // A folder of another user (root's temp/ as a user sees it, say): the line names its owner.
    // As root a folder is given to nobody; as another user a folder of root's is used.
    void folderOfAnotherUser()
    {
        QString foreign = work.path() + "/foreign";
        QVERIFY(QDir().mkpath(foreign));
        struct stat st;
        if (::chown(QFile::encodeName(foreign).constData(), 65534, 65534) != 0 ||
            (::stat(QFile::encodeName(foreign).constData(), &st) == 0 && st.st_uid == ::geteuid()))
            foreign = "/";
        QCOMPARE(::stat(QFile::encodeName(foreign).constData(), &st), 0);
        if (st.st_uid == ::geteuid())
            QSKIP("no folder of another user here");
        const struct passwd *pw = ::getpwuid(st.st_uid);
        const QString owner =
            pw ? QString::fromLocal8Bit(pw->pw_name) : QString("UID %1").arg(st.st_uid);
        QCOMPARE(write_failure_cause(QDir::cleanPath(foreign + "/temp/cli-4242"), EACCES),
                 QString("папка %1 принадлежит другому пользователю (%2)").arg(foreign, owner));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestWriteCauses)
#include "test_write_causes.moc"
