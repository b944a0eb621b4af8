#include "plan_check.h"

#include "device_catalog.h"
#include "dfu_lib.h"
#include "input_file.h"
#include "job_command.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace {

// A number as the DfuSe option parser reads it: decimal, 0x hexadecimal or 0 octal.
bool is_number(const QString &text)
{
    if (text.isEmpty() || text.startsWith('-') || text.startsWith('+'))
        return false;
    bool ok = false;
    text.toULongLong(&ok, 0);
    return ok;
}

// The option parser takes any prefix of these words for the word itself.
QString modifier_named(const QString &part)
{
    for (const char *word : {"force", "leave", "unprotect", "mass-erase", "will-reset"})
        if (QString::fromLatin1(word).startsWith(part))
            return QString::fromLatin1(word);
    return QString();
}

// Refusals from the information blocks of the plan's images, in plan order. What the device
// holds now is read only in its boot loader; the system software an earlier job of the same
// plan installs is known now.
class InfoCheck
{
public:
    explicit InfoCheck(const std::vector<std::vector<QString>> &types) : catalog(types) {}
    ~InfoCheck() { clear_image_info(&planned_system); }
    InfoCheck(const InfoCheck &) = delete;
    InfoCheck &operator=(const InfoCheck &) = delete;

    // The reason the image is refused, empty when it may be written.
    QString refusal(const QString &image)
    {
        if (catalog.count() == 0) // the write goes ahead unchecked then, as the worker does
            return QString();
        struct image_info info = {};
        if (Dfu_lib().image_info(QFile::encodeName(image).constData(), catalog.data(),
                                 catalog.count(), &info) != 0)
            return QString(); // the file check has spoken about it
        QString reason;
        const QString file = QFileInfo(image).fileName();
        if (info.kind == IMAGE_SYSTEM && !info.system.device_name) {
            reason = unknown_type(file, info.system.device_type);
        } else if (info.kind == IMAGE_APPLICATION && !info.app.device_name) {
            reason = unknown_type(file, info.app.device_type);
        } else if (info.kind == IMAGE_APPLICATION && has_system) {
            char message[ASK_MSG_SIZE];
            if (application_misfit(&planned_system.system, &info.app, message, sizeof(message)))
                reason = QString("%1: %2").arg(file, QString::fromUtf8(message));
        }
        if (info.kind == IMAGE_SYSTEM) {
            clear_image_info(&planned_system);
            planned_system = info;
            has_system = true;
            return reason;
        }
        if (info.kind == IMAGE_NONE) // an erase image: what the device then holds is unknown
            has_system = false;
        clear_image_info(&info);
        return reason;
    }

private:
    static QString unknown_type(const QString &file, int type)
    {
        return QString("Файл %1 предназначен для устройства неизвестного типа: %2 "
                       "(нет в ConfigurationData/controllers_dfu.xml).")
            .arg(file)
            .arg(type);
    }

    EngineCatalog catalog;
    struct image_info planned_system = {};
    bool has_system = false;
};

} // namespace

ImageParams read_image_params(const QString &params_file, bool from_package)
{
    ImageParams params;
    const InputFile file = read_input_file(params_file, image_params_limit);
    if (!file.ok()) {
        params.reason = "Не удалось открыть файл: " + params_file;
        if (file.problem != InputFileProblem::Missing)
            params.reason += ": " + input_file_problem_text(file, image_params_limit);
        return params;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        params.reason = QString("Ошибка парсинга: %1 (%2)").arg(error.errorString(), params_file);
        return params;
    }
    const QJsonValue command =
        doc.object().value("upload_config").toObject().value("index_command");
    const QString text = command.toString().trimmed();
    if (!command.isString() || text.isEmpty()) {
        params.reason =
            QString("В файле %1 не указан адрес записи (upload_config.index_command).")
                .arg(params_file);
        return params;
    }
    const QStringList parts = text.split(':');
    if (!is_number(parts[0])) {
        params.reason = QString("В файле %1 неверный адрес записи: \"%2\".").arg(params_file, text);
        return params;
    }
    QStringList modifiers;
    for (int i = 1; i < parts.size(); ++i) {
        const QString &part = parts[i];
        if (part.isEmpty())
            continue;
        const QString word = modifier_named(part);
        if (!word.isEmpty()) {
            modifiers << word;
        } else if (i != 1 || !is_number(part)) {
            params.reason =
                QString("В файле %1 неверный параметр записи: \"%2\".").arg(params_file, part);
            return params;
        }
    }
    if (from_package && !modifiers.isEmpty()) {
        params.reason = QString("Файл %1 пакета задаёт недопустимые параметры записи: %2.")
                            .arg(params_file, modifiers.join(", "));
        return params;
    }
    params.ok = true;
    params.address = text;
    return params;
}

QString component_image(const QString &folder)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDir::DirsFirst | QDir::Name);
    for (const QFileInfo &entry : entries)
        if (entry.isFile() && (entry.suffix() == "dfu" || entry.suffix() == "bin"))
            return entry.absoluteFilePath();
    return QString();
}

bool package_has_components(const QString &package_path)
{
    for (const char *part :
         {"/firmware/system_app/", "/firmware/user_app/", "/firmware/system_app_erase/",
          "/firmware/settings_erase/", "/firmware/user_app_erase/", "/resources/www/",
          "/resources/boards/", "/resources/upload/settings1.bin"})
        if (QFileInfo::exists(package_path + part))
            return true;
    return false;
}

QStringList plan_image_refusals(const JobList &jobs, const QString &package_path,
                                long long flash_size,
                                const std::vector<std::vector<QString>> &types)
{
    QStringList refusals;
    InfoCheck info(types);
    for (const Job &job : jobs) {
        QString image;
        bool from_package = false;
        if (job.first == JobCommand::UploadDfuFile) {
            image = job.second;
        } else if (job.first == JobCommand::UploadDfuDir) {
            // A missing folder or image is asked about when its turn comes.
            image = component_image(package_path + "/firmware/" + job.second + "/");
            from_package = true;
        }
        if (image.isEmpty())
            continue;
        std::string reason;
        if (Dfu_lib().check_image_file(QFile::encodeName(image).constData(), flash_size,
                                       reason) != 0) {
            refusals << QString::fromStdString(reason);
            continue;
        }
        const QString misfit = info.refusal(image);
        if (!misfit.isEmpty())
            refusals << misfit;
        const QFileInfo file(image);
        const QString params = file.path() + "/params.json";
        if (file.suffix() == "bin" && QFileInfo::exists(params)) {
            const ImageParams p = read_image_params(params, from_package);
            if (!p.ok)
                refusals << p.reason;
        }
    }
    return refusals;
}
