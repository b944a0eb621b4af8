/*
 * Turns DfuSe layout strings into segments with access rights and keeps the bytes of the simulated
 * memory. The layout side answers what an address allows, while the memory side stores whatever it
 * is told and enforces no rights or flash rules. Regions have to be added before they can hold
 * data: reads outside them give 0xFF and writes there are dropped. One region may be mirrored in a
 * file, loaded when it is added and updated by each write. Address sums are done in 64 bits so
 * that ranges may end at the top of the 32-bit space.
 */
#include "memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbsim {

namespace {

// Leaves pos on the first character that is no digit. It fails if there was no digit or the value
// exceeds 32 bits; testing after each digit also keeps the 64-bit value from overflowing.
bool readNumber(const std::string &s, size_t &pos, int base, uint64_t &value)
{
    size_t start = pos;
    value = 0;
    while (pos < s.size()) {
        char c = s[pos];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull)
            return false;
        ++pos;
    }
    return pos > start;
}

} // namespace

// From "@Flash /0x08000000/04*016Kg,01*064Kg" come two segments: 0x08000000 to 0x0800FFFF with 16
// KiB pages, then 0x08010000 to 0x0801FFFF with one 64 KiB page. A malformed string is not
// reported: the segments read up to the fault are returned.
std::vector<Segment> parseLayout(const std::string &text)
{
    std::vector<Segment> out;
    if (text.empty() || text[0] != '@')
        return out;
    size_t pos = text.find('/');
    if (pos == std::string::npos)
        return out;
    const bool deviceFeature = text.substr(1, pos - 1) == "Device Feature";
    while (pos + 3 <= text.size() && text.compare(pos, 3, "/0x") == 0) {
        pos += 3;
        uint64_t address;
        if (!readNumber(text, pos, 16, address) || pos >= text.size() || text[pos] != '/')
            return out;
        ++pos;
        for (;;) {
            uint64_t count, size;
            if (!readNumber(text, pos, 10, count) || pos >= text.size() || text[pos] != '*')
                return out;
            ++pos;
            if (!readNumber(text, pos, 10, size) || pos >= text.size())
                return out;
            char mult = text[pos++];
            if (mult == 'K')
                size *= 1024;
            else if (mult == 'M')
                size *= 1024 * 1024;
            else if (mult != 'B' && mult != ' ')
                return out;
            if (pos >= text.size())
                return out;
            // For this name the letter in the text is skipped and 'e' used instead, which gives
            // read and write but no erase.
            char type = deviceFeature ? 'e' : text[pos++];
            if (deviceFeature)
                ++pos;
            uint64_t total = count * size;
            // Empty segments are refused because the end is inclusive and would fall before the
            // start.
            if (count == 0 || size == 0 || address + total > 0x100000000ull)
                return out;
            Segment seg;
            seg.start = static_cast<uint32_t>(address);
            seg.end = static_cast<uint32_t>(address + total - 1);
            seg.pageSize = static_cast<uint32_t>(size);
            // The low three bits of the letter are the rights. 'a' is 0x61, so read only; 'g' is
            // 0x67, so all three.
            seg.readable = type & 1;
            seg.erasable = type & 2;
            seg.writable = type & 4;
            out.push_back(seg);
            // A group after a comma starts where the last one ended. Only a new "/0x" sets another
            // address.
            address += total;
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
                continue;
            }
            break;
        }
    }
    return out;
}

const Segment *Layout::find(uint32_t address) const
{
    for (const Segment &s : segments)
        if (s.start <= address && address <= s.end)
            return &s;
    return nullptr;
}

// Checks one right, chosen by the member pointer, over the whole range by hopping from segment end
// to segment end. A gap fails it, and a length of 0 passes.
bool Layout::all(uint32_t address, uint64_t length, bool Segment::*right) const
{
    uint64_t a = address;
    const uint64_t end = address + length;
    while (a < end) {
        const Segment *s = a > 0xFFFFFFFFull ? nullptr : find(static_cast<uint32_t>(a));
        if (!s || !(s->*right))
            return false;
        a = uint64_t(s->end) + 1;
    }
    return true;
}

// Merges segments that touch or overlap, whatever their rights or page sizes. Sorting first means
// that only the last span needs comparing, and the maximum keeps a small segment inside a larger
// one from shortening it.
std::vector<std::pair<uint32_t, uint32_t>> Layout::spans() const
{
    std::vector<Segment> sorted = segments;
    std::sort(sorted.begin(), sorted.end(),
              [](const Segment &a, const Segment &b) { return a.start < b.start; });
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Segment &s : sorted) {
        if (!out.empty() && uint64_t(out.back().second) + 1 >= s.start)
            out.back().second = std::max(out.back().second, s.end);
        else
            out.emplace_back(s.start, s.end);
    }
    return out;
}

Memory::~Memory()
{
    for (Region &r : regions_)
        if (r.fd >= 0)
            ::close(r.fd);
}

// A region counts as present if its first or last byte is covered. Failure means the file could
// not be opened, and then no region is added.
bool Memory::addRegion(uint32_t start, uint32_t size, const std::string &file, std::string *error)
{
    if (size == 0 || covered(start, 1) || covered(start + size - 1, 1))
        return true; // already there (alternates may share memory)
    Region r;
    r.start = start;
    r.bytes.assign(size, 0xFF);
    // Only one region gets the file, whose offset 0 is that region's start. Later ones live in
    // memory alone.
    bool anyFile =
        std::any_of(regions_.begin(), regions_.end(), [](const Region &x) { return x.fd >= 0; });
    if (!file.empty() && !anyFile) {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (error)
                *error = "cannot open flash file " + file + ": " + std::strerror(errno);
            return false;
        }
        size_t got = 0;
        while (got < size) {
            ssize_t n = ::pread(fd, r.bytes.data() + got, size - got, static_cast<off_t>(got));
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // Has to be set before store(), which does nothing for a region without a descriptor.
        r.fd = fd;
        if (got < size) // a new or short file: pad with erased bytes
            store(r, got, size - got);
    }
    regions_.push_back(std::move(r));
    return true;
}

Memory::Region *Memory::find(uint32_t address)
{
    for (Region &r : regions_)
        if (address >= r.start && address - r.start < r.bytes.size())
            return &r;
    return nullptr;
}

const Memory::Region *Memory::find(uint32_t address) const
{
    return const_cast<Memory *>(this)->find(address);
}

bool Memory::covered(uint32_t address, uint64_t length) const
{
    uint64_t a = address;
    const uint64_t end = address + length;
    while (a < end) {
        const Region *r = a > 0xFFFFFFFFull ? nullptr : find(static_cast<uint32_t>(a));
        if (!r)
            return false;
        a = uint64_t(r->start) + r->bytes.size();
    }
    return true;
}

// Copies region by region and steps over gaps a byte at a time, leaving 0xFF there. allErased()
// therefore counts uncovered addresses as erased.
std::vector<uint8_t> Memory::read(uint32_t address, size_t length) const
{
    std::vector<uint8_t> out(length, 0xFF);
    for (size_t i = 0; i < length;) {
        uint64_t a = uint64_t(address) + i;
        const Region *r = a > 0xFFFFFFFFull ? nullptr : find(static_cast<uint32_t>(a));
        if (!r) {
            ++i;
            continue;
        }
        size_t off = static_cast<size_t>(a - r->start);
        size_t n = std::min(length - i, r->bytes.size() - off);
        std::memcpy(out.data() + i, r->bytes.data() + off, n);
        i += n;
    }
    return out;
}

bool Memory::allErased(uint32_t address, size_t length) const
{
    std::vector<uint8_t> bytes = read(address, length);
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

void Memory::fill(uint32_t address, size_t length, uint8_t value)
{
    std::vector<uint8_t> bytes(length, value);
    write(address, bytes.data(), length);
}

// Overwrites without regard to what was there, so bits may go from 0 to 1. Callers that model
// flash must check for erased bytes first, as executeData() does.
void Memory::write(uint32_t address, const uint8_t *bytes, size_t length)
{
    for (size_t i = 0; i < length;) {
        uint64_t a = uint64_t(address) + i;
        Region *r = a > 0xFFFFFFFFull ? nullptr : find(static_cast<uint32_t>(a));
        if (!r) {
            ++i;
            continue;
        }
        size_t off = static_cast<size_t>(a - r->start);
        size_t n = std::min(length - i, r->bytes.size() - off);
        std::memcpy(r->bytes.data() + off, bytes + i, n);
        store(*r, off, n);
        i += n;
    }
}

// Writes the changed bytes through to the file, repeating after partial writes. The offset within
// the region is also the offset in the file.
void Memory::store(Region &region, size_t offset, size_t length)
{
    if (region.fd < 0)
        return;
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(region.fd, region.bytes.data() + offset + done, length - done,
                             static_cast<off_t>(offset + done));
        if (n <= 0)
            return; // the in-memory copy stays right; the file is the test's to check
        done += static_cast<size_t>(n);
    }
}

} // namespace usbsim
