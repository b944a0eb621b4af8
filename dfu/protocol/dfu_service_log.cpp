#include "dfu_service_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

outCallBack logCallBack = nullptr;

// Room for a few lines of Russian text (two bytes a letter).
static char call_back_msg[1024];
// Set only while the callback has a line; the engine is entered by one thread at a time.
static int line_kind = DFU_LINE_DIAGNOSTIC;

static void pass_on(int line, int success, const char *format, va_list args)
{
    memset(call_back_msg, 0, sizeof(call_back_msg));
    vsnprintf(call_back_msg, sizeof(call_back_msg), format, args);
    if (!logCallBack)
        return;
    line_kind = line;
    logCallBack(call_back_msg, success);
    line_kind = DFU_LINE_DIAGNOSTIC;
}

void dfu_log(int success, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    pass_on(DFU_LINE_DIAGNOSTIC, success, format, args);
    va_end(args);
}

void dfu_log_as(int line, int success, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    pass_on(line, success, format, args);
    va_end(args);
}

int dfu_log_line_kind(void)
{
    return line_kind;
}

void dfu_log_internal_error(int number)
{
    char text[64];
    snprintf(text, sizeof(text), "Internal error #%d", number);
    if (logCallBack)
        logCallBack(text, 0);
}
