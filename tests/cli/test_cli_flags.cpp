// tovra-fwu's flags against both stand-ins: the progress bar on a terminal, the answer to
// another device type, the FTP user, the configuration answer, the erase commands.

#include "cli_bed.h"
#include "data_paths.h"
#include "settings_fixture.h"
#include "test_main.h"
#include "usb_lock.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace cli_bed;

namespace {

// A pseudo-terminal for the tool's standard error: what it writes there, as a terminal shows it.
class Terminal
{
public:
    Terminal()
    {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0)
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Terminal()
    {
        for (int fd : {master, slave})
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return master >= 0 && slave >= 0; }
    QString name() const { return QString::fromLocal8Bit(::ttyname(slave)); }
    void drain()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            seen.append(buffer, int(n));
    }

    QByteArray seen;

private:
    int master = -1;
    int slave = -1;
};

// Runs the tool with standard error on the terminal, which is read while it runs (a full
// terminal buffer would stop the tool).
Run fwu_on_terminal(Terminal &terminal, const QStringList &args)
{
    QProcess p;
    p.setStandardErrorFile(terminal.name());
    start_fwu(p, args);
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < 120000) {
        p.waitForFinished(50);
        terminal.drain();
    }
    Run r = finish_fwu(p, 1000);
    terminal.drain();
    r.err = QString::fromUtf8(terminal.seen);
    return r;
}

QByteArray ff(uint32_t length) { return QByteArray(int(length), char(0xFF)); }

} // namespace

class TestCliFlags : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;
    QString package;

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
        package = files.path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
    }

    void init() { fresh(); }

    void cleanup() { clear(); }

    // The bar is drawn on standard error only when it is a terminal and the output is not
    // JSON; it is cleared before the tool's own lines and at the end.
    void progressBar_data()
    {
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<bool>("json");
        QTest::newRow("terminal") << true << false;
        QTest::newRow("terminal, --json") << true << true;
        QTest::newRow("pipe") << false << false;
    }

    void progressBar()
    {
        QFETCH(bool, terminal);
        QFETCH(bool, json);
        QVERIFY(controller->start(&usb));
        QStringList args{"backup", "--out", files.path() + "/bar"};
        if (json)
            args << "--json";
        Terminal tty;
        QVERIFY(tty.ok());
        const Run r = terminal ? fwu_on_terminal(tty, args) : fwu(args);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY2(!r.out.contains('\033') && !r.out.contains('\r'), qPrintable(r.out));
        if (json) {
            QString error;
            QVERIFY(!of_type(r.objects(&error), "progress").isEmpty());
            QVERIFY2(error.isEmpty(), qPrintable(error));
        } else {
            QVERIFY(r.lines().contains("Загрузка завершена."));
        }
        if (!terminal || json) {
            QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
            return;
        }
        static const QRegularExpression bar("\r\033\\[K[^\r\n]+ \\[#*\\.*\\]");
        QVERIFY2(r.err.contains(bar), qPrintable(r.err));
        // A bar that was filled, and the last one cleared away.
        QVERIFY2(r.err.contains(QString(30, '#') + "]"), qPrintable(r.err));
        QVERIFY2(r.err.endsWith("\r\033[K"), qPrintable(r.err));
    }

    // System software of another device type: the question it raises is answered only by
    // --allow-other-type. A type the catalog does not know is refused before the device, flag
    // or not.
    void otherDeviceType_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("allow");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("line");
        const QString question = "Вопрос: Несоответствие типа устройства (в системном ПО: Tovra "
                                 "IO-140, 140; в устройстве: Tovra PLC-32, 32), продолжить?";
        QTest::newRow("another type") << 140 << false << 3 << question;
        QTest::newRow("another type, allowed") << 140 << true << 0 << question;
        QTest::newRow("unknown type, allowed")
            << 77 << true << 3
            << "Файл system_77.dfu предназначен для устройства неизвестного типа: 77 (нет в "
               "ConfigurationData/controllers_dfu.xml).";
    }

    void otherDeviceType()
    {
        QFETCH(int, type);
        QFETCH(bool, allow);
        QFETCH(int, code);
        QFETCH(QString, line);
        QVERIFY(controller->start(&usb));
        const QString image = files.path() + QString("/system_%1.dfu").arg(type);
        const QByteArray software = sc::system_software(1, 3, 0x77, uint8_t(type));
        QVERIFY(write_text(image, sc::dfuse_file(sc::flash_base, software)));
        const QByteArray flash_before = controller->flash();

        QStringList args{"install", image, "--yes", "--no-backup"};
        if (allow)
            args << "--allow-other-type";
        const Run r = fwu(args);
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        QVERIFY2(r.lines().contains(line), qPrintable(r.out));
        if (code == 0) {
            QVERIFY(r.lines().contains("Ответ: Да"));
            QCOMPARE(controller->flash(),
                     software + ff(sc::system_area_length - uint32_t(software.size())) +
                         flash_before.mid(int(sc::system_area_length)));
        } else {
            QCOMPARE(controller->flash(), flash_before);
        }
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 5000);
    }

    // --user logs in under that name for this run only: the stored settings stay as they were.
    void ftpUser_data()
    {
        QTest::addColumn<QStringList>("user");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("login");
        QTest::newRow("--user service") << QStringList{"--user", "service"} << 0 << "USER service";
        QTest::newRow("stored user") << QStringList{} << 1 << "USER admin";
    }

    void ftpUser()
    {
        QFETCH(QStringList, user);
        QFETCH(int, code);
        QFETCH(QString, login);
        QVERIFY(controller->start(nullptr, device_address, {"--user", "service"}));
        const QByteArray settings_before = read_text(settings_file()).toUtf8();
        const QString out = files.path() + "/user-" + QString::number(code);

        const Run r = fwu(QStringList{"backup", "--files-only", "--out", out} + user);
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        const QStringList ftp = controller->net->ftpLog();
        QVERIFY2(ftp.contains(login), qPrintable(ftp.join('\n')));
        QCOMPARE(zips_in(out).size(), code == 0 ? 1 : 0);
        QCOMPARE(read_text(settings_file()).toUtf8(), settings_before);
    }

    // The configuration file that differs: kept on the device, or replaced by the package's;
    // the rest of the web interface is written either way.
    void configAnswer_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("keep") << "keep" << "Ответ: оставить файл устройства (--config keep)"
                              << false;
        QTest::newRow("overwrite")
            << "overwrite" << "Ответ: заменить его файлом пакета (--config overwrite)" << true;
    }

    void configAnswer()
    {
        QFETCH(QString, config);
        QFETCH(QString, answer);
        QFETCH(bool, replaced);
        QVERIFY(controller->start(&usb));
        const Files before = read_tree(controller->net->root());
        const Files pkg = as_files(sc::package());
        QVERIFY(before["network.cfg"] != pkg["resources/network.cfg"]);

        const Run r =
            fwu({"install", package, "--only", "web", "--yes", "--no-backup", "--config", config});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const QStringList lines = r.lines();
        const int asked = lines.indexOf("Вопрос: Файлы настройки network.cfg имеют отличия.");
        QVERIFY2(asked >= 0, qPrintable(r.out));
        QCOMPARE(lines.value(asked + 1), answer);

        const Files after = read_tree(controller->net->root());
        QCOMPARE(after["network.cfg"],
                 replaced ? pkg["resources/network.cfg"] : before["network.cfg"]);
        QCOMPARE(after["modbus_mappings.cfg"], pkg["resources/modbus_mappings.cfg"]);
        QCOMPARE(after["www/index.html"], pkg["resources/www/index.html"]);
        QCOMPARE(after["settings1.bin"], before["settings1.bin"]); // not asked for
    }

    // The erase commands write the package's erase image over their own area only; the
    // question of the erase is answered by the command itself.
    void erase_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<uint>("start");
        QTest::addColumn<uint>("length");
        QTest::addColumn<QString>("question");
        QTest::addColumn<bool>("runs"); // starts its software again after the erase
        QTest::newRow("system") << "system" << uint(sc::flash_base) << uint(sc::system_area_length)
                                << "Вопрос: Вы стираете системное ПО, продолжить?" << false;
        QTest::newRow("settings") << "settings" << uint(sc::settings_start)
                                  << uint(sc::settings_length)
                                  << "Вопрос: Вы стираете прикладное ПО, продолжить?" << true;
    }

    void erase()
    {
        QFETCH(QString, what);
        QFETCH(uint, start);
        QFETCH(uint, length);
        QFETCH(QString, question);
        QFETCH(bool, runs);
        QVERIFY(controller->start(&usb));
        const QByteArray flash_before = controller->flash();
        const Files device_before = read_tree(controller->net->root());

        const Run r = fwu({"erase", what, package, "--no-backup"});
        const QStringList lines = r.lines();
        const int asked = lines.indexOf(question);
        QVERIFY2(asked >= 0, qPrintable(r.out));
        QCOMPARE(lines.value(asked + 1), QString("Ответ: Да"));
        const int from = int(start - sc::flash_base);
        const QByteArray flash = controller->flash();
        QCOMPARE(flash.mid(from, int(length)), ff(length));
        QCOMPARE(flash.left(from), flash_before.left(from));
        QCOMPARE(flash.mid(from + int(length)), flash_before.mid(from + int(length)));
        QCOMPARE(read_tree(controller->net->root()), device_before);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(lines.contains("Системное ПО стёрто: устройство осталось в режиме обновления ПО."),
                 !runs);
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(),
                                  runs ? usbsim::Mode::Application : usbsim::Mode::Bootloader, 5000);
    }

    // Input that cannot be used is refused with its own line before anything else is done: no
    // wait for USB held by another process, no FTP login, nothing on the device. A pipe in place
    // of a file the tool reads, a settings file that is none, an address no device has: exit 2
    // at once, the reason on standard error (a tool held by a pipe is killed after 30 s: -1).
    void badInputChangesNothing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("usb_held");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("settings_broken");
        const QString dir = files.path();
        const QString not_regular = ": это не обычный файл (канал, устройство или сокет)";
        QTest::newRow("params.json is a pipe")
            << QStringList{"install", dir + "/raw/image.bin", "--yes", "--no-backup"}
            << "tovra-fwu: файл " + dir + "/raw/params.json не может быть прочитан" + not_regular
            << true << 2 << false;
        QTest::newRow("password file is a pipe")
            << QStringList{"backup", "--password-file", dir + "/pipe"}
            << "tovra-fwu: не удалось прочитать файл пароля " + dir + "/pipe" + not_regular << true
            << 2 << false;
        QTest::newRow("password file is a device")
            << QStringList{"backup", "--files-only", "--password-file", "/dev/zero"}
            << "tovra-fwu: не удалось прочитать файл пароля /dev/zero" + not_regular << false << 2
            << false;
        QTest::newRow("--host 0") << QStringList{"backup", "--host", "0"}
                                  << "tovra-fwu: --host: \"0\" не адрес IPv4 устройства: нужны "
                                     "четыре числа от 0 до 255 через точку, например 192.168.1.10"
                                  << true << 2 << false;
        QTest::newRow("settings file of random bytes")
            << QStringList{"backup"}
            << "tovra-fwu: Файл настроек " + settings_file() +
                   " повреждён: это не текст. Исправьте или удалите его: без него действуют "
                   "настройки по умолчанию."
            << true << 2 << true;
        QTest::newRow("package missing")
            << QStringList{"install", dir + "/missing.zip"}
            << "Файл не найден: " + dir + "/missing.zip" << true << 1 << false;
        QTest::newRow("package is a folder")
            << QStringList{"install", dir + "/folder.zip"}
            << "Файл не найден: " + dir + "/folder.zip" << true << 1 << false;
        QTest::newRow("neither package nor image")
            << QStringList{"install", dir + "/notes.txt"} << "Выбран неверный формат файла." << true
            << 1 << false;
        QTest::newRow("erase from an image")
            << QStringList{"erase", "system", dir + "/image.dfu"}
            << "Для стирания нужен пакет (.zip)." << true << 1 << false;
        QTest::newRow("backup into a file")
            << QStringList{"backup", "--out", dir + "/notes.txt"}
            << "Не удалось создать папку для резервной копии: " + dir +
                   "/notes.txt: на месте папки (или одной из папок над ней) находится файл"
            << true << 1 << false;
        QTest::newRow("files-only backup into a file")
            << QStringList{"backup", "--files-only", "--out", dir + "/notes.txt"}
            << "Не удалось создать папку для резервной копии: " + dir +
                   "/notes.txt: на месте папки (или одной из папок над ней) находится файл"
            << false << 1 << false;
        QTest::newRow("package that is no zip")
            << QStringList{"install", dir + "/broken.zip"}
            << "Ошибка чтения архива: " + dir + "/broken.zip" << false << 1 << false;
    }

    void badInputChangesNothing()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, line);
        QFETCH(bool, usb_held);
        QFETCH(int, code);
        QFETCH(bool, settings_broken);
        QVERIFY(QDir().mkpath(files.path() + "/folder.zip"));
        QVERIFY(QDir().mkpath(files.path() + "/raw"));
        QVERIFY(write_text(files.path() + "/raw/image.bin", sc::system_software(1, 3, 0x77, 32)));
        for (const QString &pipe : {files.path() + "/raw/params.json", files.path() + "/pipe"})
            QVERIFY(QFileInfo(pipe).exists() ||
                    ::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
        if (settings_broken)
            QVERIFY(write_text(settings_file(), QByteArray("\x00\x9f\xff settings\n", 13)));
        QVERIFY(write_text(files.path() + "/notes.txt", "notes\n"));
        QVERIFY(write_text(files.path() + "/broken.zip", "not a zip archive\n"));
        QVERIFY(write_text(files.path() + "/image.dfu",
                           sc::erase_file(sc::flash_base, sc::system_area_length)));
        QVERIFY(controller->start(&usb));
        const QByteArray flash_before = controller->flash();
        const Files device_before = read_tree(controller->net->root());
        controller->usb->clearRequests();
        UsbLock other(data + "/usb.lock");
        if (usb_held)
            QVERIFY(other.tryLock());

        const Run r = fwu(args, 30000);
        if (settings_broken) {
            // The next tests' settings are written anew, not over what is left of these.
            QFile::remove(settings_file());
            use_settings();
        }
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        if (code == 2)
            QVERIFY2(r.err.split('\n').contains(line) && r.out.isEmpty(),
                     qPrintable(r.out + r.err));
        else
            QVERIFY2(r.lines().contains(line), qPrintable(r.out));
        QVERIFY2(!r.out.contains("USB занят"), qPrintable(r.out));
        QVERIFY2(controller->net->ftpLog().isEmpty(),
                 qPrintable(controller->net->ftpLog().join('\n')));
        for (const usbsim::LoggedRequest &req : controller->usb->requests())
            QVERIFY2((req.setup.bmRequestType & 0x60) != 0x20, usbsim::describe(req).c_str());
        QCOMPARE(controller->flash(), flash_before);
        QCOMPARE(read_tree(controller->net->root()), device_before);
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Application);
        QVERIFY(zips_in(data + "/backup").isEmpty());
    }

    // A folder that exists keeps its mode, owner and group after a backup into it, whether
    // --out names it or it is one of the data folders (XDG_DATA_HOME): the tool makes private
    // only what it creates (the archive, a missing folder, its log and scratch folders).
    void foldersKeepTheirRights_data()
    {
        QTest::addColumn<QString>("named_by");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("other_owner"); // owned by another user: only root can make it
        for (const char *by : {"--out", "data"})
            for (const int mode : {0755, 02775, 01777, 0750})
                QTest::newRow(qPrintable(QString("%1 %2").arg(by).arg(mode, 4, 8, QChar('0'))))
                    << QString(by) << mode << false;
        QTest::newRow("--out 0755 of another user (root)") << "--out" << 0755 << true;
        QTest::newRow("data 2775 of another user (root)") << "data" << 02775 << true;
    }

    void foldersKeepTheirRights()
    {
        QFETCH(QString, named_by);
        QFETCH(int, mode);
        QFETCH(bool, other_owner);
        QVERIFY(controller->start(nullptr));
        QTemporaryDir root;
        const bool out = named_by == "--out";
        const QString xdg = root.path() + "/xdg";
        const QString own_data = xdg + "/bervana/TovraFirmwareUpgrade";
        // The folders that exist before the run, outermost first.
        const QStringList existing =
            out ? QStringList{root.path() + "/shared", root.path() + "/shared/backups"}
                : QStringList{xdg, xdg + "/bervana", own_data, own_data + "/backup"};
        struct Rights
        {
            int mode;
            uint uid, gid;
        };
        QList<Rights> before;
        for (const QString &folder : existing) {
            const QByteArray name = QFile::encodeName(folder);
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chmod(name.constData(), mode_t(mode)), 0);
            // Only root can (a mapped root in a user namespace cannot either).
            if (other_owner && ::chown(name.constData(), 65534, 65534) != 0)
                QSKIP("no folder of another user can be made here: not root");
            struct stat st;
            QCOMPARE(::lstat(name.constData(), &st), 0);
            before << Rights{int(st.st_mode & 07777), st.st_uid, st.st_gid};
        }
        const QString backups = existing.last();
        QProcess p;
        QProcessEnvironment env = fwu_environment();
        QStringList args{"backup", "--files-only"};
        if (out)
            args << "--out" << backups;
        else
            env.insert("XDG_DATA_HOME", xdg);
        p.setProcessEnvironment(env);
        p.start(TOVRA_FWU, args);
        const Run r = finish_fwu(p);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));

        for (int i = 0; i < existing.size(); ++i) {
            struct stat st;
            QCOMPARE(::lstat(QFile::encodeName(existing[i]).constData(), &st), 0);
            const QString what = existing[i] + QString(": mode %1, %2:%3")
                                                   .arg(st.st_mode & 07777, 4, 8, QChar('0'))
                                                   .arg(st.st_uid)
                                                   .arg(st.st_gid);
            QVERIFY2(int(st.st_mode & 07777) == before[i].mode, qPrintable(what));
            QVERIFY2(st.st_uid == before[i].uid && st.st_gid == before[i].gid, qPrintable(what));
        }
        const QStringList archives = zips_in(backups);
        QCOMPARE(archives.size(), 1);
        auto mode_of = [](const QString &path) {
            struct stat st;
            return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777)
                                                                          : -1;
        };
        QCOMPARE(mode_of(archives[0]), 0600);
        if (!out)
            QCOMPARE(mode_of(own_data + "/log"), 0700);
    }

    // Ctrl+C during an installation: the write that runs is finished (no half-written flash),
    // nothing after it is done, and the device is sent back to its application.
    void interruptFinishesTheCurrentStep()
    {
        controller->slow = true;
        QVERIFY(controller->start(&usb));
        const QByteArray flash_before = controller->flash();
        const Files device_before = read_tree(controller->net->root());

        QProcess p;
        start_fwu(p, {"install", package, "--yes", "--config", "overwrite", "--no-backup"});
        QVERIFY(p.waitForStarted());
        QByteArray out;
        QElapsedTimer t;
        t.start();
        // The answer to the comparison of the system software: its write starts now.
        while (!out.contains("Ответ: Да") && p.state() == QProcess::Running &&
               t.elapsed() < 60000) {
            p.waitForReadyRead(100);
            out += p.readAllStandardOutput();
        }
        QVERIFY2(out.contains("Ответ: Да"), out.constData());
        QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
        const Run r = finish_fwu(p, 120000, out);
        QVERIFY2(r.code == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.lines().contains("Прервано: текущий шаг будет завершён, дальше в устройство "
                                    "ничего не записывается. Повторное прерывание завершит "
                                    "программу сразу."),
                 qPrintable(r.out));
        // The last line names what was not installed, never the plain success.
        QCOMPARE(r.lines().last(), QString("Выполнение прервано: не установлено: прикладное ПО, "
                                           "Web интерфейс, настройки."));
        QVERIFY2(!r.lines().contains("Загрузка завершена."), qPrintable(r.out));

        // The system software whole; the application, the files, the settings as they were.
        const QByteArray system = sc::package_system_software();
        const QByteArray flash = controller->flash();
        QCOMPARE(flash.left(system.size()), system);
        QCOMPARE(flash.mid(system.size(), int(sc::system_area_length) - system.size()),
                 ff(sc::system_area_length - uint32_t(system.size())));
        QCOMPARE(flash.mid(int(sc::system_area_length)),
                 flash_before.mid(int(sc::system_area_length)));
        QCOMPARE(read_tree(controller->net->root()), device_before);
        QVERIFY(controller->net->ftpLog().filter("STOR").isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 10000);
    }

    // A reader of the output that goes away (`tovra-fwu install ... | sed '/.../q'`) does not
    // stop the installation halfway: it runs to its end, its lines in the log file.
    void outputReaderGone()
    {
        QDir(data + "/log").removeRecursively();
        controller->slow = true;
        QVERIFY(controller->start(&usb));
        const QByteArray flash_before = controller->flash();

        // The reader leaves at the answer that starts the write of the system software.
        QProcess p;
        p.setProcessEnvironment(fwu_environment());
        p.start("/bin/bash",
                {"-c", "\"$0\" \"$@\" | sed -n '/^Ответ: Да$/q'; exit ${PIPESTATUS[0]}",
                 TOVRA_FWU, "install", package, "--yes", "--config", "overwrite", "--no-backup"});
        const Run r = finish_fwu(p, 120000);
        QVERIFY2(r.code == 0, qPrintable(QString::number(r.code) + r.err));
        QCOMPARE(controller->flash(), sc::flash_with_package_software(flash_before));
        const Files pkg = as_files(sc::package());
        QCOMPARE(read_tree(controller->net->root())["network.cfg"], pkg["resources/network.cfg"]);
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 10000);
        QVERIFY(all_logs(data).contains("Загрузка завершена."));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliFlags)

#include "test_cli_flags.moc"
