// DFU file framing (suffix, CRC, prefixes) and the DfuSe container walk.
#include "dfu_file.h"
#include "dfuse.h"
#include "fuzz_quiet.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_quiet(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct dfu_file file = {};
    file.name = "fuzz";
    // An exact-size copy, so that any read past the file is caught.
    file.firmware = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (size)
        memcpy(file.firmware, data, size);
    file.total_size = int64_t(size);
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            // Again with a matching CRC, so that the suffix fields are reached too.
            if (size < 16)
                break;
            uint32_t crc = 0xFFFFFFFF;
            for (size_t i = 0; i < size - 4; i++)
                crc = crc32_byte(crc, file.firmware[i]);
            for (int i = 0; i < 4; i++)
                file.firmware[size - 4 + i] = uint8_t(crc >> (8 * i));
        }
        if (dfu_parse_file_framing(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) == 0) {
            if (file.suffix_size > file.total_size ||
                file.prefix_size + file.suffix_size > file.total_size)
                __builtin_trap();
            // No device: every target is skipped, only the container is read.
            dfuse_do_dfuse_dnload(nullptr, 1024, &file);
        }
    }
    dfu_free_file(&file);
    return 0;
}
