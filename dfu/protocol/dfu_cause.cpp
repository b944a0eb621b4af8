#include "dfu_cause.h"

#include "dfu.h"

static struct dfu_cause cause = {
    DFU_CAUSE_NONE, {DFU_STEP_NONE, -1, 0, 0, -1}, -1, 0, 0, 0, 0, 0, 0};

struct dfu_place dfu_place_command(int command, uint32_t address)
{
    return {DFU_STEP_COMMAND, command, 1, address, -1};
}

struct dfu_place dfu_place_address(int step, uint32_t address)
{
    return {step, -1, 1, address, -1};
}

struct dfu_place dfu_place_block(int step, int block)
{
    return {step, -1, 0, 0, block};
}

struct dfu_place dfu_place_step(int step)
{
    return {step, -1, 0, 0, -1};
}

void dfu_cause_clear(void)
{
    cause = {};
    cause.request = -1;
}

const struct dfu_cause *dfu_cause_get(void)
{
    return &cause;
}

// A fresh cause of this kind at this place, or nullptr when one is kept already.
static struct dfu_cause *first(int kind, struct dfu_place where)
{
    if (cause.kind != DFU_CAUSE_NONE)
        return nullptr;
    dfu_cause_clear();
    cause.kind = kind;
    cause.where = where;
    return &cause;
}

void dfu_cause_request(struct dfu_place where, int request, int usb_error)
{
    if (struct dfu_cause *c = first(DFU_CAUSE_REQUEST, where)) {
        c->request = request;
        c->usb_error = usb_error;
    }
}

void dfu_cause_status(struct dfu_place where, int request, const struct dfu_status *status)
{
    if (struct dfu_cause *c = first(DFU_CAUSE_STATUS, where)) {
        c->request = request;
        c->status = status->bStatus;
        c->state = status->bState;
    }
}

void dfu_cause_state(struct dfu_place where, const struct dfu_status *status)
{
    if (struct dfu_cause *c = first(DFU_CAUSE_STATE, where)) {
        c->status = status->bStatus;
        c->state = status->bState;
    }
}

void dfu_cause_short(struct dfu_place where, long long done, long long wanted)
{
    if (struct dfu_cause *c = first(DFU_CAUSE_SHORT, where)) {
        c->done = done;
        c->wanted = wanted;
    }
}

void dfu_cause_usb_call(int step, int usb_error)
{
    if (struct dfu_cause *c = first(DFU_CAUSE_USB_CALL, dfu_place_step(step)))
        c->usb_error = usb_error;
}

void dfu_cause_file(int sys_errno)
{
    if (struct dfu_cause *c = first(DFU_CAUSE_FILE, dfu_place_step(DFU_STEP_COPY_FILE)))
        c->sys_errno = sys_errno;
}
