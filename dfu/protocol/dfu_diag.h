// The engine's English diagnostics: every line it writes for a developer goes through
// dfu_diag, to the standard stream it names, or to a sink that captures them all.
#pragma once

enum dfu_stream
{
    DFU_STDOUT = 1,
    DFU_STDERR = 2,
};

// Formats like printf and writes to the stream, or hands the text to dfu_diag_sink.
void dfu_diag(enum dfu_stream stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// When set, receives each formatted text (whole, never cut) instead of the stream.
extern void (*dfu_diag_sink)(enum dfu_stream stream, const char *text);
