// Device memory: segments parsed from DfuSe layout strings, byte regions that behave like
// flash (erase to 0xFF, program only erased bytes), the main region optionally in a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

struct Segment
{
    uint32_t start = 0;
    uint32_t end = 0; // inclusive
    uint32_t pageSize = 0;
    bool readable = false;
    bool erasable = false;
    bool writable = false;
};

// "@Name/0xADDR/N*SIZE[BKM]t,.../0xADDR/..." -> segments; empty when nothing can be read.
std::vector<Segment> parseLayout(const std::string &text);

class Memory
{
public:
    Memory() = default;
    ~Memory();
    Memory(const Memory &) = delete;
    Memory &operator=(const Memory &) = delete;

    // Adds a byte region covering [start, start + size), filled with 0xFF. The first region
    // added with a file keeps its bytes in that file (created, or padded with 0xFF).
    // Returns false with a message when the file cannot be used.
    bool addRegion(uint32_t start, uint32_t size, const std::string &file, std::string *error);

    bool covered(uint32_t address, uint64_t length) const;
    std::vector<uint8_t> read(uint32_t address, size_t length) const; // 0xFF where uncovered
    bool allErased(uint32_t address, size_t length) const;
    void fill(uint32_t address, size_t length, uint8_t value);
    void write(uint32_t address, const uint8_t *bytes, size_t length);

private:
    struct Region
    {
        uint32_t start = 0;
        std::vector<uint8_t> bytes;
        int fd = -1;
    };
    Region *find(uint32_t address);
    const Region *find(uint32_t address) const;
    void store(Region &region, size_t offset, size_t length);
    std::vector<Region> regions_;
};

// Segments of one alternate setting and the questions the device asks of them.
struct Layout
{
    std::vector<Segment> segments;

    const Segment *find(uint32_t address) const;
    // Every byte of [address, address + length) lies in segments that have the right.
    bool all(uint32_t address, uint64_t length, bool Segment::*right) const;
    // Ranges [start, end] of consecutive segments, for building memory regions.
    std::vector<std::pair<uint32_t, uint32_t>> spans() const;
};

} // namespace usbsim
