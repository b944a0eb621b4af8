/*
 * Turns the name of a DfuSe alternate setting into a linked list of memory segments and answers
 * which segment holds an address. The parser reads the name region by region, and within a region
 * group by group, appending one segment per group so that the list keeps the order of the text.
 * Nodes come from malloc and belong to the caller, who releases the whole list with
 * free_segment_list; a lookup returns a pointer into the list, valid only until then.
 */
#include "dfuse_mem.h"

#include "dfu.h"
#include "dfu_diag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The segment goes to the end, and its own next link is dropped so that a copied node cannot drag
// in another list. On failure the list is unchanged.
int add_segment(struct mem_segment **segment_list, struct mem_segment segment)
{
    struct mem_segment *new_element = static_cast<struct mem_segment *>(malloc(sizeof(segment)));
    if (!new_element) {
        dfu_diag(DFU_STDERR, "Cannot allocate memory of size %d bytes\n", int(sizeof(segment)));
        return -1;
    }
    *new_element = segment;
    new_element->next = nullptr;

    // Walking the links rather than the nodes makes an empty list no special case: the head
    // pointer is then the link to fill.
    struct mem_segment **tail = segment_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = new_element;
    return 0;
}

// Both bounds count as inside, and the first match in list order wins. An address in a gap gives
// nullptr.
struct mem_segment *find_segment(struct mem_segment *segment_list, uint32_t address)
{
    for (struct mem_segment *s = segment_list; s; s = s->next) {
        if (s->start <= address && s->end >= address)
            return s;
    }
    return nullptr;
}

void free_segment_list(struct mem_segment *segment_list)
{
    while (segment_list) {
        // The link must be read before its node is freed.
        struct mem_segment *next = segment_list->next;
        free(segment_list);
        segment_list = next;
    }
}

// For "@Internal Flash  /0x08000000/04*016Kg,01*064Kg" the first group gives 0x08000000-0x0800FFFF
// with 16384-byte pages, and the second 0x08010000-0x0801FFFF with one page of 65536.
struct mem_segment *parse_memory_layout(const char *intf_desc)
{
    if (!intf_desc)
        return nullptr;

    // Scratch texts as long as the whole name, so no field can overrun them.
    const size_t room = strlen(intf_desc) + 1;
    std::string name_buf(room, '\0');
    std::string typestring(room, '\0');
    char *name = &name_buf[0];

    int scanned = 0;
    int ret = sscanf(intf_desc, "@%[^/]%n", name, &scanned);
    if (ret < 1) {
        dfu_diag(DFU_STDERR, "Could not read name, sscanf returned %d\n", ret);
        return nullptr;
    }
    dfu_diag(DFU_STDOUT, "DfuSe interface name: \"%s\"\n", name);
    const bool device_feature = strcmp(name, "Device Feature") == 0;

    struct mem_segment *segment_list = nullptr;
    const char *p = intf_desc + scanned;
    int count = 0;
    unsigned int address;

    // sscanf returns 1 even if the slash after the address is absent, but %n is then not reached.
    // Resetting scanned each time makes that case end the loop.
    while (scanned = 0, sscanf(p, "/0x%x/%n", &address, &scanned) == 1 && scanned > 0) {
        p += scanned;
        uint64_t current = address;
        for (;;) {
            int sectors = 0, size = 0;
            char multiplier = 0;
            typestring[0] = 0;
            scanned = 0;
            // %d reads decimal despite leading zeros, so "016" is 16. The type text runs up to the
            // next comma or slash.
            ret = sscanf(p, "%d*%d%c%[^,/]%n", &sectors, &size, &multiplier, &typestring[0],
                         &scanned);
            if (ret < 3)
                break;
            if (ret == 3) {
                // The type text was empty: the group ends right after its multiplier.
                scanned = 0;
                sscanf(p, "%*d*%*d%*c%n", &scanned);
            }
            p += scanned;
            count++;

            char type = 0;
            if (ret == 4) {
                if (strlen(typestring.c_str()) != 1 || typestring[0] == '/') {
                    dfu_diag(DFU_STDERR, "Parsing type identifier '%s' failed for segment %i\n",
                             typestring.c_str(), count);
                    break;
                }
                type = typestring[0];
            }
            // The low bits of 'e' (0x65) give 5: readable and writeable, but not erasable.
            if (device_feature)
                type = 'e';

            int64_t factor = 1;
            switch (multiplier) {
            case 'B':
                break;
            case 'K':
                factor = 1024;
                break;
            case 'M':
                factor = 1024 * 1024;
                break;
            case 'a':
            case 'b':
            case 'c':
            case 'd':
            case 'e':
            case 'f':
            case 'g':
                // A group such as "02*512g" has no multiplier, so the type letter lands in its
                // place. It is taken as the type and the size stays in bytes.
                if (!type) {
                    dfu_diag(DFU_STDERR,
                             "Non-valid multiplier '%c', interpreted as type identifier instead\n",
                             multiplier);
                    type = multiplier;
                    break;
                }
                [[fallthrough]];
            default:
                dfu_diag(DFU_STDERR, "Non-valid multiplier '%c', assuming bytes\n", multiplier);
                break;
            }
            if (!type) {
                dfu_diag(DFU_STDERR, "No valid type for segment %d\n", count);
                break;
            }

            // Sizes that are not positive or leave the 32-bit address space describe
            // no memory; erasing by such pages would never end.
            // Checked before each multiplication: the numbers come from the device.
            int64_t page_size = int64_t(size) * factor;
            // The sign tests come first, so the division cannot be by zero. Dividing the remaining
            // space avoids an overflowing product; once current has reached 0x100000000 the
            // quotient is 0 and any further group is refused.
            if (sectors <= 0 || size <= 0 || page_size > 0x7FFFFFFF ||
                int64_t(sectors) > int64_t(0x100000000ull - current) / page_size) {
                dfu_diag(DFU_STDERR, "Invalid size for segment %d\n", count);
                break;
            }
            int64_t total = int64_t(sectors) * page_size;

            struct mem_segment segment = {};
            segment.start = uint32_t(current);
            segment.end = uint32_t(current + uint64_t(total) - 1);
            segment.page_size = int(page_size);
            // The low three bits of the letter are the MEM_ flags: 'a' (0x61) gives 1, readable
            // only, and 'g' (0x67) gives 7, all three.
            segment.mem_type = uint32_t(type) & 7;
            if (add_segment(&segment_list, segment) < 0) {
                free_segment_list(segment_list);
                return nullptr;
            }
            if (verbose)
                dfu_diag(DFU_STDERR, "Memory segment at 0x%08x %3d x %4d = %5d (%s%s%s)\n",
                         segment.start, sectors, int(page_size), int(total),
                         (segment.mem_type & MEM_READABLE) ? "r" : "",
                         (segment.mem_type & MEM_ERASABLE) ? "e" : "",
                         (segment.mem_type & MEM_WRITEABLE) ? "w" : "");
            // Groups of one region lie back to back. Without a comma, p stays where it is, and the
            // outer loop looks there for the next region.
            current += uint64_t(total);
            if (*p != ',')
                break;
            p++;
        }
    }
    return segment_list;
}
