#include "dfu_ops.h"
#include "dfu_ops_shared.h"

#include "dfu.h"
#include "dfu_allow_list.h"
#include "dfu_cause.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfu_seen.h"
#include "dfu_select.h"
#include "dfu_stage_bytes.h"
#include "dfuse.h"
#include "dfuse_mem.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

const char *const dfu_no_device_text = "Нет доступных устройств, запущенных в режиме обновления.";
const char *const leave_failed_text =
    "Устройство не запустило системное ПО и вернулось в режим обновления.";
const char *const read_protected_text = "Память устройства защищена от чтения.";
const char *const leave_no_system_text =
    "Запуск не выполнен: в устройстве нет системного ПО (память пуста). Устройство осталось в "
    "режиме обновления ПО: установите системное ПО.";
const char *const leave_incomplete_text =
    "Запуск не выполнен: системное ПО в устройстве записано не полностью (начало образа не "
    "записано, запись была прервана). Устройство осталось в режиме обновления ПО: повторите "
    "установку системного ПО.";

void dfu_sleep_real_ms(unsigned int ms)
{
    struct timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int dfu_failure_code = DFU_FAILURE_NONE;

const char *dfu_busy_text(void)
{
    static char text[400];
    static const char *const names[] = {"выполнение команды", "стирание сектора памяти",
                                        "стирание всей памяти", "запись блока данных",
                                        "обработку записанных данных"};
    const int op = dfu_stuck_operation;
    const char *name = op >= 0 && op < int(sizeof(names) / sizeof(names[0])) ? names[op] : names[0];
    if (dfu_stuck_limit_ms)
        snprintf(text, sizeof(text),
                 "Устройство не завершило %s за %u с, дольше, чем допускает его память: "
                 "операция прервана. Отключите устройство, снова переведите его в режим "
                 "обновления ПО и повторите.",
                 name, unsigned((dfu_stuck_limit_ms + 999) / 1000));
    else
        snprintf(text, sizeof(text),
                 "Устройство всё время сообщает о занятости (%s): операция прервана. Отключите "
                 "устройство, снова переведите его в режим обновления ПО и повторите.",
                 name);
    return text;
}

void dfu_note_stuck_failure(void)
{
    if (dfu_stuck_operation >= 0)
        dfu_failure_code = DFU_FAILURE_DEVICE_STUCK;
}

int dfu_last_failure()
{
    return dfu_failure_code;
}

// A read-protected STM32 refuses reads, erases and writes with errVENDOR: the user must hear
// that, not that a transfer failed.
void dfu_note_protection(struct dfu_if *dif)
{
    struct dfu_status status;
    if (!dif || !dif->usb_handle || dfu_get_status(dif, &status) != 6 ||
        status.bStatus != DFU_STATUS_errVENDOR)
        return;
    dfu_failure_code = DFU_FAILURE_READ_PROTECTED;
    dfu_log(0, "%s", read_protected_text);
}

// Context, probe, exactly one interface, prepared and with its transfer size.
// 1 ready; 0 after everything has been released and the failure logged. With dfu_mode_only,
// a device that runs its application is left alone (not detached): 0, nothing logged.
static int open_operation(libusb_context **context, int init_error, int many_error,
                          unsigned int *transfer_size, bool dfu_mode_only = false)
{
    match_iface_alt_index = 0;
    *context = nullptr;
    if (libusb_init(context)) {
        *context = nullptr;
        close_dfu(nullptr);
        dfu_log_internal_error(init_error);
        return 0;
    }
    probe_vid_pid_devices(*context);
    if (!dfu_root) {
        close_dfu(*context);
        dfu_log(0, "%s", dfu_no_device_text);
        return 0;
    }
    if (dfu_root->next) {
        close_dfu(*context);
        dfu_log_internal_error(many_error);
        return 0;
    }
    if (dfu_mode_only && !(dfu_root->flags & IF_DFU_MODE)) {
        close_dfu(*context);
        return 0;
    }
    if (!init_dfu_root(*context))
        return 0;
    if (!set_transfer_size(transfer_size)) {
        close_dfu(*context);
        return 0;
    }
    return 1;
}

int dfuse_get_upload_length(struct dfu_if *dif)
{
    struct mem_segment *layout = parse_memory_layout(dif ? dif->alt_setting_name : nullptr);
    int64_t total = 0;
    for (struct mem_segment *s = layout; s; s = s->next)
        total += int64_t(s->end) - s->start + 1;
    free_segment_list(layout);
    return total > INT_MAX ? INT_MAX : int(total);
}

// A DFU 1.1 boot loader without the DfuSe extensions: no memory layout, no DfuSe version. Its
// firmware area is read and written from block 0 on, with no addresses and no commands.
static bool plain_dfu(struct dfu_if *dif)
{
    return dif && dif->func_desc.bcdDFUVersion != 0x011A && dfuse_get_upload_length(dif) == 0;
}

int dfu_plain_area_size = 0;
std::string dfu_last_memory_layout;

int dfu_get_upload_length(outCallBack log, int *plain)
{
    logCallBack = log;
    dfu_cause_clear();
    if (plain)
        *plain = 0;
    libusb_context *context;
    unsigned int transfer_size = 2; // no data moves
    dfu_last_memory_layout.clear();
    if (!open_operation(&context, 1565, 1578, &transfer_size))
        return 0;
    int length = dfuse_get_upload_length(dfu_root);
    if (dfu_root && dfu_root->alt_setting_name)
        dfu_last_memory_layout = dfu_root->alt_setting_name;
    if (plain)
        *plain = plain_dfu(dfu_root) ? 1 : 0;
    close_dfu(context);
    return length;
}

static int read_system_area(struct dfu_if *dif, int xfer_size, uint8_t **data, int64_t *received,
                            bool note_protection);
// The read is that of the check before a write: its bytes are told as that stage's.
static bool reading_for_check = false;

bool dfu_confirm_lost(struct dfu_if *dif)
{
    // Broken transfers come first when a device falls off; once the hub has noticed, the
    // device is gone. Ask again, a little later each time, to tell the two apart.
    for (int tries = 0; !dfu_device_lost && dfu_bus_error && tries < 3; tries++) {
        dfu_sleep_real_ms(200);
        struct dfu_status status;
        if (dfu_get_status(dif, &status) >= 0)
            break; // it answers: still there
    }
    return dfu_device_lost != 0;
}

void return_to_idle(struct dfu_if *dif)
{
    struct dfu_status status;
    if (dfu_get_status(dif, &status) == 6 && status.bState == DFU_STATE_dfuERROR)
        dfu_clear_status(dif->usb_handle, dif->interface_number);
    dfu_abort_to_idle(dif);
}

// What the first flash segment holds (SYSTEM_AREA_...); SYSTEM_AREA_PRESENT when it cannot be
// read at all (no upload, read protection): then nothing is known against it; -1 when the
// device left the bus meanwhile. The device is back in dfuIDLE afterwards.
static int system_area_of(struct dfu_if *dif, int xfer_size)
{
    if (!(dif->func_desc.bmAttributes & USB_DFU_CAN_UPLOAD))
        return SYSTEM_AREA_PRESENT;
    uint8_t *read_back = nullptr;
    int64_t received = 0;
    int area = SYSTEM_AREA_PRESENT;
    dfu_device_lost = 0;
    dfu_bus_error = 0;
    if (read_system_area(dif, xfer_size, &read_back, &received, false)) {
        area = system_area_state(read_back, received);
    } else if (dfu_confirm_lost(dif)) {
        clear_local_data(nullptr, &read_back, nullptr);
        return -1;
    } else {
        dfu_diag(DFU_STDERR, "Cannot read the flash before leaving; asking to leave anyway\n");
    }
    clear_local_data(nullptr, &read_back, nullptr);
    return_to_idle(dif);
    return area;
}

unsigned int dfu_leave_watch_ms = 2000;
unsigned int dfu_leave_settle_ms = 300;

std::atomic<bool> dfu_leave_app_seen{false};

// What the bus shows of the device after a leave request: its boot loader's identity, and how
// many other allowed identities there are (its application's run-time interface among them).
struct BusLook
{
    bool bootloader = false;
    int others = 0;
};

static BusLook look_at_bus(uint16_t vendor, uint16_t product)
{
    BusLook look;
    libusb_context *context = nullptr;
    if (libusb_init(&context))
        return look;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; i++) {
        struct libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0)
            continue;
        if (desc.idVendor == vendor && desc.idProduct == product)
            look.bootloader = true;
        else if (is_allowed_device(desc.idVendor, desc.idProduct))
            look.others++;
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(context);
    return look;
}

// After the leave request: true when the boot loader came back (it found no application to
// start, reset, and is back under its own identity within about two seconds). The watch ends as
// soon as the outcome is known: the application is there (a new allowed identity on the bus,
// its run-time interface, or it was seen on the network: dfu_leave_app_seen), or the boot
// loader is back once its old enumeration was gone (or after the settle time). Otherwise it
// lasts dfu_leave_watch_ms.
static bool bootloader_came_back(uint16_t vendor, uint16_t product, int others_before)
{
    const unsigned int step = 20;
    unsigned int waited = 0;
    bool seen_gone = false;
    for (;;) {
        const BusLook look = look_at_bus(vendor, product);
        if (look.others > others_before || dfu_leave_app_seen.load())
            return false;
        if (look.bootloader && (seen_gone || waited >= dfu_leave_settle_ms))
            return true;
        seen_gone = seen_gone || !look.bootloader;
        if (waited >= dfu_leave_watch_ms)
            return false;
        dfu_sleep_real_ms(step);
        waited += step;
    }
}

// The one allowed device, probed but not opened: its mode and the size of its memory.
// 0 none, 1 DFU mode, 2 its application with a run-time DFU interface, 3 several devices.
static int probe_mode(libusb_context *context, int *flash_size)
{
    probe_vid_pid_devices(context);
    if (!dfu_root)
        return DFU_MODE_NONE;
    if (dfu_root->next)
        return DFU_MODE_SEVERAL;
    if (!(dfu_root->flags & IF_DFU_MODE))
        return DFU_MODE_APPLICATION;
    if (flash_size)
        *flash_size = dfuse_get_upload_length(dfu_root);
    return DFU_MODE_BOOTLOADER;
}

int dfu_device_mode(outCallBack log, int *flash_size)
{
    logCallBack = log;
    match_iface_alt_index = 0;
    if (flash_size)
        *flash_size = 0;
    libusb_context *context = nullptr;
    if (libusb_init(&context)) {
        close_dfu(nullptr);
        dfu_log(0, "unable to initialize libusb");
        return DFU_MODE_NONE;
    }
    int mode = probe_mode(context, flash_size);
    close_dfu(context);
    return mode;
}

int dfu_leave_state(outCallBack log)
{
    logCallBack = log;
    dfu_failure_code = DFU_FAILURE_NONE;
    dfu_cause_clear();
    dfu_stuck_operation = -1;
    libusb_context *context;
    unsigned int transfer_size = 0;
    {
        // A device that runs its application is where a leave request would bring it: asking
        // would only detach it into its boot loader and reboot it.
        libusb_context *probe = nullptr;
        if (libusb_init(&probe) == 0) {
            match_iface_alt_index = 0;
            int mode = probe_mode(probe, nullptr);
            close_dfu(probe);
            if (mode == DFU_MODE_APPLICATION) {
                dfu_log(1, "Device runs its application: no leave request sent");
                return DFU_LEAVE_ALREADY_APP;
            }
        }
    }
    if (!open_operation(&context, 1640, 1653, &transfer_size))
        return DFU_LEAVE_FAILED;
    if (plain_dfu(dfu_root)) {
        // A DfuSe request would be the first block of a new download to it, which clears its
        // firmware: it leaves by a bus reset, as DFU 1.1 has it.
        const uint16_t vendor = dfu_root->vendor_id, product = dfu_root->product_id;
        const int others = look_at_bus(vendor, product).others;
        const int reset = libusb_reset_device(dfu_root->usb_handle);
        dfu_diag(DFU_STDERR, "Bus reset to leave the DFU 1.1 boot loader: %s\n",
                 libusb_error_name(reset));
        close_dfu(context);
        if (bootloader_came_back(vendor, product, others)) {
            dfu_failure_code = DFU_FAILURE_NOT_STARTED;
            dfu_log(0, "%s", leave_failed_text);
            return DFU_LEAVE_FAILED;
        }
        return DFU_LEAVE_DONE;
    }
    public_dfuse_clear_options();
    // Nothing is started that is not there whole: a boot loader would jump into a half-written
    // image. A device whose memory cannot be read is asked as before.
    const int area = system_area_of(dfu_root, int(transfer_size));
    if (area < 0) {
        close_dfu(context);
        dfu_failure_code = DFU_FAILURE_LOST_DURING_LEAVE;
        dfu_log(0, "Device left the bus before the leave request");
        return DFU_LEAVE_FAILED;
    }
    if (area != SYSTEM_AREA_PRESENT) {
        return_to_idle(dfu_root);
        close_dfu(context);
        dfu_failure_code =
            area == SYSTEM_AREA_BLANK ? DFU_FAILURE_NO_SYSTEM : DFU_FAILURE_SYSTEM_INCOMPLETE;
        dfu_log(0, "%s", area == SYSTEM_AREA_BLANK ? leave_no_system_text : leave_incomplete_text);
        return DFU_LEAVE_FAILED;
    }
    // The boot loader jumps to its address pointer, which the last transfer left anywhere:
    // the system software starts at the beginning of the flash.
    if (public_dfuse_special_command(dfu_root, DFU_FLASH_START, SET_ADDRESS) < 0)
        dfu_diag(DFU_STDERR, "Cannot point the device at 0x%08x before leaving\n", DFU_FLASH_START);
    else
        dfu_abort_to_idle(dfu_root);
    const uint16_t vendor = dfu_root->vendor_id, product = dfu_root->product_id;
    const int others = look_at_bus(vendor, product).others;
    public_dfuse_do_leave(dfu_root);
    close_dfu(context);
    if (bootloader_came_back(vendor, product, others)) {
        dfu_failure_code = DFU_FAILURE_NOT_STARTED;
        dfu_log(0, "%s", leave_failed_text);
        return DFU_LEAVE_FAILED;
    }
    return DFU_LEAVE_DONE;
}

// A DFU 1.1 device's whole firmware area, from block 0 until the device ends it with a short
// block: what it holds, and by its length the size of the area. 1 read, 0 failed.
static int read_plain_area(struct dfu_if *dif, int xfer_size, uint8_t **data, int64_t *received)
{
    // Far above any such device; a device that never ends its upload is not read for ever.
    const int64_t limit = int64_t(64) << 20;
    if (!(dif->func_desc.bmAttributes & USB_DFU_CAN_UPLOAD)) {
        dfu_diag(DFU_STDERR, "The DFU 1.1 device cannot be read (no upload)\n");
        return 0;
    }
    if (dfu_abort_to_idle(dif) < 0)
        return 0;
    uint8_t *area = nullptr;
    int64_t got = 0;
    int64_t room = 0;
    for (uint16_t block = 0;; ++block) {
        if (got + xfer_size > room) {
            const int64_t grown = room ? room * 2 : int64_t(xfer_size) * 32;
            uint8_t *bigger = grown > limit + xfer_size
                                  ? nullptr
                                  : static_cast<uint8_t *>(realloc(area, size_t(grown)));
            if (!bigger) {
                dfu_diag(DFU_STDERR, "The DFU 1.1 device's upload does not end\n");
                free(area);
                dfu_abort_to_idle(dif);
                return 0;
            }
            area = bigger;
            room = grown;
        }
        int rc = dfu_upload(dif->usb_handle, dif->interface_number, uint16_t(xfer_size), block,
                            area + got);
        if (rc < 0) {
            dfu_cause_request(dfu_place_block(DFU_STEP_READ, block), DFU_UPLOAD, rc);
            dfu_diag(DFU_STDERR, "Error during upload (%s)\n", libusb_error_name(rc));
            free(area);
            dfu_abort_to_idle(dif);
            return 0;
        }
        got += rc;
        if (rc < xfer_size)
            break;
    }
    *data = area;
    *received = got;
    dfu_plain_area_size = got > INT_MAX ? INT_MAX : int(got);
    return 1;
}

// Reads the flash from 0x08000000 as the compatibility check sees it: the rest of the first
// segment, where the system software's start and its information block stand. A fixed length
// of the device's own layout: what an earlier transfer of this process asked for (a backup of
// the whole flash) does not make the check read more. The caller frees *data (null on
// failure). 1 read, 0 failed. Of a DFU 1.1 device without DfuSe: its whole firmware area.
static int read_system_area(struct dfu_if *dif, int xfer_size, uint8_t **data, int64_t *received,
                            bool note_protection = true)
{
    *data = nullptr;
    *received = 0;
    if (xfer_size <= 0 || xfer_size > 0xFFFF) {
        dfu_diag(DFU_STDERR, "Invalid transfer size %d\n", xfer_size);
        return 0;
    }
    if (plain_dfu(dif))
        return read_plain_area(dif, xfer_size, data, received);

    struct mem_segment *layout = parse_memory_layout(dif->alt_setting_name);
    if (!layout) {
        dfu_diag(DFU_STDERR, "Failed to parse memory layout\n");
        return 0;
    }
    struct mem_segment *segment = find_segment(layout, DFU_FLASH_START);
    if (!segment || !(segment->mem_type & MEM_READABLE)) {
        free_segment_list(layout);
        dfu_diag(DFU_STDERR, "Page at 0x%08x is not readable\n", DFU_FLASH_START);
        return 0;
    }
    int64_t length = int64_t(segment->end) - DFU_FLASH_START + 1;
    if (length > INT_MAX)
        length = INT_MAX;
    dfu_diag(DFU_STDERR, "Limiting upload to end of memory segment, %i bytes\n", int(length));
    free_segment_list(layout);
    // One SET_ADDRESS serves blocks 2 to 0xFFFF; the check needs no more than that.
    if (length > int64_t(0xFFFF - 1) * xfer_size)
        length = int64_t(0xFFFF - 1) * xfer_size;

    public_dfuse_special_command(dif, DFU_FLASH_START, SET_ADDRESS);
    if (dfu_abort_to_idle(dif) < 0)
        return 0;

    uint8_t *transfer = static_cast<uint8_t *>(dfu_malloc(size_t(xfer_size)));
    uint8_t *read_back = transfer ? static_cast<uint8_t *>(dfu_malloc(size_t(length))) : nullptr;
    int64_t got = 0;
    int chunk = xfer_size;
    unsigned short block = 2;
    if (!read_back) {
        clear_local_data(&transfer, &read_back, nullptr);
        return 0;
    }
    if (reading_for_check)
        dfu_stage_begin(DFU_STAGE_CHECK, uint64_t(length));
    for (;;) {
        if (length - got < chunk)
            chunk = int(length - got);
        int rc = public_dfuse_upload(dif, chunk, transfer, block++);
        if (rc < 0) {
            dfu_cause_request(dfu_place_address(DFU_STEP_READ, uint32_t(DFU_FLASH_START + got)),
                              DFU_UPLOAD, rc);
            if (note_protection)
                dfu_note_protection(dif);
            clear_local_data(&transfer, &read_back, nullptr);
            return 0;
        }
        memcpy(read_back + got, transfer, size_t(rc));
        got += rc;
        if (reading_for_check)
            dfu_stage_add(DFU_STAGE_CHECK, uint64_t(rc));
        if (rc < chunk || got >= length)
            break;
    }
    if (reading_for_check)
        dfu_stage_end(DFU_STAGE_CHECK);
    clear_local_data(&transfer, nullptr, nullptr);
    *data = read_back;
    *received = got;
    return 1;
}

int dfuse_upload_and_check(struct dfu_if *dif, int xfer_size, const char *image_path,
                           const struct st_device_name *catalog, int count)
{
    dfu_diag(DFU_STDERR, "dfuse_upload_and_check\n");
    uint8_t *read_back = nullptr;
    int64_t received = 0;
    dfu_device_lost = 0;
    dfu_bus_error = 0;
    reading_for_check = true;
    const int read = read_system_area(dif, xfer_size, &read_back, &received);
    reading_for_check = false;
    if (!read) {
        dfu_note_stuck_failure();
        if (dfu_failure_code == DFU_FAILURE_NONE)
            dfu_failure_code =
                dfu_confirm_lost(dif) ? DFU_FAILURE_LOST_DURING_CHECK : DFU_FAILURE_CHECK_READ;
        if (!dfu_device_lost)
            return_to_idle(dif);
        return 0;
    }
    dfu_seen_note_flash(read_back, received, catalog, count);
    int result =
        check_firmware_compatibility(image_path, read_back, size_t(received), catalog, count);
    // Stopped or passed, the device waits in dfuIDLE for what comes next.
    return_to_idle(dif);
    clear_local_data(nullptr, &read_back, nullptr);
    return result;
}

int dfu_read_system_info(outCallBack log, const struct st_device_name *catalog, int count,
                         struct system_app_info *info)
{
    logCallBack = log;
    dfu_failure_code = DFU_FAILURE_NONE;
    dfu_cause_clear();
    *info = {};
    {
        // Only a boot loader can be read; a device that runs its application stays as it is.
        libusb_context *probe = nullptr;
        if (libusb_init(&probe)) {
            close_dfu(nullptr);
            dfu_log(0, "unable to initialize libusb");
            return DFU_SYSTEM_INFO_FAILED;
        }
        match_iface_alt_index = 0;
        int mode = probe_mode(probe, nullptr);
        close_dfu(probe);
        if (mode == DFU_MODE_APPLICATION)
            return DFU_SYSTEM_INFO_NOT_DFU;
        if (mode != DFU_MODE_BOOTLOADER)
            return DFU_SYSTEM_INFO_FAILED;
    }
    libusb_context *context;
    unsigned int transfer_size = 0;
    if (!open_operation(&context, 2001, 2002, &transfer_size, true))
        return DFU_SYSTEM_INFO_FAILED;
    uint8_t *read_back = nullptr;
    int64_t received = 0;
    int result = DFU_SYSTEM_INFO_FAILED;
    if (read_system_area(dfu_root, int(transfer_size), &read_back, &received)) {
        int64_t position;
        const int area = system_area_state(read_back, received);
        if (area == SYSTEM_AREA_BLANK) {
            result = DFU_SYSTEM_INFO_BLANK;
        } else if (area == SYSTEM_AREA_INCOMPLETE) {
            result = DFU_SYSTEM_INFO_INCOMPLETE;
        } else if ((position = search_magic_word(read_back, received, system_info_magic, 8)) >= 0 &&
                   get_system_app_info(info, read_back + position, size_t(received - position), 1,
                                       catalog, count)) {
            find_device_name(info, catalog, count);
            result = DFU_SYSTEM_INFO_READ;
        } else {
            result = DFU_SYSTEM_INFO_MISSING;
        }
    }
    // Back in dfuIDLE, as it was found.
    return_to_idle(dfu_root);
    clear_local_data(nullptr, &read_back, nullptr);
    close_dfu(context);
    return result;
}

int dfu_check_info(const char *image_path, outCallBack log, askUserCallBack ask,
                   alertMessageCallBack alert, const struct st_device_name *catalog, int count)
{
    dfu_failure_code = DFU_FAILURE_NONE;
    dfu_stuck_operation = -1;
    dfu_cause_clear();
    logCallBack = log;
    _askUserCallBack = ask;
    _alertMessage = alert;
    dfu_diag(DFU_STDOUT, "dfu_check_info()\n");
    dfu_plain_area_size = 0;
    libusb_context *context;
    unsigned int transfer_size = 0;
    if (!open_operation(&context, 737, 750, &transfer_size)) {
        // Not a file that does not fit: the memory could not be read for the check.
        dfu_failure_code = DFU_FAILURE_CHECK_READ;
        return DFU_CHECK_STOP;
    }
    print_dfu_if(dfu_root);
    int result = dfuse_upload_and_check(dfu_root, int(transfer_size), image_path, catalog, count);
    close_dfu(context);
    return result;
}
