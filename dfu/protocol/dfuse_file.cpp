// The download of a DfuSe file: the whole container is walked and every element's
// addresses checked before the first erase, then the elements are written target by target.
#include "dfu.h"
#include "dfu_cause.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfu_file.h"
#include "dfu_refusal.h"
#include "dfu_verify.h"
#include "dfuse.h"
#include "dfuse_mem.h"
#include "dfu_stage_bytes.h"
#include "image_check.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Builds a little-endian value: bytes 00 40 00 00 give 0x4000. The casts come before the shifts
// because a byte promoted to int and shifted by 24 could reach the sign bit.
static uint32_t quad2uint(const unsigned char *p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Every element for a present alternate setting must lie in memory that may be
// written, checked for all of them before the first erase.
static int check_element_addresses(struct dfu_if *dif, const struct dfu_file *file,
                                   const std::vector<dfuse_image_element> &elements)
{
    if (get_dfuse_force())
        return 0;
    for (const dfuse_image_element &e : elements) {
        struct dfu_if *adif = dif;
        while (adif && adif->alt_setting != e.alt)
            adif = adif->next;
        if (!adif)
            continue;
        uint64_t a = e.address;
        const uint64_t end = uint64_t(e.address) + e.size;
        while (a < end) {
            struct mem_segment *segment = find_segment(adif->memory_layout, uint32_t(a));
            if (!segment || !(segment->mem_type & MEM_WRITEABLE)) {
                dfu_diag(DFU_STDERR, "Element %d of image %d: page at 0x%08x is not writeable\n",
                         e.element, e.target, uint32_t(a));
                dfu_refuse("Элемент %d образа %d файла %s (0x%08X-0x%08X) лежит вне "
                           "записываемой памяти устройства (адрес 0x%08X). Файл не записан.",
                           e.element, e.target, dfu_shown_name(file->name), e.address,
                           uint32_t(e.address + e.size - 1), uint32_t(a));
                return -1;
            }
            a = uint64_t(segment->end) + 1;
        }
    }
    return 0;
}

int dfuse_do_dfuse_dnload(struct dfu_if *dif, int xfer_size, struct dfu_file *file)
{
    // The whole container is walked before anything is sent: a fault found halfway
    // would leave the flash half erased.
    std::vector<dfuse_image_target> targets;
    std::vector<dfuse_image_element> elements;
    std::string reason;
    if (dfuse_walk_container(file, targets, elements, reason) != 0) {
        dfu_diag(DFU_STDERR, "Corrupt DfuSe file: %s\n", reason.c_str());
        return -1;
    }
    dfu_diag(DFU_STDOUT, "File contains %i DFU images\n", int(targets.size()));

    // Writing nothing is no write.
    bool any_for_device = false;
    for (const dfuse_image_element &e : elements) {
        for (struct dfu_if *adif = dif; adif; adif = adif->next)
            if (adif->alt_setting == e.alt)
                any_for_device = true;
    }
    if (!dif || !any_for_device) {
        dfu_diag(DFU_STDERR, "No image in the file for the device's memory\n");
        return -1;
    }
    if (check_element_addresses(dif, file, elements) != 0)
        return -1;

    // The interface's alternate setting is selected once for each target, and again only
    // where it changes.
    struct dfu_if *selected = nullptr;
    auto select = [&selected, dif](struct dfu_if *adif) {
        if (selected == adif)
            return 0;
        adif->usb_handle = dif->usb_handle;
        dfu_diag(DFU_STDOUT, "Setting Alternate Interface #%d ...\n", adif->alt_setting);
        int ret = libusb_set_interface_alt_setting(adif->usb_handle, adif->interface_number,
                                                   adif->alt_setting);
        if (ret < 0) {
            dfu_cause_usb_call(DFU_STEP_SET_ALT, ret);
            dfu_diag(DFU_STDERR, "Cannot set alternate interface: %s\n", libusb_error_name(ret));
            return -1;
        }
        selected = adif;
        dfu_written_selected(adif);
        return 0;
    };

    // The first page of the image (that of its lowest address) is erased first and written
    // last.
    struct dfu_if *first_dif = nullptr;
    uint32_t first_address = 0;
    for (const dfuse_image_element &e : elements) {
        struct dfu_if *adif = dif;
        while (adif && adif->alt_setting != e.alt)
            adif = adif->next;
        if (adif && (!first_dif || e.address < first_address)) {
            first_dif = adif;
            first_address = e.address;
        }
    }
    if (select(first_dif) != 0)
        return -1;
    // The bytes written are those of the elements the device has memory for.
    uint64_t to_write = 0;
    for (const dfuse_image_element &e : elements)
        for (struct dfu_if *adif = dif; adif; adif = adif->next)
            if (adif->alt_setting == e.alt) {
                to_write += e.size;
                break;
            }
    dfu_stage_plan(to_write);
    dfuse_hold_first_page(first_dif, first_address);

    size_t next = 0;
    for (const dfuse_image_target &t : targets) {
        dfu_diag(DFU_STDOUT, "Parsing DFU image %i\n", t.target);
        const unsigned char *targetprefix = file->firmware + t.prefix_offset;
        if (targetprefix[7]) {
            const char *target_name = reinterpret_cast<const char *>(targetprefix + 11);
            dfu_diag(DFU_STDOUT, "Target name: %.*s\n", int(strnlen(target_name, 255)),
                     target_name);
        } else {
            dfu_diag(DFU_STDOUT, "No target name\n");
        }
        dfu_diag(DFU_STDOUT, "Image for alternate setting %i, ", t.alt);
        dfu_diag(DFU_STDOUT, "(%i elements, ", int(t.element_count));
        dfu_diag(DFU_STDOUT, "total size = %i)\n", int(quad2uint(targetprefix + 266)));
        const size_t first = next;
        while (next < elements.size() && elements[next].target == t.target)
            next++;

        struct dfu_if *adif = dif;
        while (adif && adif->alt_setting != t.alt)
            adif = adif->next;
        if (!adif) {
            dfu_diag(DFU_STDERR, "No alternate setting %d (skipping elements)\n", t.alt);
            continue;
        }
        if (select(adif) != 0)
            return -1;
        int ret;
        for (size_t k = first; k < next; k++) {
            const dfuse_image_element &e = elements[k];
            dfu_diag(DFU_STDOUT, "Parsing element %i, ", e.element);
            dfu_diag(DFU_STDOUT, "address = 0x%08x, ", e.address);
            dfu_diag(DFU_STDOUT, "size = %i\n", int(e.size));
            ret = dfuse_dnload_element(adif, e.address, e.size, file->firmware + e.offset,
                                       xfer_size);
            if (ret != 0)
                return ret;
        }
    }
    if (select(first_dif) != 0 || dfuse_write_held() != 0)
        return -1;
    dfu_diag(DFU_STDOUT, "Done parsing DfuSe file\n");
    return 0;
}

