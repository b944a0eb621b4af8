// The service layer's log channel: every message for the caller goes through
// the installed callback, formatted into one shared buffer.
#pragma once

// Receives a message and 1 for progress or information, 0 for a failure.
typedef void (*outCallBack)(const char *msg, int success);

// Installed by each engine entry before it logs anything; may be null.
extern outCallBack logCallBack;

// What a line of the channel is, for a caller that sorts them: asked with dfu_log_line_kind()
// while the callback has the line.
enum dfu_log_line
{
    DFU_LINE_DIAGNOSTIC = 0,     // the engine's account of its work: the diagnostic log
    DFU_LINE_NOTICE = 1,         // something the user must know: the operation log
    DFU_LINE_VERIFY_STARTED = 2, // the written image is being read back now
};

// Formats into the shared 1024-byte buffer (longer text is cut) and passes it on.
void dfu_log(int success, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same for a line of another kind (dfu_log_line).
void dfu_log_as(int line, int success, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The kind of the line the callback is being given; DFU_LINE_DIAGNOSTIC outside a callback.
int dfu_log_line_kind(void);
// "Internal error #<number>" with success 0, from a buffer of its own.
void dfu_log_internal_error(int number);
