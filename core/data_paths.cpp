#include "data_paths.h"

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
