// Inside of SimDevice and Testbed, shared by the front end's source files.
#pragma once

#include "usbsim/testbed.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace usbsim {

struct BedCore; // the umockdev testbed and the bus scheduler (testbed.cpp)

struct SimDevice::Impl
{
    Impl(const DeviceSpec &devdef) : model(devdef) {}

    BedCore *bed = nullptr; // guarded by lock; none once the device is removed
    int port = 1;
    std::vector<uint8_t> ports; // from the root hub down
    int devnum = 2;
    std::string sysfsPath; // "/sys/devices/..."
    std::string devnode;   // "/dev/bus/usb/001/002"

    mutable std::mutex lock; // guards everything below
    mutable std::condition_variable changed;
    DeviceModel model;
    bool present = false;  // on the bus and visible; false as soon as it decides to leave
    bool inSysfs = false;  // its sysfs entry and node exist
    bool arriving = false; // being added: its node may exist already
    bool current() const { return present || arriving; }
    unsigned generation = 0; // one per enumeration; clients of older ones see -ENODEV
    // A device that fell off: transfers of its last enumeration still end with a bus error
    // this many times before the host sees it gone.
    uint32_t ioLeft = 0;
    unsigned ioGeneration = 0;

    // What the handler keeps per open file: set on the client object itself, so that a new
    // connection never inherits an old one's state, and freed with it.
    struct Client
    {
        unsigned generation = 0;
        // Submitted URBs the device has not answered yet: NAKed while it is busy, or on the
        // wire for the bus latency. They complete in order.
        struct Held
        {
            UMockdevIoctlData *urb = nullptr;
            UMockdevIoctlData *buffer = nullptr;
            Setup setup;
            std::vector<uint8_t> out;
            bool answered = false;
            uint64_t doneAtUs = 0;
            Reply reply;
        };
        std::deque<Held> held;
        std::deque<UMockdevIoctlData *> reapable;
        ~Client();
    };
    UMockdevIoctlBase *handler = nullptr;

    // The sysfs description of the device in its current mode (for add_from_string).
    std::string description() const;
};

// Connects the usbdevfs ioctl handler of a device (usbfs_handler.cpp).
UMockdevIoctlBase *createUsbfsHandler(const std::shared_ptr<SimDevice::Impl> &device);

// Bus changes the handler asks for; they run on the testbed's scheduler thread.
// Called with the device's lock held.
void scheduleBusChange(BedCore *bed, SimDevice::Impl *device, const BusChange &change);

} // namespace usbsim
