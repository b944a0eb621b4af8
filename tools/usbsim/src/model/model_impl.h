// Inside of DeviceModel, shared by its source files.
#pragma once

#include "descriptors.h"
#include "memory.h"
#include "usbsim/device_model.h"

namespace usbsim {

// Whether event number `seen` (from 1) falls into the burst.
inline bool inBurst(const Burst &b, uint32_t seen)
{
    return b.count > 0 && seen > b.after && seen <= b.after + b.count;
}

struct DeviceModel::Impl
{
    DeviceSpec devdef;
    Clock clock;
    Memory memory;
    std::vector<Layout> layouts; // per alternate setting (DfuSe)
    DescriptorSet desc;
    std::vector<LoggedRequest> log;

    Mode mode = Mode::Bootloader;
    bool onBus = true;
    DfuState state = DfuState::dfuIDLE;
    DfuStatus status = DfuStatus::OK;
    uint8_t alt = 0;
    uint16_t bufferSize = 0;

    // A download block waiting for its GETSTATUS, then the busy time it costs.
    enum class Pending
    {
        None,
        Command,
        Data,
        Leave,
        Manifest,
    };
    Pending pending = Pending::None;
    std::vector<uint8_t> pendingData;
    uint16_t pendingBlock = 0;
    uint64_t busyUntilUs = 0;
    uint32_t busyDurationUs = 0;
    uint32_t busyPollMs = 0; // what a boot loader reports for the running operation
    uint64_t busyTotalUs = 0;
    DfuStatus busyResult = DfuStatus::OK;
    bool resetAfterBusy = false; // READ_UNPROTECT, option bytes: the device restarts
    uint32_t resetReturnMs = 0;  // ... and is back after this long
    OptionBytes options;         // as they stand now (they survive resets)
    uint16_t nextBlock = 0;      // Dfu11: the block number a download expects next

    uint32_t addressPointer = 0;
    uint32_t plainOffset = 0; // Dfu11 download / upload position

    uint64_t detachAtUs = 0;
    uint32_t detachWindowMs = 0;

    Faults faults;
    uint32_t getStatusSeen = 0;
    uint32_t claimsSeen = 0;
    uint32_t setInterfacesSeen = 0;
    uint32_t blocksSeen = 0;         // data blocks either way, for disconnectAfterBlocks
    uint32_t downloadBlocksSeen = 0; // for errorAfterBlocks, disconnectAfterDownloadBlocks
    uint32_t erasesSeen = 0;         // for disconnectAfterErases
    bool stuckArmed = false;
    bool stuck = false;

    std::optional<BusChange> busChange;

    uint64_t now() const { return clock(); }
    bool dfuse() const { return devdef.protocol == Protocol::DfuSe; }
    const FunctionalDescriptor &functional() const
    {
        return mode == Mode::Application ? devdef.runtimeFunctional : devdef.functional;
    }
    const Layout &layout() const;
    bool isOtherInterface(unsigned number) const
    {
        for (const OtherInterface &o : devdef.otherInterfaces)
            if (o.number == number)
                return true;
        return false;
    }

    void setMode(Mode m);
    void writeModeFile() const;
    void leave(bool returns, Mode returnMode, uint32_t extraMs = 0, uint32_t ioErrors = 0);
    bool vectorTableSane() const;
    void fallOff(Reply &reply); // a disconnect: this transfer breaks, the device is gone
    bool isOptionAlt() const { return devdef.optionAlt >= 0 && alt == devdef.optionAlt; }
    bool readProtected() const { return options.readProtected() && !isOptionAlt(); }
    bool writeProtected(uint32_t address) const; // in a sector its nWRP bit protects
    void storeOptionBytes();
    void eraseFlash(); // every erasable, unprotected page of alternate 0

    // DFU class requests (dfu_machine.cpp).
    Reply dfuRequest(const Setup &setup, const uint8_t *out, size_t outLength);
    Reply runtimeRequest(const Setup &setup);
    Reply getStatus();
    Reply stall(); // wrong request here: stall and dfuERROR
    void download(const Setup &setup, const uint8_t *out, size_t outLength, Reply &reply);
    void upload(const Setup &setup, Reply &reply);
    bool inUnerasedPage(uint32_t pageStart) const;
    bool overlapsUnerasedPage(uint32_t address, size_t length) const;
    void startBusy(uint32_t busyUs, uint32_t pollMs = 0);
    uint32_t pollMs(uint64_t remainingUs) const;
    void execute(); // run the pending block: sets busyResult and the busy time
    DfuStatus executeCommand();
    DfuStatus executeData();
    DfuStatus executeOptionWrite(uint64_t address, size_t n);
    Reply statusReply(uint32_t pollMs);
    Outcome resetDevice();
};

} // namespace usbsim
