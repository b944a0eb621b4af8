#include "dfuse.h"

#include "dfu.h"
#include "dfu_cause.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfu_file.h"
#include "dfu_refusal.h"
#include "dfu_service_log.h"
#include "dfu_stage_bytes.h"
#include "dfu_verify.h"
#include "dfuse_mem.h"
#include "dfuse_option_state.h"
#include "dfuse_write.h"
#include "image_check.h"
#include "quirks.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const unsigned int DFUSE_TIMEOUT = 5000;
static const uint32_t DEFAULT_UPLOAD_LIMIT = 0x4000;
static const int CHUNK_ZERO_POLL_LIMIT = 1000;
static const int COMMAND_ZERO_POLL_LIMIT = 100;
static const int DFUSE_MAX_BLOCKS = 0xFFFF - 1; // blocks 2 to 0xFFFF

// Indexed by the command value in dfuse_special_command, so the order here must follow those
// constants.
static const char *const dfuse_command_name[] = {"SET_ADDRESS", "ERASE_PAGE", "MASS_ERASE",
                                                 "READ_UNPROTECT"};

// Returns the number of bytes received, which may be less than length, or a negative libusb error.
// The length is cut to 16 bits, so callers must keep it at 0xFFFF or below.
int dfuse_upload(struct dfu_if *dif, int length, unsigned char *data, unsigned short transaction)
{
    int status = dfu_note_result(libusb_control_transfer(
        dif->usb_handle,
        LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE, DFU_UPLOAD,
        transaction, dif->interface_number, data, uint16_t(length), DFUSE_TIMEOUT));
    if (status < 0)
        dfu_diag(DFU_STDERR, "dfuse_upload: libusb_control_transfer returned %d (%s)\n", status,
                 libusb_error_name(status));
    return status;
}

int dfuse_download(struct dfu_if *dif, int length, unsigned char *data, unsigned short transaction)
{
    int status = dfu_note_result(libusb_control_transfer(
        dif->usb_handle,
        LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE, DFU_DNLOAD,
        transaction, dif->interface_number, data, uint16_t(length), DFUSE_TIMEOUT));
    // Matches the empty block 2 that dfuse_do_leave sends. A device with this quirk resets without
    // answering, so the failure is expected and not printed, though the error is still returned.
    bool silent_leave =
        (dif->quirks & QUIRK_SILENT_LEAVE) && length == 0 && !data && transaction == 2;
    if (status < 0 && !silent_leave)
        dfu_diag(DFU_STDERR, "dfuse_download: libusb_control_transfer returned %d (%s)\n", status,
                 libusb_error_name(status));
    return status;
}

int dfuse_special_command(struct dfu_if *dif, uint32_t address, int command)
{
    unsigned char buf[5];
    int length;

    switch (command) {
    case SET_ADDRESS:
        buf[0] = 0x21;
        length = 5;
        if (verbose > 1)
            dfu_diag(DFU_STDERR, "  Setting address pointer to 0x%08x\n", address);
        break;
    case ERASE_PAGE: {
        buf[0] = 0x41;
        length = 5;
        struct mem_segment *segment = find_segment(dif->memory_layout, address);
        if (!segment || !(segment->mem_type & MEM_ERASABLE)) {
            dfu_diag(DFU_STDERR, "Page at 0x%08x can not be erased\n", address);
            return -1;
        }
        uint32_t page_start = address & (0u - uint32_t(segment->page_size));
        if (verbose)
            dfu_diag(DFU_STDERR,
                     "Erasing page size %i at address 0x%08x, page starting at 0x%08x\n",
                     segment->page_size, address, page_start);
        dfuse_note_erased(page_start);
        break;
    }
    case MASS_ERASE:
        buf[0] = 0x41;
        length = 1;
        break;
    case READ_UNPROTECT:
        buf[0] = 0x92;
        length = 1;
        break;
    default:
        dfu_diag(DFU_STDERR, "Non-supported special command %d\n", command);
        return -1;
    }
    buf[1] = address & 0xFF;
    buf[2] = (address >> 8) & 0xFF;
    buf[3] = (address >> 16) & 0xFF;
    buf[4] = (address >> 24) & 0xFF;

    const char *name = dfuse_command_name[command];
    const struct dfu_place where = dfu_place_command(command, address);
    const int sent = dfuse_download(dif, length, buf, 0);
    if (sent < 0) {
        dfu_cause_request(where, DFU_DNLOAD, sent);
        dfu_diag(DFU_STDERR, "Error during special command \"%s\" download\n", name);
        return sent;
    }

    struct dfu_status dst;
    uint32_t polltimeout = 0;
    int stalls = 0;
    bool first = true;
    struct dfu_busy_guard guard =
        dfu_busy_guard_for(command == MASS_ERASE || command == READ_UNPROTECT ? DFU_BUSY_MASS_ERASE
                           : command == ERASE_PAGE                            ? DFU_BUSY_ERASE
                                                                              : DFU_BUSY_COMMAND,
                           COMMAND_ZERO_POLL_LIMIT);
    int ret;
    for (;;) {
        ret = dfu_get_status_busy(dif, &dst, &guard);
        if (ret == LIBUSB_ERROR_PIPE && polltimeout != 0 && stalls < 3) {
            // Some boot loaders stall the status request while they are busy.
            stalls++;
            dst.bState = DFU_STATE_dfuDNBUSY;
            if (verbose)
                dfu_diag(DFU_STDERR, "* Device stalled USB pipe, reusing last poll timeout\n");
        } else if (ret < 0) {
            dfu_cause_request(where, DFU_GETSTATUS, ret);
            dfu_diag(DFU_STDERR, "Error during special command \"%s\" get_status\n", name);
            return ret;
        } else {
            polltimeout = dst.bwPollTimeout;
        }
        if (first) {
            first = false;
            if (dst.bState != DFU_STATE_dfuDNBUSY) {
                if (dst.bStatus != DFU_STATUS_OK)
                    dfu_cause_status(where, DFU_GETSTATUS, &dst);
                else
                    dfu_cause_state(where, &dst);
                dfu_print_state_line(DFU_STDERR, &dst);
                dfu_diag(DFU_STDERR, "Wrong state after command \"%s\" download\n", name);
                return -1;
            }
            if (command == MASS_ERASE && dst.bwPollTimeout == 100) {
                polltimeout = 35000;
                dfu_diag(DFU_STDOUT, "Setting timeout to 35 seconds\n");
            }
        }
        if (verbose > 1)
            dfu_diag(DFU_STDERR, "   Poll timeout %i ms\n", polltimeout);
        // Done; or READ_UNPROTECT, after which the device resets: nothing more to ask.
        if (command == READ_UNPROTECT || dst.bState != DFU_STATE_dfuDNBUSY) {
            dfu_busy_last_wait(&guard, polltimeout);
            break;
        }
        if (!dfu_busy_wait(&guard, polltimeout)) {
            dfu_diag(DFU_STDERR, "Device stuck after special command request\n");
            return -1;
        }
    }
    if (command == READ_UNPROTECT)
        return ret;

    if (dst.bStatus != DFU_STATUS_OK) {
        dfu_cause_status(where, DFU_GETSTATUS, &dst);
        dfu_diag(DFU_STDERR, "%s not correctly executed\n", name);
        return -1;
    }
    return ret;
}

int public_dfuse_special_command(struct dfu_if *dif, uint32_t address, int command)
{
    return dfuse_special_command(dif, address, command);
}

int public_dfuse_upload(struct dfu_if *dif, int length, unsigned char *data,
                        unsigned short transaction)
{
    return dfuse_upload(dif, length, data, transaction);
}

int dfuse_dnload_chunk(struct dfu_if *dif, unsigned char *data, int size, int transaction,
                       struct dfu_place where)
{
    int bytes_sent = dfuse_download(dif, size, size ? data : nullptr, uint16_t(transaction));
    if (bytes_sent < 0) {
        dfu_cause_request(where, DFU_DNLOAD, bytes_sent);
        dfu_diag(DFU_STDERR, "Error during download\n");
        return bytes_sent;
    }

    struct dfu_status dst;
    struct dfu_busy_guard guard =
        dfu_busy_guard_for(DFU_BUSY_PROGRAM, CHUNK_ZERO_POLL_LIMIT, uint32_t(size));
    for (;;) {
        const int status = dfu_get_status_busy(dif, &dst, &guard);
        if (status < 0) {
            dfu_cause_request(where, DFU_GETSTATUS, status);
            dfu_diag(DFU_STDERR, "Error during download get_status\n");
            return status;
        }
        if (dst.bState == DFU_STATE_dfuDNLOAD_IDLE || dst.bState == DFU_STATE_dfuERROR ||
            dst.bState == DFU_STATE_dfuMANIFEST ||
            (dfuse_will_reset && dst.bState == DFU_STATE_dfuDNBUSY)) {
            dfu_busy_last_wait(&guard, dst.bwPollTimeout);
            break;
        }
        if (!dfu_busy_wait(&guard, dst.bwPollTimeout)) {
            dfu_diag(DFU_STDERR, "Device stuck after download request\n");
            return -1;
        }
    }
    if (dst.bState == DFU_STATE_dfuMANIFEST)
        dfu_diag(DFU_STDOUT, "Transitioning to dfuMANIFEST state\n");
    if (dst.bStatus != DFU_STATUS_OK) {
        dfu_cause_status(where, DFU_GETSTATUS, &dst);
        dfu_diag(DFU_STDOUT, " failed!\n");
        dfu_print_state_line(DFU_STDERR, &dst);
        return -1;
    }
    return bytes_sent;
}

static int dfuse_do_leave(struct dfu_if *dif)
{
    if (dfuse_address_present)
        dfuse_special_command(dif, dfuse_address, SET_ADDRESS);
    dfu_diag(DFU_STDOUT, "Submitting leave request...\n");
    if (dif->quirks & QUIRK_SILENT_LEAVE) {
        // This device resets at once: neither the request nor its status can succeed.
        struct dfu_status dst;
        int ret = dfuse_download(dif, 0, nullptr, 2);
        dfu_get_status(dif, &dst);
        return ret;
    }
    return dfuse_dnload_chunk(dif, nullptr, 0, 2, dfu_place_step(DFU_STEP_NONE));
}

int public_dfuse_do_leave(struct dfu_if *dif)
{
    return dfuse_do_leave(dif);
}

int dfuse_do_upload(struct dfu_if *dif, int xfer_size, int fd, const char *dfuse_options)
{
    if (xfer_size <= 0 || xfer_size > 0xFFFF) {
        dfu_diag(DFU_STDERR, "Invalid transfer size %d\n", xfer_size);
        return -1;
    }
    if (dfuse_parse_options(dfuse_options) < 0)
        return -1;
    unsigned char *buf = static_cast<unsigned char *>(dfu_malloc(xfer_size));
    if (!buf)
        return -1;

    const bool length_asked = dfuse_length != 0;
    int64_t upload_limit = dfuse_length;
    if (dfuse_address_present) {
        struct mem_segment *layout = parse_memory_layout(dif->alt_setting_name);
        if (!layout) {
            dfu_diag(DFU_STDERR, "Failed to parse memory layout\n");
            free(buf);
            return -1;
        }
        if (dif->quirks & QUIRK_FIX_FLASH_LAYOUT)
            fixup_dfuse_layout(dif, layout);
        struct mem_segment *segment = find_segment(layout, dfuse_address);
        if (!dfuse_force && (!segment || !(segment->mem_type & MEM_READABLE))) {
            dfu_diag(DFU_STDERR, "Page at 0x%08x is not readable\n", dfuse_address);
            free_segment_list(layout);
            free(buf);
            return -1;
        }
        if (!upload_limit) {
            if (segment) {
                upload_limit = int64_t(segment->end) - dfuse_address + 1;
                dfu_diag(DFU_STDOUT, "Limiting upload to end of memory segment, %lld bytes\n",
                         static_cast<long long>(upload_limit));
            } else {
                upload_limit = DEFAULT_UPLOAD_LIMIT;
                dfu_diag(DFU_STDOUT, "Limiting upload to %lld bytes\n",
                         static_cast<long long>(upload_limit));
            }
        }
        free_segment_list(layout);
        dfuse_special_command(dif, dfuse_address, SET_ADDRESS);
        dfu_abort_to_idle(dif);
    } else if (!upload_limit) {
        dfu_diag(DFU_STDERR, "Unbound upload not supported on DfuSe devices\n");
        upload_limit = DEFAULT_UPLOAD_LIMIT;
        dfu_diag(DFU_STDOUT, "Limiting default upload to %lld bytes\n",
                 static_cast<long long>(upload_limit));
    }

    // Block numbers are 16 bits from 2: a longer read would wrap and read the wrong memory.
    if ((upload_limit + xfer_size - 1) / xfer_size > DFUSE_MAX_BLOCKS) {
        dfu_diag(DFU_STDERR, "Upload of %lld bytes needs more than %d blocks of %d bytes\n",
                 static_cast<long long>(upload_limit), DFUSE_MAX_BLOCKS, xfer_size);
        free(buf);
        return -1;
    }

    dfu_progress_bar("Upload", 0, 1);
    dfu_stage_begin(DFU_STAGE_READ, uint64_t(upload_limit));
    int ret = 0;
    int64_t total_bytes = 0;
    int chunk_size = xfer_size;
    unsigned short transaction = 2;
    for (;;) {
        if (upload_limit - total_bytes < chunk_size)
            chunk_size = int(upload_limit - total_bytes);
        const struct dfu_place where =
            dfuse_address_present
                ? dfu_place_address(DFU_STEP_READ, uint32_t(dfuse_address + total_bytes))
                : dfu_place_block(DFU_STEP_READ, transaction);
        int rc = dfuse_upload(dif, chunk_size, buf, transaction++);
        if (rc < 0) {
            dfu_cause_request(where, DFU_UPLOAD, rc);
            ret = rc;
            goto out_free;
        }
        // A copy that could not be written completely is no copy.
        if (dfu_file_write(fd, buf, rc) < 0) {
            dfu_cause_file(errno);
            ret = -1;
            goto out_free;
        }
        total_bytes += rc;
        dfu_stage_add(DFU_STAGE_READ, uint64_t(rc));
        if (rc < chunk_size || total_bytes >= upload_limit)
            break;
        dfu_progress_bar("Upload", total_bytes, upload_limit);
    }
    // Less than was asked for is no copy of that memory.
    if (length_asked && total_bytes < upload_limit) {
        dfu_cause_short(dfuse_address_present
                            ? dfu_place_address(DFU_STEP_READ,
                                                uint32_t(dfuse_address + total_bytes))
                            : dfu_place_block(DFU_STEP_READ, transaction - 1),
                        total_bytes, upload_limit);
        dfu_diag(DFU_STDERR, "Short upload: %lld of %lld bytes received\n",
                 static_cast<long long>(total_bytes), static_cast<long long>(upload_limit));
        ret = -1;
        goto out_free;
    }
    dfu_progress_bar("Upload", total_bytes, total_bytes);
    dfu_stage_end(DFU_STAGE_READ);
    dfu_abort_to_idle(dif);
    if (dfuse_leave)
        dfuse_do_leave(dif);
out_free:
    free(buf);
    return ret;
}

static int dfuse_do_bin_dnload(struct dfu_if *dif, int xfer_size, struct dfu_file *file,
                               uint32_t start_address)
{
    // A DfuSe target takes the image whole: a vendor prefix is never stripped here.
    int64_t size = file->total_size - file->suffix_size;
    if (size < 0 || size > 0xFFFFFFFFll) {
        dfu_diag(DFU_STDERR, "Invalid image size %lld\n", static_cast<long long>(size));
        return -1;
    }
    dfu_diag(DFU_STDOUT, "Downloading element to address = 0x%08x, size = %i\n", start_address,
             int(size));
    if (size == 0) {
        dfu_diag(DFU_STDERR, "Nothing to download\n");
        return -1;
    }
    if (!dfuse_force && !dfuse_range_writeable(dif, start_address, uint64_t(size))) {
        dfu_refuse("Образ %s (%lld байт) не помещается в записываемую память устройства по "
                   "адресу 0x%08X. Файл не записан: проверьте адрес записи.",
                   dfu_shown_name(file->name), static_cast<long long>(size), start_address);
        return -1;
    }
    dfu_stage_plan(uint64_t(size));
    dfuse_hold_first_page(dif, start_address);
    int ret = dfuse_dnload_element(dif, start_address, uint32_t(size), file->firmware, xfer_size);
    if (ret == 0)
        ret = dfuse_write_held();
    if (ret == 0)
        dfu_diag(DFU_STDOUT, "File downloaded successfully\n");
    return ret;
}

static void release_layouts(struct dfu_if *dif)
{
    for (struct dfu_if *adif = dif; adif; adif = adif->next) {
        free_segment_list(adif->memory_layout);
        // The next download frees memory_layout again before it parses, so a pointer left behind
        // would be freed twice.
        adif->memory_layout = nullptr;
    }
}

int dfuse_do_dnload(struct dfu_if *dif, int xfer_size, struct dfu_file *file,
                    const char *dfuse_options)
{
    dfuse_write_forget();
    dfu_written_clear();
    dfu_refusal_clear();
    if (dfuse_parse_options(dfuse_options) < 0) {
        dfu_refuse("Неверные параметры записи \"%s\": адрес или модификатор не распознан. "
                   "Файл не записан.",
                   dfuse_options);
        return -1;
    }
    if (xfer_size <= 0 || xfer_size > 0xFFFF) {
        dfu_diag(DFU_STDERR, "Invalid transfer size %d\n", xfer_size);
        return -1;
    }
    // An image write stays a write of that image, read back: read unprotect and mass erase
    // would erase the whole flash instead or first, will-reset would leave it unchecked and
    // the device busy for the next request.
    if (file->name && (dfuse_unprotect || dfuse_mass_erase || dfuse_will_reset)) {
        dfu_diag(DFU_STDERR, "Read unprotect, mass erase and will-reset are no part of an image "
                             "write: nothing is sent\n");
        return -1;
    }

    for (struct dfu_if *adif = dif; adif; adif = adif->next) {
        free_segment_list(adif->memory_layout);
        adif->memory_layout = parse_memory_layout(adif->alt_setting_name);
        if (!adif->memory_layout) {
            dfu_diag(DFU_STDERR, "Failed to parse memory layout for alternate interface %i\n",
                     adif->alt_setting);
            release_layouts(dif);
            return -1;
        }
        if (adif->quirks & QUIRK_FIX_FLASH_LAYOUT)
            fixup_dfuse_layout(adif, adif->memory_layout);
    }

    if (dfuse_unprotect) {
        if (!dfuse_force) {
            dfu_diag(DFU_STDERR, "The read unprotect command will erase the flash memory"
                                 "and can only be used with force\n");
            release_layouts(dif);
            return -1;
        }
        int ret = dfuse_special_command(dif, 0, READ_UNPROTECT);
        dfu_diag(DFU_STDOUT, "Device disconnects, erases flash and resets now\n");
        release_layouts(dif);
        return ret;
    }

    // The file kind and the whole container are checked before a mass erase could run.
    if (file->name && dfuse_address_present &&
        (file->bcdDFU == 0x11a || dfu_has_dfuse_signature(file))) {
        dfu_diag(DFU_STDERR, "This is a DfuSe file, not meant for raw download\n");
        dfu_refuse("Файл %s — файл DfuSe, его нельзя записать как образ по адресу.",
                   dfu_shown_name(file->name));
        release_layouts(dif);
        return -1;
    }
    if (file->name && !dfuse_address_present) {
        std::vector<dfuse_image_element> elements;
        std::string reason;
        if (file->bcdDFU != 0x11a) {
            dfu_diag(DFU_STDERR, "Only DfuSe file version 1.1a is supported\n");
            dfu_diag(DFU_STDERR,
                     "(for raw binary download, give the DfuSe address with the -s option)\n");
            dfu_refuse("Файл %s — не файл DfuSe, а устройство записывает только файлы DfuSe и "
                       "образы с адресом записи. Файл не записан.",
                       dfu_shown_name(file->name));
            release_layouts(dif);
            return -1;
        }
        if (dfuse_walk_container(file, elements, reason) != 0) {
            dfu_diag(DFU_STDERR, "Corrupt DfuSe file: %s\n", reason.c_str());
            release_layouts(dif);
            return -1;
        }
    }
    if (dfuse_mass_erase) {
        if (!dfuse_force) {
            dfu_diag(DFU_STDERR, "The mass erase command can only be used with force\n");
            release_layouts(dif);
            return -1;
        }
        dfu_diag(DFU_STDOUT, "Performing mass erase, this can take a moment\n");
        dfuse_special_command(dif, 0, MASS_ERASE);
    }

    int ret;
    if (!file->name) {
        dfu_diag(DFU_STDOUT, "DfuSe command mode\n");
        ret = 0;
    } else if (dfuse_address_present) {
        ret = dfuse_do_bin_dnload(dif, xfer_size, file, dfuse_address);
    } else {
        ret = dfuse_do_dfuse_dnload(dif, xfer_size, file);
    }

    // What was written is read back and compared before the device may leave.
    if (ret == 0 && file->name)
        ret = dfuse_verify_written(dif, xfer_size);

    release_layouts(dif);
    // A passed check has left the device in dfuIDLE already.
    if (!dfuse_will_reset && dfu_verify_result() != DFU_VERIFY_PASSED)
        dfu_abort_to_idle(dif);
    // A device whose write failed stays in its boot loader, ready for another try.
    if (dfuse_leave && ret == 0)
        dfuse_do_leave(dif);
    return ret;
}
