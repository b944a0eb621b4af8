/*
 * Formats printf-style diagnostics and passes them straight to stdout or stderr or, once a sink is
 * installed, to that sink as one finished string.
 */
#include "dfu_diag.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void (*dfu_diag_sink)(enum dfu_stream stream, const char *text) = nullptr;

void dfu_diag(enum dfu_stream stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (!dfu_diag_sink) {
        vfprintf(stream == DFU_STDERR ? stderr : stdout, format, args);
        va_end(args);
        return;
    }
    va_list again;
    // The first vsnprintf uses up args, so formatting again into a longer buffer needs its own
    // copy.
    va_copy(again, args);
    char text[512];
    const int length = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (length >= 0 && size_t(length) < sizeof(text)) {
        dfu_diag_sink(stream, text);
    } else if (length >= 0) {
        std::vector<char> longer(size_t(length) + 1);
        vsnprintf(longer.data(), longer.size(), format, again);
        dfu_diag_sink(stream, longer.data());
    }
    va_end(again);
}
