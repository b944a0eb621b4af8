#pragma once

#include <optional>

// The program takes no settings on its command line; it only answers --help and --version,
// before any window or display is needed. Returns the exit code when it answered, otherwise
// nothing (and the arguments go on to Qt).
std::optional<int> answer_command_line(int argc, char **argv);
