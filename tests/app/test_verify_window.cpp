// "Сравнить с устройством" in the window against the network stand-in: the package chosen in
// the file dialog, the parts in the options dialog (here the files and settings alone), the
// differences in the result dialog and the log; nothing on the device changes.

#include "file_trees.h"
#include "ftp_servers.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "sample_controller.h"
#include "settings_fixture.h"
#include "test_main.h"
#include "window_log.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

namespace sc = sample_controller;

namespace {

// The device as the package installs it: its resources in the root, the settings taken over.
sc::Entries installed_tree()
{
    sc::Entries tree;
    // Firmware entries are skipped, as they do not appear among the device's files. The offsets
    // are the prefix lengths, 10 for "resources/" and 7 for "upload/":
    // "resources/upload/network.cfg" would become "network.cfg", while "resources/www/index.html"
    // becomes "www/index.html".
    for (const sc::Entry &e : sc::package()) {
        if (!e.first.startsWith("resources/"))
            continue;
        const QString path = e.first.mid(10);
        tree << sc::Entry(path.startsWith("upload/") ? path.mid(7) : path, e.second);
    }
    // Two things the package lacks and the comparison must not count: the events folder, reported
    // as left out, and an empty upload folder.
    tree << sc::Entry("events/events_2026-12-19.log", "start\n") << sc::Entry("upload/", {});
    return tree;
}

// Replaces an existing file's content, and counts a short write as a failure.
bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

// One slot drives the whole comparison through three dialogs, each answered by a handler queued
// beforehand. The handlers copy what they see into local variables, and the checks on the result
// run after the last dialog has been closed.
class TestVerifyWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    void differencesShown()
    {
        const QString package = dir.path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
        DeviceSimProcess device;
        QVERIFY2(device.start("127.0.0.84", {}, false), qPrintable(device.error));
        // The device starts out equal to the package, so the three writes below account for
        // exactly the three differences expected: one file changed, one added and one setting
        // edited.
        QVERIFY(sc::write_tree(device.root(), installed_tree()));
        QVERIFY(write_file(device.root() + "/www/index.html", "<html>edited on site</html>\n"));
        QVERIFY(write_file(device.root() + "/www/debug.js", "console.log(1);\n"));
        QVERIFY(
            write_file(device.root() + "/network.cfg", "ip = 10.0.0.7\r\nmask = 255.0.0.0\r\n"));
        // Taken after the edits, so the final comparison detects changes made by the program and
        // not those made by the test.
        const Files before = read_tree(device.root());
        // Stored before the window is constructed, with the same address the device process was
        // started on.
        settings_fixture::store_stand_in_settings("127.0.0.84");

        MainWindow window;
        window.show();
        auto *status = window.findChild<QLabel *>("ip_status_L");
        // The comparison needs a connected device, so nothing is triggered before the window
        // reports one.
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("Устройство подключено"), 10000);

        ModalHelper modal;
        QStringList rows;
        QString left_out, summary;
        bool dialog_shown = false;
        // Handlers are queued in the order in which the dialogs appear: file choice, options, the
        // button press, then the result. A failed check inside a lambda returns from that lambda
        // alone, though the test is still marked as failed.
        modal.act([&](QWidget *w) {
            auto *fd = qobject_cast<QFileDialog *>(w);
            QVERIFY(fd);
            QCOMPARE(fd->windowTitle(),
                     QString("Выберите пакет или резервную копию для сравнения."));
            fd->selectFile(package);
            // QFileDialog declares accept as protected; through the base class it is public, and
            // the virtual call still reaches the file dialog's own version.
            static_cast<QDialog *>(fd)->accept();
        });
        modal.act([&](QWidget *w) {
            QCOMPARE(w->windowTitle(), QString("Сравнение с устройством"));
            // findChild also finds hidden widgets, so the backup box and the erase button exist in
            // this mode but must not be shown.
            QVERIFY(!w->findChild<QCheckBox *>("backup_CB")->isVisible());
            QVERIFY(!w->findChild<QPushButton *>("system_app_erase_B")->isVisible());
            // Clears both firmware parts, leaving the web files and the settings to be compared.
            w->findChild<QCheckBox *>("upload_dfu_CB")->setChecked(false);
            w->findChild<QCheckBox *>("upload_user_app_CB")->setChecked(false);
            // Screenshots are saved when this variable names a folder; the checks do not depend on
            // them.
            if (!qEnvironmentVariableIsEmpty("TOVRA_SHOTS"))
                w->grab().save(qEnvironmentVariable("TOVRA_SHOTS") + "/verify_options.png");
        });
        modal.press("Сравнить отмеченное");
        modal.act([&](QWidget *w) {
            dialog_shown = true;
            summary = w->findChild<QLabel *>("summary_L")->text();
            // The label may be absent; the text then stays empty and the comparison at the end
            // fails instead of a null pointer being used.
            if (auto *l = w->findChild<QLabel *>("left_out_L"))
                left_out = l->text();
            const QTreeWidget *tree = w->findChild<QTreeWidget *>("differences_TW");
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                const QTreeWidgetItem *item = tree->topLevelItem(i);
                rows << QStringList{item->text(0), item->text(1), item->text(2), item->text(3)}
                            .join(" | ");
                // Child items add rows indented by two spaces, so they can be told from the
                // differences themselves, which begin with a non-space character.
                for (int c = 0; c < item->childCount(); ++c)
                    rows << "  " + item->child(c)->text(3);
            }
            if (!qEnvironmentVariableIsEmpty("TOVRA_SHOTS")) {
                w->grab().save(qEnvironmentVariable("TOVRA_SHOTS") + "/verify_result.png");
                window.grab().save(qEnvironmentVariable("TOVRA_SHOTS") + "/verify_window.png");
            }
            static_cast<QDialog *>(w)->reject();
        });
        if (!qEnvironmentVariableIsEmpty("TOVRA_SHOTS")) {
            auto *menu = window.findChild<QMenu *>("menu");
            menu->popup(window.mapToGlobal(QPoint(0, 20)));
            // popup returns at once, so the menu gets time to be painted before it is grabbed.
            QTest::qWait(300);
            menu->grab().save(qEnvironmentVariable("TOVRA_SHOTS") + "/verify_menu.png");
            menu->hide();
        }
        window.findChild<QAction *>("action_verify")->trigger();
        // Waits on the flag set by the result handler, so the checks below do not depend on
        // whether trigger returns before the comparison ends.
        QTRY_VERIFY_WITH_TIMEOUT(dialog_shown, 30000);
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join('\n')));

        QCOMPARE(summary, QString("Устройство отличается от пакета: различий 3."));
        // Counts the differences without their indented detail rows.
        QCOMPARE(rows.filter(QRegularExpression("^\\S")).size(), 3);
        // "console.log(1);" and its line feed make the 16 bytes. The edited page below likewise
        // comes to 28 bytes.
        QVERIFY2(rows[0].startsWith("Web интерфейс | Только на устройстве | www/debug.js | на "
                                    "устройстве: 16 байт"),
                 qPrintable(rows.join('\n')));
        QVERIFY2(rows[1].startsWith("Web интерфейс | Содержимое отличается | www/index.html | в "
                                    "пакете: 48 байт, на устройстве: 28 байт"),
                 qPrintable(rows.join('\n')));
        QVERIFY2(rows[2].startsWith("Web интерфейс | Файл настройки отличается | network.cfg"),
                 qPrintable(rows.join('\n')));
        // The first two differences have no detail rows, so those of network.cfg start at index 3;
        // they must show the address written to the device.
        QVERIFY2(rows.mid(3).join('\n').contains("10.0.0.7"), qPrintable(rows.join('\n')));
        QCOMPARE(left_out, QString("Не сравнивались (исключены из сравнения): events/."));
        const QStringList log = window_log_lines(window);
        QVERIFY(log.contains("Устройство отличается от пакета: различий 3."));
        QVERIFY(log.contains("Файл www/debug.js есть только на устройстве (16 байт)."));
        // Read only: the device's files as they were, no command sent.
        const Files after = read_tree(device.root());
        QVERIFY2(after == before, qPrintable(tree_difference(after, before)));
        QFile record(device.recordPath());
        // Passes whether the record was never created or was left empty.
        QVERIFY(!record.exists() || record.size() == 0);
        // The action must be available again once the run is over.
        QVERIFY(window.findChild<QAction *>("action_verify")->isEnabled());
        // What was read from the device is not kept once it has been compared.
        QVERIFY(!QFileInfo::exists(qEnvironmentVariable("XDG_DATA_HOME") +
                                   "/bervana/TovraFirmwareUpgrade/temp/verify"));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestVerifyWindow)

#include "test_verify_window.moc"
