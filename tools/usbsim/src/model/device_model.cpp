// The device as a whole: descriptors, standard requests, usbdevfs-level operations, bus
// presence, the request log. DFU class requests are in dfu_machine.cpp.
#include "model_impl.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace usbsim {

namespace {

// Default time source when the constructor gets an empty clock. It is monotonic, so a change of
// the system date cannot stretch or cut a busy period.
uint64_t steadyMicros()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr uint8_t kGetStatus = 0, kGetDescriptor = 6, kGetConfiguration = 8, kSetConfiguration = 9,
                  kGetInterface = 10;

} // namespace

// Memory layout of the selected alternate setting. Layouts are parsed only for DfuSe devices, so a
// plain DFU device gets the empty one.
const Layout &DeviceModel::Impl::layout() const
{
    // Static because the function returns a reference, which has to outlive the call.
    static const Layout none;
    return alt < layouts.size() ? layouts[alt] : none;
}

// Publishes the current mode in devdef.modeFile for readers outside the model. The text goes to a
// temporary file that is then renamed over the real one, so a reader does not meet a half-written
// file. Failures are silent and leave the previous content in place.
void DeviceModel::Impl::writeModeFile() const
{
    if (devdef.modeFile.empty())
        return;
    const std::string tmp = devdef.modeFile + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    std::fputs(mode == Mode::Bootloader ? "bootloader\n" : "application\n", f);
    // fclose flushes the buffered text, so its result shows whether the write succeeded; only then
    // may the temporary file replace the old one.
    bool ok = std::fclose(f) == 0;
    if (ok)
        std::rename(tmp.c_str(), devdef.modeFile.c_str());
    else
        std::remove(tmp.c_str());
}

// Restarts the device's protocol side in mode m: descriptors, state, status and queued work. It
// leaves onBus alone, so callers combine it with leave() or set the flag themselves.
void DeviceModel::Impl::setMode(Mode m)
{
    mode = m;
    desc = buildDescriptors(devdef, m);
    pending = Pending::None;
    stuck = false;
    // Every mode change arms the stuck-busy fault again, so it can strike once per start of the
    // device.
    stuckArmed = faults.stuckBusy;
    if (m == Mode::Application) {
        state = DfuState::appIDLE;
    } else {
        state = DfuState::dfuIDLE;
        // alt must be cleared before the next line, because layout() selects by alt. The address
        // pointer then starts at the first segment of alternate 0.
        alt = 0;
        addressPointer = layout().segments.empty() ? 0 : layout().segments.front().start;
        plainOffset = 0;
    }
    status = DfuStatus::OK;
    writeModeFile();
}

// Takes the device off the bus at once and records how it should come back. Nothing here waits or
// brings it back: the front end collects the record with takeBusChange() and later calls arrive().
// From now on control() answers NoDevice.
void DeviceModel::Impl::leave(bool returns, Mode returnMode, uint32_t extraMs, uint32_t ioErrors)
{
    onBus = false;
    BusChange change;
    change.returns = returns;
    change.returnAfterMs = devdef.timing.reappearMs + extraMs;
    change.returnMode = returnMode;
    change.ioErrors = ioErrors;
    busChange = change;
}

DeviceModel::DeviceModel(DeviceSpec devdef, Clock clock) : d(new Impl)
{
    d->devdef = std::move(devdef);
    d->clock = clock ? std::move(clock) : Clock(steadyMicros);
    // Use the member from here on; the parameter has been moved from.
    const DeviceSpec &s = d->devdef;
    d->bufferSize = s.bufferSize ? s.bufferSize : s.functional.transferSize;
    if (s.protocol == Protocol::DfuSe) {
        for (const AltSetting &a : s.alts)
            d->layouts.push_back(Layout{parseLayout(a.layout.empty() ? a.name : a.layout)});
        // Only the first span of the first layout is given flashFile; later spans get an empty
        // path.
        bool first = true;
        for (const Layout &l : d->layouts)
            for (auto span : l.spans()) {
                // Spans have inclusive ends, hence the + 1: 0x08000000 to 0x0800FFFF is 0x10000
                // bytes. A region that cannot be added is reported on stderr and construction goes
                // on.
                std::string err;
                if (!d->memory.addRegion(span.first, span.second - span.first + 1,
                                         first ? s.flashFile : std::string(), &err))
                    std::fprintf(stderr, "usbsim: %s: %s\n", s.label.c_str(), err.c_str());
                first = false;
            }
    } else {
        std::string err;
        if (!d->memory.addRegion(0, s.plainFlashSize, s.flashFile, &err))
            std::fprintf(stderr, "usbsim: %s: %s\n", s.label.c_str(), err.c_str());
    }
    d->faults = s.faults;
    d->options = s.optionBytes;
    d->storeOptionBytes();
    // setMode() sets the default state and status of the mode, so the start values from the
    // definition have to be applied after it.
    d->setMode(s.startMode);
    d->stuckArmed = s.faults.stuckBusy;
    if (s.startMode == Mode::Bootloader) {
        d->state = s.startState;
        d->status = s.startStatus;
    } else {
        d->state = s.runtimeStartState;
        d->status = s.runtimeStartStatus;
    }
}

DeviceModel::~DeviceModel() = default;

const DeviceSpec &DeviceModel::devdef() const
{
    return d->devdef;
}
Mode DeviceModel::mode() const
{
    return d->mode;
}
bool DeviceModel::onBus() const
{
    return d->onBus;
}
DfuState DeviceModel::state() const
{
    return d->state;
}
DfuStatus DeviceModel::status() const
{
    return d->status;
}
uint8_t DeviceModel::currentAlt() const
{
    return d->alt;
}

// An application without a run-time identity falls back to the DFU identity.
const Identity &DeviceModel::identity() const
{
    return d->mode == Mode::Application && d->devdef.runtime ? *d->devdef.runtime : d->devdef.dfu;
}

std::vector<uint8_t> DeviceModel::descriptors() const
{
    std::vector<uint8_t> out = d->desc.device;
    out.insert(out.end(), d->desc.configuration.begin(), d->desc.configuration.end());
    return out;
}

// Sorts the request by the type bits of bmRequestType (0x60): 0x20 is class, 0 is standard, the
// rest stalls. Each request is logged, refused ones and those sent while off the bus included.
Reply DeviceModel::control(const Setup &setup, const uint8_t *out, size_t outLength)
{
    Reply reply;
    const bool in = setup.bmRequestType & 0x80;
    if (!d->onBus) {
        reply.outcome = Outcome::NoDevice;
    } else if ((setup.bmRequestType & 0x60) == 0x20) {
        // Recipient 1 is an interface, so 0x21 (OUT) and 0xA1 (IN) pass when wIndex names the DFU
        // interface.
        if ((setup.bmRequestType & 0x1F) == 1 && setup.wIndex == d->devdef.interfaceNumber)
            reply = d->dfuRequest(setup, out, outLength);
        else
            reply.outcome = Outcome::Stall;
    } else if ((setup.bmRequestType & 0x60) == 0) {
        switch (setup.bRequest) {
        case kGetDescriptor: {
            // The high byte of wValue is the descriptor type and the low byte the index: 0x0302
            // asks for string 2.
            const uint8_t type = setup.wValue >> 8, index = setup.wValue & 0xFF;
            std::optional<std::vector<uint8_t>> data;
            if (type == 1)
                data = d->desc.device;
            else if (type == 2 && index == 0)
                data = d->desc.configuration;
            else if (type == 3)
                data = stringDescriptor(d->desc, d->devdef, index);
            else if (type == 0x21 &&
                     (d->functional().servedOnRequest || d->functional().length == 9))
                data = d->desc.functional;
            if (data && in)
                reply.data = *data;
            else
                reply.outcome = Outcome::Stall;
            break;
        }
        case kGetStatus:
            reply.data = {0, 0};
            break;
        case kGetConfiguration:
            reply.data = {d->devdef.configurationValue};
            break;
        case kGetInterface:
            reply.data = {d->alt};
            break;
        // Only the one configuration value is accepted, and accepting it changes no state.
        case kSetConfiguration:
            if (setup.wValue != d->devdef.configurationValue)
                reply.outcome = Outcome::Stall;
            break;
        default:
            reply.outcome = Outcome::Stall;
        }
    } else {
        reply.outcome = Outcome::Stall;
    }
    // A failed request or an OUT request has no IN data, whatever the handler left in the reply.
    if (reply.outcome != Outcome::Ok || !in)
        reply.data.clear();
    // The host gets at most wLength bytes: asking for 8 of the 18-byte device descriptor returns
    // the first 8.
    if (reply.data.size() > setup.wLength)
        reply.data.resize(setup.wLength);

    // Filled in after the request has run, so state and status are those it led to.
    LoggedRequest entry;
    entry.setup = setup;
    if (in)
        entry.data = reply.data;
    else if (out)
        entry.data.assign(out, out + outLength);
    entry.outcome = reply.outcome;
    entry.stateAfter = d->state;
    entry.statusAfter = d->status;
    entry.timeUs = d->now();
    d->log.push_back(std::move(entry));
    return reply;
}

namespace {

// Log entry for an operation that is not a control transfer. The caller still has to add state,
// status and time.
LoggedRequest plainEntry(LoggedRequest::Kind kind, uint16_t index, uint16_t value, Outcome o)
{
    LoggedRequest e;
    e.kind = kind;
    e.setup.wIndex = index;
    e.setup.wValue = value;
    e.outcome = o;
    return e;
}

} // namespace

Outcome DeviceModel::claimInterface(unsigned interface)
{
    Outcome o = !d->onBus ? Outcome::NoDevice
                : interface == d->devdef.interfaceNumber || d->isOtherInterface(interface)
                    ? Outcome::Ok
                    : Outcome::Invalid;
    // The counter moves only for claims that would otherwise succeed, so a wrong interface number
    // does not use up the fault burst.
    if (o == Outcome::Ok && inBurst(d->faults.failClaim, ++d->claimsSeen))
        o = Outcome::Busy;
    LoggedRequest e = plainEntry(LoggedRequest::Kind::ClaimInterface, interface, 0, o);
    e.stateAfter = d->state;
    e.statusAfter = d->status;
    e.timeUs = d->now();
    d->log.push_back(e);
    return o;
}

Outcome DeviceModel::releaseInterface(unsigned interface)
{
    Outcome o = !d->onBus ? Outcome::NoDevice
                : interface == d->devdef.interfaceNumber || d->isOtherInterface(interface)
                    ? Outcome::Ok
                    : Outcome::Invalid;
    LoggedRequest e = plainEntry(LoggedRequest::Kind::ReleaseInterface, interface, 0, o);
    e.stateAfter = d->state;
    e.statusAfter = d->status;
    e.timeUs = d->now();
    d->log.push_back(e);
    return o;
}

// Checks run from presence to interface to fault, and only valid requests for the DFU interface
// count towards the failSetInterface burst. In application mode only alternate 0 exists, and
// d->alt is left untouched.
Outcome DeviceModel::setInterface(unsigned interface, unsigned alt)
{
    const size_t alts = d->mode == Mode::Application ? 1 : d->devdef.alts.size();
    Outcome o = Outcome::Ok;
    if (!d->onBus)
        o = Outcome::NoDevice;
    else if (d->isOtherInterface(interface))
        o = alt == 0 ? Outcome::Ok : Outcome::Invalid;
    else if (interface != d->devdef.interfaceNumber || alt >= alts)
        o = Outcome::Invalid;
    else if (inBurst(d->faults.failSetInterface, ++d->setInterfacesSeen))
        o = Outcome::Io;
    else if (d->mode == Mode::Bootloader) // the address pointer stays where it was
        d->alt = static_cast<uint8_t>(alt);
    LoggedRequest e = plainEntry(LoggedRequest::Kind::SetInterface, interface, alt, o);
    e.stateAfter = d->state;
    e.statusAfter = d->status;
    e.timeUs = d->now();
    d->log.push_back(e);
    return o;
}

// Accepts -1 as well as the device's own value; the log holds it as wValue 65535 because of the
// 16-bit cast.
Outcome DeviceModel::setConfiguration(int value)
{
    Outcome o = !d->onBus                                              ? Outcome::NoDevice
                : (value == d->devdef.configurationValue || value == -1) ? Outcome::Ok
                                                                       : Outcome::Invalid;
    LoggedRequest e =
        plainEntry(LoggedRequest::Kind::SetConfiguration, 0, static_cast<uint16_t>(value), o);
    e.stateAfter = d->state;
    e.statusAfter = d->status;
    e.timeUs = d->now();
    d->log.push_back(e);
    return o;
}

Outcome DeviceModel::reset()
{
    // The reset runs before the entry is built, so the log shows the state after it.
    Outcome o = d->onBus ? d->resetDevice() : Outcome::NoDevice;
    LoggedRequest e = plainEntry(LoggedRequest::Kind::Reset, 0, 0, o);
    e.stateAfter = d->state;
    e.statusAfter = d->status;
    e.timeUs = d->now();
    d->log.push_back(e);
    return o;
}

uint64_t DeviceModel::nakUntilUs() const
{
    if (!d->onBus || d->mode != Mode::Bootloader)
        return 0;
    const bool tolerant = d->devdef.functional.attributes & ATTR_MANIFESTATION_TOLERANT;
    if (d->state == DfuState::dfuMANIFEST_WAIT_RESET && !tolerant && !d->dfuse())
        return UINT64_MAX; // it waits for the reset, and answers nothing else
    // A stuck device keeps answering dfuDNBUSY instead of going silent.
    if (!d->devdef.timing.nakWhileBusy || d->stuck)
        return 0;
    if (d->state != DfuState::dfuDNBUSY && d->state != DfuState::dfuMANIFEST)
        return 0;
    // With busyUntilUs at 5000 this gives 5000 at time 3000 and 0 at time 5000. The state stays
    // busy until the next GETSTATUS notices the end.
    return d->busyUntilUs > d->now() ? d->busyUntilUs : 0;
}

// Touches only the log: state and queued work stay as they were.
void DeviceModel::logTimedOut(const Setup &setup)
{
    LoggedRequest e;
    e.setup = setup;
    e.outcome = Outcome::Timeout;
    e.stateAfter = d->state;
    e.statusAfter = d->status;
    e.timeUs = d->now();
    d->log.push_back(e);
}

// Hands the departure over once; a second call returns nothing until the device leaves again.
std::optional<BusChange> DeviceModel::takeBusChange()
{
    std::optional<BusChange> c = d->busChange;
    d->busChange.reset();
    return c;
}

// The front end is moving the device itself, so a departure not yet taken is dropped.
void DeviceModel::leaveBus()
{
    d->onBus = false;
    d->busChange.reset();
}

// The mode is set up before the device becomes visible. Memory contents and the log survive the
// new enumeration.
void DeviceModel::arrive(Mode mode)
{
    d->setMode(mode);
    d->onBus = true;
}

std::vector<uint8_t> DeviceModel::read(uint32_t address, size_t length) const
{
    return d->memory.read(address, length);
}

void DeviceModel::write(uint32_t address, const std::vector<uint8_t> &bytes)
{
    d->memory.write(address, bytes.data(), bytes.size());
}

const std::vector<LoggedRequest> &DeviceModel::requests() const
{
    return d->log;
}
void DeviceModel::clearRequests()
{
    d->log.clear();
}

uint64_t DeviceModel::busyTotalUs() const
{
    return d->busyTotalUs;
}

void DeviceModel::setFaults(const Faults &faults)
{
    d->faults = faults;
    d->getStatusSeen = 0;
    d->claimsSeen = 0;
    d->setInterfacesSeen = 0;
    d->blocksSeen = 0;
    d->downloadBlocksSeen = 0;
    d->erasesSeen = 0;
    d->stuckArmed = faults.stuckBusy;
    // Turning the fault off also frees a device that is already stuck; turning it on takes effect
    // at the next GETSTATUS in dfuDNLOAD-SYNC.
    if (!faults.stuckBusy)
        d->stuck = false;
}

} // namespace usbsim
