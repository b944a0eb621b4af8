#include "dfu_verify.h"

#include "dfu.h"
#include "dfu_cause.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfu_file.h"
#include "dfu_service_log.h"
#include "dfu_stage_bytes.h"
#include "dfuse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

const char *const dfu_verify_step = "Verify";
static const char *const verify_started = "Проверка записи...";
static const char *const verify_impossible =
    "Информация: устройство не поддерживает чтение памяти, запись проверить нельзя.";
// Blocks 2 to 0xFFFF follow one SET_ADDRESS; longer ranges are read in parts.
static const int64_t DFUSE_BLOCKS_PER_ADDRESS = 0xFFFF - 1;

struct written_range
{
    struct dfu_if *dif;
    uint32_t address;
    uint32_t size;
    const uint8_t *data;
};

static std::vector<written_range> written;
static struct dfu_if *selected_dif = nullptr;
static enum dfu_verify_outcome outcome = DFU_VERIFY_NONE;
static char outcome_text[200];

enum dfu_verify_outcome dfu_verify_result(void)
{
    return outcome;
}

const char *dfu_verify_text(void)
{
    return outcome_text;
}

void dfu_written_clear(void)
{
    written.clear();
    selected_dif = nullptr;
    outcome = DFU_VERIFY_NONE;
    outcome_text[0] = 0;
}

void dfu_written_add(struct dfu_if *dif, uint32_t address, uint32_t size, const uint8_t *data)
{
    if (size)
        written.push_back({dif, address, size, data});
}

void dfu_written_selected(struct dfu_if *dif)
{
    selected_dif = dif;
}

static bool can_upload(const struct dfu_if *dif)
{
    return dif && (dif->func_desc.bmAttributes & USB_DFU_CAN_UPLOAD);
}

static int skipped(void)
{
    outcome = DFU_VERIFY_SKIPPED;
    dfu_diag(DFU_STDERR, "Device cannot upload: the write is not read back\n");
    dfu_log_as(DFU_LINE_NOTICE, 1, "%s", verify_impossible);
    return 0;
}

// For plain DFU the address is the offset in the image, since that protocol has no memory
// addresses.
static int mismatch_at(uint32_t address, uint8_t expected, uint8_t got)
{
    outcome = DFU_VERIFY_MISMATCH;
    snprintf(outcome_text, sizeof(outcome_text),
             "Проверка записи не пройдена: адрес 0x%08X, ожидалось 0x%02X, прочитано 0x%02X.",
             address, expected, got);
    dfu_diag(DFU_STDERR, "Verify failed at 0x%08x: expected 0x%02x, read 0x%02x\n", address,
             expected, got);
    dfu_log(0, "%s", outcome_text);
    return -1;
}

// verify_part counts both figures from the start of the failed chunk, dfuload_verify from the
// start of the image; the address is that of the first byte that did not arrive.
static int short_read(uint32_t address, int64_t expected, int64_t got)
{
    outcome = DFU_VERIFY_MISMATCH;
    snprintf(outcome_text, sizeof(outcome_text),
             "Проверка записи не пройдена: адрес 0x%08X, ожидалось %lld байт, прочитано %lld.",
             address, static_cast<long long>(expected), static_cast<long long>(got));
    dfu_diag(DFU_STDERR, "Verify failed at 0x%08x: %lld bytes expected, %lld read\n", address,
             static_cast<long long>(expected), static_cast<long long>(got));
    dfu_log(0, "%s", outcome_text);
    return -1;
}

static int read_failed(const char *what)
{
    outcome = DFU_VERIFY_FAILED;
    dfu_diag(DFU_STDERR, "Verify: %s\n", what);
    return -1;
}

// The first byte that differs, or -1.
static int64_t first_difference(const uint8_t *a, const uint8_t *b, size_t n)
{
    if (memcmp(a, b, n) == 0)
        return -1;
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return int64_t(i);
    return -1;
}

static int verify_part(struct dfu_if *dif, int xfer_size, uint32_t address, const uint8_t *data,
                       int64_t size, unsigned char *buf, int64_t *done, int64_t total)
{
    if (dfuse_special_command(dif, address, SET_ADDRESS) < 0)
        return read_failed("cannot set the address pointer");
    if (dfu_abort_to_idle(dif) < 0)
        return read_failed("device not idle before the read-back");
    unsigned short block = 2;
    int64_t pos = 0;
    while (pos < size) {
        const int chunk = size - pos < xfer_size ? int(size - pos) : xfer_size;
        const int rc = dfuse_upload(dif, chunk, buf, block++);
        if (rc < 0) {
            dfu_cause_request(dfu_place_address(DFU_STEP_VERIFY, uint32_t(address + pos)),
                              DFU_UPLOAD, rc);
            return read_failed("upload request failed");
        }
        const int64_t at = first_difference(buf, data + pos, size_t(rc));
        if (at >= 0)
            return mismatch_at(uint32_t(address + pos + at), data[pos + at], buf[at]);
        if (rc < chunk)
            return short_read(uint32_t(address + pos + rc), size - pos, rc);
        pos += rc;
        *done += rc;
        dfu_progress_bar(dfu_verify_step, uint64_t(*done), uint64_t(total));
        dfu_stage_add(DFU_STAGE_VERIFY, uint64_t(rc));
    }
    // Back to dfuIDLE, where the next SET_ADDRESS (or the leave request) is allowed.
    if (dfu_abort_to_idle(dif) < 0)
        return read_failed("device not idle after the read-back");
    return 0;
}

int dfuse_verify_written(struct dfu_if *dif, int xfer_size)
{
    if (written.empty())
        return 0;
    if (!can_upload(dif))
        return skipped();
    dfu_log_as(DFU_LINE_VERIFY_STARTED, 1, "%s", verify_started);
    // The device places upload block n at pointer + (n - 2) x its own transfer size.
    if (dif->func_desc.wTransferSize)
        xfer_size = dif->func_desc.wTransferSize;
    unsigned char *buf = static_cast<unsigned char *>(dfu_malloc(size_t(xfer_size)));
    if (!buf)
        return read_failed("no memory");

    int64_t total = 0;
    for (const written_range &r : written)
        total += r.size;
    int64_t done = 0;
    int result = 0;
    // The interface is still on the alternate setting of the last range written.
    const struct dfu_if *last = selected_dif ? selected_dif : written.back().dif;
    int current_alt = last ? last->alt_setting : dif->alt_setting;
    dfu_progress_bar(dfu_verify_step, 0, 1);
    dfu_stage_begin(DFU_STAGE_VERIFY, uint64_t(total));
    for (const written_range &r : written) {
        struct dfu_if *rdif = r.dif ? r.dif : dif;
        if (rdif->alt_setting != current_alt) {
            const int selected = libusb_set_interface_alt_setting(
                rdif->usb_handle, rdif->interface_number, rdif->alt_setting);
            if (selected < 0) {
                dfu_cause_usb_call(DFU_STEP_SET_ALT, selected);
                result = read_failed("cannot select the alternate setting");
                break;
            }
        }
        current_alt = rdif->alt_setting;
        const int64_t span = DFUSE_BLOCKS_PER_ADDRESS * xfer_size;
        for (int64_t off = 0; off < r.size && result == 0; off += span) {
            const int64_t part = r.size - off < span ? r.size - off : span;
            result = verify_part(rdif, xfer_size, uint32_t(r.address + off), r.data + off, part,
                                 buf, &done, total);
        }
        if (result != 0)
            break;
    }
    free(buf);
    if (result == 0) {
        outcome = DFU_VERIFY_PASSED;
        dfu_progress_bar(dfu_verify_step, uint64_t(total), uint64_t(total));
        dfu_stage_end(DFU_STAGE_VERIFY);
        dfu_diag(DFU_STDOUT, "Verified %lld bytes\n", static_cast<long long>(total));
    }
    return result;
}

int dfuload_verify(struct dfu_if *dif, int xfer_size, const uint8_t *data, int64_t size)
{
    outcome = DFU_VERIFY_NONE;
    outcome_text[0] = 0;
    if (size <= 0)
        return 0;
    if (!can_upload(dif))
        return skipped();
    dfu_log_as(DFU_LINE_VERIFY_STARTED, 1, "%s", verify_started);
    unsigned char *buf = static_cast<unsigned char *>(dfu_malloc(size_t(xfer_size)));
    if (!buf)
        return read_failed("no memory");
    int result = 0;
    int64_t pos = 0;
    unsigned short block = 0;
    dfu_progress_bar(dfu_verify_step, 0, 1);
    dfu_stage_begin(DFU_STAGE_VERIFY, uint64_t(size));
    while (pos < size) {
        if (block == 0xFFFF) {
            result = read_failed("image longer than 65535 blocks");
            break;
        }
        // Whole blocks are asked for: a short one would end the device's upload.
        const int rc =
            dfu_upload(dif->usb_handle, dif->interface_number, uint16_t(xfer_size), block, buf);
        if (rc < 0) {
            dfu_cause_request(dfu_place_block(DFU_STEP_VERIFY, block), DFU_UPLOAD, rc);
            result = read_failed("upload request failed");
            break;
        }
        block++;
        const int64_t n = size - pos < rc ? size - pos : rc;
        const int64_t at = first_difference(buf, data + pos, size_t(n));
        if (at >= 0) {
            result = mismatch_at(uint32_t(pos + at), data[pos + at], buf[at]);
            break;
        }
        pos += n;
        if (pos < size && rc < xfer_size) {
            result = short_read(uint32_t(pos), size, pos);
            break;
        }
        dfu_progress_bar(dfu_verify_step, uint64_t(pos), uint64_t(size));
        dfu_stage_add(DFU_STAGE_VERIFY, uint64_t(n));
    }
    free(buf);
    dfu_abort_to_idle(dif);
    if (result == 0) {
        outcome = DFU_VERIFY_PASSED;
        dfu_stage_end(DFU_STAGE_VERIFY);
        dfu_diag(DFU_STDOUT, "Verified %lld bytes\n", static_cast<long long>(size));
    }
    return result;
}
