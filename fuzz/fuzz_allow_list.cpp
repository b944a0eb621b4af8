// The allow-list file: lines of "vendor:product" in hexadecimal.
#include "dfu_allow_list.h"
#include "fuzz_quiet.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_quiet(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The copy is exactly as long as the input, so a memory checker notices a read past it. The
    // stream reads from this block, which must outlive fclose().
    char *text = static_cast<char *>(malloc(size));
    memcpy(text, data, size);
    FILE *f = fmemopen(text, size, "r");
    if (f) {
        struct vid_pid_pair pairs[ALLOWED_PAIRS_MAX + 1];
        // A marker in the one slot the reader is not offered: writing one pair too many would
        // change it and trap below.
        pairs[ALLOWED_PAIRS_MAX] = {0xA5A5, 0x5A5A};
        size_t n = read_vid_pid_lines(f, pairs, ALLOWED_PAIRS_MAX);
        fclose(f);
        if (n > ALLOWED_PAIRS_MAX || pairs[ALLOWED_PAIRS_MAX].vendor != 0xA5A5)
            __builtin_trap();
    }
    // One line on its own, terminated where the input ends.
    char *line = static_cast<char *>(malloc(size + 1));
    memcpy(line, data, size);
    line[size] = 0;
    uint16_t vendor, product;
    parse_vid_pid_line(line, &vendor, &product);
    free(line);
    free(text);
    return 0;
}
