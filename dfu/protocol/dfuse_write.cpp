// The erase and write of one memory range: each page erased once per download, the first
// page of an image held back and written last, the range checked writeable before the first
// erase.
#include "dfuse_write.h"

#include "dfu.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfu_file.h"
#include "dfu_verify.h"
#include "dfuse.h"
#include "dfuse_mem.h"
#include "dfuse_option_state.h"
#include "dfu_stage_bytes.h"

#include <algorithm>
#include <vector>

// Page starts erased in the current download, sorted: a page is erased at most
// once per download, whatever order its elements come in.
static std::vector<uint32_t> erased_pages;

static bool page_erased(uint32_t page_start)
{
    return std::binary_search(erased_pages.begin(), erased_pages.end(), page_start);
}

void dfuse_note_erased(uint32_t page_start)
{
    auto at = std::lower_bound(erased_pages.begin(), erased_pages.end(), page_start);
    if (at == erased_pages.end() || *at != page_start)
        erased_pages.insert(at, page_start);
}

// The first page of an image holds its vector table and its information block. It is erased
// before anything else is touched and written after everything else, its first block last:
// a write broken off at any point leaves neither a vector table that a boot loader would
// start nor an information block that would pass a half-written image off as the new one.
struct held_chunk
{
    struct dfu_if *dif;
    uint32_t address;
    unsigned char *data;
    int size;
    uint64_t offset; // in its element, for the verbose line
};
static struct
{
    bool active;
    struct dfu_if *dif; // the alternate setting of the page
    uint32_t start;     // chunks that start in [start, end) are held back
    uint64_t end;
} head;
static std::vector<held_chunk> held;

void dfuse_write_forget(void)
{
    erased_pages.clear();
    head = {};
    held.clear();
}

// Unless forced, every chunk of the range must lie in memory that may be written: checked
// whole before the first erase. 0, or -1 with the message.
static int check_writeable(struct dfu_if *dif, uint32_t dwElementAddress, uint32_t dwElementSize)
{
    if (dfuse_force)
        return 0;
    return dfuse_range_writeable(dif, dwElementAddress, dwElementSize) ? 0 : -1;
}

int dfuse_hold_first_page(struct dfu_if *dif, uint32_t address)
{
    head = {};
    held.clear();
    dfu_stage_add(DFU_STAGE_ERASE, 0); // the erase begins here, with the first page
    struct mem_segment *segment = find_segment(dif->memory_layout, address);
    if (!segment || segment->page_size <= 0)
        return 0; // (forced) outside the layout: no page to speak of
    const uint32_t page_start = address & (0u - uint32_t(segment->page_size));
    head.active = true;
    head.dif = dif;
    head.start = page_start;
    head.end = std::min<uint64_t>(uint64_t(page_start) + uint32_t(segment->page_size),
                                  uint64_t(segment->end) + 1);
    if ((segment->mem_type & MEM_ERASABLE) && !dfuse_mass_erase && !page_erased(page_start))
        dfuse_special_command(dif, address, ERASE_PAGE);
    return 0;
}

int dfuse_write_held(void)
{
    head.active = false;
    if (held.empty())
        return 0;
    std::vector<held_chunk> chunks;
    chunks.swap(held);
    std::stable_sort(chunks.begin(), chunks.end(), [](const held_chunk &a, const held_chunk &b) {
        return a.address < b.address;
    });
    // The block at the start of the image, with its vector table, goes last of all.
    std::rotate(chunks.begin(), chunks.begin() + 1, chunks.end());
    int64_t total = 0, done = 0;
    for (const held_chunk &c : chunks)
        total += c.size;
    for (const held_chunk &c : chunks) {
        if (verbose)
            dfu_diag(DFU_STDERR, " Download from image offset %08x to memory %08x-%08x, size %i\n",
                     unsigned(c.offset), c.address, c.address + c.size - 1, c.size);
        else
            dfu_progress_bar("Download", uint64_t(done), uint64_t(total));
        dfuse_special_command(c.dif, c.address, SET_ADDRESS);
        const struct dfu_place where = dfu_place_address(DFU_STEP_WRITE, c.address);
        int ret = dfuse_dnload_chunk(c.dif, c.data, c.size, 2, where);
        if (ret >= 0 && ret != c.size)
            dfu_cause_short(where, ret, c.size);
        if (ret != c.size) {
            dfu_diag(DFU_STDERR, "Failed to write whole chunk: %i of %i bytes\n", ret, c.size);
            return -1;
        }
        done += c.size;
        dfu_stage_add(DFU_STAGE_WRITE, uint64_t(c.size));
    }
    if (!verbose)
        dfu_progress_bar("Download", uint64_t(total), uint64_t(total));
    dfu_stage_end(DFU_STAGE_WRITE);
    return 0;
}

int dfuse_dnload_element(struct dfu_if *dif, uint32_t dwElementAddress, uint32_t dwElementSize,
                         unsigned char *data, int xfer_size)
{
    if (check_writeable(dif, dwElementAddress, dwElementSize) != 0)
        return -1;

    if (!verbose)
        dfu_progress_bar("Erase   ", 0, 1);
    dfu_stage_add(DFU_STAGE_ERASE, 0);
    for (uint64_t p = 0; p < dwElementSize; p += xfer_size) {
        uint64_t address = dwElementAddress + p;
        uint64_t chunk_size =
            dwElementSize - p < uint64_t(xfer_size) ? dwElementSize - p : uint64_t(xfer_size);
        struct mem_segment *segment =
            address > 0xFFFFFFFFull ? nullptr : find_segment(dif->memory_layout, uint32_t(address));
        if (!segment) {
            dfu_stage_add(DFU_STAGE_ERASE, chunk_size);
            continue;
        }
        if ((segment->mem_type & MEM_ERASABLE) && !dfuse_mass_erase) {
            const uint32_t page_mask = 0u - uint32_t(segment->page_size);
            for (uint64_t erase_address = address; erase_address < address + chunk_size;
                 erase_address += uint32_t(segment->page_size)) {
                if (!page_erased(uint32_t(erase_address) & page_mask))
                    dfuse_special_command(dif, uint32_t(erase_address), ERASE_PAGE);
            }
            const uint32_t chunk_last = uint32_t(address + chunk_size - 1);
            if (!page_erased(chunk_last & page_mask)) {
                if (verbose > 1)
                    dfu_diag(DFU_STDERR, " Chunk extends into next page, erase it as well\n");
                dfuse_special_command(dif, chunk_last, ERASE_PAGE);
            }
        }
        if (!verbose)
            dfu_progress_bar("Erase   ", p, dwElementSize);
        dfu_stage_add(DFU_STAGE_ERASE, chunk_size);
    }
    if (!verbose)
        dfu_progress_bar("Erase   ", dwElementSize, dwElementSize);

    if (!verbose)
        dfu_progress_bar("Download", 0, 1);
    dfu_stage_add(DFU_STAGE_WRITE, 0);
    for (uint64_t p = 0; p < dwElementSize; p += xfer_size) {
        uint32_t address = uint32_t(dwElementAddress + p);
        int chunk_size =
            dwElementSize - p < uint64_t(xfer_size) ? int(dwElementSize - p) : xfer_size;
        if (head.active && dif == head.dif && address >= head.start && address < head.end) {
            held.push_back({dif, address, data + p, chunk_size, p});
            continue;
        }
        if (verbose)
            dfu_diag(DFU_STDERR, " Download from image offset %08x to memory %08x-%08x, size %i\n",
                     unsigned(p), address, address + chunk_size - 1, chunk_size);
        else
            dfu_progress_bar("Download", p, dwElementSize);
        dfuse_special_command(dif, address, SET_ADDRESS);
        const struct dfu_place where = dfu_place_address(DFU_STEP_WRITE, address);
        int ret = dfuse_dnload_chunk(dif, data + p, chunk_size, 2, where);
        if (ret >= 0 && ret != chunk_size)
            dfu_cause_short(where, ret, chunk_size);
        if (ret != chunk_size) {
            dfu_diag(DFU_STDERR, "Failed to write whole chunk: %i of %i bytes\n", ret, chunk_size);
            return -1;
        }
        dfu_stage_add(DFU_STAGE_WRITE, uint64_t(chunk_size));
    }
    dfu_progress_bar("Download", dwElementSize, dwElementSize);
    dfu_written_add(dif, dwElementAddress, dwElementSize, data);
    return 0;
}

static bool writeable_at(struct dfu_if *dif, uint64_t address)
{
    struct mem_segment *segment =
        address > 0xFFFFFFFFull ? nullptr : find_segment(dif->memory_layout, uint32_t(address));
    return segment && (segment->mem_type & MEM_WRITEABLE);
}

// Every byte of the range lies in memory that may be written: checked whole before the
// first erase, so that a range running into a gap or out of the memory erases nothing.
// The last byte is looked at first, as the write itself does.
bool dfuse_range_writeable(struct dfu_if *dif, uint32_t start, uint64_t size)
{
    const uint64_t end = uint64_t(start) + size;
    if (!writeable_at(dif, end - 1)) {
        dfu_diag(DFU_STDERR, "Last page at 0x%08x is not writeable\n", uint32_t(end - 1));
        return false;
    }
    for (uint64_t a = start; a < end;) {
        if (!writeable_at(dif, a)) {
            dfu_diag(DFU_STDERR, "Page at 0x%08x is not writeable\n", uint32_t(a));
            return false;
        }
        a = uint64_t(find_segment(dif->memory_layout, uint32_t(a))->end) + 1;
    }
    return true;
}
