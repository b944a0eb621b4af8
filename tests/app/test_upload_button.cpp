/*
 * Presses the window's upload button and follows it through the guard's question, the file dialog
 * and, for a good archive, the options dialog. Answers are queued in a ModalHelper before
 * onUpload_ButtonClicked(), because that call runs the modal dialogs and returns after the last
 * one. The outcome is then read from three places: the window's log, the log file and the stored
 * settings. The log file and the settings carry over from one test to the next, so the tests look
 * for the latest entry and store the values they rely on.
 */
#include "file_log.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "package_fixture.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadwid.h"
#include "window_log.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>

using package_fixture::make_zip;
using package_fixture::write_file;

// The upload button up to the options dialog: what is refused before anything is planned.
class TestUploadButton : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    static QStringList window_lines(MainWindow &w)
    {
        // Lines that begin with "Устройство " are dropped by the negative lookahead, so that
        // last() gives the outcome of the upload and not a line about the device.
        return window_log_lines(w, Qt::SkipEmptyParts)
            .filter(QRegularExpression("^(?!Устройство )"));
    }

    // The guard finds no allow-list beside the test program and asks; the user goes on.
    // Then the file dialog gets `file`, or is closed when it is empty.
    static void answer_guard_and_file_dialog(ModalHelper &modal, const QString &file,
                                             QString *caption, QString *start_folder)
    {
        modal.press("Все равно продолжить");
        // The step runs later, inside onUpload_ButtonClicked(), so the file name is copied. The
        // two pointers are copied as well, and what they point to must outlive that call.
        modal.act([=](QWidget *w) {
            auto *fd = qobject_cast<QFileDialog *>(w);
            // For another kind of window the outputs stay empty, and the caller's comparison of
            // the caption or start folder fails.
            if (!fd)
                return;
            *caption = fd->windowTitle();
            *start_folder = fd->directory().absolutePath();
            if (file.isEmpty()) {
                fd->reject();
                return;
            }
            fd->selectFile(file);
            // accept() is protected in QFileDialog but public in QDialog. It is virtual, so the
            // call through the base still runs the file dialog's own version.
            static_cast<QDialog *>(fd)->accept();
        });
    }

    static void set_upload_dir(const QString &folder)
    {
        SettingsAdapter s;
        // The other settings are written back as they were read; only the folder changes.
        s.upload_dir_path = folder;
        s.save_settings();
    }

private slots:
    void wrongSuffixIsRefused()
    {
        // The suffix is in capitals, and the file lies one folder below the stored one, so that
        // the start folder and the newly remembered folder can be told apart.
        const QString file = dir.path() + "/images/FIRMWARE.DFU";
        QVERIFY(write_file(file));
        set_upload_dir(dir.path());
        MainWindow w;
        ModalHelper modal;
        QString caption, start;
        answer_guard_and_file_dialog(modal, file, &caption, &start);
        w.onUpload_ButtonClicked();

        QCOMPARE(caption, QString("Выберите файл с системным ПО."));
        QCOMPARE(start, dir.path());
        QVERIFY(modal.allAnswered());
        QVERIFY(modal.unexpected().isEmpty());
        const QStringList lines = window_lines(w);
        QVERIFY(lines.contains("Загрузка програмного обеспечения."));
        QVERIFY(lines.contains("Выбран файл: " + file));
        QCOMPARE(lines.last(), QString("Выбран неверный формат файла."));
        // The folder of the chosen file is offered next time.
        QCOMPARE(SettingsAdapter().upload_dir_path, dir.path() + "/images");
        // The separators go to the file only.
        const QStringList in_file = file_log_lines();
        // The log file also holds the lines of earlier tests, so the last occurrence is the one
        // from this run. It has to be above 0 because the line before it is read next.
        const int at = in_file.lastIndexOf("Загрузка програмного обеспечения.");
        QVERIFY(at > 0);
        QCOMPARE(in_file[at - 1], QString("-------------------------"));
        QCOMPARE(in_file[at + 1], QString("-------------------------"));
        QVERIFY(!lines.contains("-------------------------"));
    }

    // A folder with Cyrillic letters in the settings file, as a person writes it there (UTF-8),
    // or as the program stored it: the file dialog opens in it, not in the current folder.
    void fileDialogStartsInAFolderWithCyrillicLetters_data()
    {
        QTest::addColumn<bool>("by_hand");
        QTest::newRow("written by hand") << true;
        QTest::newRow("stored by the program") << false;
    }

    void fileDialogStartsInAFolderWithCyrillicLetters()
    {
        QFETCH(bool, by_hand);
        const QString folder = dir.path() + "/Прошивки ПЛК";
        QVERIFY(QDir().mkpath(folder));
        if (by_hand) {
            QDir().mkpath(QFileInfo(settings_file_name()).absolutePath());
            QFile f(settings_file_name());
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The bytes are written directly and not through the adapter, so the Cyrillic letters
            // stand in the file as plain UTF-8. Opening with WriteOnly empties the file, which
            // leaves this as its single key.
            f.write(QString("[settings]\nupload_dir_path=%1\n").arg(folder).toUtf8());
        } else {
            set_upload_dir(folder);
        }
        MainWindow w;
        ModalHelper modal;
        QString caption, start;
        // An empty name closes the file dialog at once; this test needs only the folder in which
        // it opened.
        answer_guard_and_file_dialog(modal, QString(), &caption, &start);
        w.onUpload_ButtonClicked();
        QVERIFY(modal.allAnswered());
        QCOMPARE(start, folder);
    }

    void noFileChosen()
    {
        MainWindow w;
        ModalHelper modal;
        QString caption, start;
        answer_guard_and_file_dialog(modal, QString(), &caption, &start);
        w.onUpload_ButtonClicked();
        QVERIFY(modal.allAnswered());
        QCOMPARE(window_lines(w).last(), QString("Файл не выбран."));
    }

    // Qt's own texts in the program's file dialog are Russian like the rest of the window.
    void fileDialogSpeaksRussian()
    {
        MainWindow w;
        ModalHelper modal;
        modal.press("Все равно продолжить");
        QStringList labels, buttons;
        modal.act([&](QWidget *dialog) {
            auto *fd = qobject_cast<QFileDialog *>(dialog);
            if (!fd)
                return;
            // These are the object names inside Qt's own file dialog. A missing label is recorded
            // as "(no lookInLabel)", so a failure names it instead of crashing.
            for (const char *name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
                auto *label = fd->findChild<QLabel *>(name);
                labels << (label ? label->text().remove('&') : QString("(no %1)").arg(name));
            }
            for (QAbstractButton *b : fd->findChild<QDialogButtonBox *>("buttonBox")->buttons())
                buttons << b->text().remove('&');
            // Closes the dialog; without it onUpload_ButtonClicked() would go on waiting.
            fd->reject();
        });
        w.onUpload_ButtonClicked();
        QVERIFY(modal.allAnswered());
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(labels, QStringList({"Перейти к:", "Имя файла:", "Типы файлов:"}));
        // The button order depends on the platform, so it is taken out of the comparison.
        buttons.sort();
        QCOMPARE(buttons, QStringList({"Открыть", "Отмена"}));
    }

    void guardRefusalStopsBeforeTheFileDialog()
    {
        MainWindow w;
        ModalHelper modal;
        modal.press("Отмена");
        w.onUpload_ButtonClicked();
        QVERIFY(modal.allAnswered());
        QVERIFY(modal.unexpected().isEmpty());
        // One window seen means that the guard's question was the last: no file dialog opened
        // after the refusal.
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(window_lines(w).last(), QString("Отмена операции пользователем."));
    }

    void archiveThatEscapesItsFolderIsNotOffered()
    {
        const QString archive = dir.path() + "/evil.zip";
        const QString outside = dir.path() + "/planted.txt";
        // One harmless entry, one that climbs out with "..", and one with an absolute path: both
        // ways of leaving the folder are tried in the same archive.
        QVERIFY(make_zip(archive, {{"firmware/system_app/s.dfu", "s"},
                                   {"../../../../planted.txt", "evil"},
                                   {outside, "evil"}}));
        MainWindow w;
        ModalHelper modal;
        QString caption, start;
        answer_guard_and_file_dialog(modal, archive, &caption, &start);
        w.onUpload_ButtonClicked();

        // No options dialog follows.
        QVERIFY(modal.allAnswered());
        QVERIFY(modal.unexpected().isEmpty());
        const QStringList lines = window_lines(w);
        const QStringList expected_tail = {
            "Архив отклонён: путь \"../../../../planted.txt\" ведёт за пределы папки пакета.",
            "Архив отклонён: путь \"" + outside + "\" ведёт за пределы папки пакета.",
            "Пакет не может быть установлен."};
        // Both bad paths are reported, in archive order, so the check does not stop at the first
        // one. The verdict comes last.
        QCOMPARE(lines.mid(lines.size() - 3), expected_tail);
        QVERIFY(!QFileInfo::exists(outside));
        // The harmless entry stands first in the archive and is still not unpacked, so the paths
        // are checked before anything is written.
        QVERIFY(!QFileInfo::exists(w.scratchFolder() + "upload/firmware/system_app/s.dfu"));
    }

    void packageOpensTheOptionsDialog()
    {
        const QString archive = dir.path() + "/package.zip";
        // The package holds system software and a web page, but no user software and no settings,
        // which is why two of the four boxes are expected further down.
        QVERIFY(make_zip(archive, {{"firmware/system_app/Системное.dfu", "s"},
                                   {"resources/www/index.html", "w"}}));
        {
            SettingsAdapter s;
            // Stored as true so that the click on backup_CB turns the box off. If closing the
            // dialog saved its state, the setting would read false afterwards.
            s.do_backup = true;
            s.save_settings();
        }
        MainWindow w;
        ModalHelper modal;
        QString caption, start;
        answer_guard_and_file_dialog(modal, archive, &caption, &start);
        QStringList offered;
        modal.act([&offered](QWidget *d) {
            for (const char *name :
                 {"upload_dfu_CB", "upload_web_CB", "upload_user_app_CB", "upload_settings_CB"}) {
                auto *box = d->findChild<QCheckBox *>(name);
                // A box counts as offered when it can be used and is already ticked; a disabled
                // one is left out.
                if (box && box->isEnabled() && box->isChecked())
                    offered << name;
            }
            d->findChild<QCheckBox *>("backup_CB")->click();
        });
        modal.closeWindow();
        w.onUpload_ButtonClicked();

        QVERIFY(modal.allAnswered());
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().last().title, QString("Опции загрузки"));
        QCOMPARE(offered, (QStringList{"upload_dfu_CB", "upload_web_CB"}));
        // Closed through the title bar: nothing is stored or planned.
        QCOMPARE(SettingsAdapter().do_backup, true);
        const QStringList in_file = file_log_lines();
        // Searching from the dialog's last opening line keeps choices logged by earlier uploads
        // out of the check.
        const int at = in_file.lastIndexOf("Диалог выбора параметров загрузки.");
        QVERIFY(at > 0);
        QVERIFY(!in_file.mid(at).contains("Выбрано:"));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestUploadButton)
#include "test_upload_button.moc"
