/*
 * Loads the "settings" group of a QSettings store into fields and writes them back on request.
 * Stored values fall back to defaults, the two waits are clamped, and then a process-wide override
 * replaces the connection fields it has flags for. The same flags keep those fields out of the
 * store on saving. The override's values are copied in the constructor, so they reach only objects
 * made after it is set.
 */
#include "settings_adapter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "file_log.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The file holds the FTP password in plain text, so only its owner may read it. Creating it
// empty with owner-only rights first means it is never readable by others, not even briefly.
void prepare_private_file(const QString &file_name)
{
    QDir().mkpath(QFileInfo(file_name).absolutePath());
    const QByteArray native = QFile::encodeName(file_name);
    // No O_TRUNC: an existing file keeps its contents, and the mode 0600 counts only when this
    // call creates the file.
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

// A wait read from the file: out of bounds (a negative one would wait for ever, a huge one as
// good as) it is brought to the nearest bound, with a line in the log file.
int bounded_wait(const char *key, int value, int low, int high)
{
    if (value >= low && value <= high)
        return value;
    // With bounds 1000..600000, -1 becomes 1000 and 700000 becomes 600000.
    const int fixed = qBound(low, value, high);
    if (global_log)
        global_log->write(QString("Настройка %1 = %2 вне допустимых пределов (%3..%4 мс): "
                                  "используется %5 мс.")
                              .arg(key)
                              .arg(value)
                              .arg(low)
                              .arg(high)
                              .arg(fixed));
    return fixed;
}

// Shared by all objects of the process and not guarded by a lock.
SettingsAdapter::Connection connection_override;

void restrict_to_owner(const QString &file_name)
{
    QFile::setPermissions(file_name, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

SettingsAdapter::SettingsAdapter()
{
    QSettings store;
    store.beginGroup("settings");
    do_backup = store.value("do_backup", true).toBool();
    FTP_host = store.value("FTP_host", default_host).toString();
    FTP_user_name = store.value("FTP_user_name", default_user_name).toString();
    FTP_password = store.value("FTP_password", default_password).toString();
    // Text that is not a number reads as 0, which is below the FTP minimum and becomes 1000. The
    // TCP wait below accepts 0 as it is.
    FTP_connect_time = bounded_wait(
        "FTP_connect_time", store.value("FTP_connect_time", default_ftp_connect_time).toInt(),
        min_ftp_connect_time, max_connect_time);
    TCP_connect_time = bounded_wait(
        "TCP_connect_time", store.value("TCP_connect_time", default_tcp_connect_time).toInt(), 0,
        max_connect_time);
    merge_command_user = store.value("merge_command_user", QString()).toString();
    merge_default = store.value("merge_default", true).toBool();
    merge_user = store.value("merge_user", true).toBool();
    show_test_log = store.value("show_test_log", false).toBool();
    upload_dir_path = store.value("upload_dir_path", QString()).toString();
    store.endGroup();
    // Must follow the reads above, or the stored values would overwrite the override.
    if (connection_override.has_host)
        FTP_host = connection_override.host;
    if (connection_override.has_user_name)
        FTP_user_name = connection_override.user_name;
    if (connection_override.has_password)
        FTP_password = connection_override.password;
    // Neither read from the store nor saved, so each object starts with this command.
    merge_command_default = "kdiff3 \"$REMOTE\" \"$MERGE\" \"$LOCAL\" -o \"$MERGE\"";
}

// Replaces the whole override: a field whose flag is false here goes back to its stored value in
// later objects.
void SettingsAdapter::override_connection(const Connection &connection)
{
    connection_override = connection;
}

// Resets the connection fields and waits in memory only; the store keeps its values until
// save_settings().
void SettingsAdapter::set_default()
{
    FTP_host = default_host;
    FTP_user_name = default_user_name;
    FTP_password = default_password;
    FTP_connect_time = default_ftp_connect_time;
    TCP_connect_time = default_tcp_connect_time;
}

void SettingsAdapter::save_settings()
{
    QSettings store;
    prepare_private_file(store.fileName());
    store.beginGroup("settings");
    store.setValue("do_backup", do_backup);
    // An overridden field holds a value meant for this process, so writing it would replace the
    // user's stored one.
    if (!connection_override.has_host)
        store.setValue("FTP_host", FTP_host);
    if (!connection_override.has_user_name)
        store.setValue("FTP_user_name", FTP_user_name);
    if (!connection_override.has_password)
        store.setValue("FTP_password", FTP_password);
    store.setValue("FTP_connect_time", FTP_connect_time);
    store.setValue("TCP_connect_time", TCP_connect_time);
    store.setValue("merge_command_user", merge_command_user);
    store.setValue("merge_default", merge_default);
    store.setValue("merge_user", merge_user);
    store.setValue("show_test_log", show_test_log);
    store.setValue("upload_dir_path", upload_dir_path);
    store.endGroup();
    // Forces the write now, so that the rights below are set on the written file.
    store.sync();
    // Narrows a file that existed with wider rights, which the open mode above leaves unchanged.
    restrict_to_owner(store.fileName());
}
