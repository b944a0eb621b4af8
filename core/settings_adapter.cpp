/*
 * Loads the program's settings from the user's configuration file and writes them back. The
 * constructor fills the fields from the file or from the defaults, then lays the process-wide
 * connection override on top; saving leaves the overridden fields out, so values meant for one run
 * are not stored. Both look at what kind of file is there before a QSettings object is made, since
 * opening a pipe could block. The check for a damaged file stands apart: it only yields a message
 * and does not change what the constructor reads.
 */
#include "settings_adapter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTextCodec>

#include "file_log.h"
#include "input_file.h"

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file holds the FTP password in plain text, so only its owner may read it. Creating it
// empty with owner-only rights first means it is never readable by others, not even briefly.
void prepare_private_file(const QString &file_name)
{
    // open() with O_CREAT makes the file but not the folders above it.
    QDir().mkpath(QFileInfo(file_name).absolutePath());
    const QByteArray native = QFile::encodeName(file_name);
    // O_NONBLOCK makes opening a pipe without a reader fail instead of wait. There is no O_TRUNC,
    // so settings already stored survive. The mode 0600 counts only when the file is created; one
    // that exists gets its rights from restrict_to_owner() after the save.
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

// A wait read from the file: out of bounds (a negative one would wait for ever, a huge one as
// good as) it is brought to the nearest bound, with a line in the log file.
int bounded_wait(const char *key, int value, int low, int high)
{
    if (value >= low && value <= high)
        return value;
    // For the FTP wait a text that is no number reads as 0 and becomes 1000, and 900000 becomes
    // 600000. The TCP wait has 0 as its low bound, so there the same text stays 0 without a log
    // line.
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

// Shared by all objects of the process without a lock: the constructor and save_settings() read
// it, override_connection() replaces it whole.
SettingsAdapter::Connection connection_override;

constexpr qint64 settings_file_limit = 1024 * 1024;

// The first line that is neither a group, a key with its value, a comment nor blank; 0 when
// every line is one of those.
int first_foreign_line(const QByteArray &text)
{
    // Only the shape of a line counts, not whether its key is known. Trimming also drops the
    // carriage return of Windows line ends.
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#') ||
            (line.startsWith('[') && line.endsWith(']')) || line.contains('='))
            continue;
        // Counted from 1, which leaves 0 free to mean that no such line was found.
        return i + 1;
    }
    return 0;
}

void restrict_to_owner(const QString &file_name)
{
    QFile::setPermissions(file_name, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

QString settings_file_name()
{
    // Put together by hand, not asked of a QSettings, because the kind of file must be known
    // before such an object opens it. The organization and application names must be set by then.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" +
           QCoreApplication::organizationName() + "/" + QCoreApplication::applicationName() +
           ".conf";
}

QString settings_text(const QVariant &value)
{
    const QString text = value.toString();
    for (const QChar c : text)
        if (c.unicode() > 0xFF)
            return text; // escapes: the program's own writing
    // Each character up to 0xFF may be one raw byte of the file, so the text is turned back into
    // bytes and tried as UTF-8: the bytes D0 9F, read as two characters, become the one letter
    // "П".
    const QByteArray bytes = text.toLatin1();
    QTextCodec::ConverterState state;
    const QString utf8 =
        QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // A lone "é" (byte E9) is no complete UTF-8 sequence, so the state reports it and the text
    // stays as it was read.
    return state.invalidChars == 0 && state.remainingChars == 0 ? utf8 : text;
}

bool settings_file_may_be_opened()
{
    struct stat st;
    // stat() follows links, so a link to a regular file passes. A failed stat() gives true as
    // well: save_settings() must be able to create a missing file.
    return ::stat(QFile::encodeName(settings_file_name()).constData(), &st) != 0 ||
           S_ISREG(st.st_mode);
}

QString settings_file_problem()
{
    const QString name = settings_file_name();
    const InputFile file = read_input_file(name, settings_file_limit);
    const QString advice = "Исправьте или удалите его: без него действуют настройки по умолчанию.";
    QString problem;
    switch (file.problem) {
    case InputFileProblem::None:
        // Lines are searched only in bytes that pass as text. For a sound file the line number is
        // 0, which makes the second condition false and leads to the empty result.
        if (!is_plain_text(file.bytes)) {
            problem = QString("Файл настроек %1 повреждён: это не текст.").arg(name);
        } else if (const int line = first_foreign_line(file.bytes)) {
            problem = QString("Файл настроек %1 повреждён: строка %2 не является записью "
                              "настроек.")
                          .arg(name)
                          .arg(line);
        } else {
            return QString();
        }
        break;
    case InputFileProblem::Missing:
        return QString();
    case InputFileProblem::Folder:
        problem = QString("На месте файла настроек %1 находится папка.").arg(name);
        break;
    case InputFileProblem::TooLarge:
        problem = QString("Файл настроек %1 слишком большой (больше %2 байт): это не файл "
                          "настроек программы.")
                      .arg(name)
                      .arg(settings_file_limit);
        break;
    default:
        problem = QString("Файл настроек %1 не читается: %2.")
                      .arg(name, input_file_problem_text(file, settings_file_limit));
        break;
    }
    return problem + " " + advice;
}

SettingsAdapter::SettingsAdapter()
{
    // A store that cannot be opened is never opened: every key takes its default.
    std::unique_ptr<QSettings> store;
    if (settings_file_may_be_opened()) {
        store = std::make_unique<QSettings>();
    }
    // Without a store each key gives its fallback, so the reads below need no second path. The
    // defaults are members initialized in the class, already set when this body runs.
    auto value = [&store](const char *key, const QVariant &fallback) {
        return store ? store->value(QString("settings/") + key, fallback) : fallback;
    };
    do_backup = value("do_backup", true).toBool();
    FTP_host = settings_text(value("FTP_host", default_host));
    FTP_user_name = settings_text(value("FTP_user_name", default_user_name));
    FTP_password = settings_text(value("FTP_password", default_password));
    FTP_connect_time = bounded_wait("FTP_connect_time",
                                    value("FTP_connect_time", default_ftp_connect_time).toInt(),
                                    min_ftp_connect_time, max_connect_time);
    TCP_connect_time = bounded_wait("TCP_connect_time",
                                    value("TCP_connect_time", default_tcp_connect_time).toInt(), 0,
                                    max_connect_time);
    merge_command_user = settings_text(value("merge_command_user", QString()));
    merge_default = value("merge_default", true).toBool();
    merge_user = value("merge_user", true).toBool();
    show_test_log = value("show_test_log", false).toBool();
    upload_dir_path = settings_text(value("upload_dir_path", QString()));
    // The flags decide, not the texts, so an empty password can be an override too.
    if (connection_override.has_host)
        FTP_host = connection_override.host;
    if (connection_override.has_user_name)
        FTP_user_name = connection_override.user_name;
    if (connection_override.has_password)
        FTP_password = connection_override.password;
    merge_command_default = "kdiff3 \"$REMOTE\" \"$MERGE\" \"$LOCAL\" -o \"$MERGE\"";
}

void SettingsAdapter::override_connection(const Connection &connection)
{
    connection_override = connection;
}

void SettingsAdapter::set_default()
{
    // Backup, merge, log and folder settings keep their values. An override is not applied again
    // here, and the file changes only with save_settings().
    FTP_host = default_host;
    FTP_user_name = default_user_name;
    FTP_password = default_password;
    FTP_connect_time = default_ftp_connect_time;
    TCP_connect_time = default_tcp_connect_time;
}

void SettingsAdapter::save_settings()
{
    // A folder or a pipe in the file's place stays: the start said so.
    if (!settings_file_may_be_opened())
        return;
    QSettings store;
    // This comes before the first value is set, so that a new file has its owner-only rights
    // before the password is written.
    prepare_private_file(store.fileName());
    store.beginGroup("settings");
    store.setValue("do_backup", do_backup);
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
    // Written out now so that the rights are set on the finished file; left to the destructor, the
    // write would come after them.
    store.sync();
    restrict_to_owner(store.fileName());
}
