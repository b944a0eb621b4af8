// The bytes done of each stage of a transfer, for a caller that shows them: the read of the
// device's memory, the erase and the write of an image, its read-back, the check's read.
#pragma once

#include <cstdint>

enum dfu_stage
{
    DFU_STAGE_READ = 1,   // the device's memory read into a file
    DFU_STAGE_CHECK = 2,  // the read of the device's software before a write is checked
    DFU_STAGE_ERASE = 3,  // the pages under the image erased
    DFU_STAGE_WRITE = 4,  // the image written
    DFU_STAGE_VERIFY = 5, // the image read back and compared
};

// Told the bytes done of a stage and its total (0: not known), from 0 to the total, never
// going back within the stage; at most once per per cent. Set for one visit by the service
// layer, nullptr otherwise. Called on the visiting thread.
extern void (*dfu_stage_bytes_hook)(int stage, uint64_t done, uint64_t total);

// A write of that many bytes is planned: its erase and its write begin at 0 of them, told
// once each begins (dfu_stage_add of 0 bytes).
void dfu_stage_plan(uint64_t total);
// A stage begins: its total, 0 done.
void dfu_stage_begin(enum dfu_stage stage, uint64_t total);
// Bytes more done in the current stage (a stage other than the current one becomes current
// again where it stopped).
void dfu_stage_add(enum dfu_stage stage, uint64_t bytes);
// The current stage is done: all of its total.
void dfu_stage_end(enum dfu_stage stage);
