// Builders for DFU files used by the tests.
#pragma once

#include "dfu_file.h"

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void putLe16(Bytes &b, uint16_t v)
{
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}

inline void putLe32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((v >> (8 * i)) & 0xFF);
}

inline uint32_t dfuCrc(const Bytes &b, size_t n)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++)
        crc = crc32_byte(crc, b[i]);
    return crc;
}

// Appends a DFU suffix (with a correct CRC unless told otherwise).
inline Bytes withSuffix(Bytes b, uint16_t vendor = 0xFFFF, uint16_t product = 0xFFFF,
                        uint16_t bcdDfu = 0x0100, uint8_t length = 16, bool goodCrc = true,
                        uint16_t bcdDevice = 0xFFFF)
{
    for (int i = 16; i < length; i++)
        b.push_back(0);
    putLe16(b, bcdDevice);
    putLe16(b, product);
    putLe16(b, vendor);
    putLe16(b, bcdDfu);
    b.push_back('U');
    b.push_back('F');
    b.push_back('D');
    b.push_back(length);
    uint32_t crc = dfuCrc(b, b.size());
    putLe32(b, goodCrc ? crc : crc ^ 0x5A5A5A5A);
    return b;
}

struct DfuseElement
{
    uint32_t address;
    Bytes data;
};

struct DfuseTarget
{
    uint8_t alt;
    std::string name; // empty: not named
    std::vector<DfuseElement> elements;
};

// A DfuSe container (without suffix).
inline Bytes dfuseContainer(const std::vector<DfuseTarget> &targets)
{
    Bytes body;
    for (const DfuseTarget &t : targets) {
        Bytes tp = {'T', 'a', 'r', 'g', 'e', 't', t.alt};
        putLe32(tp, t.name.empty() ? 0 : 1);
        Bytes name(255, 0);
        for (size_t i = 0; i < t.name.size() && i < 254; i++)
            name[i] = uint8_t(t.name[i]);
        tp.insert(tp.end(), name.begin(), name.end());
        Bytes elements;
        for (const DfuseElement &e : t.elements) {
            putLe32(elements, e.address);
            putLe32(elements, uint32_t(e.data.size()));
            elements.insert(elements.end(), e.data.begin(), e.data.end());
        }
        putLe32(tp, uint32_t(elements.size()));
        putLe32(tp, uint32_t(t.elements.size()));
        body.insert(body.end(), tp.begin(), tp.end());
        body.insert(body.end(), elements.begin(), elements.end());
    }
    Bytes file = {'D', 'f', 'u', 'S', 'e', 1};
    putLe32(file, uint32_t(body.size() + 11));
    file.push_back(uint8_t(targets.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The start of an application image: stack pointer at the top of RAM, reset vector in
// flash. A boot loader starts what it finds only when this is there.
inline Bytes appVectors()
{
    return {0x00, 0x00, 0x02, 0x20, 0x99, 0x01, 0x00, 0x08};
}

inline Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

// Loads bytes into a record as the loader would, without a file.
inline int loadBytes(struct dfu_file &file, const Bytes &b, enum suffix_req s = SUFFIX_OPTIONAL,
                     enum prefix_req p = PREFIX_OPTIONAL)
{
    dfu_free_file(&file);
    file.firmware = static_cast<uint8_t *>(dfu_malloc(b.size()));
    std::copy(b.begin(), b.end(), file.firmware);
    file.total_size = int64_t(b.size());
    return dfu_parse_file_framing(&file, s, p);
}
