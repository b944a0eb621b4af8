// Where an image goes, checked before anything is sent: against the device's flash, and
// against what the image's own information block says it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Bytes of an image at the address where the write puts them.
struct image_span
{
    uint32_t address;
    std::vector<uint8_t> bytes;
};

// Where a file's bytes land in memory when it is written: a raw image whole (without a DFU
// suffix) at raw_address; a DfuSe file's elements for alternate setting 0; a plain DFU file's
// payload at DFU_FLASH_START, where its device's firmware area is read from. 0 with the spans
// in file order; -1 with the reason (Russian, UTF-8) when the file cannot be loaded or its
// container is damaged.
int dfu_image_file_spans(const char *file_name, bool raw, uint32_t raw_address,
                         std::vector<image_span> &spans, std::string &reason);
