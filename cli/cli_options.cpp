#include "cli_options.h"

#include <QSet>

namespace {

const QStringList commands = {"status", "backup", "install", "erase", "leave"};
const QStringList components = {"system", "app", "web", "settings"};

const char *const common_help =
    "Общие параметры:\n"
    "  --host АДРЕС            адрес устройства в сети (по умолчанию из настроек)\n"
    "  --user ИМЯ              имя пользователя FTP (по умолчанию из настроек)\n"
    "  --password-file ФАЙЛ    пароль FTP из первой строки файла (по умолчанию из\n"
    "                          настроек); в командной строке пароль не передаётся\n"
    "  --json                  вывод: один объект JSON в строке на каждую запись\n"
    "                          журнала, шаг выполнения, вопрос и итог\n"
    "  --yes                   отвечать \"Да\" на вопросы о продолжении (и устройство\n"
    "                          в режиме обновления ПО без сети: сначала запись по USB)\n"
    "  --allow-downgrade       разрешить установку системного ПО более ранней версии\n"
    "  --allow-other-type      разрешить ПО для другого типа или модификации устройства\n"
    "  --allow-several-devices продолжать, когда по USB подключено несколько устройств:\n"
    "                          только работа по сети, чтение и запись по USB не выполняются\n"
    "  --usb-wait СЕКУНДЫ      сколько ждать, пока USB занят другим процессом\n"
    "                          (по умолчанию 60, 0: не ждать)\n"
    "  -h, --help              показать справку и выйти\n";

const char *const exit_help =
    "Код завершения: 0 выполнено, 1 ошибка, 2 неверная командная строка, 3 отказ\n"
    "проверки или вопрос без ответа, 4 устройство не найдено.\n";

QString program_help()
{
    return QString("Использование: tovra-fwu КОМАНДА [ПАРАМЕТРЫ]\n"
                   "\n"
                   "Tovra Firmware Upgrade без окна: те же резервные копии, установки и\n"
                   "стирание ПО контроллеров Tovra, ответы на вопросы задаются параметрами.\n"
                   "Журнал, папки данных и настройки общие с программой в окне.\n"
                   "\n"
                   "Команды:\n"
                   "  status                  состояние устройства по USB и в сети\n"
                   "  backup                  резервная копия ПО, файлов и настроек\n"
                   "  install ПАКЕТ           установка пакета (.zip) или образа (.dfu, .bin)\n"
                   "  erase ЧТО ПАКЕТ         стирание: system, app или settings\n"
                   "  leave                   вывести устройство из режима обновления ПО\n"
                   "\n") +
           common_help + "\n" + exit_help +
           "\nСправка по команде: tovra-fwu КОМАНДА --help\n";
}

} // namespace

QString cli_help(const QString &command)
{
    QString usage;
    QString what;
    if (command == "status") {
        usage = "tovra-fwu status [ПАРАМЕТРЫ]";
        what = "Показывает, сколько устройств подключено по USB, их режим (обновления ПО\n"
               "или работа), размер памяти, версию системного ПО из памяти устройства в\n"
               "режиме обновления ПО (работающее устройство в этот режим не переводится),\n"
               "и отвечает ли устройство в сети.\n";
    } else if (command == "backup") {
        usage = "tovra-fwu backup [--out ПАПКА] [--files-only] [ПАРАМЕТРЫ]";
        what = "Резервная копия, как кнопка \"Считать из устройства\": файлы и настройки по\n"
               "FTP, ПО по USB, архив в папке копий. Печатает путь архива.\n"
               "  --out ПАПКА     положить архив в эту папку\n"
               "  --files-only    только файлы и настройки по сети, без USB\n";
    } else if (command == "install") {
        usage = "tovra-fwu install ПАКЕТ [--only system,app,web,settings] [--no-backup]\n"
                "                 [--config keep|overwrite] [ПАРАМЕТРЫ]";
        what = "Установка пакета (.zip) или образа (.dfu, .bin), как кнопка \"Загрузить в\n"
               "устройство\".\n"
               "  --only СПИСОК        только эти части: system, app, web, settings\n"
               "  --no-backup          без резервной копии перед установкой\n"
               "  --config keep|overwrite  файлы настройки с отличиями: оставить на\n"
               "                       устройстве или перезаписать (без параметра вопрос\n"
               "                       остаётся без ответа)\n";
    } else if (command == "erase") {
        usage = "tovra-fwu erase system|app|settings ПАКЕТ [--no-backup] [ПАРАМЕТРЫ]";
        what = "Стирание системного ПО, прикладного ПО или настроек образом стирания из\n"
               "пакета, как кнопки стирания в окне выбора параметров загрузки.\n"
               "  --no-backup     без резервной копии перед стиранием\n";
    } else if (command == "leave") {
        usage = "tovra-fwu leave [ПАРАМЕТРЫ]";
        what = "Выводит устройство из режима обновления ПО и запускает его ПО.\n";
    } else {
        return program_help();
    }
    return "Использование: " + usage + "\n\n" + what + "\n" + common_help + "\n" + exit_help;
}

CliParse parse_cli(const QStringList &arguments)
{
    CliParse out;
    CliOptions &o = out.options;
    const QSet<QString> with_value = {"--host", "--user", "--password-file", "--out", "--only",
                                      "--config", "--usb-wait"};
    for (int i = 0; i < arguments.size(); ++i) {
        QString arg = arguments[i];
        QString value;
        bool has_value = false;
        if (arg.startsWith("--") && arg.contains('=')) {
            value = arg.mid(arg.indexOf('=') + 1);
            arg = arg.left(arg.indexOf('='));
            has_value = true;
        }
        if (arg == "--password" || arg.startsWith("--password=")) {
            out.error = "пароль в командной строке не принимается (его видно в списке "
                        "процессов): --password-file ФАЙЛ";
            return out;
        }
        if (with_value.contains(arg)) {
            if (!has_value) {
                if (i + 1 >= arguments.size()) {
                    out.error = QString("параметру %1 нужно значение").arg(arg);
                    return out;
                }
                value = arguments[++i];
            }
            // An empty value would quietly mean the default (or no user at all).
            if (value.isEmpty()) {
                out.error = QString("параметру %1 нужно значение").arg(arg);
                return out;
            }
            if (arg == "--host") {
                o.host = value;
                o.has_host = true;
            } else if (arg == "--user") {
                o.user = value;
                o.has_user = true;
            } else if (arg == "--password-file") {
                o.password_file = value;
                o.has_password_file = true;
            } else if (arg == "--out") {
                o.out_dir = value;
            } else if (arg == "--only") {
                o.only = value.split(',', Qt::SkipEmptyParts);
                for (const QString &part : o.only)
                    if (!components.contains(part)) {
                        out.error = QString("--only: неизвестная часть \"%1\" (system, app, web, "
                                            "settings)")
                                        .arg(part);
                        return out;
                    }
                if (o.only.isEmpty()) {
                    out.error = "--only: не указано ни одной части";
                    return out;
                }
            } else if (arg == "--usb-wait") {
                bool number = false;
                o.usb_wait_s = value.toInt(&number);
                if (!number || o.usb_wait_s < 0) {
                    out.error = "--usb-wait: число секунд";
                    return out;
                }
                o.has_usb_wait = true;
            } else if (arg == "--config") {
                if (value != "keep" && value != "overwrite") {
                    out.error = "--config: keep или overwrite";
                    return out;
                }
                o.config = value;
            }
            continue;
        }
        if (has_value) {
            out.error = QString("параметр %1 не принимает значения").arg(arg);
            return out;
        }
        if (arg == "-h" || arg == "--help")
            o.help = true;
        else if (arg == "--version")
            o.version = true;
        else if (arg == "--json")
            o.json = true;
        else if (arg == "--yes")
            o.yes = true;
        else if (arg == "--allow-downgrade")
            o.allow_downgrade = true;
        else if (arg == "--allow-other-type")
            o.allow_other_type = true;
        else if (arg == "--allow-several-devices")
            o.allow_several_devices = true;
        else if (arg == "--files-only")
            o.files_only = true;
        else if (arg == "--no-backup")
            o.no_backup = true;
        else if (arg.startsWith('-') && arg != "-") {
            out.error = QString("неизвестный параметр %1").arg(arg);
            return out;
        } else if (o.command.isEmpty()) {
            if (!commands.contains(arg)) {
                out.error = QString("неизвестная команда \"%1\"").arg(arg);
                return out;
            }
            o.command = arg;
        } else {
            o.arguments << arg;
        }
    }
    if (o.help || o.version)
        return out;
    if (o.command.isEmpty()) {
        out.error = "не указана команда";
        return out;
    }
    // Options that belong to another command are a mistake, not something to ignore.
    const bool backup = o.command == "backup";
    const bool install = o.command == "install";
    if ((!o.out_dir.isEmpty() || o.files_only) && !backup)
        out.error = "--out и --files-only относятся к команде backup";
    else if ((!o.only.isEmpty() || !o.config.isEmpty()) && !install)
        out.error = "--only и --config относятся к команде install";
    else if (o.no_backup && !install && o.command != "erase")
        out.error = "--no-backup относится к командам install и erase";
    else if ((o.command == "status" || backup || o.command == "leave") && !o.arguments.isEmpty())
        out.error = QString("команда %1 не принимает аргументов").arg(o.command);
    else if (install && o.arguments.size() != 1)
        out.error = "команде install нужен один пакет";
    else if (o.command == "erase" &&
             (o.arguments.size() != 2 ||
              !QStringList{"system", "app", "settings"}.contains(o.arguments[0])))
        out.error = "команде erase нужны часть (system, app или settings) и пакет";
    return out;
}
