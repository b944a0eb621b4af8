// "Журнал работ" in the window: the table of the service history with its filter, the backup of
// a row installed through the normal way of an installation (the guard, the options dialog),
// its folder, the "Протокол работ" saved from a row, and the window's own runs recorded.

#include "history_dialog.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "package_fixture.h"
#include "run_record.h"
#include "service_history.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadqueue.h"
#include "window_log.h"

#include <QAction>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using package_fixture::make_zip;

namespace {

// Rebuilt by hand from the environment, so it has to name the same folder the window writes to;
// windowRunIsRecorded reads back from here what the window stored.
QString data_folder()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade";
}

QString history() { return history_file_in(data_folder()); }

QJsonObject record(const QString &id, const QString &start, const QString &host,
                   const QString &command, const QString &outcome, const QString &archive)
{
    QJsonObject r{{"id", id},
                  {"start", start},
                  {"end", start},
                  {"program", QJsonObject{{"name", "tovra-fwu"}, {"version", "301.05.02.14"}}},
                  {"operator", "ivanov"},
                  {"command", command},
                  {"device", QJsonObject{{"usb_serial", "3276387E3436"},
                                         {"address", host},
                                         {"device_type", 32},
                                         {"device_name", "Tovra PLC-32"},
                                         {"modification", 1}}},
                  {"before", QJsonObject{{"system", QJsonObject{{"state", "read"},
                                                                {"version", "32.1.1.2"}}}}},
                  {"after", QJsonObject{{"system", QJsonObject{{"state", "read"},
                                                               {"version", command == "install"
                                                                               ? "32.1.1.3"
                                                                               : "32.1.1.2"}}}}},
                  {"parts", command == "install" ? QJsonArray{"system", "web", "settings"}
                                                 : QJsonArray{"backup_files", "backup_system"}},
                  {"outcome", outcome},
                  {"last_line", "Загрузка завершена."}};
    // Without an archive the "backups" key is left out altogether, not written as an empty array.
    // With one, the name and hash are taken from the path here, so the file must exist before
    // record() is called.
    if (!archive.isEmpty())
        r["backups"] = QJsonArray{QJsonObject{{"path", archive},
                                              {"name", QFileInfo(archive).fileName()},
                                              {"sha256", file_sha256(archive)}}};
    return r;
}

// Does nothing unless TOVRA_SHOTS names a folder that exists or can be made. The result of save()
// is ignored, so a picture that cannot be written does not fail a test.
void save_shot(QWidget *w, const QString &name)
{
    const QString folder = qEnvironmentVariable("TOVRA_SHOTS");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        w->grab().save(folder + "/" + name);
}

} // namespace

// QtTest calls init() before each test, so each starts from the same three records; a test that
// counts the records of its own runs removes the history file first.
class TestHistoryWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Path of the zip that init() makes anew. The first and third records point to it, the second
    // has no backup.
    QString archive;

private slots:
    void init()
    {
        // The file lies outside the temporary folder and outlives a test, and records are
        // appended, so leftovers would shift the row numbers the tests rely on.
        QFile::remove(history());
        archive = dir.path() + "/backup_03.01.2027_10-00.zip";
        // Made before the records, because record() hashes it. It holds a system file and a web
        // file, one of each kind that twoBackupsOfOneRun splits between two archives.
        QVERIFY(make_zip(archive, {{"firmware/system_app/backup_system_app.bin", "s"},
                                   {"resources/www/index.html", "w"}}));
        QString error;
        // Records go in oldest first and the table shows the newest first: row 0 is ...-0003, row
        // 1 is ...-0002 and row 2 is ...-0001.
        QVERIFY(append_history_record(
            history(),
            record("20270103-100000-0001", "2027-01-03T10:00:00.000+00:00", "127.0.0.2",
                   "backup", "done", archive),
            &error));
        QVERIFY(append_history_record(
            history(),
            record("20270103-110000-0002", "2027-01-03T11:00:00.000+00:00", "127.0.0.3",
                   "install", "failed", QString()),
            &error));
        QVERIFY(append_history_record(
            history(),
            record("20270103-120000-0003", "2027-01-03T12:00:00.000+00:00", "127.0.0.2",
                   "install", "done", archive),
            &error));
    }

    // The table from the menu, newest first; the filter; the buttons of a row with a backup and
    // one without; the backup installed the way a chosen package is: the guard, then the
    // options dialog.
    void tableAndInstall()
    {
        // The answers are queued before the menu action is triggered, since the modal windows hold
        // up the trigger() call until they are closed.
        MainWindow w;
        ModalHelper modal;
        QStringList first_row, filtered, after_clear;
        // Each flag starts at the opposite of what is expected at the end, so a callback that
        // never ran cannot pass. The checks come after trigger() because a QVERIFY inside the
        // lambda would leave the lambda alone and let the test go on.
        bool install_with_backup = false, install_without = true, report_enabled = false;
        modal.act([&](QWidget *d) {
            auto *dialog = qobject_cast<HistoryDialog *>(d);
            // If another window comes up first, nothing is collected and the check for five cells
            // below fails.
            if (!dialog)
                return;
            QTableWidget *t = dialog->table();
            for (int c = 0; c < t->columnCount(); ++c)
                first_row << t->item(0, c)->text();
            save_shot(dialog, "history_table.png");
            dialog->setFilter("127.0.0.3");
            // The filter hides rows and does not remove them, so row numbers stay as they were and
            // each row has to be asked whether it is hidden.
            for (int r = 0; r < t->rowCount(); ++r)
                if (!t->isRowHidden(r))
                    filtered << t->item(r, 3)->text();
            // Row 1 is the failed install, the row the filter left visible. It can still give a
            // report, but has nothing to install.
            t->selectRow(1);
            install_without = dialog->findChild<QPushButton *>("history_install_B")->isEnabled();
            report_enabled = dialog->findChild<QPushButton *>("history_report_B")->isEnabled();
            save_shot(dialog, "history_filtered.png");
            dialog->setFilter("");
            for (int r = 0; r < t->rowCount(); ++r)
                if (!t->isRowHidden(r))
                    after_clear << t->item(r, 0)->text();
            // Row 0 is the newest record, which names the archive. The click leads on to the guard
            // and the options dialog, answered by the two steps queued after this callback.
            t->selectRow(0);
            auto *install = dialog->findChild<QPushButton *>("history_install_B");
            install_with_backup = install->isEnabled();
            install->click();
        });
        modal.press("Все равно продолжить"); // the guard: no allow-list beside the test program
        modal.closeWindow();                  // the options dialog of the backup
        w.findChild<QAction *>("action_history")->trigger();

        QVERIFY(modal.allAnswered());
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join('\n')));
        // The options dialog being the last window seen shows that the guard's question came
        // before it and did not stop the installation.
        QCOMPARE(modal.seen().last().title, QString("Опции загрузки"));
        QCOMPARE(first_row.size(), 5);
        QVERIFY2(first_row[0].startsWith("03.01.2027"), qPrintable(first_row[0]));
        QCOMPARE(first_row[1], QString("S/N 3276387E3436; 127.0.0.2; Tovra PLC-32, мод. 1"));
        QCOMPARE(first_row[2], QString("Установка: системное ПО, web-интерфейс, настройки"));
        QCOMPARE(first_row[3], QString("32.1.1.2 → 32.1.1.3"));
        QCOMPARE(first_row[4], QString("Выполнено"));
        // This is the failed run: its row shows the version change because record() sets the
        // versions by command, not by outcome.
        QCOMPARE(filtered, QStringList{"32.1.1.2 → 32.1.1.3"});
        QVERIFY(!install_without);
        QVERIFY(report_enabled);
        QCOMPARE(after_clear.size(), 3);
        QVERIFY(install_with_backup);
        // The log line ties the installation to the very archive of the row, not just to some
        // package.
        QVERIFY(window_log_lines(w).contains("Выбран файл: " + archive));
    }

    // A row's report from the dialog, as PDF and HTML; a line cut off is said under the table.
    void reportAndNotes()
    {
        {
            // The fragment has no closing brace and no line end, like a write that was
            // interrupted. The inner block closes the file, so the bytes are on disk before
            // read_history() opens it.
            QFile f(history());
            QVERIFY(f.open(QIODevice::Append));
            f.write("{\"id\":\"cut");
        }
        // The damaged line becomes one note, while the three whole records are still returned; row
        // 2 below relies on them.
        const HistoryRead read = read_history(history());
        QCOMPARE(read.notes.size(), 1);
        HistoryDialog dialog(read.records, read.notes);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        bool note_shown = false;
        // The label is looked for by its text, so the test does not depend on its object name.
        for (QLabel *l : dialog.findChildren<QLabel *>())
            note_shown = note_shown || l->text() == read.notes[0];
        QVERIFY(note_shown);
        save_shot(&dialog, "history_note.png");
        // The last of three rows is the oldest record, a backup run that has the archive.
        dialog.table()->selectRow(2);
        QCOMPARE(dialog.currentRecord()["id"].toString(), QString("20270103-100000-0001"));
        // Its backup's folder, for the window to open.
        QSignalSpy folder(&dialog, &HistoryDialog::openBackupFolder);
        // The dialog itself only emits a signal with the folder. The spy has to be attached before
        // the click to catch it.
        dialog.findChild<QPushButton *>("history_open_folder_B")->click();
        QCOMPARE(folder.size(), 1);
        QCOMPARE(folder[0][0].toString(), QFileInfo(archive).absolutePath());
        const QString pdf = dir.path() + "/p.pdf";
        // The same call writes both formats; what differs between the two calls is the suffix of
        // the file name.
        QVERIFY(dialog.saveReport(pdf));
        QFile f(pdf);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(bytes.startsWith("%PDF-1."));
        // Trimmed first, because a line end may follow the end marker of a PDF.
        QVERIFY(bytes.trimmed().endsWith("%%EOF"));
        const QString html = dir.path() + "/p.html";
        QVERIFY(dialog.saveReport(html));
        QFile h(html);
        QVERIFY(h.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(h.readAll());
        QVERIFY(text.contains("20270103-100000-0001"));
        // The hash in the report must equal one computed afresh from the archive on disk.
        QVERIFY(text.contains(file_sha256(archive)));
        QVERIFY(text.contains("Резервная копия"));
    }

    // A run begun in the boot loader wrote two backups: the system software before its writes,
    // the files before theirs (the last). The row names both and asks which to install, the
    // system software offered first; "Отмена" installs nothing.
    void twoBackupsOfOneRun()
    {
        const QString flash_only = dir.path() + "/backup_03.01.2027_13-00.zip";
        const QString files_only = dir.path() + "/backup_03.01.2027_13-00_2.zip";
        QVERIFY(make_zip(flash_only, {{"firmware/system_app/backup_system_app.bin", "s"}}));
        QVERIFY(make_zip(files_only, {{"resources/www/index.html", "w"},
                                      {"resources/upload/settings1.bin", "1"}}));
        // record() can add one backup at most, so it is called without an archive and the array of
        // two is put in by hand.
        QJsonObject r = record("20270103-130000-0004", "2027-01-03T13:00:00.000+00:00", "127.0.0.2",
                               "install", "done", QString());
        QJsonArray backups;
        // The order counts: it is the order of the writes in the run, with the system software
        // first.
        for (const QString &a : {flash_only, files_only})
            backups.append(QJsonObject{
                {"path", a}, {"name", QFileInfo(a).fileName()}, {"sha256", file_sha256(a)}});
        r["backups"] = backups;

        // An answer ends the dialog or cancels the choice, so each of the three answers gets a new
        // dialog and a new helper.
        for (const QString &answer :
             {QString("Отмена"), QString("Установить: системное ПО устройства"),
              QString("Установить: файлы и настройки устройства")}) {
            HistoryDialog dialog({r}, {});
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            dialog.table()->selectRow(0);
            auto *install = dialog.findChild<QPushButton *>("history_install_B");
            QVERIFY(install->isEnabled());
            QVERIFY2(install->toolTip().contains(QFileInfo(flash_only).fileName()) &&
                         install->toolTip().contains(QFileInfo(files_only).fileName()),
                     qPrintable(install->toolTip()));
            ModalHelper modal;
            QString default_button;
            // The callback only looks at the box and leaves it open; the press() queued next
            // answers that same box. The default button has to be read here, while the box still
            // exists.
            modal.act([&](QWidget *d) {
                if (auto *box = qobject_cast<QMessageBox *>(d)) {
                    if (box->defaultButton())
                        default_button = box->defaultButton()->text();
                    save_shot(box, "history_two_backups_question.png");
                }
            });
            modal.press(answer);
            install->click();
            QVERIFY(modal.allAnswered());
            QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join('\n')));
            // value(0) gives an empty entry if no window came up, so the title comparison fails in
            // the ordinary way instead of reading past the end of the list.
            const ModalHelper::Seen asked = modal.seen().value(0);
            QCOMPARE(asked.title, QString("Установить резервную копию"));
            QVERIFY2(asked.text.contains(QFileInfo(flash_only).fileName()) &&
                         asked.text.contains(QFileInfo(files_only).fileName()),
                     qPrintable(asked.text));
            QCOMPARE(default_button, QString("Установить: системное ПО устройства"));
            // The button text maps to the expected path: "Отмена" to an empty string, the text
            // with "системное" to flash_only, the remaining one to files_only.
            const QString want = answer == "Отмена"             ? QString()
                                 : answer.contains("системное") ? flash_only
                                                                : files_only;
            QCOMPARE(dialog.backupToInstall(), want);
            QCOMPARE(dialog.result(), int(want.isEmpty() ? QDialog::Rejected : QDialog::Accepted));
        }
    }

    // "Отмена" to the question about several devices: the installation does not begin, and
    // the service history says what was tried and why it did not.
    void severalDevicesCancelledIsRecorded()
    {
        // The records from init() are dropped, so that the size of 1 below counts this attempt
        // alone.
        QFile::remove(history());
        MainWindow w;
        ModalHelper modal;
        modal.press("Отмена"); // the guard: no allow-list beside the test program
        w.onUpload_ButtonClicked();
        QVERIFY(modal.allAnswered());
        const QList<QJsonObject> all = read_history(history()).records;
        QCOMPARE(all.size(), 1);
        QCOMPARE(all[0]["command"].toString(), QString("install"));
        QCOMPARE(all[0]["outcome"].toString(), QString("refused"));
        QCOMPARE(all[0]["jobs"].toArray().size(), 0);
        QVERIFY(!all[0].contains("package")); // no file chosen yet
        // The record names the address from the settings, since no device was reached that could
        // have given another.
        QCOMPARE(all[0]["device"].toObject()["address"].toString(), SettingsAdapter().FTP_host);
        QVERIFY2(all[0]["last_line"].toString().startsWith("Подключено более одного устройства"),
                 qPrintable(all[0]["last_line"].toString()));
        // Refusal comes before anything is queued, which agrees with the empty "jobs" array in the
        // record.
        QVERIFY(w.jobs()->isEmpty());

        // Beside the runs that went: the refused ones as the tool records them, through the
        // same writer, each saying in its row what was tried and, at its result, why not.
        RefusedRun missing;
        missing.command = "install";
        missing.file = dir.path() + "/tovra-plc32-1.1.4.zip";
        missing.host = "127.0.0.2";
        missing.reasons = QStringList{"Файл не найден: " + missing.file};
        RefusedRun several;
        several.command = "backup";
        several.host = "127.0.0.2";
        several.usb_devices = 2;
        several.reasons = QStringList{"Подключено более одного устройства. Для корректной работы "
                                      "программы отключите все, кроме одного."};
        QString error;
        // Both are appended after the window's own refusal, so the file now holds three records:
        // window, missing, several.
        QVERIFY2(record_refused_run(history(), missing, &error), qPrintable(error));
        QVERIFY2(record_refused_run(history(), several, &error), qPrintable(error));
        QList<QJsonObject> rows = read_history(history()).records;
        // Added to the list in memory, not to the file. The list is now done, window, missing,
        // several, and the table shows it in reverse: row 0 is several and row 3 is done.
        rows.prepend(record("20270103-090000-0009", "2027-01-03T09:00:00.000+00:00", "127.0.0.2",
                            "install", "done", archive));
        HistoryDialog dialog(rows, {});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTableWidget *t = dialog.table();
        QCOMPARE(t->rowCount(), 4);
        // With several devices on USB no single serial number applies, so the cell gives the
        // address and their count.
        QCOMPARE(t->item(0, 1)->text(), QString("127.0.0.2; несколько устройств на USB: 2"));
        QCOMPARE(t->item(0, 2)->text(), QString("Резервная копия"));
        QCOMPARE(t->item(1, 2)->text(), QString("Установка (tovra-plc32-1.1.4.zip)"));
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(t->item(row, 4)->text(), QString("Отклонено, устройство не затронуто"));
            // Table row and list index run in opposite directions over four entries: row 0 is
            // rows[3], row 2 is rows[1].
            QVERIFY(t->item(row, 4)->toolTip().contains(rows[3 - row]["last_line"].toString()));
        }
        QCOMPARE(t->item(3, 4)->text(), QString("Выполнено"));
        save_shot(&dialog, "history_refused_rows.png");
    }

    // The window's own backup, with no device anywhere: cancelled at its retry question, and
    // recorded all the same, by the window's program.
    void windowRunIsRecorded()
    {
        QFile::remove(history());
        {
            // Saved before the window is made, so that its run uses this address; the short
            // connect times keep the failing attempt brief.
            SettingsAdapter s;
            s.FTP_host = "127.0.0.2";
            s.TCP_connect_time = 300;
            s.FTP_connect_time = 300;
            s.save_settings();
        }
        MainWindow w;
        ModalHelper modal;
        // The first answer goes to the guard, the second to the question whether to try again.
        modal.press("Все равно продолжить");
        modal.press("Отмена");
        w.onDownload_ButtonClicked();
        // The run goes on after the slot has returned and is recorded when it ends. The macro
        // keeps the event loop turning while it polls, for 20 seconds at most; the checks below
        // need that record.
        QTRY_VERIFY_WITH_TIMEOUT(read_history(history()).records.size() == 1, 20000);
        QVERIFY(modal.allAnswered());
        const QJsonObject r = read_history(history()).records[0];
        QCOMPARE(r["command"].toString(), QString("backup"));
        QCOMPARE(r["outcome"].toString(), QString("cancelled"));
        // The name comes from the running executable, here the test program, unlike the fixed name
        // that record() puts in.
        QCOMPARE(r["program"].toObject()["name"].toString(),
                 QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        QCOMPARE(r["device"].toObject()["address"].toString(), QString("127.0.0.2"));
        QCOMPARE(r["jobs"].toArray()[0].toObject()["result"].toString(), QString("cancelled"));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestHistoryWindow)
#include "test_history_window.moc"
