// What tovra-fwu says on a terminal names its commands and flags, never a button of the window:
// each case in which the window would have the user press one (the retry question for a device
// not in its boot loader, not on the network, a failed step; the configuration question
// answered or not; the erase and the downgrade questions; every help) run as a process against
// both stand-ins, its standard output and error searched for the window's words, and its own
// words looked for.

#include "cli_bed.h"
#include "data_paths.h"
#include "test_main.h"
#include "usb_lock.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QtTest>

using namespace cli_bed;

namespace {

// How the controller is found when the tool starts.
enum class Device
{
    None,          // not started at all (only help)
    Running,       // its application runs, on USB and on the network
    UsbGone,       // on the network only: nothing on USB
    Absent,        // neither on USB nor on the network
    UsbHeld,       // in its boot loader, USB held by another process
    WrongPassword, // running; the password file the tool is given is wrong
};

// The buttons of the window's choices: no line of the tool quotes one or answers with one.
const char *const button_words = "(Повторить|Пропустить|Отмена|Перезаписать|Редактировать)";

QStringList window_words(const QString &text)
{
    const QList<QRegularExpression> patterns = {
        QRegularExpression("кнопк|нажм|щ[её]лкн|окне выбора|диалог",
                           QRegularExpression::CaseInsensitiveOption),
        QRegularExpression(QString("['\"«]%1['\"»]").arg(button_words)),
        QRegularExpression(QString("Ответ: %1").arg(button_words)),
        QRegularExpression(QString("\"answer\":\"%1").arg(button_words)),
    };
    QStringList found;
    for (const QString &line : text.split('\n'))
        for (const QRegularExpression &p : patterns)
            if (line.contains(p)) {
                found << line;
                break;
            }
    return found;
}

} // namespace

Q_DECLARE_METATYPE(Device)

class TestCliTerminalWords : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;
    QString package;
    QString image;
    QString older;

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
        package = files.path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
        image = files.path() + "/system_32.1.1.4.dfu";
        QVERIFY(write_text(image, sc::dfuse_file(sc::flash_base, sc::system_software(1, 4, 7))));
        older = files.path() + "/system_32.1.1.1.dfu";
        QVERIFY(
            write_text(older, sc::dfuse_file(sc::flash_base, sc::system_software(1, 1, 0x100))));
        QVERIFY(write_secret(files.path() + "/wrong-password", "not-the-password\n"));
    }

    void init() { fresh(); }

    void cleanup() { clear(); }

    void noButtonOfTheWindow_data()
    {
        QTest::addColumn<Device>("device");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("said"); // lines of the tool's own, each on the output
        auto row = [](const char *name, Device device, const QStringList &args, int code,
                      const QStringList &said) {
            QTest::newRow(name) << device << args << code << said;
        };
        const QString pkg = "PACKAGE", img = "IMAGE", old = "OLDER";
        const QString retry_unanswered = "Отмена: на вопрос о повторе некому ответить.";
        for (const char *command : {"", "status", "backup", "install", "erase", "leave"}) {
            QStringList args{"--help"};
            if (*command)
                args.prepend(command);
            row(qPrintable(QString("help %1").arg(command)), Device::None, args, 0, {});
        }
        row("not in its boot loader, nobody to bring it", Device::UsbGone,
            {"install", img, "--yes", "--no-backup"}, 4,
            {"Вопрос: Устройство не в режиме обновления ПО: переведите его в режим обновления ПО "
             "и повторите команду.",
             retry_unanswered});
        row("not on the network", Device::Absent,
            {"install", pkg, "--only", "web", "--no-backup", "--host", "127.0.0.9"}, 4,
            {"Вопрос: Устройство не отвечает в сети: подключите его и повторите команду.",
             retry_unanswered});
        // Refused before the first job: nothing to retry, the command to repeat later.
        row("USB held by another process", Device::UsbHeld, {"leave", "--usb-wait", "0"}, 1,
            {QString("USB занят другим процессом (PID %1): устройство не затронуто. Повторите, "
                     "когда другой процесс завершит работу с USB.")
                 .arg(QCoreApplication::applicationPid())});
        row("FTP login refused", Device::WrongPassword,
            {"backup", "--files-only", "--password-file", "WRONG"}, 1,
            {retry_unanswered});
        row("configuration kept", Device::Running,
            {"install", pkg, "--only", "web", "--yes", "--no-backup", "--config", "keep"}, 0,
            {"Ответ: оставить файл устройства (--config keep)"});
        row("configuration overwritten", Device::Running,
            {"install", pkg, "--only", "web", "--yes", "--no-backup", "--config", "overwrite"}, 0,
            {"Ответ: заменить его файлом пакета (--config overwrite)"});
        row("configuration overwritten, --json", Device::Running,
            {"install", pkg, "--only", "web", "--yes", "--no-backup", "--config", "overwrite",
             "--json"},
            0, {});
        row("configuration unanswered", Device::Running,
            {"install", pkg, "--only", "web", "--yes", "--no-backup"}, 3,
            {"Выполнение остановлено: на вопрос некому ответить. Ответ на него задаётся "
             "параметром --config keep|overwrite."});
        row("erase", Device::Running, {"erase", "app", pkg, "--no-backup"}, 0, {"Ответ: Да"});
        row("downgrade unanswered", Device::Running, {"install", old, "--yes", "--no-backup"}, 3,
            {"Выполнение остановлено: на вопрос некому ответить. Ответ на него задаётся "
             "параметром --allow-downgrade."});
    }

    void noButtonOfTheWindow()
    {
        QFETCH(Device, device);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QStringList, said);
        args.replaceInStrings(QRegularExpression("^PACKAGE$"), package);
        args.replaceInStrings(QRegularExpression("^IMAGE$"), image);
        args.replaceInStrings(QRegularExpression("^OLDER$"), older);
        args.replaceInStrings(QRegularExpression("^WRONG$"), files.path() + "/wrong-password");
        std::unique_ptr<UsbLock> other;
        switch (device) {
        case Device::None:
        case Device::Absent:
            break;
        case Device::Running:
        case Device::WrongPassword:
            QVERIFY(controller->start(&usb));
            break;
        case Device::UsbGone:
            QVERIFY(controller->start(&usb));
            usb.remove(*controller->usb);
            break;
        case Device::UsbHeld:
            usb.add(usbsim::stm32f4(flash_size / 1024));
            other = std::make_unique<UsbLock>(data + "/usb.lock");
            QVERIFY(other->tryLock());
            break;
        }

        const Run r = fwu(args);
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        const QStringList found = window_words(r.out + "\n" + r.err);
        QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
        for (const QString &line : said)
            QVERIFY2(r.lines().contains(line), qPrintable(line + "\n--- not in:\n" + r.out));
        // No one is said to have cancelled what the tool stopped itself.
        if (device != Device::None)
            QVERIFY2(!r.out.contains("отменено пользовател") &&
                         !r.out.contains("операции пользователем"),
                     qPrintable(r.out));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliTerminalWords)

#include "test_cli_terminal_words.moc"
