// Device selection: probing the allowed devices, the presence check, and
// bringing the one selected DFU interface into dfuIDLE for a transfer.
#pragma once

#include "dfu_codes.h"
#include "dfu_service_log.h"

#include <cstdint>
#include <libusb.h>

// The longest wait after a detach for the device to come back in DFU mode, in
// milliseconds (tests shorten it; the program keeps 5 s). The wait ends as soon
// as the device is there: the bus is looked at every dfu_detach_poll_ms.
extern uint32_t dfu_detach_wait_ms;
extern uint32_t dfu_detach_poll_ms;
// Told while that wait lasts: what is left of it and its whole length, in
// milliseconds; (0, 0) once it is over. Set by the caller for its visit; may be
// null.
extern void (*dfu_detach_wait_hook)(uint32_t left_ms, uint32_t limit_ms);
// Run-time devices this process has detached into their boot loader so far.
extern unsigned dfu_detach_count;
// Rounds of the status loop of init_dfu_root before it gives up.
extern int dfu_status_loop_limit;

// Adds the DFU interfaces of the allowed devices to dfu_root.
void probe_vid_pid_devices(libusb_context *context);

// Allowed DFU interfaces: DFU_PRESENCE_NONE (also without libusb), _ONE or _SEVERAL.
int dfu_check_state(outCallBack log);

// Opens, claims and prepares the head of dfu_root (detaching a run-time
// device first). 1 with the device in dfuIDLE; 0 after logging why and
// releasing everything, the context included.
int init_dfu_root(libusb_context *context);

// Settles the transfer size (0: the device's choice) against dfu_root;
// 1, or 0 when none can be determined.
int set_transfer_size(unsigned int *size);

// Releases the handle and the list, destroys the context when given, and
// resets the match criteria. Always 0; safe to repeat.
int close_dfu(libusb_context *context);
void clear_dfu_data(void);
