// How a test describes a simulated DFU / DfuSe device: identities, descriptors, memory,
// timing and faults. Plain data; the model (device_model.h) brings it to life.
#pragma once

#include "usbsim/dfu_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

enum class Protocol
{
    DfuSe, // STM32-style: address pointer, block-0 commands, data blocks from 2
    Dfu11, // plain DFU 1.1: sequential blocks from 0, manifestation, short-block upload
};

// Where the device's firmware runs: its boot loader (DFU mode) or its application.
enum class Mode
{
    Bootloader,
    Application,
};

enum class StringEncoding
{
    Utf16,    // as USB requires: UTF-16LE code units
    RawBytes, // the UTF-8 bytes as they are, as some boot loaders send their serial
};

struct Identity
{
    uint16_t vendor = 0x0483;
    uint16_t product = 0xDF11;
    uint16_t bcdDevice = 0x2200;
    std::string manufacturer = "STMicroelectronics"; // empty: iManufacturer 0
    std::string productName = "STM32  BOOTLOADER";   // empty: iProduct 0
    std::string serial = "3276387E3436";             // UTF-8; empty: iSerialNumber 0
};

// bmAttributes bits of the functional descriptor.
enum : uint8_t
{
    ATTR_CAN_DNLOAD = 0x01,
    ATTR_CAN_UPLOAD = 0x02,
    ATTR_MANIFESTATION_TOLERANT = 0x04,
    ATTR_WILL_DETACH = 0x08,
};

struct FunctionalDescriptor
{
    uint8_t length = 9; // bytes placed in the configuration: 9, or 7 / 6 for old devices; 0: none
    uint8_t attributes = ATTR_CAN_DNLOAD | ATTR_CAN_UPLOAD | ATTR_WILL_DETACH;
    uint16_t detachTimeout = 255; // ms
    uint16_t transferSize = 2048;
    uint16_t dfuVersion = 0x011A;
    // Answer GET_DESCRIPTOR(0x21) with the full 9 bytes even when it is not in the configuration.
    bool servedOnRequest = false;
};

struct AltSetting
{
    std::string
        name; // iInterface string, e.g. a DfuSe layout "@Internal Flash  /0x08000000/04*016Kg"
    std::string
        layout; // DfuSe: the layout the device really has, when its name lies (empty: the name)
};

// An interface of the device besides its DFU interface (a serial port, a HID, a second DFU
// interface, ...). It is only described: requests to it stall, claiming and selecting its
// alternate setting 0 succeed.
struct OtherInterface
{
    uint8_t number = 1; // bInterfaceNumber; must differ from DeviceSpec::interfaceNumber
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::string name; // iInterface string; empty: 0
};

// Busy times of the device per request kind, in microseconds, what it reports as
// bwPollTimeout, and how long the bus takes.
struct TimingProfile
{
    std::string name = "zero";
    uint32_t setAddressUs = 0;
    uint32_t erasePageBaseUs = 0;   // ERASE_PAGE: base ...
    uint32_t erasePagePerKiBUs = 0; // ... plus this per KiB of the page
    // Sector erase times by size, when a datasheet gives them (0: base + per KiB above).
    uint32_t erase16KiBUs = 0, erase64KiBUs = 0, erase128KiBUs = 0;
    uint32_t massEraseUs = 0;
    uint32_t readUnprotectUs = 0;
    uint32_t programBaseUs = 0;   // one data block: base ...
    uint32_t programPerKiBUs = 0; // ... plus this per KiB written
    uint32_t manifestUs = 0;
    uint32_t reappearMs = 0; // from leaving the bus (detach, leave, reset) until it is back

    // While an operation runs the device does not serve its control endpoint: every request
    // is NAKed until the operation ends (it completes late, or the host's time-out cancels it).
    bool nakWhileBusy = true;
    // bwPollTimeout as a boot loader reports it: a fixed figure per operation, whatever the
    // operation really takes. Off: the remaining busy time rounded up to whole ms.
    bool fixedPoll = true;
    uint32_t pollSetAddressMs = 0;
    uint32_t pollEraseMs = 0; // ERASE_PAGE
    uint32_t pollMassEraseMs = 0;
    uint32_t pollProgramMs = 0;
    uint32_t pollManifestMs = 0;
    int32_t reportedPollMs = -1; // >= 0: every reply says this, overriding the above
    // What a reply says when nothing is going on (idle, after an abort, a finished operation):
    // a boot loader that asks for waits it does not need.
    uint32_t idlePollMs = 0;

    // Time on the wire per control transfer: one frame plus one per bytesPerFrame of data.
    uint32_t frameUs = 0;
    uint32_t bytesPerFrame = 1024;

    static TimingProfile zero();
    static TimingProfile stm32f4(); // typical STM32F4 sector erase and word programming times
    // Datasheet maxima of the STM32F4 flash: x32 parallelism, or x8 (low supply voltage).
    static TimingProfile stm32f4Max(bool x8 = false);
    // zero() with the bus latency of a full-speed device: for benchmarks of the host's side.
    static TimingProfile bus();
};

// What the option bytes of an STM32F4 hold (factory values by default).
struct OptionBytes
{
    uint8_t user = 0xEC; // watchdog, reset and BOR bits
    uint8_t rdp = 0xAA;  // 0xAA: level 0; 0xCC: level 2; anything else: level 1 (read protected)
    uint16_t nWrp = 0x0FFF; // bit i clear: sector i is write-protected
    bool readProtected() const { return rdp != 0xAA; }
};

// A run of n events that misbehave after the first `after` of them (counted from when the
// faults were set, see DeviceModel::setFaults).
struct Burst
{
    uint32_t after = 0;
    uint32_t count = 0; // 0: off
};

enum class OpenFailure
{
    None,
    NoDevice, // the device node is missing: libusb_open gives LIBUSB_ERROR_NO_DEVICE
    Io,       // the device node cannot be opened: LIBUSB_ERROR_IO
};

struct Faults
{
    Burst stallGetStatus; // GETSTATUS answered with a stall (state unchanged)
    Burst shortGetStatus; // GETSTATUS answered with shortGetStatusLength bytes
    uint8_t shortGetStatusLength = 3;
    int32_t errorAfterBlocks = -1; // the data block after the first k reports errorStatus
    DfuStatus errorStatus = DfuStatus::errWRITE;
    int32_t disconnectAfterBlocks =
        -1;                 // after k data blocks (either way) the device leaves the bus
    // The same, counting only download data blocks (a write that breaks after so many bytes,
    // whatever was read before it) or only page and mass erases (a write that breaks while it
    // erases): the next one of them breaks on the wire.
    int32_t disconnectAfterDownloadBlocks = -1;
    int32_t disconnectAfterErases = -1;
    bool stuckBusy = false; // after the next DNLOAD: dfuDNBUSY with bwPollTimeout 0 forever
    bool stallRuntimeGetStatus = false; // run-time interface does not implement GETSTATUS
    OpenFailure openFailure = OpenFailure::None;
    uint8_t stringLengthLie = 0; // string descriptors claim this many bytes more than they send
    // ABORT and CLRSTATUS are accepted, but the device reports the state it was in again.
    bool stateSticks = false;
    Burst failClaim;        // CLAIMINTERFACE fails with EBUSY (claimed elsewhere), per claim
    Burst failSetInterface; // SETINTERFACE fails with EIO, per request
    bool failReset = false; // USB reset fails with EIO and does nothing
    bool runtimeGetStatusIo = false; // run-time GETSTATUS ends with a bus error (-EPROTO)
    // A device that falls off the bus is seen by the host first as broken transfers (this
    // many end with a bus error), then as gone; it comes back after timing.reappearMs.
    uint32_t disconnectIoErrors = 2;
    bool disconnectReturns = true;
    bool leaveStatusLost = false; // DfuSe leave: the device resets before its last GETSTATUS
    // Weak flash cells: programming the byte at `address` leaves the bits of `mask` at 1
    // (unprogrammed), and the block still reports OK.
    struct StuckBits
    {
        int64_t address = -1;
        uint8_t mask = 0;
    } unprogrammedBits;
    // ERASE_PAGE of the page holding this address reports OK but erases nothing; data
    // programmed there is ANDed into what the page holds, as flash does, and reports OK.
    int64_t unerasedPageAt = -1;
    // Plain DFU: manifestation ends in dfuERROR with this status (OK: it does not).
    DfuStatus manifestationStatus = DfuStatus::OK;
};

struct DeviceSpec
{
    std::string label = "device"; // names the device in messages
    Protocol protocol = Protocol::DfuSe;

    Identity dfu;                    // identity in DFU mode
    std::optional<Identity> runtime; // the application's identity with its run-time DFU
                                     // interface; none: the application is not on USB
    Mode startMode = Mode::Bootloader;
    DfuState startState = DfuState::dfuIDLE; // dfuERROR or dfuDNLOAD_IDLE for a device left so
    DfuStatus startStatus = DfuStatus::OK;
    // What the run-time interface reports when the device starts in its application; a DFU
    // state (dfuIDLE, dfuERROR) plays a device confused about its mode.
    DfuState runtimeStartState = DfuState::appIDLE;
    DfuStatus runtimeStartStatus = DfuStatus::OK;

    std::vector<AltSetting> alts;           // DFU-mode alternate settings, 0 first
    FunctionalDescriptor functional;        // of the DFU-mode interface
    FunctionalDescriptor runtimeFunctional; // of the run-time interface
    uint16_t bufferSize = 0; // transfer size the device really accepts (0: functional.transferSize)
    uint8_t maxPacketSize0 = 64;
    uint8_t interfaceNumber = 0;
    uint8_t configurationValue = 1;
    // bInterfaceProtocol of the DFU interface: 2 in DFU mode and 1 at run time, as DFU 1.1
    // has them; DfuSe 1.1a devices may say 0, some others anything.
    uint8_t dfuInterfaceProtocol = 2;
    uint8_t runtimeInterfaceProtocol = 1;
    // Interfaces placed before the DFU interface in the configuration (in both modes), in order.
    std::vector<OtherInterface> otherInterfaces;
    StringEncoding serialEncoding = StringEncoding::Utf16;

    uint32_t plainFlashSize = 65536;                // Dfu11: size of the firmware area
    DfuStatus notErasedStatus = DfuStatus::errPROG; // programming over bytes that are not 0xFF
    bool quickManifest = false; // manifestation-tolerant Dfu11 device: first GETSTATUS after the
                                // completion packet already reports dfuIDLE
    bool leaveWithoutStatus = false; // DfuSe leave: gone right after the zero-length DNLOAD
    // DfuSe leave starts the application only when the address pointer holds a sane vector
    // table: stack pointer in [ramStart, ramStart + ramSize], reset vector in flash. Otherwise
    // the device resets into its boot loader.
    uint32_t ramStart = 0x20000000;
    uint32_t ramSize = 128 * 1024;
    bool checkVectorTable = true;
    // DfuSe option bytes (alternate setting `optionAlt`, at optionAddress): read protection and
    // write-protected sectors of the internal flash (alternate 0). A write to them resets the
    // device. optionAlt < 0: the device has none.
    OptionBytes optionBytes;
    int optionAlt = -1;
    uint32_t optionAddress = 0x1FFFC000;
    // Plain DFU: DNLOAD block numbers must count up from 0; a wrong or repeated one is refused.
    bool checkBlockNumbers = true;

    // Ports from the root hub down, e.g. {2, 3}: behind a hub on root port 2, at its port 3
    // ("1-2.3"); the fixture adds the hubs. Empty: the next free root port.
    std::vector<uint8_t> ports;

    std::string flashFile; // file backing the main flash (alt 0 / the Dfu11 area); empty: memory
    std::string modeFile;  // written with "bootloader" or "application" on every change
    TimingProfile timing;
    Faults faults;
};

} // namespace usbsim
