// DfuSe memory layouts: the segment list described by an alternate
// setting's name, for example "@Internal Flash  /0x08000000/04*016Kg,01*064Kg".
#pragma once

#include <cstdint>

// Where the flash of the devices begins (the STM32 memory map): system software starts there,
// a flash size counts from there, a read of the whole flash and the leave begin there. The
// engine's one copy of this address; the layers above take it from here.
enum : uint32_t
{
    DFU_FLASH_START = 0x08000000u,
};

enum
{
    MEM_READABLE = 1 << 0,
    MEM_ERASABLE = 1 << 1,
    MEM_WRITEABLE = 1 << 2,
};

struct mem_segment
{
    uint32_t start;
    uint32_t end; // inclusive
    int page_size;
    uint32_t mem_type;
    struct mem_segment *next;
};

// The layout of the name, or nullptr when it cannot be read or has no segment.
struct mem_segment *parse_memory_layout(const char *intf_desc);
struct mem_segment *find_segment(struct mem_segment *segment_list, uint32_t address);
// Appends a copy of the segment; 0, or -1 when out of memory.
int add_segment(struct mem_segment **segment_list, struct mem_segment segment);
void free_segment_list(struct mem_segment *segment_list);
