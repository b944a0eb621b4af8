#include "quirks.h"

#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfuse_mem.h"

#include <cstdio>
#include <cstring>

uint16_t get_quirks(uint16_t vendor, uint16_t product, uint16_t bcdDevice)
{
    uint16_t quirks = 0;

    // The lower bound is exclusive: 0x5117 to 0x5126 match, 0x5116 does not.
    if ((vendor == 0x1D50 || vendor == 0x1457) && product > 0x5116 && product <= 0x5126)
        quirks |= QUIRK_STATIC_POLL_TIMEOUT;
    if (vendor == 0x16C0 && (product == 0x0762 || product == 0x076B || product == 0x076C))
        quirks |= QUIRK_STATIC_POLL_TIMEOUT;
    if (vendor == 0x1EAF && product == 0x0003 && bcdDevice == 0x0200)
        quirks |= QUIRK_REPORT_DFU_1_1;
    if (vendor == 0x0908 && (product == 0x02C4 || product == 0x02C5) && bcdDevice == 0)
        quirks |= QUIRK_STATIC_POLL_TIMEOUT;
    if (vendor == 0x0763 && product == 0x2806)
        quirks |= QUIRK_STATIC_POLL_TIMEOUT;
    if (vendor == 0x28E9 && product == 0x0189)
        quirks |= QUIRK_SERIAL_AS_UTF8 | QUIRK_FIX_FLASH_LAYOUT | QUIRK_SILENT_LEAVE;
    return quirks;
}

void fixup_dfuse_layout(struct dfu_if *dif, struct mem_segment *layout)
{
    if (!dif || dif->vendor_id != 0x28E9 || dif->product_id != 0x0189 || dif->alt_setting != 0)
        return;
    const char *serial = dif->serial_text;
    if (!serial || strlen(serial) != 4 || serial[0] != '3' || serial[3] != 'J')
        return;

    dfu_diag(DFU_STDOUT,
             "Found GD32VF103, which reports a bad page size and count for its internal memory.\n");
    struct mem_segment *segment = find_segment(layout, DFU_FLASH_START);
    if (!segment) {
        dfu_diag(DFU_STDERR,
                 "Could not fix GD32VF103 layout because there is no segment at 0x%08x\n",
                 DFU_FLASH_START);
        return;
    }
    int count;
    switch (serial[2]) {
    case 'B':
        count = 128;
        break;
    case '8':
        count = 64;
        break;
    case '6':
        count = 32;
        break;
    case '4':
        count = 16;
        break;
    default:
        dfu_diag(DFU_STDERR, "Unknown flash size '%c' in part number; defaulting to 128KB.\n",
                 serial[2]);
        count = 128;
        break;
    }
    segment->page_size = 1024;
    segment->end = segment->start + uint32_t(count) * 1024 - 1;
    dfu_diag(DFU_STDOUT, "Fixed layout based on part number: page size %d, count %d.\n",
             segment->page_size, count);
}
