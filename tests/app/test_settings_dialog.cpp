/*
 * Drives the settings dialog and the main window's address field as a user would, and compares
 * what is shown with what ends up in the settings file. Tests that open the dialog through the
 * window queue their answers in a ModalHelper first, call showSettings(), and inspect the store
 * afterwards. The settings file is the state that the tests share: it is removed before each test
 * row, so a test starts from the defaults unless it stores custom values itself. Those values have
 * to be stored before the window or dialog is built.
 */
#include "address_row.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "settings_adapter.h"
#include "settings_fixture.h"
#include "settingswid.h"
#include "test_main.h"
#include "window_log.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExpValidator>
#include <QTextBlock>

#include <sys/stat.h>

using namespace settings_fixture;

// The settings dialog and the address field of the window.
class TestSettingsDialog : public QObject
{
    Q_OBJECT

    static QLineEdit *field(QWidget *dialog, const char *name)
    {
        // Looks the field up by object name and gives null when there is none. Callers use the
        // result at once, so the name must exist in the dialog.
        return dialog->findChild<QLineEdit *>(name);
    }

private slots:
    // A pipe left in the file's place would hold the store: removed by name.
    void init() { QFile::remove(settings_file_name()); }

    void addressValidator_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("default") << "169.254.241.001" << true;
        // The input mask shows unfilled places as blanks, so the pattern has to take blanks
        // before, after or in place of the digits of a group.
        QTest::newRow("mask blanks") << "192.168.  1.  5" << true;
        QTest::newRow("blanks after digit") << "192.168.1  .5  " << true;
        QTest::newRow("all zero") << "000.000.000.000" << true;
        QTest::newRow("all blank") << "   .   .   .   " << true;
        QTest::newRow("top") << "255.255.255.255" << true;
        QTest::newRow("two digits") << "10 .20 .30 .40 " << true;
        // 249 and 199 lie at the edges of the digit ranges that a pattern for 0 to 255 has to be
        // split into.
        QTest::newRow("249 and 199") << "249.199.100.  0" << true;
        // 256, 260 and 300 pass the limit of 255 in the last, the middle and the first digit, so a
        // pattern that is too loose in one of these places fails a row.
        QTest::newRow("256") << "256.000.000.000" << false;
        QTest::newRow("260") << "1.1.1.260" << false;
        QTest::newRow("300") << "300.  1.  1.  1" << false;
        QTest::newRow("four digits") << "1234.1.1.1" << false;
        QTest::newRow("letters") << "abc.def.ghi.jkl" << false;
    }

    void addressValidator()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QLineEdit edit;
        install_address_validator(&edit);
        QCOMPARE(edit.inputMask(), QString("000.000.000.000"));
        // In a masked field typing goes in at the cursor, so it has to stand before the first
        // digit.
        QCOMPARE(edit.cursorPosition(), 0);
        auto *validator = qobject_cast<const QRegExpValidator *>(edit.validator());
        QVERIFY(validator);
        QCOMPARE(validator->regExp().caseSensitivity(), Qt::CaseSensitive);
        // validate() takes the position by reference and may change it, hence a variable and not a
        // literal.
        int pos = 0;
        // The validator is asked directly, past the mask, which would not let letters or a fourth
        // digit in. Intermediate counts as refused, just like Invalid.
        QCOMPARE(validator->validate(text, pos) == QValidator::Acceptable, accepted);
    }

    void dialogForm()
    {
        // Every value differs from its default, so a field that was not filled from the store
        // shows up below.
        store_custom_values();
        SettingsWid dialog;
        QCOMPARE(dialog.windowTitle(), QString("Параметры загрузки"));
        QCOMPARE(dialog.size(), QSize(437, 274));
        // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        QVERIFY(dialog.windowFlags() & Qt::WindowCloseButtonHint);
        QCOMPARE(field(&dialog, "password_TB")->echoMode(), QLineEdit::Password);
        QCOMPARE(field(&dialog, "password_TB")->text(), QString("s3cret"));
        // text() gives the real password while displayText() gives what is drawn, so both are
        // needed to show that it is loaded but hidden.
        QCOMPARE(field(&dialog, "password_TB")->displayText().contains("s3cret"), false);
        QCOMPARE(field(&dialog, "host_TB")->text(), QString("10.001.002.003"));
        QCOMPARE(field(&dialog, "ftp_connect_time_TB")->text(), QString("1234"));
        QCOMPARE(field(&dialog, "tcp_connect_time_TB")->text(), QString("4321"));
        QVERIFY(!dialog.findChild<QCheckBox *>("backup_CB")->isChecked());
        auto *time_validator =
            qobject_cast<const QIntValidator *>(field(&dialog, "ftp_connect_time_TB")->validator());
        QVERIFY(time_validator);
        // The range lets 0 through; the largest number has six digits.
        QCOMPARE(time_validator->bottom(), 0);
        QCOMPARE(time_validator->top(), 999999);
    }

    void dialogCases_data()
    {
        QTest::addColumn<QString>("reset_answer"); // empty: "По умолчанию" not pressed
        // The first two rows differ only in the closing button: "Да" to the reset merely refills
        // the form, and the store changes when OK follows.
        QTest::addColumn<QString>("close_with");
        QTest::addColumn<bool>("expect_defaults");
        // Qt's standard buttons, in Russian as the user sees them.
        QTest::newRow("default yes, cancel") << "Да" << "Отмена" << false;
        QTest::newRow("default yes, ok") << "Да" << "OK" << true;
        QTest::newRow("default no, ok") << "Нет" << "OK" << false;
    }

    void dialogCases()
    {
        QFETCH(QString, reset_answer);
        QFETCH(QString, close_with);
        QFETCH(bool, expect_defaults);
        store_custom_values();
        // Taken before the window exists, so that it can be compared with the store after the
        // dialog has closed.
        const auto before = stored_values();

        MainWindow window;
        ModalHelper modal;
        // The three answers are used in order: the reset button in the dialog, the reply to the
        // question it raises, then the button that closes the dialog. They are queued beforehand
        // because showSettings() does not return until the dialog is gone.
        modal.press("По умолчанию");
        modal.press(reset_answer);
        modal.press(close_with);
        window.showSettings();
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.allAnswered());
        // Index 1 is the question; index 0 is the settings dialog itself.
        QCOMPARE(modal.seen()[1].title, QString("Сброс настроек."));
        QCOMPARE(modal.seen()[1].text,
                 QString("Вы уверены, что хотите сбросить настройки подключения на значения по "
                         "умолчанию?"));

        const auto after = stored_values();
        SettingsAdapter s;
        if (expect_defaults) {
            QCOMPARE(s.FTP_host, QString("169.254.241.001"));
            QCOMPARE(s.FTP_user_name, QString("admin"));
            QCOMPARE(s.FTP_password, QString("4862"));
            QCOMPARE(s.FTP_connect_time, 10000);
            QCOMPARE(s.TCP_connect_time, 5000);
            // The reset covers the connection values alone. These other keys must keep what
            // store_custom_values() gave them, even after OK.
            for (const char *k : {"settings/do_backup", "settings/merge_command_user",
                                  "settings/merge_default", "settings/merge_user",
                                  "settings/show_test_log", "settings/upload_dir_path"})
                QCOMPARE(after[k], before[k]);
            // The window's own address field has to follow the new value without the window being
            // reopened.
            QCOMPARE(window.findChild<QLineEdit *>("ip_address_EL")->text(),
                     QString("169.254.241.001"));
        } else {
            QCOMPARE(after, before);
        }
    }

    // Qt's standard buttons read in Russian: the dialog's OK and Cancel, the question's Yes/No.
    void standardButtonsSpeakRussian()
    {
        MainWindow window;
        ModalHelper modal;
        QStringList dialog_buttons, question_buttons;
        auto texts = [](QWidget *w) {
            QStringList t;
            // Only visible buttons that sit directly in a QDialogButtonBox count, which leaves out
            // the dialog's own "По умолчанию". The ampersand that marks a keyboard shortcut is
            // dropped before comparing.
            for (QAbstractButton *b : w->findChildren<QAbstractButton *>())
                if (b->isVisible() && qobject_cast<QDialogButtonBox *>(b->parentWidget()))
                    t << b->text().remove('&');
            // The order of the standard buttons differs between platforms, so the texts are
            // sorted.
            t.sort();
            return t;
        };
        // This step only looks and leaves the dialog open, so the press after it still finds the
        // same dialog. The lists are captured by reference and filled while showSettings() is
        // running.
        modal.act([&](QWidget *w) { dialog_buttons = texts(w); });
        modal.press("По умолчанию");
        modal.act([&](QWidget *w) { question_buttons = texts(w); });
        modal.press("Нет");
        modal.press("Отмена");
        window.showSettings();
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.allAnswered());
        QCOMPARE(dialog_buttons, QStringList({"OK", "Отмена"}));
        QCOMPARE(question_buttons, QStringList({"Да", "Нет"}));
    }

    void emptiedTimeFieldStoresZero()
    {
        store_custom_values();
        MainWindow window;
        ModalHelper modal;
        // clear() goes past the field's validator, which would not call an empty text acceptable,
        // and OK still closes the dialog. The empty text is stored as 0 and the neighbouring time
        // stays at 1234.
        modal.act([](QWidget *dialog) { field(dialog, "tcp_connect_time_TB")->clear(); });
        modal.press("OK");
        window.showSettings();
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(SettingsAdapter().TCP_connect_time, 0);
        QCOMPARE(SettingsAdapter().FTP_connect_time, 1234);
    }

    void addressFieldAndArrowButton()
    {
        MainWindow window;
        auto *edit = window.findChild<QLineEdit *>("ip_address_EL");
        // No custom values are stored here and init() has removed the file, so this is the default
        // address.
        QCOMPARE(edit->text(), QString("169.254.241.001"));
        QCOMPARE(edit->cursorPosition(), 0);
        // Emptying a masked field leaves the mask in place, so the cursor is put back to the start
        // before typing. A typed dot jumps to the next group.
        edit->selectAll();
        edit->del();
        edit->setCursorPosition(0);
        QTest::keyClicks(edit, "192.168.1.5");
        QTest::mouseClick(window.findChild<QPushButton *>("save_ip_B"), Qt::LeftButton);
        // The groups are stored as typed, without padding zeros: the mask's blanks are not part of
        // the field's text.
        QCOMPARE(SettingsAdapter().FTP_host, QString("192.168.1.5"));
    }

    // An address that no device can have is not stored, from the field nor from the dialog
    // (whose other values are); a red line says why.
    void addressNoDeviceHasIsRefused_data()
    {
        QTest::addColumn<bool>("dialog");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("line");
        const QString zero = "Адрес устройства \"0.0.0.0\" не сохранён: адреса 0.x.x.x не "
                             "принадлежат ни одному устройству.";
        const QString multicast = "Адрес устройства \"224.0.0.1\" не сохранён: это групповой "
                                  "адрес (224.x.x.x–239.x.x.x), а не адрес устройства.";
        QTest::newRow("field, 0.0.0.0") << false << "0.0.0.0" << zero;
        QTest::newRow("field, multicast") << false << "224.0.0.1" << multicast;
        QTest::newRow("dialog, 0.0.0.0") << true << "0.0.0.0" << zero;
        QTest::newRow("dialog, multicast") << true << "224.0.0.1" << multicast;
    }

    void addressNoDeviceHasIsRefused()
    {
        QFETCH(bool, dialog);
        QFETCH(QString, typed);
        QFETCH(QString, line);
        store_custom_values();
        MainWindow window;
        // Shared by both ways in, so the window's field and the dialog's field receive the same
        // key presses.
        auto type_into = [&typed](QLineEdit *edit) {
            edit->selectAll();
            edit->del();
            edit->setCursorPosition(0);
            QTest::keyClicks(edit, typed);
        };
        if (dialog) {
            ModalHelper modal;
            modal.act([&](QWidget *d) {
                type_into(field(d, "host_TB"));
                // A second, valid change in the same dialog: it has to be stored although the
                // address beside it is refused.
                field(d, "user_name_TB")->setText("engineer");
            });
            modal.press("OK");
            window.showSettings();
            QVERIFY(modal.unexpected().isEmpty());
            QCOMPARE(SettingsAdapter().FTP_user_name, QString("engineer"));
        } else {
            type_into(window.findChild<QLineEdit *>("ip_address_EL"));
            QTest::mouseClick(window.findChild<QPushButton *>("save_ip_B"), Qt::LeftButton);
        }
        // The address stored at the start has to survive the refusal unchanged.
        QCOMPARE(SettingsAdapter().FTP_host, QString("10.001.002.003"));
        QVERIFY2(window_log_lines(window).contains(line),
                 qPrintable(window_log_lines(window).join('\n')));
    }

    // A settings file that is none is named in red when the window opens, with what to do; a
    // pipe in its place does not hold the window (nor its diagnostic lines).
    void unusableSettingsFileIsShown_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("random bytes") << "random";
        QTest::newRow("pipe") << "pipe";
    }

    void unusableSettingsFileIsShown()
    {
        QFETCH(QString, kind);
        const QString name = settings_file_name();
        // The folder may not exist yet, since nothing has been stored, and neither mkfifo nor
        // QFile creates it.
        QDir().mkpath(QFileInfo(name).path());
        if (kind == "pipe") {
            // Opening a pipe for reading normally waits for a writer. None ever comes here, so a
            // plain read of the settings would never return.
            QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
        } else {
            QFile f(name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The length is given because the data begins with a zero byte, at which a plain C
            // string would end: four bytes, ten characters and the newline make 15.
            f.write(QByteArray("\x00\x13\xf7\xfe settings?\n", 15));
        }
        const QString problem = settings_file_problem();
        QVERIFY(!problem.isEmpty());
        {
            MainWindow window;
            window.testLog("diagnostic line");
            const QTextEdit *view = window.findChild<QTextEdit *>("teLog");
            bool red = false;
            // The line is matched by its end, so text may stand before the message. The colour is
            // taken from the first fragment of the matching block.
            for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
                if (b.text().endsWith(problem))
                    red = b.begin().fragment().charFormat().foreground().color() == QColor("red");
            QVERIFY2(red, qPrintable(view->toPlainText()));
            QVERIFY(file_log_lines().contains(problem));
        }
        // By now the window is destroyed. No init() follows the last row, so the pipe or the
        // random bytes are removed here.
        QFile::remove(name);
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestSettingsDialog)
#include "test_settings_dialog.moc"
