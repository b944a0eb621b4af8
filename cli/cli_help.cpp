/*
 * Keeps two constant tables, the commands with their own options and the options common to every
 * command, and turns them into help text. The same tables answer the parser's questions:
 * cli_command checks a name, cli_option_takes_value decides whether a value follows an option, and
 * cli_option_commands names the commands an option belongs to. cli_help picks between the
 * program's help and one command's, and both lay out their lists through list_line and shown_name,
 * so a table entry is shown and recognised from the same data. Nothing here changes after
 * start-up; callers get references and pointers into the tables.
 */
#include "cli_help.h"

namespace {

// Entries are filled by position, so the field order of CliCommand and CliOption matters: nullptr
// as the second field of an option makes it a flag, and --only passes nullptr for the alias just
// to reach the usage text. --out, --only and --no-backup each stand under two commands; both
// entries must agree on whether a value follows, because the parser asks by option name before it
// checks the command.
const std::vector<CliCommand> commands = {
    {"status",
     "",
     "состояние устройства по USB и в сети",
     "Показывает, сколько устройств подключено по USB, их режим (обновления ПО\n"
     "или работа), размер памяти, версию системного ПО из памяти устройства в\n"
     "режиме обновления ПО (работающее устройство в этот режим не переводится),\n"
     "и отвечает ли устройство в сети.",
     {}},
    {"backup",
     "",
     "резервная копия ПО, файлов и настроек",
     "Резервная копия: файлы и настройки по FTP, ПО по USB (устройство\n"
     "переводится в режим обновления ПО и обратно), один архив в папке копий.\n"
     "Последней строкой выводится путь архива.",
     {{"--out", "ПАПКА", "положить архив в эту папку (создаётся, если её нет)"},
      {"--files-only", nullptr, "только файлы и настройки по сети, без USB"}}},
    {"install",
     "ПАКЕТ",
     "установка пакета (.zip) или образа (.dfu, .bin)",
     "Установка пакета (.zip) или образа (.dfu, .bin) теми же шагами, что в\n"
     "программе с окном: сначала резервная копия всего устройства, затем\n"
     "выбранные части пакета.",
     {{"--only", "ЧАСТИ", "только эти части, через запятую: system, app, web,\nsettings", nullptr,
       "--only system,app,web,settings"},
      {"--no-backup", nullptr, "без резервной копии перед установкой"},
      {"--config", "keep|overwrite",
       "файлы настройки с отличиями: оставить на устройстве\n(keep) или перезаписать "
       "(overwrite); без параметра\nвопрос остаётся без ответа (код 3)"}}},
    {"erase",
     "system|app|settings ПАКЕТ",
     "стирание системного ПО, прикладного ПО или настроек",
     "Стирание системного ПО (system), прикладного ПО (app) или настроек\n"
     "(settings) образом стирания из пакета. Сама команда отвечает на вопрос о\n"
     "стирании.",
     {{"--no-backup", nullptr, "без резервной копии перед стиранием"}}},
    {"leave",
     "",
     "вывести устройство из режима обновления ПО",
     "Выводит устройство из режима обновления ПО и запускает его ПО.",
     {}},
    {"verify",
     "ПАКЕТ|КОПИЯ",
     "сравнить устройство с пакетом или резервной копией",
     "Сравнивает устройство с пакетом (.zip) или резервной копией: читает память\n"
     "устройства по USB (только чтение: ничего не стирается и не записывается;\n"
     "устройство, переведённое для этого в режим обновления ПО, возвращается в\n"
     "работу) и его файлы по FTP, и перечисляет различия: системное и прикладное ПО\n"
     "(версии и отличающиеся страницы памяти), файлы, которых нет на устройстве,\n"
     "файлы, которые есть только на устройстве, файлы с другим содержимым (оба\n"
     "размера), файлы настройки с отличающимися строками. Журнал событий устройства\n"
     "(events) не сравнивается. С --only web,settings работает только по сети, без\n"
     "USB. С --json: один объект на каждое различие (\"type\":\"difference\") и\n"
     "итог сравнения (\"type\":\"verify\").\n"
     "Код завершения 0: устройство совпадает, 5: найдены различия.",
     {{"--only", "ЧАСТИ", "только эти части, через запятую: system, app, web,\nsettings", nullptr,
       "--only system,app,web,settings"}}},
    {"history",
     "",
     "журнал работ, протокол работ одного запуска",
     "Журнал работ: каждый запуск установки, резервного копирования, стирания и выхода\n"
     "из режима обновления ПО (в окне и в tovra-fwu) оставляет запись в файле\n"
     "history.jsonl в папке данных программы: время, программа, оператор, устройство,\n"
     "версии ПО до и после, пакет и его SHA-256, резервная копия и её SHA-256, шаги\n"
     "и итог. Без параметров выводит все записи; --host АДРЕС: только записи\n"
     "устройства с этим адресом в сети; --json: каждая запись одним объектом JSON.\n"
     "Протокол работ одного запуска: tovra-fwu history --report ИД --out ФАЙЛ.\n"
     "Строка журнала, оставшаяся недописанной (запуск был прерван), пропускается с\n"
     "примечанием. Код завершения 1: журнал или запись не прочитаны, протокол не\n"
     "записан.",
     {{"--device", "СЕРИЙНЫЙ_НОМЕР", "только записи устройства с этим серийным номером USB"},
      {"--report", "ИД", "записать \"Протокол работ\" одного запуска (ИД из списка)"},
      {"--out", "ФАЙЛ", "куда записать протокол: ФАЙЛ.pdf в формате PDF, иначе HTML"}}},
};

// A name listed here must not also be in a command's own list: cli_option_takes_value would stop
// at this entry, while cli_option_commands would still tie the option to that command and
// parse_cli would refuse it with the others.
const std::vector<CliOption> common = {
    {"--host", "АДРЕС", "адрес устройства в сети (по умолчанию из настроек)"},
    {"--user", "ИМЯ", "имя пользователя FTP (по умолчанию из настроек)"},
    {"--password-file", "ФАЙЛ",
     "пароль FTP из первой строки файла, доступного только\nвладельцу (chmod 600); по "
     "умолчанию из настроек;\nв командной строке пароль не передаётся"},
    {"--json", nullptr,
     "вывод: один объект JSON в строке на каждую запись\nжурнала, шаг выполнения, вопрос и итог"},
    {"--yes", nullptr,
     "отвечать \"Да\" на вопросы о продолжении (и устройство\nв режиме обновления ПО без сети: "
     "сначала запись по USB)"},
    {"--allow-downgrade", nullptr, "разрешить установку системного ПО более ранней версии"},
    {"--allow-other-type", nullptr, "разрешить ПО для другого типа или модификации устройства"},
    {"--allow-several-devices", nullptr,
     "продолжать, когда по USB подключено несколько устройств:\nтолько работа по сети, чтение "
     "и запись по USB не выполняются"},
    {"--usb-wait", "СЕКУНДЫ",
     "сколько ждать, пока USB занят другим процессом\n(по умолчанию 60, 0: не ждать)"},
    {"--help", nullptr, "показать справку и выйти", "-h"},
    {"--version", nullptr, "показать версию и дату сборки и выйти"},
};

// The numbers are typed by hand, so a change to the exit statuses has to be repeated here and in
// the command texts that mention a code, such as those of install, verify and history.
const char *const exit_help =
    "Код завершения: 0 выполнено, 1 ошибка, 2 неверная командная строка, 3 отказ\n"
    "проверки или вопрос без ответа, 4 устройство не найдено, 5 устройство\n"
    "отличается от пакета или резервной копии (verify).\n";

// The width of the left column of a list: names, values and arguments.
constexpr int column = 24;

// A line of a list: the name in the left column, the text beside it, its further lines below
// the first.
QString list_line(const QString &left, const QString &text)
{
    // Two leading blanks and the column of 24 put the text at offset 26, on the first line and on
    // each further one.
    const QString indent(2 + column, ' ');
    // A name shorter than the column is padded: "--usb-wait СЕКУНДЫ" has 18 characters and gets 6
    // blanks. At 24 or more no gap would be left, so the text starts on the next line, as for
    // erase with its arguments (31 characters). Sizes count QString characters, not UTF-8 bytes,
    // which keeps Cyrillic names aligned.
    QString out = "  " + left;
    if (left.size() < column)
        out += QString(column - left.size(), ' ');
    else
        out += "\n" + indent;
    // Works on a copy, since the text is const; each line break in a table text is followed by the
    // indent, so the tables hold no padding of their own.
    out += QString(text).replace('\n', "\n" + indent);
    return out + "\n";
}

// The left column of an option: the alias first when there is one, then the name and its value, as
// in "-h, --help" or "--host АДРЕС".
QString shown_name(const CliOption &o)
{
    // The alias and the value may be nullptr, so each is tested before it is used.
    QString name = o.alias ? QString("%1, %2").arg(o.alias, o.name) : QString(o.name);
    if (o.value)
        name += QString(" ") + o.value;
    return name;
}

// The usage line after "Использование: ", wrapped below the command's arguments when long.
QString usage_of(const CliCommand &c)
{
    // Used for measuring only and not part of the result: cli_help writes the same words in front,
    // and the two must stay equal in length or the wrapped lines shift.
    const QString prefix = "Использование: ";
    QString usage = QString("tovra-fwu ") + c.name;
    if (*c.arguments)
        usage += QString(" ") + c.arguments;
    // Continuation lines start under the first argument: for install that is 15 characters of
    // prefix plus 18 of "tovra-fwu install ", so 33.
    const QString indent(prefix.size() + QString("tovra-fwu %1 ").arg(c.name).size(), ' ');
    // The length of the current output line, prefix included; it has to follow every addition to
    // the usage text below.
    int line = prefix.size() + usage.size();
    QStringList parts;
    // Each option is one part and is never split, so a break can only fall between brackets. The
    // usage text, where given, replaces the name and value.
    for (const CliOption &o : c.own)
        parts << QString("[%1]").arg(o.usage ? QString(o.usage) : shown_name(o));
    parts << "[ПАРАМЕТРЫ]";
    for (const QString &part : parts) {
        // The 1 is the blank before the part; a line of exactly 80 still fits. For install the
        // line starts at 38, "[--only system,app,web,settings]" brings it to 71, and
        // "[--no-backup]" would make 85, so it wraps and the count restarts at 33 + 13 = 46.
        if (line + 1 + part.size() > 80) {
            usage += "\n" + indent + part;
            line = indent.size() + part.size();
        } else {
            usage += " " + part;
            line += 1 + part.size();
        }
    }
    return usage;
}

// Builds the program's help from both tables, so a new command or common option appears without a
// change here. Only the commands' summaries are listed; their long texts and own options are left
// to the help of each command.
QString program_help()
{
    QString help = "Использование: tovra-fwu КОМАНДА [ПАРАМЕТРЫ]\n"
                   "\n"
                   "Tovra Firmware Upgrade без окна: те же резервные копии, установки и\n"
                   "стирание ПО контроллеров Tovra, ответы на вопросы задаются параметрами.\n"
                   "Журнал, папки данных и настройки общие с программой в окне.\n"
                   "\n"
                   "Команды:\n";
    for (const CliCommand &c : commands)
        help += list_line(
            *c.arguments ? QString("%1 %2").arg(c.name, c.arguments) : QString(c.name), c.summary);
    help += "\nОбщие параметры (у всех команд):\n";
    for (const CliOption &o : common)
        help += list_line(shown_name(o), o.text);
    return help + "\n" + exit_help + "\nСправка по команде: tovra-fwu КОМАНДА --help\n";
}

// An exact, case-sensitive match on the full name or alias; shortened option names are not
// recognised. Both lookups below go through it, so they agree on what counts as the same option.
bool named(const CliOption &o, const QString &option)
{
    return option == o.name || (o.alias && option == o.alias);
}

} // namespace

// The reference points at the table itself and stays valid while the program runs. The table is
// filled during start-up, so it must not be read from a static initialiser in another source file.
const std::vector<CliCommand> &cli_commands()
{
    return commands;
}

const std::vector<CliOption> &cli_common_options()
{
    return common;
}

// The pointer leads into the table and must not be deleted. An unknown or empty name gives
// nullptr, which parse_cli reports as an unknown command and cli_help takes as a request for the
// program's help.
const CliCommand *cli_command(const QString &name)
{
    for (const CliCommand &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// The first entry with that name decides, common options before the commands' own. False covers a
// flag, an unknown option and a plain word alike, so the parser has to tell those apart itself.
bool cli_option_takes_value(const QString &option)
{
    for (const CliOption &o : common)
        if (named(o, option))
            return o.value != nullptr;
    for (const CliCommand &c : commands)
        for (const CliOption &o : c.own)
            if (named(o, option))
                return o.value != nullptr;
    return false;
}

// Names come in table order, and parse_cli puts them into its message: "--no-backup" gives install
// and erase.
QStringList cli_option_commands(const QString &option)
{
    QStringList owners;
    for (const CliCommand &c : commands)
        for (const CliOption &o : c.own)
            if (named(o, option))
                owners << c.name;
    return owners;
}

QString cli_help(const QString &command)
{
    const CliCommand *c = cli_command(command);
    if (!c)
        return program_help();
    // The command is known here, so the pointer can be followed; the prefix must match the one
    // usage_of measures.
    QString help = "Использование: " + usage_of(*c) + "\n\n" + c->text + "\n";
    // Commands without own options, such as status and leave, get no empty heading.
    if (!c->own.empty()) {
        help += "\nПараметры команды:\n";
        for (const CliOption &o : c->own)
            help += list_line(shown_name(o), o.text);
    }
    return help + "\nОбщие параметры и коды завершения: tovra-fwu --help\n";
}
