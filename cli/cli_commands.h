#pragma once

#include "cli_options.h"

// Runs the command of a sound command line; returns the exit status.
int run_cli_command(const CliOptions &options);
