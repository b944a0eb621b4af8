// The engine's facade: what the program asks of the DFU engine. Every
// operation is a complete visit to the device and blocks until it is done.
#pragma once

#include "dfu_codes.h"
#include "dfu_file.h"
#include "dfu_service_log.h"
#include "dfu_stage_bytes.h"
#include "fw_compat.h"
#include "fw_info.h"
#include "fw_placement.h"

#include <functional>
#include <string>
#include <vector>

// The engine keeps its state in process-wide variables: every entry below holds one
// process-wide lock for its whole visit, so whoever calls, only one thread is inside.
class Dfu_lib
{
public:
    // `bind` runs under the lock before each entry: the place to point the caller's
    // process-wide callback trampolines at itself, so no other caller can rebind them while
    // the engine calls them.
    explicit Dfu_lib(std::function<void()> bind = {});

    // Allowed devices in DFU mode: DFU_PRESENCE_NONE, _ONE or _SEVERAL (dfu_codes.h).
    int check_state(outCallBack log);
    // DFU_MODE_NONE, DFU_MODE_BOOTLOADER (flash_size gets its memory size, 0 when unknown),
    // DFU_MODE_APPLICATION (running it with a run-time DFU interface), DFU_MODE_SEVERAL.
    // Nothing is opened.
    int device_mode(outCallBack log, int *flash_size = nullptr);
    // Bytes of the device's memory; 0 when it cannot be determined. plain (when given): 1 for
    // a DFU 1.1 boot loader without the DfuSe extensions, which names no memory size.
    int get_upload_length(outCallBack log, int *plain = nullptr);
    // The size of such a device's firmware area, as the last check_info read it; 0 when none.
    int plain_area_size();
    // Makes the device start its application: DFU_LEAVE_DONE it left and stayed away,
    // DFU_LEAVE_ALREADY_APP it already runs it (nothing sent), DFU_LEAVE_FAILED (last_failure()
    // tells a boot loader that came back).
    int leave_state(outCallBack log);
    // Why the last operation failed, where it has a name (DFU_FAILURE_..., dfu_codes.h).
    int last_failure() const;
    // Checks the image against the device's current system software,
    // asking and warning through ask and alert. DFU_CHECK_GO_ON or DFU_CHECK_STOP.
    int check_info(const char *path, outCallBack log, askUserCallBack ask,
                   alertMessageCallBack alert, const st_device_name *catalog, int count);
    // The system software's information block on a device in its boot loader, read as
    // check_info reads it; a device that runs its application is left alone.
    // DFU_SYSTEM_INFO_... (dfu_codes.h); info's name is owned (clear_app_info_data).
    int system_info(outCallBack log, const st_device_name *catalog, int count,
                    struct system_app_info *info);
    // Reads the whole flash from 0x08000000 into a new file (a DFU 1.1 device without the
    // DfuSe extensions: its whole firmware area); DFU_RESULT_OK on success.
    int upload(const char *path, const char *unused, outCallBack log, progressCallBack progress);
    // Writes a DFU/DfuSe file (raw 0), or a raw image at the DfuSe address
    // text (raw not 0), then reads it back and compares. DFU_RESULT_OK on success;
    // DFU_RESULT_VERIFY_FAILED the read-back differs (verify_text() says where);
    // DFU_RESULT_DEVICE_LOST the device left the bus during the write; any other value
    // another failure.
    // A file that is damaged or holds nothing for the device is refused before
    // any request is sent.
    int download(const char *path, const char *address, int raw, outCallBack log,
                 progressCallBack progress);
    // The Russian line of the last failed read-back check, "" when there was none.
    const char *verify_text();
    // The Russian reason of the last write refused before anything was erased or written
    // (last_failure() DFU_FAILURE_REFUSED), "" when there was none.
    const char *refusal_text();
    // Whether the image can be written to the device attached in its boot loader, judged from
    // the file and the device's descriptors without a request to its DFU interface (see
    // download for path, address and raw): DFU_TRANSFER_FITS, _REFUSED (with the Russian
    // reason) or _UNKNOWN (no single device in its boot loader: the write decides).
    int check_transfer(const char *path, const char *address, int raw, outCallBack log,
                       std::string &reason);
    // The vendor and product the file's DFU suffix names (0xFFFF: any, also without a
    // suffix); 0, or -1 when the file cannot be read.
    int image_identity(const char *path, uint16_t *vendor, uint16_t *product);
    // The Russian line of DFU_FAILURE_DEVICE_STUCK: which operation took too long.
    const char *busy_text();
    // Why the last operation failed where the engine kept the cause (DFU_FAILURE_TRANSFER, and
    // a size query or a check that could not read the device): "Причина: ...", naming the step,
    // the request and the error in Russian; "" when none was kept.
    const char *failure_text();
    // dfu_check_image_file (image_check.h), under the engine's lock: the file loader shares
    // process-wide state with the transfers.
    int check_image_file(const char *path, long long flash_size, std::string &reason);
    // dfu_image_file_placement_refusal (fw_placement.h), under the engine's lock: where the
    // image would be written (raw: at the address of the option text) against the flash and
    // against what its information block says it is. 0 fits; non-zero with reason.
    int check_image_placement(const char *path, int raw, const char *address, long long flash_size,
                              std::string &reason);
    // dfu_image_file_spans (fw_placement.h), under the engine's lock as well.
    int image_spans(const char *path, int raw, uint32_t raw_address,
                    std::vector<struct image_span> &spans, std::string &reason);
    // The memory layout (the DfuSe layout text of alternate setting 0) of the device that the
    // last size query or read of the whole flash found; "" when none was found or it names
    // none (a DFU 1.1 device).
    std::string memory_layout();
    // read_image_file_info (fw_compat.h), under the engine's lock for the same reason.
    int image_info(const char *path, const st_device_name *catalog, int count,
                   struct image_info *info);
    // 1 when the last check_info stopped because the user answered "no".
    int check_declined();
    // Run-time devices detached into their boot loader by this process so far.
    unsigned detached_count();
    // Told during this caller's visits while the wait after a detach lasts: what is left of it
    // and its whole length in milliseconds, then (0, 0) at its end. Called on the visiting
    // thread.
    void set_detach_wait_hook(void (*hook)(uint32_t left_ms, uint32_t limit_ms))
    {
        wait_hook = hook;
    }

    // Told during this caller's visits the bytes done of each stage of a transfer (dfu_stage,
    // dfu_stage_bytes.h) and its total. Called on the visiting thread.
    void set_stage_bytes_hook(void (*hook)(int stage, uint64_t done, uint64_t total))
    {
        bytes_hook = hook;
    }

private:
    std::function<void()> bind;
    void (*wait_hook)(uint32_t, uint32_t) = nullptr;
    void (*bytes_hook)(int, uint64_t, uint64_t) = nullptr;
};
