#pragma once

#include <QString>
#include <QStringList>

// Exit statuses of tovra-fwu.
enum CliExit
{
    ExitDone = 0,
    ExitFailed = 1,
    ExitUsage = 2,
    ExitRefused = 3, // refused by a check, or a question without an answer
    ExitNoDevice = 4,
    ExitDifferent = 5, // verify: the device differs from the package or backup
};

// What the command line asks for.
struct CliOptions
{
    QString command; // status, backup, install, erase, leave, verify, history; empty with --help alone
    QStringList arguments;
    bool help = false;
    bool version = false;

    QString host;
    QString user;
    QString password_file;
    bool has_host = false;
    bool has_user = false;
    bool has_password_file = false;

    bool json = false;
    bool yes = false;
    bool allow_downgrade = false;
    bool allow_other_type = false;
    bool allow_several_devices = false;
    int usb_wait_s = 60; // how long to wait for another process's use of USB
    bool has_usb_wait = false; // given on the command line

    // backup
    QString out_dir;
    bool files_only = false;
    // install, verify
    QStringList only;
    bool no_backup = false;
    QString config; // keep, overwrite or empty (asked, so unanswered)
    // history: the filter by USB serial number (and host), the record to report (into out_dir)
    QString device;
    QString report;
};

struct CliParse
{
    CliOptions options;
    QString error; // empty when the line is sound
};

// Reads the arguments after the program's name.
CliParse parse_cli(const QStringList &arguments);
