// Checks of an image file before anything is sent to a device: the DFU suffix
// and its CRC, the whole DfuSe container, the size of a raw or plain image.
// No USB here; the address checks against a device's memory layout are made
// by the transfer itself, before its first erase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct dfu_file;

// One element of a DfuSe container, as found by the walk.
struct dfuse_image_element
{
    int target;       // image number, from 1
    int element;      // element number within its image, from 1
    uint8_t alt;      // alternate setting of its image
    uint32_t address; // first address
    uint32_t size;    // bytes, never 0
    int64_t offset;   // of its data in the file's firmware
};

// One target image of a DfuSe container.
struct dfuse_image_target
{
    int target;            // from 1
    uint8_t alt;           // alternate setting it is for
    int64_t prefix_offset; // of its target prefix in the file's firmware
    uint32_t element_count;
};

// Walks the DfuSe container of a loaded file: file prefix, every target, every
// element, all sizes within the payload, nothing left over, no element past the
// 32-bit address space, no two elements of one alternate setting overlapping.
// 0 with the elements in file order; -1 with reason (Russian, UTF-8) otherwise.
int dfuse_walk_container(const struct dfu_file *file, std::vector<dfuse_image_element> &elements,
                         std::string &reason);
// The same, also giving the targets in file order.
int dfuse_walk_container(const struct dfu_file *file, std::vector<dfuse_image_target> &targets,
                         std::vector<dfuse_image_element> &elements, std::string &reason);

// Checks a loaded file as it is about to be written. raw: written as a raw
// image at an address (what a ".bin" file is). flash_size > 0: the bytes of
// the device's memory from 0x08000000, which the image and each of its elements
// must fit. A DfuSe container is known by its own signature as well as by its
// suffix (one without a sound DfuSe suffix is damaged, whatever its name); a
// DfuSe file with images for other alternate settings than 0 is refused, since
// only alternate setting 0 is written. 0 fit to write; -1 with reason.
int dfu_check_loaded_image(const struct dfu_file *file, bool raw, long long flash_size,
                           std::string &reason);

// Loads the file as the engine would and checks it as above; a name ending in
// ".bin" (case-sensitive, as the DFU worker decides) is a raw image.
// 0 when the file is fit to write, non-zero with reason (Russian, UTF-8) otherwise.
int dfu_check_image_file(const char *file_name, long long flash_size, std::string &reason);

// The name ends in ".bin": the DFU worker writes such a file as a raw image.
bool dfu_is_raw_image_name(const char *file_name);

// The name the user knows a file by: the path without its folders ("" for none).
const char *dfu_shown_name(const char *path);

// The firmware begins with the "DfuSe" signature of a DfuSe container.
bool dfu_has_dfuse_signature(const struct dfu_file *file);

// Whether a file whose suffix names file_vendor:file_product may be written to a device of
// vendor:product. 0xFFFF stands for any; a file that names neither (0xFFFF or 0 for both)
// fits every device.
bool dfu_identity_fits(uint16_t file_vendor, uint16_t file_product, uint16_t vendor,
                       uint16_t product);
// Loads the file as the engine would and gives the vendor and product its suffix names
// (0xFFFF for both without a suffix). 0, or -1 when it cannot be loaded.
int dfu_image_identity(const char *file_name, uint16_t *vendor, uint16_t *product);
