#include "dfu_service_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

outCallBack logCallBack = nullptr;

// Room for a few lines of Russian text (two bytes a letter).
static char call_back_msg[1024];

void dfu_log(int success, const char *format, ...)
{
    memset(call_back_msg, 0, sizeof(call_back_msg));
    va_list args;
    va_start(args, format);
    vsnprintf(call_back_msg, sizeof(call_back_msg), format, args);
    va_end(args);
    if (logCallBack)
        logCallBack(call_back_msg, success);
}

void dfu_log_internal_error(int number)
{
    char text[64];
    snprintf(text, sizeof(text), "Internal error #%d", number);
    if (logCallBack)
        logCallBack(text, 0);
}
