// What the engine learned of the device it last worked with: the serial number string of the
// one allowed device its last probe found, and what the flash of a device in its boot loader
// held when the compatibility check read it. The service history of a run is made from it.
#pragma once

#include "fw_info.h"

#include <cstddef>
#include <cstdint>

struct dfu_seen_software
{
    int state; // DFU_SYSTEM_INFO_READ, _BLANK, _MISSING or _INCOMPLETE (dfu_codes.h)
    int device_type;
    int modification;
    uint8_t version_major;
    uint8_t version_minor;
    uint32_t revision;
    char build_time_text[20];
    char device_name[128]; // "" when the type has no catalog entry
};

// The serial number string of the one allowed device the last probe found; "" when it found
// none, several, or one without a serial number. Copied into out (terminated); its length.
size_t dfu_seen_serial(char *out, size_t size);
// The device's software as the last compatibility check read it since the last take: 1 with
// out filled, 0 when no check has read the flash since. Taking it forgets it.
int dfu_seen_take_software(struct dfu_seen_software *out);
// What a read-back of the flash from 0x08000000 holds, read as the check reads it.
void dfu_flash_software(const uint8_t *read_back, int64_t size,
                        const struct st_device_name *catalog, int count,
                        struct dfu_seen_software *out);

// Kept by the engine itself: after each probe, and when the check has read the flash.
void dfu_seen_note_probe(void);
void dfu_seen_note_flash(const uint8_t *read_back, int64_t size,
                         const struct st_device_name *catalog, int count);
