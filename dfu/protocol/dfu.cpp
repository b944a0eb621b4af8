#include "dfu.h"

#include "dfu_cause.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "quirks.h"

#include <cerrno>
#include <ctime>

int dfu_timeout = 5000;
int verbose = 0;
void (*dfu_sleep_hook)(uint32_t ms) = nullptr;
int dfu_device_lost = 0;
int dfu_bus_error = 0;

// The flags are only ever set here; a later success does not clear them, so they tell about all
// requests since the last reset.
int dfu_note_result(int result)
{
    if (result == LIBUSB_ERROR_NO_DEVICE)
        dfu_device_lost = 1;
    else if (result == LIBUSB_ERROR_IO)
        dfu_bus_error = 1;
    return result;
}

// With the 5000 ms time-out this allows 13 requests in all, about 65 seconds.
int dfu_busy_timeouts = 12;

int dfu_get_status_busy(struct dfu_if *dif, struct dfu_status *status, struct dfu_busy_guard *guard)
{
    int result = dfu_get_status(dif, status);
    // A device that erases or programs NAKs every request until it is done, which can take
    // longer than one request's time-out (a mass erase): it is still there, ask again, as long
    // as the operation may take.
    for (int n = 0; result == LIBUSB_ERROR_TIMEOUT && n < dfu_busy_timeouts; n++) {
        if (guard) {
            guard->waited_ms += uint32_t(dfu_timeout);
            if (guard->waited_ms >= guard->limit_ms)
                break;
        }
        if (verbose)
            dfu_diag(DFU_STDERR, "   Device busy, status request timed out; asking again\n");
        result = dfu_get_status(dif, status);
    }
    if (result == LIBUSB_ERROR_TIMEOUT && guard)
        dfu_note_stuck(guard);
    return result;
}

// Indexed by status code, so the order must follow enum dfu_status_code.
const char *const dfu_status_names[16] = {
    "No error condition is present",
    "File is not targeted for use by this device",
    "File is for this device but fails some vendor-specific test",
    "Device is unable to write memory",
    "Memory erase function failed",
    "Memory erase check failed",
    "Program memory function failed",
    "Programmed memory failed verification",
    "Cannot program memory due to received address that is out of range",
    "Received DFU_DNLOAD with wLength = 0, but device does not think that it has all data yet",
    "Device's firmware is corrupt. It cannot return to run-time (non-DFU) operations",
    "iString indicates a vendor specific error",
    "Device detected unexpected USB reset signalling",
    "Device detected unexpected power on reset",
    "Something went wrong, but the device does not know what it was",
    "Device stalled an unexpected request",
};

// Indexed by state code, 0 to 10, in the order of enum dfu_state.
static const char *const dfu_state_names[11] = {
    "appIDLE",        "appDETACH",        "dfuIDLE",     "dfuDNLOAD-SYNC",         "dfuDNBUSY",
    "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE",
    "dfuERROR",
};

static const uint8_t REQ_OUT =
    LIBUSB_ENDPOINT_OUT | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE;
static const uint8_t REQ_IN =
    LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE;

// The timeout argument travels to the device in the request's value field; dfu_timeout bounds the
// transfer on the host.
int dfu_detach(libusb_device_handle *handle, uint16_t interface, uint16_t timeout)
{
    return dfu_note_result(libusb_control_transfer(handle, REQ_OUT, DFU_DETACH, timeout, interface, nullptr, 0,
                                   dfu_timeout));
}

int dfu_download(libusb_device_handle *handle, uint16_t interface, uint16_t length, uint16_t block,
                 unsigned char *data)
{
    // A zero length sends no data stage, which in DFU tells the device that the download is
    // complete.
    return dfu_note_result(libusb_control_transfer(handle, REQ_OUT, DFU_DNLOAD, block, interface,
                                   length ? data : nullptr, length, dfu_timeout));
}

int dfu_upload(libusb_device_handle *handle, uint16_t interface, uint16_t length, uint16_t block,
               unsigned char *data)
{
    return dfu_note_result(libusb_control_transfer(handle, REQ_IN, DFU_UPLOAD, block, interface, data, length,
                                   dfu_timeout));
}

int dfu_get_status(struct dfu_if *dif, struct dfu_status *status)
{
    unsigned char buffer[6] = {0};

    // Filled in before the request, so a failed or short reply reads as an error state rather than
    // as leftover memory.
    status->bStatus = DFU_STATUS_errUNKNOWN;
    status->bwPollTimeout = 0;
    status->bState = DFU_STATE_dfuERROR;
    status->iString = 0;

    int result = dfu_note_result(
        libusb_control_transfer(dif->usb_handle, REQ_IN, DFU_GETSTATUS, 0, dif->interface_number,
                                buffer, sizeof(buffer), dfu_timeout));
    // Only a full six-byte reply is decoded; a shorter one keeps the values above, though its
    // count is still returned.
    if (result == 6) {
        status->bStatus = buffer[0];
        // The wait is a 24-bit little-endian number of milliseconds: bytes 0x2C, 0x01, 0x00 give
        // 44 + 256 = 300. Devices with the quirk get a fixed 5 ms instead.
        if (dif->quirks & QUIRK_STATIC_POLL_TIMEOUT)
            status->bwPollTimeout = 5;
        else
            status->bwPollTimeout =
                buffer[1] | (uint32_t(buffer[2]) << 8) | (uint32_t(buffer[3]) << 16);
        status->bState = buffer[4];
        status->iString = buffer[5];
    }
    return result;
}

int dfu_clear_status(libusb_device_handle *handle, uint16_t interface)
{
    return dfu_note_result(libusb_control_transfer(handle, REQ_OUT, DFU_CLRSTATUS, 0, interface, nullptr, 0,
                                   dfu_timeout));
}

int dfu_get_state(libusb_device_handle *handle, uint16_t interface)
{
    unsigned char state = 0;
    int result = dfu_note_result(
        libusb_control_transfer(handle, REQ_IN, DFU_GETSTATE, 0, interface, &state, 1, dfu_timeout));
    // An empty reply counts as a failure too, since state would still hold its initial 0, which is
    // the valid code of appIDLE.
    return result < 1 ? -1 : state;
}

int dfu_abort(libusb_device_handle *handle, uint16_t interface)
{
    return dfu_note_result(libusb_control_transfer(handle, REQ_OUT, DFU_ABORT, 0, interface, nullptr, 0,
                                   dfu_timeout));
}

const char *dfu_state_to_string(int state)
{
    if (state < 0 || state > DFU_STATE_dfuERROR)
        return nullptr;
    return dfu_state_names[state];
}

// Unlike dfu_state_to_string(), gives a text for codes out of range, so the result can be printed
// directly.
const char *dfu_status_to_string(int status)
{
    if (status < 0 || status > DFU_STATUS_errSTALLEDPKT)
        return "INVALID";
    return dfu_status_names[status];
}

const char *dfu_state_text(int state)
{
    const char *name = dfu_state_to_string(state);
    return name ? name : "unknown state";
}

void dfu_print_state_line(enum dfu_stream stream, const struct dfu_status *status)
{
    dfu_diag(stream, "DFU state(%u) = %s, status(%u) = %s\n", status->bState,
             dfu_state_text(status->bState), status->bStatus,
             dfu_status_to_string(status->bStatus));
}

int dfu_abort_to_idle(struct dfu_if *dif)
{
    struct dfu_status status;
    const struct dfu_place where = dfu_place_step(DFU_STEP_IDLE);

    const int aborted = dfu_abort(dif->usb_handle, dif->interface_number);
    if (aborted < 0) {
        dfu_cause_request(where, DFU_ABORT, aborted);
        dfu_diag(DFU_STDERR, "Error sending dfu abort request\n");
        return aborted;
    }
    int result = dfu_get_status(dif, &status);
    if (result < 0) {
        dfu_cause_request(where, DFU_GETSTATUS, result);
        dfu_diag(DFU_STDERR, "Error during abort get_status\n");
        return result;
    }
    if (status.bState != DFU_STATE_dfuIDLE) {
        dfu_cause_state(where, &status);
        dfu_diag(DFU_STDERR, "Failed to enter idle state on abort\n");
        return -1;
    }
    dfu_sleep_status_ms(status.bwPollTimeout);
    return result;
}

void dfu_sleep_ms(uint32_t ms)
{
    if (ms == 0)
        return;
    if (dfu_sleep_hook) {
        dfu_sleep_hook(ms);
        return;
    }
    struct timespec wait;
    wait.tv_sec = ms / 1000;
    // 1500 ms splits into 1 s and 500000000 ns; tv_nsec has to stay below one second.
    wait.tv_nsec = long(ms % 1000) * 1000000L;
    // nanosleep writes the remaining time back into wait, so an interrupting signal does not
    // lengthen the total.
    while (nanosleep(&wait, &wait) == -1 && errno == EINTR) {
    }
}

int dfu_stuck_operation = -1;
uint32_t dfu_stuck_limit_ms = 0;

uint32_t dfu_busy_limit_ms(int operation, uint32_t bytes)
{
    switch (operation) {
    case DFU_BUSY_ERASE:
        return DFU_BUSY_ERASE_MS;
    case DFU_BUSY_MASS_ERASE:
        return DFU_BUSY_MASS_ERASE_MS;
    case DFU_BUSY_PROGRAM:
        return DFU_BUSY_PROGRAM_BASE_MS +
               uint32_t(uint64_t(bytes) * DFU_BUSY_PROGRAM_US_PER_BYTE / 1000);
    case DFU_BUSY_MANIFEST:
        return DFU_BUSY_MANIFEST_MS;
    default:
        return DFU_BUSY_COMMAND_MS;
    }
}

struct dfu_busy_guard dfu_busy_guard_for(int operation, int zero_limit, uint32_t bytes)
{
    struct dfu_busy_guard guard = {zero_limit, 0, 0, dfu_busy_limit_ms(operation, bytes),
                                   operation};
    return guard;
}

void dfu_note_stuck(const struct dfu_busy_guard *guard)
{
    dfu_stuck_operation = guard->operation;
    dfu_stuck_limit_ms = guard->zero_in_row >= guard->zero_limit ? 0 : guard->limit_ms;
}

bool dfu_busy_wait(struct dfu_busy_guard *guard, uint32_t poll_timeout)
{
    if (poll_timeout == 0)
        guard->zero_in_row++;
    else
        guard->zero_in_row = 0;
    if (guard->zero_in_row >= guard->zero_limit ||
        (poll_timeout && guard->waited_ms >= guard->limit_ms)) {
        dfu_note_stuck(guard);
        return false;
    }
    uint64_t wait = poll_timeout;
    if (wait > guard->limit_ms - guard->waited_ms) {
        if (verbose)
            dfu_diag(DFU_STDERR, "   Poll timeout %u ms cut to %u ms\n", unsigned(poll_timeout),
                     unsigned(guard->limit_ms - guard->waited_ms));
        wait = guard->limit_ms - guard->waited_ms;
    }
    guard->waited_ms += wait;
    dfu_sleep_ms(uint32_t(wait));
    return true;
}

void dfu_busy_last_wait(struct dfu_busy_guard *guard, uint32_t poll_timeout)
{
    const uint64_t left =
        guard->waited_ms < guard->limit_ms ? guard->limit_ms - guard->waited_ms : 0;
    const uint64_t wait = poll_timeout < left ? poll_timeout : left;
    guard->waited_ms += wait;
    dfu_sleep_ms(uint32_t(wait));
}

void dfu_sleep_status_ms(uint32_t poll_timeout)
{
    const uint32_t cap = DFU_BUSY_COMMAND_MS;
    dfu_sleep_ms(poll_timeout < cap ? poll_timeout : cap);
}
