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
    public_dfuse_clear_options();
    dfuse_parse_options(text.c_str());
    struct dfuse_options o = dfuse_get_options();
    if (o.length < 0)
        __builtin_trap();
    // What an image write takes never holds a command that erases the flash or skips the check.
    std::string reason;
    if (dfuse_image_options_refusal(text.c_str(), reason) == 0 &&
        (o.unprotect || o.mass_erase || o.will_reset))
        __builtin_trap();
    return 0;
}
