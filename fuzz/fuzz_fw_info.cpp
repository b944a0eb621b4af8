// Firmware information blocks and application markers: the image and the
// device's read-back buffer through the whole compatibility check, and the
// readers at every magic they find.
#include "dfu_file.h"
#include "fuzz_answers.h"
#include "fuzz_quiet.h"
#include "fw_compat.h"
#include "fw_info.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static char name_a[] = "Контроллер";
static char name_b[] = "ТВ";
static const st_device_name catalog[] = {
    {0, name_a, sizeof(name_a)}, {5, name_b, sizeof(name_b)}, {32, name_a, sizeof(name_a)}};

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_quiet(argc, argv);
    answer_from_input();
    return 0;
}

// Every reader call on its own exact-size copy, so a read past the end is seen.
static void read_all(const uint8_t *data, size_t size)
{
    uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(copy, data, size);
    for (int64_t from = 0; from < int64_t(size);) {
        int64_t p = search_magic_word(copy + from, int64_t(size) - from, system_info_magic, 8);
        if (p < 0)
            break;
        system_app_info info = {};
        get_system_app_info(&info, copy + from + p, size - size_t(from + p), 1);
        find_device_name(&info, catalog, 3);
        char text[ASK_MSG_SIZE];
        if (format_comparison_text(text, sizeof(text), &info, &info) >= sizeof(text))
            __builtin_trap();
        clear_app_info_data(&info, nullptr, nullptr);
        from += p + 1;
    }
    for (int64_t from = 0; from < int64_t(size);) {
        int64_t p = search_magic_word(copy + from, int64_t(size) - from, user_app_magic, 4);
        if (p < 0)
            break;
        user_app_info app = {};
        get_user_app_info(&app, copy, size, size_t(from + p), 1);
        from += p + 1;
    }
    free(copy);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Four bytes of answers, two of where the image ends, then image and read-back.
    size_t split = 0;
    if (!take_answers_and_split(data, size, split))
        return 0;

    struct dfu_file file = {};
    file.firmware = static_cast<uint8_t *>(dfu_malloc(split));
    memcpy(file.firmware, data, split);
    file.total_size = int64_t(split);
    if (dfu_parse_file_framing(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) == 0) {
        uint8_t *device = static_cast<uint8_t *>(malloc(size - split ? size - split : 1));
        memcpy(device, data + split, size - split);
        int r = check_image_against_device(file.firmware, split, file.suffix_size, device,
                                           size - split, catalog, 3);
        if (r != 0 && r != 1)
            __builtin_trap();
        free(device);
    }
    dfu_free_file(&file);

    read_all(data, size);
    return 0;
}
