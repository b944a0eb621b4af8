#pragma once

#include <QString>

// Where the per-user data folder lies. Under sudo the standard location points into /root;
// logs and backups then go to the invoking user's home instead.
QString redirected_data_path(const QString &standard_path, const QString &sudo_user,
                             const QString &organization, const QString &application);

// The program's data folder (logs, backups, scratch), made private: the standard location, or
// the invoking user's under sudo. Also sets who owns what is created there and the top folder
// below which no link is followed.
QString app_data_path();
