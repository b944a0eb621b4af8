// The compatibility check on a device's read-back, as Dfu_lib::check_info runs it: the
// image is loaded from a file, the read-back comes from the device. Answers come from the
// input; the catalog names types 5, 32 and 132, so the version rule's catalog choice is
// reached for byte-form words of every kind.
#include "dfu_file.h"
#include "fuzz_answers.h"
#include "fuzz_quiet.h"
#include "fw_compat.h"
#include "fw_info.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

static int image_fd = -1;
static char image_path[64];

static char name_a[] = "Контроллер";
static char name_b[] = "ТВ";
static char name_c[] = "ТВ-132";
static const st_device_name catalog[] = {
    {5, name_b, sizeof(name_b)}, {32, name_a, sizeof(name_a)}, {132, name_c, sizeof(name_c)}};

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_quiet(argc, argv);
    answer_from_input();
    // The image file lives in memory: the check opens it by name as it would a real file.
    image_fd = memfd_create("image", 0);
    if (image_fd < 0)
        abort();
    snprintf(image_path, sizeof(image_path), "/proc/self/fd/%d", image_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Four bytes of answers, two of where the image ends, then image and read-back.
    size_t split = 0;
    if (!take_answers_and_split(data, size, split))
        return 0;
    if (ftruncate(image_fd, 0) != 0 || pwrite(image_fd, data, split, 0) != ssize_t(split))
        abort();

    // An exact-size read-back, so that a read past the device's data is caught.
    uint8_t *device = static_cast<uint8_t *>(malloc(size - split ? size - split : 1));
    memcpy(device, data + split, size - split);
    int r = check_firmware_compatibility(image_path, device, size - split, catalog, 3);
    if (r != 0 && r != 1)
        __builtin_trap();
    free(device);
    return 0;
}
