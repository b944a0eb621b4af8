#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// The commands and options of tovra-fwu as data: the help is made from these tables, and the
// command line is read by them (which commands there are, which options take a value, which
// command an option belongs to). A new command is one entry in cli_commands().

struct CliOption
{
    const char *name;            // "--out"
    const char *value = nullptr; // "ПАПКА"; none for a flag
    const char *text = "";       // what it does; '\n' begins a line of its own
    const char *alias = nullptr; // another name for it: "-h"
    const char *usage = nullptr; // how the usage line shows it, when not by name and value
};

struct CliCommand
{
    const char *name;           // "install"
    const char *arguments;      // what follows the name: "ПАКЕТ", or ""
    const char *summary;        // its line in the program's list of commands
    const char *text;           // what it does; '\n' begins a line of its own
    std::vector<CliOption> own; // its options, beside the common ones
};

// Every command, in the order the help lists them.
const std::vector<CliCommand> &cli_commands();
// The options of every command.
const std::vector<CliOption> &cli_common_options();

// The command of that name; nullptr when there is none.
const CliCommand *cli_command(const QString &name);
// Whether the option (by name or alias) is followed by a value.
bool cli_option_takes_value(const QString &option);
// The commands the option is their own of; empty for a common option or an unknown one.
QStringList cli_option_commands(const QString &option);

// The help text: the program's (the commands, the common options, the exit statuses), or one
// command's (its own options, and where the common ones are).
QString cli_help(const QString &command);
