// Where an image goes, checked before anything is sent: against the device's flash, and
// against what the image's own information block says it is.
#pragma once

#include <cstdint>
#include <string>

struct dfu_file;

enum : uint32_t
{
    // Where the flash area of the STM32 memory map ends (RAM, system memory and option bytes
    // lie above): the bound while the device's own flash size is not known.
    FLASH_AREA_END = 0x10000000u,
};

// A loaded image as it would be written. raw: a raw image at the address of the option text
// (DfuSe modifiers after it are not read here); otherwise a DfuSe file, whose elements carry
// their addresses. flash_size > 0: the bytes of the device's flash from DFU_FLASH_START.
// A raw image must lie in the flash; system software ("_FWINFO_") must begin the flash, an
// application ("MGWD") its own load address; for a DfuSe file that is its lowest element for
// alternate setting 0. 0 when it fits (or says nothing of itself); -1 with the reason (Russian,
// UTF-8).
int dfu_image_placement_refusal(const struct dfu_file *file, bool raw, const char *options,
                                long long flash_size, std::string &reason);

// The same for a file, loaded as the write loads it; -1 also when it cannot be loaded.
int dfu_image_file_placement_refusal(const char *file_name, bool raw, const char *options,
                                     long long flash_size, std::string &reason);
