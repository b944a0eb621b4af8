// Two windows at once and the progress of the FTP stage: a window whose run needs USB while
// another process holds it touches nothing; the bar of a backup and of an installation counts
// files and bytes.
#include "e2e_bed.h"
#include "package_layout.h"
#include "test_main.h"

#include <QCheckBox>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>

#include <functional>
#include <unistd.h>

using namespace e2e;
namespace sc = sample_controller;

namespace {

QString lock_file() { return data_folder() + "/usb.lock"; }

const QString what_to_do = "Повторите, когда другой процесс завершит работу с USB.";

// Every text the progress label of a window shows while it counts files, in order: polled
// often, as the user would see it.
class LabelWatch : public QObject
{
public:
    QStringList texts;
    std::function<void(const QString &)> on_new;

    explicit LabelWatch(MainWindow &w) : label(w.findChild<QLabel *>("progressBarLabel"))
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            if (!label->isVisible() || !label->text().startsWith("Файлы:"))
                return;
            if (!texts.isEmpty() && texts.last() == label->text())
                return;
            texts << label->text();
            if (on_new)
                on_new(label->text());
        });
        timer.start(1);
    }

private:
    QLabel *label;
    QTimer timer;
};

struct Counts
{
    int files_done = -1, files_total = -1;
};

Counts counts_of(const QString &text)
{
    static const QRegularExpression re("^Файлы: (\\d+) из (\\d+)");
    const auto m = re.match(text);
    Counts c;
    if (m.hasMatch()) {
        c.files_done = m.captured(1).toInt();
        c.files_total = m.captured(2).toInt();
    }
    return c;
}

// What is wrong with the texts a label showed: files done going back, or more than known.
QString counting_fault(const QStringList &texts)
{
    int done = 0;
    for (const QString &t : texts) {
        const Counts c = counts_of(t);
        if (c.files_done < 0)
            return "not a count: " + t;
        if (c.files_done < done || c.files_done > c.files_total)
            return "out of order: " + t;
        done = c.files_done;
    }
    return QString();
}

QString files_text(int files, qint64 bytes)
{
    return QString("Файлы: %1 из %1, %2 из %2").arg(files).arg(size_text(bytes));
}

} // namespace

class TestE2eTwoWindows : public QObject
{
    Q_OBJECT

    Bed bed;

    // With TOVRA_SCREENSHOTS set to a folder, the widget as it is now.
    static void screenshot(const QPixmap &shot, const QString &name)
    {
        const QString folder = qEnvironmentVariable("TOVRA_SCREENSHOTS");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        QVERIFY(shot.save(folder + "/" + name + ".png"));
    }

    static QPixmap side_by_side(QWidget &left, QWidget &right)
    {
        const QPixmap a = left.grab(), b = right.grab();
        QPixmap both(a.width() + b.width() + 12, qMax(a.height(), b.height()));
        both.fill(Qt::darkGray);
        QPainter p(&both);
        p.drawPixmap(0, 0, a);
        p.drawPixmap(a.width() + 12, 0, b);
        return both;
    }

    // Files and bytes of the device's tree, as its backup copies them.
    static QPair<int, qint64> tree_size(const Files &tree)
    {
        QPair<int, qint64> size{0, 0};
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            if (!it.key().endsWith('/')) {
                ++size.first;
                size.second += it.value().size();
            }
        return size;
    }

private slots:
    void init() { remove_backups_and_leftovers(); }

    void cleanup() { bed.tear_down(); }

    // Another process holds USB: the backup says so and ends; nothing reaches the device, over
    // the network or over USB, and no archive is made.
    void backupWhileAnotherProcessHoldsUsb()
    {
        Bed::use_settings(5000, true);
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        const Files device_before = read_tree(bed.net->root());
        bed.open_window();
        QVERIFY(bed.wait_network(true));

        QProcess holder;
        holder.start("flock", {lock_file(), "sh", "-c", "echo $$ > \"$0\"; echo $$; read x",
                               lock_file()});
        QVERIFY(holder.waitForReadyRead(10000));
        const qint64 holder_pid = holder.readLine().trimmed().toLongLong();
        QVERIFY(holder_pid > 0);
        bed.device->clearRequests();

        ModalHelper modal;
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnDownload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 20000));
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));

        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.seen().isEmpty());
        const QString refused =
            QString("USB занят другим процессом (PID %1): устройство не затронуто.").arg(holder_pid);
        const QStringList lines = bed.window_lines();
        QVERIFY2(lines.contains(refused + " " + what_to_do), qPrintable(lines.join('\n')));
        QCOMPARE(bed.last_line(), "Загрузка завершена с ошибками: " + refused);
        QCOMPARE(bed.last_line_colour(), QString("red"));
        QVERIFY2(bed.net->ftpLog().isEmpty(), qPrintable(bed.net->ftpLog().join('\n')));
        QVERIFY(bed.device->requests().empty());
        QVERIFY(bed.http_record().isEmpty());
        QVERIFY(backup_archives().isEmpty());
        QCOMPARE(read_tree(bed.net->root()), device_before);
    }

    // The bar of a backup counts the files and bytes of the device's tree as the listings find
    // them, and ends at all of them.
    void ftpProgressDuringBackup()
    {
        Bed::use_settings(5000, true);
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        const QPair<int, qint64> tree = tree_size(read_tree(bed.net->root()));
        bed.open_window();
        QVERIFY(bed.wait_network(true));

        LabelWatch watch(bed.w());
        bool shot = false;
        watch.on_new = [&](const QString &text) {
            const Counts c = counts_of(text);
            if (!shot && c.files_done > 0 && c.files_done < tree.first) {
                shot = true;
                screenshot(bed.w().grab(), "ftp-progress-backup");
            }
        };
        ModalHelper modal;
        QVERIFY(bed.backup_through_the_download_button(modal));
        QCOMPARE(bed.last_line(), QString("Загрузка завершена."));

        QVERIFY2(watch.texts.size() >= 3, qPrintable(watch.texts.join('\n')));
        QVERIFY2(counting_fault(watch.texts).isEmpty(), qPrintable(counting_fault(watch.texts)));
        // Found as the listings came: said so until every folder was listed.
        QVERIFY2(watch.texts.first().contains(" найденных пока, "), qPrintable(watch.texts.first()));
        QCOMPARE(watch.texts.last(), files_text(tree.first, tree.second));
        QVERIFY(shot);
    }

    // The web interface of a package goes up with its totals known from the start.
    void ftpProgressDuringInstall()
    {
        Bed::use_settings(5000, false);
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        const QString package = bed.dir->path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
        bed.open_window();
        QVERIFY(bed.wait_network(true));

        // What the root upload sends: the package's resources but the names it leaves out
        // (the settings, the events, the configuration files beside the resources).
        const Files pkg = as_files(sc::package());
        QStringList left_out = PackageLayout::settingsFiles() << "events";
        for (auto it = pkg.cbegin(); it != pkg.cend(); ++it)
            if (QRegularExpression("^resources/[^/]+\\.cfg$").match(it.key()).hasMatch())
                left_out << it.key().mid(QString("resources/").size());
        QVERIFY(left_out.size() > 3);
        int files = 0;
        qint64 bytes = 0;
        for (auto it = pkg.cbegin(); it != pkg.cend(); ++it) {
            QStringList parts = it.key().split('/', Qt::SkipEmptyParts);
            if (it.key().endsWith('/') || parts.isEmpty() || parts.takeFirst() != "resources")
                continue;
            if (std::none_of(parts.cbegin(), parts.cend(),
                             [&](const QString &part) { return left_out.contains(part); })) {
                ++files;
                bytes += it.value().size();
            }
        }
        QVERIFY(files > 1);

        LabelWatch watch(bed.w());
        bool shot = false;
        watch.on_new = [&](const QString &text) {
            const Counts c = counts_of(text);
            if (!shot && c.files_total == files && c.files_done > 0 && c.files_done < files) {
                shot = true;
                screenshot(bed.w().grab(), "ftp-progress-install");
            }
        };
        ModalHelper modal;
        choose_file(modal, package);
        modal.act([](QWidget *d) {
            for (QCheckBox *box : d->findChildren<QCheckBox *>())
                box->setChecked(box->objectName() == "upload_web_CB");
        });
        modal.press("Загрузить отмеченное");
        modal.press("Пропустить"); // network.cfg differs: the device's stays
        modal.closeWindow();       // the options dialog again: done
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 60000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));

        const QString start = QString("Файлы: 0 из %1, 0 байт из %2").arg(files).arg(size_text(bytes));
        const int first = watch.texts.indexOf(start);
        QVERIFY2(first >= 0, qPrintable(watch.texts.join('\n')));
        const int last = watch.texts.indexOf(files_text(files, bytes), first);
        QVERIFY2(last > first + 1, qPrintable(watch.texts.join('\n')));
        const QStringList upload = watch.texts.mid(first, last - first + 1);
        QVERIFY2(counting_fault(upload).isEmpty(), qPrintable(counting_fault(upload)));
        for (const QString &t : upload)
            QCOMPARE(counts_of(t).files_total, files);
        QVERIFY(shot);
    }

    // Two windows side by side: while the first backs the device up, the second's backup says
    // that USB is in use and touches nothing; the first one's archive is whole.
    void twoWindowsSideBySide()
    {
        Bed::use_settings(5000, true);
        QVERIFY(bed.start_controller(usbsim::Mode::Application));
        const Files device_before = read_tree(bed.net->root());
        const QByteArray flash = sc::flash_image(flash_size);
        bed.open_window();
        bed.w().move(0, 0);
        MainWindow second;
        second.move(bed.w().width() + 20, 0);
        second.show();
        QVERIFY(bed.wait_network(true));
        QVERIFY(second.scratchFolder() != bed.w().scratchFolder());

        LabelWatch watch(bed.w());
        bool second_tried = false;
        watch.on_new = [&](const QString &) {
            if (second_tried)
                return;
            second_tried = true;
            // In the middle of the first one's copy over FTP.
            QTimer::singleShot(0, &second, [&] {
                second.findChild<QPushButton *>("btnDownload")->click();
                screenshot(side_by_side(bed.w(), second), "two-windows");
            });
        };
        ModalHelper modal;
        QVERIFY(bed.backup_through_the_download_button(modal));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(second_tried);

        const QString refused = QString("USB занят другим процессом (PID %1): устройство не "
                                        "затронуто.")
                                    .arg(::getpid());
        const QStringList second_lines = window_log_lines(second);
        // (Its presence lines go on after its run has ended.)
        const int said = second_lines.indexOf(refused + " " + what_to_do);
        QVERIFY2(said >= 0, qPrintable(second_lines.join('\n')));
        QCOMPARE(second_lines.value(said + 1), "Загрузка завершена с ошибками: " + refused);
        QCOMPARE(second_lines.filter("Загрузка завершена").size(), 1);
        // One FTP session, the first window's; one archive, whole.
        QCOMPARE(bed.net->ftpLog().filter(QRegularExpression("^USER ")).size(), 1);
        QCOMPARE(bed.last_line(), QString("Загрузка завершена."));
        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        Files want;
        for (auto it = device_before.cbegin(); it != device_before.cend(); ++it)
            want["resources/" + it.key()] = it.value();
        want["resources/upload/settings1.bin"] = device_before["settings1.bin"];
        want["resources/upload/settings2.bin"] = device_before["settings2.bin"];
        want.remove("resources/upload/");
        want["firmware/system_app/backup_system_app.bin"] = flash;
        verify_archive(archives[0], want);
        QCOMPARE(bed.device->mode(), usbsim::Mode::Application);
        QVERIFY(second.close());
        QVERIFY(QFileInfo::exists(bed.w().scratchFolder()));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestE2eTwoWindows)
#include "test_e2e_two_windows.moc"
