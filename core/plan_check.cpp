#include "plan_check.h"

#include "device_catalog.h"
#include "dfu_lib.h"
#include "dfuse_mem.h"
#include "ftp_names.h"
#include "image_check.h"
#include "input_file.h"
#include "job_command.h"
#include "package_layout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace {

// A number as the DfuSe option parser reads it: decimal, 0x hexadecimal or 0 octal, whole,
// and no larger than the option can hold (an address 32 bits, a length an int).
bool is_number(const QString &text, qulonglong max = 0x7FFFFFFF)
{
    if (text.isEmpty() || text.startsWith('-') || text.startsWith('+'))
        return false;
    for (const QChar c : text)
        if (c.isSpace())
            return false;
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 0);
    return ok && value <= max;
}

bool is_address(const QString &text) { return is_number(text, 0xFFFFFFFFull); }

// Beside an image the user chose, the modifiers that keep the write a verified write of that
// image are taken; the rest would make it another thing: read unprotect and mass erase erase
// the whole flash instead of the write or before it, will-reset leaves it unchecked and the
// device busy. leave makes the device start at the written address: only the start of the
// flash is one it may start from. A package brings none at all. The reason, empty when they
// may be taken.
QString modifiers_refusal(const QString &params_file, const QStringList &modifiers,
                          quint64 address, bool from_package)
{
    if (from_package && !modifiers.isEmpty())
        return QString("Файл %1 пакета задаёт недопустимые параметры записи: %2.")
            .arg(params_file, modifiers.join(", "));
    QStringList refused;
    for (const QString &word : modifiers)
        if (word != "force" && word != "leave" && !refused.contains(word))
            refused << word;
    if (!refused.isEmpty())
        return QString("Файл %1 задаёт недопустимые параметры записи: %2. Образ записывается "
                       "только по адресу и с проверкой записи; из параметров допустимы force и "
                       "leave.")
            .arg(params_file, refused.join(", "));
    if (modifiers.contains("leave") && address != DFU_FLASH_START)
        return QString("Файл %1 задаёт параметр записи leave для адреса 0x%2: устройство "
                       "запускается только с адреса %3, leave допустим только при записи "
                       "с него.")
            .arg(params_file, QString("%1").arg(address, 8, 16, QChar('0')).toUpper(),
                 flash_start_text());
    return QString();
}

// The option parser takes any prefix of these words for the word itself.
QString modifier_named(const QString &part)
{
    // The words begin with different letters, so one letter is enough: "m" gives mass-erase. Empty
    // text would match "force", so the caller must skip empty parts first.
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
    // The kept information is cleared here or when a later system image replaces it; with copying
    // deleted, two objects cannot clear the same contents.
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
        // A null device_name marks a type that the catalog does not have; the number itself is
        // still in device_type.
        if (info.kind == IMAGE_SYSTEM && !info.system.device_name) {
            reason = unknown_type(file, info.system.device_type);
        } else if (info.kind == IMAGE_APPLICATION && !info.app.device_name) {
            // An application is compared only with a system image seen earlier in the plan.
            // Without one, what the device holds is not known here.
            reason = unknown_type(file, info.app.device_type);
        } else if (info.kind == IMAGE_APPLICATION && has_system) {
            char message[ASK_MSG_SIZE];
            if (application_misfit(&planned_system.system, &info.app, message, sizeof(message)))
                reason = QString("%1: %2").arg(file, QString::fromUtf8(message));
        }
        // The plain struct copy hands the contents of info over to planned_system, so the old
        // contents are cleared first and info is not cleared on this path. A system image of
        // unknown type is kept as well, and later applications are compared with it.
        if (info.kind == IMAGE_SYSTEM) {
            clear_image_info(&planned_system);
            planned_system = info;
            has_system = true;
            return reason;
        }
        // In a plan of system, erase image, application, the application is therefore not compared
        // with that system image.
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
    // Zeroed so that it can be cleared before any system image was seen. After an erase image it
    // still holds the old contents, so has_system alone tells whether it may be compared.
    struct image_info planned_system = {};
    bool has_system = false;
};

// Where the image would be written, against the flash and against what its information block
// says it is (system software, an application and its load address). address: of a raw image.
QString placement_refusal(const QString &image, const QString &address, long long flash_size)
{
    const bool raw = QFileInfo(image).suffix() == "bin"; // as the DFU worker decides
    std::string reason;
    if (Dfu_lib().check_image_placement(QFile::encodeName(image).constData(), raw ? 1 : 0,
                                        address.toLatin1().constData(), flash_size, reason) == 0)
        return QString();
    return QString::fromStdString(reason);
}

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
    if (!is_address(parts[0])) {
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
    params.reason =
        modifiers_refusal(params_file, modifiers, parts[0].toULongLong(nullptr, 0), from_package);
    if (!params.reason.isEmpty())
        return params;
    params.ok = true;
    params.address = text;
    return params;
}

QString flash_start_text() { return QString("0x%1").arg(uint(DFU_FLASH_START), 8, 16, QChar('0')); }

QString image_params_file(const QString &image)
{
    return QFileInfo(image).path() + "/" + PackageLayout::ImageParams;
}

ImageParams image_write_address(const QString &image, bool from_package)
{
    const QString params = image_params_file(image);
    if (QFileInfo(image).suffix() == "bin" && QFileInfo::exists(params))
        return read_image_params(params, from_package);
    ImageParams where;
    where.ok = true;
    where.address = flash_start_text();
    return where;
}

bool package_has_components(const QString &package_path)
{
    return PackageLayout(package_path).hasComponents();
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
            image = PackageLayout(package_path).componentImage(job.second);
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
        const ImageParams where = image_write_address(image, from_package);
        if (!where.ok) {
            refusals << where.reason;
            continue;
        }
        const QString misplaced = placement_refusal(image, where.address, flash_size);
        if (!misplaced.isEmpty())
            refusals << misplaced;
    }
    return refusals;
}

namespace {

// Deeper folders are not uploaded either (the FTP walk stops there).
constexpr int names_max_depth = 32;

// Names below `folder` that CP1251 cannot hold, relative to `base`; `ignored` names are left
// out with everything below them, as the upload leaves them out.
void unwritable_names_in(const QDir &base, const QString &folder, const QStringList &ignored,
                         int depth, QStringList *out)
{
    if (depth > names_max_depth)
        return;
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (ignored.contains(entry.fileName()))
            continue;
        if (!fits_device_codepage(entry.fileName()))
            *out << base.relativeFilePath(entry.absoluteFilePath());
        if (entry.isDir() && !entry.isSymLink())
            unwritable_names_in(base, entry.absoluteFilePath(), ignored, depth + 1, out);
    }
}

// One entry of the package and, for a folder, everything below it.
void unwritable_names_of(const QDir &base, const QString &path, QStringList *out)
{
    const QFileInfo entry(path);
    if (!entry.exists())
        return;
    if (!fits_device_codepage(entry.fileName()))
        *out << base.relativeFilePath(entry.absoluteFilePath());
    if (entry.isDir() && !entry.isSymLink())
        unwritable_names_in(base, path, {}, 1, out);
}

// The image a job writes; empty for other jobs and for a folder without one.
QString planned_image(const Job &job, const QString &package_path)
{
    if (job.first == JobCommand::UploadDfuFile)
        return job.second;
    if (job.first == JobCommand::UploadDfuDir)
        return PackageLayout(package_path).componentImage(job.second);
    return QString();
}

QString identity_refusal(const QString &image, const QList<QPair<uint, uint>> &allowed)
{
    uint16_t vendor = 0xFFFF, product = 0xFFFF;
    if (Dfu_lib().image_identity(QFile::encodeName(image).constData(), &vendor, &product) != 0)
        return QString(); // the file check has spoken about it
    for (const QPair<uint, uint> &pair : allowed)
        if (dfu_identity_fits(vendor, product, uint16_t(pair.first), uint16_t(pair.second)))
            return QString();
    auto hex = [](uint16_t value) {
        return QString::number(value, 16).rightJustified(4, '0').toUpper();
    };
    return QString("Файл %1 предназначен для устройства %2:%3, которого нет среди разрешённых "
                   "(vid_pid_configuration.txt): записать его нельзя.")
        .arg(QFileInfo(image).fileName(), hex(vendor), hex(product));
}

} // namespace

QStringList plan_name_refusals(const JobList &jobs, const QString &package_path)
{
    const QDir base(package_path);
    const PackageLayout package(package_path);
    QStringList names;
    for (const Job &job : jobs) {
        if (job.first == JobCommand::UploadFtp) {
            unwritable_names_of(base, package.resource(job.second), &names);
        } else if (job.first == JobCommand::UploadFtpAppSwErase) {
            unwritable_names_of(base, package.appEraseFiles(job.second), &names);
        } else if (job.first == JobCommand::UploadFtpRoot) {
            // What the executor leaves out of this upload.
            unwritable_names_in(base, package.resource(job.second), package.rootUploadLeftOut(),
                                0, &names);
        } else if (job.first == JobCommand::DownloadFileTemp ||
                   job.first == JobCommand::MergeFile) {
            // A configuration file is fetched from the device and written back by its name.
            if (!fits_device_codepage(job.second))
                names << PackageLayout::resourceInPackage(job.second);
        }
    }
    names.removeDuplicates();
    if (names.isEmpty())
        return {};
    QStringList refusals;
    for (const QString &name : names)
        refusals << QString("Имя в пакете нельзя записать на устройство (нет в кодировке "
                            "CP1251): %1")
                        .arg(printable(name));
    return refusals;
}

QStringList plan_identity_refusals(const JobList &jobs, const QString &package_path,
                                   const QList<QPair<uint, uint>> &allowed)
{
    QStringList refusals;
    if (allowed.isEmpty())
        return refusals;
    for (const Job &job : jobs) {
        const QString image = planned_image(job, package_path);
        if (image.isEmpty())
            continue;
        const QString refusal = identity_refusal(image, allowed);
        if (!refusal.isEmpty())
            refusals << refusal;
    }
    return refusals;
}
