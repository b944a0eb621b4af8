#pragma once

// The settings store as its tests see it: the file, a set of values unlike the defaults, and
// what is stored under each key.

#include "settings_adapter.h"

#include <QFile>
#include <QMap>
#include <QSettings>
#include <QString>

namespace settings_fixture {

// Settings that point the program at the network stand-in at host (its user and password, short
// waits, a backup before each installation), stored as the user's own.
inline void store_stand_in_settings(const QString &host)
{
    SettingsAdapter s;
    s.FTP_host = host;
    s.FTP_user_name = "admin";
    s.FTP_password = "4862";
    s.TCP_connect_time = 5000;
    s.FTP_connect_time = 3000;
    s.do_backup = true;
    s.save_settings();
}

inline QString store_file()
{
    return QSettings().fileName();
}

inline void store_custom_values()
{
    SettingsAdapter s;
    s.do_backup = false;
    s.FTP_host = "10.001.002.003";
    s.FTP_user_name = "service";
    s.FTP_password = "s3cret";
    s.FTP_connect_time = 1234;
    s.TCP_connect_time = 4321;
    s.merge_command_user = "meld \"$LOCAL\"";
    s.merge_default = false;
    s.merge_user = false;
    s.show_test_log = true;
    s.upload_dir_path = "/srv/firmware";
    s.save_settings();
}

inline QMap<QString, QString> stored_values()
{
    QSettings store;
    QMap<QString, QString> values;
    for (const QString &key : store.allKeys())
        values[key] = store.value(key).toString();
    return values;
}

} // namespace settings_fixture
