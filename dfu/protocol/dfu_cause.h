// Why the current operation failed, kept as values where it happened, so that the layers
// above can say it in their own words, with its context: a request that failed on the wire,
// an error the device reported, a state it should not be in, less data than asked for, a
// libusb call around the requests, or the file of a copy that could not be written; and the
// step of the transfer it was part of. The first failure is kept: what follows it (the way
// back to dfuIDLE, the consequences) does not replace it. The service layer clears it at the
// start of every operation and says it in Russian.
#pragma once

#include <cstdint>

struct dfu_status;

enum dfu_cause_kind
{
    DFU_CAUSE_NONE = 0,
    DFU_CAUSE_REQUEST = 1,  // a DFU request failed on the wire: request, usb_error
    DFU_CAUSE_STATUS = 2,   // the device answered a request with an error: request, status
    DFU_CAUSE_STATE = 3,    // the device is in a state it should not be in: state
    DFU_CAUSE_SHORT = 4,    // it sent or took less than asked for: done, wanted (bytes)
    DFU_CAUSE_USB_CALL = 5, // a libusb call of the step (open, claim, ...) failed: usb_error
    DFU_CAUSE_FILE = 6,     // the copy could not be written to its file: sys_errno
};

// The step of an operation a failure belongs to.
enum dfu_cause_step
{
    DFU_STEP_NONE = 0,
    DFU_STEP_COMMAND,   // a DfuSe special command: command, its address
    DFU_STEP_WRITE,     // a data block written: at address (DfuSe) or block (plain DFU)
    DFU_STEP_READ,      // a block read
    DFU_STEP_VERIFY,    // a block of the read-back of a write
    DFU_STEP_IDLE,      // the way back to dfuIDLE (ABORT and its status)
    DFU_STEP_COMPLETE,  // plain DFU: the zero-length download that ends the data
    DFU_STEP_MANIFEST,  // plain DFU: the device taking the firmware over
    DFU_STEP_OPEN,      // opening the device
    DFU_STEP_CLAIM,     // claiming its DFU interface
    DFU_STEP_SET_ALT,   // selecting the alternate setting
    DFU_STEP_PREPARE,   // bringing the device into dfuIDLE before the operation
    DFU_STEP_COPY_FILE, // writing the copy of the memory to its file
};

// Where a failure happened.
struct dfu_place
{
    int step;
    int command;     // enum dfuse_command of a DFU_STEP_COMMAND, -1 otherwise
    int has_address; // address names the memory (DfuSe)
    uint32_t address;
    int block; // the block number (plain DFU), -1 when not known
};

struct dfu_cause
{
    int kind; // enum dfu_cause_kind
    struct dfu_place where;
    int request;            // enum dfu_request (DFU_CAUSE_REQUEST, _STATUS), -1 otherwise
    int usb_error;          // libusb error code (DFU_CAUSE_REQUEST, _USB_CALL)
    int status;             // bStatus (DFU_CAUSE_STATUS)
    int state;              // bState (DFU_CAUSE_STATUS, _STATE)
    long long done, wanted; // DFU_CAUSE_SHORT
    int sys_errno;          // DFU_CAUSE_FILE
};

struct dfu_place dfu_place_command(int command, uint32_t address);
struct dfu_place dfu_place_address(int step, uint32_t address);
struct dfu_place dfu_place_block(int step, int block);
struct dfu_place dfu_place_step(int step);

void dfu_cause_clear(void);
// The failure kept, kind DFU_CAUSE_NONE when there was none since the last clear.
const struct dfu_cause *dfu_cause_get(void);

// Each keeps its failure unless one is kept already.
void dfu_cause_request(struct dfu_place where, int request, int usb_error);
void dfu_cause_status(struct dfu_place where, int request, const struct dfu_status *status);
void dfu_cause_state(struct dfu_place where, const struct dfu_status *status);
void dfu_cause_short(struct dfu_place where, long long done, long long wanted);
void dfu_cause_usb_call(int step, int usb_error);
void dfu_cause_file(int sys_errno);
