#include "address_row.h"
#include "address_validator.h"
#include "file_log.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "settings_adapter.h"
#include "settingswid.h"
#include "test_main.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExpValidator>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

class TestSettings : public QObject
{
    Q_OBJECT

    static QString store_file() { return QSettings().fileName(); }

    static void store_custom_values()
    {
        SettingsAdapter s;
        s.do_backup = false;
        s.FTP_host = "10.001.002.003";
        s.FTP_user_name = "service";
        s.FTP_password = "s3cret";
        s.FTP_connect_time = 1234;
        s.TCP_connect_time = 4321;
        s.merge_command_user = "meld \"$LOCAL\"";
        s.merge_default = false;
        s.merge_user = false;
        s.show_test_log = true;
        s.upload_dir_path = "/srv/firmware";
        s.save_settings();
    }

    static QMap<QString, QString> stored_values()
    {
        QSettings store;
        QMap<QString, QString> values;
        for (const QString &key : store.allKeys())
            values[key] = store.value(key).toString();
        return values;
    }

    static QLineEdit *field(QWidget *dialog, const char *name)
    {
        return dialog->findChild<QLineEdit *>(name);
    }

private slots:
    void init() { QFile::remove(store_file()); }

    void defaultsWithoutSettingsFile()
    {
        QVERIFY(!QFile::exists(store_file()));
        SettingsAdapter s;
        QCOMPARE(s.FTP_host, QString("169.254.241.001"));
        QCOMPARE(s.FTP_user_name, QString("admin"));
        QCOMPARE(s.FTP_password, QString("4862"));
        QCOMPARE(s.FTP_connect_time, 10000);
        QCOMPARE(s.TCP_connect_time, 5000);
        QVERIFY(s.do_backup);
        QVERIFY(!s.show_test_log);
        QVERIFY(s.merge_default);
        QVERIFY(s.merge_user);
        QVERIFY(s.merge_command_user.isEmpty());
        QVERIFY(s.upload_dir_path.isEmpty());
        QCOMPARE(s.merge_command_default,
                 QString("kdiff3 \"$REMOTE\" \"$MERGE\" \"$LOCAL\" -o \"$MERGE\""));
        QVERIFY(!QFile::exists(store_file())); // reading creates nothing
    }

    void saveWritesEveryKeyToAnOwnerOnlyFile()
    {
        store_custom_values();
        QVERIFY(store_file().endsWith("/bervana/TovraFirmwareUpgrade.conf"));
        const auto values = stored_values();
        const QStringList keys = {"settings/do_backup",        "settings/FTP_host",
                                  "settings/FTP_user_name",    "settings/FTP_password",
                                  "settings/FTP_connect_time", "settings/TCP_connect_time",
                                  "settings/merge_command_user", "settings/merge_default",
                                  "settings/merge_user",       "settings/show_test_log",
                                  "settings/upload_dir_path"};
        QCOMPARE(values.keys().size(), keys.size());
        for (const QString &k : keys)
            QVERIFY2(values.contains(k), qPrintable(k));

        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(store_file()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);

        SettingsAdapter again;
        QCOMPARE(again.FTP_host, QString("10.001.002.003"));
        QCOMPARE(again.FTP_password, QString("s3cret"));
        QCOMPARE(again.FTP_connect_time, 1234);
        QCOMPARE(again.TCP_connect_time, 4321);
        QCOMPARE(again.merge_command_user, QString("meld \"$LOCAL\""));
        QVERIFY(!again.do_backup && !again.merge_default && !again.merge_user);
        QVERIFY(again.show_test_log);
        QCOMPARE(again.upload_dir_path, QString("/srv/firmware"));
    }

    void anObjectKeptTooLongPutsBackOldValues()
    {
        SettingsAdapter kept;
        SettingsAdapter other;
        other.FTP_user_name = "changed";
        other.save_settings();
        kept.save_settings(); // every key is written, so the older view wins
        QCOMPARE(SettingsAdapter().FTP_user_name, QString("admin"));
    }

    void setDefaultTouchesOnlyConnectionFields()
    {
        store_custom_values();
        SettingsAdapter s;
        s.set_default();
        QCOMPARE(s.FTP_host, s.default_host);
        QCOMPARE(s.FTP_user_name, s.default_user_name);
        QCOMPARE(s.FTP_password, s.default_password);
        QCOMPARE(s.FTP_connect_time, 10000);
        QCOMPARE(s.TCP_connect_time, 5000);
        QVERIFY(!s.do_backup && !s.merge_default && !s.merge_user && s.show_test_log);
        QCOMPARE(s.upload_dir_path, QString("/srv/firmware"));
        QCOMPARE(SettingsAdapter().FTP_host, QString("10.001.002.003")); // nothing saved
    }

    // Waits are brought into bounds as they are read, so that no value in the file can make
    // a connection wait for ever (-1) or time out at once.
    void waitsAreBoundedWhenRead_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("read");
        QTest::newRow("TCP negative") << "TCP_connect_time" << QVariant(-1) << 0;
        QTest::newRow("TCP zero") << "TCP_connect_time" << QVariant(0) << 0;
        QTest::newRow("TCP huge") << "TCP_connect_time" << QVariant(2000000000) << 600000;
        QTest::newRow("FTP negative") << "FTP_connect_time" << QVariant(-1) << 1000;
        QTest::newRow("FTP not a number") << "FTP_connect_time" << QVariant("ten seconds") << 1000;
        QTest::newRow("FTP huge") << "FTP_connect_time" << QVariant(99999999) << 600000;
        QTest::newRow("FTP fine") << "FTP_connect_time" << QVariant(2500) << 2500;
    }

    void waitsAreBoundedWhenRead()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(int, read);
        QTemporaryDir logs;
        global_log = std::make_unique<File_Log>(logs.path() + "/", QString());
        QSettings().setValue("settings/" + key, stored);
        QSettings().sync();
        const SettingsAdapter s;
        QCOMPARE(key == "TCP_connect_time" ? s.TCP_connect_time : s.FTP_connect_time, read);
        QFile f(global_log->file_name());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const bool told = QString::fromUtf8(f.readAll()).contains("Настройка " + key + " = ");
        QCOMPARE(told, stored.toInt() != read);
        global_log.reset();
    }

    void addressValidator_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("default") << "169.254.241.001" << true;
        QTest::newRow("mask blanks") << "192.168.  1.  5" << true;
        QTest::newRow("blanks after digit") << "192.168.1  .5  " << true;
        QTest::newRow("all zero") << "000.000.000.000" << true;
        QTest::newRow("all blank") << "   .   .   .   " << true;
        QTest::newRow("top") << "255.255.255.255" << true;
        QTest::newRow("two digits") << "10 .20 .30 .40 " << true;
        QTest::newRow("249 and 199") << "249.199.100.  0" << true;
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
        QCOMPARE(edit.cursorPosition(), 0);
        auto *validator = qobject_cast<const QRegExpValidator *>(edit.validator());
        QVERIFY(validator);
        QCOMPARE(validator->regExp().caseSensitivity(), Qt::CaseSensitive);
        int pos = 0;
        QCOMPARE(validator->validate(text, pos) == QValidator::Acceptable, accepted);
    }

    void hostForConnection_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("host");
        QTest::newRow("default") << "169.254.241.001" << "169.254.241.1";
        QTest::newRow("octal-looking group") << "192.168.001.010" << "192.168.1.10";
        QTest::newRow("leading zero first") << "010.000.000.009" << "10.0.0.9";
        QTest::newRow("plain") << "127.0.0.1" << "127.0.0.1";
        QTest::newRow("not dotted quad") << "device.local" << "device.local";
        QTest::newRow("out of range") << "300.1.1.1" << "300.1.1.1";
    }

    void hostForConnection()
    {
        QFETCH(QString, address);
        QFETCH(QString, host);
        QCOMPARE(host_for_connection(address), host);
    }

    void dialogForm()
    {
        store_custom_values();
        SettingsWid dialog;
        QCOMPARE(dialog.windowTitle(), QString("Параметры загрузки"));
        QCOMPARE(dialog.size(), QSize(437, 274));
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        QVERIFY(dialog.windowFlags() & Qt::WindowCloseButtonHint);
        QCOMPARE(field(&dialog, "password_TB")->echoMode(), QLineEdit::Password);
        QCOMPARE(field(&dialog, "password_TB")->text(), QString("s3cret"));
        QCOMPARE(field(&dialog, "password_TB")->displayText().contains("s3cret"), false);
        QCOMPARE(field(&dialog, "host_TB")->text(), QString("10.001.002.003"));
        QCOMPARE(field(&dialog, "ftp_connect_time_TB")->text(), QString("1234"));
        QCOMPARE(field(&dialog, "tcp_connect_time_TB")->text(), QString("4321"));
        QVERIFY(!dialog.findChild<QCheckBox *>("backup_CB")->isChecked());
        auto *time_validator =
            qobject_cast<const QIntValidator *>(field(&dialog, "ftp_connect_time_TB")->validator());
        QVERIFY(time_validator);
        QCOMPARE(time_validator->bottom(), 0);
        QCOMPARE(time_validator->top(), 999999);
    }

    void dialogCases_data()
    {
        QTest::addColumn<QString>("reset_answer"); // empty: "По умолчанию" not pressed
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
        const auto before = stored_values();

        MainWindow window;
        ModalHelper modal;
        modal.press("По умолчанию");
        modal.press(reset_answer);
        modal.press(close_with);
        window.showSettings();
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.allAnswered());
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
            for (const char *k : {"settings/do_backup", "settings/merge_command_user",
                                  "settings/merge_default", "settings/merge_user",
                                  "settings/show_test_log", "settings/upload_dir_path"})
                QCOMPARE(after[k], before[k]);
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
            for (QAbstractButton *b : w->findChildren<QAbstractButton *>())
                if (b->isVisible() && qobject_cast<QDialogButtonBox *>(b->parentWidget()))
                    t << b->text().remove('&');
            t.sort();
            return t;
        };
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
        QCOMPARE(edit->text(), QString("169.254.241.001"));
        QCOMPARE(edit->cursorPosition(), 0);
        edit->selectAll();
        edit->del();
        edit->setCursorPosition(0);
        QTest::keyClicks(edit, "192.168.1.5");
        QTest::mouseClick(window.findChild<QPushButton *>("save_ip_B"), Qt::LeftButton);
        QCOMPARE(SettingsAdapter().FTP_host, QString("192.168.1.5"));
    }
};

TOVRA_TEST_MAIN(TestSettings)
#include "test_settings.moc"
