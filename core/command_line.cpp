/*
 * Looks through the arguments for a help or version switch, prints the matching text with C
 * library calls only, and lets the optional exit code tell the caller whether to stop or carry on.
 */
#include "command_line.h"

#include "build_info.h"

#include <cstdio>
#include <cstring>

namespace {

const char help_text[] =
    "Использование: tovra-firmware-upgrade [--help | --version]\n"
    "\n"
    "Tovra Firmware Upgrade: установка, стирание и резервное копирование\n"
    "программного обеспечения контроллеров Tovra по USB (DFU) и по сети (FTP, HTTP).\n"
    "Программа работает в своём окне; адрес устройства, вход на FTP и время ожидания\n"
    "задаются там же (\"Меню\" -> \"Параметры\").\n"
    "\n"
    "Параметры:\n"
    "  -h, --help       показать эту справку и выйти\n"
    "  -v, --version    показать версию программы и выйти\n"
    "\n"
    "Файлы:\n"
    "  ~/.config/bervana/TovraFirmwareUpgrade.conf   настройки\n"
    "  ~/.local/share/bervana/TovraFirmwareUpgrade/  журналы (log/), копии (backup/)\n"
    "  vid_pid_configuration.txt рядом с программой  разрешённые USB-устройства\n"
    "\n"
    "Доступ к USB без sudo даёт правило udev 70-tovra-dfu.rules из пакета.\n";

// Matches the whole string: "--helpme" or "-hv" is not taken for a switch.
bool is(const char *arg, const char *a, const char *b) { return !std::strcmp(arg, a) || !std::strcmp(arg, b); }

} // namespace

std::optional<int> answer_command_line(int argc, char **argv)
{
    // Starts at 1 because argv[0] holds the program name. The first known switch wins, so "-v -h"
    // prints the version; other arguments are passed over without a message.
    for (int i = 1; i < argc; ++i) {
        if (is(argv[i], "--help", "-h")) {
            std::fputs(help_text, stdout);
            return 0;
        }
        if (is(argv[i], "--version", "-v")) {
            std::printf("Tovra Firmware Upgrade %s\nСборка: %s %s\n", app_version, build_date,
                        build_time);
            return 0;
        }
    }
    return std::nullopt;
}
