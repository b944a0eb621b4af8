#include "build_info.h"
#include "cli_commands.h"
#include "cli_help.h"
#include "cli_history.h"
#include "cli_options.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTextCodec>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace {

void drop_signal(int) {}

} // namespace

int main(int argc, char *argv[])
{
    // A reader of the output that goes away (`| head`) must not end the tool in the middle of a
    // write: what it would have read is dropped. A handler rather than SIG_IGN, so that the
    // programs started from here get the default back.
    struct sigaction pipe_action = {};
    pipe_action.sa_handler = drop_signal;
    sigemptyset(&pipe_action.sa_mask);
    ::sigaction(SIGPIPE, &pipe_action, nullptr);
    // Logs, backups and what is downloaded from the device are the user's alone.
    ::umask(077);
    QCoreApplication::setOrganizationName("bervana");
    QCoreApplication::setApplicationName("TovraFirmwareUpgrade");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // A report's PDF is laid out with Qt's fonts, which need a GUI application: one without a
    // display.
    std::unique_ptr<QCoreApplication> app;
    if (history_needs_gui(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }

    const CliParse parsed = parse_cli(app->arguments().mid(1));
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "tovra-fwu: %s\nСправка: tovra-fwu --help\n",
                     parsed.error.toUtf8().constData());
        return ExitUsage;
    }
    if (parsed.options.help) {
        std::fputs(cli_help(parsed.options.command).toUtf8().constData(), stdout);
        return ExitDone;
    }
    if (parsed.options.version) {
        std::printf("tovra-fwu %s\nСборка: %s %s\n", app_version, build_date, build_time);
        return ExitDone;
    }
    return run_cli_command(parsed.options);
}
