// The service layer's log channel: every message for the caller goes through
// the installed callback, formatted into one shared buffer.
#pragma once

// Receives a message and 1 for progress or information, 0 for a failure.
typedef void (*outCallBack)(const char *msg, int success);

// Installed by each engine entry before it logs anything; may be null.
extern outCallBack logCallBack;

// Formats into the shared 1024-byte buffer (longer text is cut) and passes it on.
void dfu_log(int success, const char *format, ...) __attribute__((format(printf, 2, 3)));
// "Internal error #<number>" with success 0, from a buffer of its own.
void dfu_log_internal_error(int number);
