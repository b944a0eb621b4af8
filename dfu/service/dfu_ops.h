// The engine operations: each one a complete visit to the device, from the
// libusb context to its release.
#pragma once

#include "dfu_codes.h"
#include "dfu_file.h"
#include "dfu_service_log.h"
#include "fw_compat.h"

#include <atomic>
#include <string>

struct dfu_if;

// Bytes of memory that alternate setting 0 describes; 0 when unknown. plain (when given): 1
// when the device is a DFU 1.1 boot loader without the DfuSe extensions (no memory layout), 0
// otherwise.
int dfu_get_upload_length(outCallBack log, int *plain = nullptr);
// The layout text of alternate setting 0 that the last dfu_get_upload_length found ("" for
// none): where the pages of the flash begin and end.
extern std::string dfu_last_memory_layout;
// The size of a DFU 1.1 device's firmware area as the last dfu_check_info read it (the device
// ends its upload there); 0 when that check read none.
extern int dfu_plain_area_size;
// Reads the device's flash back and checks the image against it, asking the
// user where something does not fit. DFU_CHECK_GO_ON or DFU_CHECK_STOP.
int dfu_check_info(const char *image_path, outCallBack log, askUserCallBack ask,
                   alertMessageCallBack alert, const struct st_device_name *catalog, int count);
// Makes the boot loader start the system software at 0x08000000 and watches for it to come
// back: DFU_LEAVE_DONE when it stayed away, DFU_LEAVE_ALREADY_APP when the device already
// runs its application (nothing is sent), DFU_LEAVE_FAILED when it could not be asked, came
// back as a boot loader, or holds no whole system software to start (its flash is read first;
// then nothing is sent).
int dfu_leave_state(outCallBack log);
// How long the leave watches at most for a boot loader that restarts (tests shorten it), and
// how long the old enumeration may still be seen. The watch ends at once when the application
// is seen: its run-time identity on USB, or dfu_leave_app_seen.
extern unsigned int dfu_leave_watch_ms;
extern unsigned int dfu_leave_settle_ms;
// Set from any thread by a caller that sees the device's application elsewhere (it came up on
// the network) during a leave; cleared by the caller before the leave.
extern std::atomic<bool> dfu_leave_app_seen;

// Why the last operation failed (DFU_FAILURE_..., dfu_codes.h).
int dfu_last_failure();
extern const char *const leave_failed_text;   // "Устройство не запустило системное ПО ..."
extern const char *const read_protected_text; // "Память устройства защищена от чтения."
// Why the leave was not asked (DFU_FAILURE_NO_SYSTEM, DFU_FAILURE_SYSTEM_INCOMPLETE).
extern const char *const leave_no_system_text;
extern const char *const leave_incomplete_text;
// The Russian line for DFU_FAILURE_DEVICE_STUCK: which operation, and how long it may take.
const char *dfu_busy_text(void);
// The Russian line of why the last operation failed, where the engine kept it (dfu_cause.h):
// "Причина: <step and place>: <what went wrong>."; "" when it kept none.
const char *dfu_cause_text(void);
// The one allowed device without opening it (DFU_MODE_..., dfu_codes.h); in DFU mode
// flash_size, when given, gets the size of its memory, 0 when unknown.
int dfu_device_mode(outCallBack log, int *flash_size);
// The information block of the system software on a device in its boot loader, read back as
// the compatibility check reads it (DFU_SYSTEM_INFO_..., dfu_codes.h). A device that runs its
// application is not detached: DFU_SYSTEM_INFO_NOT_DFU. info is filled on DFU_SYSTEM_INFO_READ;
// its name is owned (clear_app_info_data releases it).
int dfu_read_system_info(outCallBack log, const struct st_device_name *catalog, int count,
                         struct system_app_info *info);
// A transfer in command-line form: "-a" alternate setting, "-s" DfuSe options,
// "-D" file to write, "-U" file to read into. 0 done, 1 failed, 2 several devices,
// 3 the read-back differs from the image (dfu_verify_text() says where),
// 4 the device left the bus during the write (it is half written): DFU_RESULT_..., dfu_codes.h.
// A write that is refused before anything is erased or written (a damaged file, a file the
// device cannot take, an element or address outside its memory) gives 1 with
// dfu_last_failure() DFU_FAILURE_REFUSED and the reason in dfu_refusal_text() (dfu_refusal.h).
int dfu(int argc, char **argv, outCallBack log, progressCallBack progress);
// Whether the image can be written to the one device attached in its boot loader, from the
// file and the device's descriptors alone (nothing is sent to its DFU interface): its identity
// against the file's suffix, DfuSe or plain DFU against the file's kind; raw with an address:
// a raw image at that address. DFU_TRANSFER_... (dfu_codes.h); the reason when refused.
int dfu_check_transfer(const char *path, const char *address, int raw, outCallBack log,
                       std::string &reason);

// Sum of the segment sizes of the interface's memory layout, or 0.
int dfuse_get_upload_length(struct dfu_if *dif);
// The read-back from 0x08000000 followed by the compatibility check.
int dfuse_upload_and_check(struct dfu_if *dif, int xfer_size, const char *image_path,
                           const struct st_device_name *catalog, int count);
