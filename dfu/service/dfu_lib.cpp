#include "dfu_lib.h"

#include "image_check.h"

#include "dfu_ops.h"
#include "dfu_refusal.h"
#include "dfu_select.h"
#include "dfu_verify.h"
#include "dfuse_mem.h"
#include "fw_placement.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

static std::mutex &engine_mutex()
{
    // One mutex serves all Dfu_lib objects. As a function-local static it is built on first use,
    // so it is ready even for a call made during static initialisation.
    static std::mutex m;
    return m;
}

// Held for one whole engine visit, the binding of the caller's callbacks included. The wait
// and bytes hooks are the visiting caller's alone: set for the visit, cleared after it.
class EngineEntry
{
public:
    explicit EngineEntry(const std::function<void()> &bind,
                         void (*wait_hook)(uint32_t, uint32_t) = nullptr,
                         void (*bytes_hook)(int, uint64_t, uint64_t) = nullptr)
        : lock(engine_mutex())
    {
        dfu_detach_wait_hook = wait_hook;
        dfu_stage_bytes_hook = bytes_hook;
        if (bind)
            bind();
    }
    ~EngineEntry()
    {
        dfu_detach_wait_hook = nullptr;
        dfu_stage_bytes_hook = nullptr;
    }

private:
    std::lock_guard<std::mutex> lock;
};

Dfu_lib::Dfu_lib(std::function<void()> bind_callbacks) : bind(std::move(bind_callbacks)) {}

// Runs dfu() with a vector built from the texts; getopt may reorder it.
static int run_dfu(std::vector<std::string> args, outCallBack log, progressCallBack progress)
{
    // The pointers refer to the strings of args, which is held by value and so outlives the call;
    // reordering argv moves pointers, not texts.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    // Closes the list as argv[argc] must be null; argc itself comes from args and does not count
    // it.
    argv.push_back(nullptr);
    return dfu(int(args.size()), argv.data(), log, progress);
}

int Dfu_lib::check_state(outCallBack log)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_check_state(log);
}

int Dfu_lib::device_mode(outCallBack log, int *flash_size)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_device_mode(log, flash_size);
}

int Dfu_lib::get_upload_length(outCallBack log, int *plain)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_get_upload_length(log, plain);
}

int Dfu_lib::plain_area_size()
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_plain_area_size;
}

int Dfu_lib::leave_state(outCallBack log)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_leave_state(log);
}

int Dfu_lib::system_info(outCallBack log, const st_device_name *catalog, int count,
                         struct system_app_info *info)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_read_system_info(log, catalog, count, info);
}

int Dfu_lib::check_image_file(const char *path, long long flash_size, std::string &reason)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_check_image_file(path, flash_size, reason);
}

int Dfu_lib::check_image_placement(const char *path, int raw, const char *address,
                                   long long flash_size, std::string &reason)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_image_file_placement_refusal(path, raw != 0, address, flash_size, reason);
}

int Dfu_lib::image_info(const char *path, const st_device_name *catalog, int count,
                        struct image_info *info)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return read_image_file_info(path, catalog, count, info);
}

int Dfu_lib::image_spans(const char *path, int raw, uint32_t raw_address,
                         std::vector<struct image_span> &spans, std::string &reason)
{
    EngineEntry entry(bind);
    return dfu_image_file_spans(path, raw != 0, raw_address, spans, reason);
}

std::string Dfu_lib::memory_layout()
{
    EngineEntry entry(bind);
    return dfu_last_memory_layout;
}

int Dfu_lib::check_declined()
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_check_declined;
}

unsigned Dfu_lib::detached_count()
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_detach_count;
}

int Dfu_lib::check_info(const char *path, outCallBack log, askUserCallBack ask,
                        alertMessageCallBack alert, const st_device_name *catalog, int count)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_check_info(path, log, ask, alert, catalog, count);
}

int Dfu_lib::upload(const char *path, const char *, outCallBack log, progressCallBack progress)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    int plain = 0;
    int length = dfu_get_upload_length(log, &plain);
    // A DFU 1.1 device is read from block 0 until it ends its firmware area itself.
    if (length <= 0 && plain)
        return run_dfu({"dsf", "-a", "0", "-U", path ? path : ""}, log, progress);
    // Without the size only the first segment would be read: no backup of the system software.
    if (length <= 0) {
        logCallBack = log;
        dfu_log(0, "Не удалось определить размер памяти устройства.");
        return DFU_RESULT_FAILED;
    }
    // Room for any int: a cut length would read less than the whole flash.
    char options[32];
    snprintf(options, sizeof(options), "0x%08X:%d", unsigned(DFU_FLASH_START), length);
    return run_dfu({"dsf", "-a", "0", "-s", options, "-U", path ? path : ""}, log, progress);
}

int Dfu_lib::download(const char *path, const char *address, int raw, outCallBack log,
                      progressCallBack progress)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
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
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_verify_result() == DFU_VERIFY_MISMATCH ? dfu_verify_text() : "";
}

const char *Dfu_lib::refusal_text()
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_refusal_text();
}

int Dfu_lib::check_transfer(const char *path, const char *address, int raw, outCallBack log,
                            std::string &reason)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_check_transfer(path, address, raw, log, reason);
}

int Dfu_lib::image_identity(const char *path, uint16_t *vendor, uint16_t *product)
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_image_identity(path, vendor, product);
}

const char *Dfu_lib::busy_text()
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_busy_text();
}

const char *Dfu_lib::failure_text()
{
    EngineEntry entry(bind, wait_hook, bytes_hook);
    return dfu_cause_text();
}
