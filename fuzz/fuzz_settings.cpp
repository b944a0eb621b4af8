// The settings file, as the program reads it: whatever it holds (a hand-edited or damaged
// file), the waits stay within their bounds, the address the program connects to is one the
// network stack reads as meant, and the values read, saved and read again stay the same.
#include "address_validator.h"
#include "settings_adapter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdint>
#include <cstdlib>

namespace {

long long round_number;

// Saving syncs the file to its disk: in memory where the machine has such a place.
QTemporaryDir &dir()
{
    static QTemporaryDir in_memory("/dev/shm/tovra-fuzz-XXXXXX");
    if (in_memory.isValid())
        return in_memory;
    static QTemporaryDir in_tmp;
    return in_tmp;
}

// The settings file the program reads, written anew. Qt keeps files it has read and reads
// one again only when its size or time stamp has changed: each round stamps it with a time
// of its own.
QString settings_file(const QString &application, const QByteArray &content)
{
    QCoreApplication::setApplicationName(application);
    const QString path = dir().path() + "/tovra/" + application + ".conf";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        std::abort();
    f.close();
    const struct timespec stamp = {time_t(1000000000 + ++round_number), 0};
    const struct timespec stamps[2] = {stamp, stamp};
    if (utimensat(AT_FDCWD, QFile::encodeName(path).constData(), stamps, 0) != 0)
        std::abort();
    if (QSettings().fileName() != path)
        std::abort(); // the program would read another file than the one written
    return path;
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        std::abort();
    return f.readAll();
}

void check_bounds(const SettingsAdapter &s)
{
    if (s.FTP_connect_time < SettingsAdapter::min_ftp_connect_time ||
        s.FTP_connect_time > SettingsAdapter::max_connect_time || s.TCP_connect_time < 0 ||
        s.TCP_connect_time > SettingsAdapter::max_connect_time)
        std::abort();
}

// A dotted address is given in plain decimal, as the network stack reads the groups typed.
void check_host(const QString &host)
{
    const QString shown = host_for_connection(host);
    if (shown == host)
        return;
    const QStringList typed = host.trimmed().split('.');
    unsigned char address[4];
    if (typed.size() != 4 || inet_pton(AF_INET, shown.toLatin1().constData(), address) != 1)
        std::abort();
    for (int i = 0; i < 4; i++)
        if (typed[i].trimmed().toUInt(nullptr, 10) != address[i])
            std::abort();
}

bool same(const SettingsAdapter &a, const SettingsAdapter &b)
{
    return a.FTP_host == b.FTP_host && a.FTP_user_name == b.FTP_user_name &&
           a.FTP_password == b.FTP_password && a.merge_command_user == b.merge_command_user &&
           a.upload_dir_path == b.upload_dir_path && a.merge_default == b.merge_default &&
           a.merge_user == b.merge_user && a.show_test_log == b.show_test_log &&
           a.FTP_connect_time == b.FTP_connect_time && a.TCP_connect_time == b.TCP_connect_time &&
           a.do_backup == b.do_backup;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Saving syncs the file to its disk: in memory when the machine has such a place.
    if (!dir().isValid())
        std::abort();
    QCoreApplication::setOrganizationName("tovra");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir().path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir().path());
    QDir().mkpath(dir().path() + "/tovra");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString file =
        settings_file("read", QByteArray(reinterpret_cast<const char *>(data), int(size)));
    SettingsAdapter read;
    check_bounds(read);
    check_host(read.FTP_host);

    // Saved, and read back from the file as written rather than from what Qt keeps.
    read.save_settings();
    if ((QFile::permissions(file) & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) != 0)
        std::abort(); // the password is for its owner's eyes only
    settings_file("reread", contents(file));
    SettingsAdapter reread;
    if (!same(read, reread))
        std::abort();
    return 0;
}
