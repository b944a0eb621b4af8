// What the operations (dfu_ops.cpp) and the transfer (dfu_transfer.cpp) share; not part of
// the engine's interface.
#pragma once

struct dfu_if;

// Why the last operation failed (DFU_FAILURE_..., dfu_codes.h), as dfu_last_failure() says.
extern int dfu_failure_code;
extern const char *const dfu_no_device_text;

// Sleeps the whole time even when a signal comes.
void dfu_sleep_real_ms(unsigned int ms);
// A read-protected device is said to be so, and noted in dfu_failure_code.
void dfu_note_protection(struct dfu_if *dif);
// Back to dfuIDLE from where a read, a refused request or a stopped check left the device
// (CLRSTATUS out of dfuERROR first).
void return_to_idle(struct dfu_if *dif);
// After a failed request: whether the device has left the bus (a broken transfer is asked
// about once more, after the hub has had time to notice).
bool dfu_confirm_lost(struct dfu_if *dif);
// A device that stayed busy too long in this operation is noted in dfu_failure_code.
void dfu_note_stuck_failure(void);
