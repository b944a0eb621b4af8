#include "backup_archive.h"
#include "backup_staging.h"
#include "file_log.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "temp_folder.h"
#include "test_main.h"
#include "uploadqueue.h"
#include "window_log.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QDirIterator>
#include <QLabel>
#include <QProgressBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTextEdit>

#include <csignal>
#include <sys/resource.h>

namespace {

QString data_folder()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade";
}

// The staging folder of a backup in the window's own scratch folder.
QString download(const MainWindow &w) { return QDir::cleanPath(w.scratchFolder() + "download"); }
QString backups() { return data_folder() + "/backup"; }

bool write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray random_bytes(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i + 4 <= size; i += 4) {
        const quint32 v = gen.generate();
        memcpy(data.data() + i, &v, 4);
    }
    return data;
}

// Every file below root with its content.
QMap<QString, QByteArray> files_below(const QString &root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        out[QDir(root).relativeFilePath(path)] = f.open(QIODevice::ReadOnly) ? f.readAll() : "?";
    }
    return out;
}

// The disk fills up at `bytes` for every file of this process, as a full disk would stop the
// archive; restored when it goes out of scope.
struct FileSizeLimit
{
    struct rlimit saved;
    void (*old_handler)(int);
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit small = saved;
        small.rlim_cur = bytes;
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
    }
};

} // namespace

// The backup job in the window: what becomes of the downloaded data, the staging folder at the
// start of a backup, and the window while the archive is written.
class TestBackupJobs : public QObject
{
    Q_OBJECT

    QMap<QString, QByteArray> downloaded;

    void fill_download(const MainWindow &w, int image_size)
    {
        downloaded.clear();
        downloaded["firmware/system_app/backup_system_app.bin"] = random_bytes(image_size, 3);
        downloaded["resources/upload/settings1.bin"] = QByteArray(2048, '\x11');
        downloaded["resources/www/index.html"] = "<html></html>";
        for (auto it = downloaded.cbegin(); it != downloaded.cend(); ++it)
            QVERIFY(write_file(download(w) + "/" + it.key(), it.value()));
    }

private slots:
    void init()
    {
        QDir(data_folder() + "/temp").removeRecursively();
        QDir(backups()).removeRecursively();
    }

    // The disk fills while the archive is written: no archive, but the data read from the
    // device is kept, the window says where, and the installation does not simply go on.
    void failedArchiveKeepsTheDownloadedData()
    {
        MainWindow w;
        w.add_download_queue(false); // the staging folder of this backup
        w.jobs()->clear();
        fill_download(w, 1024 * 1024);
        w.jobs()->add("zip_backup");
        w.jobs()->add("install_step_for_test", "x");
        ModalHelper modal;
        QString default_button;
        modal.act([&default_button](QWidget *d) {
            if (auto *box = qobject_cast<QMessageBox *>(d))
                default_button = box->defaultButton() ? box->defaultButton()->text() : "<none>";
        });
        modal.press("Нет");
        {
            FileSizeLimit full(256 * 1024);
            w.uploadQueueNext();
            QTRY_VERIFY_WITH_TIMEOUT(w.jobs()->isEmpty(), 30000);
        }
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(default_button, QString("Нет"));

        // No archive, no half-written file of any name.
        QStringList zips = QDir(backups()).entryList({"*.zip", "*.part", ".*.part"},
                                                     QDir::Files | QDir::Hidden);
        QCOMPARE(zips, QStringList());
        // The data, whole, in a dated folder beside the archives.
        const QStringList kept = QDir(backups()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(kept.size(), 1);
        QVERIFY2(QRegularExpression("^backup_\\d\\d\\.\\d\\d\\.\\d{4}_\\d\\d-\\d\\d$")
                     .match(kept.first())
                     .hasMatch(),
                 qPrintable(kept.first()));
        const QString kept_path = backups() + "/" + kept.first();
        QCOMPARE(files_below(kept_path), downloaded);
        const QStringList lines = window_log_lines(w);
        QVERIFY2(lines.contains(QString("Данные резервной копии сохранены в папке %1.")
                                    .arg(QDir::cleanPath(kept_path))),
                 qPrintable(lines.join('\n')));
        QVERIFY(!lines.filter("Ошибка при добавлении файлов в архив").isEmpty());
        QFile log(global_log->file_name());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(!log.readAll().contains("command: install_step_for_test"));
    }

    // Leftovers of a killed run do not get into the next archive; data kept from a failed one
    // is moved aside, never emptied.
    void backupStartsFromAnEmptyStagingFolder()
    {
        const QString killed = data_folder() + "/temp/window-999999999/download";
        QVERIFY(write_file(killed + "/resources/left_by_a_killed_run.cfg", "old"));
        MainWindow w;
        QVERIFY(!QFileInfo::exists(killed));
        QVERIFY(write_file(download(w) + "/resources/left_by_an_earlier_run.cfg", "old"));
        w.add_download_queue(false);
        QVERIFY(QDir(download(w)).exists());
        QCOMPARE(files_below(download(w)), (QMap<QString, QByteArray>{}));
        QCOMPARE(QFileInfo(download(w)).permissions() & 0x0077, QFile::Permissions());

        // Kept data that could not be set aside at the time (marked) goes aside now.
        w.jobs()->clear();
        QVERIFY(write_file(download(w) + "/firmware/system_app/backup_system_app.bin", "flash"));
        QVERIFY(write_file(download(w) + "/" + kept_download_marker, ""));
        w.add_download_queue(false);
        QCOMPARE(files_below(download(w)), (QMap<QString, QByteArray>{}));
        const QStringList kept = QDir(backups()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(files_below(backups() + "/" + kept.first()),
                 (QMap<QString, QByteArray>{{"firmware/system_app/backup_system_app.bin", "flash"}}));
        QVERIFY(window_log_lines(w).contains(QString("Данные резервной копии сохранены в папке %1.")
                                                 .arg(backups() + "/" + kept.first())));
    }

    // Two windows side by side, each with a scratch folder of its own: the second one's backup
    // and its close leave what the first is reading from the device where it is.
    void twoWindowsKeepToTheirOwnFolders()
    {
        MainWindow first;
        first.add_download_queue(false);
        first.jobs()->clear();
        fill_download(first, 4096); // as its flash read and FTP copy left them so far
        const QMap<QString, QByteArray> first_files = downloaded;
        QVERIFY(write_file(first.scratchFolder() + "upload/firmware/system_app/s.dfu", "package"));
        {
            MainWindow second;
            QVERIFY(second.scratchFolder() != first.scratchFolder());
            QCOMPARE(QFileInfo(QDir::cleanPath(second.scratchFolder())).path(),
                     data_folder() + "/temp");
            second.add_download_queue(true);
            second.jobs()->clear();
            QVERIFY(QDir(download(second)).exists());
            QCOMPARE(files_below(download(first)), first_files);
            QVERIFY(second.close());
            QVERIFY(!QFileInfo::exists(second.scratchFolder()));
        }
        QCOMPARE(files_below(download(first)), first_files);
        QCOMPARE(files_below(first.scratchFolder() + "upload"),
                 (QMap<QString, QByteArray>{{"firmware/system_app/s.dfu", "package"}}));
        // A window started meanwhile clears what dead runs left, never a live window's folder.
        {
            MainWindow third;
            QCOMPARE(files_below(download(first)), first_files);
        }
        QVERIFY(first.close());
        QVERIFY(!QFileInfo::exists(first.scratchFolder()));
    }

    // Kept data that could not be set aside survives the window's clean-up of its temp folder.
    void closingKeepsMarkedData()
    {
        QString own;
        {
            MainWindow w;
            own = QDir(data_folder() + "/temp").relativeFilePath(download(w));
            QVERIFY(write_file(download(w) + "/firmware/system_app/backup_system_app.bin", "flash"));
            QVERIFY(write_file(download(w) + "/" + kept_download_marker, ""));
            QVERIFY(write_file(w.scratchFolder() + "upload/firmware/old.dfu", "old"));
            QVERIFY(w.close());
        }
        QCOMPARE(files_below(data_folder() + "/temp"),
                 (QMap<QString, QByteArray>{
                     {own + "/" + QString(kept_download_marker), ""},
                     {own + "/firmware/system_app/backup_system_app.bin", "flash"}}));
        // The next window finds it in a folder that nobody holds: it goes beside the archives.
        {
            MainWindow next;
            QVERIFY(!QFileInfo::exists(data_folder() + "/temp/" + own));
            const QStringList kept = QDir(backups()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            QCOMPARE(kept.size(), 1);
            QCOMPARE(files_below(backups() + "/" + kept.first()),
                     (QMap<QString, QByteArray>{
                         {"firmware/system_app/backup_system_app.bin", "flash"}}));
        }
    }

    // A command-line run's scratch folder, held as the tool holds it while it runs, survives
    // the window's close; the window's own files and a folder of a run that has ended go, but
    // for the data such a run kept after its archive failed.
    void closingLeavesARunningToolsFolder()
    {
        const QString temp = data_folder() + "/temp";
        std::unique_ptr<TempFolderHold> tool;
        {
            MainWindow w;
            QVERIFY(write_file(temp + "/upload/firmware/old.dfu", "old"));
            QVERIFY(write_file(temp + "/stray.txt", "stray"));
            QVERIFY(write_file(temp + "/cli-4242/download/resources/x.cfg", "ended"));
            // A run killed after its archive failed, its data kept where it was.
            QVERIFY(write_file(temp + "/cli-4343/download/" + QString(kept_download_marker), ""));
            QVERIFY(write_file(
                temp + "/cli-4343/download/firmware/system_app/backup_system_app.bin", "flash"));
            QVERIFY(write_file(temp + "/cli-4343/upload/old.dfu", "old"));
            tool = std::make_unique<TempFolderHold>(temp + "/cli-777/");
            QVERIFY(tool->held());
            QVERIFY(write_file(temp + "/cli-777/upload/firmware/new.dfu", "the tool's"));
            QVERIFY(w.close());
        }
        QCOMPARE(files_below(temp),
                 (QMap<QString, QByteArray>{
                     {"cli-777/upload/firmware/new.dfu", "the tool's"},
                     {"cli-4343/download/" + QString(kept_download_marker), ""},
                     {"cli-4343/download/firmware/system_app/backup_system_app.bin", "flash"}}));
        for (const QString &l : file_log_lines())
            QVERIFY2(!l.startsWith("Неудалось удалить папку"), qPrintable(l));
        // Once the tool has ended, the next window clears its folder too, and the data the
        // killed run kept goes beside the archives.
        tool.reset();
        {
            MainWindow w;
            QVERIFY(w.close());
        }
        QCOMPARE(QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        const QStringList kept = QDir(backups()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(files_below(backups() + "/" + kept.first()),
                 (QMap<QString, QByteArray>{{"firmware/system_app/backup_system_app.bin", "flash"}}));
    }

    // A link in place of the staging folder: nothing is downloaded or deleted through it, the
    // backup reports itself as not made.
    void stagingFolderThatIsALinkRefusesTheBackup()
    {
        QTemporaryDir elsewhere;
        QVERIFY(write_file(elsewhere.path() + "/precious.txt", "precious"));
        MainWindow w;
        QVERIFY(QFile::link(elsewhere.path(), download(w)));
        w.add_download_queue(true);
        w.jobs()->add("install_step_for_test", "x");
        // Nothing is downloaded: the backup job alone stands before the installation.
        QCOMPARE(w.jobs()->next().first, QString("zip_backup"));
        w.jobs()->dequeue();
        QCOMPARE(w.jobs()->next().first, QString("install_step_for_test"));
        w.jobs()->add_first("zip_backup");
        ModalHelper modal;
        modal.press("Нет");
        w.uploadQueueNext();
        QTRY_VERIFY_WITH_TIMEOUT(w.jobs()->isEmpty(), 20000);
        QCOMPARE(modal.seen().size(), 1);
        QVERIFY(window_log_lines(w).contains(
            QString("Папка %1 является ссылкой: операция отклонена.").arg(download(w))));
        QCOMPARE(files_below(elsewhere.path()),
                 (QMap<QString, QByteArray>{{"precious.txt", "precious"}}));
        QCOMPARE(QDir(backups()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList());
        // Closing does not empty the folder the temp link points to either.
        QDir(data_folder() + "/temp").removeRecursively();
        QVERIFY(QFile::link(elsewhere.path(), data_folder() + "/temp"));
        w.close();
        QCOMPARE(files_below(elsewhere.path()),
                 (QMap<QString, QByteArray>{{"precious.txt", "precious"}}));
        QFile::remove(data_folder() + "/temp");
    }

    // The archive is written off the GUI thread: the window keeps running its loop and shows
    // the progress, and closing it waits for the archive.
    void archiveRunsBesideTheWindowAndClosingWaitsForIt()
    {
        MainWindow w;
        w.show();
        w.add_download_queue(false);
        w.jobs()->clear();
        fill_download(w, 24 * 1024 * 1024);
        w.jobs()->add("zip_backup");
        auto *label = w.findChild<QLabel *>("progressBarLabel");
        auto *bar = w.findChild<QProgressBar *>("progressBar");
        QVERIFY(label && bar);
        // Every step the window shows, as it shows it (a sampling timer could miss the last
        // one, which is hidden again in the same turn of the loop).
        QStringList shown;
        connect(bar, &QProgressBar::valueChanged, [&] {
            if (label->isVisible() && (shown.isEmpty() || shown.last() != label->text()))
                shown << label->text();
        });
        w.uploadQueueNext();
        // The job is still running when its dispatch returns: the loop goes on meanwhile.
        QVERIFY(!w.jobs()->isEmpty());
        QCOMPARE(w.jobs()->next().first, QString("zip_backup"));
        QVERIFY(!w.close());
        QVERIFY(w.isVisible());
        QVERIFY(window_log_lines(w).contains(
            "Идёт архивирование резервной копии: программа закроется после его завершения."));
        QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 60000);
        QVERIFY(w.jobs()->isEmpty());
        const QStringList zips = QDir(backups()).entryList({"*.zip"}, QDir::Files);
        QCOMPARE(zips.size(), 1);
        QuaZip reader(backups() + "/" + zips.first());
        QVERIFY(reader.open(QuaZip::mdUnzip));
        QVERIFY(reader.setCurrentFile("firmware/system_app/backup_system_app.bin"));
        QuaZipFile entry(&reader);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QVERIFY(entry.readAll() == downloaded["firmware/system_app/backup_system_app.bin"]);
        // Progress was shown while the loop ran, in steps, ending at 100 %.
        QVERIFY2(shown.size() >= 3, qPrintable(shown.join(", ")));
        const QRegularExpression format("^Архивирование\\.\\.\\. (\\d+)%$");
        int last = -1;
        for (const QString &text : shown) {
            const auto m = format.match(text);
            QVERIFY2(m.hasMatch(), qPrintable(text));
            QVERIFY(m.captured(1).toInt() >= last);
            last = m.captured(1).toInt();
        }
        QCOMPARE(last, 100);
    }

    // A data folder that is a link: the log is not opened through it, and the window says so.
    void dataFolderLinkIsReportedInTheWindow()
    {
        QTemporaryDir elsewhere;
        const QString saved = data_folder() + ".saved";
        QVERIFY(QDir().rename(data_folder(), saved));
        QVERIFY(QFile::link(elsewhere.path(), data_folder()));
        {
            MainWindow w;
            QVERIFY2(
                window_log_lines(w).contains(
                    QString("Папка %1 является ссылкой: операция отклонена.").arg(data_folder())),
                qPrintable(window_log_lines(w).join('\n')));
            w.close();
        }
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
        QFile::remove(data_folder());
        QVERIFY(QDir().rename(saved, data_folder()));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestBackupJobs)
#include "test_backup_jobs.moc"
