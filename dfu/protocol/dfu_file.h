// DFU files in memory: loading, the DFU suffix with its CRC, vendor prefixes;
// writing uploaded data and the throttled progress report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

enum suffix_req
{
    SUFFIX_FORBIDDEN = 0,
    SUFFIX_REQUIRED = 1,
    SUFFIX_OPTIONAL = 2,
};

enum prefix_req
{
    PREFIX_FORBIDDEN = 0,
    PREFIX_REQUIRED = 1,
    PREFIX_OPTIONAL = 2,
};

enum prefix_type
{
    ZERO_PREFIX = 0,
    PREFIX_STELLARIS = 1,
    PREFIX_LPC_UNENCRYPTED = 2,
};

struct dfu_file
{
    const char *name;  // "-" reads standard input; not owned
    uint8_t *firmware; // whole file, prefix and suffix included; owned
    int64_t total_size;
    int prefix_size;
    int suffix_size;
    uint32_t stellaris_address;
    uint32_t prefix_type;
    uint32_t dwCRC;
    uint16_t bcdDFU;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    // 1: the suffix signature is there but the CRC does not match; 2: its length
    // is impossible (the load then fails). The file is damaged either way.
    int suffix_damaged;
};

// Loads and checks the file. 0 when loaded; -1 on failure, and then the
// record holds no firmware (total_size 0), so nothing partial can be written.
// A vendor prefix is only recognised behind a valid plain-DFU suffix: a raw
// image or a DfuSe file whose first bytes happen to look like one keeps them.
int dfu_load_file_service(struct dfu_file *file, enum suffix_req check_suffix,
                          enum prefix_req check_prefix);
// The suffix and prefix checks of the loader on firmware already in memory.
int dfu_parse_file_framing(struct dfu_file *file, enum suffix_req check_suffix,
                           enum prefix_req check_prefix);
// Releases the firmware of a record (safe on an empty one).
void dfu_free_file(struct dfu_file *file);

uint32_t crc32_byte(uint32_t accum, uint8_t delta);
// Writes all bytes; the new CRC, or 0 after a failed write.
uint32_t dfu_file_write_crc(int f, uint32_t crc, const void *buf, int size);
// Writes all bytes; 0, or -1 after printing why the write failed.
int dfu_file_write(int f, const void *buf, int size);

typedef void (*progressCallBack)(int step);
// Receives progress steps 0 to 25 during transfers; installed by the service layer.
extern progressCallBack pbarCallBack;
void dfu_progress_bar(const char *desc, unsigned long long curr, unsigned long long max);
// Clock of the progress throttle; tests replace it, nullptr means the wall clock.
extern time_t (*dfu_progress_clock)(void);

void *dfu_malloc(size_t size);
