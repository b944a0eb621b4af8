// What the service layer's answers mean: the presence and mode of the device, the outcome of
// the leave, of a transfer and of the compatibility check, and the failures with a name.
// The functions return them as int (the plain interface); callers compare against these.
#pragma once

// dfu_check_state, Dfu_lib::check_state: allowed devices in DFU mode.
enum dfu_presence
{
    DFU_PRESENCE_NONE = 0,
    DFU_PRESENCE_ONE = 1,
    DFU_PRESENCE_SEVERAL = 2,
};

// dfu_device_mode, Dfu_lib::device_mode: the one allowed device, found without opening it.
enum dfu_mode
{
    DFU_MODE_NONE = 0,
    DFU_MODE_BOOTLOADER = 1,  // in DFU mode
    DFU_MODE_APPLICATION = 2, // runs its application, with a run-time DFU interface
    DFU_MODE_SEVERAL = 3,     // more than one device
};

// dfu_leave_state, Dfu_lib::leave_state.
enum dfu_leave
{
    DFU_LEAVE_FAILED = 0,      // not asked, or back as a boot loader (dfu_last_failure says)
    DFU_LEAVE_DONE = 1,        // it left and stayed away
    DFU_LEAVE_ALREADY_APP = 2, // it runs its application already: nothing was sent
};

// dfu_check_info, Dfu_lib::check_info.
enum dfu_check
{
    DFU_CHECK_STOP = 0, // a "no", a warning or a failure
    DFU_CHECK_GO_ON = 1,
};

// dfu_read_system_info, Dfu_lib::system_info: the device's own information block.
enum dfu_system_info
{
    DFU_SYSTEM_INFO_READ = 0,    // found and sound
    DFU_SYSTEM_INFO_BLANK = 1,   // the flash at 0x08000000 is erased
    DFU_SYSTEM_INFO_MISSING = 2, // no sound block in what was read
    DFU_SYSTEM_INFO_NOT_DFU = 3, // the device runs its application: nothing opened
    DFU_SYSTEM_INFO_FAILED = 4,  // no device, several, or the read failed
    // The start of the flash (the vector table) erased, data after it: a write of system
    // software was broken off, or the system software is missing.
    DFU_SYSTEM_INFO_INCOMPLETE = 5,
};

// dfu, Dfu_lib::download and Dfu_lib::upload.
enum
{
    DFU_RESULT_OK = 0,
    DFU_RESULT_FAILED = 1,
    DFU_RESULT_SEVERAL_DEVICES = 2,
    DFU_RESULT_VERIFY_FAILED = 3, // the read-back differs from the image
    DFU_RESULT_DEVICE_LOST = 4,   // the device left the bus during the write: half written
};

// dfu_last_failure, Dfu_lib::last_failure: why the last operation failed, where the user must
// hear it in so many words.
enum
{
    DFU_FAILURE_NONE = 0,
    DFU_FAILURE_NOT_STARTED = 1,    // the leave: no software started, the boot loader is back
    DFU_FAILURE_READ_PROTECTED = 2, // the device refused with errVENDOR (read protection)
    DFU_FAILURE_REFUSED = 3,        // the write was refused before anything was erased or
                                    // written; Dfu_lib::refusal_text() says why
    // The leave was not asked: the flash holds no system software to start (blank), or one
    // whose write was broken off (its start erased, data after it).
    DFU_FAILURE_NO_SYSTEM = 4,
    DFU_FAILURE_SYSTEM_INCOMPLETE = 5,
    // The device left the bus while its memory was read for the compatibility check, or
    // while a write was read back (everything was written, but not checked).
    DFU_FAILURE_LOST_DURING_CHECK = 6,
    DFU_FAILURE_LOST_DURING_VERIFY = 7,
    // The memory could not be read for the compatibility check (not a "no", not a misfit).
    DFU_FAILURE_CHECK_READ = 8,
    // The device stayed busy longer than the operation may take (dfu_busy_text() says which).
    DFU_FAILURE_DEVICE_STUCK = 9,
    // The device left the bus while the leave read its flash: nothing was asked of it.
    DFU_FAILURE_LOST_DURING_LEAVE = 10,
    // A transfer failed for a reason the engine kept where it happened (a request, the
    // device's error, the file of a copy): Dfu_lib::failure_text() says which, and where.
    DFU_FAILURE_TRANSFER = 11,
    // The device left the bus while its memory was read into a file: no copy was made.
    DFU_FAILURE_LOST_DURING_READ = 12,
};

// dfu_check_transfer, Dfu_lib::check_transfer: whether an image can be written to the device
// that is attached, judged from the file and the device's descriptors alone.
enum dfu_transfer_check
{
    DFU_TRANSFER_FITS = 0,
    DFU_TRANSFER_REFUSED = 1, // the reason says why
    DFU_TRANSFER_UNKNOWN = 2, // no single device in its boot loader, or the file cannot be read:
                              // the write itself decides
};
