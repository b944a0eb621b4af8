#include "dfu_load.h"

#include "dfu.h"
#include "dfu_cause.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfu_file.h"
#include "dfu_service_log.h"
#include "dfu_stage_bytes.h"
#include "dfu_verify.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

static const int ZERO_POLL_LIMIT = 1000;
static const uint32_t MANIFEST_EXTRA_WAIT_MS = 1000;

int dfuload_do_dnload(struct dfu_if *dif, int xfer_size, struct dfu_file *file)
{
    if (xfer_size <= 0 || xfer_size > 0xFFFF) {
        dfu_diag(DFU_STDERR, "Invalid transfer size %d\n", xfer_size);
        return -1;
    }
    dfu_diag(DFU_STDOUT, "Copying data from PC to DFU device\n");

    unsigned char *buf = file->firmware;
    long long bytes_left = file->total_size - file->suffix_size;
    if (bytes_left < 0 || (bytes_left > 0 && !buf)) {
        dfu_diag(DFU_STDERR, "Invalid image size %lld\n", bytes_left);
        return -1;
    }
    long long bytes_sent = 0;
    unsigned short transaction = 0;
    struct dfu_status dst;
    int ret;

    dfu_progress_bar("Download", 0, 1);
    dfu_stage_begin(DFU_STAGE_WRITE, uint64_t(bytes_left));
    while (bytes_left) {
        int chunk_size = bytes_left < xfer_size ? int(bytes_left) : xfer_size;
        const struct dfu_place where = dfu_place_block(DFU_STEP_WRITE, transaction);
        ret = dfu_download(dif->usb_handle, dif->interface_number, uint16_t(chunk_size),
                           transaction++, chunk_size ? buf : nullptr);
        if (ret < 0) {
            dfu_cause_request(where, DFU_DNLOAD, ret);
            dfu_diag(DFU_STDERR, "Error during download (%s)\n", libusb_error_name(ret));
            return ret;
        }
        struct dfu_busy_guard guard =
            dfu_busy_guard_for(DFU_BUSY_PROGRAM, ZERO_POLL_LIMIT, uint32_t(chunk_size));
        for (;;) {
            int status_ret = dfu_get_status_busy(dif, &dst, &guard);
            if (status_ret < 0) {
                dfu_cause_request(where, DFU_GETSTATUS, status_ret);
                dfu_diag(DFU_STDERR, "Error during download get_status (%s)\n",
                         libusb_error_name(status_ret));
                return -1;
            }
            if (dst.bState == DFU_STATE_dfuDNLOAD_IDLE || dst.bState == DFU_STATE_dfuERROR)
                break;
            if (!dfu_busy_wait(&guard, dst.bwPollTimeout)) {
                dfu_diag(DFU_STDERR, "Device stuck after download request\n");
                return -1;
            }
            if (verbose > 1)
                dfu_diag(DFU_STDERR, "Poll timeout %i ms\n", int(dst.bwPollTimeout));
        }
        if (dst.bStatus != DFU_STATUS_OK) {
            dfu_cause_status(where, DFU_GETSTATUS, &dst);
            dfu_diag(DFU_STDOUT, " failed!\n");
            dfu_print_state_line(DFU_STDOUT, &dst);
            return -1;
        }
        buf += chunk_size;
        bytes_sent += chunk_size;
        dfu_progress_bar("Download", bytes_sent, bytes_sent + bytes_left);
        dfu_stage_add(DFU_STAGE_WRITE, uint64_t(chunk_size));
        bytes_left -= chunk_size;
    }

    ret = dfu_download(dif->usb_handle, dif->interface_number, 0, transaction, nullptr);
    if (ret < 0) {
        dfu_cause_request(dfu_place_step(DFU_STEP_COMPLETE), DFU_DNLOAD, ret);
        dfu_diag(DFU_STDERR, "Error sending completion packet (%s)\n", libusb_error_name(ret));
        return -1;
    }
    dfu_progress_bar("Download", bytes_sent, bytes_sent);
    if (verbose)
        dfu_diag(DFU_STDOUT, "Sent a total of %lli bytes\n", bytes_sent);

    struct dfu_busy_guard guard = dfu_busy_guard_for(DFU_BUSY_MANIFEST, ZERO_POLL_LIMIT);
    for (;;) {
        ret = dfu_get_status(dif, &dst);
        if (ret < 0) {
            dfu_cause_request(dfu_place_step(DFU_STEP_MANIFEST), DFU_GETSTATUS, ret);
            dfu_diag(DFU_STDERR, "unable to read DFU status after completion (%s)\n",
                     libusb_error_name(ret));
            return ret;
        }
        dfu_print_state_line(DFU_STDOUT, &dst);
        if (dst.bState != DFU_STATE_dfuMANIFEST_SYNC && dst.bState != DFU_STATE_dfuMANIFEST) {
            dfu_busy_last_wait(&guard, dst.bwPollTimeout);
            break;
        }
        if (!dfu_busy_wait(&guard, dst.bwPollTimeout)) {
            dfu_diag(DFU_STDERR, "Device stuck in manifestation\n");
            return -1;
        }
        dfu_sleep_ms(MANIFEST_EXTRA_WAIT_MS);
        guard.waited_ms += MANIFEST_EXTRA_WAIT_MS;
    }
    // A device that ends its manifestation in an error has not taken the firmware.
    if (dst.bState == DFU_STATE_dfuERROR || dst.bStatus != DFU_STATUS_OK) {
        if (dst.bStatus != DFU_STATUS_OK)
            dfu_cause_status(dfu_place_step(DFU_STEP_MANIFEST), DFU_GETSTATUS, &dst);
        else
            dfu_cause_state(dfu_place_step(DFU_STEP_MANIFEST), &dst);
        dfu_diag(DFU_STDERR, "Manifestation failed\n");
        return -1;
    }
    if (dst.bState == DFU_STATE_dfuIDLE) {
        // Back in dfuIDLE: what was written can be read back before anything else.
        int verified =
            dfuload_verify(dif, xfer_size, file->firmware, file->total_size - file->suffix_size);
        if (verified < 0)
            return verified;
    } else if (dst.bState == DFU_STATE_dfuMANIFEST_WAIT_RESET) {
        dfu_log_as(DFU_LINE_NOTICE, 1, "%s",
                   "Информация: устройство перезапускается после записи, запись проверить нельзя.");
    }
    if (dst.bState == DFU_STATE_dfuMANIFEST_WAIT_RESET) {
        dfu_diag(DFU_STDOUT, "Resetting USB to switch back to runtime mode\n");
        ret = libusb_reset_device(dif->usb_handle);
        if (ret < 0 && ret != LIBUSB_ERROR_NOT_FOUND)
            dfu_diag(DFU_STDERR, "error resetting after download (%s)\n", libusb_error_name(ret));
        // A device that left the bus on the reset has done what was asked of it.
        if (ret == LIBUSB_ERROR_NOT_FOUND)
            ret = 0;
    }
    dfu_diag(DFU_STDOUT, "Done!\n");
    return ret;
}

int dfuload_do_upload(struct dfu_if *dif, int xfer_size, int expected_size, int fd)
{
    if (xfer_size <= 0 || xfer_size > 0xFFFF) {
        dfu_diag(DFU_STDERR, "Invalid transfer size %d\n", xfer_size);
        return -1;
    }
    unsigned char *buf = static_cast<unsigned char *>(dfu_malloc(xfer_size));
    if (!buf)
        return -1;
    dfu_diag(DFU_STDOUT, "Copying data from DFU device to PC\n");

    long long total_bytes = 0;
    unsigned short transaction = 0;
    int ret;
    dfu_stage_begin(DFU_STAGE_READ, expected_size > 0 ? uint64_t(expected_size) : 0);
    for (;;) {
        dfu_progress_bar("Upload", total_bytes, expected_size);
        const struct dfu_place where = dfu_place_block(DFU_STEP_READ, transaction);
        int rc = dfu_upload(dif->usb_handle, dif->interface_number, uint16_t(xfer_size),
                            transaction++, buf);
        if (rc < 0) {
            dfu_cause_request(where, DFU_UPLOAD, rc);
            dfu_diag(DFU_STDERR, "\nError during upload (%s)\n", libusb_error_name(rc));
            ret = rc;
            break;
        }
        // A copy that could not be written completely is no copy.
        if (dfu_file_write(fd, buf, rc) < 0) {
            dfu_cause_file(errno);
            ret = -1;
            break;
        }
        total_bytes += rc;
        dfu_stage_add(DFU_STAGE_READ, uint64_t(rc));
        if (rc < xfer_size) {
            ret = 0;
            break;
        }
    }
    free(buf);

    if (ret >= 0) {
        dfu_progress_bar("Upload", total_bytes, total_bytes);
        dfu_stage_end(DFU_STAGE_READ);
    } else {
        dfu_progress_bar("Upload", total_bytes, expected_size);
        dfu_diag(DFU_STDOUT, "\n");
    }
    if (total_bytes == 0) {
        dfu_diag(DFU_STDOUT, "\nFailed.\n");
        // Nothing received is no copy of the firmware.
        if (ret >= 0)
            dfu_cause_short(dfu_place_block(DFU_STEP_READ, 0), 0, xfer_size);
        ret = ret < 0 ? ret : -1;
    } else {
        dfu_diag(DFU_STDOUT, "Received a total of %lli bytes\n", total_bytes);
    }
    if (expected_size != 0 && total_bytes != expected_size)
        dfu_diag(DFU_STDERR, "Unexpected number of bytes uploaded from device\n");
    return ret;
}
