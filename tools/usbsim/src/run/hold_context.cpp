// Preloaded by usbsim-run into the program it starts (and that program's children). umockdev
// aborts the launcher when a bus event it sends meets an event socket that vanished between
// its listing and its connect; libusb closes that socket with a process's last context, which
// a presence poll that opens and closes a context several times a second does all the time.
// The first libusb_init of a process opens one more context that stays open for the
// process's life, so the socket never goes while the process runs.
#include <dlfcn.h>
#include <libusb.h>
#include <mutex>

extern "C" int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    using Init = int(LIBUSB_CALL *)(libusb_context **);
    static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "libusb_init"));
    if (!real)
        return LIBUSB_ERROR_OTHER;
    static std::once_flag once;
    static libusb_context *held = nullptr;
    std::call_once(once, [] {
        if (real(&held) != 0)
            held = nullptr;
    });
    return real(ctx);
}
