/*
 * Computes a seeded 64-bit hash of a byte buffer, assembling each word low byte first so that the
 * result does not depend on the host's byte order.
 */
#include "fasthash.h"

static inline uint64_t mix(uint64_t h)
{
    h ^= h >> 23;
    h *= 0x2127599bf4325c37ULL;
    h ^= h >> 47;
    return h;
}

uint64_t fasthash64(const void *buf, size_t len, uint64_t seed)
{
    const uint64_t m = 0x880355f21e6d1965ULL;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint64_t h = seed ^ (uint64_t(len) * m);

    size_t words = len / 8;
    for (size_t i = 0; i < words; i++, p += 8) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; b--)
            w = (w << 8) | p[b];
        h ^= mix(w);
        h *= m;
    }
    // With len 13, one full word is hashed above and 5 bytes remain, padded with zeros.
    size_t rest = len & 7;
    if (rest) {
        uint64_t w = 0;
        for (size_t b = rest; b-- > 0;)
            w = (w << 8) | p[b];
        h ^= mix(w);
        h *= m;
    }
    return mix(h);
}
