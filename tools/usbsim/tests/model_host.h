// A tiny "host" that speaks DFU to a DeviceModel directly, for the model's unit tests.
#pragma once

#include "usbsim/device_model.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace usbsim_test {

using namespace usbsim;

// The start of an application image: stack pointer at the top of RAM, reset vector in flash.
inline std::vector<uint8_t> saneVectors()
{
    // Two little-endian words: 0x20020000 for the stack pointer, 128 KiB above 0x20000000, and
    // 0x08000199 for the reset vector, whose lowest bit marks Thumb code.
    return {0x00, 0x00, 0x02, 0x20, 0x99, 0x01, 0x00, 0x08};
}

// Time moves only through advanceMs. Copies share one counter, and the function from fn() keeps it
// alive even after the FakeClock is gone.
struct FakeClock
{
    std::shared_ptr<uint64_t> us = std::make_shared<uint64_t>(1000000);
    DeviceModel::Clock fn() const
    {
        auto p = us;
        return [p] { return *p; };
    }
    void advanceMs(uint64_t ms) { *us += ms * 1000; }
};

struct Status
{
    Outcome outcome = Outcome::Ok;
    size_t length = 0;
    // The defaults are errors, so a status request that fails or comes back short cannot pass for
    // a good state.
    DfuStatus status = DfuStatus::errUNKNOWN;
    uint32_t pollMs = 0;
    DfuState state = DfuState::dfuERROR;
};

struct Host
{
    DeviceModel &dev;

    Outcome dnload(uint16_t block, const std::vector<uint8_t> &data)
    {
        // A class request to interface 0. wLength has 16 bits, so data must stay below 64 KiB.
        Setup s{0x21, DFU_DNLOAD, block, 0, static_cast<uint16_t>(data.size())};
        return dev.control(s, data.data(), data.size()).outcome;
    }
    Reply upload(uint16_t block, uint16_t length)
    {
        return dev.control(Setup{0xA1, DFU_UPLOAD, block, 0, length});
    }
    Outcome simple(uint8_t request, uint16_t value = 0)
    {
        return dev.control(Setup{0x21, request, value, 0, 0}).outcome;
    }
    Status status()
    {
        Reply r = dev.control(Setup{0xA1, DFU_GETSTATUS, 0, 0, 6});
        Status s;
        s.outcome = r.outcome;
        s.length = r.data.size();
        if (r.data.size() == 6) {
            s.status = static_cast<DfuStatus>(r.data[0]);
            // A 24-bit little-endian number: 64 00 00 in hex is 100 ms.
            s.pollMs = r.data[1] | (r.data[2] << 8) | (r.data[3] << 16);
            s.state = static_cast<DfuState>(r.data[4]);
        }
        return s;
    }
    // DfuSe command at block 0 and its status polls until the device is no longer busy.
    Status command(uint8_t cmd, int64_t address = -1, FakeClock *clock = nullptr)
    {
        std::vector<uint8_t> c = {cmd};
        // The address follows low byte first: command 0x21 with 0x08004000 is sent as 21 00 40 00
        // 08. A negative address sends the command byte alone.
        if (address >= 0)
            for (int i = 0; i < 4; ++i)
                c.push_back(static_cast<uint8_t>(address >> (8 * i)));
        dnload(0, c);
        return settle(clock);
    }
    Status settle(FakeClock *clock = nullptr)
    {
        Status s = status();
        // The limit makes a device that stays busy return dfuDNBUSY to the caller instead of
        // hanging the test.
        for (int i = 0; i < 100 && s.outcome == Outcome::Ok && s.state == DfuState::dfuDNBUSY;
             ++i) {
            if (clock)
                clock->advanceMs(s.pollMs);
            s = status();
        }
        return s;
    }
    Status write(uint32_t address, const std::vector<uint8_t> &data)
    {
        Status s = command(0x21, address);
        if (s.state != DfuState::dfuDNLOAD_IDLE)
            return s;
        // In DfuSe, block 2 is the one that lands exactly at the address just set.
        dnload(2, data);
        return settle();
    }
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    // Steps of 7 modulo 256: seed 1 gives 1, 8, 15. Values repeat only after 256 bytes.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Descriptors that follow the configuration header, split at their length bytes.
inline std::vector<std::vector<uint8_t>> configEntries(const usbsim::DeviceModel &dev)
{
    std::vector<uint8_t> all = dev.descriptors();
    std::vector<uint8_t> cfg(all.begin() + 18, all.end());
    std::vector<std::vector<uint8_t>> out;
    // Skips the 9-byte configuration header. A zero length byte ends the walk, which would
    // otherwise never advance, and an entry that claims too much is cut at the end.
    for (size_t i = 9; i < cfg.size() && cfg[i] > 0; i += cfg[i])
        out.emplace_back(cfg.begin() + i, cfg.begin() + std::min<size_t>(i + cfg[i], cfg.size()));
    return out;
}

} // namespace usbsim_test
