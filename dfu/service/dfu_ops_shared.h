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
