// Descriptor and string blobs of a device in one of its modes.
#pragma once

#include "usbsim/device_definition.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

struct DescriptorSet
{
    std::vector<uint8_t> device;        // 18 bytes
    std::vector<uint8_t> configuration; // wTotalLength bytes
    std::vector<uint8_t> functional;    // the full 9 bytes, for GET_DESCRIPTOR(0x21)
    std::vector<std::string> strings;   // index 1.. (strings[0] unused)
    uint8_t serialIndex = 0;
};

DescriptorSet buildDescriptors(const DeviceSpec &devdef, Mode mode);

// String descriptor `index` (0: language list) as sent, or none when there is no such string.
std::optional<std::vector<uint8_t>> stringDescriptor(const DescriptorSet &set,
                                                     const DeviceSpec &devdef, uint8_t index);

std::vector<uint8_t> utf16le(const std::string &utf8);

} // namespace usbsim
