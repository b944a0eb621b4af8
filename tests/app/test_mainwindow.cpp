/*
 * Drives the main window and its small dialogs through slots, menu actions and key presses, and
 * compares what appears in the log view with what lands in the log file. Both logs are read back
 * as plain lines without their time stamps, and lines of the presence monitors are filtered out
 * where they could fall in between. Modal windows are answered by steps queued before the call
 * that opens them. Settings and the data folder are shared by the tests, so init() resets the
 * diagnostic switch and removes the folder. The order of the tests matters too: the one that
 * leaves the event loop has to stay at the end.
 */
#include "about.h"
#include "build_info.h"
#include "changelog.h"
#include "data_paths.h"
#include "file_log.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "window_log.h"

#include <QAction>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QScrollBar>
#include <QSizeGrip>
#include <QTcpServer>
#include <QThread>
#include <QUrl>

// Stands in for the desktop's folder opener.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Kept in order of arrival, so a test can tell which action opened which folder.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by its name, given as a string, so it must remain a slot called
    // "open" that takes a QUrl.
    void open(const QUrl &url) { opened << url; }
};

// Widgets and actions are looked up by object name. Renaming one in the window makes findChild()
// return null here, and the test then crashes instead of reporting a mismatch.
class TestMainWindow : public QObject
{
    Q_OBJECT

    static QString data_folder()
    {
        return qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade";
    }

    static QTextEdit *log_view(MainWindow &w) { return w.findChild<QTextEdit *>("teLog"); }

    // Empty lines are skipped, so last() is the newest line with text in it. The time stamp is
    // already cut off.
    static QStringList window_lines(MainWindow &w)
    {
        return window_log_lines(w, Qt::SkipEmptyParts);
    }

    struct LineLook
    {
        // Compared with the foreground of the text, and the weight with Qt 5's scale, where 50 is
        // normal and 75 is bold.
        QColor colour;
        int weight;
    };

    static LineLook last_line_look(MainWindow &w)
    {
        // Each log line is a text block of its own. The look of its first fragment stands for the
        // whole line, so the last block must not be empty.
        QTextBlock block = log_view(w)->document()->lastBlock();
        const QTextCharFormat f = block.begin().fragment().charFormat();
        return {f.foreground().color(), f.fontWeight()};
    }

    // Lines of the presence monitors, which report on their own schedule.
    static QStringList without_presence(QStringList lines)
    {
        // The negative lookahead keeps each line that does not begin with "Устройство ": "test log
        // show on" stays, "Устройство подключилось." goes.
        return lines.filter(QRegularExpression("^(?!Устройство )"));
    }

    // Goes through the saved settings and not through a window, so it also takes effect on a
    // window that is already open.
    static void set_test_log_shown(bool on)
    {
        SettingsAdapter s;
        s.show_test_log = on;
        s.save_settings();
    }

private slots:
    void init()
    {
        // A test may end with the switch on, as toLogAndTestLogLooks does, and diagnostic lines
        // would then turn up in the window of the next one.
        set_test_log_shown(false);
        // Clears what earlier tests left, such as the backup folder whose absence
        // folderActionsOpenTheFolders checks.
        QDir(data_folder()).removeRecursively();
    }

    void dataFolderRedirectionUnderSudo_data()
    {
        QTest::addColumn<QString>("standard");
        QTest::addColumn<QString>("sudo_user");
        QTest::addColumn<QString>("organization");
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("expected");
        const QString root_path = "/root/.local/share/bervana/TovraFirmwareUpgrade";
        // Under sudo the data belongs in the home of the user who called it: /root becomes
        // /home/operator and the rest of the path stays the same.
        QTest::newRow("sudo by operator")
            << root_path << "operator" << "bervana" << "TovraFirmwareUpgrade"
            << "/home/operator/.local/share/bervana/TovraFirmwareUpgrade";
        // With no user name there is no other home to go to, so root's own path is returned.
        QTest::newRow("root without SUDO_USER")
            << root_path << "" << "bervana" << "TovraFirmwareUpgrade" << root_path;
        // The standard path here still contains "bervana" but the result does not: the part after
        // .local/share is built from the two names, not copied from the standard path.
        QTest::newRow("only application name")
            << root_path << "op" << "" << "TovraFirmwareUpgrade"
            << "/home/op/.local/share/TovraFirmwareUpgrade";
        QTest::newRow("no names") << root_path << "op" << "" << "" << "/home/op/.local/share";
        // A path outside /root is returned as it is, even though a sudo user is given.
        QTest::newRow("ordinary user")
            << "/home/anna/.local/share/bervana/TovraFirmwareUpgrade" << "op" << "bervana"
            << "TovraFirmwareUpgrade" << "/home/anna/.local/share/bervana/TovraFirmwareUpgrade";
        QTest::newRow("prefix is case-sensitive")
            << "/Root/x" << "op" << "bervana" << "TovraFirmwareUpgrade" << "/Root/x";
    }

    void dataFolderRedirectionUnderSudo()
    {
        QFETCH(QString, standard);
        QFETCH(QString, sudo_user);
        QFETCH(QString, organization);
        QFETCH(QString, application);
        QFETCH(QString, expected);
        // All inputs are arguments, so the cases need neither root rights nor changes to the
        // environment.
        QCOMPARE(redirected_data_path(standard, sudo_user, organization, application), expected);
    }

    // The default address is shown whole in its field at the window's fixed size, in the
    // desktop's usual font sizes and in this platform's larger default; at the usual sizes the
    // status text beside it still fits too.
    void fullAddressIsShownWhole_data()
    {
        QTest::addColumn<int>("points"); // 0: the platform's default font
        // False means that the width of the status text is not checked, not that it is expected to
        // be too wide.
        QTest::addColumn<bool>("status_fits");
        QTest::newRow("9 pt") << 9 << true;
        QTest::newRow("10 pt") << 10 << true;
        QTest::newRow("platform default") << 0 << false;
    }

    void fullAddressIsShownWhole()
    {
        QFETCH(int, points);
        QFETCH(bool, status_fits);
        const QFont platform_font = QApplication::font();
        // The font belongs to the whole application. The guard puts it back even when a failed
        // check returns early, otherwise the following tests would be measured in the wrong font.
        auto restore = qScopeGuard([platform_font] { QApplication::setFont(platform_font); });
        if (points) {
            QFont f("DejaVu Sans");
            f.setPointSize(points);
            QApplication::setFont(f);
        }
        // Made after the font is set, so that its layout is worked out with that font.
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto *edit = w.findChild<QLineEdit *>("ip_address_EL");
        QCOMPARE(edit->text(), QString("169.254.241.001"));
        // A field too narrow for its text scrolls it while painting, so that the cursor at the
        // end stays in view: the cursor then travels less than the text is wide.
        auto cursor = [edit] { return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect(); };
        edit->setCursorPosition(0);
        // repaint() paints at once, while update() would wait for the event loop. The scroll
        // position is settled during painting, so the cursor is read after it.
        edit->repaint();
        const int start = cursor().left();
        edit->setCursorPosition(edit->displayText().size());
        edit->repaint();
        const int end = cursor().left();
        // Without scrolling both numbers are equal. If a text 100 pixels wide were scrolled by 10,
        // the cursor would travel only 90.
        QCOMPARE(end - start, edit->fontMetrics().horizontalAdvance(edit->displayText()));
        QVERIFY(cursor().right() < edit->width());

        auto *status = w.findChild<QLabel *>("ip_status_L");
        auto *save = w.findChild<QPushButton *>("save_ip_B");
        // The three widgets stand side by side without overlapping: status text, address field,
        // save button.
        QVERIFY(status->geometry().right() < edit->geometry().left());
        QVERIFY(edit->geometry().right() < save->geometry().left());
        if (status_fits) {
            // The label switches between these two texts, so both have to fit.
            for (const QString &text : {QString("Устройство не подключено"),
                                        QString("Устройство подключено")}) {
                const int width = status->fontMetrics().horizontalAdvance(text);
                QVERIFY2(width <= status->width(),
                         qPrintable(QString("%1: %2 of %3 px").arg(text).arg(width).arg(
                             status->width())));
            }
        }
        // A larger font must not stretch the window either.
        QCOMPARE(w.size(), QSize(427, 494));
    }

    // A window of fixed size offers no grip to resize it.
    void noSizeGrip()
    {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(!w.statusBar()->isSizeGripEnabled());
        // A grip may exist as a child object; what counts is that it is not visible.
        for (QSizeGrip *grip : w.findChildren<QSizeGrip *>())
            QVERIFY(!grip->isVisible());
    }

    void windowShape()
    {
        MainWindow w;
        QCOMPARE(w.windowTitle(), QString("Tovra Firmware Uprade 301.05.02.14"));
        QCOMPARE(w.size(), QSize(427, 494));
        // Equal minimum and maximum sizes are what keeps the user from resizing the window.
        QCOMPARE(w.minimumSize(), QSize(427, 494));
        QCOMPARE(w.maximumSize(), QSize(427, 494));
        const Qt::WindowFlags flags = w.windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!w.windowIcon().isNull());
        // The window was never shown, so isVisible() would be false for any child. isVisibleTo()
        // asks whether the bar would appear once the window does.
        QVERIFY(!w.findChild<QProgressBar *>("progressBar")->isVisibleTo(&w));
        QVERIFY(!w.findChild<QLabel *>("progressBarLabel")->isVisibleTo(&w));
        QVERIFY(log_view(w)->isReadOnly());

        QStringList menu;
        // Separators are written as "-", so the comparison covers the grouping of the entries as
        // well as their order.
        for (QAction *a : w.findChild<QMenu *>("menu")->actions())
            menu << (a->isSeparator() ? "-" : a->objectName());
        QCOMPARE(menu, QStringList({"action_upload", "action_download", "action_verify", "-",
                                    "action_open_log",
                                    "action_open_backup", "action_history", "action_merge_settings",
                                    "action_settings", "-", "action_exit"}));
        QCOMPARE(w.findChild<QAction *>("action_verify")->text(),
                 QString("Сравнить с устройством"));
        QCOMPARE(w.findChild<QMenu *>("menu_2")->title(), QString("Справка"));
        QCOMPARE(w.findChild<QAction *>("action_history")->text(), QString("Журнал работ"));
        QCOMPARE(w.findChild<QAction *>("action_about")->text(),
                 QString("О программе Tovra Firmware Upgrade"));
        QCOMPARE(w.findChild<QPushButton *>("btnUpload")->iconSize(), QSize(32, 32));
    }

    void missingAllowListIsReportedInRed()
    {
        // The test program's folder holds no vid_pid_configuration.txt.
        MainWindow w;
        const QString line = QString("Файл конфигурации \"%1/vid_pid_configuration.txt\" отсутствует.")
                                 .arg(QCoreApplication::applicationDirPath());
        // The check is made while the window is being set up, so the line is there without any
        // action.
        QVERIFY(window_lines(w).contains(line));
        QVERIFY(file_log_lines().contains(line));
    }

    void toLogAndTestLogLooks()
    {
        MainWindow w;
        // Without a second argument the line is an error: red and bold. With true it is blue.
        w.toLog("Файл не выбран.");
        QCOMPARE(window_lines(w).last(), QString("Файл не выбран."));
        QCOMPARE(last_line_look(w).colour, QColor("red"));
        QCOMPARE(last_line_look(w).weight, 75);
        // The raw block is read here, because the helper drops the time stamp this pattern checks.
        QVERIFY(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\]: Файл не выбран\\.$")
                    .match(log_view(w)->document()->lastBlock().text())
                    .hasMatch());
        QCOMPARE(file_log_lines().last(), QString("Файл не выбран."));

        // The text holds a percent sign and place markers on purpose. They must come out
        // unchanged, which fails if the message is ever used as a format string.
        w.toLog("Готово 100% %1 %2", true);
        QCOMPARE(window_lines(w).last(), QString("Готово 100% %1 %2"));
        QCOMPARE(last_line_look(w).colour, QColor("blue"));

        const int shown = window_lines(w).size();
        // With the switch off a diagnostic line goes to the file alone and the window's line count
        // does not move.
        w.testLog("hidden diagnostic");
        QCOMPARE(window_lines(w).size(), shown);
        QCOMPARE(file_log_lines().last(), QString("hidden diagnostic"));

        set_test_log_shown(true); // read at every call
        w.testLog("shown diagnostic");
        QCOMPARE(window_lines(w).last(), QString("shown diagnostic"));
        QCOMPARE(last_line_look(w).colour, QColor("black"));
        QCOMPARE(last_line_look(w).weight, 50);
    }

    void linesFromAnotherThreadWaitForTheGuiThread()
    {
        MainWindow w;
        // Needed for the "diag" lines to reach the window at all.
        set_test_log_shown(true);
        const int before = window_lines(w).size();
        QThread *worker = QThread::create([&w] {
            for (int i = 0; i < 5; ++i) {
                // The second argument alternates, so both looks of toLog() are mixed in the
                // sequence.
                w.toLog(QString("worker %1").arg(i), i % 2);
                w.testLog(QString("diag %1").arg(i));
            }
        });
        worker->start();
        // While the GUI thread waits here it cannot handle events, so the unchanged line count
        // below does not depend on timing.
        worker->wait(); // the GUI thread is blocked meanwhile
        delete worker;
        QCOMPARE(window_lines(w).size(), before);
        QStringList expected;
        for (int i = 0; i < 5; ++i)
            expected << QString("worker %1").arg(i) << QString("diag %1").arg(i);
        auto own = [](QStringList lines) { // the presence monitors log meanwhile, too
            return lines.filter(QRegularExpression("^(worker|diag) "));
        };
        // The file has all ten lines before the event loop has turned: writing to it does not wait
        // for the GUI thread.
        QCOMPARE(own(file_log_lines()), expected);
        // Delivers the queued lines; they must appear in the order in which the worker sent them,
        // with both kinds interleaved.
        QCoreApplication::processEvents();
        QCOMPARE(own(window_lines(w).mid(before)), expected);
    }

    void ctrlLSwitchesDiagnosticLines()
    {
        MainWindow w;
        w.show();
        // Shortcuts work in the active window, so the key press would be lost without this.
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Lines written while the window was set up are counted first and skipped below with
        // mid().
        const int before = window_lines(w).size();
        const int file_before = file_log_lines().size();

        QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
        // The diagnostic line with the function name is written while the switch is still off, so
        // the window shows just the announcement.
        QCOMPARE(without_presence(window_lines(w).mid(before)), QStringList({"test log show on"}));
        QVERIFY(SettingsAdapter().show_test_log);

        QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
        // On the second press the switch is still on when the diagnostic line is written, so this
        // time the window shows it. That makes three lines in the window against four in the file.
        QCOMPARE(without_presence(window_lines(w).mid(before)),
                 QStringList({"test log show on", "switch_test_log_show()", "test log show off"}));
        QVERIFY(!SettingsAdapter().show_test_log);
        QCOMPARE(without_presence(file_log_lines().mid(file_before)),
                 QStringList({"switch_test_log_show()", "test log show on",
                              "switch_test_log_show()", "test log show off"}));
    }

    void logViewFollowsTheNewestLine()
    {
        MainWindow w;
        w.show();
        // Enough lines to overflow the view. The check on maximum() makes sure of that, since with
        // nothing to scroll 0 would equal 0 and prove nothing.
        for (int i = 0; i < 200; ++i)
            w.toLog(QString("line %1").arg(i), true);
        QCoreApplication::processEvents();
        QScrollBar *bar = log_view(w)->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
    }

    void networkIndicatorFollowsTheDevice()
    {
        QTcpServer device;
        QVERIFY(device.listen(QHostAddress("127.0.0.44"), 21)); // the test has its own network
        SettingsAdapter s;
        // The address is saved before the window exists, so its monitor looks for this server from
        // the start.
        s.FTP_host = "127.0.0.44";
        s.save_settings();
        MainWindow w;
        auto *text = w.findChild<QLabel *>("ip_status_L");
        auto *icon = w.findChild<QLabel *>("ip_status_LI");
        // The monitor works on its own schedule, so the text is polled while events are handled.
        QTRY_COMPARE_WITH_TIMEOUT(text->text(), QString("Устройство подключено"), 5000);
        QVERIFY(window_lines(w).contains("Устройство подключилось."));
        QCOMPARE(last_line_look(w).colour, QColor("blue"));
        QCOMPARE(icon->pixmap(Qt::ReturnByValue).height(), 16);
        // Kept to compare with the icon after the server is closed; the test asks that the two
        // differ, not what they show.
        const QImage on = icon->pixmap(Qt::ReturnByValue).toImage();

        device.close();
        QTRY_COMPARE_WITH_TIMEOUT(text->text(), QString("Устройство не подключено"), 10000);
        // The disconnection is reported once, not again at each further failed attempt.
        QCOMPARE(window_lines(w).filter("Устройство отключилось.").size(), 1);
        QVERIFY(icon->pixmap(Qt::ReturnByValue).toImage() != on);
    }

    void buttonsProgressAndStatusBar()
    {
        MainWindow w;
        auto *upload = w.findChild<QPushButton *>("btnUpload");
        auto *download = w.findChild<QPushButton *>("btnDownload");
        auto *a_up = w.findChild<QAction *>("action_upload");
        auto *a_down = w.findChild<QAction *>("action_download");
        QVERIFY(upload->isEnabled() && download->isEnabled());
        // The buttons and the matching menu actions are switched together, so that the menu offers
        // no way round a disabled button.
        w.setEnableUploadDownloadButtons(false);
        QVERIFY(!upload->isEnabled() && !download->isEnabled() && !a_up->isEnabled() &&
                !a_down->isEnabled());
        w.setEnableUploadDownloadButtons();
        QVERIFY(upload->isEnabled() && download->isEnabled() && a_up->isEnabled() &&
                a_down->isEnabled());

        auto *bar = w.findChild<QProgressBar *>("progressBar");
        // 12 steps of 25 are 48 percent.
        w.progressBarChangeStepSlot(12);
        QCOMPARE(bar->maximum(), 25);
        QCOMPARE(bar->text(), QString("48%"));

        w.statusBar()->showMessage("kept");
        // Hovering over a menu sends such an event, and QMainWindow would put its text in the
        // status bar. The message must survive it.
        QStatusTipEvent tip("menu hover");
        QCoreApplication::sendEvent(w.menuBar(), &tip);
        QCOMPARE(w.statusBar()->currentMessage(), QString("kept"));
    }

    void messageBoxShowsTextUnchanged()
    {
        MainWindow w;
        ModalHelper modal;
        // Queued first, because showMessageBox() returns only after the box is answered.
        modal.press("OK");
        w.showMessageBox("Ошибка %1 в файле");
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].text, QString("Ошибка %1 в файле"));
        QVERIFY(file_log_lines().contains("Ошибка %1 в файле"));
    }

    void closeRemovesTempFolder()
    {
        MainWindow w;
        const QString temp = data_folder() + "/temp/";
        // A nested folder with a file in it, so that removing only an empty folder would not be
        // enough.
        QDir().mkpath(temp + "upload/www");
        QFile f(temp + "upload/www/index.html");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // Closing must tell the workers to stop, and do so once.
        QSignalSpy exits(&w, &MainWindow::exitAllWorkers);
        w.show();
        QVERIFY(w.close());
        QCOMPARE(exits.count(), 1);
        QVERIFY(!QDir(temp).exists());
        QVERIFY(file_log_lines().contains("Закрытие программы."));
        for (const QString &l : file_log_lines())
            QVERIFY(!l.startsWith("Неудалось удалить папку"));

        // A missing folder is not a failed removal, so closing has to stay quiet here too.
        MainWindow again; // no temp folder this time: no error line either
        again.show();
        QVERIFY(again.close());
        for (const QString &l : file_log_lines())
            QVERIFY(!l.startsWith("Неудалось удалить папку"));
    }

    void aboutDialog()
    {
        about dialog;
        QCOMPARE(dialog.windowTitle(), QString("О программе"));
        QCOMPARE(dialog.size(), QSize(247, 95));
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        // Qt 5 puts a "?" button on dialogs by default; the flag has to be cleared explicitly.
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        QCOMPARE(dialog.findChild<QLabel *>("label")->text(), QString("Tovra Firmware Upgrade "));
        QCOMPARE(dialog.findChild<QLabel *>("lblVersion")->text(), QString("301.05.02.14"));
        QCOMPARE(dialog.findChild<QLabel *>("lblBuildDate")->text(),
                 QString("2026-03-31 12:48:01"));
        QVERIFY(dialog.findChild<QLabel *>("label")->font().bold());
        QVERIFY(!dialog.windowIcon().isNull());

        MainWindow w;
        ModalHelper modal;
        // showAbout() opens the dialog modally, so its closing is arranged beforehand.
        modal.closeWindow();
        w.showAbout();
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].title, QString("О программе"));
        QVERIFY(file_log_lines().contains("Вывод окна: О программе."));
    }

    void changeHistoryWindow()
    {
        // No changelog.html beside the test program: the window says so.
        MainWindow w;
        ModalHelper modal;
        QString shown;
        // The text is copied while the window is open, because the browser may be gone once the
        // action has returned.
        modal.act([&shown](QWidget *d) { shown = d->findChild<QTextBrowser *>("html_TB")->toPlainText(); });
        modal.closeWindow();
        w.findChild<QAction *>("action_changelog")->trigger();
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].title, QString("История изменений"));
        QCOMPARE(shown, QString("Файл %1/changelog.html отсутствет")
                            .arg(QCoreApplication::applicationDirPath()));

        QTemporaryDir dir;
        QFile html(dir.path() + "/changelog.html");
        QVERIFY(html.open(QIODevice::WriteOnly));
        html.write("<h3>Версия 2</h3><ul><li>Исправлено</li></ul>");
        html.close();
        // Used on its own from here, so that a file of the test's choosing can be passed in.
        Changelog window;
        QVERIFY(!(window.windowFlags() & Qt::WindowContextHelpButtonHint));
        QCOMPARE(window.size(), QSize(575, 377));
        window.recieveChangelogFilename(html.fileName());
        auto *browser = window.findChild<QTextBrowser *>("html_TB");
        // The tags are rendered, not shown: the heading and the list item become two plain lines.
        QCOMPARE(browser->toPlainText(), QString("Версия 2\nИсправлено"));
        // A folder passes the check for existence and fails on opening, which gives a message
        // different from the one for a missing file.
        window.recieveChangelogFilename(dir.path()); // exists, cannot be read as a file
        QCOMPARE(browser->toPlainText(), QString("Ошибка открытия файла %1").arg(dir.path()));
    }

    void folderActionsOpenTheFolders()
    {
        UrlRecorder recorder;
        // The handler applies to the whole process and catches file URLs, so no real file manager
        // is started.
        QDesktopServices::setUrlHandler("file", &recorder, "open");
        MainWindow w;
        const QString backup = data_folder() + "/backup/";
        QVERIFY(!QDir(backup).exists());
        w.findChild<QAction *>("action_open_backup")->trigger();
        // The action creates the folder before opening it; init() had removed it.
        QVERIFY(QDir(backup).exists());
        w.findChild<QAction *>("action_open_log")->trigger();
        // Must be undone before the recorder goes out of scope, and because the next test relies
        // on nothing being there to open a folder.
        QDesktopServices::unsetUrlHandler("file");
        QCOMPARE(recorder.opened.size(), 2);
        // cleanPath() drops the trailing slash, so both spellings of the folder compare equal.
        QCOMPARE(QDir::cleanPath(recorder.opened[0].toLocalFile()), data_folder() + "/backup");
        QCOMPARE(QDir::cleanPath(recorder.opened[1].toLocalFile()), data_folder() + "/log");
        QVERIFY(window_lines(w).contains("Открытие папки с резервными копиями: " + backup));
        QVERIFY(window_lines(w).contains("Открытие папки с файлом лога: " + data_folder() + "/log/"));
        QCOMPARE(last_line_look(w).colour, QColor("blue"));
        QVERIFY(window_lines(w).filter("Не удалось открыть папку").isEmpty());
    }

    // Without anything to open a folder (the test platform has no opener), each action says
    // so in red after its blue line, and never that the folder was opened.
    void folderActionsSayWhenNothingOpensThem()
    {
        MainWindow w;
        w.findChild<QAction *>("action_open_backup")->trigger();
        w.findChild<QAction *>("action_open_log")->trigger();
        // A monitor's line between the four expected ones would break the comparison of the last
        // four, so such lines are taken out.
        const QStringList lines = without_presence(window_lines(w));
        const QString backup = data_folder() + "/backup/";
        const QString log = data_folder() + "/log/";
        const QString advice = ": не найдена программа для просмотра папок (файловый менеджер). "
                               "Откройте папку вручную.";
        const QStringList expected = {"Открытие папки с резервными копиями: " + backup,
                                      "Не удалось открыть папку " + backup + advice,
                                      "Открытие папки с файлом лога: " + log,
                                      "Не удалось открыть папку " + log + advice};
        QCOMPARE(lines.mid(lines.size() - 4), expected);
        // The colours are checked on the blocks themselves, since the plain lines carry none.
        for (QTextBlock b = log_view(w)->document()->begin(); b.isValid(); b = b.next()) {
            // Cuts the 12 characters of the time stamp, the same width on each line.
            const QString text = b.text().mid(QString("[hh:mm:ss]: ").size());
            // Even places in the list are the blue announcements, odd ones the red errors; lines
            // that are not in the list give -1 and are passed over.
            const int at = expected.indexOf(text);
            if (at >= 0)
                QCOMPARE(b.begin().fragment().charFormat().foreground().color(),
                         QColor(at % 2 ? "red" : "blue"));
        }
        const QStringList in_file = file_log_lines();
        QVERIFY(in_file.contains(expected[1]));
        QVERIFY(in_file.contains(expected[3]));
    }

    void passwordNeverReachesTheLog()
    {
        SettingsAdapter s;
        // An unusual string, so that finding it in the log could only come from the password.
        s.FTP_password = "Zx9-unique-pass";
        s.save_settings();
        {
            // The window is closed and destroyed in this block, so lines written on the way out
            // are in the file before it is read.
            MainWindow w;
            ModalHelper modal;
            modal.press("OK");
            w.showSettings();
            w.close();
        }
        // The whole file is searched as raw bytes, not just the messages the line helper would
        // return.
        QFile f(global_log->file_name());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains("Zx9-unique-pass"));
    }

    // Runs last: leaving the event loop this way ends every later modal loop at once.
    void exitActionLeavesTempFolder()
    {
        MainWindow w;
        const QString temp = data_folder() + "/temp/";
        QDir().mkpath(temp);
        QSignalSpy exits(&w, &MainWindow::exitAllWorkers);
        w.show();
        // Fires only once the loop below is running; triggered earlier, the request to leave would
        // have no loop to end.
        QTimer::singleShot(0, w.findChild<QAction *>("action_exit"), &QAction::trigger);
        QEventLoop loop;
        // A way out if the action does nothing: after five seconds the loop ends with 99, and the
        // comparison with 0 fails instead of hanging.
        QTimer::singleShot(5000, &loop, [&loop] { loop.exit(99); });
        QCOMPARE(loop.exec(), 0);
        QCOMPARE(exits.count(), 1);
        // Unlike closing the window, this way out skips the cleanup: the temp folder stays and the
        // closing line is not written, though the workers are still told to stop.
        QVERIFY(QDir(temp).exists());
        QVERIFY(!file_log_lines().contains("Закрытие программы."));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestMainWindow)
#include "test_mainwindow.moc"
