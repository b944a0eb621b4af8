/*
 * Turns parsed options into one command's run and hands back its exit status. The connection flags
 * are checked and collected first and given to SettingsAdapter before the CliSession is built,
 * because the session takes the device's address from SettingsAdapter when it needs it. A bad
 * address or password file ends with ExitUsage before a session exists, so no log or scratch
 * folder is set up for it.
 */
#include "cli_commands.h"

#include "address_validator.h"
#include "cli_session.h"
#include "settings_adapter.h"

#include <QFile>
#include <QHostAddress>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void usage_error(const QString &text)
{
    std::fprintf(stderr, "tovra-fwu: %s\nСправка: tovra-fwu --help\n", text.toUtf8().constData());
}

// The password is the first line of the file, without its line end. False with the reason,
// which never holds the password.
bool read_password(const QString &path, QString *password, QString *reason)
{
    const QByteArray name = QFile::encodeName(path);
    // A pipe (a shell's <(...)) is read like a file.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        *reason = QString("не удалось прочитать файл пароля %1: ").arg(path) +
                  (error == ENOENT   ? QString("файл не найден")
                   : error == EACCES ? QString("нет прав на чтение")
                                     : QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    struct stat st = {};
    // Opening a folder read-only succeeds and only reading from it fails, so the type is checked
    // here to give a clear reason.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        *reason = QString("не удалось прочитать файл пароля %1: это папка").arg(path);
        return false;
    }
    QFile f;
    // With AutoCloseHandle a successful open makes f the owner of fd, so the later returns need no
    // close. A failed open leaves fd with this function.
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *reason = QString("не удалось прочитать файл пароля %1").arg(path);
        return false;
    }
    QByteArray line = f.readLine(4096);
    if (f.error() != QFileDevice::NoError) {
        *reason = QString("не удалось прочитать файл пароля %1: %2").arg(path, f.errorString());
        return false;
    }
    if (line.isEmpty()) {
        *reason = QString("файл пароля %1 пуст").arg(path);
        return false;
    }
    // Takes off LF and CR in any mix, so "abc\r\n" gives "abc". Spaces are kept, as they may
    // belong to the password.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        *reason = QString("в первой строке файла пароля %1 нет пароля").arg(path);
        return false;
    }
    *password = QString::fromUtf8(line);
    return true;
}

} // namespace

int run_cli_command(const CliOptions &o)
{
    SettingsAdapter::Connection connection;
    if (o.has_host) {
        const QHostAddress address(host_for_connection(o.host));
        // A host name or an IPv6 address does not parse as IPv4 and is refused here too.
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
        QString reason;
        if (!read_password(o.password_file, &connection.password, &reason)) {
            usage_error(reason);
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
    // parse_cli lets through five commands, so the one left over is leave.
    return session.leave();
}
