#include "image_check.h"

#include "dfu_file.h"
#include "dfuse_mem.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

static const int DFUSE_FILE_PREFIX = 11;
static const int DFUSE_TARGET_PREFIX = 274;
static const int DFUSE_ELEMENT_HEADER = 8;
static const uint16_t BCD_DFUSE = 0x011A;
// Targets named one by one in a refusal; the rest are counted.
static const size_t NAMED_TARGETS = 8;

static uint32_t le32(const uint8_t *p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The attribute lets the compiler check the arguments against the format string.
static std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string format(const char *fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts a longer text to 511 characters and still terminates it.
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

const char *dfu_shown_name(const char *path)
{
    if (!path)
        return "";
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static std::string shown_name(const char *file_name)
{
    return dfu_shown_name(file_name);
}

// Returning -1 here lets a check set the reason and leave in one statement.
static int damaged(const struct dfu_file *file, const std::string &what, std::string &reason)
{
    reason = "Файл " + shown_name(file->name) + " повреждён: " + what + ".";
    return -1;
}

int dfuse_walk_container(const struct dfu_file *file, std::vector<dfuse_image_element> &elements,
                         std::string &reason)
{
    std::vector<dfuse_image_target> targets;
    return dfuse_walk_container(file, targets, elements, reason);
}

// With one target holding one 16-byte element, pos goes 11, 285, 293, 309, and 309 must be the
// payload's end. After a failure the lists may hold what was read up to that point, so use them
// only when the result is 0.
int dfuse_walk_container(const struct dfu_file *file, std::vector<dfuse_image_target> &found,
                         std::vector<dfuse_image_element> &elements, std::string &reason)
{
    found.clear();
    elements.clear();
    reason.clear();
    if (!file->firmware || file->total_size < 0)
        return damaged(file, "нет данных", reason);

    // A DfuSe file carries no vendor prefix; the container is all but the suffix.
    const uint8_t *base = file->firmware;
    // Signed, so a suffix longer than the file gives a negative end, which the size test below
    // refuses. The smallest accepted payload is 11 + 274 + 8 = 293 bytes.
    const int64_t payload_end = file->total_size - file->suffix_size;
    int64_t pos = 0;
    if (payload_end < DFUSE_FILE_PREFIX + DFUSE_TARGET_PREFIX + DFUSE_ELEMENT_HEADER)
        return damaged(file, "файл слишком мал для контейнера DfuSe", reason);
    if (memcmp(base, "DfuSe", 5) != 0)
        return damaged(file, "нет подписи DfuSe", reason);
    if (base[5] != 0x01)
        return damaged(file, format("версия формата DfuSe %d не поддерживается", base[5]), reason);
    // A count of 0 skips the loop, and the container is then refused below for the bytes left
    // after its prefix.
    const int targets = base[10];
    pos = DFUSE_FILE_PREFIX;

    for (int target = 1; target <= targets; target++) {
        // pos does not pass payload_end, so the difference is the number of bytes left. Testing it
        // before reading keeps the prefix within the payload.
        if (payload_end - pos < DFUSE_TARGET_PREFIX)
            return damaged(file,
                           format("в заголовке указано образов: %d, в файле их меньше", targets),
                           reason);
        const uint8_t *prefix = base + pos;
        if (memcmp(prefix, "Target", 6) != 0)
            return damaged(file, format("нет подписи образа %d", target), reason);
        const uint8_t alt = prefix[6];
        // The count can be as large as 0xFFFFFFFF, so the product below is taken in 64 bits:
        // 0x20000000 elements times 8 would wrap to 0 in 32.
        const uint32_t count = le32(prefix + 270);
        found.push_back({target, alt, pos, count});
        pos += DFUSE_TARGET_PREFIX;
        // Each element needs at least its header: a count beyond that cannot be true.
        if (uint64_t(count) * DFUSE_ELEMENT_HEADER > uint64_t(payload_end - pos))
            return damaged(
                file, format("в образе %d указано элементов: %u, в файле их меньше", target, count),
                reason);
        for (uint32_t element = 1; element <= count; element++) {
            // The test on the count reserved room for headers only; the data of earlier elements
            // may have used it up.
            if (payload_end - pos < DFUSE_ELEMENT_HEADER)
                return damaged(file,
                               format("элемент %u образа %d не помещается в файл", element, target),
                               reason);
            const uint32_t address = le32(base + pos);
            const uint32_t size = le32(base + pos + 4);
            pos += DFUSE_ELEMENT_HEADER;
            if (int64_t(size) > payload_end - pos)
                return damaged(file,
                               format("элемент %u образа %d (%u байт) не помещается в файл",
                                      element, target, size),
                               reason);
            // The overlap check relies on nonempty elements: it reports address + size - 1 as the
            // last byte.
            if (size == 0)
                return damaged(file, format("элемент %u образа %d пуст", element, target), reason);
            // An end of exactly 0x100000000 is allowed, as the last byte is then 0xFFFFFFFF.
            if (uint64_t(address) + size > 0x100000000ull)
                return damaged(file,
                               format("элемент %u образа %d по адресу 0x%08X выходит за "
                                      "пределы адресного пространства",
                                      element, target, address),
                               reason);
            // pos is already past the header, so the stored offset points at the element's data.
            elements.push_back({target, int(element), alt, address, size, pos});
            pos += size;
        }
    }
    if (pos != payload_end)
        return damaged(file,
                       format("после последнего образа осталось %lld байт",
                              static_cast<long long>(payload_end - pos)),
                       reason);

    // Overlapping elements of one memory would erase or overwrite each other.
    std::vector<dfuse_image_element> sorted = elements;
    // Sorting a copy keeps the caller's list in file order, which the download depends on. After
    // sorting by setting and start address, comparing neighbours is enough: if two nonempty ranges
    // overlap, some adjacent pair does too.
    std::sort(sorted.begin(), sorted.end(),
              [](const dfuse_image_element &a, const dfuse_image_element &b) {
                  return a.alt != b.alt ? a.alt < b.alt : a.address < b.address;
              });
    for (size_t i = 1; i < sorted.size(); i++) {
        const dfuse_image_element &a = sorted[i - 1];
        const dfuse_image_element &b = sorted[i];
        // An element of 0x4000 bytes at 0x08000000 may be followed by one at 0x08004000, but not
        // at 0x08003FFF. The sum is taken in 64 bits because it can reach 0x100000000.
        if (a.alt == b.alt && uint64_t(a.address) + a.size > b.address) {
            // Sorting lost the file order, so it is restored for the message. The references bind
            // to the elements themselves, which lets the next line compare addresses.
            const dfuse_image_element &first =
                a.target < b.target || (a.target == b.target && a.element < b.element) ? a : b;
            const dfuse_image_element &second = &first == &a ? b : a;
            return damaged(file,
                           format("элемент %d образа %d (0x%08X-0x%08X) перекрывается с "
                                  "элементом %d образа %d (0x%08X-0x%08X)",
                                  first.element, first.target, first.address,
                                  uint32_t(first.address + first.size - 1), second.element,
                                  second.target, second.address,
                                  uint32_t(second.address + second.size - 1)),
                           reason);
        }
    }
    return 0;
}

static int too_large(const struct dfu_file *file, long long image, long long flash,
                     std::string &reason)
{
    reason = format("Образ в файле %s (%lld байт) больше памяти устройства (%lld байт).",
                    shown_name(file->name).c_str(), image, flash);
    return -1;
}

bool dfu_has_dfuse_signature(const struct dfu_file *file)
{
    return file->firmware && file->total_size >= 5 && memcmp(file->firmware, "DfuSe", 5) == 0;
}

// A target name as it may be shown: printable ASCII, at most 32 characters.
static std::string shown_target_name(const struct dfu_file *file, const dfuse_image_target &t)
{
    const uint8_t *prefix = file->firmware + t.prefix_offset;
    if (!prefix[7])
        return std::string();
    std::string name;
    for (int i = 0; i < 255 && prefix[11 + i]; i++) {
        if (name.size() == 32) {
            name += "...";
            break;
        }
        const uint8_t c = prefix[11 + i];
        name += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return name;
}

// The device is written for its alternate setting 0 only: what a file holds for another
// memory (option bytes, OTP) would be left out while the write looked complete.
static int other_memories(const struct dfu_file *file,
                          const std::vector<dfuse_image_target> &targets, std::string &reason)
{
    std::vector<std::string> named;
    size_t others = 0;
    for (const dfuse_image_target &t : targets) {
        if (t.alt == 0 || t.element_count == 0)
            continue;
        others++;
        if (named.size() == NAMED_TARGETS)
            continue;
        const std::string name = shown_target_name(file, t);
        const std::string label = name.empty() ? " (без имени)" : " «" + name + "»";
        named.push_back(
            format("образ %d для альтернативной настройки %d%s", t.target, t.alt, label.c_str()));
    }
    if (others == 0)
        return 0;
    reason = "Файл " + shown_name(file->name) +
             " содержит образы для другой памяти устройства, которые программа не записывает: ";
    for (size_t i = 0; i < named.size(); i++)
        reason += (i ? ", " : "") + named[i];
    if (others > named.size())
        reason += format(" и ещё %zu", others - named.size());
    reason += ". Файл не записан: запишите эти образы другим средством или удалите их из файла.";
    return -1;
}

// An element beyond the device's memory cannot be written; known once the size is.
static int outside_flash(const struct dfu_file *file,
                         const std::vector<dfuse_image_element> &elements, long long flash_size,
                         std::string &reason)
{
    const uint64_t end = uint64_t(DFU_FLASH_START) + uint64_t(flash_size);
    for (const dfuse_image_element &e : elements) {
        if (e.alt != 0)
            continue;
        if (e.address < DFU_FLASH_START || uint64_t(e.address) + e.size > end) {
            reason = format("Элемент %d образа %d файла %s (0x%08X-0x%08X) лежит вне памяти "
                            "устройства (0x%08X-0x%08X). Файл не записан.",
                            e.element, e.target, shown_name(file->name).c_str(), e.address,
                            uint32_t(e.address + e.size - 1), DFU_FLASH_START, uint32_t(end - 1));
            return -1;
        }
    }
    return 0;
}

int dfu_check_loaded_image(const struct dfu_file *file, bool raw, long long flash_size,
                           std::string &reason)
{
    reason.clear();
    if (!file->firmware || file->total_size <= 0) {
        reason = "Выбранный пустой файл.";
        return -1;
    }
    if (file->suffix_damaged)
        return damaged(file, "контрольная сумма не совпадает", reason);

    const bool dfuse = file->bcdDFU == BCD_DFUSE;
    // A DfuSe container knows itself by its own signature too: one whose suffix is missing or
    // broken would otherwise be written whole as a raw image, headers and all.
    if (!dfuse && dfu_has_dfuse_signature(file))
        return damaged(file, "в нём контейнер DfuSe без действительного суффикса DfuSe", reason);
    if (raw && dfuse) {
        reason = "Файл " + shown_name(file->name) +
                 " — файл DfuSe, его нельзя записать как образ по адресу.";
        return -1;
    }
    if (!dfuse) {
        // Raw and plain images are written whole, prefix included; only the suffix stays.
        const long long payload = file->total_size - file->suffix_size;
        if (payload <= 0) {
            reason = "Выбранный пустой файл.";
            return -1;
        }
        if (flash_size > 0 && payload > flash_size)
            return too_large(file, payload, flash_size, reason);
        return 0;
    }

    std::vector<dfuse_image_target> targets;
    std::vector<dfuse_image_element> elements;
    if (dfuse_walk_container(file, targets, elements, reason) != 0)
        return -1;
    long long for_device = 0;
    for (const dfuse_image_element &e : elements) {
        if (e.alt == 0)
            for_device += e.size;
    }
    if (for_device == 0) {
        reason = "В файле нет образа для памяти устройства.";
        return -1;
    }
    if (other_memories(file, targets, reason) != 0)
        return -1;
    if (flash_size > 0 && for_device > flash_size)
        return too_large(file, for_device, flash_size, reason);
    if (flash_size > 0 && outside_flash(file, elements, flash_size, reason) != 0)
        return -1;
    return 0;
}

bool dfu_is_raw_image_name(const char *file_name)
{
    if (!file_name)
        return false;
    const char *dot = strrchr(file_name, '.');
    const char *slash = strrchr(file_name, '/');
    // The dot must come after the last slash, so "/a.bin/fw" is not a raw image. The comparison is
    // case-sensitive: "FW.BIN" is not one either.
    return dot && (!slash || dot > slash) && strcmp(dot, ".bin") == 0;
}

// Returns 0 when the file may be written and 1 otherwise, unlike the -1 of the checks it calls.
int dfu_check_image_file(const char *file_name, long long flash_size, std::string &reason)
{
    reason.clear();
    struct dfu_file file = {};
    file.name = file_name;
    if (!file_name || !*file_name) {
        reason = "Имя файла не может быть пустым.";
        return 1;
    }
    if (dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) != 0) {
        // The loader can fail with this flag set, which allows a more exact message than a plain
        // read error.
        if (file.suffix_damaged)
            damaged(&file, "неверная длина суффикса DFU", reason);
        else
            reason = "Не удалось прочитать файл " + shown_name(file_name) + ".";
        return 1;
    }
    int result =
        dfu_check_loaded_image(&file, dfu_is_raw_image_name(file_name), flash_size, reason);
    // The check is finished and the reason holds its own text, so the loaded data can go.
    dfu_free_file(&file);
    return result == 0 ? 0 : 1;
}

bool dfu_identity_fits(uint16_t file_vendor, uint16_t file_product, uint16_t vendor,
                       uint16_t product)
{
    // 0xFFFF stands for any; a vendor and product of 0 for the run-time identity, not kept.
    const bool names_one = (file_vendor != 0xFFFF && file_vendor != 0) ||
                           (file_product != 0xFFFF && file_product != 0);
    if (!names_one)
        return true;
    return (file_vendor == 0xFFFF || file_vendor == vendor) &&
           (file_product == 0xFFFF || file_product == product);
}

int dfu_image_identity(const char *file_name, uint16_t *vendor, uint16_t *product)
{
    *vendor = 0xFFFF;
    *product = 0xFFFF;
    struct dfu_file file = {};
    file.name = file_name;
    if (!file_name || !*file_name ||
        dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) != 0)
        return -1;
    *vendor = file.idVendor;
    *product = file.idProduct;
    dfu_free_file(&file);
    return 0;
}
