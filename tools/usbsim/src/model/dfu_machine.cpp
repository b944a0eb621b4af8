// DFU 1.1 state machine with the DfuSe extensions, and the run-time interface.
#include "model_impl.h"

#include <algorithm>

namespace usbsim {

namespace {

uint32_t le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

Reply DeviceModel::Impl::stall()
{
    if (state != DfuState::dfuERROR && state != DfuState::dfuMANIFEST_WAIT_RESET) {
        state = DfuState::dfuERROR;
        status = DfuStatus::errSTALLEDPKT;
    }
    if (state == DfuState::dfuERROR)
        pending = Pending::None;
    Reply r;
    r.outcome = Outcome::Stall;
    return r;
}

uint32_t DeviceModel::Impl::pollMs(uint64_t remainingUs) const
{
    if (devdef.timing.reportedPollMs >= 0)
        return static_cast<uint32_t>(devdef.timing.reportedPollMs);
    return static_cast<uint32_t>(std::min<uint64_t>((remainingUs + 999) / 1000, 0xFFFFFF));
}

Reply DeviceModel::Impl::statusReply(uint32_t poll)
{
    Reply r;
    r.data = {static_cast<uint8_t>(status),    static_cast<uint8_t>(poll & 0xFF),
              static_cast<uint8_t>(poll >> 8), static_cast<uint8_t>(poll >> 16),
              static_cast<uint8_t>(state),     0};
    return r;
}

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
        state = DfuState::dfuIDLE;
        pending = Pending::None;
        plainOffset = 0;
        return Reply{};
    case DFU_DNLOAD: {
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
    const size_t length = std::min<size_t>(setup.wLength, out ? outLength : 0);
    if (setup.wLength > bufferSize) {
        reply = stall();
        return;
    }
    if (length == 0) {
        if (dfuse()) {
            state = DfuState::dfuMANIFEST_SYNC;
            pending = Pending::Leave;
            if (devdef.leaveWithoutStatus) {
                setMode(Mode::Application);
                leave(devdef.runtime.has_value(), Mode::Application);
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
    if (dfuse() && setup.wValue < 2) {
        const uint8_t cmd = out[0];
        const bool known = setup.wValue == 0 &&
                           ((length == 1 && (cmd == DFUSE_ERASE || cmd == DFUSE_READ_UNPROTECT)) ||
                            (length == 5 && (cmd == DFUSE_ERASE || cmd == DFUSE_SET_ADDRESS)));
        if (!known) {
            reply = stall();
            return;
        }
        pending = Pending::Command;
    } else {
        if (faults.disconnectAfterBlocks >= 0 &&
            blocksSeen >= static_cast<uint32_t>(faults.disconnectAfterBlocks)) {
            leave(false, mode);
            reply.outcome = Outcome::NoDevice;
            return;
        }
        ++blocksSeen;
        ++downloadBlocksSeen;
        if (!dfuse() && state == DfuState::dfuIDLE)
            plainOffset = 0;
        pending = Pending::Data;
    }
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
        leave(false, mode);
        reply.outcome = Outcome::NoDevice;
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
            const uint64_t address = addressPointer + uint64_t(setup.wValue - 2) * bufferSize;
            const Segment *seg =
                address > 0xFFFFFFFFull ? nullptr : layout().find(static_cast<uint32_t>(address));
            if (!seg || !seg->readable) {
                reply = stall();
                status = DfuStatus::errTARGET;
                return;
            }
            // Readable bytes from here, across adjoining readable segments.
            uint64_t end = address;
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
        if (state == DfuState::dfuIDLE)
            plainOffset = 0;
        const size_t left =
            devdef.plainFlashSize > plainOffset ? devdef.plainFlashSize - plainOffset : 0;
        const size_t n = std::min<size_t>(left, setup.wLength);
        reply.data = memory.read(plainOffset, n);
        plainOffset += static_cast<uint32_t>(n);
        ++blocksSeen;
    }
    if (reply.data.size() < setup.wLength) { // a short frame ends the upload
        state = DfuState::dfuIDLE;
        plainOffset = 0;
    } else {
        state = DfuState::dfuUPLOAD_IDLE;
    }
}

DfuStatus DeviceModel::Impl::executeCommand()
{
    const std::vector<uint8_t> &c = pendingData;
    const TimingProfile &t = devdef.timing;
    if (c.size() == 1 && c[0] == DFUSE_ERASE) {
        for (const Segment &s : layout().segments)
            if (s.erasable)
                memory.fill(s.start, s.end - s.start + 1, 0xFF);
        startBusy(t.massEraseUs);
        return DfuStatus::OK;
    }
    if (c.size() == 1 && c[0] == DFUSE_READ_UNPROTECT) {
        if (!layouts.empty())
            for (const Segment &s : layouts[0].segments)
                if (s.erasable)
                    memory.fill(s.start, s.end - s.start + 1, 0xFF);
        startBusy(t.readUnprotectUs);
        resetAfterBusy = true;
        return DfuStatus::OK;
    }
    const uint32_t address = le32(&c[1]);
    const Segment *seg = layout().find(address);
    if (c[0] == DFUSE_SET_ADDRESS) {
        startBusy(t.setAddressUs);
        if (!seg)
            return DfuStatus::errTARGET;
        addressPointer = address;
        return DfuStatus::OK;
    }
    // ERASE_PAGE
    if (!seg || !seg->erasable) {
        startBusy(0);
        return DfuStatus::errTARGET;
    }
    const uint32_t page = seg->start + (address - seg->start) / seg->pageSize * seg->pageSize;
    if (!inUnerasedPage(page))
        memory.fill(page, seg->pageSize, 0xFF);
    startBusy(t.erasePageBaseUs + uint32_t(uint64_t(t.erasePagePerKiBUs) * seg->pageSize / 1024));
    return DfuStatus::OK;
}

DfuStatus DeviceModel::Impl::executeData()
{
    const TimingProfile &t = devdef.timing;
    const size_t n = pendingData.size();
    uint32_t busy = t.programBaseUs + uint32_t(uint64_t(t.programPerKiBUs) * n / 1024);
    if (faults.errorAfterBlocks >= 0 &&
        downloadBlocksSeen > static_cast<uint32_t>(faults.errorAfterBlocks)) {
        startBusy(busy);
        return faults.errorStatus;
    }
    uint64_t address;
    if (dfuse()) {
        address = addressPointer + uint64_t(pendingBlock - 2) * bufferSize;
        if (address + n > 0x100000000ull ||
            !layout().all(static_cast<uint32_t>(address), n, &Segment::writable)) {
            startBusy(0);
            return DfuStatus::errADDRESS;
        }
    } else {
        if (plainOffset == 0) { // a plain device clears its firmware area as a download starts
            memory.fill(0, devdef.plainFlashSize, 0xFF);
            busy += t.massEraseUs;
        }
        address = plainOffset;
        if (address + n > devdef.plainFlashSize) {
            startBusy(busy);
            return DfuStatus::errADDRESS;
        }
    }
    std::vector<uint8_t> bytes = pendingData;
    const bool silentPage = dfuse() && faults.unerasedPageAt >= 0 &&
                            overlapsUnerasedPage(static_cast<uint32_t>(address), n);
    if (silentPage) {
        // Flash can only clear bits: what the page still holds stays where it was 0.
        const std::vector<uint8_t> old = memory.read(static_cast<uint32_t>(address), n);
        for (size_t i = 0; i < n; i++)
            bytes[i] &= old[i];
    } else if (!memory.allErased(static_cast<uint32_t>(address), n)) {
        startBusy(busy);
        return devdef.notErasedStatus;
    }
    const int64_t weak = faults.unprogrammedBits.address;
    if (weak >= int64_t(address) && weak < int64_t(address + n))
        bytes[size_t(weak - int64_t(address))] |= faults.unprogrammedBits.mask;
    memory.write(static_cast<uint32_t>(address), bytes.data(), n);
    if (!dfuse())
        plainOffset += static_cast<uint32_t>(n);
    startBusy(busy);
    return DfuStatus::OK;
}

// The faulty page of `unerasedPageAt`, in the current alternate's layout.
bool DeviceModel::Impl::inUnerasedPage(uint32_t pageStart) const
{
    if (faults.unerasedPageAt < 0 || faults.unerasedPageAt > 0xFFFFFFFF)
        return false;
    const Segment *seg = layout().find(static_cast<uint32_t>(faults.unerasedPageAt));
    if (!seg)
        return false;
    const uint32_t at = static_cast<uint32_t>(faults.unerasedPageAt);
    return seg->start + (at - seg->start) / seg->pageSize * seg->pageSize == pageStart;
}

bool DeviceModel::Impl::overlapsUnerasedPage(uint32_t address, size_t length) const
{
    const Segment *seg = faults.unerasedPageAt >= 0 && faults.unerasedPageAt <= 0xFFFFFFFF
                             ? layout().find(static_cast<uint32_t>(faults.unerasedPageAt))
                             : nullptr;
    if (!seg)
        return false;
    const uint32_t at = static_cast<uint32_t>(faults.unerasedPageAt);
    const uint64_t page = seg->start + uint64_t(at - seg->start) / seg->pageSize * seg->pageSize;
    return address < page + seg->pageSize && uint64_t(address) + length > page;
}

void DeviceModel::Impl::startBusy(uint32_t busyUs)
{
    busyDurationUs = busyUs;
    busyTotalUs += busyUs;
    busyUntilUs = now() + busyUs;
}

void DeviceModel::Impl::execute()
{
    resetAfterBusy = false;
    busyResult = pending == Pending::Command ? executeCommand() : executeData();
    pending = Pending::None;
}

Reply DeviceModel::Impl::getStatus()
{
    ++getStatusSeen;
    if (inBurst(faults.stallGetStatus, getStatusSeen)) {
        Reply r;
        r.outcome = Outcome::Stall;
        return r;
    }
    const bool tolerant = devdef.functional.attributes & ATTR_MANIFESTATION_TOLERANT;
    Reply r;
    switch (state) {
    case DfuState::dfuDNLOAD_SYNC: {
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
        if (dfuse() || busy > 0) {
            state = DfuState::dfuDNBUSY;
            r = statusReply(pollMs(busy));
            if (resetAfterBusy) { // READ_UNPROTECT: flash cleared, the device restarts
                resetAfterBusy = false;
                leave(true, Mode::Bootloader);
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
        if (pending == Pending::Leave) { // DfuSe leave: the application starts
            pending = Pending::None;
            state = DfuState::dfuMANIFEST;
            r = statusReply(0);
            if (onBus) {
                setMode(Mode::Application);
                leave(devdef.runtime.has_value(), Mode::Application);
            }
        } else if (tolerant && devdef.quickManifest && devdef.timing.manifestUs == 0) {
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
            startBusy(devdef.timing.manifestUs);
            r = statusReply(pollMs(devdef.timing.manifestUs));
        }
        break;
    case DfuState::dfuMANIFEST: {
        const uint64_t t = now();
        if (t < busyUntilUs) {
            r = statusReply(pollMs(busyUntilUs - t));
        } else {
            state = tolerant ? DfuState::dfuIDLE : DfuState::dfuMANIFEST_WAIT_RESET;
            plainOffset = 0;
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
    if (inBurst(faults.shortGetStatus, getStatusSeen))
        r.data.resize(std::min<size_t>(r.data.size(), faults.shortGetStatusLength));
    return r;
}

Reply DeviceModel::Impl::runtimeRequest(const Setup &setup)
{
    const bool in = setup.bmRequestType & 0x80;
    const uint64_t t = now();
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
        detachWindowMs = std::min<uint32_t>(setup.wValue, devdef.runtimeFunctional.detachTimeout);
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

Outcome DeviceModel::Impl::resetDevice()
{
    if (faults.failReset)
        return Outcome::Io;
    if (mode == Mode::Application) {
        if (state == DfuState::appDETACH && now() <= detachAtUs + uint64_t(detachWindowMs) * 1000) {
            leave(true, Mode::Bootloader);
            return Outcome::NoDevice;
        }
        state = DfuState::appIDLE;
        return Outcome::Ok;
    }
    if (state == DfuState::dfuMANIFEST_WAIT_RESET) {
        setMode(Mode::Application);
        leave(devdef.runtime.has_value(), Mode::Application);
        return Outcome::NoDevice;
    }
    // The boot loader restarts on a bus reset and stays in DFU mode.
    state = DfuState::dfuIDLE;
    status = DfuStatus::OK;
    pending = Pending::None;
    plainOffset = 0;
    stuck = false;
    return Outcome::Ok;
}

} // namespace usbsim
