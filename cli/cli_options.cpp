/*
 * Turns the argument list into CliOptions or an error text. One pass over the arguments splits
 * "--name=value", asks the help tables whether a value follows, and stores each option; the first
 * plain word becomes the command and later ones its arguments. Only after the pass, when the
 * command is known, are the options matched against it and the number of arguments checked, so
 * options may come before the command. The options are meant for use only when no error is set.
 */
#include "cli_options.h"

#include "cli_help.h"

namespace {

// The parts --only accepts. The erase check at the end has its own shorter list, without web.
const QStringList components = {"system", "app", "web", "settings"};

// "к команде backup", "к командам install и erase".
QString to_commands(const QStringList &names)
{
    // The list must not be empty, since last() needs an element; the caller checks that. Three
    // names would read "a, b и c".
    if (names.size() == 1)
        return "к команде " + names[0];
    return "к командам " + names.mid(0, names.size() - 1).join(", ") + " и " + names.last();
}

} // namespace

CliParse parse_cli(const QStringList &arguments)
{
    CliParse out;
    CliOptions &o = out.options;
    QStringList given; // the options on the line, each by its name
    for (int i = 0; i < arguments.size(); ++i) {
        QString arg = arguments[i];
        QString value;
        bool has_value = false;
        // Only the first '=' splits, so "--out=a=b" gives the value "a=b". Words without the
        // leading "--" stay whole, which keeps a path containing '=' intact.
        if (arg.startsWith("--") && arg.contains('=')) {
            value = arg.mid(arg.indexOf('=') + 1);
            arg = arg.left(arg.indexOf('='));
            has_value = true;
        }
        // Tested before the general handling so that the user gets the reason and the replacement
        // instead of "unknown option". The message leaves out the value that was given.
        if (arg == "--password" || arg.startsWith("--password=")) {
            out.error = "пароль в командной строке не принимается (его видно в списке "
                        "процессов): --password-file ФАЙЛ";
            return out;
        }
        // The table decides here, but the chain below stores the value: a new option with a value
        // needs an entry there and a branch here, or it would be accepted and dropped. A repeated
        // option keeps the last value.
        if (cli_option_takes_value(arg)) {
            given << arg;
            if (!has_value) {
                if (i + 1 >= arguments.size()) {
                    out.error = QString("параметру %1 нужно значение").arg(arg);
                    return out;
                }
                // Moves the index on, so the loop does not see the value as an argument of its
                // own. It is taken as it stands, even when it starts with a dash.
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
                // A folder for backup, but the report's file name for history.
                o.out_dir = value;
            } else if (arg == "--device") {
                o.device = value;
            } else if (arg == "--report") {
                o.report = value;
            } else if (arg == "--only") {
                // Empty pieces are skipped, so "system,,app" gives two parts and "," gives none,
                // which is refused below.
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
                // toInt yields 0 both for "0" and for text it can't convert, such as "5s", so the
                // flag has to be checked; 0 itself is valid and means no waiting.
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
        // Tests has_value and not the value, so "--json=" is refused as well.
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
            // "-h" was matched earlier, and a lone "-" is let through as a plain word.
            out.error = QString("неизвестный параметр %1").arg(arg);
            return out;
        } else if (o.command.isEmpty()) {
            // An unknown command stops the parse at once, so o.command is either empty or a name
            // from the table.
            if (!cli_command(arg)) {
                out.error = QString("неизвестная команда \"%1\"").arg(arg);
                return out;
            }
            o.command = arg;
        } else {
            o.arguments << arg;
        }
        // Commands and arguments stay out of this list; options with a value were added above,
        // before their continue.
        if (arg.startsWith("--"))
            given << arg;
    }
    // Returns before the checks of completeness, so "install --help" works without a package.
    if (o.help || o.version)
        return out;
    if (o.command.isEmpty()) {
        out.error = "не указана команда";
        return out;
    }
    // Options that belong to another command are a mistake, not something to ignore.
    for (const QString &option : given) {
        // Empty for common options, which fit every command. For install with --out the owners are
        // backup and history, and the message names both.
        const QStringList owners = cli_option_commands(option);
        if (!owners.isEmpty() && !owners.contains(o.command)) {
            out.error = QString("параметр %1 относится %2").arg(option, to_commands(owners));
            return out;
        }
    }
    const bool backup = o.command == "backup";
    const bool install = o.command == "install";
    const bool history = o.command == "history";
    // At most one message is set, by the first condition that holds. For history this leaves
    // either --report with --out, or a listing with at most one of --device and --host, which
    // run_history_command relies on. For erase the size is tested before arguments[0] is read, so
    // the index is valid.
    if (history && !o.report.isEmpty() && o.out_dir.isEmpty())
        out.error = "--report: укажите файл протокола: --out ФАЙЛ";
    else if (history && !o.out_dir.isEmpty() && o.report.isEmpty())
        out.error = "--out относится к --report";
    else if (history && !o.report.isEmpty() && (!o.device.isEmpty() || o.has_host))
        out.error = "--report выбирает запись по ИД: --device и --host с ним не нужны";
    else if (history && !o.device.isEmpty() && o.has_host)
        out.error = "history: укажите --device или --host, не оба";
    else if ((o.command == "status" || backup || o.command == "leave" || history) &&
             !o.arguments.isEmpty())
        out.error = QString("команда %1 не принимает аргументов").arg(o.command);
    else if (install && o.arguments.size() != 1)
        out.error = "команде install нужен один пакет";
    else if (o.command == "verify" && o.arguments.size() != 1)
        out.error = "команде verify нужен один пакет или одна резервная копия";
    else if (o.command == "erase" &&
             (o.arguments.size() != 2 ||
              !QStringList{"system", "app", "settings"}.contains(o.arguments[0])))
        out.error = "команде erase нужны часть (system, app или settings) и пакет";
    return out;
}
