// Answers the usbdevfs ioctls that libusb sends to a device node from the device model.
#include "sim_device_impl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstddef>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

namespace usbsim {

// A held request owns two references, its URB and its buffer. One in reapable owns only the URB,
// because finishHeld has already released the buffer. A request must therefore never be in both
// queues, or its URB would be released twice.
SimDevice::Impl::Client::~Client()
{
    for (Held &h : held) {
        umockdev_ioctl_data_unref(h.buffer);
        umockdev_ioctl_data_unref(h.urb);
    }
    for (UMockdevIoctlData *ub : reapable)
        umockdev_ioctl_data_unref(ub);
}

namespace {

int errnoOf(Outcome o)
{
    switch (o) {
    case Outcome::Ok:
        return 0;
    case Outcome::Stall:
        return EPIPE;
    case Outcome::NoDevice:
        return ENODEV;
    case Outcome::Invalid:
        return EINVAL;
    case Outcome::Busy:
        return EBUSY;
    case Outcome::Io:
        return EIO;
    // Ends with the same error that discardUrb gives a URB the host has given up on.
    case Outcome::Timeout:
        return ENOENT;
    }
    return EINVAL;
}

// The invalidErrno argument exists because the same Outcome::Invalid needs different errors:
// claiming an unknown interface must give ENOENT, which libusb reports as LIBUSB_ERROR_NOT_FOUND,
// while other requests keep EINVAL.
void finish(UMockdevIoctlClient *client, Outcome o, int invalidErrno = EINVAL)
{
    int e = o == Outcome::Invalid ? invalidErrno : errnoOf(o);
    umockdev_ioctl_client_complete(client, e ? -1 : 0, e);
}

// The unsigned int the argument points at (claim, release, set-configuration).
bool readUint(UMockdevIoctlData *arg, unsigned int &value)
{
    // A successful resolve returns a reference of our own, so each path that gets one has to drop
    // it. Null means the host's memory could not be read, which the callers answer with EFAULT.
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
    if (!d)
        return false;
    std::memcpy(&value, d->data, sizeof value);
    umockdev_ioctl_data_unref(d);
    return true;
}

// A steady clock, so setting the wall clock cannot move a due time. pump compares the result
// directly with the model's nakUntilUs, so both must count microseconds from the same origin.
uint64_t steadyMicros()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

using Held = SimDevice::Impl::Client::Held;

// Fills in the URB of a finished request and hands it to the reaper.
void finishHeld(SimDevice::Impl::Client &client, Held &h, int status)
{
    auto *urb = reinterpret_cast<usbdevfs_urb *>(h.urb->data);
    uint8_t *b = h.buffer->data;
    // The first 8 bytes of a control URB's buffer are the setup packet and the data follows.
    // submitUrb has refused lengths below 8, so this cannot wrap: a 14-byte buffer leaves room for
    // 6.
    const size_t room = static_cast<size_t>(urb->buffer_length) - 8;
    const bool in = h.setup.bmRequestType & 0x80;
    size_t actual = 0;
    if (status == 0) {
        if (in) {
            // A short reply gives a short count: 2 bytes for a 6-byte request set actual_length to
            // 2. The setup bytes are not counted, and a reply longer than the buffer is cut.
            actual = std::min(h.reply.data.size(), room);
            if (actual > 0) // an empty reply has no buffer at all
                std::memcpy(b + 8, h.reply.data.data(), actual);
        } else {
            actual = h.out.size();
        }
    }
    urb->actual_length = static_cast<int>(actual);
    urb->status = status;
    // After this call h no longer owns anything. A caller that found it in client.held must take
    // it out of there before the client is destroyed.
    umockdev_ioctl_data_unref(h.buffer);
    client.reapable.push_back(h.urb); // keeps our reference until it is reaped
}

// One frame for the request plus one for each full bytesPerFrame of the requested length. With
// frameUs 1000 and 1024 bytes per frame, 6 bytes take 1000 µs and 2048 bytes take 3000 µs. A
// frameUs of 0 makes answers due at once.
uint64_t latencyUs(const TimingProfile &t, uint16_t length)
{
    // A profile that leaves bytesPerFrame at 0 would otherwise divide by zero below.
    const uint32_t perFrame = t.bytesPerFrame ? t.bytesPerFrame : 1024;
    return uint64_t(t.frameUs) * (1 + length / perFrame);
}

// Lets the device answer what it can answer by now, in order. Returns when the next answer
// is due (0: nothing is waiting).
uint64_t pump(SimDevice::Impl *dev, SimDevice::Impl::Client &client)
{
    // Read once for the whole pass. A request without latency gets doneAtUs equal to now and
    // finishes in this same pass, while one with latency stops the loop, and those queued behind
    // it wait their turn.
    const uint64_t now = steadyMicros();
    while (!client.held.empty()) {
        Held &h = client.held.front();
        if (!h.answered) {
            // While the device NAKs, the request stays unanswered and the model does not see it.
            // discardUrb relies on that flag to tell a request that never arrived from one that
            // did.
            const uint64_t nak = dev->model.nakUntilUs();
            if (nak > now)
                return nak;
            const bool in = h.setup.bmRequestType & 0x80;
            h.reply = dev->model.control(h.setup, in ? nullptr : h.out.data(), h.out.size());
            // The model acts on the request here, before the latency has passed. The flag keeps
            // later passes from running it a second time while the answer is still on its way.
            h.answered = true;
            h.doneAtUs = now + latencyUs(dev->model.devdef().timing, h.setup.wLength);
        }
        if (h.doneAtUs > now)
            return h.doneAtUs;
        // A broken transfer ends as the host controller reports it: a protocol error.
        finishHeld(client, h, h.reply.outcome == Outcome::Io ? -EPROTO : -errnoOf(h.reply.outcome));
        // Only after finishHeld, since h refers to this very element.
        client.held.pop_front();
    }
    return 0;
}

// Accepts a control URB and queues it. Completing the ioctl with 0 means only that the URB was
// taken; how the transfer went is in its status, which the host gets by reaping. The caller holds
// dev->lock.
void submitUrb(SimDevice::Impl *dev, SimDevice::Impl::Client &client, bool fresh,
               UMockdevIoctlClient *ioctlClient, UMockdevIoctlData *arg)
{
    UMockdevIoctlData *ub = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!ub) {
        umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
        return;
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(ub->data);
    // True for a client of the enumeration that has just dropped off the bus, as long as some of
    // the announced bus errors are left. Any other stale client gets ENODEV at once.
    const bool brokenWire =
        !fresh && dev->ioLeft > 0 && client.generation == dev->ioGeneration;
    if (!fresh && !brokenWire) {
        umockdev_ioctl_data_unref(ub);
        umockdev_ioctl_client_complete(ioctlClient, -1, ENODEV);
        return;
    }
    // The length is signed, so this also refuses negative values before they are converted to an
    // unsigned size below.
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
        umockdev_ioctl_data_unref(ub);
        umockdev_ioctl_client_complete(ioctlClient, -1, EINVAL);
        return;
    }
    // Follows the buffer pointer stored inside the URB and fetches the memory behind it.
    UMockdevIoctlData *buf = umockdev_ioctl_data_resolve(
        ub, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), nullptr);
    if (!buf) {
        umockdev_ioctl_data_unref(ub);
        umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
        return;
    }
    uint8_t *b = buf->data;
    const size_t room = static_cast<size_t>(urb->buffer_length) - 8;
    Held h;
    // From here the two references belong to h. The function must not release them itself:
    // finishHeld or the client's destructor does.
    h.urb = ub;
    h.buffer = buf;
    // The setup packet is little-endian. The bytes 21 01 02 00 00 00 00 08 are request 1 with
    // wValue 2, wIndex 0 and wLength 0x0800, that is 2048.
    h.setup.bmRequestType = b[0];
    h.setup.bRequest = b[1];
    h.setup.wValue = static_cast<uint16_t>(b[2] | (b[3] << 8));
    h.setup.wIndex = static_cast<uint16_t>(b[4] | (b[5] << 8));
    h.setup.wLength = static_cast<uint16_t>(b[6] | (b[7] << 8));
    const bool in = h.setup.bmRequestType & 0x80;
    // The data is copied because the request may wait in the queue. The smaller of wLength and
    // room keeps a setup packet that announces too much from reading past the buffer.
    if (!in)
        h.out.assign(b + 8, b + 8 + std::min<size_t>(h.setup.wLength, room));
    if (brokenWire) { // it fell off: the host controller sees the transfer break
        --dev->ioLeft;
        // This request never enters held and never reaches the model, so it does not show up in
        // the model's log.
        finishHeld(client, h, -EPROTO);
    } else {
        client.held.push_back(std::move(h));
        // Running the queue at once lets a request without NAK or latency become reapable before
        // the host's first reap.
        pump(dev, client);
    }
    umockdev_ioctl_client_complete(ioctlClient, 0, 0);
}

// The host gives up on a URB (its time-out): a NAKed request never reached the device.
void discardUrb(SimDevice::Impl *dev, SimDevice::Impl::Client &client,
                UMockdevIoctlClient *ioctlClient, UMockdevIoctlData *arg)
{
    // Only the URB's address in the host is needed, to find the matching held request. If it
    // cannot be resolved the address stays 0 and the search ends in EINVAL.
    UMockdevIoctlData *ub = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    const gulong address = ub ? ub->client_addr : 0;
    if (ub)
        umockdev_ioctl_data_unref(ub);
    for (auto it = client.held.begin(); it != client.held.end(); ++it) {
        if (it->urb->client_addr != address)
            continue;
        // A request that was already answered has changed the model, and discarding it does not
        // undo that, so it is not logged as timed out.
        if (!it->answered)
            dev->model.logTimedOut(it->setup);
        // A discarded URB still goes to reapable: the host has to reap it to learn that it was
        // cancelled.
        finishHeld(client, *it, -ENOENT);
        client.held.erase(it);
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return;
    }
    umockdev_ioctl_client_complete(ioctlClient, -1, EINVAL); // done already: reap it
}

void reapUrb(SimDevice::Impl *dev, SimDevice::Impl::Client &client, bool fresh,
             UMockdevIoctlClient *ioctlClient, UMockdevIoctlData *arg)
{
    uint64_t due = pump(dev, client);
    if (client.reapable.empty() && due) {
        // The host polls for the answer; let it wait a little here instead of spinning.
        const uint64_t now = steadyMicros();
        // The due time may have passed since pump looked, and the unsigned difference would then
        // wrap. The device lock stays held during the sleep, so the cap of 1000 µs also limits how
        // long other threads are kept waiting.
        if (due > now)
            std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(due - now, 1000)));
        pump(dev, client);
    }
    // Checked before freshness, so a client whose device has gone can still collect its finished
    // URBs and sees ENODEV only when none are left.
    if (client.reapable.empty()) {
        umockdev_ioctl_client_complete(ioctlClient, -1, fresh ? EAGAIN : ENODEV);
        return;
    }
    // Resolved before the queue is touched: if it fails, the URB stays at the front and can be
    // reaped later.
    UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
    if (!slot) {
        umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
        return;
    }
    UMockdevIoctlData *ub = client.reapable.front();
    client.reapable.pop_front();
    // The pointer must be in the slot before the request is completed, because completion sends
    // the answer to the host. The references are dropped only afterwards.
    umockdev_ioctl_data_set_ptr(slot, 0, ub);
    umockdev_ioctl_client_complete(ioctlClient, 0, 0);
    umockdev_ioctl_data_unref(slot);
    umockdev_ioctl_data_unref(ub);
}

// The state hangs on umockdev's client object under this key, so each client has its own queues
// and generation, freed through dropClient together with that object.
const char kClientKey[] = "usbsim-client";

void dropClient(gpointer data)
{
    delete static_cast<SimDevice::Impl::Client *>(data);
}

gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *ioctlClient, gpointer user)
{
    // Our own reference until the last access below. The host has its answer once the request
    // is completed and may remove the device at once; until now only GLib's hold on the
    // handler kept the device alive here, which the thread checker cannot see.
    const std::shared_ptr<SimDevice::Impl> keep =
        *static_cast<std::shared_ptr<SimDevice::Impl> *>(user);
    SimDevice::Impl *dev = keep.get();
    const unsigned long request = umockdev_ioctl_client_get_request(ioctlClient);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(ioctlClient);

    // Held through the switch and the bus change below, so a host that reacts at once to its
    // answer cannot get another ioctl in before the device is marked as gone.
    std::unique_lock<std::mutex> guard(dev->lock);
    auto *state = static_cast<SimDevice::Impl::Client *>(
        g_object_get_data(G_OBJECT(ioctlClient), kClientKey));
    if (!state) { // its first request: it belongs to the enumeration that is on the bus now
        state = new SimDevice::Impl::Client;
        // The value ~0u marks a client that arrived while the device was off the bus, so that it
        // does not become fresh when the device returns.
        state->generation = dev->current() ? dev->generation : ~0u;
        g_object_set_data_full(G_OBJECT(ioctlClient), kClientKey, state, dropClient);
    }
    SimDevice::Impl::Client &client = *state;
    // A client stays tied to its enumeration: after the device has come back, an old handle still
    // gets ENODEV and the host must open the node again.
    const bool fresh = dev->current() && client.generation == dev->generation;

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (!d) {
            umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
            break;
        }
        const uint32_t caps = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(d->data, &caps, sizeof caps);
        umockdev_ioctl_data_unref(d);
        umockdev_ioctl_client_complete(ioctlClient, fresh ? 0 : -1, fresh ? 0 : ENODEV);
        break;
    }
    case USBDEVFS_SUBMITURB:
        submitUrb(dev, client, fresh, ioctlClient, arg);
        break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reapUrb(dev, client, fresh, ioctlClient, arg);
        break;
    case USBDEVFS_DISCARDURB:
        discardUrb(dev, client, ioctlClient, arg);
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        unsigned int n = 0;
        if (!readUint(arg, n)) {
            umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
            break;
        }
        // Freshness is tested first, so a stale handle cannot claim or release anything on the
        // device that has come back.
        Outcome o = !fresh                               ? Outcome::NoDevice
                    : request == USBDEVFS_CLAIMINTERFACE ? dev->model.claimInterface(n)
                                                         : dev->model.releaseInterface(n);
        finish(ioctlClient, o, request == USBDEVFS_CLAIMINTERFACE ? ENOENT : EINVAL);
        break;
    }
    case USBDEVFS_SETINTERFACE: {
        UMockdevIoctlData *d =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
        if (!d) {
            umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
            break;
        }
        usbdevfs_setinterface si;
        std::memcpy(&si, d->data, sizeof si);
        umockdev_ioctl_data_unref(d);
        finish(ioctlClient,
               fresh ? dev->model.setInterface(si.interface, si.altsetting) : Outcome::NoDevice);
        break;
    }
    case USBDEVFS_SETCONFIGURATION: {
        unsigned int n = 0;
        if (!readUint(arg, n)) {
            umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
            break;
        }
        // The host passes a signed int. A -1, which asks for the unconfigured state, is read as
        // 0xFFFFFFFF and becomes -1 again here.
        finish(ioctlClient,
               fresh ? dev->model.setConfiguration(static_cast<int>(n)) : Outcome::NoDevice);
        break;
    }
    case USBDEVFS_RESET:
        finish(ioctlClient, fresh ? dev->model.reset() : Outcome::NoDevice);
        break;
    // Accepted without reading the argument or telling the model.
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        umockdev_ioctl_client_complete(ioctlClient, fresh ? 0 : -1, fresh ? 0 : ENODEV);
        break;
    case USBDEVFS_GETDRIVER: // no kernel driver is bound to a simulated device
        umockdev_ioctl_client_complete(ioctlClient, -1, fresh ? ENODATA : ENODEV);
        break;
    default:
        umockdev_ioctl_client_complete(ioctlClient, -1, ENOTTY);
    }

    // Asked after each request, whatever its kind, since a control request, a reset or a reap that
    // let a queued request run may all have made the device leave the bus.
    std::optional<BusChange> change = dev->model.takeBusChange();
    if (change) {
        dev->present = false; // gone for the host now; its sysfs entry follows at once
        dev->ioLeft = change->ioErrors;
        // The enumeration that is ending. submitUrb compares it with the client's, so the bus
        // errors go to handles opened before the drop and not to those opened after the return.
        dev->ioGeneration = dev->generation;
        if (dev->bed)
            scheduleBusChange(dev->bed, dev, *change);
    }
    guard.unlock();
    // Notified after unlocking, so a woken thread does not block on the mutex straight away. The
    // reference in keep is what makes this access valid.
    dev->changed.notify_all();
    return TRUE;
}

} // namespace

namespace {

// GLib calls this when the signal connection goes away. It frees the connection's shared_ptr, and
// with it the device if that was the last one.
void dropDevice(gpointer data, GClosure *)
{
    delete static_cast<std::shared_ptr<SimDevice::Impl> *>(data);
}

} // namespace

UMockdevIoctlBase *createUsbfsHandler(const std::shared_ptr<SimDevice::Impl> &device)
{
    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    // Each connection keeps the device alive for as long as umockdev keeps the handler.
    g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(onIoctl),
                          new std::shared_ptr<SimDevice::Impl>(device), dropDevice,
                          GConnectFlags(0));
    return handler;
}

} // namespace usbsim
