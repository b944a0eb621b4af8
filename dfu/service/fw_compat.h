// The compatibility check of an image against the system software on the
// device, with its questions and warnings to the user.
#pragma once

#include "fw_info.h"

#include <cstddef>
#include <cstdint>

// Asks a yes/no question and blocks until it is answered; not 0 means yes.
// alert 1 marks it as a warning.
typedef int (*askUserCallBack)(const char *question, int alert);
// Shows a warning and returns at once.
typedef void (*alertMessageCallBack)(const char *message, int alert);

extern askUserCallBack _askUserCallBack;
// 1 when the last compatibility check stopped because the user answered "no".
extern int dfu_check_declined;
extern alertMessageCallBack _alertMessage;

enum
{
    ASK_MSG_SIZE = 800,
    ERASE_IMAGE_ADDRESS_OFFSET = 285, // first element's address in a DfuSe container
    ERASE_IMAGE_DATA_OFFSET = 293,    // first element's data
};

// The whole check on an image in memory (suffix_size bytes of DFU suffix at
// its end) and the device's flash read back from 0x08000000. 1 go on, 0 stop.
int check_image_against_device(const uint8_t *image, size_t image_size, int suffix_size,
                               const uint8_t *read_back, size_t read_size,
                               const struct st_device_name *catalog, int count);

// Loads the image file first; a file that cannot be loaded stops the check.
int check_firmware_compatibility(const char *image_path, const uint8_t *read_back, size_t read_size,
                                 const struct st_device_name *catalog, int count);

// The rich-text comparison of the new and the current system software. It
// always fits the buffer whole: long device names are shortened instead.
// The length of the text.
size_t format_comparison_text(char *buffer, size_t size, const struct system_app_info *next,
                              const struct system_app_info *current);
