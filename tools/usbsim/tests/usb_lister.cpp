// A tiny libusb program for the launcher's tests: lists devices, writes or reads DfuSe flash.
//   usbsim_lister list
//   usbsim_lister write ADDRESS HEXBYTES     erase the page, program, leave
//   usbsim_lister read ADDRESS LENGTH        print the bytes in hex
//   usbsim_lister plain HEXBYTES             plain DFU 1209:df11: block 0, the completion
//                                            packet, then the state and status manifestation
//                                            ends in
//   usbsim_lister detach                     DETACH 0483:5740, wait for 0483:df11 (same context)
//   usbsim_lister cycle N                    N times: DETACH 0483:5740, leave 0483:df11, while
//                                            another thread opens and closes contexts; no
//                                            context stays open (as a presence poll does)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libusb.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sends GETSTATUS and splits the six-byte reply: bStatus is returned, bState goes out through
// `state`, and the poll timeout in bytes 1 to 3 is ignored. A failed or short transfer sets both
// to -1, so a loop waiting on a particular state ends when the device stops answering.
int status(libusb_device_handle *h, int &state)
{
    unsigned char b[6];
    int r = libusb_control_transfer(h, 0xA1, 3, 0, 0, b, 6, 1000);
    state = r == 6 ? b[4] : -1;
    return r == 6 ? b[0] : -1;
}

// DNLOAD, then polls until the device is no longer busy; the final bStatus, or -1.
int dnloadAndWait(libusb_device_handle *h, uint16_t block, std::vector<unsigned char> data)
{
    if (libusb_control_transfer(h, 0x21, 1, block, 0, data.data(),
                                static_cast<uint16_t>(data.size()), 1000) < 0)
        return -1;
    // Starting from 4 (dfuDNBUSY) makes the loop ask at least once. A DfuSe device starts the
    // erase or write only when GETSTATUS follows the DNLOAD, so this first poll is part of the
    // operation.
    int state = 4, s = 0;
    for (int i = 0; i < 100 && state == 4; ++i)
        s = status(h, state);
    // Only dfuDNLOAD-IDLE (5) and dfuMANIFEST (7) count as an accepted block. Elsewhere a zero
    // status becomes -1: still busy after 100 polls with status 0 gives -1, while state 10
    // (dfuERROR) with status 3 gives 3.
    return state == 5 || state == 7 ? s : (s == 0 ? -1 : s);
}

// DfuSe command payload, sent as block 0: the command byte, then the address with its low byte
// first. 0x21 with 0x08004000 becomes 21 00 40 00 08.
std::vector<unsigned char> command(unsigned char cmd, uint32_t a)
{
    return {cmd, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)};
}

int list(libusb_context *ctx)
{
    libusb_device **devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &devs);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(devs[i], &dd) != 0)
            continue;
        char serial[128] = "";
        libusb_device_handle *h = nullptr;
        // A device that can't be opened is still listed, with an empty serial.
        if (libusb_open(devs[i], &h) == 0) {
            if (dd.iSerialNumber)
                libusb_get_string_descriptor_ascii(
                    h, dd.iSerialNumber, reinterpret_cast<unsigned char *>(serial), sizeof serial);
            libusb_close(h);
        }
        std::printf("%04x:%04x addr %d serial %s\n", dd.idVendor, dd.idProduct,
                    libusb_get_device_address(devs[i]), serial);
    }
    libusb_free_device_list(devs, 1);
    return 0;
}

// Takes the digits in pairs and drops an odd last one: "0a1" gives the single byte 0a. Testing
// arg[i] first keeps arg[i + 1] from reading past the terminator.
std::vector<unsigned char> hexBytes(const char *arg)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; arg[i] && arg[i + 1]; i += 2)
        bytes.push_back(
            static_cast<unsigned char>(std::strtoul(std::string(arg + i, 2).c_str(), nullptr, 16)));
    return bytes;
}

// Handles one erase and one data block per call, so the bytes must fit in one page and one
// transfer. Returns 0 on success and 1 otherwise.
int flash(libusb_context *ctx, bool write, uint32_t address, const char *arg)
{
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x0483, 0xDF11);
    if (!h || libusb_claim_interface(h, 0) != 0) {
        std::fprintf(stderr, "no DFU device\n");
        if (h)
            libusb_close(h);
        return 1;
    }
    int rc = 1;
    if (write) {
        std::vector<unsigned char> bytes = hexBytes(arg);
        int state;
        // Order matters: erase (0x41), set the address pointer (0x21), then the data. DfuSe keeps
        // block 0 for commands and counts data from block 2, so block 2 lands exactly at the
        // pointer.
        if (dnloadAndWait(h, 0, command(0x41, address)) == 0 &&
            dnloadAndWait(h, 0, command(0x21, address)) == 0 && dnloadAndWait(h, 2, bytes) == 0) {
            // ABORT takes the device from dfuDNLOAD-IDLE back to dfuIDLE before the empty DNLOAD.
            // The result no longer depends on these last steps; they show only in the printed
            // state, which is -1 if the device didn't answer.
            libusb_control_transfer(h, 0x21, 6, 0, 0, nullptr, 0, 1000);
            libusb_control_transfer(h, 0x21, 1, 2, 0, nullptr, 0, 1000); // leave
            status(h, state);
            std::printf("written %zu, state after leave %d\n", bytes.size(), state);
            rc = 0;
        }
    } else {
        int length = std::atoi(arg);
        std::vector<unsigned char> buf(static_cast<size_t>(length));
        // Setting the pointer leaves the device in dfuDNLOAD-IDLE, where UPLOAD isn't allowed,
        // hence the ABORT in between. A reply shorter than `length` counts as a failure and prints
        // nothing.
        if (dnloadAndWait(h, 0, command(0x21, address)) == 0 &&
            libusb_control_transfer(h, 0x21, 6, 0, 0, nullptr, 0, 1000) == 0 &&
            libusb_control_transfer(h, 0xA1, 2, 2, 0, buf.data(), static_cast<uint16_t>(length),
                                    1000) == length) {
            for (unsigned char c : buf)
                std::printf("%02x", c);
            std::printf("\n");
            rc = 0;
        }
    }
    libusb_close(h);
    return rc;
}

int plain(libusb_context *ctx, const char *arg)
{
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0xDF11);
    if (!h || libusb_claim_interface(h, 0) != 0) {
        std::fprintf(stderr, "no DFU device\n");
        if (h)
            libusb_close(h);
        return 1;
    }
    int rc = 1;
    int state = -1, s = -1;
    if (dnloadAndWait(h, 0, hexBytes(arg)) == 0 &&
        libusb_control_transfer(h, 0x21, 1, 1, 0, nullptr, 0, 1000) == 0) {
        // dfuMANIFEST-SYNC, dfuMANIFEST, then where manifestation ends.
        for (int i = 0; i < 100; ++i) {
            s = status(h, state);
            // Also ends on -1, when the device no longer answers. The exit code stays 0 whatever
            // the final state, so the caller has to judge the printed line.
            if (state != 6 && state != 7)
                break;
        }
        std::printf("state %d status %d\n", state, s);
        rc = 0;
    }
    libusb_close(h);
    return rc;
}

int count(libusb_context *ctx, uint16_t vendor, uint16_t product)
{
    libusb_device **devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &devs);
    int found = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(devs[i], &dd) == 0 && dd.idVendor == vendor &&
            dd.idProduct == product)
            ++found;
    }
    libusb_free_device_list(devs, 1);
    return found;
}

int detach(libusb_context *ctx)
{
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x0483, 0x5740);
    if (!h)
        return 1;
    // DETACH carries its timeout in wValue, here 1000 ms.
    int r = libusb_control_transfer(h, 0x21, 0, 1000, 0, nullptr, 0, 1000);
    libusb_close(h);
    if (r < 0)
        return 1;
    // Waits about 3 s (300 times 10 ms). Exactly one DFU device must be present, so if another was
    // there beforehand the count reaches 2 and this times out.
    for (int i = 0; i < 300; ++i) { // libusb's hotplug thread sees it leave and come back
        if (count(ctx, 0x0483, 0x5740) == 0 && count(ctx, 0x0483, 0xDF11) == 1) {
            std::printf("back in DFU mode\n");
            return 0;
        }
        usleep(10000);
    }
    return 1;
}

// Opens vendor:product in a context of its own, sends one request, closes both; -1 when the
// device is not there (yet).
int once(uint16_t vendor, uint16_t product, bool leave)
{
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return -1;
    int rc = -1;
    if (libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, vendor, product)) {
        if (leave) {
            int state;
            rc = libusb_control_transfer(h, 0x21, 1, 0, 0, nullptr, 0, 1000) < 0 ? -1 : 0;
            status(h, state); // the device leaves after this answer
        } else {
            rc = libusb_control_transfer(h, 0x21, 0, 1000, 0, nullptr, 0, 1000) < 0 ? -1 : 0;
        }
        libusb_close(h);
    }
    // The handle has to be closed before its context ends.
    libusb_exit(ctx);
    return rc;
}

// Absorbs the time the device needs to reappear under its other identity: up to 500 tries, 2 ms
// apart, each with a fresh context that scans the bus again. A failed transfer is retried too.
int retry(uint16_t vendor, uint16_t product, bool leave)
{
    for (int i = 0; i < 500; ++i) {
        if (once(vendor, product, leave) == 0)
            return 0;
        usleep(2000);
    }
    return -1;
}

int cycle(int times)
{
    std::atomic<bool> stop{false};
    // With no other context open, each init and exit here can start or stop libusb's shared
    // hotplug monitor while the main thread is opening devices.
    std::thread poll([&] {
        while (!stop) {
            libusb_context *ctx = nullptr;
            if (libusb_init(&ctx) == 0)
                libusb_exit(ctx);
        }
    });
    int done = 0;
    // `done` counts full round trips only, since a failure in either half breaks out before the
    // increment.
    for (; done < times; ++done)
        if (retry(0x0483, 0x5740, false) != 0 || retry(0x0483, 0xDF11, true) != 0)
            break;
    // Must come before join(), or the poll thread would never finish.
    stop = true;
    poll.join();
    std::printf("%d cycles\n", done);
    return done == times ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    // Runs before the init below, because a context held open by main would keep libusb's hotplug
    // monitor running throughout.
    if (argc == 3 && !std::strcmp(argv[1], "cycle"))
        return cycle(std::atoi(argv[2]));
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 1;
    // Stays 2 for an unknown command or a wrong argument count; the commands themselves return 0
    // or 1. Addresses are parsed with base 0, so hex needs its prefix: "08000000" is read as
    // octal, stops at the 8 and gives 0.
    int rc = 2;
    if (!std::strcmp(argv[1], "list"))
        rc = list(ctx);
    else if (argc == 3 && !std::strcmp(argv[1], "plain"))
        rc = plain(ctx, argv[2]);
    else if (!std::strcmp(argv[1], "detach"))
        rc = detach(ctx);
    else if (argc == 4 && (!std::strcmp(argv[1], "write") || !std::strcmp(argv[1], "read")))
        rc = flash(ctx, argv[1][0] == 'w', static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                   argv[3]);
    libusb_exit(ctx);
    return rc;
}
