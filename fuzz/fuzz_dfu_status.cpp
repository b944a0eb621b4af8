// GETSTATUS replies (and whatever else the device answers) through the engine's own requests
// and poll loops: bringing a device to dfuIDLE, DfuSe commands, erase, write with its
// read-back, read, and the plain DFU 1.1 write and read. The first input bytes pick the
// operation and the device, the rest is the device's side of the conversation.
//
// Whatever the device says: every wait is one it asked for (or one of the engine's fixed
// ones), success is only claimed after a reply with status OK, and a write said to be read
// back was read back as written.
#include "dfu.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfu_file.h"
#include "dfu_load.h"
#include "dfu_select.h"
#include "dfu_service_log.h"
#include "dfu_verify.h"
#include "dfuse.h"
#include "dfuse_mem.h"
#include "fake_usb.h"
#include "quirks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static int null_fd = -1;

// With FUZZ_TRACE set, the engine's lines are shown (to see what a seed does).
static const bool trace = getenv("FUZZ_TRACE") != nullptr;

static void no_diag(enum dfu_stream, const char *text)
{
    if (strlen(text) > 100000)
        __builtin_trap();
    if (trace)
        fprintf(stderr, "%s", text);
}

static void no_log(const char *msg, int success)
{
    if (trace)
        fprintf(stderr, "log(%d): %s\n", success, msg);
}

static void note_wait(uint32_t ms)
{
    static const uint32_t fixed[] = {5, 1000, 35000};
    if (ms == dfu_detach_poll_ms || std::find(std::begin(fixed), std::end(fixed), ms) !=
                                        std::end(fixed))
        return;
    // The engine waits what the device asked for (a mass erase: its own 35 s), or less where
    // the operation's limit cuts the wait short; never longer, never past the longest limit.
    const auto &asked = fake_usb.poll_timeouts;
    const uint32_t longest_asked = asked.empty() ? 0 : *std::max_element(asked.begin(), asked.end());
    const uint32_t bound = fake_usb.mass_erase_sent ? std::max<uint32_t>(longest_asked, 35000)
                                                    : longest_asked;
    if (ms > DFU_BUSY_MASS_ERASE_MS || ms > bound)
        __builtin_trap(); // a wait nobody asked for
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dfu_diag_sink = no_diag;
    logCallBack = no_log;
    dfu_sleep_hook = note_wait;
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0)
        abort();
    return 0;
}

// The last GETSTATUS reply was a whole one with status OK.
static bool last_status_ok()
{
    return fake_usb.last_status_result == 6 && fake_usb.last_status[0] == DFU_STATUS_OK;
}

// A write the engine calls read back: the device gave back exactly the image.
static void check_read_back(const uint8_t *image, size_t size)
{
    if (dfu_verify_result() != DFU_VERIFY_PASSED)
        return;
    if (fake_usb.uploaded.size() < size ||
        memcmp(fake_usb.uploaded.data(), image, size) != 0)
        __builtin_trap();
}

static const char *const layouts[] = {
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg",
    "@Internal Flash  /0x08000000/8*1Ka,56*1Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fake_usb.reset(data, size);
    FakeScript &s = fake_usb.script;
    const uint8_t op = s.byte();
    const uint8_t flags = s.byte();
    const int xfer_size = s.byte() % 64 + 1;
    const size_t image_size = s.byte() % 48;
    auto *image = static_cast<uint8_t *>(malloc(image_size ? image_size : 1));
    for (size_t i = 0; i < image_size; i++)
        image[i] = s.byte();
    const uint32_t offset = s.byte() * 0x100u;
    verbose = s.byte() % 3;
    // What the service layer clears before every operation.
    public_dfuse_clear_options();
    dfu_written_clear();
    dfu_device_lost = dfu_bus_error = 0;

    auto *dif = static_cast<dfu_if *>(calloc(1, sizeof(dfu_if)));
    dif->func_desc.bLength = 9;
    dif->func_desc.bDescriptorType = USB_DT_DFU;
    dif->func_desc.bmAttributes = USB_DFU_CAN_DOWNLOAD | ((flags & 4) ? USB_DFU_CAN_UPLOAD : 0) |
                                  ((flags & 8) ? USB_DFU_WILL_DETACH : 0);
    dif->func_desc.wTransferSize = uint16_t((flags & 32) ? xfer_size : 0);
    dif->func_desc.bcdDFUVersion = 0x011A;
    dif->quirks = uint16_t(((flags & 1) ? QUIRK_STATIC_POLL_TIMEOUT : 0) |
                           ((flags & 2) ? QUIRK_SILENT_LEAVE : 0));
    dif->vendor_id = 0x0483;
    dif->product_id = 0xDF11;
    dif->flags = (flags & 16) ? 0 : IF_DFU_MODE;
    dif->max_packet_size0 = 64;
    dif->alt_setting_name = strdup(layouts[op / 16 % 3]);
    dif->serial_text = strdup("UNKNOWN");
    dif->usb_device = fake_device();
    fake_usb.device_refs = 1;

    if (op % 16 == 0) {
        // Opened, claimed and brought to dfuIDLE; the engine owns the record from here.
        dfu_root = dif;
        const int r = init_dfu_root(nullptr);
        if (r == 1 && (!last_status_ok() || fake_usb.open_handles != 1))
            __builtin_trap();
        if (r != 1 && (dfu_root || fake_usb.open_handles != 0 || fake_usb.device_refs != 0))
            __builtin_trap(); // a failure leaves nothing open
        close_dfu(nullptr);
        free(image);
        if (fake_usb.open_handles != 0 || fake_usb.device_refs != 0)
            __builtin_trap();
        return 0;
    }

    dif->usb_handle = fake_handle();
    fake_usb.open_handles = 1;
    dfu_file file = {};
    file.name = "image.bin";
    file.firmware = image;
    file.total_size = int64_t(image_size);
    file.bcdDFU = 0x0100;
    char options[48];
    snprintf(options, sizeof(options), "0x%08x%s%s", 0x08000000u + offset,
             (flags & 64) ? ":force" : "", (flags & 128) ? ":leave" : "");

    switch (op % 16) {
    case 1:
        if (dfu_abort_to_idle(dif) > 0 &&
            (fake_usb.last_status_result != 6 || fake_usb.last_status[4] != DFU_STATE_dfuIDLE))
            __builtin_trap();
        break;
    case 2:
    case 3:
    case 4: {
        static const int commands[] = {SET_ADDRESS, MASS_ERASE, READ_UNPROTECT};
        const int command = commands[op % 16 - 2];
        if (public_dfuse_special_command(dif, 0x08000000u + offset, command) > 0 &&
            command != READ_UNPROTECT && !last_status_ok())
            __builtin_trap();
        break;
    }
    case 5: {
        dif->memory_layout = parse_memory_layout(dif->alt_setting_name);
        if (public_dfuse_special_command(dif, 0x08000000u + offset, ERASE_PAGE) > 0 &&
            !last_status_ok())
            __builtin_trap();
        free_segment_list(dif->memory_layout);
        dif->memory_layout = nullptr;
        break;
    }
    case 6:
        public_dfuse_do_leave(dif);
        break;
    case 7:
    case 8: {
        // An image written at its address, erased page by page, read back.
        const int r = dfuse_do_dnload(dif, xfer_size, &file, options);
        if (r == 0) {
            const auto outcome = dfu_verify_result();
            if (outcome != DFU_VERIFY_PASSED && outcome != DFU_VERIFY_SKIPPED)
                __builtin_trap();
            check_read_back(image, image_size);
        }
        break;
    }
    case 9: {
        // Commands without an image: mass erase, read unprotect.
        file.name = nullptr;
        dfuse_do_dnload(dif, xfer_size, &file,
                        (flags & 64) ? ":mass-erase:force" : ":unprotect:force");
        break;
    }
    case 10:
    case 11: {
        char read_options[64];
        snprintf(read_options, sizeof(read_options), "%s:%zu", options, image_size);
        dfuse_do_upload(dif, xfer_size, null_fd, (op % 16 == 10) ? read_options : options);
        break;
    }
    case 12:
    case 13: {
        const int r = dfuload_do_dnload(dif, xfer_size, &file);
        if (r >= 0) {
            const auto outcome = dfu_verify_result();
            if (outcome == DFU_VERIFY_MISMATCH || outcome == DFU_VERIFY_FAILED)
                __builtin_trap();
            check_read_back(image, image_size);
        }
        break;
    }
    default:
        dfuload_do_upload(dif, xfer_size, int(image_size), null_fd);
        break;
    }
    // Whatever happened, the record and its handle are still the caller's.
    if (fake_usb.open_handles != 1 || dif->usb_handle != fake_handle())
        __builtin_trap();
    free_segment_list(dif->memory_layout);
    free(dif->alt_setting_name);
    free(dif->serial_text);
    free(dif);
    free(image);
    return 0;
}
