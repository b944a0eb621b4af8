#include "dfu_seen.h"

#include "dfu_codes.h"
#include "dfu_discovery.h"

#include <cstring>
#include <mutex>

namespace {

// The monitor's thread and a command's worker take turns in the engine; the run reads what
// they saw from its own thread.
std::mutex seen_lock;
char serial[256] = "";
bool software_seen = false;
dfu_seen_software software = {};

void copy_text(char *to, size_t size, const char *from)
{
    if (size == 0)
        return;
    size_t n = from ? strnlen(from, size - 1) : 0;
    if (n)
        memcpy(to, from, n);
    to[n] = 0;
}

} // namespace

size_t dfu_seen_serial(char *out, size_t size)
{
    std::lock_guard<std::mutex> guard(seen_lock);
    copy_text(out, size, serial);
    return size ? strlen(out) : 0;
}

int dfu_seen_take_software(struct dfu_seen_software *out)
{
    std::lock_guard<std::mutex> guard(seen_lock);
    if (!software_seen)
        return 0;
    *out = software;
    software_seen = false;
    return 1;
}

void dfu_flash_software(const uint8_t *read_back, int64_t size,
                        const struct st_device_name *catalog, int count,
                        struct dfu_seen_software *out)
{
    *out = {};
    const int area = system_area_state(read_back, size);
    if (area == SYSTEM_AREA_BLANK) {
        out->state = DFU_SYSTEM_INFO_BLANK;
        return;
    }
    if (area == SYSTEM_AREA_INCOMPLETE) {
        out->state = DFU_SYSTEM_INFO_INCOMPLETE;
        return;
    }
    out->state = DFU_SYSTEM_INFO_MISSING;
    const int64_t position = search_magic_word(read_back, size, system_info_magic, 8);
    struct system_app_info info = {};
    if (position < 0 || !get_system_app_info(&info, read_back + position,
                                             size_t(size - position), 1, catalog, count))
        return;
    find_device_name(&info, catalog, count);
    out->state = DFU_SYSTEM_INFO_READ;
    out->device_type = info.device_type;
    out->modification = info.modification;
    out->version_major = info.version_major;
    out->version_minor = info.version_minor;
    out->revision = info.revision;
    copy_text(out->build_time_text, sizeof out->build_time_text, info.build_time_text);
    copy_text(out->device_name, sizeof out->device_name, info.device_name);
    clear_app_info_data(&info, nullptr, nullptr);
}

void dfu_seen_note_probe(void)
{
    const bool one = dfu_root && !dfu_root->next;
    const char *text = one ? dfu_root->serial_text : nullptr;
    // The discovery's word for a device without one.
    if (text && strcmp(text, "UNKNOWN") == 0)
        text = nullptr;
    std::lock_guard<std::mutex> guard(seen_lock);
    copy_text(serial, sizeof serial, text);
}

void dfu_seen_note_flash(const uint8_t *read_back, int64_t size,
                         const struct st_device_name *catalog, int count)
{
    dfu_seen_software read = {};
    dfu_flash_software(read_back, size, catalog, count, &read);
    std::lock_guard<std::mutex> guard(seen_lock);
    software = read;
    software_seen = true;
}
