// Ready-made devices and timing profiles.
#include "usbsim/presets.h"

#include <algorithm>
#include <cstdio>

namespace usbsim {

TimingProfile TimingProfile::zero()
{
    return TimingProfile{};
}

TimingProfile TimingProfile::stm32f4()
{
    // Typical STM32F4 figures (x32 parallelism): sector erase 400 ms for 16 KiB, 1.1 s for
    // 64 KiB, 2 s for 128 KiB (base + per KiB fits all three); mass erase 16 s; word
    // programming 16 us, i.e. 4 us per byte. The boot loader reports fixed poll time-outs
    // (100 ms for an erase, less than most sectors take) and is back 1 s after a reset.
    TimingProfile t = bus();
    t.name = "stm32f4";
    t.setAddressUs = 0;
    t.erasePageBaseUs = 167000;
    t.erasePagePerKiBUs = 14600;
    t.massEraseUs = 16000000;
    t.readUnprotectUs = 16000000;
    t.programBaseUs = 0;
    t.programPerKiBUs = 4096;
    t.manifestUs = 0;
    t.reappearMs = 1000;
    t.pollSetAddressMs = 0;
    t.pollEraseMs = 100;
    t.pollMassEraseMs = 100;
    t.pollProgramMs = 5;
    t.pollManifestMs = 0;
    return t;
}

TimingProfile TimingProfile::stm32f4Max(bool x8)
{
    // Datasheet maxima: sector erase 16 / 64 / 128 KiB and mass erase, 0.5 / 1.1 / 2 / 16 s
    // at x32 and 0.8 / 2.4 / 4 / 32 s at x8; programming 100 us per word or per byte.
    TimingProfile t = stm32f4();
    t.name = x8 ? "stm32f4-max-x8" : "stm32f4-max-x32";
    t.erase16KiBUs = x8 ? 800000 : 500000;
    t.erase64KiBUs = x8 ? 2400000 : 1100000;
    t.erase128KiBUs = x8 ? 4000000 : 2000000;
    t.massEraseUs = x8 ? 32000000 : 16000000;
    t.readUnprotectUs = t.massEraseUs;
    t.programPerKiBUs = x8 ? 102400 : 25600;
    return t;
}

TimingProfile TimingProfile::bus()
{
    TimingProfile t;
    t.name = "bus";
    t.frameUs = 1000; // full speed: a 1 ms frame per transfer, and one per 1 KiB of data
    return t;
}

std::string stm32f4FlashLayout(uint32_t flashKiB)
{
    flashKiB = std::max<uint32_t>(flashKiB, 16);
    std::string groups;
    const uint32_t small = std::min<uint32_t>(flashKiB, 64) / 16;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u*016Kg", small);
    groups = buf;
    if (flashKiB >= 128) {
        groups += ",01*064Kg";
        const uint32_t large = (flashKiB - 128) / 128;
        if (large > 0) {
            std::snprintf(buf, sizeof buf, ",%02u*128Kg", large);
            groups += buf;
        }
    }
    return "@Internal Flash  /0x08000000/" + groups;
}

DeviceSpec stm32f4(uint32_t flashKiB)
{
    DeviceSpec s;
    s.label = "stm32f4";
    s.protocol = Protocol::DfuSe;
    s.alts = {
        {stm32f4FlashLayout(flashKiB), ""},
        {"@Option Bytes  /0x1FFFC000/01*016 e", ""},
        {"@OTP Memory /0x1FFF7800/01*512 e,01*016 e", ""},
        {"@Device Feature/0xFFFF0000/01*004 e", ""},
    };
    s.functional.attributes = ATTR_CAN_DNLOAD | ATTR_CAN_UPLOAD | ATTR_WILL_DETACH;
    s.functional.detachTimeout = 255;
    s.functional.transferSize = 2048;
    s.functional.dfuVersion = 0x011A;
    s.optionAlt = 1;
    return s;
}

DeviceSpec plainDfu(uint32_t flashSize, bool manifestationTolerant)
{
    DeviceSpec s;
    s.label = "plain-dfu";
    s.protocol = Protocol::Dfu11;
    s.dfu.vendor = 0x1209;
    s.dfu.product = 0xDF11;
    s.dfu.bcdDevice = 0x0100;
    s.dfu.manufacturer = "Generic";
    s.dfu.productName = "DFU 1.1 boot loader";
    s.dfu.serial = "0001";
    s.alts = {{"Firmware", ""}};
    s.plainFlashSize = flashSize;
    s.functional.attributes = ATTR_CAN_DNLOAD | ATTR_CAN_UPLOAD;
    if (manifestationTolerant)
        s.functional.attributes |= ATTR_MANIFESTATION_TOLERANT;
    s.functional.detachTimeout = 1000;
    s.functional.transferSize = 1024;
    s.functional.dfuVersion = 0x0110;
    return s;
}

DeviceSpec gd32vf103(const std::string &serial)
{
    DeviceSpec s;
    s.label = "gd32vf103";
    s.protocol = Protocol::DfuSe;
    s.dfu.vendor = 0x28E9;
    s.dfu.product = 0x0189;
    s.dfu.bcdDevice = 0x1000;
    s.dfu.manufacturer = "GDMicroelectronics";
    s.dfu.productName = "GD32 0x418 DFU Bootloade";
    s.dfu.serial = serial;
    s.serialEncoding = StringEncoding::RawBytes;
    uint32_t pages = 128;
    if (serial.size() == 4) {
        switch (serial[2]) {
        case '8':
            pages = 64;
            break;
        case '6':
            pages = 32;
            break;
        case '4':
            pages = 16;
            break;
        default:
            pages = 128;
        }
    }
    char real[64];
    std::snprintf(real, sizeof real, "@Internal Flash  /0x08000000/%03u*001Kg", pages);
    // What the boot loader reports about itself is wrong; what it does is right.
    s.alts = {{"@Internal Flash  /0x08000000/512*002Kg", real},
              {"@Option Bytes  /0x1FFFF800/01*016 g", ""}};
    s.functional.attributes = ATTR_CAN_DNLOAD | ATTR_CAN_UPLOAD | ATTR_WILL_DETACH;
    s.functional.transferSize = 2048;
    s.functional.dfuVersion = 0x011A;
    s.leaveWithoutStatus = true;
    return s;
}

DeviceSpec withRuntime(DeviceSpec devdef, Identity runtimeIdentity, bool willDetach)
{
    devdef.runtime = std::move(runtimeIdentity);
    devdef.startMode = Mode::Application;
    devdef.runtimeFunctional = devdef.functional;
    devdef.runtimeFunctional.attributes =
        static_cast<uint8_t>((devdef.runtimeFunctional.attributes & ~ATTR_WILL_DETACH) |
                             (willDetach ? ATTR_WILL_DETACH : 0));
    devdef.runtimeFunctional.detachTimeout = 1000;
    return devdef;
}

} // namespace usbsim
