#include "sample_controller.h"

#include "dfu_file.h"
#include "fasthash.h"

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zlib.h>

namespace sample_controller {

namespace {

void put_le16(QByteArray &b, uint16_t v)
{
    b.append(char(v & 0xff));
    b.append(char(v >> 8));
}

// Shifting byte by byte keeps the file layout independent of the host's byte order: 0x08008000
// becomes 00 80 00 08.
void put_le32(QByteArray &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
}

void put_le64(QByteArray &b, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
}

uint64_t hash_of(const QByteArray &b)
{
    return fasthash64(b.constData(), size_t(b.size()), 0);
}

// Code-like bytes that hold neither magic nor a run of erased flash.
QByteArray filler(int size, uint32_t seed)
{
    QByteArray b(size, '\0');
    // A xorshift generator stays at zero once it is there; the + 1 makes seed 0 start from 1.
    // Equal seeds give equal bytes, so callers pick different seeds for contents that must differ.
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        uint8_t v = uint8_t(x);
        // Without '_' and 'M' neither "_FWINFO_" nor "MGWD" can begin inside filler, so a search
        // finds just the real block.
        if (v == '_' || v == 'M' || v == 0xff)
            v = 0x20;
        c = char(v);
    }
    return b;
}

uint32_t version_word(uint8_t type, uint8_t major, uint8_t minor)
{
    return type | (uint32_t(modification) << 8) | (uint32_t(major) << 16) | (uint32_t(minor) << 24);
}

// `size` is the length of the whole image, not of this block. The block itself takes 90 bytes: 46
// of header, two records of 18, and the hash.
QByteArray fwinfo_block(uint32_t version, uint32_t revision, uint32_t size)
{
    QByteArray b("_FWINFO_");
    b.append(4, '\0');
    put_le16(b, 1);
    b.append(8, '\0');
    put_le32(b, version);
    put_le32(b, revision);
    put_le32(b, 1765000000u); // build time, December 2025
    b.append(8, '\0');
    put_le32(b, 2);
    // The system software itself, then the area it reserves for the application.
    b.append(char(0x11));
    put_le32(b, flash_base);
    put_le32(b, size);
    b.append(9, '\0');
    b.append(char(0x21));
    put_le32(b, user_app_start);
    put_le32(b, user_app_length);
    b.append(9, '\0');
    // The hash is computed before it is appended, so it covers the 82 bytes ahead of it. Any new
    // field must go in above this line.
    put_le64(b, hash_of(b));
    return b;
}

QByteArray gzip(const QByteArray &data)
{
    z_stream s{};
    // Window bits 31 are 15 for the largest window plus 16, which asks zlib for a gzip wrapper
    // instead of its own.
    if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // The output has room for the worst case, so one deflate call with Z_FINISH can end the
    // stream; any other result comes back as an empty array.
    QByteArray out(int(deflateBound(&s, uLong(data.size()))) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = uInt(out.size());
    const int rc = deflate(&s, Z_FINISH);
    out.resize(int(s.total_out));
    deflateEnd(&s);
    return rc == Z_STREAM_END ? out : QByteArray();
}

QByteArray settings_file(int which, bool from_package)
{
    QByteArray b = QByteArray("TOVRA-SETTINGS v") + (from_package ? "2" : "1") + " #" +
                   QByteArray::number(which) + "\n";
    // Device files use seeds 10 and 20, package files 15 and 25, so all four differ and a test can
    // tell whether the settings were replaced.
    b += filler(256, uint32_t(which * 10 + (from_package ? 5 : 0)));
    return b;
}

const char *const modbus_cfg = "# Modbus mapping\r\n"
                               "register 40001 = AI1.value\r\n"
                               "register 40002 = AI2.value\r\n"
                               "coil 00001 = DO1.state\r\n";

} // namespace

QByteArray system_software(uint8_t major, uint8_t minor, uint32_t revision, uint8_t type,
                           int size)
{
    QByteArray b = filler(0x200, 1000u + minor);
    // Its vector table: the initial stack pointer in RAM, the reset vector in flash. Without
    // one the boot loader would not start it.
    QByteArray vectors;
    put_le32(vectors, 0x20020000u);
    put_le32(vectors, flash_base + 0x199);
    b.replace(0, vectors.size(), vectors);
    b += fwinfo_block(version_word(type, major, minor), revision, uint32_t(size));
    b += filler(size - b.size(), 2000u + minor);
    return b;
}

QByteArray application_software(uint32_t build, uint8_t type)
{
    const int size = 4 * 1024;
    QByteArray b = filler(0x100, 3000u + 10 * build);
    // The load address and size stand at offset 0x100, with the marker right after them at 0x108.
    put_le32(b, user_app_start);
    put_le32(b, uint32_t(size));
    QByteArray marker("MGWD");
    marker.append(12, char(0x11));
    put_le32(marker, (uint32_t(type) << 16) | (uint32_t(modification) << 8) | 0x55);
    // This hash covers the marker's first 20 bytes only, so builds of one type share the same
    // marker although their code differs.
    put_le64(marker, hash_of(marker));
    b += marker;
    b += filler(size - b.size(), 3001u + 10 * build);
    return b;
}

QByteArray dfuse_file(uint32_t address, const QByteArray &data)
{
    QByteArray element;
    put_le32(element, address);
    put_le32(element, uint32_t(data.size()));
    element += data;

    QByteArray target("Target");
    target.append('\0'); // alternate setting 0: the internal flash
    put_le32(target, 1);
    QByteArray name("Internal Flash");
    // The name field has a fixed width of 255 bytes; with it the target prefix is 274 bytes long.
    name.append(255 - name.size(), '\0');
    target += name;
    put_le32(target, uint32_t(element.size()));
    put_le32(target, 1);
    target += element;

    QByteArray file("DfuSe");
    file.append(char(1));
    // The 11 is this prefix itself: 5 of signature, 1 of version, 4 of size, 1 of target count.
    // The 16-byte suffix is not counted. A 4096-byte image gives 4096 + 8 + 274 + 11 = 4389 here
    // and a file of 4405 bytes.
    put_le32(file, uint32_t(target.size() + 11));
    file.append(char(1));
    file += target;

    put_le16(file, 0xffff);
    put_le16(file, 0xdf11);
    put_le16(file, 0x0483);
    put_le16(file, 0x011a);
    file += "UFD";
    file.append(char(16));
    // The checksum runs over everything before it, suffix fields included, and is stored without a
    // final inversion.
    uint32_t crc = 0xffffffff;
    for (char c : file)
        crc = crc32_byte(crc, uint8_t(c));
    put_le32(file, crc);
    return file;
}

QByteArray erase_file(uint32_t address, uint32_t size)
{
    return dfuse_file(address, QByteArray(int(size), char(0xff)));
}

// Each replace removes as many bytes as it inserts, so later offsets hold. The size must reach the
// end of the settings, 0xC000 + 512 = 49664 bytes; callers use 64 KiB or more.
QByteArray flash_image(uint32_t flash_size)
{
    QByteArray flash(int(flash_size), char(0xff));
    const QByteArray system = system_software(1, 2, 0x1a2b);
    flash.replace(0, system.size(), system);
    const QByteArray app = application_software();
    flash.replace(int(user_app_start - flash_base), app.size(), app);
    const QByteArray settings = filler(512, 4000u);
    flash.replace(int(settings_start - flash_base), settings.size(), settings);
    return flash;
}

// One minor version and one revision above flash_image(). The version is also written out in the
// changelog of package() and in the installation test, so change them together.
QByteArray package_system_software()
{
    return system_software(1, 3, 0x1a2c);
}

QByteArray package_application_software()
{
    return application_software(2);
}

QByteArray flash_with_package_software(const QByteArray &flash_before)
{
    const QByteArray system = package_system_software();
    const QByteArray app = package_application_software();
    QByteArray flash = flash_before;
    // Padding to the full area models the erase: 6144 bytes of software are followed by 26624 of
    // 0xFF, and the length of the flash stays the same.
    flash.replace(0, int(system_area_length),
                  system + QByteArray(int(system_area_length) - system.size(), '\xff'));
    flash.replace(int(user_app_start - flash_base), int(user_app_length),
                  app + QByteArray(int(user_app_length) - app.size(), '\xff'));
    return flash;
}

// The installation test expects both eds.gz files to be deleted and network.cfg to be merged, and
// the backup test relies on upload/ being empty.
Entries ftp_tree()
{
    return {
        {"settings1.bin", settings_file(1, false)},
        {"settings2.bin", settings_file(2, false)},
        {"events/events_2026-12-18.log", "2026-12-18 08:00:01 start\n2026-12-18 08:00:02 DI1 on\n"},
        {"events/events_2026-12-19.log", "2026-12-19 08:00:01 start\n"},
        {"modbus_mappings.cfg", modbus_cfg},
        {"network.cfg", "ip = 169.254.241.1\r\nmask = 255.255.0.0\r\ngateway = 0.0.0.0\r\n"},
        {"www/index.html", "<html><body>Tovra PLC-32, web 1.0</body></html>\n"},
        {"www/system_od.eds.gz", gzip("[DeviceInfo]\nProductName=Tovra PLC-32\n")},
        {"www/app_sw_od.eds.gz", gzip("[DeviceInfo]\nProductName=application\n")},
        {"www/css/style.css", "body { font-family: sans-serif; }\n"},
        {"boards/io16.json", R"({"board": "IO16", "inputs": 16})"},
        {"upload/", QByteArray()},
        {"журнал событий.txt", "Пуск 18.12.2026\n"},
        {"Паспорт/паспорт изделия.txt", "Контроллер Tovra PLC-32, зав. № 0042\n"},
    };
}

// The installation test expects entries under resources/ at the device's root, without that
// prefix. Files ending in .cfg and those in upload/ are left out of that rule, so a new one needs
// its own expectation there.
Entries package()
{
    return {
        {"firmware/Changelog.md", "# 32.1.1.3\n- Исправлена работа Modbus.\n"},
        {"firmware/system_app/system_app.dfu", dfuse_file(flash_base, package_system_software())},
        {"firmware/user_app/user_app.dfu",
         dfuse_file(user_app_start, package_application_software())},
        {"firmware/system_app_erase/system_app_erase.dfu",
         erase_file(flash_base, system_area_length)},
        {"firmware/user_app_erase/user_app_erase.dfu", erase_file(user_app_start, user_app_length)},
        {"firmware/user_app_erase/www/index.html",
         "<html><body>Прикладное ПО стёрто</body></html>\n"},
        {"firmware/settings_erase/settings_erase.dfu", erase_file(settings_start, settings_length)},
        {"resources/www/index.html", "<html><body>Tovra PLC-32, web 1.1</body></html>\n"},
        {"resources/www/eds_json.js.gz", gzip("var eds = {};\n")},
        {"resources/www/app_sw_eds_json.js.gz", gzip("var app_eds = {};\n")},
        {"resources/www/css/style.css", "body { font-family: sans-serif; color: #223; }\n"},
        {"resources/boards/io16.json", R"({"board": "IO16", "inputs": 16, "rev": 2})"},
        {"resources/boards/ai8.json", R"({"board": "AI8", "inputs": 8})"},
        {"resources/elements.json", R"({"elements": ["AI1", "AI2", "DO1"]})"},
        {"resources/modbus_mappings.cfg", modbus_cfg},
        {"resources/network.cfg",
         "ip = 192.168.0.10\r\nmask = 255.255.255.0\r\ngateway = 0.0.0.0\r\n"},
        {"resources/upload/settings1.bin", settings_file(1, true)},
        {"resources/upload/settings2.bin", settings_file(2, true)},
        {"resources/Руководство оператора.txt", "Руководство оператора, редакция 3\n"},
    };
}

// Existing files are overwritten and others left alone. The first failure stops the work, with
// earlier entries already on disk.
bool write_tree(const QString &root, const Entries &entries)
{
    for (const Entry &e : entries) {
        const QString path = root + "/" + e.first;
        if (e.first.endsWith('/')) {
            if (!QDir().mkpath(path))
                return false;
            continue;
        }
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(e.second) != e.second.size())
            return false;
    }
    return true;
}

bool write_zip(const QString &archive, const Entries &entries)
{
    QuaZip zip(archive);
    zip.setFileNameCodec("cp866");
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const Entry &e : entries) {
        // Folder entries are dropped, so an empty folder does not survive in the archive.
        if (e.first.endsWith('/'))
            continue;
        QuaZipFile out(&zip);
        if (!out.open(QIODevice::WriteOnly, QuaZipNewInfo(e.first)) ||
            out.write(e.second) != e.second.size())
            return false;
        out.close();
        if (out.getZipError() != 0)
            return false;
    }
    zip.close();
    // Closing writes the central directory, so the error is read after it.
    return zip.getZipError() == 0;
}

} // namespace sample_controller
