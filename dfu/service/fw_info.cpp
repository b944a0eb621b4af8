#include "fw_info.h"

#include "dfu_diag.h"
#include "fasthash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const system_info_magic = "_FWINFO_";
const char *const user_app_magic = "MGWD";

static uint32_t le32(const uint8_t *p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

static uint64_t le64(const uint8_t *p)
{
    // The upper half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return le32(p) | (uint64_t(le32(p + 4)) << 32);
}

int isDataFF(const uint8_t *data, int64_t from, int64_t to)
{
    dfu_diag(DFU_STDERR, "isDataFF\n");
    for (int64_t i = from; i < to; i++) {
        if (data[i] != 0xFF)
            return 0;
    }
    return 1;
}

int system_area_state(const uint8_t *read_back, int64_t size)
{
    int64_t first_used = 0;
    while (first_used < size && read_back[first_used] == 0xFF)
        first_used++;
    if (first_used == size)
        return SYSTEM_AREA_BLANK;
    return first_used >= VECTOR_TABLE_HEAD ? SYSTEM_AREA_INCOMPLETE : SYSTEM_AREA_PRESENT;
}

int64_t search_magic_word(const uint8_t *data, int64_t length, const char *magic,
                          int64_t magic_length)
{
    dfu_diag(DFU_STDERR, "search_magic_word\n");
    if (!data || magic_length <= 0 || length <= magic_length)
        return -1;
    // With 12 bytes and a magic of 8, last is 4 and positions 0 to 3 are tried.
    const int64_t last = length - magic_length; // positions below this one only
    for (int64_t p = 0; p < last;) {
        // memchr skips to the next byte equal to the magic's first letter; the memcmp after it
        // stays inside the buffer because p is below last.
        const void *hit = memchr(data + p, magic[0], size_t(last - p));
        if (!hit)
            return -1;
        p = static_cast<const uint8_t *>(hit) - data;
        if (memcmp(data + p, magic, size_t(magic_length)) == 0)
            return p;
        // Moves on by one byte only, so a match that begins inside a failed one is still found.
        p++;
    }
    return -1;
}

int is_new_sw_version(uint32_t word)
{
    return word > 0x01000000 ? 1 : 0;
}

int hashCheck(int flag, const uint8_t *data, size_t length)
{
    dfu_diag(DFU_STDERR, "hashCheck\n");
    if (!flag)
        return 1;
    uint64_t hash = fasthash64(data, length, 0);
    // The stored value lies directly behind the hashed bytes, so callers have to make sure that
    // length + 8 bytes are there.
    uint64_t stored = le64(data + length);
    if (hash != stored) {
        dfu_diag(DFU_STDERR, "check value 0x%016llx does not match 0x%016llx\n",
                 static_cast<unsigned long long>(stored), static_cast<unsigned long long>(hash));
        return 0;
    }
    return 1;
}

static void byte_form(struct system_app_info *info, uint32_t word);

void apply_version_rule(struct system_app_info *info, uint32_t word)
{
    if (is_new_sw_version(word)) {
        byte_form(info, word);
    } else {
        dfu_diag(DFU_STDERR, "Old: \"%x\"\n", word);
        // The number keeps the whole word here, type and modification included. Word 3210205 reads
        // as type 32, modification 1, version 2.5.
        info->version_number = word;
        info->device_type = int(word / 100000);
        info->modification = int((word / 10000) % 10);
        info->version_major = uint8_t((word / 100) % 100);
        info->version_minor = uint8_t(word % 100);
    }
}

static bool type_in_catalog(int type, const struct st_device_name *catalog, int count)
{
    // Without a catalog each type counts as unknown.
    for (int i = 0; catalog && i < count; i++)
        if (catalog[i].id == type)
            return true;
    return false;
}

static void byte_form(struct system_app_info *info, uint32_t word)
{
    // The lowest byte comes first: word 0x03020120 gives type 32, modification 1, version 2.3 and
    // version number 2 * 256 + 3 = 515.
    info->device_type = word & 0xFF;
    info->modification = (word >> 8) & 0xFF;
    info->version_major = uint8_t(word >> 16);
    info->version_minor = uint8_t(word >> 24);
    info->version_number = uint32_t(info->version_major) * 256 + info->version_minor;
}

void apply_version_rule(struct system_app_info *info, uint32_t word,
                        const struct st_device_name *catalog, int count)
{
    apply_version_rule(info, word);
    if (is_new_sw_version(word))
        return;
    // A byte-form version x.y.z.0 gives a word of at most 0x01000000 too, which the
    // decimal form reads differently (32.1.2.0 as type 1). The decimal reading stays,
    // as for every word devices carry today, unless its device type is unknown while
    // the byte reading names a known one.
    system_app_info bytes = *info;
    byte_form(&bytes, word);
    if (bytes.device_type != info->device_type &&
        !type_in_catalog(info->device_type, catalog, count) &&
        type_in_catalog(bytes.device_type, catalog, count)) {
        dfu_diag(DFU_STDERR, "Version word %x read in the byte form\n", word);
        byte_form(info, word);
    }
}

int get_system_app_info(struct system_app_info *info, const uint8_t *block, size_t available,
                        int check)
{
    // With no catalog no type is known, so a word of at most 0x01000000 keeps its decimal reading.
    return get_system_app_info(info, block, available, check, nullptr, 0);
}

int get_system_app_info(struct system_app_info *info, const uint8_t *block, size_t available,
                        int check, const struct st_device_name *catalog, int count)
{
    dfu_diag(DFU_STDERR, "get_system_app_info\n");
    if (available < FWINFO_HEADER_SIZE)
        return 0;
    // Held in 64 bits so that a huge count from the data cannot wrap the size below. Two sections
    // give 46 + 36 = 82 covered bytes, and 90 with the check value.
    uint64_t sections = le32(block + 42);
    uint64_t covered = FWINFO_HEADER_SIZE + FWINFO_SECTION_SIZE * sections;
    if (covered + FWINFO_CHECK_SIZE > available) {
        dfu_diag(DFU_STDERR, "information block with %llu sections runs past the end\n",
                 static_cast<unsigned long long>(sections));
        return 0;
    }
    hashCheck(check, block, size_t(covered));

    for (uint64_t i = 0; i < sections; i++) {
        const uint8_t *entry = block + FWINFO_HEADER_SIZE + FWINFO_SECTION_SIZE * i;
        uint8_t type = entry[0];
        // Only types 0x21 to 0x2F carry the application's place. If there are several the last one
        // stays, and if there are none both fields keep what the caller put there.
        if (type < 0x21 || type > 0x2F)
            continue;
        info->user_app_start = le32(entry + 1);
        info->user_app_length = le32(entry + 5);
        dfu_diag(DFU_STDERR, "data_section_type: %d start_addres: %d length: %d\n", type,
                 int(info->user_app_start), int(info->user_app_length));
    }

    apply_version_rule(info, le32(block + 22), catalog, count);
    info->revision = le32(block + 26);
    info->build_time = time_t(le32(block + 30));
    struct tm local;
    memset(info->build_time_text, 0, sizeof(info->build_time_text));
    // The text is in the local time zone and takes 19 characters plus the terminator, just the
    // array's 20. If the conversion fails it stays empty.
    if (localtime_r(&info->build_time, &local))
        strftime(info->build_time_text, sizeof(info->build_time_text), "%d.%m.%Y %H:%M:%S", &local);
    return 1;
}

int get_user_app_info(struct user_app_info *info, const uint8_t *data, size_t length,
                      size_t position, int check)
{
    dfu_diag(DFU_STDERR, "get_user_app_info\n");
    // The position is compared with the length before the subtraction, which would otherwise wrap.
    // Eight bytes are needed before the magic; from it on, 20 hashed bytes and 8 of check value
    // make 28.
    if (position < MGWD_BEFORE || position > length || length - position < MGWD_FROM_MAGIC) {
        dfu_diag(DFU_STDERR, "application marker at %zu lies too close to the edge\n", position);
        return 0;
    }
    const uint8_t *magic = data + position;
    info->app_address = le32(magic - 8);
    info->app_size = le32(magic - 4);
    hashCheck(check, magic, 20);
    uint32_t descriptor = le32(magic + 16);
    // A descriptor of 0x00840100 gives type 0x84 = 132 and modification 1.
    info->device_type = int((descriptor >> 16) & 0xFF);
    info->modification = int((descriptor >> 8) & 0xFF);
    return 1;
}

static void look_up_name(int device_type, char **device_name, const struct st_device_name *catalog,
                         int count)
{
    dfu_diag(DFU_STDERR, "find_device_name\n");
    if (!catalog)
        return;
    for (int i = 0; i < count; i++) {
        const struct st_device_name *entry = &catalog[i];
        const char *name = entry->name ? entry->name : "";
        dfu_diag(DFU_STDERR, "d_device_names: %d %d %s\n", entry->id, entry->size, name);
        if (entry->id != device_type)
            continue;
        size_t limit = entry->size > 0 ? size_t(entry->size) : 0;
        // Stops at the terminator or at the entry's size, whichever comes first, so a name without
        // a terminator is not read beyond its size.
        size_t length = strnlen(name, limit);
        char *copy = static_cast<char *>(malloc(length + 1));
        if (copy) {
            memcpy(copy, name, length);
            copy[length] = 0;
        }
        // The old name goes before the new one is stored, so a repeated lookup does not leak. It
        // must therefore be null or come from malloc. If the copy could not be allocated, the name
        // becomes null.
        free(*device_name);
        *device_name = copy;
        // The first entry with the type wins; without one the record's name stays as it was.
        return;
    }
}

void find_device_name(struct system_app_info *info, const struct st_device_name *catalog, int count)
{
    if (info)
        look_up_name(info->device_type, &info->device_name, catalog, count);
}

void find_device_name(struct user_app_info *info, const struct st_device_name *catalog, int count)
{
    if (info)
        look_up_name(info->device_type, &info->device_name, catalog, count);
}

void show_system_app_info(const struct system_app_info *)
{
    dfu_diag(DFU_STDERR, "show_system_app_info\n");
}

void show_user_app_info(const struct user_app_info *)
{
    dfu_diag(DFU_STDERR, "show_user_app_info\n");
}

void clear_local_data(uint8_t **transfer, uint8_t **read_back, uint8_t **image)
{
    uint8_t **buffers[] = {transfer, read_back, image};
    for (uint8_t **b : buffers) {
        // The buffers must come from malloc. Setting the pointer to null makes a second call
        // harmless.
        if (b && *b) {
            free(*b);
            *b = nullptr;
        }
    }
}

void clear_app_info_data(struct system_app_info *current, struct system_app_info *next,
                         struct user_app_info *app)
{
    // A null record yields a null slot, so callers can pass just the records they have.
    char **names[] = {current ? &current->device_name : nullptr,
                      next ? &next->device_name : nullptr, app ? &app->device_name : nullptr};
    for (char **n : names) {
        if (n && *n) {
            free(*n);
            *n = nullptr;
        }
    }
}
