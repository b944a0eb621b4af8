#include "cli_commands.h"

#include "address_validator.h"
#include "cli_history.h"
#include "cli_session.h"
#include "input_file.h"
#include "plan_check.h"
#include "settings_adapter.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void usage_error(const QString &text)
{
    std::fprintf(stderr, "tovra-fwu: %s\nСправка: tovra-fwu --help\n", text.toUtf8().constData());
}

// Bounds of a password file: a password is a short line of text.
constexpr qint64 password_file_limit = 64 * 1024;
constexpr int password_limit = 1024;

// Why a password file others may read or change is not used, as ssh does not use such a key;
// empty when only its owner may. A file of the user's own must be theirs alone (chmod 600 mends
// it); one another user owns (an administrator's, kept for a group) must at least be closed to
// everyone else. Judged by the file read, a link's target.
QString password_file_exposed(const QString &path, const InputFile &file)
{
    const bool own = file.owner == unsigned(::geteuid());
    if ((file.mode & (own ? 077u : 007u)) == 0)
        return QString();
    const QString mode = QString("%1").arg(file.mode & 0777u, 4, 8, QChar('0'));
    if (own)
        return QString("файл пароля %1 доступен другим пользователям (права %2): пароль из него "
                       "может прочитать или подменить не только владелец, поэтому файл не "
                       "используется. Сделайте его доступным только владельцу: chmod 600 %1")
            .arg(path, mode);
    return QString("файл пароля %1 доступен другим пользователям (права %2): его может прочитать "
                   "или подменить любой пользователь, поэтому файл не используется. Закрыть доступ "
                   "для остальных может владелец файла (uid %3): chmod o= %1")
        .arg(path, mode)
        .arg(file.owner);
}

// The password is the first line of the file, without its line end. Only a regular file is
// read (a pipe or a device in its place would hold the tool or send whatever it yields). False
// with the reason, which never holds the password.
bool read_password(const QString &path, QString *password, QString *reason)
{
    const InputFile file = read_input_file(path, password_file_limit);
    if (file.problem == InputFileProblem::TooLarge) {
        *reason = QString("файл пароля %1 слишком большой (больше %2 байт): в нём должна быть "
                          "одна строка с паролем")
                      .arg(path)
                      .arg(password_file_limit);
        return false;
    }
    if (!file.ok()) {
        *reason = QString("не удалось прочитать файл пароля %1: %2")
                      .arg(path, input_file_problem_text(file, password_file_limit));
        return false;
    }
    if (const QString exposed = password_file_exposed(path, file); !exposed.isEmpty()) {
        *reason = exposed;
        return false;
    }
    if (file.bytes.isEmpty()) {
        *reason = QString("файл пароля %1 пуст").arg(path);
        return false;
    }
    const int end = file.bytes.indexOf('\n');
    QByteArray line = end < 0 ? file.bytes : file.bytes.left(end);
    while (line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        *reason = QString("в первой строке файла пароля %1 нет пароля").arg(path);
        return false;
    }
    if (line.size() > password_limit) {
        *reason = QString("пароль в файле %1 длиннее %2 байт: в первой строке должен быть только "
                          "пароль")
                      .arg(path)
                      .arg(password_limit);
        return false;
    }
    // A control character would end the FTP command early or add one.
    if (!is_plain_text(line) || line.contains('\r')) {
        *reason = QString("файл пароля %1 не текстовый: в первой строке недопустимые символы "
                          "(управляющие или не UTF-8)")
                      .arg(path);
        return false;
    }
    *password = QString::fromUtf8(line);
    return true;
}

// The params.json beside a raw image to install, when it cannot be read as a file (a pipe in
// its place would hold the tool). What it says is checked with the plan.
QString image_params_problem(const CliOptions &o)
{
    if (o.command != "install" || o.arguments.isEmpty())
        return QString();
    const QFileInfo image(o.arguments[0]);
    const QString params = image_params_file(o.arguments[0]);
    struct stat st;
    if (image.suffix() != "bin" || ::lstat(QFile::encodeName(params).constData(), &st) != 0)
        return QString();
    const InputFile file = read_input_file(params, image_params_limit);
    if (file.ok())
        return QString();
    return QString("файл %1 не может быть прочитан: %2")
        .arg(params, input_file_problem_text(file, image_params_limit));
}

} // namespace

int run_cli_command(const CliOptions &o)
{
    // The history is read from the data folder alone: no connection, no device.
    if (o.command == "history")
        return run_history_command(o);
    SettingsAdapter::Connection connection;
    // Every input is looked at before the device, USB or FTP is: a refusal ends with exit 2.
    if (o.has_host) {
        const QString problem = host_address_problem(o.host);
        if (!problem.isEmpty()) {
            usage_error(
                QString("--host: \"%1\" не адрес IPv4 устройства: %2").arg(o.host, problem));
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
    const QString settings = settings_file_problem();
    if (!settings.isEmpty()) {
        usage_error(settings);
        return ExitUsage;
    }
    const QString params = image_params_problem(o);
    if (!params.isEmpty()) {
        usage_error(params);
        return ExitUsage;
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
    if (o.command == "verify")
        return session.verify();
    return session.leave();
}
