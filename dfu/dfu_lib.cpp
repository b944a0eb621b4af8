#include "dfu_lib.h"

#include "dfu_ops.h"
#include "dfu_select.h"
#include "dfu_verify.h"

#include <cstdio>
#include <string>
#include <vector>

// Runs dfu() with a vector built from the texts; getopt may reorder it.
static int run_dfu(std::vector<std::string> args, outCallBack log, progressCallBack progress)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return dfu(int(args.size()), argv.data(), log, progress);
}

int Dfu_lib::check_state(outCallBack log)
{
    return dfu_check_state(log);
}

int Dfu_lib::get_upload_length(outCallBack log)
{
    return dfu_get_upload_length(log);
}

void Dfu_lib::leave_state(outCallBack log)
{
    dfu_leave_state(log);
}

int Dfu_lib::check_info(const char *path, outCallBack log, askUserCallBack ask,
                        alertMessageCallBack alert, const st_device_name *catalog, int count)
{
    return dfu_check_info(path, log, ask, alert, catalog, count);
}

int Dfu_lib::upload(const char *path, const char *, outCallBack log, progressCallBack progress)
{
    int length = dfu_get_upload_length(log);
    // Without the size only the first segment would be read: no backup of the system software.
    if (length <= 0) {
        logCallBack = log;
        dfu_log(0, "Не удалось определить размер памяти устройства.");
        return 1;
    }
    // Room for any int: a cut length would read less than the whole flash.
    char options[32];
    snprintf(options, sizeof(options), "0x08000000:%d", length);
    return run_dfu({"dsf", "-a", "0", "-s", options, "-U", path ? path : ""}, log, progress);
}

int Dfu_lib::download(const char *path, const char *address, int raw, outCallBack log,
                      progressCallBack progress)
{
    if (!raw)
        return run_dfu({"dsf", "-a", "0", "-D", path ? path : ""}, log, progress);
    char options[64];
    snprintf(options, sizeof(options), "%s", address ? address : "");
    return run_dfu({"dsf", "-a", "0", "-s", options, "-D", path ? path : ""}, log, progress);
}

int Dfu_lib::last_failure() const
{
    return dfu_last_failure();
}

const char *Dfu_lib::verify_text()
{
    return dfu_verify_result() == DFU_VERIFY_MISMATCH ? dfu_verify_text() : "";
}
