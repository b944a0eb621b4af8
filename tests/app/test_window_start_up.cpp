// The program's own start: the window is painted first, and what its first frame does not need
// (the clean-up of what dead runs left, its scratch folder, the presence monitors, the device
// count) follows. Nothing that can start a run may start it before that part is done.
#include "backup_staging.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "settings_adapter.h"
#include "temp_folder.h"
#include "test_main.h"
#include "window_log.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>

namespace {

QString data_folder()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade";
}
QString temp() { return data_folder() + "/temp"; }
QString backups() { return data_folder() + "/backup"; }

bool write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// What a window killed after its backup's archive failed leaves: its scratch folder with the
// data it kept, and the archive half written.
const char *const dead_window = "window-999999";
QString dead_flash() { return temp() + "/" + dead_window + "/download/firmware/flash.bin"; }
QString archive_part() { return backups() + "/.backup_20270101_1200.zip.part"; }

bool leave_dead_run()
{
    return write_file(dead_flash(), "flash") &&
           write_file(temp() + "/" + dead_window + "/download/" + kept_download_marker, "") &&
           write_file(archive_part(), "PK half");
}

bool dead_run_left() { return QFileInfo::exists(dead_flash()) || QFileInfo::exists(archive_part()); }

// The kept data of the dead run, set aside beside the archives (a folder of its own there).
bool dead_flash_set_aside()
{
    QDirIterator it(backups(), {"flash.bin"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll() == "flash")
            return true;
    }
    return false;
}

// Another process's view of the window's scratch folder: held, so no clean-up takes it.
bool held_by_window(const QString &folder)
{
    bool removed = false;
    const TempRemoval r = remove_unless_held(folder, [&removed](const QString &) {
        removed = true;
        return true;
    });
    return r == TempRemoval::Held && !removed;
}

// Notes, at the window's first paint, whether the dead run's leftovers were still there.
class FirstPaint : public QObject
{
public:
    bool painted = false;
    bool leftovers_then = false;
    bool started_up_then = false;
    bool banner_whole_then = false; // git is asked only after the first frame
    MainWindow *window = nullptr;
    bool close_after_paint = false; // closed in the turn of the event loop that painted it

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Paint && !painted) {
            painted = true;
            leftovers_then = dead_run_left();
            started_up_then = window->startUpFinished();
            banner_whole_then = file_log_text_now().contains("Last Commit Hash");
            if (close_after_paint)
                QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
        }
        return false;
    }
};

} // namespace

class TestWindowStartUp : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QDir(data_folder()).removeRecursively();
        SettingsAdapter s;
        s.FTP_host = "127.0.0.2"; // nobody answers there, in this test's own network
        s.TCP_connect_time = 300;
        s.FTP_connect_time = 300;
        s.save_settings();
    }

    // The first frame comes before the clean-up; the clean-up, the scratch folder and the
    // monitors come right after it without anything asked.
    void restFollowsTheFirstFrame()
    {
        QVERIFY(leave_dead_run());
        MainWindow w(MainWindow::StartUp::AfterFirstFrame);
        QVERIFY(!w.startUpFinished());
        QVERIFY(dead_run_left());
        QVERIFY(!QFileInfo::exists(w.scratchFolder()));
        FirstPaint seen;
        seen.window = &w;
        w.installEventFilter(&seen);
        w.show();
        QTRY_VERIFY(w.startUpFinished());
        QVERIFY(seen.painted);
        QVERIFY(seen.leftovers_then);
        QVERIFY(!seen.started_up_then);
        QVERIFY(!seen.banner_whole_then);
        QVERIFY(!dead_run_left());
        QVERIFY(dead_flash_set_aside());
        QVERIFY(held_by_window(w.scratchFolder()));
        // The monitors are running: the network monitor reports the address nobody answers on.
        QTRY_VERIFY(window_log_lines(w).contains("Устройство отключилось."));
        // The banner is still the log file's beginning, whole, and what the monitors said
        // follows it.
        QTRY_VERIFY(file_log_lines().contains("Устройство отключилось."));
        const QStringList lines = file_log_lines();
        QVERIFY(lines.size() >= 5);
        QCOMPARE(lines[0], QString("========================="));
        QVERIFY(lines[1].startsWith("Tovra-Firmware-Uprade "));
        QVERIFY(lines[2].startsWith("Build: "));
        QVERIFY(lines[3].startsWith("Last Commit Hash: "));
        QVERIFY(lines.indexOf("Устройство отключилось.") > 3);
        QVERIFY(w.close());
    }

    // A click on "Считать из устройства" before the rest of the start-up has come: the run begins
    // only once the dead run's leftovers are gone and the window's scratch folder is made.
    void clickBeforeTheRestCleansFirst()
    {
        QVERIFY(leave_dead_run());
        MainWindow w(MainWindow::StartUp::AfterFirstFrame);
        QVERIFY(!w.startUpFinished());
        bool left_at_question = true, held_at_question = false;
        ModalHelper modal;
        // The run's first question: no device answers. What the run found by then is noted.
        modal.act([&](QWidget *) {
            left_at_question = dead_run_left();
            held_at_question = held_by_window(w.scratchFolder());
        });
        modal.press("Все равно продолжить");
        modal.press("Отмена");
        w.findChild<QPushButton *>("btnDownload")->click();
        QTRY_VERIFY_WITH_TIMEOUT(modal.allAnswered(), 20000);
        QVERIFY(modal.unexpected().isEmpty());
        QVERIFY(w.startUpFinished());
        QVERIFY(!left_at_question);
        QVERIFY(held_at_question);
        QVERIFY(dead_flash_set_aside());
        QVERIFY(w.close());
    }

    // Closed right after its first frame, before the rest of its start-up: none of it begins
    // afterwards, no folder is made after the close has emptied temp/.
    void closedBeforeTheRestStartsNothing()
    {
        MainWindow w(MainWindow::StartUp::AfterFirstFrame);
        FirstPaint seen;
        seen.window = &w;
        seen.close_after_paint = true;
        w.installEventFilter(&seen);
        w.show();
        QTRY_VERIFY(seen.painted && !w.isVisible());
        QTest::qWait(200);
        QVERIFY(w.startUpFinished());
        QVERIFY(!QFileInfo::exists(w.scratchFolder()));
        QVERIFY(!window_log_lines(w).contains("Устройство отключилось."));
        // Its banner is whole all the same.
        const QStringList lines = file_log_lines();
        QVERIFY(lines.size() >= 4);
        QVERIFY(lines[1].startsWith("Tovra-Firmware-Uprade "));
        QVERIFY(lines[3].startsWith("Last Commit Hash: "));
    }

    // Destroyed without a close before the rest of its start-up (a program ending without
    // closing it): the log's banner is whole all the same.
    void destroyedBeforeTheRestKeepsTheBannerWhole()
    {
        {
            MainWindow w(MainWindow::StartUp::AfterFirstFrame);
        }
        const QStringList lines = file_log_lines();
        QVERIFY(lines.size() >= 4);
        QVERIFY(lines[1].startsWith("Tovra-Firmware-Uprade "));
        QVERIFY(lines[3].startsWith("Last Commit Hash: "));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestWindowStartUp)
#include "test_window_start_up.moc"
