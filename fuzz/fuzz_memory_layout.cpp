// DfuSe memory layout strings, as alternate-setting names carry them.
#include "dfu_discovery.h"
#include "dfuse_mem.h"
#include "fuzz_quiet.h"
#include "quirks.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_quiet(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string name(reinterpret_cast<const char *>(data), size);
    struct mem_segment *layout = parse_memory_layout(name.c_str());

    // If the list is null, the loop is skipped and the null still goes to the two calls at the
    // end.
    for (struct mem_segment *s = layout; s; s = s->next) {
        if (s->page_size <= 0 || s->end < s->start)
            __builtin_trap();
        // The end address belongs to its segment, so looking it up must find one; with overlapping
        // segments another match is accepted too.
        if (find_segment(layout, s->end) == nullptr)
            __builtin_trap();
    }
    char serial[] = "3CBJ";
    struct dfu_if dif = {};
    dif.vendor_id = 0x28E9;
    dif.product_id = 0x0189;
    dif.serial_text = serial;
    fixup_dfuse_layout(&dif, layout);
    free_segment_list(layout);
    return 0;
}
