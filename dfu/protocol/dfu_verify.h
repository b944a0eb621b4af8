// Read-back check of a write: every range written in this download is read
// back from the device and compared byte for byte with the image, before the
// device is told to leave DFU mode.
#pragma once

#include <cstdint>

struct dfu_if;

enum dfu_verify_outcome
{
    DFU_VERIFY_NONE = 0,     // nothing checked (yet)
    DFU_VERIFY_PASSED = 1,   // every written byte read back as written
    DFU_VERIFY_MISMATCH = 2, // a byte differs, or the device gave back less
    DFU_VERIFY_SKIPPED = 3,  // the device cannot upload: written without the check
    DFU_VERIFY_FAILED = 4,   // the read-back itself failed
};

// What the last check found; reset by dfu_written_clear().
enum dfu_verify_outcome dfu_verify_result(void);
// The Russian line that describes a mismatch, valid until the next check.
const char *dfu_verify_text(void);

// The ranges written by the current download; data points into the image,
// which must live until the check.
void dfu_written_clear(void);
void dfu_written_add(struct dfu_if *dif, uint32_t address, uint32_t size, const uint8_t *data);
// The alternate setting the download left selected, when it is not that of the last range
// added (the first page of an image is written after the other ranges).
void dfu_written_selected(struct dfu_if *dif);

// DfuSe: for each range SET_ADDRESS, ABORT, uploads from block 2, ABORT; after a
// pass the device is in dfuIDLE. 0 when all ranges match or the device cannot upload; -1 otherwise.
int dfuse_verify_written(struct dfu_if *dif, int xfer_size);
// Plain DFU: an upload from block 0 after manifestation, compared with the image.
int dfuload_verify(struct dfu_if *dif, int xfer_size, const uint8_t *data, int64_t size);

// Progress is reported under this description while the check runs.
extern const char *const dfu_verify_step;
