// In-process fixture: simulated devices behind the real libusb-1.0, through umockdev.
// The test executable must run under umockdev-wrapper (tovra_add_test with USB; README.md).
#pragma once

#include "usbsim/device_model.h"

#include <memory>
#include <string>
#include <vector>

namespace usbsim {

class Testbed;

// A device on the simulated bus. All members are thread-safe: the device answers libusb
// from umockdev's thread while the test reads its memory and log.
class SimDevice
{
public:
    std::vector<uint8_t> read(uint32_t address, size_t length) const;
    void write(uint32_t address, const std::vector<uint8_t> &bytes);
    std::vector<LoggedRequest> requests() const;
    void clearRequests();
    void setFaults(const Faults &faults);
    uint64_t busyTotalUs() const; // see DeviceModel::busyTotalUs

    Mode mode() const;
    bool present() const; // on the bus now: false from the moment it decides to leave
    DfuState state() const;
    DfuStatus status() const;
    int busNumber() const;     // 1
    int deviceAddress() const; // devnum, stays the same across re-enumeration
    std::string sysfsPath() const;

    // Test-driven bus events: unplug, and plug back in the given mode (a new enumeration).
    void unplug();
    void plug(Mode mode = Mode::Bootloader);
    // Waits until the device is (or is not) on the bus; false on time-out. libusb contexts
    // learn of it a moment later, through hotplug events.
    bool waitPresent(bool present, int timeoutMs = 2000) const;

    ~SimDevice();

    struct Impl; // the front end's own

private:
    friend class Testbed;
    explicit SimDevice(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> d; // shared with its ioctl handler, which umockdev may outlive us with
};

class Testbed
{
public:
    Testbed();
    ~Testbed(); // removes all devices and the umockdev testbed
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // True when the process runs under umockdev-wrapper (libumockdev-preload is loaded).
    static bool underWrapper();

    // Puts a new device on the bus. The reference stays valid until remove() or ~Testbed().
    SimDevice &add(const DeviceSpec &devdef);
    void remove(SimDevice &device);
    std::vector<SimDevice *> devices() const;

    std::string rootDir() const; // the umockdev testbed root (UMOCKDEV_DIR)

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace usbsim
