// The compatibility check's questions and warnings, answered from the fuzzer's input: each
// question takes the next bit of `answer_bits`; a text longer than its buffer is a crash.
#pragma once

#include "fw_compat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t answer_bits;

inline int answer(const char *question, int, int kind)
{
    if (kind < DFU_QUESTION_ERASE_SYSTEM || kind > DFU_QUESTION_DOWNGRADE)
        __builtin_trap();
    if (strnlen(question, ASK_MSG_SIZE) >= ASK_MSG_SIZE)
        __builtin_trap();
    int yes = answer_bits & 1;
    answer_bits = (answer_bits >> 1) | (uint32_t(yes) << 31);
    return yes;
}

inline void warning(const char *message, int)
{
    if (strnlen(message, ASK_MSG_SIZE) >= ASK_MSG_SIZE)
        __builtin_trap();
}

// Points the engine's question and warning callbacks at the two above.
inline void answer_from_input()
{
    _askUserCallBack = answer;
    _alertMessage = warning;
}

// The input's head: four bytes of answers, two of where the image ends. Afterwards `data` and
// `size` hold the image and the read-back, `split` where the image ends. False when too short.
inline bool take_answers_and_split(const uint8_t *&data, size_t &size, size_t &split)
{
    if (size < 6)
        return false;
    memcpy(&answer_bits, data, 4);
    split = (data[4] | (size_t(data[5]) << 8));
    data += 6;
    size -= 6;
    if (split > size)
        split = size;
    return true;
}
