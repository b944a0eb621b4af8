/*
 * Turns an unpacked package or backup, and what was read from a device, into values that
 * compare_flash and compare_trees can set against each other. verify_expectation comes first and
 * loads the expected images; verify_parts then narrows the request to what the folder holds;
 * compare_device_read takes both results once the device has been read, and fills the report. The
 * functions keep no state between calls, so images, problems and flags travel in
 * VerifyExpectation. Version texts on both sides pass through the same two formatters, so equal
 * information blocks give equal texts.
 */
#include "verify_sources.h"

#include "package_layout.h"
#include "plan_check.h"

#include "dfu_lib.h"
#include "dfuse_mem.h"
#include "fw_compat.h"

#include <QFile>
#include <QFileInfo>

namespace {

// The fixed words in the text keep it from ever being empty, so an empty version elsewhere
// reliably means that no block was found. Revision 26 comes out as "0x1a".
QString system_version(const system_app_info &s)
{
    return QString("%1.%2.%3.%4, ревизия 0x%5")
        .arg(s.device_type)
        .arg(s.modification)
        .arg(s.version_major)
        .arg(s.version_minor)
        .arg(s.revision, 0, 16);
}

QString application_version(const user_app_info &a)
{
    // The address is padded to eight hex digits: 0x8010000 is shown as 0x08010000.
    return QString("тип устройства %1, модификация %2, %3 байт по адресу 0x%4")
        .arg(a.device_type)
        .arg(a.modification)
        .arg(a.app_size)
        .arg(a.app_address, 8, 16, QChar('0'));
}

// The version an information block in the bytes gives, of the kind wanted; empty when none.
QString version_in(const QByteArray &bytes, int want_kind, const st_device_name *catalog, int count,
                   uint32_t *app_start = nullptr, uint32_t *app_length = nullptr)
{
    // The outputs are written only when a system block is found and wanted; otherwise they keep
    // the caller's values, which is why callers set them to 0 first.
    if (bytes.isEmpty())
        return QString();
    image_info info = {};
    read_image_info(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()), 0,
                    catalog, count, &info);
    QString version;
    if (info.kind == IMAGE_SYSTEM && want_kind == IMAGE_SYSTEM) {
        version = system_version(info.system);
        if (app_start)
            *app_start = info.system.user_app_start;
        if (app_length)
            *app_length = info.system.user_app_length;
    } else if (info.kind == IMAGE_APPLICATION && want_kind == IMAGE_APPLICATION) {
        version = application_version(info.app);
    }
    // The version is already copied into a QString here, so releasing what info holds does not
    // affect the result.
    clear_image_info(&info);
    return version;
}

// A file that cannot be opened and a file with no bytes both give an empty array; a caller that
// must tell them apart has to open the file itself.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The address text of a write ("0x08008000:force") as a number.
bool address_of(const QString &text, uint32_t *address)
{
    bool ok = false;
    // Base 0 lets the prefix choose the number base: "0x08008000:force" is cut at the colon and
    // gives 134250496. Values beyond 32 bits are refused below rather than cut, as a cut value
    // would name another address.
    const qulonglong v = text.section(':', 0, 0).trimmed().toULongLong(&ok, 0);
    if (!ok || v > 0xFFFFFFFFull)
        return false;
    *address = uint32_t(v);
    return true;
}

// A package's image as the write puts it, with its version.
bool package_image(const QString &path, VerifyPart part, const st_device_name *catalog, int count,
                   ExpectedImage *image, QString *problem)
{
    image->part = part;
    image->name = QFileInfo(path).fileName();
    // A raw image carries no address of its own, so it is looked up for the write; for other files
    // the start of the flash is passed along with raw 0.
    const bool raw = QFileInfo(path).suffix() == "bin";
    uint32_t address = DFU_FLASH_START;
    if (raw) {
        const ImageParams where = image_write_address(path, true);
        if (!where.ok || !address_of(where.address, &address)) {
            *problem = where.ok ? QString("Неверный адрес записи файла %1: \"%2\".")
                                      .arg(image->name, where.address)
                                : where.reason;
            return false;
        }
    }
    Dfu_lib lib;
    std::vector<image_span> spans;
    std::string reason;
    // Kept in a named variable because both library calls below take a pointer into its bytes.
    const QByteArray file = QFile::encodeName(path);
    if (lib.image_spans(file.constData(), raw ? 1 : 0, address, spans, reason) != 0) {
        *problem = QString::fromStdString(reason);
        return false;
    }
    // Spans are appended to what the image already holds, so the caller must pass a fresh image.
    for (const image_span &s : spans)
        image->spans << ExpectedImage::Span{
            s.address,
            QByteArray(reinterpret_cast<const char *>(s.bytes.data()), int(s.bytes.size()))};
    image_info info = {};
    // Failing to read the information block is not an error: the image is still compared, with an
    // empty version.
    if (lib.image_info(file.constData(), catalog, count, &info) == 0) {
        if (info.kind == IMAGE_SYSTEM)
            image->version = system_version(info.system);
        else if (info.kind == IMAGE_APPLICATION)
            image->version = application_version(info.app);
    }
    clear_image_info(&info);
    return true;
}

// A backup's read-out of the whole flash: the application area its block names, and the rest.
void backup_images(const QString &path, bool system, bool application,
                   const st_device_name *catalog, int count, VerifyExpectation *e)
{
    // An empty read-out is reported as a problem, since it could not stand for a whole flash.
    const QByteArray flash = read_all(path);
    if (flash.isEmpty()) {
        e->problems << QString("Не удалось прочитать файл %1").arg(path);
        return;
    }
    uint32_t app_start = 0, app_length = 0;
    const QString version =
        version_in(flash, IMAGE_SYSTEM, catalog, count, &app_start, &app_length);
    const uint32_t base = DFU_FLASH_START;
    const qint64 size = flash.size();
    // The start is checked before subtracting because the unsigned difference would wrap for an
    // address below the base. The end is summed in 64 bits for the same reason.
    qint64 from = app_start >= base ? qint64(app_start - base) : size;
    qint64 to = from + qint64(app_length);
    // Without a usable application area both bounds move to the end, so the whole read-out becomes
    // one system span and no application image is made.
    if (version.isEmpty() || app_length == 0 || from >= size) {
        from = size;
        to = size;
    }
    // A block may name an area longer than the read-out; the application then ends where the bytes
    // do.
    to = std::min(to, size);
    const QString name = QFileInfo(path).fileName();
    // With base 0x08000000, a read-out of 0x100000 bytes and an application of 0x30000 bytes at
    // 0x08010000, from is 0x10000 and to is 0x40000. The system gets 0x10000 bytes at 0x08000000
    // and 0xC0000 bytes at 0x08040000; the application gets the 0x30000 bytes between them.
    if (system) {
        ExpectedImage s;
        s.part = VerifyPart::System;
        s.name = name;
        s.version = version;
        if (from > 0)
            s.spans << ExpectedImage::Span{base, flash.left(int(from))};
        if (to < size)
            s.spans << ExpectedImage::Span{uint32_t(base + to), flash.mid(int(to))};
        e->images << s;
    }
    if (application && to > from) {
        ExpectedImage a;
        a.part = VerifyPart::Application;
        a.name = name;
        a.spans << ExpectedImage::Span{uint32_t(base + from), flash.mid(int(from), int(to - from))};
        // Searched in the cut-out bytes, because a search of the whole read-out gives one kind of
        // block, and that was the system's.
        a.version = version_in(a.spans.first().bytes, IMAGE_APPLICATION, catalog, count);
        e->images << a;
    }
}

} // namespace

// The has_ flags tell what the folder holds whatever was asked for, while images and problems
// cover the requested parts. An image that cannot be read leaves its flag set, so problems has to
// be looked at before comparing.
VerifyExpectation verify_expectation(const QString &package_folder, bool system, bool application,
                                     const st_device_name *catalog, int count)
{
    VerifyExpectation e;
    const PackageLayout layout(package_folder);
    const QString system_image = layout.componentImage(PackageLayout::SystemApp);
    const QString app_image = layout.componentImage(PackageLayout::UserApp);
    // A backup is recognised by the file name of its system image alone.
    e.backup = QFileInfo(system_image).fileName() == PackageLayout::BackupImage;
    e.has_system = !system_image.isEmpty();
    // A backup's read-out covers the application area as well.
    e.has_application = !app_image.isEmpty() || e.backup;
    e.has_files = layout.hasResources();
    e.has_settings = QFileInfo::exists(layout.settingsFile());
    // Both parts come from the one read-out, so the separate application image is not consulted.
    if (e.backup) {
        backup_images(system_image, system, application, catalog, count, &e);
        return e;
    }
    QString problem;
    ExpectedImage image;
    if (system && e.has_system) {
        if (package_image(system_image, VerifyPart::System, catalog, count, &image, &problem))
            e.images << image;
        else
            e.problems << problem;
    }
    // Starts afresh, or the application image would also carry the system's spans, and perhaps its
    // version.
    image = ExpectedImage();
    if (application && e.has_application) {
        if (package_image(app_image, VerifyPart::Application, catalog, count, &image, &problem))
            e.images << image;
        else
            e.problems << problem;
    }
    return e;
}

bool read_actual_flash(const QString &file, const st_device_name *catalog, int count,
                       ActualFlash *flash)
{
    // Opened here instead of through read_all so that a failed open returns false; an empty file
    // succeeds with empty versions.
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    flash->base = DFU_FLASH_START;
    flash->bytes = f.readAll();
    uint32_t app_start = 0, app_length = 0;
    flash->system_version =
        version_in(flash->bytes, IMAGE_SYSTEM, catalog, count, &app_start, &app_length);
    // Cleared first so that a reused ActualFlash does not keep an earlier version when no
    // application area is found.
    flash->application_version.clear();
    if (!flash->system_version.isEmpty() && app_start >= flash->base && app_length > 0) {
        const qint64 from = qint64(app_start - flash->base);
        // The area must begin inside the bytes read; its length is then cut to what remains after
        // that point.
        if (from < flash->bytes.size())
            flash->application_version = version_in(
                flash->bytes.mid(int(from),
                                 int(std::min<qint64>(app_length, flash->bytes.size() - from))),
                IMAGE_APPLICATION, catalog, count);
    }
    return true;
}

QList<VerifyPart> verify_parts(const VerifyExpectation &expected, bool system, bool application,
                               bool web, bool settings)
{
    QList<VerifyPart> parts;
    if (system && expected.has_system)
        parts << VerifyPart::System;
    if (application && expected.has_application)
        parts << VerifyPart::Application;
    if (web && expected.has_files)
        parts << VerifyPart::Web;
    if (settings && expected.has_settings)
        parts << VerifyPart::Settings;
    return parts;
}

// The images are compared as they stand, without filtering by parts, so expected must have been
// built for the same choice of system and application. After false, report already lists the parts
// although nothing was compared.
bool compare_device_read(const QString &package_folder, const QString &read_folder,
                         const VerifyExpectation &expected, const QList<VerifyPart> &parts,
                         const QString &memory_layout, const st_device_name *catalog, int count,
                         VerifyReport *report, QString *problem)
{
    report->parts = parts;
    // The flash copy is needed for these two parts alone; a comparison of files or settings does
    // not open it.
    if (parts.contains(VerifyPart::System) || parts.contains(VerifyPart::Application)) {
        ActualFlash actual;
        const QString read =
            PackageLayout::backupImageFolder(read_folder) + PackageLayout::BackupImage;
        if (!read_actual_flash(read, catalog, count, &actual)) {
            *problem = QString("Не удалось прочитать копию памяти устройства: %1").arg(read);
            return false;
        }
        report->differences << compare_flash(expected.images, actual, flash_pages(memory_layout));
    }
    if (parts.contains(VerifyPart::Web) || parts.contains(VerifyPart::Settings)) {
        const PackageLayout layout(package_folder);
        TreeComparison trees;
        trees.expected_root = layout.resources();
        // The device's copy is located through the same layout class, so read_folder must be
        // arranged like a package.
        trees.actual_root = PackageLayout(read_folder).resources();
        trees.web = parts.contains(VerifyPart::Web);
        trees.settings = parts.contains(VerifyPart::Settings);
        // What the web interface's upload leaves out and is not compared in its own way.
        trees.ignored = layout.rootUploadLeftOut();
        // A name left in the ignored list is skipped at any depth, so settings and configuration
        // files are taken out of it to reach their own comparison. The configuration names come
        // from the package, not from the device's copy.
        for (const QString &name : PackageLayout::settingsFiles() + layout.cfgFiles())
            trees.ignored.removeAll(name);
        compare_trees(trees, report);
    }
    return true;
}
