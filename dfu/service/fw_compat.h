// The compatibility check of an image against the system software on the
// device, with its questions and warnings to the user.
#pragma once

#include "fw_info.h"

#include <cstddef>
#include <cstdint>

// What a question of the check asks, whatever its words: a caller that answers for its user
// answers by it, the text being for display only. Passed as the callback's `kind`.
enum dfu_question
{
    DFU_QUESTION_ERASE_SYSTEM = 1,        // an erase image for the system software
    DFU_QUESTION_ERASE_APPLICATION = 2,   // an erase image for anything else
    DFU_QUESTION_IMAGE_WITHOUT_INFO = 3,  // the image carries no information block
    DFU_QUESTION_DEVICE_BLANK = 4,        // the device's flash holds no system software
    DFU_QUESTION_DEVICE_INCOMPLETE = 5,   // ... or one whose write was broken off
    DFU_QUESTION_DEVICE_WITHOUT_INFO = 6, // the device's software carries no information block
    DFU_QUESTION_COMPARISON = 7,          // the new and the current system software shown
    DFU_QUESTION_OTHER_TYPE = 8,          // another device type
    DFU_QUESTION_OTHER_MODIFICATION = 9,  // another modification
    DFU_QUESTION_DOWNGRADE = 10,          // an older version
};

// Asks a yes/no question and blocks until it is answered; not 0 means yes.
// alert 1 marks it as a warning; kind is a dfu_question.
typedef int (*askUserCallBack)(const char *question, int alert, int kind);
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

enum image_kind
{
    IMAGE_NONE, // no information block, or an erase image
    IMAGE_SYSTEM,
    IMAGE_APPLICATION,
};

// What an image's information block says, found as the check above finds it. The names are
// owned: clear_image_info releases them.
struct image_info
{
    int kind; // image_kind
    struct system_app_info system;
    struct user_app_info app;
};

// Reads the image's block without asking anything; nothing here needs the device.
void read_image_info(const uint8_t *image, size_t image_size, int suffix_size,
                     const struct st_device_name *catalog, int count, struct image_info *info);
// The same for a file, loaded as the check loads it; -1 when it cannot be loaded.
int read_image_file_info(const char *image_path, const struct st_device_name *catalog, int count,
                         struct image_info *info);
void clear_image_info(struct image_info *info);

// The warning the check gives an application image on the system software `system`
// (device type, modification, address, size): 1 with the text in message, 0 when they fit.
int application_misfit(const struct system_app_info *system, const struct user_app_info *app,
                       char *message, size_t size);

// Loads the image file first; a file that cannot be loaded stops the check.
int check_firmware_compatibility(const char *image_path, const uint8_t *read_back, size_t read_size,
                                 const struct st_device_name *catalog, int count);

// The rich-text comparison of the new and the current system software. It
// always fits the buffer whole: long device names are shortened instead.
// The length of the text.
size_t format_comparison_text(char *buffer, size_t size, const struct system_app_info *next,
                              const struct system_app_info *current);
