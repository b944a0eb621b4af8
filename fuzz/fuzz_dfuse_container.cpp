// The check of a DfuSe file before its first erase: the whole container walk and the
// file check built on it. Whatever the input, every element it accepts lies inside
// the payload, has data, ends inside the 32-bit address space and overlaps no other
// element of its alternate setting.
#include "dfu_file.h"
#include "fuzz_quiet.h"
#include "image_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_quiet(argc, argv);
    return 0;
}

static void check_walk(const struct dfu_file &file)
{
    std::vector<dfuse_image_target> targets;
    std::vector<dfuse_image_element> elements;
    std::string reason;
    const int r = dfuse_walk_container(&file, targets, elements, reason);
    if (r != 0) {
        if (reason.empty())
            __builtin_trap();
        return;
    }
    const int64_t payload_end = file.total_size - file.suffix_size;
    if (targets.size() != file.firmware[10])
        __builtin_trap();
    for (const dfuse_image_element &e : elements) {
        if (e.size == 0 || e.offset < 0 || e.offset + int64_t(e.size) > payload_end ||
            uint64_t(e.address) + e.size > 0x100000000ull)
            __builtin_trap();
    }
    std::vector<dfuse_image_element> sorted = elements;
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        return a.alt != b.alt ? a.alt < b.alt : a.address < b.address;
    });
    for (size_t i = 1; i < sorted.size(); i++) {
        if (sorted[i].alt == sorted[i - 1].alt &&
            uint64_t(sorted[i - 1].address) + sorted[i - 1].size > sorted[i].address)
            __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The input is the container; it is checked bare (as behind a valid suffix) and with a
    // DfuSe suffix of matching CRC, and the whole input once more as a file of its own.
    struct dfu_file file = {};
    file.name = "fuzz.dfu";
    file.firmware = static_cast<uint8_t *>(malloc(size + 16));
    if (size)
        memcpy(file.firmware, data, size);

    file.total_size = int64_t(size);
    file.bcdDFU = 0x011A;
    if (size >= 11)
        check_walk(file);

    // With a DfuSe suffix of matching CRC: the file check as the worker makes it.
    uint8_t *suffix = file.firmware + size;
    const uint8_t tail[12] = {0xFF, 0xFF, 0x11, 0xDF, 0x83, 0x04, 0x1A, 0x01, 'U', 'F', 'D', 16};
    memcpy(suffix, tail, sizeof(tail));
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size + 12; i++)
        crc = crc32_byte(crc, file.firmware[i]);
    for (int i = 0; i < 4; i++)
        suffix[12 + i] = uint8_t(crc >> (8 * i));
    file.total_size = int64_t(size + 16);
    std::string reason;
    if (dfu_parse_file_framing(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) == 0) {
        if (file.bcdDFU != 0x011A || file.suffix_size != 16 || file.prefix_size != 0)
            __builtin_trap();
        if (size >= 11)
            check_walk(file);
        for (long long flash : {0LL, 1024LL, 1LL << 20})
            if (dfu_check_loaded_image(&file, false, flash, reason) != 0 && reason.empty())
                __builtin_trap();
    }

    // The bare input as a file: damaged suffixes, plain and raw images.
    file.total_size = int64_t(size);
    if (dfu_parse_file_framing(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) == 0) {
        for (bool raw : {false, true})
            if (dfu_check_loaded_image(&file, raw, 4096, reason) != 0 && reason.empty())
                __builtin_trap();
    }
    free(file.firmware);
    return 0;
}
