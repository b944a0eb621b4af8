// A USB device made of the fuzzer's input. The engine's libusb calls land here instead of in
// libusb (an executable's own definitions come first), so the engine's own code meets whatever
// a device may send: each request takes its outcome and its reply from the input, and once
// the input has run out the device has left the bus. What the engine did is counted, so that
// a target can check that every handle, reference and descriptor it took was given back.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The input's bytes in order; zeros once it has run out.
struct FakeScript
{
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;

    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t word()
    {
        const uint16_t low = byte();
        return uint16_t(low | (byte() << 8));
    }
};

struct FakeUsb
{
    FakeScript script;
    // What the engine holds of the device.
    int open_handles = 0;
    int device_refs = 0;
    int config_descriptors = 0;
    long requests = 0;
    // The last GETSTATUS reply as it went to the engine: its length (or a negative result).
    uint8_t last_status[6] = {};
    int last_status_result = 0;
    // Every byte the device gave back to DFU_UPLOAD, in order.
    std::vector<uint8_t> uploaded;
    // The poll time-outs the device has named (bytes 1 to 3 of full GETSTATUS replies).
    std::vector<uint32_t> poll_timeouts;
    // A DfuSe mass erase was sent (its first wait is the engine's own, not the device's).
    bool mass_erase_sent = false;

    libusb_device_descriptor descriptor = {};
    uint8_t bus = 1;
    uint8_t address = 1;
    // The DFU alternate settings of the configurations handed out: value, interface, setting.
    struct DfuSetting
    {
        uint8_t config_value, interface_number, alt_setting;
    };
    std::vector<DfuSetting> dfu_settings;

    void reset(const uint8_t *data, size_t size)
    {
        *this = FakeUsb();
        script.data = data;
        script.size = size;
    }
};

inline FakeUsb fake_usb;

// A device that answers everything so often has stopped answering anything new: the engine
// is stuck in a loop that only the device could end.
constexpr long fake_usb_request_limit = 100000;

inline char fake_device_token;
inline char fake_handle_token;
inline libusb_device *fake_device() { return reinterpret_cast<libusb_device *>(&fake_device_token); }
inline libusb_device_handle *fake_handle()
{
    return reinterpret_cast<libusb_device_handle *>(&fake_handle_token);
}

// 0, or the error the device gives instead (one in eight).
inline int fake_outcome()
{
    if (fake_usb.script.empty())
        return LIBUSB_ERROR_NO_DEVICE;
    const uint8_t b = fake_usb.script.byte();
    if ((b & 7) != 7)
        return 0;
    static const int errors[] = {LIBUSB_ERROR_IO, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_NOT_FOUND,
                                 LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_BUSY,
                                 LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_OTHER};
    return errors[(b >> 3) & 7];
}

// Extra descriptor bytes of a configuration or alternate setting, allocated to their size.
inline void fake_extra(const unsigned char **extra, int *length)
{
    const int n = fake_usb.script.byte() % 48;
    *length = n;
    *extra = nullptr;
    if (n == 0)
        return;
    auto *bytes = static_cast<unsigned char *>(malloc(size_t(n)));
    for (int i = 0; i < n; i++)
        bytes[i] = fake_usb.script.byte();
    *extra = bytes;
}

extern "C" {

int libusb_control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char *data, uint16_t length,
                            unsigned int timeout)
{
    (void)value;
    (void)index;
    (void)timeout;
    if (handle != fake_handle() || fake_usb.open_handles <= 0)
        __builtin_trap(); // a request on a handle that is not open
    if (++fake_usb.requests > fake_usb_request_limit)
        __builtin_trap();
    if (length && !data)
        __builtin_trap();
    const bool in = request_type & LIBUSB_ENDPOINT_IN;
    const bool dfu_class = (request_type & (3 << 5)) == LIBUSB_REQUEST_TYPE_CLASS;
    int result;
    if (fake_usb.script.empty()) {
        result = LIBUSB_ERROR_NO_DEVICE;
    } else {
        const uint8_t how = fake_usb.script.byte();
        switch (how & 7) {
        case 5:
            result = LIBUSB_ERROR_TIMEOUT;
            break;
        case 6: {
            static const int errors[] = {LIBUSB_ERROR_PIPE, LIBUSB_ERROR_IO,
                                         LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_OVERFLOW};
            result = errors[(how >> 3) & 3];
            break;
        }
        case 4: // a short transfer
            result = fake_usb.script.byte() % (length + 1);
            break;
        default:
            result = length;
            break;
        }
    }
    if (result > 0 && in)
        for (int i = 0; i < result; i++)
            data[i] = fake_usb.script.byte();
    if (dfu_class && in && request == 3) { // GETSTATUS
        fake_usb.last_status_result = result;
        if (result == 6) {
            memcpy(fake_usb.last_status, data, 6);
            fake_usb.poll_timeouts.push_back(data[1] | (uint32_t(data[2]) << 8) |
                                             (uint32_t(data[3]) << 16));
        }
    }
    if (dfu_class && !in && request == 1 && length == 1 && data[0] == 0x41) // MASS_ERASE
        fake_usb.mass_erase_sent = true;
    if (dfu_class && in && request == 2 && result > 0) // UPLOAD
        fake_usb.uploaded.insert(fake_usb.uploaded.end(), data, data + result);
    return result;
}

int libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    if (dev != fake_device())
        __builtin_trap();
    const int r = fake_outcome();
    if (r != 0)
        return r;
    *handle = fake_handle();
    fake_usb.open_handles++;
    return 0;
}

void libusb_close(libusb_device_handle *handle)
{
    if (!handle)
        return;
    if (handle != fake_handle() || fake_usb.open_handles <= 0)
        __builtin_trap(); // closed twice, or never opened
    fake_usb.open_handles--;
}

int libusb_claim_interface(libusb_device_handle *, int) { return fake_outcome(); }
int libusb_release_interface(libusb_device_handle *, int) { return fake_outcome(); }
int libusb_set_interface_alt_setting(libusb_device_handle *, int, int) { return fake_outcome(); }
int libusb_reset_device(libusb_device_handle *) { return fake_outcome(); }

libusb_device *libusb_ref_device(libusb_device *dev)
{
    if (dev != fake_device())
        __builtin_trap();
    fake_usb.device_refs++;
    return dev;
}

void libusb_unref_device(libusb_device *dev)
{
    if (dev != fake_device() || fake_usb.device_refs <= 0)
        __builtin_trap();
    fake_usb.device_refs--;
}

uint8_t libusb_get_bus_number(libusb_device *) { return fake_usb.bus; }
uint8_t libusb_get_device_address(libusb_device *) { return fake_usb.address; }

int libusb_get_port_numbers(libusb_device *, uint8_t *ports, int length)
{
    const int n = fake_usb.script.byte() % 9;
    if (n > length)
        return LIBUSB_ERROR_OVERFLOW;
    for (int i = 0; i < n; i++)
        ports[i] = fake_usb.script.byte();
    return n;
}

int libusb_get_device_descriptor(libusb_device *, libusb_device_descriptor *desc)
{
    *desc = fake_usb.descriptor;
    return 0;
}

// After a detach the device does not come back: the bus is empty.
ssize_t libusb_get_device_list(libusb_context *, libusb_device ***list)
{
    *list = static_cast<libusb_device **>(calloc(1, sizeof(libusb_device *)));
    return 0;
}

void libusb_free_device_list(libusb_device **list, int) { free(list); }

// A configuration of up to three interfaces of up to three alternate settings each; about
// every other one a DFU interface. Descriptors that the engine must look through come with
// extra bytes of any content.
int libusb_get_config_descriptor(libusb_device *dev, uint8_t, libusb_config_descriptor **config)
{
    if (dev != fake_device())
        __builtin_trap();
    FakeScript &s = fake_usb.script;
    if (s.empty() || (s.byte() & 15) == 15)
        return LIBUSB_ERROR_IO;
    auto *c = static_cast<libusb_config_descriptor *>(calloc(1, sizeof(libusb_config_descriptor)));
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->bNumInterfaces = s.byte() % 4;
    c->bConfigurationValue = s.byte();
    fake_extra(&c->extra, &c->extra_length);
    auto *interfaces =
        static_cast<libusb_interface *>(calloc(c->bNumInterfaces + 1, sizeof(libusb_interface)));
    for (int i = 0; i < c->bNumInterfaces; i++) {
        const int n = s.byte() % 4;
        auto *alts = static_cast<libusb_interface_descriptor *>(
            calloc(size_t(n) + 1, sizeof(libusb_interface_descriptor)));
        for (int a = 0; a < n; a++) {
            libusb_interface_descriptor &alt = alts[a];
            alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
            alt.bDescriptorType = LIBUSB_DT_INTERFACE;
            alt.bInterfaceNumber = uint8_t(i);
            alt.bAlternateSetting = s.byte();
            const uint8_t kind = s.byte();
            if (kind & 1) {
                alt.bInterfaceClass = 0xFE;
                alt.bInterfaceSubClass = 1;
            } else {
                alt.bInterfaceClass = kind;
                alt.bInterfaceSubClass = s.byte();
            }
            alt.bInterfaceProtocol = s.byte() % 4;
            alt.iInterface = s.byte();
            fake_extra(&alt.extra, &alt.extra_length);
            if (alt.bInterfaceClass == 0xFE && alt.bInterfaceSubClass == 1)
                fake_usb.dfu_settings.push_back(
                    {c->bConfigurationValue, alt.bInterfaceNumber, alt.bAlternateSetting});
        }
        interfaces[i].altsetting = alts;
        interfaces[i].num_altsetting = n;
    }
    c->interface = interfaces;
    fake_usb.config_descriptors++;
    *config = c;
    return 0;
}

void libusb_free_config_descriptor(libusb_config_descriptor *c)
{
    if (!c)
        return;
    if (fake_usb.config_descriptors <= 0)
        __builtin_trap();
    fake_usb.config_descriptors--;
    for (int i = 0; i < c->bNumInterfaces; i++) {
        const libusb_interface &intf = c->interface[i];
        for (int a = 0; a < intf.num_altsetting; a++)
            free(const_cast<unsigned char *>(intf.altsetting[a].extra));
        free(const_cast<libusb_interface_descriptor *>(intf.altsetting));
    }
    free(const_cast<libusb_interface *>(c->interface));
    free(const_cast<unsigned char *>(c->extra));
    free(c);
}

// The engine is handed no context: one it opened on its own would reach the real bus.
int libusb_init(libusb_context **) { __builtin_trap(); }
void libusb_exit(libusb_context *ctx)
{
    if (ctx)
        __builtin_trap();
}

} // extern "C"
