#include "cli_commands.h"

#include "address_validator.h"
#include "cli_session.h"
#include "settings_adapter.h"

#include <QFile>
#include <QHostAddress>

#include <cstdio>

namespace {

void usage_error(const QString &text)
{
    std::fprintf(stderr, "tovra-fwu: %s\nСправка: tovra-fwu --help\n", text.toUtf8().constData());
}

// The password is the first line of the file, without its line end.
bool read_password(const QString &path, QString *password)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray line = f.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromUtf8(line);
    return true;
}

} // namespace

int run_cli_command(const CliOptions &o)
{
    SettingsAdapter::Connection connection;
    if (o.has_host) {
        const QHostAddress address(host_for_connection(o.host));
        if (address.protocol() != QAbstractSocket::IPv4Protocol) {
            usage_error(QString("--host: \"%1\" не адрес IPv4").arg(o.host));
            return ExitUsage;
        }
        connection.host = o.host;
        connection.has_host = true;
    }
    if (o.has_user) {
        connection.user_name = o.user;
        connection.has_user_name = true;
    }
    if (o.has_password_file) {
        if (!read_password(o.password_file, &connection.password)) {
            usage_error(QString("не удалось прочитать файл пароля %1").arg(o.password_file));
            return ExitUsage;
        }
        connection.has_password = true;
    }
    SettingsAdapter::override_connection(connection);

    CliSession session(o);
    if (o.command == "status")
        return session.status();
    if (o.command == "backup")
        return session.backup();
    if (o.command == "install")
        return session.install();
    if (o.command == "erase")
        return session.erase();
    return session.leave();
}
