// Ready-made devices. Tests take one and change what they need.
#pragma once

#include "usbsim/device_definition.h"

namespace usbsim {

constexpr uint32_t kFlashBase = 0x08000000;

// STM32 system-memory boot loader (0483:DF11) with internal flash at 0x08000000 made of
// 16 KiB, 64 KiB and 128 KiB sectors as an STM32F4 has them, cut to flashKiB (>= 16, a
// multiple of 16 up to 64, then of 128); 1 MiB by default, as the controller's part has.
// Alternates: internal flash, option bytes (read and write protection), OTP memory.
DeviceSpec stm32f4(uint32_t flashKiB = 1024);

// The DfuSe layout string of stm32f4(flashKiB)'s internal flash.
std::string stm32f4FlashLayout(uint32_t flashKiB);

// Plain DFU 1.1 device (1209:DF11) with a firmware area of flashSize bytes.
DeviceSpec plainDfu(uint32_t flashSize = 65536, bool manifestationTolerant = true);

// GD32VF103-like boot loader (28E9:0189): the serial is the part-number form "3CBJ" sent as raw
// bytes, and its layout string reports a wrong page size and count; the real flash is
// 1 KiB pages, the count from the third serial character (B 128, 8 64, 6 32, 4 16).
DeviceSpec gd32vf103(const std::string &serial = "3CBJ");

// The same device, starting in its application with a run-time DFU interface under
// runtimeIdentity (ATTR_WILL_DETACH in runtimeFunctional chooses detach-by-itself or reset).
DeviceSpec withRuntime(DeviceSpec devdef, Identity runtimeIdentity, bool willDetach = true);

} // namespace usbsim
