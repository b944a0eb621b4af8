// What the DfuSe requests (dfuse.cpp) and the erase and write of one memory range
// (dfuse_write.cpp) share. Inside the engine only: callers go through dfuse.h.
#pragma once

#include "dfu_cause.h"

#include <cstdint>

struct dfu_if;

// One data block (or the zero-length leave request) at the address pointer: the bytes the
// device took, negative on failure (the libusb code when a request failed).
int dfuse_dnload_chunk(struct dfu_if *dif, unsigned char *data, int size, int transaction,
                       struct dfu_place where);

// A page erased in the current download (by ERASE_PAGE): it is not erased again.
void dfuse_note_erased(uint32_t page_start);
// A new download: no page erased yet, no first page held.
void dfuse_write_forget(void);

// Every byte of the range lies in memory that may be written; false with the message.
bool dfuse_range_writeable(struct dfu_if *dif, uint32_t start, uint64_t size);
