/*
 * These tests pin down how SettingsAdapter reads and writes the stored settings, and how
 * host_for_connection() rewrites an address. init() deletes the store file before each test and
 * each data row, so a case starts from the defaults unless it stores values itself. A
 * SettingsAdapter takes its values when it is built, and only save_settings() writes them back.
 * For that reason, a test that asks what is stored builds a new object instead of looking at the
 * one it changed.
 */
#include "address_validator.h"
#include "file_log.h"
#include "settings_adapter.h"
#include "settings_fixture.h"
#include "test_program.h"

#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace settings_fixture;

class TestSettings : public QObject
{
    Q_OBJECT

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
        // The fixture's values differ from the defaults in each flag, so a key that was not
        // written would come back as its default and fail below.
        store_custom_values();
        QVERIFY(store_file().endsWith("/bervana/TovraFirmwareUpgrade.conf"));
        const auto values = stored_values();
        const QStringList keys = {"settings/do_backup",        "settings/FTP_host",
                                  "settings/FTP_user_name",    "settings/FTP_password",
                                  "settings/FTP_connect_time", "settings/TCP_connect_time",
                                  "settings/merge_command_user", "settings/merge_default",
                                  "settings/merge_user",       "settings/show_test_log",
                                  "settings/upload_dir_path"};
        // Equal counts and the loop together prove the two key sets are the same: the loop finds a
        // missing key, the count finds an extra one.
        QCOMPARE(values.keys().size(), keys.size());
        for (const QString &k : keys)
            QVERIFY2(values.contains(k), qPrintable(k));

        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(store_file()).constData(), &st), 0);
        // The mask drops the file type bits, which st_mode also holds. 0600 leaves read and write
        // to the owner and nothing to group or others.
        QCOMPARE(st.st_mode & 0777, 0600u);

        SettingsAdapter again;
        // The address is stored with its zero padding; host_for_connection() is what strips it.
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
        // Both objects must be built before the save, so that both hold the default user name.
        // Built after it, kept would read "changed" and there would be no old value to put back.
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
        // Each of these flags is the opposite of its default, so a set_default() that also reset
        // them would be noticed.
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
        // The value the adapter must hold after reading. The lower bound is 0 for the TCP wait and
        // 1000 for the FTP wait; the upper bound is 600000 for both.
        QTest::addColumn<int>("read");
        QTest::newRow("TCP negative") << "TCP_connect_time" << QVariant(-1) << 0;
        QTest::newRow("TCP zero") << "TCP_connect_time" << QVariant(0) << 0;
        QTest::newRow("TCP huge") << "TCP_connect_time" << QVariant(2000000000) << 600000;
        QTest::newRow("FTP negative") << "FTP_connect_time" << QVariant(-1) << 1000;
        // Text that is no number converts to 0, which is below the FTP minimum and so becomes
        // 1000.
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
        // The log must be in place before the adapter is built, because the message about a
        // corrected wait is written while the settings are read.
        global_log = std::make_unique<File_Log>(logs.path() + "/", QString());
        QSettings().setValue("settings/" + key, stored);
        // Writes pending changes out, so that the adapter built next finds the value in the store.
        QSettings().sync();
        const SettingsAdapter s;
        QCOMPARE(key == "TCP_connect_time" ? s.TCP_connect_time : s.FTP_connect_time, read);
        QFile f(global_log->file_name());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const bool told = QString::fromUtf8(f.readAll()).contains("Настройка " + key + " = ");
        // A message is expected exactly when the value was changed. TCP 0 stays 0, so nothing is
        // logged; "ten seconds" counts as 0 here and is read as 1000, so it is.
        QCOMPARE(told, stored.toInt() != read);
        // The log is closed while its folder still exists; logs removes the folder when the test
        // returns.
        global_log.reset();
    }

    void hostForConnection_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("host");
        QTest::newRow("default") << "169.254.241.001" << "169.254.241.1";
        // Many address parsers take a leading zero as octal, which would turn 010 into 8. The
        // groups are decimal, so the result must end in 10.
        QTest::newRow("octal-looking group") << "192.168.001.010" << "192.168.1.10";
        QTest::newRow("leading zero first") << "010.000.000.009" << "10.0.0.9";
        QTest::newRow("plain") << "127.0.0.1" << "127.0.0.1";
        QTest::newRow("not dotted quad") << "device.local" << "device.local";
        // 300 does not fit in a byte, so the text is no IPv4 address and is passed on unchanged,
        // as a host name is.
        QTest::newRow("out of range") << "300.1.1.1" << "300.1.1.1";
    }

    void hostForConnection()
    {
        QFETCH(QString, address);
        QFETCH(QString, host);
        QCOMPARE(host_for_connection(address), host);
    }
};

TOVRA_CORE_TEST_MAIN(TestSettings)
#include "test_settings.moc"
