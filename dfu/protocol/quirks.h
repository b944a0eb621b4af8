// Device quirks: the table of devices that need special handling, and the
// memory layout correction for GD32VF103 parts.
#pragma once

#include <cstdint>

struct dfu_if;
struct mem_segment;

enum
{
    QUIRK_STATIC_POLL_TIMEOUT = 1 << 0,
    QUIRK_REPORT_DFU_1_1 = 1 << 1,
    QUIRK_SERIAL_AS_UTF8 = 1 << 2,
    QUIRK_FIX_FLASH_LAYOUT = 1 << 3,
    QUIRK_SILENT_LEAVE = 1 << 4,
};

uint16_t get_quirks(uint16_t vendor, uint16_t product, uint16_t bcdDevice);

// Rebuilds the internal flash segment of a GD32VF103 from the part number in
// its serial text; does nothing for any other interface.
void fixup_dfuse_layout(struct dfu_if *dif, struct mem_segment *layout);
