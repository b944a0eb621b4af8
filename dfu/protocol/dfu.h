// DFU 1.1 class requests, state and status codes, engine-wide settings.
#pragma once

#include "dfu_diag.h"

#include <cstdint>
#include <cstdio>
#include <libusb.h>

struct dfu_if;

// Reply of DFU_GETSTATUS.
struct dfu_status
{
    uint8_t bStatus;
    uint32_t bwPollTimeout;
    uint8_t bState;
    uint8_t iString;
};

enum dfu_request
{
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6,
};

enum dfu_state
{
    DFU_STATE_appIDLE = 0,
    DFU_STATE_appDETACH = 1,
    DFU_STATE_dfuIDLE = 2,
    DFU_STATE_dfuDNLOAD_SYNC = 3,
    DFU_STATE_dfuDNBUSY = 4,
    DFU_STATE_dfuDNLOAD_IDLE = 5,
    DFU_STATE_dfuMANIFEST_SYNC = 6,
    DFU_STATE_dfuMANIFEST = 7,
    DFU_STATE_dfuMANIFEST_WAIT_RESET = 8,
    DFU_STATE_dfuUPLOAD_IDLE = 9,
    DFU_STATE_dfuERROR = 10,
};

enum dfu_status_code
{
    DFU_STATUS_OK = 0,
    DFU_STATUS_errTARGET = 1,
    DFU_STATUS_errFILE = 2,
    DFU_STATUS_errWRITE = 3,
    DFU_STATUS_errERASE = 4,
    DFU_STATUS_errCHECK_ERASED = 5,
    DFU_STATUS_errPROG = 6,
    DFU_STATUS_errVERIFY = 7,
    DFU_STATUS_errADDRESS = 8,
    DFU_STATUS_errNOTDONE = 9,
    DFU_STATUS_errFIRMWARE = 10,
    DFU_STATUS_errVENDOR = 11,
    DFU_STATUS_errUSBR = 12,
    DFU_STATUS_errPOR = 13,
    DFU_STATUS_errUNKNOWN = 14,
    DFU_STATUS_errSTALLEDPKT = 15,
};

// Time-out of every class request, in milliseconds.
extern int dfu_timeout;
// Diagnostic detail: 0 quiet, 1 per step, 2 and more per poll.
extern int verbose;
extern const char *const dfu_status_names[16];

int dfu_detach(libusb_device_handle *handle, uint16_t interface, uint16_t timeout);
int dfu_download(libusb_device_handle *handle, uint16_t interface, uint16_t length, uint16_t block,
                 unsigned char *data);
int dfu_upload(libusb_device_handle *handle, uint16_t interface, uint16_t length, uint16_t block,
               unsigned char *data);
int dfu_get_status(struct dfu_if *dif, struct dfu_status *status);
int dfu_clear_status(libusb_device_handle *handle, uint16_t interface);
int dfu_get_state(libusb_device_handle *handle, uint16_t interface);
int dfu_abort(libusb_device_handle *handle, uint16_t interface);

// Name of a state code, or nullptr for a code without one.
const char *dfu_state_to_string(int state);
const char *dfu_status_to_string(int status);
// Name of a state code for messages: never nullptr.
const char *dfu_state_text(int state);
// "DFU state(%u) = %s, status(%u) = %s\n" on the given stream.
void dfu_print_state_line(enum dfu_stream stream, const struct dfu_status *status);

// Positive when the device is in dfuIDLE afterwards, 0 on any failure.
int dfu_abort_to_idle(struct dfu_if *dif);

// Set when a request found the device gone from the bus; the service layer
// clears it before each transfer.
extern int dfu_device_lost;
// A transfer broke on the wire (LIBUSB_ERROR_IO): what a device that falls off shows first,
// before the host sees it gone.
extern int dfu_bus_error;
// Passes a request's result on, noting a device that has left.
// GETSTATUS that waits out a device busy for longer than one request's time-out (its
// requests time out while it NAKs): up to dfu_busy_timeouts more tries.
int dfu_get_status_busy(struct dfu_if *dif, struct dfu_status *status);
extern int dfu_busy_timeouts;
int dfu_note_result(int result);

// Every engine wait goes through here; 0 means no wait.
void dfu_sleep_ms(uint32_t ms);
// When set, waits are handed to it instead of sleeping (tests record them).
extern void (*dfu_sleep_hook)(uint32_t ms);

// Bounds the status polls of one request, so that a device that never stops
// being busy cannot hold the engine for ever: too many replies in a row
// without a poll time-out, or more than DFU_BUSY_LIMIT_MS of waiting in all.
enum
{
    DFU_BUSY_LIMIT_MS = 120000,
};
struct dfu_busy_guard
{
    int zero_limit;
    int zero_in_row;
    uint64_t waited_ms;
};
// Counts one reply and the wait that follows it; false when the device is stuck.
bool dfu_busy_guard_step(struct dfu_busy_guard *guard, uint32_t poll_timeout, uint32_t wait_ms);
