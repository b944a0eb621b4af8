/*
 * Finds the allowed devices on the USB bus and prepares the selected DFU interface for a transfer.
 * A probe adds records to the global list dfu_root; the presence check only counts them, while
 * init_dfu_root opens the head. A run-time device is detached and probed for again, and its new
 * record takes the place of the old head. The list, the match criteria and the log callback are
 * globals, so two visits must not overlap. The order is libusb_init, probe, init_dfu_root,
 * set_transfer_size, the transfer, then close_dfu; after a failed init_dfu_root the context is
 * already gone.
 */
#include "dfu_select.h"

#include "dfu.h"
#include "dfu_allow_list.h"
#include "dfu_cause.h"
#include "dfu_discovery.h"
#include "dfu_seen.h"

#include <chrono>

uint32_t dfu_detach_wait_ms = 5000;
uint32_t dfu_detach_poll_ms = 20;
void (*dfu_detach_wait_hook)(uint32_t left_ms, uint32_t limit_ms) = nullptr;
unsigned dfu_detach_count = 0;
int dfu_status_loop_limit = 16;

void probe_vid_pid_devices(libusb_context *context)
{
    // A missing list is looked for again at every probe; a loaded one stays.
    if (allowed_vid_pid_count() == 0)
        load_allowed_vid_pid();

    // On failure n is negative: the loop runs zero times and list stays null, so the probe ends
    // with nothing added.
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor desc;
        // A device whose descriptor cannot be read is skipped, so that one bad device does not
        // hide the others.
        if (libusb_get_device_descriptor(list[i], &desc) != 0)
            continue;
        if (is_allowed_device(desc.idVendor, desc.idProduct))
            public_probe_configuration(list[i], &desc);
    }
    // The 1 also drops the list's own reference to each device. Records are opened by usb_device
    // after this point, so they depend on a reference of their own.
    if (list)
        libusb_free_device_list(list, 1);
    // Must run while dfu_root still holds the result, thus before the caller closes or empties the
    // list.
    dfu_seen_note_probe();
}

// Counts records, which are interfaces: a device that contributed two records counts as 2.
static int count_found(void)
{
    int n = 0;
    for (struct dfu_if *p = dfu_root; p; p = p->next)
        n++;
    return n;
}

int dfu_check_state(outCallBack log)
{
    logCallBack = log;
    // Set before the probe, which works with the match criteria; close_dfu puts it back to -1,
    // along with criteria a caller set earlier.
    match_iface_alt_index = 0;

    libusb_context *context = nullptr;
    int ret = libusb_init(&context);
    if (ret) {
        close_dfu(nullptr);
        dfu_log(0, "unable to initialize libusb: %i", ret);
        return DFU_PRESENCE_NONE;
    }
    probe_vid_pid_devices(context);
    // Counted before close_dfu, which empties the list.
    int found = count_found();
    close_dfu(context);
    if (found == 0)
        return DFU_PRESENCE_NONE;
    return found > 1 ? DFU_PRESENCE_SEVERAL : DFU_PRESENCE_ONE;
}

// Every failure of init_dfu_root: release everything, then say why.
static int fail_init(libusb_context *context, const char *text)
{
    // Destroys the context and leaves dfu_root null, so the callers pass the 0 straight up and
    // touch neither again.
    close_dfu(context);
    dfu_log(0, "%s", text);
    return 0;
}

static int fail_init_internal(libusb_context *context, int number)
{
    close_dfu(context);
    dfu_log_internal_error(number);
    return 0;
}

static bool open_head(struct dfu_if *dif)
{
    // The handle is stored in the record itself, where close_dfu finds it. Only a negative libusb
    // result is kept as the cause of the failure.
    const int opened = libusb_open(dif->usb_device, &dif->usb_handle);
    if (opened < 0)
        dfu_cause_usb_call(DFU_STEP_OPEN, opened);
    return opened == 0 && dif->usb_handle;
}

static void tell_detach_wait(uint32_t left_ms, uint32_t limit_ms)
{
    if (dfu_detach_wait_hook)
        dfu_detach_wait_hook(left_ms, limit_ms);
}

// After a detach: looks for the device in DFU mode until it is there, at most
// dfu_detach_wait_ms. A device found that cannot be opened yet (its node may
// still be getting its rights) is looked for again while the wait lasts. The
// found interfaces stay in dfu_root, one found alone opened when it could be;
// their count is returned.
static int wait_for_dfu_mode(libusb_context *context)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    const uint32_t limit = dfu_detach_wait_ms;
    // A poll interval of 0 becomes 1 ms; otherwise slept would never grow and the loop would spin
    // without a pause.
    const uint32_t step = dfu_detach_poll_ms > 0 ? dfu_detach_poll_ms : 1;
    uint32_t slept = 0;
    int found = 0;
    tell_detach_wait(limit, limit);
    for (;;) {
        probe_vid_pid_devices(context);
        found = count_found();
        // The larger of the two times is used. With a limit of 5000, 35 ms on the clock and 20 ms
        // slept give waited = 35, and the hook is told 4965 ms are left.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
        // Slept time counts where sleeps are only recorded (tests), the clock elsewhere.
        const uint32_t waited = elapsed > slept ? uint32_t(elapsed) : slept;
        // Tested after the probe, so the bus is looked at once even with a limit of 0. Several
        // devices end the wait at once, since waiting longer cannot make the choice clear. At the
        // limit a single device is returned unopened, and the caller makes the last attempt to
        // open it.
        if (found > 1 || waited >= limit)
            break;
        if (found == 1) {
            const int opened = libusb_open(dfu_root->usb_device, &dfu_root->usb_handle);
            if (opened == 0 && dfu_root->usb_handle)
                break; // kept open for the caller
            // Keeps a failed open from leaving a handle that a later cleanup would close.
            dfu_root->usb_handle = nullptr;
        }
        // The probe adds to the list, so without emptying it the same device would be counted
        // again in the next round and look like several.
        disconnect_devices();
        found = 0;
        tell_detach_wait(limit - waited, limit);
        dfu_sleep_ms(step);
        slept += step;
    }
    tell_detach_wait(0, 0);
    return found;
}

// Detaches a run-time device and finds it again in DFU mode; the new head
// record is opened, or the failure has been handled.
static int detach_and_find_again(libusb_context *context, struct dfu_if **head)
{
    struct dfu_if *dif = *head;
    dfu_log(1, "Device really in Runtime Mode, send DFU detach request...\n");
    // A failed request is only logged: whether the device turns up in DFU mode decides the
    // outcome.
    if (dfu_detach(dif->usb_handle, dif->interface_number, 1000) < 0)
        dfu_log(1, "Ошибка выхода из режима обновления системного ПО.");
    // With this attribute the device leaves the bus by itself; without it, the host has to reset
    // the bus to make it change mode.
    if (dif->func_desc.bmAttributes & USB_DFU_WILL_DETACH) {
        dfu_log(1, "Device will detach and reattach");
    } else {
        dfu_log(1, "Resetting USB");
        int ret = libusb_reset_device(dif->usb_handle);
        // NOT_FOUND means the device has to be enumerated anew, which is the aim here, so it is no
        // failure.
        if (ret < 0 && ret != LIBUSB_ERROR_NOT_FOUND)
            return fail_init(context, "error resetting after detach");
    }
    // The interface and handle are given up before the list is emptied, because the handle is
    // reachable only through this record. From here on the new dfu_root is used, not dif.
    libusb_release_interface(dif->usb_handle, dif->interface_number);
    libusb_close(dif->usb_handle);
    dif->usb_handle = nullptr;
    disconnect_devices();

    // Run-time interfaces can no longer match: only the DFU-mode device counts now.
    match_vendor = 0x10000;
    match_product = 0x10000;
    const int found = wait_for_dfu_mode(context);
    if (found == 0)
        return fail_init(context, "Lost device after RESET?");
    if (found > 1)
        return fail_init(context, "More than one DFU capable USB device found! ");
    dfu_log(1, "Opening DFU USB Device...\n");
    *head = dfu_root;
    // Counted once exactly one device is back, even if opening it then fails.
    dfu_detach_count++;
    if (!dfu_root->usb_handle && !open_head(dfu_root))
        return fail_init(context, "Cannot open device");
    return 1;
}

// A run-time interface: find out what the device runs, detach it if needed.
static int prepare_runtime(libusb_context *context, struct dfu_if **head)
{
    struct dfu_if *dif = *head;
    dfu_log(1, "Claiming USB DFU Runtime Interface...\n");
    int claimed = libusb_claim_interface(dif->usb_handle, dif->interface_number);
    if (claimed < 0) {
        dfu_cause_usb_call(DFU_STEP_CLAIM, claimed);
        return fail_init_internal(context, 459);
    }
    const int selected = libusb_set_interface_alt_setting(dif->usb_handle, dif->interface_number, 0);
    if (selected < 0) {
        dfu_cause_usb_call(DFU_STEP_SET_ALT, selected);
        return fail_init_internal(context, 467);
    }

    dfu_log(1, "Determining device status: ");
    struct dfu_status status;
    int ret = dfu_get_status(dif, &status);
    // A stalled request means the run-time firmware does not support it. The status is filled in
    // by hand as appIDLE with no wait, so the switch below takes the detach path.
    if (ret == LIBUSB_ERROR_PIPE) {
        dfu_log(1, "Device does not implement get_status, assuming appIDLE\n");
        status.bStatus = DFU_STATUS_OK;
        status.bwPollTimeout = 0;
        status.bState = DFU_STATE_appIDLE;
        status.iString = 0;
    } else if (ret < 0) {
        dfu_cause_request(dfu_place_step(DFU_STEP_PREPARE), DFU_GETSTATUS, ret);
        return fail_init_internal(context, 481);
    } else {
        dfu_log(1, "state = %s, status = %d\n", dfu_state_text(status.bState), status.bStatus);
    }
    // The device names the shortest time to wait before the next status request.
    dfu_sleep_status_ms(status.bwPollTimeout);

    switch (status.bState) {
    case DFU_STATE_appIDLE:
    case DFU_STATE_appDETACH:
        return detach_and_find_again(context, head);
    case DFU_STATE_dfuERROR:
        dfu_log(1, "dfuERROR, clearing status\n");
        ret = dfu_clear_status(dif->usb_handle, dif->interface_number);
        if (ret < 0) {
            dfu_cause_request(dfu_place_step(DFU_STEP_PREPARE), DFU_CLRSTATUS, ret);
            return fail_init(context, "error clear_status");
        }
        break;
    default:
        break;
    }
    dfu_log(1, "WARNING: Runtime device already in DFU state ?!?");
    // The handle stays open, but the interface is released because init_dfu_root claims it again
    // and selects the record's own alternate setting.
    libusb_release_interface(dif->usb_handle, dif->interface_number);
    return 1;
}

// Polls until dfuIDLE, aborting unfinished transfers and clearing errors.
static int settle_state(libusb_context *context, struct dfu_if *dif, struct dfu_status *status)
{
    // With a limit of 16, rounds 0 to 15 each request the status and round 16 gives up, so a
    // device that keeps returning to an error cannot hold the program forever.
    for (int round = 0;; round++) {
        if (round >= dfu_status_loop_limit) {
            dfu_cause_state(dfu_place_step(DFU_STEP_PREPARE), status);
            close_dfu(context);
            dfu_log(0, "Device does not reach dfuIDLE after %d status requests", round);
            return 0;
        }
        dfu_log(1, "Determining device status: ");
        const int ret = dfu_get_status(dif, status);
        if (ret < 0) {
            dfu_cause_request(dfu_place_step(DFU_STEP_PREPARE), DFU_GETSTATUS, ret);
            return fail_init(context, "error get_status");
        }
        dfu_log(1, "state = %s, status = %d\n", dfu_state_text(status->bState), status->bStatus);
        dfu_sleep_status_ms(status->bwPollTimeout);

        switch (status->bState) {
        // Detaching was the job of prepare_runtime; a device still in its application here is
        // given up, not detached a second time.
        case DFU_STATE_appIDLE:
        case DFU_STATE_appDETACH:
            dfu_cause_state(dfu_place_step(DFU_STEP_PREPARE), status);
            return fail_init(context, "Device still in Runtime Mode!");
        case DFU_STATE_dfuIDLE:
            dfu_log(1, "dfuIDLE, continuing\n");
            return 1;
        case DFU_STATE_dfuDNLOAD_IDLE:
        case DFU_STATE_dfuUPLOAD_IDLE:
            // An abort takes the device back to dfuIDLE; the next round asks for the status again
            // to confirm it.
            dfu_log(1, "aborting previous incomplete transfer\n");
            if (int aborted = dfu_abort(dif->usb_handle, dif->interface_number); aborted < 0) {
                dfu_cause_request(dfu_place_step(DFU_STEP_PREPARE), DFU_ABORT, aborted);
                return fail_init(context, "can't send DFU_ABORT");
            }
            break;
        case DFU_STATE_dfuERROR:
            dfu_log(1, "dfuERROR, clearing status");
            if (int cleared = dfu_clear_status(dif->usb_handle, dif->interface_number);
                cleared < 0) {
                dfu_cause_request(dfu_place_step(DFU_STEP_PREPARE), DFU_CLRSTATUS, cleared);
                return fail_init(context, "err_callback_ret");
            }
            break;
        default:
            return 1;
        }
    }
}

int init_dfu_root(libusb_context *context)
{
    // Only the head is used, so the caller has to rule out a second record first.
    struct dfu_if *dif = dfu_root;
    if (!dif)
        return fail_init(context, "Не удалось подключиться к устройству");

    dfu_log(1, "Opening DFU capable USB device...\n");
    if (!open_head(dif))
        return fail_init(context, "Не удалось подключиться к устройству");
    dfu_log(1, "ID %04x:%04x\n", dif->vendor_id, dif->product_id);
    dfu_log(1, "Run-time device DFU version %04x\n", dif->func_desc.bcdDFUVersion);

    if (!(dif->flags & IF_DFU_MODE)) {
        // Passed by address because a detach replaces the record: the old dif is no longer valid
        // afterwards, and the steps below must use the new one.
        if (!prepare_runtime(context, &dif))
            return 0;
    }

    dfu_log(1, "Claiming USB DFU Interface...\n");
    if (int claimed = libusb_claim_interface(dif->usb_handle, dif->interface_number);
        claimed < 0) {
        dfu_cause_usb_call(DFU_STEP_CLAIM, claimed);
        return fail_init(context, "Cannot claim interface");
    }
    dfu_log(1, "Setting Alternate Setting #%d ...\n", dif->alt_setting);
    if (int selected = libusb_set_interface_alt_setting(dif->usb_handle, dif->interface_number,
                                                        dif->alt_setting);
        selected < 0) {
        dfu_cause_usb_call(DFU_STEP_SET_ALT, selected);
        return fail_init(context, "Cannot set alternate interface");
    }

    struct dfu_status status;
    if (!settle_state(context, dif, &status))
        return 0;

    // status holds the last answer settle_state received. An error left in it is cleared once and
    // read again; a second bad status ends the attempt.
    if (status.bStatus != DFU_STATUS_OK) {
        dfu_log(1, "WARNING: DFU Status: '%s'\n", dfu_status_to_string(status.bStatus));
        if (dfu_clear_status(dif->usb_handle, dif->interface_number) < 0 ||
            dfu_get_status(dif, &status) < 0)
            return fail_init(context, "USB communication error");
        if (status.bStatus != DFU_STATUS_OK) {
            dfu_cause_status(dfu_place_step(DFU_STEP_PREPARE), DFU_GETSTATUS, &status);
            int code = status.bStatus;
            close_dfu(context);
            dfu_log(0, "Status is not OK: %d", code);
            return 0;
        }
        dfu_sleep_status_ms(status.bwPollTimeout);
    }

    dfu_log(1, "DFU mode device DFU version %04x\n", dif->func_desc.bcdDFUVersion);
    return 1;
}

int set_transfer_size(unsigned int *size)
{
    // Called after init_dfu_root, so that after a detach the size comes from the descriptor of the
    // device in DFU mode.
    struct dfu_if *dif = dfu_root;
    if (!dif)
        return 0;
    if (*size == 0) {
        *size = dif->func_desc.wTransferSize;
        if (*size == 0) {
            dfu_log(0, "Transfer size must be specified");
            return 0;
        }
        dfu_log(1, "Device returned transfer size %i\n", int(*size));
    }
    // Also applies to the size the device named. For example, a size of 8 with a 64-byte control
    // packet becomes 64, while 2048 stays.
    if (*size < dif->max_packet_size0) {
        *size = dif->max_packet_size0;
        dfu_log(1, "Adjusted transfer size to %i\n", int(*size));
    }
    return 1;
}

int close_dfu(libusb_context *context)
{
    if (dfu_root) {
        // Only the head is ever opened here, so its handle is the only one to close. That comes
        // before libusb_exit, which needs all handles closed.
        if (dfu_root->usb_handle)
            libusb_close(dfu_root->usb_handle);
        dfu_root->usb_handle = nullptr;
        disconnect_devices();
    }
    // A null context must not reach libusb_exit, which would take it for the default context.
    if (context)
        libusb_exit(context);
    clear_dfu_data();
    return 0;
}

void clear_dfu_data(void)
{
    // Only forgets the list without freeing it, so records still in it must be released first, as
    // close_dfu does.
    dfu_root = nullptr;
    // A negative value means no criterion is set: dfu() takes the IDs from the file only then.
    match_vendor = match_product = -1;
    match_vendor_dfu = match_product_dfu = -1;
    match_config_index = match_iface_index = match_iface_alt_index = -1;
    // The strings are dropped, not freed: the name given to dfu() points into its argument vector.
    match_iface_alt_name = nullptr;
    match_serial = nullptr;
    match_serial_dfu = nullptr;
}
