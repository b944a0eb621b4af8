#include "dfu_stage_bytes.h"

#include <initializer_list>

void (*dfu_stage_bytes_hook)(int stage, uint64_t done, uint64_t total) = nullptr;

namespace {

struct stage_count
{
    uint64_t done = 0;
    uint64_t total = 0;
    int told = -1; // per cent (or KiB while the total is unknown) last told
};

stage_count counts[DFU_STAGE_VERIFY + 1];
int current = 0;

void tell(enum dfu_stage stage, bool at_once)
{
    stage_count &c = counts[stage];
    if (c.total && c.done > c.total)
        c.done = c.total;
    const int mark = c.total ? int(c.done * 100 / c.total) : int(c.done / 1024);
    if (!at_once && current == stage && mark == c.told)
        return;
    current = stage;
    c.told = mark;
    if (dfu_stage_bytes_hook)
        dfu_stage_bytes_hook(stage, c.done, c.total);
}

} // namespace

void dfu_stage_plan(uint64_t total)
{
    for (const enum dfu_stage stage : {DFU_STAGE_ERASE, DFU_STAGE_WRITE}) {
        counts[stage] = stage_count();
        counts[stage].total = total;
    }
    current = 0;
}

void dfu_stage_begin(enum dfu_stage stage, uint64_t total)
{
    counts[stage] = stage_count();
    counts[stage].total = total;
    tell(stage, true);
}

void dfu_stage_add(enum dfu_stage stage, uint64_t bytes)
{
    counts[stage].done += bytes;
    tell(stage, false);
}

void dfu_stage_end(enum dfu_stage stage)
{
    stage_count &c = counts[stage];
    if (c.total)
        c.done = c.total;
    tell(stage, c.told != (c.total ? 100 : int(c.done / 1024)) || current != stage);
}
