#pragma once

#include <QString>
#include <QVariant>

// The settings file of this user, as the store names it.
QString settings_file_name();

// A text value of the settings file as the person who wrote it meant it. The program writes
// Qt's "\x" escapes, which keep every character; a file edited by hand holds UTF-8 (a folder
// name with Cyrillic letters, say), which Qt reads byte by byte: such a value is read as UTF-8.
// Qt's own UTF-8 writer is not used: it drops characters outside the Basic Multilingual Plane.
QString settings_text(const QVariant &value);

// Missing or a regular file: a pipe or a device in its place would hold whoever opens it.
bool settings_file_may_be_opened();

// Why the settings file is not used (Russian, with what to do; empty when it is missing or
// sound): a folder, a pipe or a device in its place, no right to read it, too large, not text,
// or lines that are no settings. Its values are then the defaults.
QString settings_file_problem();

// The program's persistent settings. Each user makes a fresh object, reads or changes its
// fields, saves if it changed something, and drops it; nothing is cached between objects.
class SettingsAdapter
{
public:
    SettingsAdapter();

    // Address, user and password for this process only (the command-line tool's options):
    // every object made later reads them instead of the stored ones, and save_settings()
    // leaves the stored ones as they are. Set before any other thread reads settings.
    struct Connection
    {
        QString host;
        QString user_name;
        QString password;
        bool has_host = false;
        bool has_user_name = false;
        bool has_password = false;
    };
    static void override_connection(const Connection &connection);

    void set_default();
    void save_settings();

    const QString default_host = "169.254.241.001";
    const QString default_user_name = "admin";
    const QString default_password = "4862";
    const int default_tcp_connect_time = 5000;
    const int default_ftp_connect_time = 10000;
    // Bounds of the two waits as they are read, in milliseconds.
    static constexpr int min_ftp_connect_time = 1000;
    static constexpr int max_connect_time = 600000;

    QString FTP_host;
    QString FTP_user_name;
    QString FTP_password;
    QString merge_command_user;
    QString merge_command_default;
    QString upload_dir_path;
    bool merge_default = true;
    bool merge_user = true;
    bool show_test_log = false;
    int FTP_connect_time = 0;
    int TCP_connect_time = 0;
    bool do_backup = true;
};
