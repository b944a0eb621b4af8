// DFU 1.1 state machine with the DfuSe extensions, and the run-time interface.
#include "model_impl.h"

#include <algorithm>

namespace usbsim {

// Refuses a request the way a DFU device does: the transfer stalls and the device enters dfuERROR.
// An earlier error keeps its status, and a device waiting for its reset keeps waiting.
Reply DeviceModel::Impl::stall()
{
    if (state != DfuState::dfuERROR && state != DfuState::dfuMANIFEST_WAIT_RESET) {
        state = DfuState::dfuERROR;
        status = DfuStatus::errSTALLEDPKT;
    }
    // Queued work dies with the error: a second DNLOAD sent before GETSTATUS stalls, and the first
    // block is never programmed.
    if (state == DfuState::dfuERROR)
        pending = Pending::None;
    Reply r;
    r.outcome = Outcome::Stall;
    return r;
}

// Chooses the poll time to report: a configured override first, then the fixed time of the
// operation, else the time remaining. That is rounded up, so 1500 us becomes 2 ms and a host that
// waits as told finds the work done. The cap is the largest value the 24-bit field can carry.
uint32_t DeviceModel::Impl::pollMs(uint64_t remainingUs) const
{
    if (devdef.timing.reportedPollMs >= 0)
        return static_cast<uint32_t>(devdef.timing.reportedPollMs);
    if (devdef.timing.fixedPoll)
        return busyPollMs;
    return static_cast<uint32_t>(std::min<uint64_t>((remainingUs + 999) / 1000, 0xFFFFFF));
}

// Builds the six-byte GETSTATUS answer from state and status as they are now, so it has to be
// called after the transition to be reported. A poll time of 0 is replaced by idlePollMs.
Reply DeviceModel::Impl::statusReply(uint32_t poll)
{
    if (poll == 0)
        poll = devdef.timing.idlePollMs;
    Reply r;
    // The poll time goes low byte first: 300 ms is sent as 2C 01 00. The last byte is the string
    // index, 0 for none.
    r.data = {static_cast<uint8_t>(status),    static_cast<uint8_t>(poll & 0xFF),
              static_cast<uint8_t>(poll >> 8), static_cast<uint8_t>(poll >> 16),
              static_cast<uint8_t>(state),     0};
    return r;
}

// Checks direction and state for each DFU request. Downloads are only queued here; the next
// GETSTATUS carries them out.
Reply DeviceModel::Impl::dfuRequest(const Setup &setup, const uint8_t *out, size_t outLength)
{
    if (mode == Mode::Application)
        return runtimeRequest(setup);
    const bool in = setup.bmRequestType & 0x80;
    const bool busyState = state == DfuState::dfuDNLOAD_SYNC || state == DfuState::dfuDNBUSY ||
                           state == DfuState::dfuMANIFEST_SYNC || state == DfuState::dfuMANIFEST ||
                           state == DfuState::dfuMANIFEST_WAIT_RESET;
    switch (setup.bRequest) {
    case DFU_GETSTATUS:
        return in ? getStatus() : stall();
    case DFU_GETSTATE: {
        if (!in)
            return stall();
        Reply r;
        r.data = {static_cast<uint8_t>(state)};
        return r;
    }
    case DFU_CLRSTATUS:
        if (in || state != DfuState::dfuERROR)
            return stall();
        // The fault accepts the request but leaves the device in its state.
        if (faults.stateSticks)
            return Reply{};
        state = DfuState::dfuIDLE;
        status = DfuStatus::OK;
        pending = Pending::None;
        plainOffset = 0;
        return Reply{};
    case DFU_ABORT:
        if (in || busyState || state == DfuState::dfuERROR)
            return stall();
        if (faults.stateSticks)
            return Reply{};
        // Abort and CLRSTATUS rewind the plain DFU offset, but the DfuSe address pointer keeps its
        // value.
        state = DfuState::dfuIDLE;
        pending = Pending::None;
        plainOffset = 0;
        return Reply{};
    case DFU_DNLOAD: {
        // After a block the state is dfuDNLOAD-SYNC, so the host must poll with GETSTATUS before
        // it may send the next one.
        if (in || (state != DfuState::dfuIDLE && state != DfuState::dfuDNLOAD_IDLE))
            return stall();
        Reply r;
        download(setup, out, outLength, r);
        return r;
    }
    case DFU_UPLOAD: {
        if (!in || (state != DfuState::dfuIDLE && state != DfuState::dfuUPLOAD_IDLE))
            return stall();
        Reply r;
        upload(setup, r);
        return r;
    }
    default: // DETACH belongs to the run-time interface
        return stall();
    }
}

void DeviceModel::Impl::download(const Setup &setup, const uint8_t *out, size_t outLength,
                                 Reply &reply)
{
    // A missing buffer counts as no data, so out is not read below when it is null.
    const size_t length = std::min<size_t>(setup.wLength, out ? outLength : 0);
    if (setup.wLength > bufferSize) {
        reply = stall();
        return;
    }
    // An empty block ends the download. DfuSe takes it as a request to leave, from dfuIDLE too;
    // plain DFU needs at least one block before it.
    if (length == 0) {
        if (dfuse()) {
            state = DfuState::dfuMANIFEST_SYNC;
            pending = Pending::Leave;
            // Such a device goes at once instead of waiting for the GETSTATUS that normally
            // triggers the leave.
            if (devdef.leaveWithoutStatus) {
                if (vectorTableSane()) {
                    setMode(Mode::Application);
                    // Without a run-time identity the application has nothing to show on the bus,
                    // so the device does not return.
                    leave(devdef.runtime.has_value(), Mode::Application);
                } else {
                    leave(true, Mode::Bootloader);
                }
            }
        } else if (state == DfuState::dfuDNLOAD_IDLE) {
            state = DfuState::dfuMANIFEST_SYNC;
            pending = Pending::Manifest;
        } else {
            reply = stall();
        }
        return;
    }
    if (!(functional().attributes & ATTR_CAN_DNLOAD)) {
        reply = stall();
        return;
    }
    // DfuSe keeps block 0 for commands and refuses block 1, so data starts at block 2.
    if (dfuse() && setup.wValue < 2) {
        const uint8_t cmd = out[0];
        // One byte is a mass erase or read unprotect; five bytes are a command and a 32-bit
        // address.
        const bool known = setup.wValue == 0 &&
                           ((length == 1 && (cmd == DFUSE_ERASE || cmd == DFUSE_READ_UNPROTECT)) ||
                            (length == 5 && (cmd == DFUSE_ERASE || cmd == DFUSE_SET_ADDRESS)));
        if (!known) {
            reply = stall();
            return;
        }
        if (cmd == DFUSE_ERASE) {
            // The limit is the number of erases that still work: with 2, the third one drops the
            // device, and with 0 the first.
            if (faults.disconnectAfterErases >= 0 &&
                erasesSeen >= static_cast<uint32_t>(faults.disconnectAfterErases)) {
                fallOff(reply);
                return;
            }
            ++erasesSeen;
        }
        pending = Pending::Command;
    } else {
        // blocksSeen also counts uploaded data blocks, while downloadBlocksSeen counts downloads
        // alone.
        if ((faults.disconnectAfterBlocks >= 0 &&
             blocksSeen >= static_cast<uint32_t>(faults.disconnectAfterBlocks)) ||
            (faults.disconnectAfterDownloadBlocks >= 0 &&
             downloadBlocksSeen >= static_cast<uint32_t>(faults.disconnectAfterDownloadBlocks))) {
            fallOff(reply);
            return;
        }
        if (!dfuse()) {
            // The first block after dfuIDLE starts a new image, at offset 0 and block number 0.
            if (state == DfuState::dfuIDLE) {
                plainOffset = 0;
                nextBlock = 0;
            }
            if (devdef.checkBlockNumbers && setup.wValue != nextBlock) {
                reply = stall(); // a lost or repeated block
                return;
            }
            // The cast wraps the expected number from 65535 back to 0.
            nextBlock = static_cast<uint16_t>(setup.wValue + 1);
        }
        ++blocksSeen;
        ++downloadBlocksSeen;
        pending = Pending::Data;
    }
    // Copied because the data is used at a later GETSTATUS, when the caller's buffer may be gone.
    pendingData.assign(out, out + length);
    pendingBlock = setup.wValue;
    state = DfuState::dfuDNLOAD_SYNC;
}

void DeviceModel::Impl::upload(const Setup &setup, Reply &reply)
{
    if (!(functional().attributes & ATTR_CAN_UPLOAD) || setup.wLength > bufferSize) {
        reply = stall();
        return;
    }
    const bool dataBlock = !dfuse() || setup.wValue >= 2;
    if (dataBlock && faults.disconnectAfterBlocks >= 0 &&
        blocksSeen >= static_cast<uint32_t>(faults.disconnectAfterBlocks)) {
        fallOff(reply);
        return;
    }
    if (dfuse()) {
        if (setup.wValue == 1) {
            reply = stall();
            return;
        }
        if (setup.wValue == 0) {
            reply.data = {DFUSE_GET_COMMANDS, DFUSE_SET_ADDRESS, DFUSE_ERASE, DFUSE_READ_UNPROTECT};
        } else {
            // The block number selects the address in steps of bufferSize, whatever wLength is:
            // pointer 0x08000000, buffer 2048 and block 5 give 0x08001800. The sum is 64-bit so
            // that an address past 4 GiB is caught and not wrapped.
            const uint64_t address = addressPointer + uint64_t(setup.wValue - 2) * bufferSize;
            const Segment *seg =
                address > 0xFFFFFFFFull ? nullptr : layout().find(static_cast<uint32_t>(address));
            if (!seg || !seg->readable || readProtected()) {
                // stall() sets errSTALLEDPKT, so the more precise status has to be written after
                // it.
                reply = stall();
                status = readProtected() ? DfuStatus::errVENDOR : DfuStatus::errTARGET;
                return;
            }
            // Readable bytes from here, across adjoining readable segments.
            uint64_t end = address;
            // Each pass jumps to the byte after the current segment and stops at a gap or an
            // unreadable segment. With 512 bytes left before a gap, a request for 2048 returns
            // 512.
            while (end - address < setup.wLength) {
                const Segment *s =
                    end > 0xFFFFFFFFull ? nullptr : layout().find(static_cast<uint32_t>(end));
                if (!s || !s->readable)
                    break;
                end = uint64_t(s->end) + 1;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(end - address, setup.wLength));
            reply.data = memory.read(static_cast<uint32_t>(address), n);
            ++blocksSeen;
        }
    } else {
        // Plain DFU uploads run on from plainOffset and ignore the block number; starting from
        // dfuIDLE rewinds to the beginning.
        if (state == DfuState::dfuIDLE)
            plainOffset = 0;
        const size_t left =
            devdef.plainFlashSize > plainOffset ? devdef.plainFlashSize - plainOffset : 0;
        const size_t n = std::min<size_t>(left, setup.wLength);
        reply.data = memory.read(plainOffset, n);
        plainOffset += static_cast<uint32_t>(n);
        ++blocksSeen;
    }
    // A 65536-byte area read in 2048-byte blocks gives 32 full blocks, then an empty one that ends
    // the upload.
    if (reply.data.size() < setup.wLength) { // a short frame ends the upload
        state = DfuState::dfuIDLE;
        plainOffset = 0;
    } else {
        state = DfuState::dfuUPLOAD_IDLE;
    }
}

// Simulates a cable or power loss during a request. This request uses up one of the configured bus
// errors: with 3 it returns Io and 2 remain for the front end, with 0 it returns NoDevice.
void DeviceModel::Impl::fallOff(Reply &reply)
{
    const uint32_t io = faults.disconnectIoErrors;
    leave(faults.disconnectReturns, Mode::Bootloader, 0, io ? io - 1 : 0);
    reply.outcome = io ? Outcome::Io : Outcome::NoDevice;
}

// Starts a busy period. The whole duration is added to the total up front, even if the host never
// waits for its end.
void DeviceModel::Impl::startBusy(uint32_t busyUs, uint32_t poll)
{
    busyDurationUs = busyUs;
    busyPollMs = poll;
    busyTotalUs += busyUs;
    busyUntilUs = now() + busyUs;
}

// Runs the queued command or data block. The result is kept in busyResult, because the host may
// learn it only when the busy period is over.
void DeviceModel::Impl::execute()
{
    // Cleared first, so that a flag found set afterwards comes from this operation.
    resetAfterBusy = false;
    busyResult = pending == Pending::Command ? executeCommand() : executeData();
    pending = Pending::None;
}

// Drives the state machine: queued work starts here, and the end of a busy period is noticed only
// here. A device that is not polled therefore stays in its state however much time passes.
Reply DeviceModel::Impl::getStatus()
{
    ++getStatusSeen;
    // An injected stall bypasses stall(), so state and queued work survive and a repeated request
    // can go on normally.
    if (inBurst(faults.stallGetStatus, getStatusSeen)) {
        Reply r;
        r.outcome = Outcome::Stall;
        return r;
    }
    const bool tolerant = devdef.functional.attributes & ATTR_MANIFESTATION_TOLERANT;
    Reply r;
    switch (state) {
    case DfuState::dfuDNLOAD_SYNC: {
        // The fault fires once per arming. The queued block is dropped without being executed, and
        // the device reports dfuDNBUSY from then on.
        if (stuckArmed) {
            stuckArmed = false;
            stuck = true;
        }
        if (stuck) {
            pending = Pending::None;
            state = DfuState::dfuDNBUSY;
            r = statusReply(0);
            break;
        }
        execute();
        const uint64_t busy = busyDurationUs;
        // DfuSe passes through dfuDNBUSY even when the work takes no time, so an error shows only
        // at the next GETSTATUS. Plain DFU without a delay reports the result right away.
        if (dfuse() || busy > 0) {
            state = DfuState::dfuDNBUSY;
            r = statusReply(pollMs(busy));
            if (resetAfterBusy) { // READ_UNPROTECT, option bytes: the device restarts
                resetAfterBusy = false;
                // The reply is already built, so the host still reads dfuDNBUSY before the device
                // disappears.
                leave(true, Mode::Bootloader, resetReturnMs);
            }
        } else {
            state = busyResult == DfuStatus::OK ? DfuState::dfuDNLOAD_IDLE : DfuState::dfuERROR;
            status = busyResult;
            r = statusReply(0);
        }
        break;
    }
    case DfuState::dfuDNBUSY: {
        const uint64_t t = now();
        if (stuck) {
            r = statusReply(0);
        } else if (t < busyUntilUs) {
            r = statusReply(pollMs(busyUntilUs - t));
        } else {
            state = busyResult == DfuStatus::OK ? DfuState::dfuDNLOAD_IDLE : DfuState::dfuERROR;
            status = busyResult;
            r = statusReply(0);
        }
        break;
    }
    case DfuState::dfuMANIFEST_SYNC:
        if (pending == Pending::Leave) { // DfuSe leave: a jump to the address pointer
            pending = Pending::None;
            state = DfuState::dfuMANIFEST;
            // Taken before setMode() below, which would turn the reported dfuMANIFEST into
            // appIDLE.
            r = statusReply(0);
            if (faults.leaveStatusLost)
                r.outcome = Outcome::Io; // it reset in the middle of the reply
            if (onBus) {
                if (vectorTableSane()) {
                    setMode(Mode::Application);
                    leave(devdef.runtime.has_value(), Mode::Application);
                } else { // no application there: the boot loader starts again
                    leave(true, Mode::Bootloader);
                }
            }
        } else if (tolerant && devdef.quickManifest && devdef.timing.manifestUs == 0) {
            // With no manifestation time to wait for, such a device skips dfuMANIFEST and answers
            // with the final state.
            pending = Pending::None;
            state = DfuState::dfuIDLE;
            plainOffset = 0;
            if (faults.manifestationStatus != DfuStatus::OK) {
                state = DfuState::dfuERROR;
                status = faults.manifestationStatus;
            }
            r = statusReply(0);
        } else {
            pending = Pending::None;
            state = DfuState::dfuMANIFEST;
            startBusy(devdef.timing.manifestUs, devdef.timing.pollManifestMs);
            r = statusReply(pollMs(devdef.timing.manifestUs));
        }
        break;
    case DfuState::dfuMANIFEST: {
        const uint64_t t = now();
        if (t < busyUntilUs) {
            r = statusReply(pollMs(busyUntilUs - t));
        } else {
            // A tolerant device can take another download straight away; the other kind needs a
            // bus reset first.
            state = tolerant ? DfuState::dfuIDLE : DfuState::dfuMANIFEST_WAIT_RESET;
            plainOffset = 0;
            // The fault overrides either outcome, so a device that is not tolerant ends in
            // dfuERROR too.
            if (faults.manifestationStatus != DfuStatus::OK) {
                state = DfuState::dfuERROR;
                status = faults.manifestationStatus;
            }
            r = statusReply(0);
        }
        break;
    }
    default:
        r = statusReply(0);
    }
    // Only the reply is cut short; the transition above has already happened. Replies shorter than
    // the limit are not padded.
    if (inBurst(faults.shortGetStatus, getStatusSeen))
        r.data.resize(std::min<size_t>(r.data.size(), faults.shortGetStatusLength));
    return r;
}

// The DFU interface of the running application. It transfers no firmware; its main job is to take
// the device into the boot loader through DETACH.
Reply DeviceModel::Impl::runtimeRequest(const Setup &setup)
{
    const bool in = setup.bmRequestType & 0x80;
    const uint64_t t = now();
    // The detach window has no timer; its end is noticed at the next request.
    if (state == DfuState::appDETACH && t > detachAtUs + uint64_t(detachWindowMs) * 1000)
        state = DfuState::appIDLE; // no reset came in time
    Reply r;
    switch (setup.bRequest) {
    case DFU_DETACH:
        if (in) {
            r.outcome = Outcome::Stall;
            break;
        }
        state = DfuState::appDETACH;
        detachAtUs = t;
        // The shorter time wins: wValue 1000 with a detachTimeout of 255 gives 255 ms.
        detachWindowMs = std::min<uint32_t>(setup.wValue, devdef.runtimeFunctional.detachTimeout);
        // A device with this attribute leaves by itself. Any other stays in appDETACH until
        // resetDevice() sees a reset within the window.
        if (devdef.runtimeFunctional.attributes & ATTR_WILL_DETACH)
            leave(true, Mode::Bootloader);
        break;
    case DFU_GETSTATUS:
        ++getStatusSeen;
        if (!in || faults.stallRuntimeGetStatus || inBurst(faults.stallGetStatus, getStatusSeen))
            r.outcome = Outcome::Stall;
        else if (faults.runtimeGetStatusIo)
            r.outcome = Outcome::Io;
        else
            r = statusReply(0);
        if (r.outcome == Outcome::Ok && inBurst(faults.shortGetStatus, getStatusSeen))
            r.data.resize(std::min<size_t>(r.data.size(), faults.shortGetStatusLength));
        break;
    case DFU_GETSTATE:
        if (in)
            r.data = {static_cast<uint8_t>(state)};
        else
            r.outcome = Outcome::Stall;
        break;
    case DFU_CLRSTATUS: // only a run-time interface that reports dfuERROR takes it
        if (in || state != DfuState::dfuERROR) {
            r.outcome = Outcome::Stall;
            break;
        }
        state = DfuState::dfuIDLE;
        status = DfuStatus::OK;
        break;
    default:
        r.outcome = Outcome::Stall;
    }
    return r;
}

// Bus reset. NoDevice tells the caller that the device has left to enumerate anew; Ok means it
// stayed on the bus.
Outcome DeviceModel::Impl::resetDevice()
{
    if (faults.failReset)
        return Outcome::Io;
    if (mode == Mode::Application) {
        // A reset exactly at the end of the window still counts, matching the strict comparison in
        // runtimeRequest().
        if (state == DfuState::appDETACH && now() <= detachAtUs + uint64_t(detachWindowMs) * 1000) {
            leave(true, Mode::Bootloader);
            return Outcome::NoDevice;
        }
        state = DfuState::appIDLE;
        return Outcome::Ok;
    }
    // The new firmware is in place and the reset starts it.
    if (state == DfuState::dfuMANIFEST_WAIT_RESET) {
        setMode(Mode::Application);
        leave(devdef.runtime.has_value(), Mode::Application);
        return Outcome::NoDevice;
    }
    // The boot loader restarts on a bus reset and stays in DFU mode.
    state = DfuState::dfuIDLE;
    // Unlike setMode(), this keeps the alternate setting and the address pointer, and it does not
    // arm the stuck fault again.
    status = DfuStatus::OK;
    pending = Pending::None;
    plainOffset = 0;
    stuck = false;
    return Outcome::Ok;
}

} // namespace usbsim
