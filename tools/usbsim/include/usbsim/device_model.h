// The simulated device itself: plain C++, no USB stack. It answers control requests and
// usbdevfs-level operations (claim, set-interface, reset) and tells its front end when it
// leaves or comes back to the bus. Not thread-safe: the front end serializes calls.
#pragma once

#include "usbsim/device_definition.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

struct Setup
{
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

enum class Outcome
{
    Ok,
    Stall,    // the request was stalled (usbfs: -EPIPE, libusb: LIBUSB_ERROR_PIPE)
    NoDevice, // the device is not on the bus (usbfs: -ENODEV, libusb: LIBUSB_ERROR_NO_DEVICE)
    Invalid,  // no such interface or alternate setting (usbfs: -EINVAL)
    Busy,     // the interface is claimed elsewhere (usbfs: -EBUSY, libusb: LIBUSB_ERROR_BUSY)
    Io,       // a bus or kernel error (ioctls: -EIO; control transfers: -EPROTO, LIBUSB_ERROR_IO)
    Timeout,  // NAKed until the host gave up (usbfs: the URB discarded, LIBUSB_ERROR_TIMEOUT)
};

struct Reply
{
    Outcome outcome = Outcome::Ok;
    std::vector<uint8_t> data; // IN data stage; its size is the actual length
};

// One request as the device received it.
struct LoggedRequest
{
    enum class Kind
    {
        Control,
        ClaimInterface,
        ReleaseInterface,
        SetInterface, // setup.wIndex = interface, setup.wValue = alternate setting
        SetConfiguration,
        Reset,
    };
    Kind kind = Kind::Control;
    Setup setup;
    std::vector<uint8_t> data; // OUT: what the host sent; IN: what the device answered
    Outcome outcome = Outcome::Ok;
    DfuState stateAfter = DfuState::dfuIDLE;
    DfuStatus statusAfter = DfuStatus::OK;
    uint64_t timeUs = 0; // on the model's clock
};

// "DNLOAD wValue=2 wLength=2048 -> Ok dfuDNLOAD-SYNC", for messages.
std::string describe(const LoggedRequest &request);

// The device leaving the bus, and whether and how it comes back.
struct BusChange
{
    bool returns = false;
    uint32_t returnAfterMs = 0;
    Mode returnMode = Mode::Bootloader;
    uint32_t ioErrors = 0; // transfers that still end with a bus error before it is gone
};

class DeviceModel
{
public:
    using Clock = std::function<uint64_t()>; // monotonic microseconds

    // An empty clock uses std::chrono::steady_clock.
    explicit DeviceModel(DeviceSpec devdef, Clock clock = {});
    ~DeviceModel();
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    const DeviceSpec &devdef() const;
    Mode mode() const;
    bool onBus() const;
    DfuState state() const;
    DfuStatus status() const;
    const Identity &identity() const; // of the current mode
    uint8_t currentAlt() const;

    // Device descriptor followed by the configuration descriptor of the current mode, as
    // sysfs holds them in "descriptors".
    std::vector<uint8_t> descriptors() const;

    // Until when (model clock) the device NAKs every request: an operation is running.
    // 0 when it answers now. The front end holds requests until then.
    uint64_t nakUntilUs() const;
    // A request the host cancelled while it was NAKed: logged, never seen by the device.
    void logTimedOut(const Setup &setup);

    // A control transfer on endpoint 0. `out` holds the OUT data stage (setup.wLength bytes).
    Reply control(const Setup &setup, const uint8_t *out = nullptr, size_t outLength = 0);
    Outcome claimInterface(unsigned interface);
    Outcome releaseInterface(unsigned interface);
    Outcome setInterface(unsigned interface, unsigned alt);
    Outcome setConfiguration(int value);
    Outcome reset(); // USB reset; NoDevice when the device re-enumerates because of it

    // A pending departure from the bus, taken once by the front end after each call above.
    std::optional<BusChange> takeBusChange();
    // The front end (or a test) moves the device: off the bus, and back in a given mode.
    void leaveBus();
    void arrive(Mode mode);

    // Memory as a test sees it. DfuSe: by address; Dfu11: by offset into the firmware area.
    // Bytes outside every memory region read as 0xFF.
    std::vector<uint8_t> read(uint32_t address, size_t length) const;
    void write(uint32_t address, const std::vector<uint8_t> &bytes); // bypasses flash rules

    const std::vector<LoggedRequest> &requests() const;
    void clearRequests();

    // Replaces the faults; counters of bursts and blocks start again from now.
    void setFaults(const Faults &faults);

    // Sum of the busy times the device has spent (erase, program, manifest, ...), for
    // benchmarks that compare the host's time with the device's own.
    uint64_t busyTotalUs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace usbsim
