// Engine tests against simulated devices: one libusb context with the found
// interfaces, the device's request log in readable form, recorded waits.
#pragma once

#include "dfu.h"
#include "dfu_discovery.h"

#include <QStringList>
#include <algorithm>
#include <libusb.h>
#include <usbsim/presets.h>
#include <usbsim/testbed.h>
#include <vector>

inline std::vector<uint32_t> &recordedWaits()
{
    // A static local of an inline function is one object for the whole program, so every source
    // file that includes this header sees the same list.
    static std::vector<uint32_t> waits;
    return waits;
}

// Waits are recorded instead of slept, so a 35 s wait costs nothing.
inline void recordWait(uint32_t ms)
{
    recordedWaits().push_back(ms);
}

inline void resetCriteria()
{
    // The criteria are globals and would otherwise carry over into the next test; -1 and null
    // stand for no criterion.
    match_vendor = match_product = match_vendor_dfu = match_product_dfu = -1;
    match_config_index = match_iface_index = match_iface_alt_index = -1;
    match_iface_alt_name = match_serial = match_serial_dfu = nullptr;
}

// One session at a time: it works on the engine's global dfu_root list, sleep hook and match
// criteria, and close() resets them. Criteria for a test must be set before probe() or open(). The
// recorded waits outlive close() and are cleared by the next session's constructor.
class SimSession
{
public:
    libusb_context *ctx = nullptr;
    dfu_if *dif = nullptr;

    SimSession()
    {
        recordedWaits().clear();
        dfu_sleep_hook = recordWait;
        libusb_init(&ctx);
    }
    ~SimSession() { close(); }

    // Probes every device on the bus (no allow-list at this level).
    void probe()
    {
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        // On an error n is negative, so the loop does not run and list stays null.
        for (ssize_t i = 0; i < n; i++) {
            libusb_device_descriptor desc;
            if (libusb_get_device_descriptor(list[i], &desc) == 0)
                public_probe_configuration(list[i], &desc);
        }
        // The 1 also drops the reference the list holds on each device.
        if (list)
            libusb_free_device_list(list, 1);
    }

    // Probes, then opens the head record with its interface claimed and alternate setting set.
    bool open()
    {
        probe();
        dif = dfu_root;
        // The head is null when probing recorded nothing. After a failure at any step here,
        // close() still cleans up what was opened.
        if (!dif || libusb_open(dif->usb_device, &dif->usb_handle) != 0)
            return false;
        if (libusb_claim_interface(dif->usb_handle, dif->interface_number) != 0)
            return false;
        // libusb needs the interface claimed before its alternate setting can be changed.
        return libusb_set_interface_alt_setting(dif->usb_handle, dif->interface_number,
                                                dif->alt_setting) == 0;
    }

    void close()
    {
        // Handles must be closed before libusb_exit() ends their context. A second call, as from
        // the destructor after an explicit close(), finds dif and ctx null and skips these steps.
        if (dif && dif->usb_handle) {
            libusb_release_interface(dif->usb_handle, dif->interface_number);
            libusb_close(dif->usb_handle);
        }
        // The handle is already closed, so no record may still point to it when
        // disconnect_devices() runs.
        for (dfu_if *p = dfu_root; p; p = p->next)
            p->usb_handle = nullptr;
        dif = nullptr;
        disconnect_devices();
        // The check matters because libusb_exit() takes null to mean the default context.
        if (ctx)
            libusb_exit(ctx);
        ctx = nullptr;
        dfu_sleep_hook = nullptr;
        resetCriteria();
    }

    int count() const
    {
        int n = 0;
        for (dfu_if *p = dfu_root; p; p = p->next)
            n++;
        return n;
    }
};

inline uint32_t le32At(const std::vector<uint8_t> &d, size_t i)
{
    // The caller ensures that four bytes are present from i on. The top byte is cast first, since
    // shifting 0x80 or more by 24 would overflow an int. Bytes 00 40 00 08 give 0x08004000.
    return d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) | (uint32_t(d[i + 3]) << 24);
}

// The device's log as short lines; status polls only when asked for.
inline QStringList traffic(const usbsim::SimDevice &dev, bool withStatus = false)
{
    using K = usbsim::LoggedRequest::Kind;
    QStringList lines;
    for (const usbsim::LoggedRequest &r : dev.requests()) {
        const usbsim::Setup &s = r.setup;
        switch (r.kind) {
        case K::ClaimInterface:
            lines << QString("CLAIM %1").arg(s.wIndex);
            continue;
        case K::ReleaseInterface:
            lines << QString("RELEASE %1").arg(s.wIndex);
            continue;
        case K::SetInterface:
            lines << QString("SET_INTERFACE %1 %2").arg(s.wIndex).arg(s.wValue);
            continue;
        case K::SetConfiguration:
            lines << "SET_CONFIGURATION";
            continue;
        case K::Reset:
            lines << "RESET";
            continue;
        case K::Control:
            break;
        }
        // Bits 5 and 6 hold the request type, and 0x20 means class. 0x21 and 0xA1 pass; 0x80 gives
        // 0 and is listed as STD, as is a vendor request.
        if ((s.bmRequestType & 0x60) != 0x20) {
            lines << QString::asprintf("STD %02x %02x %04x %04x %u", s.bmRequestType, s.bRequest,
                                       s.wValue, s.wIndex, s.wLength);
            continue;
        }
        const std::vector<uint8_t> &d = r.data;
        switch (s.bRequest) {
        case usbsim::DFU_DNLOAD:
            // DfuSe sends its commands as block 0, with the command in the first byte and any
            // address after it in little-endian order. The length tells the two erases apart: 41
            // 00 40 00 08 becomes "ERASE_PAGE 0x08004000", a lone 41 "MASS_ERASE". Other downloads
            // are listed by block number and length.
            if (s.wValue == 0 && d.size() == 5 && d[0] == 0x21)
                lines << QString::asprintf("SET_ADDRESS 0x%08x", le32At(d, 1));
            else if (s.wValue == 0 && d.size() == 5 && d[0] == 0x41)
                lines << QString::asprintf("ERASE_PAGE 0x%08x", le32At(d, 1));
            else if (s.wValue == 0 && d.size() == 1 && d[0] == 0x41)
                lines << "MASS_ERASE";
            else if (s.wValue == 0 && d.size() == 1 && d[0] == 0x92)
                lines << "READ_UNPROTECT";
            else
                lines << QString("DNLOAD %1 %2").arg(s.wValue).arg(s.wLength);
            break;
        case usbsim::DFU_UPLOAD:
            lines << QString("UPLOAD %1 %2").arg(s.wValue).arg(s.wLength);
            break;
        case usbsim::DFU_GETSTATUS:
            if (withStatus)
                lines << "GETSTATUS";
            break;
        case usbsim::DFU_CLRSTATUS:
            lines << "CLRSTATUS";
            break;
        case usbsim::DFU_GETSTATE:
            lines << "GETSTATE";
            break;
        case usbsim::DFU_ABORT:
            lines << "ABORT";
            break;
        case usbsim::DFU_DETACH:
            lines << QString("DETACH %1").arg(s.wValue);
            break;
        default:
            lines << QString("CLASS %1").arg(s.bRequest);
        }
    }
    return lines;
}

inline int countOf(const QStringList &lines, const QString &line)
{
    // Whole lines are compared, so "UPLOAD 2 6" does not count "UPLOAD 2 64".
    return int(lines.count(line));
}

// The lines that start with `prefix`.
inline QStringList only(const QStringList &lines, const QString &prefix)
{
    QStringList out;
    // The order is kept, so the result can be compared as a sequence.
    for (const QString &l : lines)
        if (l.startsWith(prefix))
            out << l;
    return out;
}

// The lines that do not start with `prefix`.
inline QStringList without(QStringList lines, const QString &prefix)
{
    // The list was passed by value, so the caller's copy keeps its lines. remove_if moves the kept
    // lines forward in order, and erase cuts off the rest.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const QString &l) { return l.startsWith(prefix); }),
                lines.end());
    return lines;
}
