// tovra-fwu's command line: its help, and lines it refuses before doing anything (exit 2).

#include "cli_run.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

using namespace cli_bed;

// Runs the built tovra-fwu as a child process and checks its exit code, standard output and
// standard error for help requests, refused command lines and unusable settings files. Qt Test
// calls each _data slot first to fill a table, then runs the slot of the same name once per row.
// initTestCase must succeed before that: it fills the temporary folder with the faulty password
// files that the refused rows name by path. The documentation test takes the help texts as its
// reference and searches the manual page and the README in the source tree for what they list.
class TestCliCommandLine : public QObject
{
    Q_OBJECT

    QTemporaryDir files;

    QString file(const char *name) const { return files.path() + "/" + name; }

    // False if the file cannot be opened or takes fewer bytes than given. An existing file is
    // truncated. The QFile closes on return, so a caller may change the mode straight afterwards.
    static bool write_file(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }

    // Mode 0600 keeps the check for access by other users out of the way, so that the row meets
    // the fault in the content. A plain write_file would leave the mode to the umask.
    static bool write_secret(const QString &path, const QByteArray &bytes)
    {
        return write_file(path, bytes) &&
               QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }

    // As root the file would be read whatever its mode: the tool runs without the
    // capabilities that pass over it.
    static Run fwu_without_file_access(const QStringList &args)
    {
        // For an ordinary user mode 0 is enough to stop the read, so the tool is started directly.
        if (::geteuid() != 0)
            return fwu(args, 30000);
        QProcess p;
        p.setProcessEnvironment(fwu_environment());
        // On exec, root's capabilities are limited by the bounding set, so the tool starts without
        // the two that ignore file modes, and mode 0 then holds for root too. The "--" ends
        // setpriv's own options; what follows is the tool and its arguments.
        p.start("setpriv", QStringList{"--bounding-set=-dac_override,-dac_read_search", "--",
                                       TOVRA_FWU} +
                               args);
        return finish_fwu(p, 30000);
    }

    static QString read_source(const char *name)
    {
        // A file that cannot be opened gives the same empty string as an empty one, so the caller
        // must check for emptiness before searching the text.
        QFile f(QString(TOVRA_SOURCE_DIR "/") + name);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // The options a help lists, in order: the lines that begin with one.
    static QStringList option_lines(const QString &help)
    {
        QStringList out;
        // Exactly two spaces must precede the dash, so deeper indented continuation lines do not
        // match. The capture stops at the first character that is not a lower-case letter or dash:
        // "  --out ПАПКА" gives "--out". The first alternative keeps "-h, --help" as one entry.
        const QRegularExpression option("^  (-h, --help|--[a-z-]+)");
        for (const QString &line : help.split('\n')) {
            const QRegularExpressionMatch m = option.match(line);
            if (m.hasMatch())
                out << m.captured(1);
        }
        return out;
    }

    // A settings file of this kind in a configuration folder of its own.
    QString config_with(const QString &kind)
    {
        const QString config = files.path() + "/config-" + kind;
        const QString name = config + "/bervana/TovraFirmwareUpgrade.conf";
        // Creates the parent folders but not the settings file itself, so that each kind below can
        // put something different at that path.
        QDir().mkpath(QFileInfo(name).path());
        if (kind == "folder") {
            QDir().mkpath(name);
        } else if (kind == "pipe") {
            ::mkfifo(QFile::encodeName(name).constData(), 0600);
        } else if (kind == "random") {
            QByteArray bytes;
            // A fixed seed makes the same bytes on each run, so a failure can be repeated. The
            // unsigned 32-bit product wraps by definition, and the top byte is taken because the
            // low bits of such a generator repeat after short periods.
            quint32 x = 20260331;
            for (int i = 0; i < 3000; ++i) {
                x = x * 1664525u + 1013904223u;
                bytes += char(x >> 24);
            }
            write_file(name, bytes);
        } else if (kind == "words") {
            write_file(name, "[settings]\nFTP_host=10.0.0.5\nthis is no setting\n");
        }
        // The folder is returned, not the file: the caller passes it as XDG_CONFIG_HOME, below
        // which the tool looks for bervana/TovraFirmwareUpgrade.conf.
        return config;
    }

private slots:
    // Runs once before the other tests; a failure here keeps them from running on missing files.
    void initTestCase()
    {
        QVERIFY(files.isValid());
        // Password files as their owner keeps them, each with its own fault.
        QVERIFY(write_secret(file("empty"), ""));
        // The password stands on the second line: the tool must report the empty first line and
        // not go on to the next.
        QVERIFY(write_secret(file("first-line-empty"), "\nSecret-99\n"));
        QVERIFY(write_file(file("unreadable"), "Secret-99\n"));
        // The mode is taken away after the content is written; the other order would make the
        // write fail for an ordinary user.
        QCOMPARE(::chmod(QFile::encodeName(file("unreadable")).constData(), 0), 0);
        QVERIFY(QDir().mkpath(file("folder")));
        // No process ever writes to this pipe, so a plain blocking open for reading would wait for
        // good. The tool has to find out what kind of file it is before it reads.
        QCOMPARE(::mkfifo(QFile::encodeName(file("pipe")).constData(), 0600), 0);
        // Here the kind must be judged by the link's target, while the message names the link.
        QVERIFY(QFile::link(file("pipe"), file("link-to-pipe")));
        // 100 MB of one line, sparse: only its size is looked at.
        QFile huge(file("huge"));
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(100 * 1024 * 1024));
        huge.close();
        // 5001 bytes with the newline: far below the 65536 allowed for the file but above the 1024
        // allowed for the password, so the limit on the line is the one that refuses it.
        QVERIFY(write_secret(file("long-line"), QByteArray(5000, 'x') + "\n"));
        // The constructor with a count is needed: a string literal of zero bytes would be taken as
        // empty.
        QVERIFY(write_secret(file("zeros"), QByteArray(64, '\0')));
        // The bytes 0xFF and 0xFE cannot occur in UTF-8, and 0x01 is a control character. The
        // readable start lets refused() check that no part of such a file is echoed.
        QVERIFY(write_secret(file("binary"), QByteArray("Secret-99\xff\xfe\x01\n")));
        // A bare carriage return inside the first line, followed by an FTP command word. The whole
        // file must be refused as not text, not cut at the carriage return and used.
        QVERIFY(write_secret(file("carriage-return"), QByteArray("Secret-99\rQUIT\n")));
        // Sound ones, but others may read or change them.
        for (const int mode : {0640, 0644, 0660, 0602}) {
            // Four octal digits padded with zeros: 0640, which is 416 in decimal, gives
            // "mode-0640". refused_data() spells these names out and cuts the expected rights from
            // them, so both places must change together.
            const QString name = file(qPrintable(QString("mode-%1").arg(mode, 4, 8, QChar('0'))));
            QVERIFY(write_file(name, "Secret-99\n"));
            // chmod sets exactly these bits; the umask applies when a file is created and could
            // have removed some of them.
            QCOMPARE(::chmod(QFile::encodeName(name).constData(), mode_t(mode)), 0);
        }
        // The rights that count are those of the target, 0644, not those of the link itself.
        QVERIFY(QFile::link(file("mode-0644"), file("link-to-0644")));
    }

    // The program's help lists the commands and the common options, --version among them;
    // each command's help lists its own options only and points to the common ones.
    void help_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("usage");
        QTest::addColumn<QStringList>("own"); // the options it lists, each on a line of its own
        // The order matters: help() compares this list with the lines of the help one by one.
        const QStringList common = {"--host",
                                    "--user",
                                    "--password-file",
                                    "--json",
                                    "--yes",
                                    "--allow-downgrade",
                                    "--allow-other-type",
                                    "--allow-several-devices",
                                    "--usb-wait",
                                    "-h, --help",
                                    "--version"};
        QTest::newRow("program") << QStringList{"--help"}
                                 << "Использование: tovra-fwu КОМАНДА [ПАРАМЕТРЫ]" << common;
        QTest::newRow("-h") << QStringList{"-h"} << "Использование: tovra-fwu КОМАНДА" << common;
        QTest::newRow("status") << QStringList{"status", "--help"}
                                << "Использование: tovra-fwu status" << QStringList{};
        QTest::newRow("backup") << QStringList{"backup", "--help"}
                                << "Использование: tovra-fwu backup [--out ПАПКА] [--files-only]"
                                << QStringList{"--out", "--files-only"};
        // The option stands before the command here and must still give the help of install, not
        // the program's.
        QTest::newRow("install") << QStringList{"--help", "install"}
                                 << "Использование: tovra-fwu install ПАКЕТ"
                                 << QStringList{"--only", "--no-backup", "--config"};
        QTest::newRow("erase") << QStringList{"erase", "--help"}
                               << "Использование: tovra-fwu erase system|app|settings ПАКЕТ"
                               << QStringList{"--no-backup"};
        QTest::newRow("leave") << QStringList{"leave", "-h"} << "Использование: tovra-fwu leave"
                               << QStringList{};
        QTest::newRow("verify") << QStringList{"verify", "--help"}
                                << "Использование: tovra-fwu verify ПАКЕТ|КОПИЯ"
                                << QStringList{"--only"};
    }

    void help()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, usage);
        QFETCH(QStringList, own);
        const Run r = fwu(args, 30000);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.startsWith(usage), qPrintable(r.out));
        QVERIFY(r.err.isEmpty());
        // Whole lists are compared, so an option that is missing, added or moved fails the row, as
        // does a common option repeated in a command's help.
        QCOMPARE(option_lines(r.out), own);
        // --version is listed by the program's help alone, so it tells the two kinds of rows apart
        // without another column.
        const bool program = own.contains("--version");
        if (program) {
            QVERIFY(r.out.contains("Код завершения: 0 выполнено, 1 ошибка"));
            // The line break, the two spaces and the space after the name tie the match to an
            // entry of the command list; the same word inside a description does not count.
            for (const char *command : {"status", "backup", "install", "erase", "leave"})
                QVERIFY2(r.out.contains(QRegularExpression(QString("\\n  %1 ").arg(command))),
                         command);
        } else {
            QVERIFY2(r.out.contains("Общие параметры и коды завершения: tovra-fwu --help"),
                     qPrintable(r.out));
        }
        // Its texts name the commands and options, not the window's buttons.
        QVERIFY2(!r.out.contains("кнопк") && !r.out.contains("окне выбора"), qPrintable(r.out));
    }

    // The manual page and the README name every command and every option the help lists, and
    // the manual, like the help, names no button of the window.
    void docsInStepWithHelp()
    {
        const Run program = fwu({"--help"}, 30000);
        QCOMPARE(program.code, 0);
        QStringList commands;
        bool in_commands = false;
        // Reads the block between the line "Команды:" and the next empty line. A third space marks
        // a continuation line, which is skipped; otherwise the first word is the command, so "
        // status ..." gives "status".
        for (const QString &line : program.out.split('\n')) {
            if (line == "Команды:")
                in_commands = true;
            else if (line.isEmpty())
                in_commands = false;
            else if (in_commands && line.startsWith("  ") && line[2] != ' ')
                commands << line.mid(2).section(' ', 0, 0);
        }
        // Guards the loop below: if the heading were reworded, the list would stay empty and the
        // loop would pass without checking a command.
        QVERIFY(commands.size() >= 5);
        const QString man = read_source("packaging/tovra-fwu.1");
        const QString readme = read_source("cli/README.md");
        QVERIFY(!man.isEmpty() && !readme.isEmpty());
        QVERIFY2(!man.contains("кнопк"), "the manual names a button");
        QStringList options = option_lines(program.out);
        for (const QString &command : commands) {
            QVERIFY2(man.contains(".B tovra-fwu " + command), qPrintable(command));
            QVERIFY2(readme.contains("tovra-fwu " + command), qPrintable(command));
            const Run help = fwu({command, "--help"}, 30000);
            QCOMPARE(help.code, 0);
            // Options shared by commands, such as --no-backup, come in more than once; they are
            // merely looked up again.
            options += option_lines(help.out);
        }
        for (QString option : options) {
            // Takes the part after the last ", ", so "-h, --help" becomes "--help"; an option
            // without that separator stays whole.
            option = option.section(", ", -1); // "-h, --help"
            // The manual's source writes each dash as "\-", so "--out" is looked up as "\-\-out".
            // replace() changes the string it is called on, hence the copy: the README check needs
            // the plain spelling.
            QVERIFY2(man.contains(QString(option).replace("-", "\\-")), qPrintable(option));
            QVERIFY2(readme.contains(option), qPrintable(option));
        }
    }

    void refused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("without_file_access");
        // Spares the rows the third column, which is true just for the password file of mode 0.
        auto row = [](const char *name, const QStringList &args, const QString &error,
                      bool without_file_access = false) {
            QTest::newRow(name) << args << error << without_file_access;
        };
        row("no command", {}, "не указана команда");
        row("unknown command", {"flash"}, "неизвестная команда \"flash\"");
        row("unknown option", {"status", "--force"}, "неизвестный параметр --force");
        // With the separate and the "=" form alike, the message must point to --password-file and
        // must not repeat the password, which refused() checks.
        row("password on the line", {"backup", "--password", "Secret-99"}, "--password-file ФАЙЛ");
        row("password= on the line", {"backup", "--password=Secret-99"}, "--password-file ФАЙЛ");
        row("value missing", {"backup", "--out"}, "параметру --out нужно значение");
        row("empty value", {"backup", "--out="}, "параметру --out нужно значение");
        row("empty user", {"status", "--user", ""}, "параметру --user нужно значение");
        // An option that exists but belongs elsewhere gets a message naming its command, unlike
        // the unknown --force above.
        row("option of another command", {"status", "--files-only"},
            "параметр --files-only относится к команде backup");
        row("option of two other commands", {"backup", "--no-backup"},
            "параметр --no-backup относится к командам install и erase");
        row("option with its value, of another command", {"leave", "--config=keep"},
            "параметр --config относится к команде install");
        row("install without package", {"install"}, "команде install нужен один пакет");
        // The list is split at the comma: "system" is valid, and the message must name "boot"
        // alone.
        row("unknown part", {"install", "p.zip", "--only", "system,boot"},
            "неизвестная часть \"boot\"");
        row("config answer", {"install", "p.zip", "--config", "merge"},
            "--config: keep или overwrite");
        row("erase what", {"erase", "all", "p.zip"}, "команде erase нужны часть");
        row("verify without package", {"verify"}, "команде verify нужен один пакет");
        row("verify of two", {"verify", "a.zip", "b.zip"}, "команде verify нужен один пакет");
        row("verify unknown part", {"verify", "p.zip", "--only", "web,www"},
            "неизвестная часть \"www\"");
        row("verify with config", {"verify", "p.zip", "--config", "keep"},
            "--config относится к команде install");
        row("only for backup", {"backup", "--only", "web"}, "--only относится к командам");
        row("history with an argument", {"history", "all"}, "команда history не принимает аргументов");
        row("report without a file", {"history", "--report", "20270103-100000-0001"},
            "--report: укажите файл протокола: --out ФАЙЛ");
        row("history filter of another command", {"backup", "--device", "3276387E3436"},
            "параметр --device относится к команде history");
        row("both history filters", {"history", "--device", "S1", "--host", "127.0.0.3"},
            "history: укажите --device или --host, не оба");
        row("bad host", {"status", "--host", "ftp.example;rm"}, "не адрес IPv4");
        // Covers the unspecified address, network 0, broadcast, multicast, an octet above 255, too
        // few and too many parts, and an empty one. "0", "1.2.3" and "0x7f.0.0.1" matter because
        // inet_aton() accepts such short and hexadecimal forms.
        for (const char *host : {"0", "0.0.0.0", "0.1.2.3", "255.255.255.255", "224.0.0.1",
                                 "1.2.3.256", "1.2.3", "1.2.3.4.5", "0x7f.0.0.1", "1..2.3"})
            row(qPrintable(QString("host %1").arg(host)), {"backup", "--host", host},
                QString("--host: \"%1\" не адрес IPv4 устройства").arg(host));
        const QString not_regular = ": это не обычный файл (канал, устройство или сокет)";
        row("password file is a pipe", {"backup", "--password-file", file("pipe")},
            "не удалось прочитать файл пароля " + file("pipe") + not_regular);
        row("password file is a link to a pipe",
            {"backup", "--password-file", file("link-to-pipe")},
            "не удалось прочитать файл пароля " + file("link-to-pipe") + not_regular);
        row("password file is /dev/zero", {"backup", "--password-file", "/dev/zero"},
            "не удалось прочитать файл пароля /dev/zero" + not_regular);
        row("password file of 100 MB", {"backup", "--password-file", file("huge")},
            "файл пароля " + file("huge") + " слишком большой (больше 65536 байт)");
        row("password line of 5000 bytes", {"backup", "--password-file", file("long-line")},
            "пароль в файле " + file("long-line") + " длиннее 1024 байт");
        for (const char *name : {"zeros", "binary", "carriage-return"})
            row(qPrintable(QString("password file %1").arg(name)),
                {"backup", "--password-file", file(name)},
                "файл пароля " + file(name) + " не текстовый");
        row("password file missing", {"status", "--password-file", "/nonexistent/pw"},
            "не удалось прочитать файл пароля /nonexistent/pw: файл не найден");
        row("password file is a folder", {"status", "--password-file", file("folder")},
            "не удалось прочитать файл пароля " + file("folder") + ": это папка");
        row("password file empty", {"status", "--password-file", file("empty")},
            "файл пароля " + file("empty") + " пуст");
        row("password file, first line empty",
            {"status", "--password-file", file("first-line-empty")},
            "в первой строке файла пароля " + file("first-line-empty") + " нет пароля");
        // Also covers the "=" form of the option. The last argument sends the row through
        // fwu_without_file_access(), without which root would read the file despite its mode.
        row("password file unreadable", {"status", "--password-file=" + file("unreadable")},
            "не удалось прочитать файл пароля " + file("unreadable") + ": нет прав на чтение",
            true);
        // mid(5) drops "mode-", leaving the rights the message must show, such as "0640". Giving
        // both values to one arg() call fills them in a single pass, so a "%" in the path cannot
        // be taken for a placeholder.
        for (const char *name : {"mode-0640", "mode-0644", "mode-0660", "mode-0602"})
            row(qPrintable(QString("password file of %1").arg(name)),
                {"backup", "--password-file", file(name)},
                QString("файл пароля %1 доступен другим пользователям (права %2)")
                    .arg(file(name), QString(name).mid(5)));
        // Another owner's (root's; as root, its own) that everyone may read.
        row("password file of another owner, everyone may read it",
            {"backup", "--password-file", "/etc/passwd"},
            "файл пароля /etc/passwd доступен другим пользователям (права 0644)");
        row("link to a password file others may read",
            {"backup", "--password-file", file("link-to-0644")},
            "файл пароля " + file("link-to-0644") + " доступен другим пользователям (права 0644)");
    }

    void refused()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        QFETCH(bool, without_file_access);
        // A tool held by a pipe is killed after 30 s: code -1, not 2.
        const Run r = without_file_access ? fwu_without_file_access(args) : fwu(args, 30000);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(error), qPrintable(r.err));
        QVERIFY2(r.err.contains("Справка: tovra-fwu --help"), qPrintable(r.err));
        // Several rows carry this password in their arguments or files; neither stream may show
        // it, even when the message quotes the faulty input.
        QVERIFY(!r.err.contains("Secret-99") && !r.out.contains("Secret-99"));
        // A refusal goes to standard error alone, so whoever reads the output gets nothing to
        // mistake for a result.
        QVERIFY(r.out.isEmpty());
    }

    // A settings file that is not one stops the tool with its reason before anything is done,
    // whatever the command.
    void unusableSettingsFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        // Just the end of the path, since the folder before it is temporary; the messages are
        // searched for it, not compared whole.
        const QString name = "/bervana/TovraFirmwareUpgrade.conf";
        QTest::newRow("random bytes") << "random" << name + " повреждён: это не текст.";
        QTest::newRow("no settings")
            << "words" << name + " повреждён: строка 3 не является записью настроек.";
        // This message is worded differently and is matched by its beginning, before any path.
        QTest::newRow("folder") << "folder"
                                << "На месте файла настроек ";
        QTest::newRow("pipe") << "pipe"
                              << name + " не читается: это не обычный файл (канал, устройство или "
                                        "сокет).";
    }

    void unusableSettingsFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        const QString config = config_with(kind);
        QProcess p;
        QProcessEnvironment env = fwu_environment();
        // Set after fwu_environment() so that it replaces any value from there, and before the
        // start, since a running process keeps the environment it was given.
        env.insert("XDG_CONFIG_HOME", config);
        p.setProcessEnvironment(env);
        // The command line itself is valid, which leaves the settings file as the reason to
        // refuse. The loopback address keeps the tool on this machine should it go on to connect.
        p.start(TOVRA_FWU, {"backup", "--files-only", "--host", "127.0.0.9"});
        const Run r = finish_fwu(p, 30000);
        // A tool that hung on opening the pipe would be killed at the time limit and give -1, so
        // this also proves that it did not wait.
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(error), qPrintable(r.err));
        QVERIFY2(r.err.contains("Исправьте или удалите его"), qPrintable(r.err));
        QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
        // Nothing was made in its place.
        QCOMPARE(QFileInfo(config + "/bervana/TovraFirmwareUpgrade.conf").isDir(),
                 kind == "folder");
    }
};

// The .moc include that follows must stay after the class: moc's code for a Q_OBJECT class defined
// in a .cpp needs the full definition, and without it the program does not link.
TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliCommandLine)

#include "test_cli_command_line.moc"
