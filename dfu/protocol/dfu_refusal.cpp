#include "dfu_refusal.h"

#include "dfu_service_log.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Room for a reason that names several targets; the log channel's own buffer would cut it.
static char refusal_text[1024];

// A text cut at `length` bytes ends before a UTF-8 character that did not fit whole.
static void cut_at_character(char *text, size_t length)
{
    size_t start = length;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        start--;
    if (start == 0)
        return;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (start - 1 + needed > length)
        text[start - 1] = 0;
}

void dfu_refusal_clear(void)
{
    refusal_text[0] = 0;
}

void dfu_refuse(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(refusal_text, sizeof(refusal_text), format, args);
    va_end(args);
    if (n >= int(sizeof(refusal_text)))
        cut_at_character(refusal_text, sizeof(refusal_text) - 1);
    if (logCallBack)
        logCallBack(refusal_text, 0);
}

const char *dfu_refusal_text(void)
{
    return refusal_text;
}
