// A DfuSe device for the transfer tests, opened with no DfuSe options set.
#pragma once

#include "dfuse.h"
#include "transfer_rig.h"

#include <string>

inline constexpr uint32_t FLASH = 0x08000000;

// Each case starts quiet and with no match criteria.
inline void quietWithoutCriteria()
{
    verbose = 0;
    resetCriteria();
}

// One simulated device, opened on its alternate setting `alt`, with no DfuSe options set.
struct Rig : TransferRig
{
    explicit Rig(const usbsim::DeviceSpec &devdef, int alt = 0)
        : TransferRig(devdef, [alt] { match_iface_alt_index = alt; })
    {
        public_dfuse_clear_options();
    }
};

// The F4 preset with one memory layout of the test's own.
inline usbsim::DeviceSpec flashDevice(const std::string &layout)
{
    usbsim::DeviceSpec devdef = usbsim::stm32f4(64);
    devdef.alts = {{layout, ""}};
    return devdef;
}
