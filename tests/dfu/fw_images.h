// Builders for images with firmware information: "_FWINFO_" blocks of system
// software and "MGWD" markers of application software.
#pragma once

#include "dfu_test_files.h"
#include "fasthash.h"
#include "fw_info.h"

#include <cstdlib>
#include <cstring>
#include <memory>

struct FwSection
{
    uint8_t type;
    uint32_t start;
    uint32_t length;
};

inline void putLe64(Bytes &b, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A byte-form version word: type, modification, major, minor from the lowest byte up.
inline uint32_t versionWord(uint8_t type, uint8_t modification, uint8_t major, uint8_t minor)
{
    return type | (modification << 8) | (major << 16) | (uint32_t(minor) << 24);
}

inline Bytes fwinfoBlock(uint32_t version, uint32_t revision, uint32_t buildTime,
                         const std::vector<FwSection> &sections, uint32_t claimedCount = ~0u)
{
    Bytes b = {'_', 'F', 'W', 'I', 'N', 'F', 'O', '_'};
    b.resize(12, 0);
    putLe16(b, 1);
    b.resize(22, 0);
    putLe32(b, version);
    putLe32(b, revision);
    putLe32(b, buildTime);
    b.resize(42, 0);
    putLe32(b, claimedCount == ~0u ? uint32_t(sections.size()) : claimedCount);
    for (const FwSection &s : sections) {
        b.push_back(s.type);
        putLe32(b, s.start);
        putLe32(b, s.length);
        b.resize(b.size() + 9, 0);
    }
    putLe64(b, fasthash64(b.data(), b.size(), 0));
    return b;
}

// Load address and size, then the 28 bytes from the magic.
inline Bytes mgwdMarker(uint32_t address, uint32_t size, uint8_t type, uint8_t modification)
{
    Bytes b;
    putLe32(b, address);
    putLe32(b, size);
    Bytes m = {'M', 'G', 'W', 'D'};
    m.resize(16, 0x11);
    putLe32(m, (uint32_t(type) << 16) | (uint32_t(modification) << 8) | 0x55);
    putLe64(m, fasthash64(m.data(), m.size(), 0));
    b.insert(b.end(), m.begin(), m.end());
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Filler that holds no magic and is not all 0xFF.
inline Bytes filler(size_t n, uint8_t seed = 3)
{
    Bytes b = pattern(n, seed);
    for (uint8_t &c : b) {
        if (c == '_' || c == 'M' || c == 0xFF)
            c = 0x20;
    }
    return b;
}

// A DfuSe erase image: one element of 0xFF at the address, with a DFU suffix.
inline Bytes eraseImage(uint32_t address, size_t size = 1024)
{
    Bytes c = dfuseContainer({{0, "ST...", {{address, Bytes(size, 0xFF)}}}});
    return withSuffix(c, 0x0483, 0xDF11, 0x011A);
}

// The bytes in a heap block of exactly their size, so that a read past the
// end is caught by the address sanitizer.
struct ExactBuffer
{
    std::unique_ptr<uint8_t, void (*)(void *)> data;
    size_t size;
    explicit ExactBuffer(const Bytes &b)
        : data(static_cast<uint8_t *>(malloc(b.empty() ? 1 : b.size())), free), size(b.size())
    {
        if (!b.empty())
            memcpy(data.get(), b.data(), b.size());
    }
    const uint8_t *get() const { return data.get(); }
};

// A device catalog entry as the engine reads it: the name with its terminating zero.
inline st_device_name catalogEntry(int id, const char *name)
{
    return {id, const_cast<char *>(name), int(strlen(name)) + 1};
}
