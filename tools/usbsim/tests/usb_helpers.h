// libusb helpers for the stand-in's own tests: a fresh bed per case, RAII, lookup with a
// deadline, DFU requests.
#pragma once

#include "usbsim/device_model.h"
#include "usbsim/testbed.h"

#include <QtTest>

#include <chrono>
#include <cstdint>
#include <libusb.h>
#include <memory>
#include <thread>
#include <vector>

namespace usbsim_test {

// A test bed of its own for each case (from init(); cleanup() ends it).
struct FreshTestbed
{
    std::unique_ptr<usbsim::Testbed> bed;
    void newTestbed()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run this test under umockdev-wrapper");
        bed = std::make_unique<usbsim::Testbed>();
    }
};

struct UsbContext
{
    libusb_context *ctx = nullptr;
    UsbContext() { libusb_init(&ctx); }
    ~UsbContext() { libusb_exit(ctx); }
};

struct UsbHandle
{
    libusb_device_handle *h = nullptr;
    ~UsbHandle() { close(); }
    void close()
    {
        if (h)
            libusb_close(h);
        h = nullptr;
    }
};

// How many devices with this identity libusb lists now.
inline int countDevices(libusb_context *ctx, uint16_t vendor, uint16_t product)
{
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    int found = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(list[i], &dd) == 0 && dd.idVendor == vendor &&
            dd.idProduct == product)
            ++found;
    }
    libusb_free_device_list(list, 1);
    return found;
}

// Waits for libusb's hotplug thread to see the device come (want > 0) or go (want 0).
inline bool waitCount(libusb_context *ctx, uint16_t vendor, uint16_t product, int want,
                      int timeoutMs = 3000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (countDevices(ctx, vendor, product) != want) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Opens the first device with this identity; returns the libusb result.
inline int openDevice(libusb_context *ctx, uint16_t vendor, uint16_t product, UsbHandle &out)
{
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    int r = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(list[i], &dd) == 0 && dd.idVendor == vendor &&
            dd.idProduct == product) {
            r = libusb_open(list[i], &out.h);
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return r;
}

// Claims interface 0 of the first 0483:DF11 device.
inline void openDfu(libusb_context *ctx, UsbHandle &h)
{
    QCOMPARE(openDevice(ctx, 0x0483, 0xDF11, h), 0);
    QCOMPARE(libusb_claim_interface(h.h, 0), 0);
}

struct DfuStatusReply
{
    int result = 0; // libusb result: 6 for a full reply
    uint8_t status = 0xFF;
    uint32_t pollMs = 0;
    uint8_t state = 0xFF;
};

inline DfuStatusReply getStatus(libusb_device_handle *h)
{
    uint8_t b[6] = {};
    DfuStatusReply s;
    s.result = libusb_control_transfer(h, 0xA1, usbsim::DFU_GETSTATUS, 0, 0, b, 6, 1000);
    if (s.result == 6) {
        s.status = b[0];
        s.pollMs = b[1] | (b[2] << 8) | (b[3] << 16);
        s.state = b[4];
    }
    return s;
}

inline int dnload(libusb_device_handle *h, uint16_t block, std::vector<uint8_t> data)
{
    return libusb_control_transfer(h, 0x21, usbsim::DFU_DNLOAD, block, 0,
                                   data.empty() ? nullptr : data.data(),
                                   static_cast<uint16_t>(data.size()), 1000);
}

inline int request(libusb_device_handle *h, uint8_t req, uint16_t value = 0)
{
    return libusb_control_transfer(h, 0x21, req, value, 0, nullptr, 0, 1000);
}

inline std::vector<uint8_t> dfuseCommand(uint8_t cmd, uint32_t address)
{
    return {cmd, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16),
            uint8_t(address >> 24)};
}

// The start of an application image: stack pointer at the top of RAM, reset vector in flash.
inline std::vector<uint8_t> saneVectors()
{
    return {0x00, 0x00, 0x02, 0x20, 0x99, 0x01, 0x00, 0x08};
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

} // namespace usbsim_test
