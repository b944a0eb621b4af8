// Firmware information: the "_FWINFO_" block of system software, the "MGWD"
// marker of application software, and the device type catalog lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// One entry of the device type catalog, as the caller hands it in.
struct st_device_name
{
    int id;
    char *name; // UTF-8, terminated
    int size;   // bytes of name including the terminator
};

struct system_app_info
{
    int device_type;
    char *device_name; // owned; null when the type has no catalog entry
    int modification;
    uint32_t version_number;
    uint32_t revision;
    time_t build_time;
    char build_time_text[20];
    uint32_t user_app_length;
    uint32_t user_app_start;
    uint8_t version_major;
    uint8_t version_minor;
};

struct user_app_info
{
    int device_type;
    char *device_name; // owned; null when the type has no catalog entry
    int modification;
    uint32_t app_size;
    uint32_t app_address;
};

enum
{
    FWINFO_HEADER_SIZE = 46,
    FWINFO_SECTION_SIZE = 18,
    FWINFO_CHECK_SIZE = 8,
    MGWD_BEFORE = 8,      // load address and size precede the magic
    MGWD_FROM_MAGIC = 28, // magic, descriptor fields and check value
};

extern const char *const system_info_magic; // "_FWINFO_"
extern const char *const user_app_magic;    // "MGWD"

// What the flash from 0x08000000 holds, as read back. An image is written with its first
// block (the vector table, with the information block near it) last of all, after its first
// page was erased before anything else: that block erased with data after it is an image
// whose write was broken off.
enum system_area
{
    SYSTEM_AREA_BLANK = 0,      // all erased
    SYSTEM_AREA_INCOMPLETE = 1, // the vector table erased, data after it
    SYSTEM_AREA_PRESENT = 2,
};
enum
{
    VECTOR_TABLE_HEAD = 8, // initial stack pointer and reset vector
};
int system_area_state(const uint8_t *read_back, int64_t size);

// 1 when every byte in [from, to) is 0xFF, also for an empty range.
int isDataFF(const uint8_t *data, int64_t from, int64_t to);
// First position p < length - magic_length holding the magic, or -1.
int64_t search_magic_word(const uint8_t *data, int64_t length, const char *magic,
                          int64_t magic_length);
// 1 when the version word is in the byte form (above 0x01000000).
int is_new_sw_version(uint32_t word);
// fasthash64 of length bytes compared with the 8 bytes after them; 1 when
// they match. With flag 0 nothing is computed and the result is 1.
int hashCheck(int flag, const uint8_t *data, size_t length);

// Fills the record from the block at `block`, of which `available` bytes lie
// inside the buffer. 0 when the block runs past the end (nothing usable).
int get_system_app_info(struct system_app_info *info, const uint8_t *block, size_t available,
                        int check);
// The same, with the catalog for the version rule.
int get_system_app_info(struct system_app_info *info, const uint8_t *block, size_t available,
                        int check, const struct st_device_name *catalog, int count);
// Fills the record from the marker whose magic stands at `position`. 0 when
// the marker's fields would lie outside the buffer.
int get_user_app_info(struct user_app_info *info, const uint8_t *data, size_t length,
                      size_t position, int check);
// Applies the version rule to a version word.
void apply_version_rule(struct system_app_info *info, uint32_t word);
// The same, deciding a word of 0x01000000 or less (which both forms can give)
// with the device type catalog.
void apply_version_rule(struct system_app_info *info, uint32_t word,
                        const struct st_device_name *catalog, int count);

void find_device_name(struct system_app_info *info, const struct st_device_name *catalog,
                      int count);
void find_device_name(struct user_app_info *info, const struct st_device_name *catalog, int count);

void show_system_app_info(const struct system_app_info *info);
void show_user_app_info(const struct user_app_info *info);

void clear_local_data(uint8_t **transfer, uint8_t **read_back, uint8_t **image);
void clear_app_info_data(struct system_app_info *current, struct system_app_info *next,
                         struct user_app_info *app);
