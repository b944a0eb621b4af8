// The umockdev testbed: sysfs entries and device nodes of the simulated devices, their
// ioctl handlers, and the bus changes (leave, re-enumerate) the devices ask for.
#include "sim_device_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libusb.h>
#include <map>
#include <set>
#include <thread>
#include <umockdev.h>
#include <unistd.h>

namespace usbsim {

namespace {

// One umockdev testbed for the whole process: umockdev 0.17 keeps two file descriptors of
// every testbed object it ever made, so Testbed objects share this one. It is released at
// exit, which removes its folder.
struct SharedTestbed
{
    // Recursive because plugIn calls unplug, and Testbed::add calls plugIn, while the same thread
    // already holds it.
    std::recursive_mutex lock; // umockdev calls; taken before any device lock
    UMockdevTestbed *testbed = nullptr;
    std::set<int> devnums;            // in use on bus 1 (1 is the root hub's)
    std::map<std::string, int> paths; // "1-2.3" -> devnum, devices and hubs
    // One simulated hub, shared by the devices whose port path runs through it. The users count
    // tells Testbed::add when to create it and Testbed::remove when to take it down.
    struct Hub
    {
        std::string sysfsPath;
        int users = 0;
    };
    std::map<std::string, Hub> hubs;

    // Lowest free number from 2 up: with 1, 2, 3 and 5 out of reach it gives 4. Call it with the
    // lock held; Testbed::remove gives numbers back.
    int takeDevnum()
    {
        int n = 2;
        while (devnums.count(n))
            ++n;
        devnums.insert(n);
        return n;
    }
};

// umockdev sends each bus event to every event socket it lists in the testbed folder and
// aborts the process when one of them is gone by the time it connects. libusb's hotplug
// monitor owns such a socket while any libusb context is open, and closes it with the last
// one, which a presence poll does several times a second. One context held for the life of
// the process, opened before the first device appears, keeps that socket for good.
void holdHotplugMonitor()
{
    static libusb_context *held = nullptr;
    if (!held && libusb_init(&held) != 0) {
        std::fprintf(stderr, "usbsim: libusb_init failed: bus events may abort the process\n");
        held = nullptr;
    }
}

// The static is set up once, even when several threads come first together. The object itself is
// never deleted, so the reference to its lock that each BedCore keeps stays valid; only the
// umockdev testbed is released at exit.
SharedTestbed &shared()
{
    static SharedTestbed *s = [] {
        auto *t = new SharedTestbed;
        t->testbed = umockdev_testbed_new();
        // Must follow umockdev_testbed_new: that call sets UMOCKDEV_DIR, and the socket of this
        // libusb context has to be one in the testbed's folder.
        holdHotplugMonitor();
        std::atexit([] {
            std::lock_guard<std::recursive_mutex> guard(shared().lock);
            g_object_unref(shared().testbed);
            shared().testbed = nullptr;
        });
        return t;
    }();
    return *s;
}

// Two digits per byte, high half first: 0x1F becomes "1F". This is the form the "H: descriptors="
// line takes.
std::string hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

const char kRootHub[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1";

// Name of the first count ports of a path. For ports {2, 3}, count 1 gives "1-2" and count 2 gives
// "1-2.3", so a shorter count names the hub a device sits behind.
std::string portName(const std::vector<uint8_t> &ports, size_t count)
{
    std::string name = "1-";
    for (size_t i = 0; i < count; ++i)
        name += (i ? "." : "") + std::to_string(ports[i]);
    return name;
}

// A plain USB 2.0 hub: only there so that libusb finds the parent of a device behind it.
std::string hubDescription(const std::string &sysfsPath, int devnum)
{
    char num[12]; // any int
    std::snprintf(num, sizeof num, "%03d", devnum);
    // It has a device node: libusb counts a device whose node is missing as gone, and
    // dropping a parent that way upsets its device list.
    return "P: " + sysfsPath.substr(4) + "\nN: bus/usb/001/" + num +
           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/" + num +
           "\nE: BUSNUM=001\nE: DEVNUM=" + num +
           "\nA: busnum=1\nA: devnum=" + std::to_string(devnum) +
           "\nA: speed=480\nA: bConfigurationValue=1\nH: descriptors="
           "1201000209000140E305080660600000000109021900010100E032090400"
           "0001090000000705810301000C"
           "\n";
}

} // namespace

// Reads the model, so plugIn calls it with the device lock held and only after the model has its
// new mode. The number is padded in the node name but not in the attribute: devnum 5 gives "005"
// and "devnum=5".
std::string SimDevice::Impl::description() const
{
    char num[12]; // any int
    std::snprintf(num, sizeof num, "%03d", devnum);
    const Identity &id = model.identity();
    char ids[96];
    std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\n",
                  id.vendor, id.product, id.bcdDevice);
    // Drops the leading "/sys", which the P: line does not carry.
    std::string text = "P: " + sysfsPath.substr(4) + "\n";
    // Without an N: line umockdev makes no node: the device is listed in sysfs, but there is
    // nothing to open.
    if (model.devdef().faults.openFailure != OpenFailure::NoDevice)
        text += std::string("N: bus/usb/001/") + num + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    text += std::string("E: DEVNAME=/dev/bus/usb/001/") + num + "\n";
    text += std::string("E: BUSNUM=001\nE: DEVNUM=") + num + "\n";
    text += "A: busnum=1\nA: devnum=" + std::to_string(devnum) + "\nA: speed=12\n";
    text += "A: bConfigurationValue=" + std::to_string(model.devdef().configurationValue) + "\n";
    text += ids;
    text += "H: descriptors=" + hex(model.descriptors()) + "\n";
    return text;
}

// Bus side of one Testbed. Its worker thread carries out timed events, while plugIn and unplug may
// also run on a caller's thread; testbedLock keeps them apart. Lock order is testbedLock, then a
// device's lock, then eventLock, so nothing may take a device lock while it holds eventLock.
struct BedCore
{
    UMockdevTestbed *testbed = nullptr;
    std::recursive_mutex &testbedLock = shared().lock;

    // The device pointer does not own anything; Testbed::remove calls forget before the device
    // goes away. The mode counts only when arrive is true.
    struct Event
    {
        std::chrono::steady_clock::time_point when;
        SimDevice::Impl *device;
        bool arrive;
        Mode mode;
    };
    std::mutex eventLock;
    std::condition_variable eventWake;
    std::condition_variable eventDone;
    std::vector<Event> events;
    SimDevice::Impl *running = nullptr; // the device of the event being carried out
    bool stopping = false;
    std::thread worker;

    // Puts the device on the bus in the given mode; one that is already present is left alone,
    // whatever its mode. testbedLock is held throughout, but the device lock is let go around the
    // umockdev calls and taken again to publish the result.
    void plugIn(SimDevice::Impl *dev, Mode mode)
    {
        std::lock_guard<std::recursive_mutex> tb(testbedLock);
        bool stillListed = false;
        {
            std::lock_guard<std::mutex> guard(dev->lock);
            if (dev->present)
                return;
            stillListed = dev->inSysfs; // it left, and its removal was not carried out yet
        }
        // Called after the block above has released the device lock, because unplug takes that
        // lock itself and it is not recursive. This case arises when plug() has dropped a leave
        // event that was still queued.
        if (stillListed)
            unplug(dev);
        std::string description;
        {
            std::lock_guard<std::mutex> guard(dev->lock);
            // Such a device stays off the bus after it starts its application: no sysfs entry, no
            // event, and waitPresent(true) runs into its timeout.
            if (mode == Mode::Application && !dev->model.devdef().runtime) {
                dev->model.leaveBus(); // its application is not on USB
                return;
            }
            // The first enumeration keeps the start state the device description asks for.
            if (dev->generation > 0 || !dev->model.onBus() || dev->model.mode() != mode)
                dev->model.arrive(mode);
            // unplug raises it too, so a first arrival, a departure and a return give 1, 2 and 3.
            // A file opened in an earlier enumeration can therefore never match the current one.
            ++dev->generation;
            dev->arriving = true; // before its node exists: whoever opens it is current
            description = dev->description();
        }
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, description.c_str(), &error)) {
            std::fprintf(stderr, "usbsim: cannot add %s: %s\n", dev->sysfsPath.c_str(),
                         error ? error->message : "?");
            if (error)
                g_error_free(error);
            // The device is left neither present nor in sysfs, so a later plugIn tries again with
            // a new generation.
            std::lock_guard<std::mutex> guard(dev->lock);
            dev->arriving = false;
            return;
        }
        // Done before the device counts as present and before its "add" event, so whoever waits
        // for either finds the node already unusable.
        if (dev->model.devdef().faults.openFailure == OpenFailure::Io)
            makeNodeUnusable(dev);
        {
            // Both flags change under one hold of the lock, so current() has no moment of being
            // false between them.
            std::lock_guard<std::mutex> guard(dev->lock);
            dev->arriving = false;
            dev->present = true;
            dev->inSysfs = true;
        }
        // Sent last, so a program that reacts to the event finds the device already marked
        // present.
        umockdev_testbed_uevent(testbed, dev->sysfsPath.c_str(), "add");
        dev->changed.notify_all();
    }

    // Takes the device off the bus, first in the model and the flags, then in umockdev. The flags
    // and the generation change under the device lock before the entry disappears, so open files
    // are out of date by the time the event goes out.
    void unplug(SimDevice::Impl *dev)
    {
        std::lock_guard<std::recursive_mutex> tb(testbedLock);
        {
            std::lock_guard<std::mutex> guard(dev->lock);
            if (dev->model.onBus())
                dev->model.leaveBus();
            dev->present = false;
            // Nothing is listed, so a second unplug neither sends another "remove" event nor
            // raises the generation.
            if (!dev->inSysfs)
                return;
            dev->inSysfs = false;
            ++dev->generation;
        }
        // The event goes before the removal, since umockdev reads the event's properties from the
        // sysfs entry.
        umockdev_testbed_uevent(testbed, dev->sysfsPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, dev->sysfsPath.c_str());
        removeNode(dev); // umockdev leaves it; a device off the bus has none
        dev->changed.notify_all();
    }

    // The node exists but opening it fails: a directory where the character device would be.
    void makeNodeUnusable(SimDevice::Impl *dev)
    {
        gchar *root = umockdev_testbed_get_root_dir(testbed);
        std::string node = std::string(root) + dev->devnode;
        g_free(root);
        // The node has to go first: a folder cannot be made where another kind of file exists.
        std::remove(node.c_str());
        g_mkdir_with_parents(node.c_str(), 0755);
    }

    // With no node at all, as under the NoDevice fault, both calls fail and nothing changes.
    void removeNode(SimDevice::Impl *dev)
    {
        gchar *root = umockdev_testbed_get_root_dir(testbed);
        std::string node = std::string(root) + dev->devnode;
        g_free(root);
        if (::unlink(node.c_str()) != 0)
            ::rmdir(node.c_str()); // the unusable-node fault put a folder there
    }

    // Takes only eventLock, so it may be called with a device lock held. The wake-up makes the
    // worker work out its deadline again: if it sleeps towards an event 500 ms away and one due in
    // 100 ms is added, it must not sleep on.
    void schedule(SimDevice::Impl *dev, bool arrive, Mode mode, uint32_t afterMs)
    {
        {
            std::lock_guard<std::mutex> guard(eventLock);
            events.push_back(
                Event{std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs), dev,
                      arrive, mode});
        }
        eventWake.notify_all();
    }

    // Drops the device's pending events and waits for one that is being carried out.
    void forget(SimDevice::Impl *dev)
    {
        std::unique_lock<std::mutex> guard(eventLock);
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [dev](const Event &e) { return e.device == dev; }),
                     events.end());
        // The event being waited for needs testbedLock and the device lock, so a caller must hold
        // neither. The worker must not call this for the device it is handling, as it would wait
        // for itself. Once the worker has ended, running is null and this returns at once.
        eventDone.wait(guard, [&] { return running != dev; });
    }

    // Worker loop: it sleeps until the earliest event is due and carries out one at a time. Events
    // still queued when stopping is set are not carried out.
    void run()
    {
        std::unique_lock<std::mutex> guard(eventLock);
        while (!stopping) {
            if (events.empty()) {
                eventWake.wait(guard);
                continue;
            }
            // Of events due at the same instant min_element picks the one queued first, so a
            // departure comes before the return scheduled after it, even with a delay of 0.
            auto first =
                std::min_element(events.begin(), events.end(),
                                 [](const Event &a, const Event &b) { return a.when < b.when; });
            if (first->when > std::chrono::steady_clock::now()) {
                // May wake early because of a new event or for no reason; the loop then looks for
                // the earliest event again.
                eventWake.wait_until(guard, first->when);
                continue;
            }
            Event e = *first;
            events.erase(first);
            // Set before eventLock is released, so forget finds the event either in the queue or
            // here.
            running = e.device;
            // The event takes the device lock, and a handler that holds that lock may be waiting
            // for eventLock in schedule; keeping eventLock here would block both.
            guard.unlock();
            if (e.arrive)
                plugIn(e.device, e.mode);
            else
                unplug(e.device);
            guard.lock();
            running = nullptr;
            eventDone.notify_all();
        }
    }
};

// Only queues the work, because the caller's device lock is one that plugIn and unplug need. With
// returnAfterMs 300 the device leaves at once and arrives 300 ms later; the mode given for the
// departure is not used.
void scheduleBusChange(BedCore *bed, SimDevice::Impl *device, const BusChange &change)
{
    bed->schedule(device, false, Mode::Bootloader, 0);
    if (change.returns)
        bed->schedule(device, true, change.returnMode, change.returnAfterMs);
}

// ---- SimDevice

SimDevice::SimDevice(std::shared_ptr<Impl> impl) : d(std::move(impl)) {}
SimDevice::~SimDevice() = default;

std::vector<uint8_t> SimDevice::read(uint32_t address, size_t length) const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return d->model.read(address, length);
}

void SimDevice::write(uint32_t address, const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> guard(d->lock);
    d->model.write(address, bytes);
}

// Returns a copy made under the lock, so the caller can go through it while further requests come
// in.
std::vector<LoggedRequest> SimDevice::requests() const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return d->model.requests();
}

void SimDevice::clearRequests()
{
    std::lock_guard<std::mutex> guard(d->lock);
    d->model.clearRequests();
}

void SimDevice::setFaults(const Faults &faults)
{
    std::lock_guard<std::mutex> guard(d->lock);
    d->model.setFaults(faults);
}

uint64_t SimDevice::busyTotalUs() const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return d->model.busyTotalUs();
}

Mode SimDevice::mode() const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return d->model.mode();
}

bool SimDevice::present() const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return d->present;
}

DfuState SimDevice::state() const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return d->model.state();
}

DfuStatus SimDevice::status() const
{
    std::lock_guard<std::mutex> guard(d->lock);
    return d->model.status();
}

int SimDevice::busNumber() const
{
    return 1;
}
// Needs no lock: Testbed::add sets the number before anyone gets the device, and re-enumeration
// keeps it.
int SimDevice::deviceAddress() const
{
    return d->devnum;
}
std::string SimDevice::sysfsPath() const
{
    return d->sysfsPath;
}

// Drops pending events first, so a return the device had asked for does not bring it back
// afterwards. The device lock covers only the reading of bed, as forget may wait for an event that
// needs that lock.
void SimDevice::unplug()
{
    BedCore *bed = nullptr;
    {
        std::lock_guard<std::mutex> guard(d->lock);
        bed = d->bed;
    }
    bed->forget(d.get());
    bed->unplug(d.get());
}

// Replaces whatever bus change was pending. A device that is still present keeps its current mode,
// even if another one is asked for here.
void SimDevice::plug(Mode mode)
{
    BedCore *bed = nullptr;
    {
        std::lock_guard<std::mutex> guard(d->lock);
        bed = d->bed;
    }
    bed->forget(d.get());
    bed->plugIn(d.get(), mode);
}

// Returns at once if the state already matches, and false if it still differs when the time is up;
// a timeout of 0 merely asks.
bool SimDevice::waitPresent(bool present, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(d->lock);
    return d->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return d->present == present; });
}

// ---- Testbed

struct Testbed::Impl
{
    BedCore core;
    std::vector<std::unique_ptr<SimDevice>> devices;
};

Testbed::Testbed() : d(new Impl)
{
    // Set before the worker starts, since the events it carries out use it.
    d->core.testbed = shared().testbed;
    d->core.worker = std::thread([this] { d->core.run(); });
}

// Ends the worker first, so that no timed event runs while the devices are taken down. The loop
// relies on remove() erasing its device from the list.
Testbed::~Testbed()
{
    {
        std::lock_guard<std::mutex> guard(d->core.eventLock);
        d->core.stopping = true;
    }
    d->core.eventWake.notify_all();
    d->core.worker.join();
    while (!d->devices.empty())
        remove(*d->devices.back());
}

// Looks for the name anywhere in the value, so other libraries may stand before or after it in the
// list.
bool Testbed::underWrapper()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

// Picks a port path, creates the missing hubs, then attaches the ioctl handler and plugs the
// device in. Problems reported by umockdev are printed, and a device is returned all the same.
SimDevice &Testbed::add(const DeviceSpec &devdef)
{
    auto impl = std::make_shared<SimDevice::Impl>(devdef);
    impl->bed = &d->core;
    {
        std::lock_guard<std::recursive_mutex> tb(d->core.testbedLock);
        SharedTestbed &sh = shared();
        std::vector<uint8_t> ports = devdef.ports;
        // Hub names are in paths as well: once a device sits at 1-2.3, a request for port {2}
        // finds 1-2 taken. A 0 anywhere in the path is refused too, as ports count from 1.
        if (!ports.empty() && (sh.paths.count(portName(ports, ports.size())) ||
                               std::find(ports.begin(), ports.end(), 0) != ports.end())) {
            std::fprintf(stderr, "usbsim: port %s is taken; %s gets a free root port\n",
                         portName(ports, ports.size()).c_str(), devdef.label.c_str());
            ports.clear();
        }
        if (ports.empty()) {
            uint8_t port = 1;
            while (sh.paths.count(portName({port}, 1)))
                ++port;
            ports = {port};
        }
        impl->ports = ports;
        // Hubs on the way, shared with other devices behind them.
        std::string parent = kRootHub;
        // Visits each proper prefix of the path: ports {2, 3, 1} need hubs 1-2 and 1-2.3, while
        // {4} needs none.
        for (size_t k = 1; k < ports.size(); ++k) {
            const std::string name = portName(ports, k);
            SharedTestbed::Hub &hub = sh.hubs[name];
            // The first device behind a hub creates it; later ones only add to the count.
            if (hub.users++ == 0) {
                hub.sysfsPath = parent + "/" + name;
                int devnum = sh.takeDevnum();
                sh.paths[name] = devnum;
                GError *error = nullptr;
                if (!umockdev_testbed_add_from_string(
                        d->core.testbed, hubDescription(hub.sysfsPath, devnum).c_str(), &error)) {
                    std::fprintf(stderr, "usbsim: cannot add hub %s: %s\n", name.c_str(),
                                 error ? error->message : "?");
                    g_clear_error(&error);
                }
                umockdev_testbed_uevent(d->core.testbed, hub.sysfsPath.c_str(), "add");
            }
            parent = hub.sysfsPath;
        }
        const std::string name = portName(ports, ports.size());
        impl->port = ports.back();
        // Hubs take their numbers first: on an empty bus a device at {2, 3} gets 3, and its hub 2.
        impl->devnum = sh.takeDevnum();
        sh.paths[name] = impl->devnum;
        impl->sysfsPath = parent + "/" + name;
    }
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", impl->devnum);
    impl->devnode = node;
    impl->handler = createUsbfsHandler(impl);
    // Fetched before impl is moved from below, which leaves it empty.
    SimDevice::Impl *raw = impl.get();
    d->devices.push_back(std::unique_ptr<SimDevice>(new SimDevice(std::move(impl))));
    {
        std::lock_guard<std::recursive_mutex> tb(d->core.testbedLock);
        GError *error = nullptr;
        // Attached before the node appears, so the first open already reaches the handler. It
        // stays attached through later re-enumerations, until Testbed::remove.
        if (!umockdev_testbed_attach_ioctl(d->core.testbed, raw->devnode.c_str(), raw->handler,
                                           &error)) {
            std::fprintf(stderr, "usbsim: cannot attach %s: %s\n", raw->devnode.c_str(),
                         error ? error->message : "?");
            if (error)
                g_error_free(error);
        }
        d->core.plugIn(raw, raw->model.mode());
    }
    return *d->devices.back();
}

// The order matters: clearing bed keeps new events out, forget then clears the old ones, and only
// after that are the device and its handler taken down. With forget first, an event queued in
// between would keep a pointer to a released device.
void Testbed::remove(SimDevice &device)
{
    SimDevice::Impl *dev = device.d.get();
    {
        std::lock_guard<std::mutex> guard(dev->lock);
        dev->bed = nullptr; // from now on the handler schedules nothing
    }
    d->core.forget(dev);
    d->core.unplug(dev);
    {
        std::lock_guard<std::recursive_mutex> tb(d->core.testbedLock);
        umockdev_testbed_detach_ioctl(d->core.testbed, dev->devnode.c_str(), nullptr);
    }
    g_object_unref(dev->handler);
    {
        std::lock_guard<std::recursive_mutex> tb(d->core.testbedLock);
        SharedTestbed &sh = shared();
        const std::vector<uint8_t> &ports = dev->ports;
        sh.devnums.erase(dev->devnum);
        sh.paths.erase(portName(ports, ports.size()));
        // Goes from the deepest hub up, so a hub goes before the one it hangs on: for ports {2, 3,
        // 1} first 1-2.3, then 1-2. A device on a root port starts at 0 and skips the loop.
        for (size_t k = ports.size() - 1; k >= 1; --k) { // hubs no one is behind any more
            const std::string name = portName(ports, k);
            auto hub = sh.hubs.find(name);
            if (hub == sh.hubs.end() || --hub->second.users > 0)
                continue;
            umockdev_testbed_uevent(d->core.testbed, hub->second.sysfsPath.c_str(), "remove");
            umockdev_testbed_remove_device(d->core.testbed, hub->second.sysfsPath.c_str());
            char node[40];
            // The hub's number is known only through paths, so the node name and the devnums entry
            // have to be dealt with before the paths entry is erased.
            std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", sh.paths[name]);
            ::unlink((rootDir() + node).c_str());
            sh.devnums.erase(sh.paths[name]);
            sh.paths.erase(name);
            sh.hubs.erase(hub);
        }
    }
    // Destroys the SimDevice, so the caller's reference and pointers from devices() are no longer
    // valid. Until here it kept dev alive for the steps above.
    d->devices.erase(
        std::remove_if(d->devices.begin(), d->devices.end(),
                       [&](const std::unique_ptr<SimDevice> &p) { return p.get() == &device; }),
        d->devices.end());
}

// The pointers remain owned by the testbed and are good until the device is removed or the testbed
// ends.
std::vector<SimDevice *> Testbed::devices() const
{
    std::vector<SimDevice *> out;
    for (const auto &p : d->devices)
        out.push_back(p.get());
    return out;
}

std::string Testbed::rootDir() const
{
    gchar *root = umockdev_testbed_get_root_dir(d->core.testbed);
    std::string s = root ? root : "";
    g_free(root);
    return s;
}

} // namespace usbsim
