// Discovery of USB DFU interfaces: the found-interface list, the match
// criteria that filter it, port paths and the list's printout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <libusb.h>

struct mem_segment;

// DFU functional descriptor as on the wire (little-endian host).
struct __attribute__((packed)) dfu_functional_descriptor
{
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bmAttributes;
    uint16_t wDetachTimeOut;
    uint16_t wTransferSize;
    uint16_t bcdDFUVersion;
};

enum
{
    USB_DT_DFU = 0x21,
    USB_DFU_CAN_DOWNLOAD = 1 << 0,
    USB_DFU_CAN_UPLOAD = 1 << 1,
    USB_DFU_MANIFEST_TOL = 1 << 2,
    USB_DFU_WILL_DETACH = 1 << 3,
};

enum
{
    IF_DFU_MODE = 1 << 0,
};

// One DFU interface alternate setting.
struct dfu_if
{
    struct dfu_functional_descriptor func_desc;
    uint16_t quirks;
    uint16_t device_address;
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t bcd_device;
    uint8_t config_value;
    uint8_t interface_number;
    uint8_t alt_setting;
    uint8_t flags;
    uint8_t max_packet_size0;
    char *alt_setting_name;
    char *serial_text;
    libusb_device *usb_device;
    libusb_device_handle *usb_handle;
    struct dfu_if *next;
    struct mem_segment *memory_layout;
};

// Match criteria: negative numbers and nullptr texts mean "any".
extern int match_vendor;
extern int match_product;
extern int match_vendor_dfu;
extern int match_product_dfu;
extern int match_config_index;
extern int match_iface_index;
extern int match_iface_alt_index;
extern const char *match_iface_alt_name;
extern const char *match_serial;
extern const char *match_serial_dfu;

// Found interfaces, most recently found first.
extern struct dfu_if *dfu_root;

void public_probe_configuration(libusb_device *dev, const libusb_device_descriptor *desc);
// Port path such as "1-2.3"; the text is overwritten by the next call.
const char *public_get_path(libusb_device *dev);
void print_dfu_if(struct dfu_if *dif);
void list_dfu_interfaces(void);
// Releases every record of dfu_root; handles must be closed by their owner first.
void disconnect_devices(void);

// Writes "bus-port.port..." into buf, cut short to fit; the length written.
size_t dfu_format_path(char *buf, size_t size, int bus, const uint8_t *ports, int count);
// Whether a DFU alternate setting is in DFU mode (else run-time mode).
bool dfu_interface_in_dfu_mode(uint16_t vendor, uint16_t product, uint8_t protocol,
                               uint16_t bcdDFUVersion, int num_interfaces);
// Searches concatenated descriptors; the number of bytes copied, or -1.
int find_descriptor(const uint8_t *desc_list, int list_len, uint8_t desc_type, void *res_buf,
                    int res_size);
// Raw payload of a string descriptor (no terminator added); negative on failure.
int get_utf8_string_descriptor(libusb_device_handle *devh, uint8_t desc_index, unsigned char *data,
                               int length);
// The string folded to ASCII ("?" outside it), terminated; needs length + 1 bytes.
int get_string_descriptor_ascii(libusb_device_handle *devh, uint8_t desc_index, char *data,
                                int length);
