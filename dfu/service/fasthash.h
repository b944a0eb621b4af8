// fasthash64, the published fast-hash function (64-bit variant). Used as the
// damage check of firmware information blocks, with seed 0.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t fasthash64(const void *buf, size_t len, uint64_t seed);
