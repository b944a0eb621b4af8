/*
 * Checks how settings are read, bounded and saved, how an unusable settings file is described, and
 * which device addresses are accepted. A SettingsAdapter takes the file's values when it is
 * constructed and writes its own fields back in save_settings(), so a test puts the file in place
 * before making the object that is to read it. The file comes from an adapter's save, from
 * store_custom_values(), from QSettings or from raw bytes. All tests use the same settings path,
 * so it is emptied around each one. The address checks work on text alone.
 */
#include "address_validator.h"
#include "file_log.h"
#include "package_fixture.h"
#include "settings_adapter.h"
#include "settings_fixture.h"
#include "test_main.h"

#include <QDir>
#include <QFileInfo>
#include <QRegExp>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace settings_fixture;

class TestSettings : public QObject
{
    Q_OBJECT

    // Whatever a test left in the settings file's place goes (a pipe there would hold the
    // store of the next test).
    static void remove_store()
    {
        // QFile::remove() cannot delete a folder, hence the two branches. It unlinks a pipe
        // without opening it, so nothing waits here, and its result is ignored because a missing
        // file is the usual case.
        const QString name = settings_file_name();
        if (QFileInfo(name).isDir())
            QDir(name).removeRecursively();
        else
            QFile::remove(name);
    }

private slots:
    // Qt Test calls init() and cleanup() around each data row as well as each plain test, so the
    // "pipe" row cannot leave its pipe to whatever runs next.
    void init() { remove_store(); }
    void cleanup() { remove_store(); }

    // The other tests use the two names interchangeably, writing under one and checking under the
    // other, which is only valid while they are equal.
    void fileNameIsTheStores() { QCOMPARE(settings_file_name(), store_file()); }

    // A settings file that is none is named with what to do; a pipe or a folder in its place is
    // never opened (every value its default, at once) and stays as it is when settings are saved.
    void unusableSettingsFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("problem"); // after the file's name; empty: none
        QTest::newRow("missing") << "missing"
                                 << "";
        QTest::newRow("saved by the program") << "saved"
                                              << "";
        QTest::newRow("written by hand") << "hand"
                                         << "";
        QTest::newRow("random bytes") << "random"
                                      << " повреждён: это не текст.";
        QTest::newRow("words") << "words"
                               << " повреждён: строка 2 не является записью настроек.";
        QTest::newRow("too large") << "large"
                                   << " слишком большой (больше 1048576 байт)";
        // The column stays empty here although a message is expected: the one for a folder is
        // worded differently and is compared whole in the test itself.
        QTest::newRow("folder") << "folder"
                                << "";
        QTest::newRow("pipe") << "pipe"
                              << " не читается: это не обычный файл (канал, устройство или сокет).";
    }

    void unusableSettingsFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, problem);
        const QString name = settings_file_name();
        // Neither write_file's target nor mkfifo() can be relied on to have a parent folder yet,
        // since init() clears only the last part of the path.
        QDir().mkpath(QFileInfo(name).path());
        if (kind == "saved") {
            store_custom_values();
        } else if (kind == "hand") {
            // Covers what a person may type: both comment signs, a blank line and blanks around
            // the equals sign. None of it may count as damage, and the host must come back without
            // the blanks.
            QVERIFY(package_fixture::write_file(
                name, "; by hand\n[settings]\nFTP_host = 10.0.0.5\n\n# more\ndo_backup=false\n"));
        } else if (kind == "random") {
            QByteArray bytes;
            quint32 x = 7;
            // A fixed seed gives the same bytes on each run. The product wraps at 32 bits, the
            // shift leaves the top nine bits and char keeps the lower eight of them. From 7 the
            // first x is 3429651764, which shifted is 408, so the first byte is 0x98: a UTF-8
            // continuation byte, which cannot begin a text.
            for (int i = 0; i < 4096; ++i)
                bytes += char((x = x * 1103515245u + 12345u) >> 23);
            QVERIFY(package_fixture::write_file(name, bytes));
        } else if (kind == "words") {
            QVERIFY(package_fixture::write_file(name, "[settings]\nhost 10.0.0.5\n"));
        } else if (kind == "large") {
            // The header's 11 bytes and 2097152 semicolons make 2097163 bytes, about twice the
            // limit of 1048576. The content is a valid header and one comment line, so only its
            // size can be the reason for refusal.
            QVERIFY(package_fixture::write_file(name,
                                                "[settings]\n" + QByteArray(2 * 1024 * 1024, ';')));
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(name));
        } else if (kind == "pipe") {
            // The pipe has no writer, so a plain blocking open for reading would not return. The
            // system call needs the name as encoded bytes, not as a QString.
            QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
        }
        // Asked before this function makes a reading object of its own, so the answer does not
        // depend on one having been constructed.
        const QString told = settings_file_problem();
        if (kind == "folder")
            QCOMPARE(told, "На месте файла настроек " + name +
                               " находится папка. Исправьте или удалите его: без него действуют "
                               "настройки по умолчанию.");
        else if (problem.isEmpty())
            QVERIFY2(told.isEmpty(), qPrintable(told));
        else
            QVERIFY2(told.startsWith("Файл настроек " + name + problem) &&
                         told.endsWith(" Исправьте или удалите его: без него действуют "
                                       "настройки по умолчанию."),
                     qPrintable(told));
        if (kind == "hand")
            QCOMPARE(SettingsAdapter().FTP_host, QString("10.0.0.5"));
        // The other kinds are finished here; what follows is about a path that holds something
        // other than a regular file.
        if (kind != "folder" && kind != "pipe")
            return;
        // Read at once (a pipe opened for reading would wait here until the test's time-out).
        SettingsAdapter s;
        QCOMPARE(s.FTP_host, s.default_host);
        QCOMPARE(s.FTP_password, s.default_password);
        // A value other than the default gives the save something to write, so leaving the folder
        // or pipe alone is not just the result of having no change.
        s.FTP_host = "10.9.9.9";
        s.save_settings();
        struct stat st;
        // lstat() does not follow links, so a symbolic link put in the path's place would show up
        // as a link and fail the type check below.
        QCOMPARE(::lstat(QFile::encodeName(name).constData(), &st), 0);
        QVERIFY(kind == "folder" ? S_ISDIR(st.st_mode) : S_ISFIFO(st.st_mode));
    }

    // The tool's --host and the window's address take the same addresses: those the address
    // field's validator lets through, less those that no device can have.
    void hostAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("problem");
        const QString form = "нужны четыре числа от 0 до 255 через точку, например 192.168.1.10";
        QTest::newRow("default") << "169.254.241.001"
                                 << "";
        QTest::newRow("loopback") << "127.0.0.2"
                                  << "";
        QTest::newRow("leading zeros") << "192.168.001.010"
                                       << "";
        // The blanks are those an input mask leaves after a short group. They are accepted at the
        // end of a group, while the "inner blank" row shows that one between two digits is not.
        QTest::newRow("mask blanks") << "10 .1  .2  .3  "
                                     << "";
        QTest::newRow("last group 0") << "10.1.2.0"
                                      << "";
        // The highest first group still accepted; the "multicast" row starts at 224, the next
        // value, and "reserved" at 240, just above "multicast top".
        QTest::newRow("223 first") << "223.255.255.254"
                                   << "";
        // The form is judged before the range: a lone 0 is told that four numbers are needed, not
        // that 0.x.x.x belongs to no device.
        QTest::newRow("0") << "0" << form;
        QTest::newRow("empty") << "" << form;
        QTest::newRow("mask only") << "..." << form;
        QTest::newRow("three groups") << "1.2.3" << form;
        QTest::newRow("five groups") << "1.2.3.4.5" << form;
        QTest::newRow("group empty") << "1..2.3" << form;
        QTest::newRow("256") << "1.2.3.256" << form;
        // The value of the first group would be 1 and in range, so it is the number of digits that
        // is refused, not the number.
        QTest::newRow("four digits") << "0001.2.3.4" << form;
        QTest::newRow("hexadecimal") << "0x7f.0.0.1" << form;
        QTest::newRow("sign") << "+1.2.3.4" << form;
        QTest::newRow("name") << "device.local" << form;
        QTest::newRow("command") << "1.2.3.4;rm" << form;
        QTest::newRow("inner blank") << "1.2.3 4.5" << form;
        QTest::newRow("this network") << "0.0.0.0"
                                      << "адреса 0.x.x.x не принадлежат ни одному устройству";
        QTest::newRow("0.1.2.3") << "0.1.2.3"
                                 << "адреса 0.x.x.x не принадлежат ни одному устройству";
        QTest::newRow("multicast")
            << "224.0.0.1"
            << "это групповой адрес (224.x.x.x–239.x.x.x), а не адрес устройства";
        QTest::newRow("multicast top")
            << "239.255.255.255"
            << "это групповой адрес (224.x.x.x–239.x.x.x), а не адрес устройства";
        QTest::newRow("reserved") << "240.0.0.1"
                                  << "это зарезервированный или широковещательный адрес (240.x.x.x "
                                     "и выше), а не адрес устройства";
        QTest::newRow("broadcast") << "255.255.255.255"
                                   << "это зарезервированный или широковещательный адрес "
                                      "(240.x.x.x и выше), а не адрес устройства";
    }

    void hostAddress()
    {
        QFETCH(QString, address);
        QFETCH(QString, problem);
        QCOMPARE(host_address_problem(address), problem);
        // Whatever is taken, the address field takes too, as its mask shows it.
        if (problem.isEmpty()) {
            QStringList groups = address.split('.');
            for (QString &g : groups)
                g = g.trimmed().leftJustified(3, ' ');
            const QString masked = groups.join('.');
            // exactMatch() needs the pattern to cover the whole text, so a valid address with
            // something after it would not pass.
            QVERIFY2(QRegExp(address_pattern()).exactMatch(masked), qPrintable(masked));
        }
    }

    void defaultsWithoutSettingsFile()
    {
        QVERIFY(!QFile::exists(store_file()));
        SettingsAdapter s;
        // The default keeps its leading zeros as text; host_for_connection() is what turns 001
        // into 1 for a connection.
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
        // The eleven keys that are saved. merge_command_default is not among them, although it is
        // a field of the adapter.
        const QStringList keys = {"settings/do_backup",        "settings/FTP_host",
                                  "settings/FTP_user_name",    "settings/FTP_password",
                                  "settings/FTP_connect_time", "settings/TCP_connect_time",
                                  "settings/merge_command_user", "settings/merge_default",
                                  "settings/merge_user",       "settings/show_test_log",
                                  "settings/upload_dir_path"};
        // Equal counts together with each listed key being found mean that no unlisted key was
        // saved. A new saved setting therefore has to be added to the list.
        QCOMPARE(values.keys().size(), keys.size());
        for (const QString &k : keys)
            QVERIFY2(values.contains(k), qPrintable(k));

        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(store_file()).constData(), &st), 0);
        // The mask drops the file type bits and leaves the permissions. Nobody but the owner may
        // read the file, because it holds the FTP password as a value.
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

    // Text in the file is UTF-8, as a person editing it writes it; the "\\x" escapes of
    // earlier versions read the same; what is saved reads back and stays UTF-8 text.
    void cyrillicTextInTheFile_data()
    {
        // The column holds bytes rather than a QString because the encoding in the file is what is
        // being tested.
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("written by hand in UTF-8")
            << QString("upload_dir_path=/home/инженер/Прошивки ПЛК").toUtf8();
        // The doubled backslashes are for C++ only; the file holds single ones. Each escape is one
        // UTF-16 code in hexadecimal, so \x438 is the letter и.
        QTest::newRow("escaped by an earlier version")
            << QByteArray("upload_dir_path=/home/\\x438\\x43d\\x436\\x435\\x43d\\x435\\x440/"
                          "\\x41f\\x440\\x43e\\x448\\x438\\x432\\x43a\\x438 "
                          "\\x41f\\x41b\\x41a");
    }

    void cyrillicTextInTheFile()
    {
        QFETCH(QByteArray, line);
        const QString folder = "/home/инженер/Прошивки ПЛК";
        QDir().mkpath(QFileInfo(store_file()).absolutePath());
        QFile f(store_file());
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The user name is plain UTF-8 in both rows, so the second row also shows that escapes and
        // UTF-8 text can stand in one file.
        f.write("[settings]\n" + line + "\nFTP_user_name=оператор\n");
        // Closing writes out what QFile still buffers; before that a reader could find the file
        // short or empty.
        f.close();
        QCOMPARE(settings_file_problem(), QString());
        SettingsAdapter s;
        QCOMPARE(s.upload_dir_path, folder);
        QCOMPARE(s.FTP_user_name, QString("оператор"));

        s.save_settings();
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray saved = f.readAll();
        // Three readings follow each other: the saved bytes on their own, the check for damage,
        // and new adapters on the real path. The first would reveal a wrong save that shared
        // QSettings state could hide from the last.
        QCOMPARE(saved_by_a_fresh_reader("upload_dir_path", saved), folder);
        QCOMPARE(settings_file_problem(), QString());
        QCOMPARE(SettingsAdapter().upload_dir_path, folder);
        QCOMPARE(SettingsAdapter().FTP_user_name, QString("оператор"));
    }

    // The file as saved, read by a store that has never seen it (none of Qt's caching).
    static QString saved_by_a_fresh_reader(const QString &key, const QByteArray &saved)
    {
        // A new folder gives the copy a path that QSettings has not met in this process. Qt Test
        // runs only slots without arguments, so this helper is not taken for a test.
        QTemporaryDir dir;
        QFile copy(dir.path() + "/copy.conf");
        // QVERIFY leaves with a bare return and cannot be used in a function with a result. The
        // text returned instead makes the caller's QCOMPARE fail and say why.
        if (!copy.open(QIODevice::WriteOnly) || copy.write(saved) != saved.size())
            return "(not copied)";
        copy.close();
        return settings_text(QSettings(copy.fileName(), QSettings::IniFormat)
                                 .value("settings/" + key));
    }

    // Qt's UTF-8 writer drops what lies beyond the Basic Multilingual Plane: a password with
    // such a character would change on the next save.
    void charactersBeyondTheBasicPlaneSurviveASave()
    {
        // The four escaped bytes are one character, U+1F600, which a QString holds as two UTF-16
        // units. The \x80 escape ends at "w" because that is no hexadecimal digit; a letter from a
        // to f there would be taken into it.
        const QString password = QString::fromUtf8("pass\xF0\x9F\x98\x80word инженер");
        SettingsAdapter s;
        s.FTP_password = password;
        s.save_settings();
        QFile f(store_file());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(saved_by_a_fresh_reader("FTP_password", f.readAll()), password);
    }

    void anObjectKeptTooLongPutsBackOldValues()
    {
        // Both objects read the defaults before either saves, so "kept" still has the old user
        // name when "other" has written the new one.
        SettingsAdapter kept;
        SettingsAdapter other;
        other.FTP_user_name = "changed";
        other.save_settings();
        kept.save_settings(); // every key is written, so the older view wins
        QCOMPARE(SettingsAdapter().FTP_user_name, QString("admin"));
    }

    void setDefaultTouchesOnlyConnectionFields()
    {
        // The stored values differ from the defaults, so a field that set_default() wrongly
        // changed, or wrongly left, would be seen.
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
        // The rows show the bounds: 0 to 600000 for TCP and 1000 to 600000 for FTP. A negative TCP
        // wait becomes 0, while for FTP the same -1 becomes 1000.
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
        // The log has to exist before the adapter is constructed, because the note about a
        // corrected value is looked for in it afterwards.
        global_log = std::make_unique<File_Log>(logs.path() + "/", QString());
        // Written through QSettings directly, so the out-of-range value reaches the store without
        // passing through an adapter. The second temporary object can sync it because objects for
        // the same file share their state within a process.
        QSettings().setValue("settings/" + key, stored);
        QSettings().sync();
        const SettingsAdapter s;
        QCOMPARE(key == "TCP_connect_time" ? s.TCP_connect_time : s.FTP_connect_time, read);
        QFile f(global_log->file_name());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const bool told = QString::fromUtf8(f.readAll()).contains("Настройка " + key + " = ");
        // A note is expected exactly when the value was changed. "ten seconds" converts to 0 and
        // is read as 1000, so it is noted; a TCP wait of 0 stays 0 and is not.
        QCOMPARE(told, stored.toInt() != read);
        global_log.reset();
    }

    void hostForConnection_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("host");
        QTest::newRow("default") << "169.254.241.001" << "169.254.241.1";
        // Address parsers in the style of inet_aton read a leading zero as octal, so 010 would
        // mean 8 and the connection would go to another device. Removing the zeros keeps it at 10.
        QTest::newRow("octal-looking group") << "192.168.001.010" << "192.168.1.10";
        QTest::newRow("leading zero first") << "010.000.000.009" << "10.0.0.9";
        QTest::newRow("plain") << "127.0.0.1" << "127.0.0.1";
        // Text that is not four numbers from 0 to 255 comes back unchanged, as does the 300 in the
        // next row: this function converts and does not refuse.
        QTest::newRow("not dotted quad") << "device.local" << "device.local";
        QTest::newRow("out of range") << "300.1.1.1" << "300.1.1.1";
    }

    void hostForConnection()
    {
        QFETCH(QString, address);
        QFETCH(QString, host);
        QCOMPARE(host_for_connection(address), host);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestSettings)
#include "test_settings.moc"
