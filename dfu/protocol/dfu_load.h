// Plain DFU 1.1 transfers: whole-image download with manifestation, and upload.
#pragma once

struct dfu_if;
struct dfu_file;

// Negative on failure; otherwise the last status request's result, or the
// reset's result when the device asked to be reset (0 when it left the bus).
int dfuload_do_dnload(struct dfu_if *dif, int xfer_size, struct dfu_file *file);
// 0 on success; negative on failure, also when nothing was received or the
// output file could not be written.
int dfuload_do_upload(struct dfu_if *dif, int xfer_size, int expected_size, int fd);
