#pragma once

#include "cli_options.h"

#include <QString>

// tovra-fwu history: the service history listed, or one run's "Протокол работ" written.
int run_history_command(const CliOptions &options);
// Whether the command line asks for a report: its PDF needs a QGuiApplication.
bool history_needs_gui(int argc, char **argv);
