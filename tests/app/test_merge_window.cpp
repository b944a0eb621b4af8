// The merge step as the window runs it: the command in force, the settings dialog, the next job
// (one program with test_merge_step.cpp).
#include "config_merge.h"
#include "file_log.h"
#include "mainwindow.h"
#include "merge_program.h"
#include "mergesettingswid.h"
#include "modal_helper.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadqueue.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QRadioButton>
#include <QSettings>
#include <QStandardPaths>

using namespace merge_test;

// Checks the same merge from the side of MainWindow: which command it takes from the settings, how
// the dialog shows and stores them, and how the queue goes on after the step. The tests pass state
// through QSettings and read results back from the log file of global_log, so the order of saving,
// opening and reading matters.
class TestMergeWindow : public QObject, private MergeProgram
{
    Q_OBJECT

private slots:
    void initTestCase() { set_up_merge_program(); }
    void init() { reset_merge_program(); }

    // The window picks the command in force by merge_user alone.
    void windowUsesTheCommandInForce()
    {
        // The window is created once, before any of the settings below are changed. Each
        // merge_file() call must therefore read the settings anew, not keep what was in force at
        // construction.
        MainWindow w;
        const QString device = work.path() + "/win/device/w.cfg";
        const QString output = work.path() + "/win/output/w.cfg";
        write_file(device, "device\n");

        set_merge_settings(true, quoted(script) + " \"$REMOTE\" -o \"$MERGE\"");
        QCOMPARE(w.merge_file(work.path() + "/win/a b.cfg", device, output), 5);
        QCOMPARE(recorded_arguments(), QStringList({work.path() + "/win/a b.cfg", "-o", output}));

        // Never saved: the user command is empty and in force.
        QFile::remove(QSettings().fileName());
        // Queued before the call, since merge_file() blocks in the error box. The result 6 is the
        // one for an empty command.
        ModalHelper modal;
        modal.press("OK");
        QCOMPARE(w.merge_file(work.path() + "/win/a.cfg", device, output), 6);
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen().first().text,
                 QString("Ошибка настройки команды слияния файлов. Пустая строка."));

        // QSKIP leaves the function here, so with kdiff3 installed only the part below is passed
        // over; the checks above have already run.
        if (!QStandardPaths::findExecutable("kdiff3").isEmpty())
            QSKIP("kdiff3 is installed; the built-in command would open it");
        // The stored user command would run, but it is switched off. The result 0, failed to
        // start, shows that the built-in kdiff3 command was tried instead.
        set_merge_settings(false, quoted(script) + " $LOCAL");
        modal.press("OK");
        QCOMPARE(w.merge_file(work.path() + "/win/a.cfg", device, output), 0);
        QVERIFY(modal.unexpected().isEmpty());
        QFile log(global_log->file_name());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        // The logged line follows the built-in command "$REMOTE" "$MERGE" "$LOCAL" -o "$MERGE":
        // the package's file, the output, the device's copy and the output again.
        QVERIFY(text.contains("kdiff3 " + work.path() + "/win/a.cfg " + output + " " + device +
                              " -o " + output));
    }

    void mergeSettingsForm()
    {
        mergesettings d;
        QCOMPARE(d.windowTitle(), QString("Настройки слияния"));
        QCOMPARE(d.size(), QSize(582, 104));
        auto *grid = d.findChild<QGridLayout *>("gridLayout");
        QVERIFY(grid);
        QCOMPARE(grid->rowCount(), 2);
        // The widgets are found by object name, here and in the tests below, so renaming one in
        // the form breaks these lookups although the dialog looks the same.
        const char *names[2][3] = {{"default_RB", "label_2", "default_command_LE"},
                                   {"user_RB", "label_3", "user_command_LE"}};
        for (int r = 0; r < 2; ++r)
            for (int col = 0; col < 3; ++col) {
                // itemAtPosition() returns null for an empty cell, so the item is checked before
                // its widget is used.
                QLayoutItem *item = grid->itemAtPosition(r, col);
                QVERIFY(item && item->widget());
                QCOMPARE(item->widget()->objectName(), QString(names[r][col]));
            }
        // The radio buttons carry no text of their own; their captions are the separate labels in
        // the next column.
        QCOMPARE(d.findChild<QRadioButton *>("default_RB")->text(), QString());
        QCOMPARE(d.findChild<QRadioButton *>("user_RB")->text(), QString());
        QCOMPARE(d.findChild<QLabel *>("label_2")->text(), QString("Команда по умолчанию"));
        QCOMPARE(d.findChild<QLabel *>("label_3")->text(), QString("Пользовательская команда"));
        QVERIFY(d.findChild<QLineEdit *>("default_command_LE")->isReadOnly());
        QVERIFY(!d.findChild<QLineEdit *>("user_command_LE")->isReadOnly());
        auto *box = d.findChild<QDialogButtonBox *>("buttonBox");
        QCOMPARE(box->orientation(), Qt::Horizontal);
        QCOMPARE(box->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        // The grid above, the buttons below it.
        QCOMPARE(d.layout()->count(), 2);
        // The casts give both sides of QCOMPARE the same pointer type.
        QCOMPARE(d.layout()->itemAt(0)->layout(), static_cast<QLayout *>(grid));
        QCOMPARE(d.layout()->itemAt(1)->widget(), static_cast<QWidget *>(box));
    }

    void mergeSettingsChoiceShown_data()
    {
        // The two flags are stored separately and can contradict each other. In all four rows
        // user_shown equals merge_user, so merge_default has no say: both true shows the user
        // command, both false the default.
        QTest::addColumn<bool>("merge_default");
        QTest::addColumn<bool>("merge_user");
        QTest::addColumn<bool>("user_shown");
        QTest::newRow("both true") << true << true << true;
        QTest::newRow("both false") << false << false << false;
        QTest::newRow("default only") << true << false << false;
        QTest::newRow("user only") << false << true << true;
    }

    void mergeSettingsChoiceShown()
    {
        QFETCH(bool, merge_default);
        QFETCH(bool, merge_user);
        QFETCH(bool, user_shown);
        SettingsAdapter s;
        s.merge_default = merge_default;
        s.merge_user = merge_user;
        s.merge_command_user = "meld \"$LOCAL\" \"$MERGE\"";
        // Saved before the dialog is created, because the dialog is never opened here and its
        // fields must be filled by the constructor alone.
        s.save_settings();
        mergesettings d;
        QCOMPARE(d.findChild<QRadioButton *>("user_RB")->isChecked(), user_shown);
        QCOMPARE(d.findChild<QRadioButton *>("default_RB")->isChecked(), !user_shown);
        QCOMPARE(d.findChild<QLineEdit *>("default_command_LE")->text(),
                 QString("kdiff3 \"$REMOTE\" \"$MERGE\" \"$LOCAL\" -o \"$MERGE\""));
        QCOMPARE(d.findChild<QLineEdit *>("user_command_LE")->text(),
                 QString("meld \"$LOCAL\" \"$MERGE\""));
    }

    // Through the window's menu action: OK stores the three keys, Cancel stores nothing.
    void mergeSettingsSavedOnOkOnly()
    {
        // Starts with nothing stored, so a user command found after Cancel could only come from
        // the dialog.
        QFile::remove(QSettings().fileName());
        MainWindow w;
        QAction *action = w.findChild<QAction *>("action_merge_settings");
        QVERIFY(action);
        ModalHelper modal;
        const QString typed = "meld \"$LOCAL\" \"$MERGE\" # mine";
        // The user command is typed but the default is selected, which shows that the text is
        // stored even when it is not the command in force.
        auto fill = [typed](QWidget *dialog) {
            dialog->findChild<QLineEdit *>("user_command_LE")->setText(typed);
            dialog->findChild<QRadioButton *>("default_RB")->click();
        };
        // The steps are queued in the order in which they happen in the dialog: fill it first,
        // then close it. trigger() comes last because it returns only after the dialog has closed.
        modal.act(fill);
        modal.press("Отмена");
        action->trigger();
        // Either there is still no settings file, or it exists for some other reason but lacks
        // this key. Both mean that Cancel stored nothing.
        QVERIFY(!QFile::exists(QSettings().fileName()) ||
                !QSettings().contains("settings/merge_command_user"));

        modal.act(fill);
        modal.press("OK");
        action->trigger();
        QVERIFY(modal.unexpected().isEmpty());
        QVERIFY(modal.allAnswered());
        // A fresh adapter reads the values back from storage. The quotes, the $ signs and the # in
        // the typed text must survive the round trip unchanged.
        SettingsAdapter s;
        QCOMPARE(s.merge_command_user, typed);
        QVERIFY(s.merge_default);
        QVERIFY(!s.merge_user);
    }

    // The window's step reads the package and temp folders and dispatches the next job.
    void windowStepDispatchesTheNextJob()
    {
        MainWindow w;
        const QString temp = w.scratchFolder();
        // No package chosen yet: the package folder is empty, so the package's copy is read
        // relative to the current folder.
        const QString here = root + "/cwd";
        // The step looks for resources/w.cfg under an empty package folder, which resolves to this
        // file once the current folder is here. It differs from the device's copy, so the question
        // appears.
        write_file(here + "/resources/w.cfg", "a=1\n");
        write_file(temp + "device/w.cfg", "a=2\n");
        w.jobs()->add("merge_file", "w.cfg");
        // This job is there to show that one uploadQueueNext() call goes past the merge step: the
        // log must name later_job, and the queue must be empty afterwards.
        w.jobs()->add("later_job", "x");
        ModalHelper modal;
        modal.press("Пропустить");
        const QString old = QDir::currentPath();
        QDir::setCurrent(here);
        w.uploadQueueNext();
        // Restored before the checks, since a failing one returns at once and would leave the
        // changed folder to the tests that follow.
        QDir::setCurrent(old);
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        QVERIFY(!QFileInfo::exists(temp + "device/w.cfg"));
        QVERIFY(w.jobs()->isEmpty());
        QFile log(global_log->file_name());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY(text.contains("Выбранно пропустить"));
        QVERIFY(text.contains("command: later_job, file_name: x"));
    }
};

// Provides run_TestMergeWindow(), which the main function set up in test_merge_step.cpp is given
// to run along with its own class.
TOVRA_TEST_CLASS_RUNNER(TestMergeWindow)

#include "test_merge_window.moc"
