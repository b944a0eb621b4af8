// The engine's facade: what the program asks of the DFU engine. Every
// operation is a complete visit to the device and blocks until it is done.
#pragma once

#include "dfu_file.h"
#include "dfu_service_log.h"
#include "fw_compat.h"
#include "fw_info.h"

class Dfu_lib
{
public:
    // 0 no allowed device in DFU mode, 1 exactly one, 2 more.
    int check_state(outCallBack log);
    // Bytes of the device's memory; 0 when it cannot be determined.
    int get_upload_length(outCallBack log);
    // Makes the device start its application; the outcome is not reported.
    void leave_state(outCallBack log);
    // Why the last operation failed, where it has a name (DFU_FAILURE_..., dfu_ops.h).
    int last_failure() const;
    // Checks the image against the device's current system software,
    // asking and warning through ask and alert. 1 go on, 0 stop.
    int check_info(const char *path, outCallBack log, askUserCallBack ask,
                   alertMessageCallBack alert, const st_device_name *catalog, int count);
    // Reads the whole flash from 0x08000000 into a new file; 0 on success.
    int upload(const char *path, const char *unused, outCallBack log, progressCallBack progress);
    // Writes a DFU/DfuSe file (raw 0), or a raw image at the DfuSe address
    // text (raw not 0), then reads it back and compares. 0 on success; 3 the
    // read-back differs (verify_text() says where); 4 the device left the bus
    // during the write; any other value another failure.
    // A file that is damaged or holds nothing for the device is refused before
    // any request is sent.
    int download(const char *path, const char *address, int raw, outCallBack log,
                 progressCallBack progress);
    // The Russian line of the last failed read-back check, "" when there was none.
    const char *verify_text();
};
