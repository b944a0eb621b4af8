// The engine operations: each one a complete visit to the device, from the
// libusb context to its release.
#pragma once

#include "dfu_file.h"
#include "dfu_service_log.h"
#include "fw_compat.h"

struct dfu_if;

// Bytes of memory that alternate setting 0 describes; 0 when unknown.
int dfu_get_upload_length(outCallBack log);
// Reads the device's flash back and checks the image against it, asking the
// user where something does not fit. 1 go on, 0 stop.
int dfu_check_info(const char *image_path, outCallBack log, askUserCallBack ask,
                   alertMessageCallBack alert, const struct st_device_name *catalog, int count);
// Makes the boot loader start the application; 1 when the request was sent, 2 when the device
// already runs its application (nothing is sent), 0 on failure.
int dfu_leave_state(outCallBack log);
// The one allowed device without opening it: 0 none, 1 in DFU mode (flash_size, when given,
// gets the size of its memory, 0 when unknown), 2 its application with a run-time DFU
// interface, 3 several devices.
int dfu_device_mode(outCallBack log, int *flash_size);
// A transfer in command-line form: "-a" alternate setting, "-s" DfuSe options,
// "-D" file to write, "-U" file to read into. 0 done, 1 failed, 2 several devices,
// 3 the read-back differs from the image (dfu_verify_text() says where),
// 4 the device left the bus during the write (it is half written).
enum
{
    DFU_RESULT_VERIFY_FAILED = 3,
    DFU_RESULT_DEVICE_LOST = 4,
};
int dfu(int argc, char **argv, outCallBack log, progressCallBack progress);

// Sum of the segment sizes of the interface's memory layout, or 0.
int dfuse_get_upload_length(struct dfu_if *dif);
// The read-back from 0x08000000 followed by the compatibility check.
int dfuse_upload_and_check(struct dfu_if *dif, int xfer_size, const char *image_path,
                           const struct st_device_name *catalog, int count);
