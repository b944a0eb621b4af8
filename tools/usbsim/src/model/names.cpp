// Names of states, statuses and requests for messages and logs.
#include "usbsim/device_model.h"
#include "usbsim/dfu_types.h"

#include <cstdio>

namespace usbsim {

// The state's numeric value is the index into the table, so the names must stay in enumerator
// order. The cast to unsigned turns a negative value into a large one, so one comparison catches
// everything outside the table and yields "?". The device file reader builds its accepted state
// names from these strings, so changing a spelling here changes that format too.
const char *stateName(DfuState state)
{
    static const char *const names[] = {"appIDLE",          "appDETACH",   "dfuIDLE",
                                        "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
                                        "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
                                        "dfuUPLOAD-IDLE",   "dfuERROR"};
    unsigned i = static_cast<unsigned>(state);
    return i < sizeof names / sizeof *names ? names[i] : "?";
}

const char *statusName(DfuStatus status)
{
    static const char *const names[] = {
        "OK",      "errTARGET", "errFILE",    "errWRITE",     "errERASE",    "errCHECK_ERASED",
        "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE",   "errFIRMWARE", "errVENDOR",
        "errUSBR", "errPOR",    "errUNKNOWN", "errSTALLEDPKT"};
    unsigned i = static_cast<unsigned>(status);
    return i < sizeof names / sizeof *names ? names[i] : "?";
}

// The switch writes the part that depends on the kind of request into head; the data size,
// outcome, state and status follow in the same form for every kind. A class request 1 with wValue
// 2, wLength 2048 and 2048 bytes of data starts as "DNLOAD wValue=2 wLength=2048 data=2048 ->".
std::string describe(const LoggedRequest &r)
{
    static const char *const dfu[] = {"DETACH",    "DNLOAD",   "UPLOAD", "GETSTATUS",
                                      "CLRSTATUS", "GETSTATE", "ABORT"};
    static const char *const outcomes[] = {"Ok",   "Stall", "NoDevice", "Invalid",
                                           "Busy", "Io",    "Timeout"};
    char head[96];
    switch (r.kind) {
    case LoggedRequest::Kind::Control:
        // Bits 5 and 6 of bmRequestType hold the request type, and 0x20 means class: 0x21 & 0x60
        // gives 0x20. The limit of 7 keeps bRequest inside the dfu table; other requests are
        // printed raw.
        if ((r.setup.bmRequestType & 0x60) == 0x20 && r.setup.bRequest < 7)
            std::snprintf(head, sizeof head, "%s wValue=%u wLength=%u", dfu[r.setup.bRequest],
                          r.setup.wValue, r.setup.wLength);
        else
            std::snprintf(head, sizeof head, "CTRL %02x %02x wValue=%04x wIndex=%u wLength=%u",
                          r.setup.bmRequestType, r.setup.bRequest, r.setup.wValue, r.setup.wIndex,
                          r.setup.wLength);
        break;
    case LoggedRequest::Kind::ClaimInterface:
        std::snprintf(head, sizeof head, "CLAIM %u", r.setup.wIndex);
        break;
    case LoggedRequest::Kind::ReleaseInterface:
        std::snprintf(head, sizeof head, "RELEASE %u", r.setup.wIndex);
        break;
    case LoggedRequest::Kind::SetInterface:
        std::snprintf(head, sizeof head, "SETINTERFACE %u alt %u", r.setup.wIndex, r.setup.wValue);
        break;
    case LoggedRequest::Kind::SetConfiguration:
        std::snprintf(head, sizeof head, "SETCONFIGURATION %u", r.setup.wValue);
        break;
    case LoggedRequest::Kind::Reset:
        std::snprintf(head, sizeof head, "RESET");
        break;
    }
    char tail[96];
    // The outcome indexes its table without a range check, so outcomes needs one name per Outcome
    // enumerator, in the same order.
    std::snprintf(tail, sizeof tail, " data=%zu -> %s %s %s", r.data.size(),
                  outcomes[static_cast<int>(r.outcome)], stateName(r.stateAfter),
                  statusName(r.statusAfter));
    return std::string(head) + tail;
}

} // namespace usbsim
