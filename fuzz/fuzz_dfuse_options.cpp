// DfuSe option texts, as firmware packages give them.
#include "dfuse.h"
#include "fuzz_quiet.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_quiet(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    // The options are kept outside this function, so those of the previous input would otherwise
    // mix with these.
    public_dfuse_clear_options();
    // c_str() ends the text at the first zero byte of the input.
    dfuse_parse_options(text.c_str());
    struct dfuse_options o = dfuse_get_options();
    if (o.length < 0)
        __builtin_trap();
    return 0;
}
