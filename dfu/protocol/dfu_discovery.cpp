/*
 * Walks the configurations of a USB device, picks out the DFU alternate settings that pass the
 * match_* filters and links a record for each into dfu_root. For each configuration the functional
 * descriptor is read and normalised first, because probe_interfaces needs its version to tell DFU
 * mode from run-time mode; only then is the device opened for its strings. The match_* globals
 * must be set before probing. Each record holds a reference on its libusb device until
 * disconnect_devices frees the list. The list and the path buffer are plain globals without
 * locking.
 */
#include "dfu_discovery.h"

#include "dfu_diag.h"
#include "quirks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int match_vendor = -1;
int match_product = -1;
int match_vendor_dfu = -1;
int match_product_dfu = -1;
int match_config_index = -1;
int match_iface_index = -1;
int match_iface_alt_index = -1;
const char *match_iface_alt_name = nullptr;
const char *match_serial = nullptr;
const char *match_serial_dfu = nullptr;

struct dfu_if *dfu_root = nullptr;

// Holds 19 characters and the terminator; dfu_format_path cuts a longer port chain to fit.
static char path_buf[20];

// In milliseconds, the unit libusb_control_transfer takes.
static const int DESCRIPTOR_TIMEOUT = 1000;

// Hops from one descriptor to the next by the length byte at its start and stops at the first of
// the wanted type. With a 3-byte descriptor followed by a 9-byte one of type 0x21, p goes from 0
// to 3 and up to 9 bytes are copied. Bytes of res_buf past the returned count are left untouched,
// so callers that read the whole structure must clear it first.
int find_descriptor(const uint8_t *desc_list, int list_len, uint8_t desc_type, void *res_buf,
                    int res_size)
{
    if (!desc_list || list_len < 2)
        return -1;

    int p = 0;
    while (p + 1 < list_len) {
        int desclen = desc_list[p];
        // A zero length would never move p forward and the loop would not end.
        if (desclen == 0) {
            dfu_diag(DFU_STDERR, "Invalid descriptor list\n");
            return -1;
        }
        if (desc_list[p + 1] == desc_type) {
            int n = desclen < res_size ? desclen : res_size;
            // A descriptor that claims more bytes than the list still holds is copied only up to
            // the end of the list.
            if (p + n > list_len)
                n = list_len - p;
            memcpy(res_buf, desc_list + p, n);
            return n;
        }
        p += desclen;
    }
    return -1;
}

static int get_string(libusb_device_handle *devh, uint16_t wValue, uint16_t wIndex,
                      unsigned char *buf, int len)
{
    return libusb_control_transfer(devh, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, wValue,
                                   wIndex, buf, len, DESCRIPTOR_TIMEOUT);
}

int get_utf8_string_descriptor(libusb_device_handle *devh, uint8_t desc_index, unsigned char *data,
                               int length)
{
    unsigned char tbuf[255];

    // String index 0 returns the table of supported languages, and the first entry is used for the
    // real request. The bytes 04 03 09 04 give langid 0x0409; fewer than 4 bytes would hold no
    // language at all.
    int r = get_string(devh, LIBUSB_DT_STRING << 8, 0, tbuf, sizeof(tbuf));
    if (r < 0) {
        dfu_diag(DFU_STDERR, "Failed to retrieve language identifiers\n");
        return r;
    }
    if (r < 4 || tbuf[0] < 4 || tbuf[1] != LIBUSB_DT_STRING) {
        dfu_diag(DFU_STDERR, "Broken LANGID string descriptor\n");
        return -1;
    }
    uint16_t langid = tbuf[2] | (tbuf[3] << 8);

    r = get_string(devh, (LIBUSB_DT_STRING << 8) + desc_index, langid, tbuf, sizeof(tbuf));
    if (r < 0) {
        dfu_diag(DFU_STDERR, "Failed to retrieve string descriptor %d\n", desc_index);
        return r;
    }
    if (r < 2 || tbuf[0] < 2) {
        dfu_diag(DFU_STDERR, "String descriptor %d too short\n", desc_index);
        return -1;
    }
    if (tbuf[1] != LIBUSB_DT_STRING) {
        dfu_diag(DFU_STDERR, "Malformed string descriptor %d, type = 0x%02x\n", desc_index,
                 tbuf[1]);
        return -1;
    }
    int desclen = tbuf[0];
    // The length byte comes from the device, so it is lowered to what really arrived; otherwise
    // the copy below would take stale bytes of tbuf.
    if (desclen > r) {
        dfu_diag(DFU_STDERR, "Patching string descriptor %d length (was %d, received %d)\n",
                 desc_index, desclen, r);
        desclen = r;
    }
    // The length and type bytes are not part of the text, so a bare header gives 0, which is a
    // success with an empty string.
    int n = desclen - 2;
    if (n > length)
        n = length;
    if (n > 0)
        memcpy(data, tbuf + 2, n);
    return n;
}

int get_string_descriptor_ascii(libusb_device_handle *devh, uint8_t desc_index, char *data,
                                int length)
{
    unsigned char buf[255];

    int r = get_utf8_string_descriptor(devh, desc_index, buf, sizeof(buf));
    if (r < 0)
        return r;

    int n = 0;
    // The payload is UTF-16LE, so each pair of bytes gives one character: 41 00 AC 20 becomes
    // "A?". A unit with a zero high byte keeps its low byte unchanged, and an odd byte at the end
    // is ignored.
    for (int i = 0; i + 1 < r && n < length; i += 2)
        data[n++] = buf[i + 1] == 0 ? char(buf[i]) : '?';
    data[n] = 0;
    return n;
}

size_t dfu_format_path(char *buf, size_t size, int bus, const uint8_t *ports, int count)
{
    if (!buf || size == 0 || count <= 0)
        return 0;
    // A deep hub chain is cut short rather than written past the buffer.
    int n = snprintf(buf, size, "%d-%d", bus, ports[0]);
    // snprintf returns the length it wanted, not what it wrote, so used can pass the end of the
    // buffer; the loop test and the final clamp both rely on that. With size 5, bus 1 and ports 2,
    // 3, 4, "1-2" gives 3, ".3" raises used to 5 though only "." fits, the loop stops, and the
    // result is "1-2." with length 4.
    size_t used = n < 0 ? 0 : size_t(n);
    for (int i = 1; i < count && used < size - 1; i++) {
        n = snprintf(buf + used, size - used, ".%d", ports[i]);
        used += n < 0 ? 0 : size_t(n);
    }
    return used < size ? used : size - 1;
}

static const char *get_path(libusb_device *dev)
{
    // USB allows at most seven tiers below the root, so eight entries are enough for a port chain.
    uint8_t ports[8];

    int n = libusb_get_port_numbers(dev, ports, sizeof(ports));
    if (n > 0)
        dfu_format_path(path_buf, sizeof(path_buf), libusb_get_bus_number(dev), ports, n);
    return path_buf;
}

const char *public_get_path(libusb_device *dev)
{
    return get_path(dev);
}

static bool is_dfu_altsetting(const libusb_interface_descriptor *alt)
{
    // Class 0xFE is "application specific" and subclass 1 within it is DFU; the protocol byte,
    // which tells the mode, is judged separately in dfu_interface_in_dfu_mode.
    return alt->bInterfaceClass == 0xFE && alt->bInterfaceSubClass == 1;
}

// Reads the functional descriptor of a configuration; false when the
// configuration has no DFU interface at all.
static bool read_functional_descriptor(libusb_device *dev, const libusb_config_descriptor *cfg,
                                       struct dfu_functional_descriptor *func_dfu)
{
    // Three places are tried in turn: the extra bytes of the configuration, those of each DFU
    // alternate setting, and last a request to the device itself. Clearing first matters because a
    // 7-byte descriptor fills only part of the structure, and bcdDFUVersion must then read as 0.
    memset(func_dfu, 0, sizeof(*func_dfu));
    if (find_descriptor(cfg->extra, cfg->extra_length, USB_DT_DFU, func_dfu, sizeof(*func_dfu)) >
        -1)
        return true;

    bool has_dfu = false;
    for (int i = 0; i < cfg->bNumInterfaces; i++) {
        const libusb_interface *intf = &cfg->interface[i];
        for (int a = 0; a < intf->num_altsetting; a++) {
            const libusb_interface_descriptor *alt = &intf->altsetting[a];
            if (!is_dfu_altsetting(alt))
                continue;
            has_dfu = true;
            if (find_descriptor(alt->extra, alt->extra_length, USB_DT_DFU, func_dfu,
                                sizeof(*func_dfu)) > -1)
                return true;
        }
    }
    // Devices without a DFU interface are dropped here, before anything is opened or sent to them.
    if (!has_dfu)
        return false;

    libusb_device_handle *devh = nullptr;
    int r = libusb_open(dev, &devh);
    if (r == 0) {
        uint8_t buf[sizeof(*func_dfu)] = {0};
        r = libusb_control_transfer(devh, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    USB_DT_DFU << 8, 0, buf, sizeof(buf), DESCRIPTOR_TIMEOUT);
        libusb_close(devh);
        if (r >= 0)
            memcpy(func_dfu, buf, r);
    }
    // A failed open and a failed request both end here. Length 7 is the size of a descriptor
    // without the version field, so probe_configuration goes on to treat the device as DFU 1.0,
    // with wTransferSize still 0.
    if (r < 0) {
        dfu_diag(DFU_STDERR, "Device has DFU interface, but has no DFU functional descriptor\n");
        func_dfu->bLength = 7;
        func_dfu->bcdDFUVersion = 0x0100;
    }
    return true;
}

// Protocol 2 is the standard's mark for DFU mode; the other tests accept particular devices that
// report 0 or 1 instead. Protocol 0 with version 0x011A is DFU mode, while protocol 0 with 0x0110
// is run-time mode unless the vendor is 0x0B0E and the configuration has a single interface.
bool dfu_interface_in_dfu_mode(uint16_t vendor, uint16_t product, uint8_t protocol,
                               uint16_t bcdDFUVersion, int num_interfaces)
{
    if (protocol == 2)
        return true;
    if (bcdDFUVersion == 0x011A && protocol == 0)
        return true;
    if (vendor == 0x1FC9 && product == 0x000C && protocol == 1)
        return true;
    if (vendor == 0x0B0E && protocol == 0 && num_interfaces == 1)
        return true;
    return false;
}

// Also accepts a half-built record: calloc leaves unset pointers null, free ignores those, and the
// device reference is dropped only if one was taken. It does not close usb_handle.
static void free_dfu_if(struct dfu_if *dif)
{
    if (dif->usb_device)
        libusb_unref_device(dif->usb_device);
    free(dif->alt_setting_name);
    free(dif->serial_text);
    free(dif);
}

// Probes the alternate settings of one configuration; false when probing
// of the device must stop.
static bool probe_interfaces(libusb_device *dev, const libusb_device_descriptor *desc,
                             const libusb_config_descriptor *cfg,
                             const struct dfu_functional_descriptor *func_dfu)
{
    for (int i = 0; i < cfg->bNumInterfaces; i++) {
        // The filter compares the position within the configuration, not bInterfaceNumber, which
        // is what the record stores.
        if (match_iface_index > -1 && match_iface_index != i)
            continue;
        const libusb_interface *intf = &cfg->interface[i];
        for (int a = 0; a < intf->num_altsetting; a++) {
            const libusb_interface_descriptor *alt = &intf->altsetting[a];
            uint16_t quirks = get_quirks(desc->idVendor, desc->idProduct, desc->bcdDevice);

            if (!is_dfu_altsetting(alt))
                continue;
            bool dfu_mode =
                dfu_interface_in_dfu_mode(desc->idVendor, desc->idProduct, alt->bInterfaceProtocol,
                                          func_dfu->bcdDFUVersion, cfg->bNumInterfaces);
            // The alternate setting filters, by index here and by name below, apply only in DFU
            // mode. A run-time interface is therefore recorded whatever alternate setting was
            // asked for.
            if (dfu_mode && match_iface_alt_index > -1 &&
                match_iface_alt_index != alt->bAlternateSetting)
                continue;
            // A device may come back with different ids after it switches to DFU mode, so each
            // mode has its own pair of filters.
            int want_vendor = dfu_mode ? match_vendor_dfu : match_vendor;
            int want_product = dfu_mode ? match_product_dfu : match_product;
            if (want_vendor > -1 && want_vendor != desc->idVendor)
                continue;
            if (want_product > -1 && want_product != desc->idProduct)
                continue;

            // The filters above need only descriptors already in memory, so devices they reject
            // are never opened here. Names and serial numbers have to be read through a handle.
            libusb_device_handle *devh = nullptr;
            int r = libusb_open(dev, &devh);
            if (r != 0) {
                dfu_diag(DFU_STDERR, "Cannot open DFU device %04x:%04x found on devnum %i (%s)\n",
                         desc->idVendor, desc->idProduct, libusb_get_device_address(dev),
                         libusb_error_name(r));
                // Gives up on this interface's remaining alternate settings only; the next
                // interface is still tried and the function can still return true.
                break;
            }

            char alt_name[255];
            r = -1;
            if (alt->iInterface)
                r = get_string_descriptor_ascii(devh, alt->iInterface, alt_name, 254);
            if (r < 1)
                strcpy(alt_name, "UNKNOWN");

            char serial_name[255];
            r = -1;
            if (desc->iSerialNumber) {
                // With this quirk the payload is taken as it comes, without folding byte pairs.
                // That helper adds no terminator, so it is written here, and the limit of 253
                // leaves room for it.
                if (quirks & QUIRK_SERIAL_AS_UTF8) {
                    r = get_utf8_string_descriptor(devh, desc->iSerialNumber,
                                                   reinterpret_cast<unsigned char *>(serial_name),
                                                   253);
                    if (r >= 0)
                        serial_name[r] = 0;
                } else {
                    r = get_string_descriptor_ascii(devh, desc->iSerialNumber, serial_name, 254);
                }
            }
            // A missing, unreadable or empty string becomes "UNKNOWN", and the filters below
            // compare against that text like any other.
            if (r < 1)
                strcpy(serial_name, "UNKNOWN");
            // Closed before the string filters, so that their continue statements cannot leave a
            // handle open.
            libusb_close(devh);

            if (dfu_mode && match_iface_alt_name && strcmp(alt_name, match_iface_alt_name) != 0)
                continue;
            const char *want_serial = dfu_mode ? match_serial_dfu : match_serial;
            if (want_serial && strcmp(serial_name, want_serial) != 0)
                continue;

            struct dfu_if *pdfu = static_cast<struct dfu_if *>(calloc(1, sizeof(*pdfu)));
            if (pdfu) {
                pdfu->alt_setting_name = strdup(alt_name);
                pdfu->serial_text = strdup(serial_name);
            }
            if (!pdfu || !pdfu->alt_setting_name || !pdfu->serial_text) {
                dfu_diag(DFU_STDERR, "Out of memory\n");
                if (pdfu)
                    free_dfu_if(pdfu);
                return false;
            }
            memcpy(&pdfu->func_desc, func_dfu, sizeof(pdfu->func_desc));
            // The reference keeps the device valid after the caller releases its own device list.
            pdfu->usb_device = libusb_ref_device(dev);
            pdfu->quirks = quirks;
            pdfu->vendor_id = desc->idVendor;
            pdfu->product_id = desc->idProduct;
            pdfu->bcd_device = desc->bcdDevice;
            pdfu->config_value = cfg->bConfigurationValue;
            pdfu->interface_number = alt->bInterfaceNumber;
            pdfu->alt_setting = alt->bAlternateSetting;
            pdfu->device_address = libusb_get_device_address(dev);
            pdfu->flags = dfu_mode ? IF_DFU_MODE : 0;
            pdfu->max_packet_size0 = desc->bMaxPacketSize0;
            // Changes only the stored copy. The mode was already decided from the version the
            // device reported, and the other alternate settings still see that one.
            if (pdfu->quirks & QUIRK_REPORT_DFU_1_1)
                pdfu->func_desc.bcdDFUVersion = 0x0110;
            pdfu->next = dfu_root;
            dfu_root = pdfu;
        }
    }
    return true;
}

static void probe_configuration(libusb_device *dev, const libusb_device_descriptor *desc)
{
    for (int c = 0; c < desc->bNumConfigurations; c++) {
        libusb_config_descriptor *cfg = nullptr;
        // An unreadable configuration ends the probe of this device, but records already linked
        // into dfu_root stay there.
        if (libusb_get_config_descriptor(dev, c, &cfg) != 0)
            return;
        // Compares the bConfigurationValue of the descriptor, not the loop index c.
        if (match_config_index > -1 && match_config_index != cfg->bConfigurationValue) {
            libusb_free_config_descriptor(cfg);
            continue;
        }

        struct dfu_functional_descriptor func_dfu;
        if (!read_functional_descriptor(dev, cfg, &func_dfu)) {
            libusb_free_config_descriptor(cfg);
            continue;
        }
        // The length decides how much of the descriptor is believed: 7 means DFU 1.0 with a usable
        // transfer size, any other length below 9 means 1.0 with transfer size 0, and 9 or more is
        // taken as read.
        if (func_dfu.bLength == 7) {
            dfu_diag(DFU_STDOUT, "Deducing device DFU version from functional descriptor length\n");
            func_dfu.bcdDFUVersion = 0x0100;
        } else if (func_dfu.bLength < 9) {
            dfu_diag(DFU_STDOUT, "Error obtaining DFU functional descriptor\n");
            dfu_diag(DFU_STDOUT, "Please report this as a bug!\n");
            dfu_diag(DFU_STDOUT, "Warning: Assuming DFU version 1.0\n");
            func_dfu.bcdDFUVersion = 0x0100;
            dfu_diag(DFU_STDOUT, "Warning: Transfer size can not be detected\n");
            func_dfu.wTransferSize = 0;
        }

        bool go_on = probe_interfaces(dev, desc, cfg, &func_dfu);
        // Can be freed now because the records copy the values they need and keep no pointer into
        // cfg.
        libusb_free_config_descriptor(cfg);
        if (!go_on)
            return;
    }
}

void public_probe_configuration(libusb_device *dev, const libusb_device_descriptor *desc)
{
    probe_configuration(dev, desc);
}

void print_dfu_if(struct dfu_if *dif)
{
    dfu_diag(DFU_STDOUT,
             "Found %s: [%04x:%04x] ver=%04x, devnum=%u, cfg=%u, intf=%u, path=\"%s\", alt=%u, "
             "name=\"%s\", serial=\"%s\"\n",
             (dif->flags & IF_DFU_MODE) ? "DFU" : "Runtime", dif->vendor_id, dif->product_id,
             dif->bcd_device, dif->device_address, dif->config_value, dif->interface_number,
             get_path(dif->usb_device), dif->alt_setting, dif->alt_setting_name, dif->serial_text);
}

void list_dfu_interfaces(void)
{
    for (struct dfu_if *pdfu = dfu_root; pdfu; pdfu = pdfu->next)
        print_dfu_if(pdfu);
}

void disconnect_devices(void)
{
    struct dfu_if *pdfu = dfu_root;
    while (pdfu) {
        // Read before the record is freed, since the link lives inside it.
        struct dfu_if *next = pdfu->next;
        free_dfu_if(pdfu);
        pdfu = next;
    }
    // Without this, the next probe would link new records in front of freed ones.
    dfu_root = nullptr;
}
