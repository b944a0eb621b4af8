// The allow-list: the USB identities the engine may touch at all, read from
// "vid_pid_configuration.txt" beside the program, one "vendor:product" in
// hexadecimal per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum
{
    ALLOWED_PAIRS_MAX = 64,
};

struct vid_pid_pair
{
    uint16_t vendor;
    uint16_t product;
};

extern const char *const vid_pid_file_name; // "vid_pid_configuration.txt"

// The allow-list path beside the executable; 1, or 0 when the executable's link
// cannot be read, holds no "/" or the path does not fit into the buffer.
int get_vid_pid_file_path(char *buffer, size_t buffer_size);

// One line as "%x:%x" reads it; true with both values cut to 16 bits.
bool parse_vid_pid_line(const char *line, uint16_t *vendor, uint16_t *product);
// Reads lines of up to 63 characters (longer ones arrive in pieces) while
// fewer than capacity pairs are stored; the number of pairs stored.
size_t read_vid_pid_lines(FILE *file, struct vid_pid_pair *pairs, size_t capacity);

// Fills the process-wide list from the file (failures are logged); the
// result carries no meaning.
int load_allowed_vid_pid(void);
// 1 when the pair stands in the list, else 0.
int is_allowed_device(uint16_t vendor, uint16_t product);
size_t allowed_vid_pid_count(void);
// Tests only: the program never forgets a list once it has read one.
void allowed_vid_pid_forget(void);
