#include "data_paths.h"

#include "private_files.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

QString redirected_data_path(const QString &standard_path, const QString &sudo_user,
                             const QString &organization, const QString &application)
{
    if (!standard_path.startsWith("/root") || sudo_user.isEmpty())
        return standard_path;
    const QString base = "/home/" + sudo_user + "/.local/share";
    if (!organization.isEmpty() && !application.isEmpty())
        return base + "/" + organization + "/" + application;
    if (!application.isEmpty())
        return base + "/" + application;
    return base;
}

QString app_data_path()
{
    const QString standard = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString sudo_user = qEnvironmentVariable("SUDO_USER");
    const QString path = redirected_data_path(standard, sudo_user,
                                              QCoreApplication::organizationName(),
                                              QCoreApplication::applicationName());
    set_data_owner(data_owner_for(::geteuid(), sudo_user, qEnvironmentVariable("SUDO_UID"),
                                  qEnvironmentVariable("SUDO_GID")));
    // In the user's home everything from ".local" down is the user's to change; otherwise the
    // folder of the organization and below.
    set_data_top(path != standard ? "/home/" + sudo_user + "/.local" : QFileInfo(path).path());
    // A link here is reported by the users of the folders (the log writer first).
    make_private_folder(path);
    return path;
}
