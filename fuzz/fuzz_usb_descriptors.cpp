// What a device says about itself when it is probed: its configurations with their interfaces
// and extra descriptors (the DFU functional descriptor among them, or asked for on its own),
// its string descriptors (interface names and serial numbers), all from the input through the
// engine's own discovery. Then the found interfaces, the transfer size taken from them, their
// printout, and a string descriptor read on its own, as payload and folded to ASCII.
#include "dfu.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfu_select.h"
#include "dfu_service_log.h"
#include "fake_usb.h"
#include "quirks.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dfu_diag_sink = no_diag;
    logCallBack = no_log;
    return 0;
}

// Devices with quirks and modes of their own, and any other identity.
static void take_identity(FakeScript &s, libusb_device_descriptor &d)
{
    static const uint16_t known[][3] = {
        {0x0483, 0xDF11, 0x2200}, {0x28E9, 0x0189, 0x0100}, {0x1EAF, 0x0003, 0x0200},
        {0x1FC9, 0x000C, 0x0000}, {0x0B0E, 0x1234, 0x0000}, {0x1D50, 0x6017, 0x0000},
        {0x16C0, 0x0762, 0x0000}, {0x0908, 0x02C4, 0x0000}};
    const uint8_t pick = s.byte();
    if (pick < 8 * 16) {
        d.idVendor = known[pick % 8][0];
        d.idProduct = known[pick % 8][1];
        d.bcdDevice = known[pick % 8][2];
    } else {
        d.idVendor = s.word();
        d.idProduct = s.word();
        d.bcdDevice = s.word();
    }
}

// A criterion string: one of those the window and the tool use, or a few bytes of the input.
static const char *take_text(FakeScript &s, char *buffer, size_t size)
{
    static const char *const texts[] = {"UNKNOWN", "@Internal Flash  /0x08000000/04*016Kg", ""};
    const uint8_t pick = s.byte();
    if (pick < 3)
        return texts[pick];
    size_t n = pick % size;
    for (size_t i = 0; i < n; i++)
        buffer[i] = char(s.byte());
    buffer[n] = 0;
    return buffer;
}

static bool is_dfu_setting(const FakeUsb &usb, const dfu_if *dif)
{
    for (const auto &d : usb.dfu_settings)
        if (d.config_value == dif->config_value && d.interface_number == dif->interface_number &&
            d.alt_setting == dif->alt_setting)
            return true;
    return false;
}

// Every record the probe kept: a DFU alternate setting of the device, meeting the criteria,
// with terminated texts and a functional descriptor brought into shape.
static void check_records(const FakeUsb &usb, const libusb_device_descriptor &d)
{
    size_t n = 0;
    for (const dfu_if *dif = dfu_root; dif; dif = dif->next) {
        n++;
        if (!is_dfu_setting(usb, dif) || dif->usb_device != fake_device() || dif->usb_handle)
            __builtin_trap();
        if (dif->vendor_id != d.idVendor || dif->product_id != d.idProduct ||
            dif->bcd_device != d.bcdDevice || dif->max_packet_size0 != d.bMaxPacketSize0)
            __builtin_trap();
        if (dif->quirks != get_quirks(d.idVendor, d.idProduct, d.bcdDevice))
            __builtin_trap();
        if (!dif->alt_setting_name || !dif->serial_text || strlen(dif->alt_setting_name) > 254 ||
            strlen(dif->serial_text) > 254)
            __builtin_trap();
        const dfu_functional_descriptor &f = dif->func_desc;
        if (dif->quirks & QUIRK_REPORT_DFU_1_1) {
            if (f.bcdDFUVersion != 0x0110)
                __builtin_trap();
        } else if (f.bLength < 9 && f.bcdDFUVersion != 0x0100) {
            __builtin_trap();
        }
        if (f.bLength < 9 && f.bLength != 7 && f.wTransferSize != 0)
            __builtin_trap();
        const bool dfu_mode = dif->flags & IF_DFU_MODE;
        const int vendor = dfu_mode ? match_vendor_dfu : match_vendor;
        const int product = dfu_mode ? match_product_dfu : match_product;
        const char *serial = dfu_mode ? match_serial_dfu : match_serial;
        if ((vendor > -1 && vendor != dif->vendor_id) ||
            (product > -1 && product != dif->product_id) ||
            (serial && strcmp(serial, dif->serial_text) != 0) ||
            (match_config_index > -1 && match_config_index != dif->config_value) ||
            (match_iface_index > -1 && match_iface_index != dif->interface_number))
            __builtin_trap();
        if (dfu_mode && ((match_iface_alt_index > -1 && match_iface_alt_index != dif->alt_setting) ||
                         (match_iface_alt_name &&
                          strcmp(match_iface_alt_name, dif->alt_setting_name) != 0)))
            __builtin_trap();
    }
    if (n > usb.dfu_settings.size() || int(n) != usb.device_refs)
        __builtin_trap();
}

// One string descriptor read three times from the same replies: as payload into exactly the
// room it is given and into the largest room, then folded to ASCII into the room it is given.
static void check_string(FakeScript &s)
{
    const uint8_t index = s.byte();
    const int room = s.byte() % 255;
    fake_usb.open_handles = 1;
    const size_t start = s.pos;
    auto *part = static_cast<unsigned char *>(malloc(size_t(room) ? size_t(room) : 1));
    const int n = get_utf8_string_descriptor(fake_handle(), index, part, room);
    s.pos = start;
    unsigned char whole[255];
    const int all = get_utf8_string_descriptor(fake_handle(), index, whole, sizeof(whole));
    s.pos = start;
    auto *text = static_cast<char *>(malloc(size_t(room) + 1));
    const int m = get_string_descriptor_ascii(fake_handle(), index, text, room);
    if ((n < 0) != (all < 0) || (n < 0) != (m < 0))
        __builtin_trap();
    if (all >= 0) {
        if (all > 253 || n != (all < room ? all : room) || memcmp(part, whole, size_t(n)) != 0)
            __builtin_trap();
        if (m != (all / 2 < room ? all / 2 : room) || text[m] != 0)
            __builtin_trap();
        for (int i = 0; i < m; i++) {
            const char expected = whole[2 * i + 1] == 0 ? char(whole[2 * i]) : '?';
            if (text[i] != expected)
                __builtin_trap();
        }
    }
    free(text);
    free(part);
    fake_usb.open_handles = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fake_usb.reset(data, size);
    FakeScript &s = fake_usb.script;
    libusb_device_descriptor d = {};
    d.bLength = LIBUSB_DT_DEVICE_SIZE;
    d.bDescriptorType = LIBUSB_DT_DEVICE;
    take_identity(s, d);
    d.iSerialNumber = s.byte();
    d.bNumConfigurations = s.byte() % 3;
    d.bMaxPacketSize0 = s.byte();
    fake_usb.descriptor = d;
    fake_usb.address = s.byte();

    // The criteria the window and the tool may set before a probe.
    char alt_name[16], serial[16], serial_dfu[16];
    const uint8_t criteria = s.byte();
    if (criteria & 1)
        match_vendor = (s.byte() & 1) ? d.idVendor : s.word();
    if (criteria & 2)
        match_product_dfu = (s.byte() & 1) ? d.idProduct : s.word();
    if (criteria & 4)
        match_iface_alt_index = s.byte() % 4;
    if (criteria & 8)
        match_iface_alt_name = take_text(s, alt_name, sizeof(alt_name));
    if (criteria & 16)
        match_serial = take_text(s, serial, sizeof(serial));
    if (criteria & 32)
        match_serial_dfu = take_text(s, serial_dfu, sizeof(serial_dfu));
    if (criteria & 64)
        match_config_index = s.byte() % 4;
    if (criteria & 128)
        match_iface_index = s.byte() % 4;

    public_probe_configuration(fake_device(), &d);
    if (fake_usb.open_handles != 0 || fake_usb.config_descriptors != 0)
        __builtin_trap();
    check_records(fake_usb, d);

    if (dfu_root) {
        unsigned int transfer = s.byte() & 1 ? s.word() : 0;
        const unsigned int asked = transfer;
        if (set_transfer_size(&transfer)) {
            if (transfer == 0 || transfer < dfu_root->max_packet_size0 ||
                (asked && transfer != asked && transfer != dfu_root->max_packet_size0))
                __builtin_trap();
        }
        list_dfu_interfaces();
    }
    close_dfu(nullptr);
    if (dfu_root || fake_usb.device_refs != 0 || match_vendor != -1 || match_serial)
        __builtin_trap();

    check_string(s);
    return 0;
}
