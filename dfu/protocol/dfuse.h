// DfuSe transfers: address pointer, page and mass erase, read unprotect,
// raw and DfuSe-file downloads, uploads and the leave request.
//
// One convention for every function here that talks to the device: negative on failure (the
// libusb code where a request failed, -1 otherwise; dfu_cause.h keeps why and where), 0 or
// more on success (a number of bytes or the status request's result where one is named).
// "Download" and "upload" are the DFU request words: into the device, and out of it.
#pragma once

#include <cstdint>
#include <string>

struct dfu_if;
struct dfu_file;

enum dfuse_command
{
    SET_ADDRESS = 0,
    ERASE_PAGE = 1,
    MASS_ERASE = 2,
    READ_UNPROTECT = 3,
};

// A snapshot of the DfuSe options, for callers that need more than the two getters.
struct dfuse_options
{
    uint32_t address;
    int address_present;
    int length;
    int force;
    int leave;
    int unprotect;
    int mass_erase;
    int will_reset;
};

void public_dfuse_clear_options(void);
// Adds the options of the text ("0x08000000:force:leave", ":16384", ...) to those set.
// -1 for an address or modifier that cannot be read: such a text is refused, not
// half applied (a typo such as "mas-erase" must not write without its modifier).
int dfuse_parse_options(const char *options);
struct dfuse_options dfuse_get_options(void);
// Reads an option text on its own, without touching the options set and without messages:
// 0 with *o filled, -1 when the text cannot be read.
int dfuse_read_options(const char *options, struct dfuse_options *o);
// Whether an option text keeps an image write a verified write of that image (an address, a
// length, force, leave): 0 when it does; -1 with the reason (Russian, UTF-8) when the text
// cannot be read or asks for read unprotect, mass erase or will-reset, named in it.
int dfuse_image_options_refusal(const char *options, std::string &reason);
int get_dfuse_length(void);
int get_dfuse_force(void);

// Writes the file (raw at the options' address, or as a DfuSe file), or, for a file without
// name, runs the commands of the options (a read unprotect gives the command's result).
// A write is read back and compared before the device is told to leave (dfu_verify.h).
// Read unprotect, mass erase and will-reset are commands of a file without name only: with an
// image to write they are refused before any request.
int dfuse_do_dnload(struct dfu_if *dif, int xfer_size, struct dfu_file *file,
                    const char *dfuse_options);
// 0 on success; also fails when the output file cannot be written.
int dfuse_do_upload(struct dfu_if *dif, int xfer_size, int fd, const char *dfuse_options);

// The status request's result on success.
int public_dfuse_special_command(struct dfu_if *dif, uint32_t address, int command);
int public_dfuse_upload(struct dfu_if *dif, int length, unsigned char *data,
                        unsigned short transaction);
// The result of the final zero-length download (ignored by the engine itself).
int public_dfuse_do_leave(struct dfu_if *dif);

// Single requests, with the engine's messages on failure: the control transfer's result.
int dfuse_upload(struct dfu_if *dif, int length, unsigned char *data, unsigned short transaction);
int dfuse_download(struct dfu_if *dif, int length, unsigned char *data, unsigned short transaction);
int dfuse_special_command(struct dfu_if *dif, uint32_t address, int command);
// Erases the pages of one memory range (each page once per download) and writes it;
// 0 on success. The range is noted for the read-back check.
int dfuse_dnload_element(struct dfu_if *dif, uint32_t address, uint32_t size, unsigned char *data,
                         int xfer_size);
// The page of `address` (the start of an image) is erased now, unless erased in this download
// already, and the chunks of later dfuse_dnload_element calls on this interface that start in
// it are held back until dfuse_write_held(), which writes them with the one at the lowest
// address last. dfuse_hold_first_page always 0 (erase failures show in the write, as
// elsewhere).
int dfuse_hold_first_page(struct dfu_if *dif, uint32_t address);
int dfuse_write_held(void);
// Writes the elements of a DfuSe file after walking the whole container and
// checking every element's addresses; nothing is sent when either fails.
int dfuse_do_dfuse_dnload(struct dfu_if *dif, int xfer_size, struct dfu_file *file);
