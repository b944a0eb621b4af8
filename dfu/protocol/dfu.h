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

// Positive when the device is in dfuIDLE afterwards, negative on any failure.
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
// With a guard, the time spent on requests that timed out counts against its operation's limit,
// and a device still not answering when that is used up is noted as stuck.
struct dfu_busy_guard;
int dfu_get_status_busy(struct dfu_if *dif, struct dfu_status *status,
                        struct dfu_busy_guard *guard = nullptr);
extern int dfu_busy_timeouts;
int dfu_note_result(int result);

// Every engine wait goes through here; 0 means no wait.
void dfu_sleep_ms(uint32_t ms);
// When set, waits are handed to it instead of sleeping (tests record them).
extern void (*dfu_sleep_hook)(uint32_t ms);

// Bounds the status polls of one request, so that a device that never stops being busy, or
// asks for a poll time-out of minutes (up to 4.7 hours fit its 24 bits), cannot hold the engine:
// no single wait and no request's waits in all go past what the operation may take, the
// datasheet maxima of STM32F4-class flash at the lowest supply voltage with a margin (sector
// erase up to 4 s for 128 KiB, mass erase up to 32 s, programming up to 100 us a byte); nor
// may a device answer busy without a poll time-out too many times in a row.
enum dfu_busy_operation
{
    DFU_BUSY_COMMAND = 0,    // SET_ADDRESS, and any status wait outside a transfer
    DFU_BUSY_ERASE = 1,      // ERASE_PAGE of one page or sector
    DFU_BUSY_MASS_ERASE = 2, // MASS_ERASE, READ_UNPROTECT
    DFU_BUSY_PROGRAM = 3,    // one data block
    DFU_BUSY_MANIFEST = 4,   // plain DFU manifestation
};
enum
{
    DFU_BUSY_COMMAND_MS = 2000,
    DFU_BUSY_ERASE_MS = 10000,
    DFU_BUSY_MASS_ERASE_MS = 70000,
    DFU_BUSY_PROGRAM_BASE_MS = 1000, // plus DFU_BUSY_PROGRAM_US_PER_BYTE for each byte
    DFU_BUSY_PROGRAM_US_PER_BYTE = 200,
    DFU_BUSY_MANIFEST_MS = 30000,
};
// What one operation may take in all, in milliseconds; bytes: of a data block.
uint32_t dfu_busy_limit_ms(int operation, uint32_t bytes);
struct dfu_busy_guard
{
    int zero_limit;
    int zero_in_row;
    uint64_t waited_ms;
    uint32_t limit_ms;
    int operation;
};
struct dfu_busy_guard dfu_busy_guard_for(int operation, int zero_limit, uint32_t bytes = 0);
// Counts one reply that asked for poll_timeout and waits it, never past the operation's limit.
// false (without waiting) when the limit is used up or the zero time-outs are too many: the
// device is stuck, and dfu_stuck_operation, dfu_stuck_limit_ms say so.
bool dfu_busy_wait(struct dfu_busy_guard *guard, uint32_t poll_timeout);
// The wait after the reply that ended the busy time: what it asked for, within the limit.
void dfu_busy_last_wait(struct dfu_busy_guard *guard, uint32_t poll_timeout);
// The operation that stayed busy too long in the current transfer (-1: none) and its limit
// (0: it answered busy without a poll time-out too many times). Cleared with dfu_device_lost.
extern int dfu_stuck_operation;
extern uint32_t dfu_stuck_limit_ms;
void dfu_note_stuck(const struct dfu_busy_guard *guard);
// A wait asked for outside a transfer (abort, state recovery): at most DFU_BUSY_COMMAND_MS.
void dfu_sleep_status_ms(uint32_t poll_timeout);
