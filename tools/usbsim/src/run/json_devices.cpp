/*
 * Turns a JSON text into a list of DeviceEntry values, each a DeviceSpec plus a request log path.
 * parseDeviceFile checks the outer shape and hands one object at a time to readDevice, which
 * starts from a preset and lays the keys of the object over it. The read functions for identities,
 * descriptors, faults and timing fill their part through one shared Reader, which checks types and
 * ranges and holds the place named in messages. A key that is absent leaves its field as it was,
 * so the preset's values act as defaults. The first problem ends the parse: false travels up
 * through the && and || chains, and the message is in the caller's error string.
 */
#include "json_devices.h"

#include "usbsim/presets.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <functional>
#include <limits>
#include <map>

namespace usbsim {

namespace {

// Typed access to JSON objects. The field methods share one contract: true when the key is absent
// (field untouched) or valid (field set), false with a message otherwise. Keys are thus optional,
// and a caller that needs one must test contains() itself, as readStuckBits does.
struct Reader
{
    // Not owned and written without a null check, so it must point to a string that outlives the
    // Reader.
    QString *error;
    // Prefix of the messages; parseDeviceFile moves it on to "device 0", "device 1" and so on as
    // it walks the list.
    QString where;

    // Returns false in every case, so a caller can report and leave in one statement. A second
    // call replaces the first message, which lets an outer method put a more fitting text over an
    // inner one.
    bool fail(const QString &what)
    {
        *error = where + ": " + what;
        return false;
    }

    // Refuses misspelt keys, which would otherwise be ignored because absent keys are fine. It
    // says nothing about keys that are missing, and it reports just the first unknown one.
    bool checkKeys(const QJsonObject &o, const QStringList &known)
    {
        for (const QString &k : o.keys())
            if (!known.contains(k))
                return fail("unknown key \"" + k + "\"");
        return true;
    }

    // A number, or a text with 0x for hexadecimal.
    bool number(const QJsonObject &o, const QString &key, uint64_t max, uint64_t &out)
    {
        if (!o.contains(key))
            return true;
        // ok stays false for a value that is neither a number nor a text, so null, true, lists and
        // objects end in the message below.
        const QJsonValue v = o.value(key);
        bool ok = false;
        uint64_t n = 0;
        if (v.isDouble()) {
            double d = v.toDouble();
            // The range tests come first because converting a negative double to an unsigned type
            // is undefined. The last test refuses fractions: 2.5 becomes 2 and no longer compares
            // equal. With a max of 255, 255 passes and 300 fails.
            ok = d >= 0 && d <= double(max) && d == double(uint64_t(d));
            n = ok ? uint64_t(d) : 0;
        } else if (v.isString()) {
            // Base 0 follows the C prefixes: "0x10" gives 16, "16" gives 16, and a leading zero
            // means octal, so "010" gives 8.
            n = v.toString().toULongLong(&ok, 0);
            ok = ok && n <= max;
        }
        if (!ok)
            return fail("\"" + key + "\" must be a number up to " + QString::number(max));
        out = n;
        return true;
    }

    // Takes the upper limit from the type of the field, so the cast back can't lose bits: a
    // uint8_t accepts up to 255, a uint16_t up to 65535. Changing a field's type in DeviceSpec
    // therefore also changes what the file may contain.
    template <typename T> bool num(const QJsonObject &o, const QString &key, T &field)
    {
        // Starting from the present value makes the write-back harmless when the key is absent, as
        // number() then leaves n alone.
        uint64_t n = field;
        if (!number(o, key, std::numeric_limits<T>::max(), n))
            return false;
        field = static_cast<T>(n);
        return true;
    }

    // For counters where -1 switches the feature off and 0 is a real value. Unlike number(), it
    // accepts no texts, so "0x10" is refused here. -2 and 1.5 are refused too.
    bool signedNum(const QJsonObject &o, const QString &key, int32_t &field)
    {
        if (!o.contains(key))
            return true;
        const QJsonValue v = o.value(key);
        if (!v.isDouble() || v.toDouble() != double(int32_t(v.toDouble())) || v.toDouble() < -1)
            return fail("\"" + key + "\" must be a whole number (-1: off)");
        field = int32_t(v.toDouble());
        return true;
    }

    // An address (a number or a text with 0x), or -1 for none.
    bool address(const QJsonObject &o, const QString &key, int64_t &field)
    {
        // -1 has to be caught before number(), which refuses negative values. Only the JSON number
        // counts as "none"; the text "-1" goes on to number() and fails.
        if (o.contains(key) && o.value(key).isDouble() && o.value(key).toDouble() == -1) {
            field = -1;
            return true;
        }
        // A field that holds -1 can't seed the unsigned n, so 0 stands in. That 0 never reaches
        // the field by itself, because the field is written only when the key is present.
        uint64_t n = field < 0 ? 0 : uint64_t(field);
        // number() has already set a message when it fails; this one replaces it in order to
        // mention -1.
        if (!number(o, key, 0xFFFFFFFFu, n))
            return fail("\"" + key + "\" must be an address up to 0xFFFFFFFF, or -1 for none");
        if (o.contains(key))
            field = int64_t(n);
        return true;
    }

    bool flag(const QJsonObject &o, const QString &key, bool &field)
    {
        if (!o.contains(key))
            return true;
        if (!o.value(key).isBool())
            return fail("\"" + key + "\" must be true or false");
        field = o.value(key).toBool();
        return true;
    }

    bool text(const QJsonObject &o, const QString &key, std::string &field)
    {
        if (!o.contains(key))
            return true;
        if (!o.value(key).isString())
            return fail("\"" + key + "\" must be a text");
        field = o.value(key).toString().toStdString();
        return true;
    }

    // Maps a text to an enum value by exact, case-sensitive name. A value that isn't a text is
    // looked up as an empty one. On a miss, the message lists the accepted names in the sorted
    // order of the map.
    template <typename E>
    bool choice(const QJsonObject &o, const QString &key, const std::map<QString, E> &names,
                E &field)
    {
        if (!o.contains(key))
            return true;
        auto it = names.find(o.value(key).toString());
        if (it == names.end()) {
            QStringList all;
            for (const auto &n : names)
                all << n.first;
            return fail("\"" + key + "\" must be one of " + all.join(", "));
        }
        field = it->second;
        return true;
    }

    // When the key is absent, out keeps what it held before. Callers that reuse one object for
    // several keys must test contains() first, or they would read the previous key's contents
    // again.
    bool object(const QJsonObject &o, const QString &key, QJsonObject &out)
    {
        if (!o.contains(key))
            return true;
        if (!o.value(key).isObject())
            return fail("\"" + key + "\" must be an object");
        out = o.value(key).toObject();
        return true;
    }
};

// Builds the reverse of statusName() by running through the codes 0 to 15, so the file accepts the
// same spelling that statusName() gives out. A new code beyond 15 needs the loop limit raised.
std::map<QString, DfuStatus> statusNames()
{
    std::map<QString, DfuStatus> m;
    for (int i = 0; i <= 15; ++i)
        m[statusName(static_cast<DfuStatus>(i))] = static_cast<DfuStatus>(i);
    return m;
}

// The same reversal for stateName(), over the DFU states 0 to 10.
std::map<QString, DfuState> stateNames()
{
    std::map<QString, DfuState> m;
    for (int i = 0; i <= 10; ++i)
        m[stateName(static_cast<DfuState>(i))] = static_cast<DfuState>(i);
    return m;
}

// Changes only the fields given, so {"serial": "7"} laid over a preset keeps its vendor, product
// and names.
bool readIdentity(Reader &r, const QJsonObject &o, Identity &id)
{
    return r.checkKeys(
               o, {"vendor", "product", "bcdDevice", "manufacturer", "productName", "serial"}) &&
           r.num(o, "vendor", id.vendor) && r.num(o, "product", id.product) &&
           r.num(o, "bcdDevice", id.bcdDevice) && r.text(o, "manufacturer", id.manufacturer) &&
           r.text(o, "productName", id.productName) && r.text(o, "serial", id.serial);
}

bool readFunctional(Reader &r, const QJsonObject &o, FunctionalDescriptor &f)
{
    return r.checkKeys(o, {"length", "attributes", "detachTimeout", "transferSize", "dfuVersion",
                           "servedOnRequest"}) &&
           r.num(o, "length", f.length) && r.num(o, "attributes", f.attributes) &&
           r.num(o, "detachTimeout", f.detachTimeout) && r.num(o, "transferSize", f.transferSize) &&
           r.num(o, "dfuVersion", f.dfuVersion) && r.flag(o, "servedOnRequest", f.servedOnRequest);
}

// An absent key leaves burst empty, which passes checkKeys and changes nothing in b. By inBurst,
// {"after": 2, "count": 3} hits events 3, 4 and 5, and a count of 0 hits none.
bool readBurst(Reader &r, const QJsonObject &o, const QString &key, Burst &b)
{
    QJsonObject burst;
    if (!r.object(o, key, burst))
        return false;
    return r.checkKeys(burst, {"after", "count"}) && r.num(burst, "after", b.after) &&
           r.num(burst, "count", b.count);
}

// {"address": ..., "mask": ...}: weak cells at one address.
bool readStuckBits(Reader &r, const QJsonObject &o, Faults::StuckBits &bits)
{
    QJsonObject sub;
    if (!o.contains("unprogrammedBits"))
        return true;
    if (!r.object(o, "unprogrammedBits", sub) || !r.checkKeys(sub, {"address", "mask"}))
        return false;
    // Both are required here, since an address without a mask, or the reverse, would leave half of
    // the fault at its default.
    if (!sub.contains("address") || !sub.contains("mask"))
        return r.fail("\"unprogrammedBits\" needs \"address\" and \"mask\"");
    return r.address(sub, "address", bits.address) && r.num(sub, "mask", bits.mask);
}

// A new fault needs its name in two places: in the checkKeys list, or the file is refused, and in
// the chain of reads, or the key is accepted and has no effect. The chain stops at the first
// failure, with the fields before it already changed.
bool readFaults(Reader &r, const QJsonObject &o, Faults &f)
{
    static const std::map<QString, OpenFailure> open = {
        {"none", OpenFailure::None}, {"no-device", OpenFailure::NoDevice}, {"io", OpenFailure::Io}};
    return r.checkKeys(o, {"stallGetStatus", "shortGetStatus", "shortGetStatusLength",
                           "errorAfterBlocks", "errorStatus", "disconnectAfterBlocks",
                           "disconnectAfterDownloadBlocks", "disconnectAfterErases", "stuckBusy",
                           "stallRuntimeGetStatus", "openFailure", "stringLengthLie", "stateSticks",
                           "failClaim", "failSetInterface", "failReset", "runtimeGetStatusIo",
                           "disconnectIoErrors", "disconnectReturns", "leaveStatusLost",
                           "unprogrammedBits", "unerasedPageAt", "manifestationStatus"}) &&
           readBurst(r, o, "stallGetStatus", f.stallGetStatus) &&
           readBurst(r, o, "shortGetStatus", f.shortGetStatus) &&
           r.num(o, "shortGetStatusLength", f.shortGetStatusLength) &&
           r.signedNum(o, "errorAfterBlocks", f.errorAfterBlocks) &&
           r.choice(o, "errorStatus", statusNames(), f.errorStatus) &&
           r.signedNum(o, "disconnectAfterBlocks", f.disconnectAfterBlocks) &&
           r.signedNum(o, "disconnectAfterDownloadBlocks", f.disconnectAfterDownloadBlocks) &&
           r.signedNum(o, "disconnectAfterErases", f.disconnectAfterErases) &&
           r.flag(o, "stuckBusy", f.stuckBusy) &&
           r.flag(o, "stallRuntimeGetStatus", f.stallRuntimeGetStatus) &&
           r.choice(o, "openFailure", open, f.openFailure) &&
           r.num(o, "stringLengthLie", f.stringLengthLie) &&
           r.flag(o, "stateSticks", f.stateSticks) && readBurst(r, o, "failClaim", f.failClaim) &&
           readBurst(r, o, "failSetInterface", f.failSetInterface) &&
           r.flag(o, "failReset", f.failReset) &&
           r.flag(o, "runtimeGetStatusIo", f.runtimeGetStatusIo) &&
           r.num(o, "disconnectIoErrors", f.disconnectIoErrors) &&
           r.flag(o, "disconnectReturns", f.disconnectReturns) &&
           r.flag(o, "leaveStatusLost", f.leaveStatusLost) &&
           readStuckBits(r, o, f.unprogrammedBits) &&
           r.address(o, "unerasedPageAt", f.unerasedPageAt) &&
           r.choice(o, "manifestationStatus", statusNames(), f.manifestationStatus);
}

// "zero", "bus", "stm32f4", "stm32f4-max-x32", "stm32f4-max-x8".
bool namedTiming(const QString &name, TimingProfile &t)
{
    // A match replaces the whole profile, including fields set earlier, so this must run before
    // single values are applied. An unknown name leaves t as it was.
    if (name == "zero")
        t = TimingProfile::zero();
    else if (name == "bus")
        t = TimingProfile::bus();
    else if (name == "stm32f4")
        t = TimingProfile::stm32f4();
    else if (name == "stm32f4-max-x32")
        t = TimingProfile::stm32f4Max(false);
    else if (name == "stm32f4-max-x8")
        t = TimingProfile::stm32f4Max(true);
    else
        return false;
    return true;
}

// Accepts a profile name, or an object with single values and an optional "base". Without "base",
// the values go over the timing that the spec already has.
bool readTiming(Reader &r, const QJsonObject &device, TimingProfile &t)
{
    if (!device.contains("timing"))
        return true;
    const QJsonValue v = device.value("timing");
    if (v.isString()) {
        if (!namedTiming(v.toString(), t))
            return r.fail("\"timing\" must be a profile name or an object");
        return true;
    }
    if (!v.isObject())
        return r.fail("\"timing\" must be \"zero\", \"stm32f4\" or an object");
    QJsonObject o = v.toObject();
    // The base goes in first so that the reads below can override it: {"base": "stm32f4",
    // "pollEraseMs": 200} keeps the 167000 us erase base of that profile but reports 200 ms in
    // place of 100.
    if (o.contains("base") && !namedTiming(o.value("base").toString(), t))
        return r.fail("\"base\" must be a profile name");
    return r.checkKeys(o, {"base", "setAddressUs", "erasePageBaseUs", "erasePagePerKiBUs",
                           "massEraseUs", "readUnprotectUs", "programBaseUs", "programPerKiBUs",
                           "manifestUs", "reappearMs", "reportedPollMs", "idlePollMs",
                           "nakWhileBusy",
                           "fixedPoll", "pollSetAddressMs", "pollEraseMs", "pollMassEraseMs",
                           "pollProgramMs", "pollManifestMs", "frameUs", "bytesPerFrame",
                           "erase16KiBUs", "erase64KiBUs", "erase128KiBUs"}) &&
           r.num(o, "setAddressUs", t.setAddressUs) &&
           r.num(o, "erasePageBaseUs", t.erasePageBaseUs) &&
           r.num(o, "erasePagePerKiBUs", t.erasePagePerKiBUs) &&
           r.num(o, "massEraseUs", t.massEraseUs) &&
           r.num(o, "readUnprotectUs", t.readUnprotectUs) &&
           r.num(o, "programBaseUs", t.programBaseUs) &&
           r.num(o, "programPerKiBUs", t.programPerKiBUs) && r.num(o, "manifestUs", t.manifestUs) &&
           r.num(o, "reappearMs", t.reappearMs) &&
           r.signedNum(o, "reportedPollMs", t.reportedPollMs) &&
           r.num(o, "idlePollMs", t.idlePollMs) &&
           r.flag(o, "nakWhileBusy", t.nakWhileBusy) && r.flag(o, "fixedPoll", t.fixedPoll) &&
           r.num(o, "pollSetAddressMs", t.pollSetAddressMs) &&
           r.num(o, "pollEraseMs", t.pollEraseMs) &&
           r.num(o, "pollMassEraseMs", t.pollMassEraseMs) &&
           r.num(o, "pollProgramMs", t.pollProgramMs) &&
           r.num(o, "pollManifestMs", t.pollManifestMs) && r.num(o, "frameUs", t.frameUs) &&
           r.num(o, "bytesPerFrame", t.bytesPerFrame) &&
           r.num(o, "erase16KiBUs", t.erase16KiBUs) && r.num(o, "erase64KiBUs", t.erase64KiBUs) &&
           r.num(o, "erase128KiBUs", t.erase128KiBUs);
}

// Makes relative paths independent of the working directory by anchoring them at baseDir; absolute
// paths stay as they are. An empty path means no file and must stay empty, or it would turn into a
// path derived from baseDir.
QString resolve(const QString &baseDir, const std::string &path)
{
    if (path.empty())
        return QString();
    return QDir(baseDir).absoluteFilePath(QString::fromStdString(path));
}

// The order of the steps matters: the preset assigns the whole spec, withRuntime then derives the
// application side from it, and only after that do the single keys apply. A key read before the
// preset would be lost.
bool readDevice(Reader &r, const QJsonObject &o, const QString &baseDir, DeviceEntry &entry)
{
    // One list serves all presets. A key that belongs to another preset, such as "flashKiB" with
    // plain-dfu, passes the check but is not read.
    static const QStringList keys = {"preset",
                                     "flashKiB",
                                     "flashSize",
                                     "manifestationTolerant",
                                     "label",
                                     "dfuIdentity",
                                     "runtimeIdentity",
                                     "willDetach",
                                     "startMode",
                                     "startState",
                                     "startStatus",
                                     "runtimeStartState",
                                     "runtimeStartStatus",
                                     "alts",
                                     "functional",
                                     "runtimeFunctional",
                                     "bufferSize",
                                     "maxPacketSize0",
                                     "dfuInterfaceProtocol",
                                     "runtimeInterfaceProtocol",
                                     "serialEncoding",
                                     "notErasedStatus",
                                     "quickManifest",
                                     "leaveWithoutStatus",
                                     "checkVectorTable",
                                     "checkBlockNumbers",
                                     "ramStart",
                                     "ramSize",
                                     "optionBytes",
                                     "ports",
                                     "flashFile",
                                     "modeFile",
                                     "requestLog",
                                     "timing",
                                     "faults"};
    if (!r.checkKeys(o, keys))
        return false;
    const QString preset = o.value("preset").toString("stm32f4");
    DeviceSpec &s = entry.devdef;
    if (preset == "stm32f4") {
        uint32_t kib = 1024;
        if (!r.num(o, "flashKiB", kib))
            return false;
        // Keeps to the sizes that stm32f4FlashLayout can describe in full: up to four 16 KiB
        // sectors, then one of 64 KiB, then 128 KiB each. 1024 gives 4 * 16 + 64 + 7 * 128. For
        // sizes between 64 and 128 the unsigned subtraction wraps, but 2^32 is a multiple of 128,
        // so the remainder is still right: 96 leaves 96 and is refused.
        if (kib < 16 || (kib <= 64 && kib % 16) || (kib > 64 && kib != 128 && (kib - 128) % 128))
            return r.fail("\"flashKiB\" must be 16, 32, 48, 64, 128, 256, ...");
        s = stm32f4(kib);
    } else if (preset == "plain-dfu") {
        uint32_t size = 65536;
        bool tolerant = true;
        if (!r.num(o, "flashSize", size) || !r.flag(o, "manifestationTolerant", tolerant))
            return false;
        s = plainDfu(size, tolerant);
    } else if (preset == "gd32vf103") {
        s = gd32vf103();
    } else {
        return r.fail("\"preset\" must be stm32f4, plain-dfu or gd32vf103");
    }

    // Reused for each nested object below, which is why each use is guarded by contains().
    QJsonObject sub;
    if (!r.text(o, "label", s.label))
        return false;
    if (o.contains("dfuIdentity")) {
        if (!r.object(o, "dfuIdentity", sub) || !readIdentity(r, sub, s.dfu))
            return false;
    }
    if (o.contains("runtimeIdentity")) {
        // Starts from a default Identity and not from the one in s.dfu, so the application shares
        // no names or ids with the boot loader unless the file repeats them.
        Identity app;
        bool willDetach = true;
        if (!r.object(o, "runtimeIdentity", sub) || !readIdentity(r, sub, app) ||
            !r.flag(o, "willDetach", willDetach))
            return false;
        // Also sets startMode to Application and copies s.functional with a detach timeout of
        // 1000. It therefore has to come before "startMode", "functional" and "runtimeFunctional"
        // are read, or it would overwrite them.
        s = withRuntime(s, app, willDetach);
    } else if (o.contains("willDetach")) {
        // The flag is used only by withRuntime, so on its own it would do nothing; it is refused
        // instead of being ignored.
        return r.fail("\"willDetach\" needs \"runtimeIdentity\"");
    }
    static const std::map<QString, Mode> modes = {{"bootloader", Mode::Bootloader},
                                                  {"application", Mode::Application}};
    static const std::map<QString, StringEncoding> encodings = {{"utf16", StringEncoding::Utf16},
                                                                {"raw", StringEncoding::RawBytes}};
    // With "runtimeIdentity" the device starts in the application, and "startMode": "bootloader"
    // can still turn that back here.
    if (!r.choice(o, "startMode", modes, s.startMode) ||
        !r.choice(o, "startState", stateNames(), s.startState) ||
        !r.choice(o, "startStatus", statusNames(), s.startStatus) ||
        !r.choice(o, "runtimeStartState", stateNames(), s.runtimeStartState) ||
        !r.choice(o, "runtimeStartStatus", statusNames(), s.runtimeStartStatus) ||
        !r.choice(o, "serialEncoding", encodings, s.serialEncoding) ||
        !r.choice(o, "notErasedStatus", statusNames(), s.notErasedStatus))
        return false;
    if (o.contains("alts")) {
        if (!o.value("alts").isArray())
            return r.fail("\"alts\" must be a list");
        // The given list replaces the preset's alternates as a whole; there is no merging by
        // position. optionAlt is not changed, so with the stm32f4 preset entry 1 of the new list
        // still counts as the option bytes.
        s.alts.clear();
        for (const QJsonValue &a : o.value("alts").toArray()) {
            AltSetting alt;
            // A plain text sets only the name. The object form adds a separate layout, for a
            // device whose reported name differs from its real memory, as in the gd32vf103 preset.
            if (a.isString()) {
                alt.name = a.toString().toStdString();
            } else if (a.isObject()) {
                QJsonObject ao = a.toObject();
                if (!r.checkKeys(ao, {"name", "layout"}) || !r.text(ao, "name", alt.name) ||
                    !r.text(ao, "layout", alt.layout))
                    return false;
            } else {
                return r.fail("an entry of \"alts\" must be a text or an object");
            }
            s.alts.push_back(alt);
        }
        // The upper limit keeps each index within the uint8_t that the device model uses for the
        // current alternate.
        if (s.alts.empty() || s.alts.size() > 250)
            return r.fail("\"alts\" must hold 1 to 250 entries");
    }
    // Only the boot loader's descriptor changes here. The runtime copy was made earlier by
    // withRuntime, so a value meant for both must also be given under "runtimeFunctional".
    if (o.contains("functional") &&
        (!r.object(o, "functional", sub) || !readFunctional(r, sub, s.functional)))
        return false;
    if (o.contains("runtimeFunctional") &&
        (!r.object(o, "runtimeFunctional", sub) || !readFunctional(r, sub, s.runtimeFunctional)))
        return false;
    if (!r.num(o, "bufferSize", s.bufferSize) || !r.num(o, "maxPacketSize0", s.maxPacketSize0) ||
        !r.num(o, "dfuInterfaceProtocol", s.dfuInterfaceProtocol) ||
        !r.num(o, "runtimeInterfaceProtocol", s.runtimeInterfaceProtocol) ||
        !r.flag(o, "quickManifest", s.quickManifest) ||
        !r.flag(o, "leaveWithoutStatus", s.leaveWithoutStatus) ||
        !r.flag(o, "checkVectorTable", s.checkVectorTable) ||
        !r.flag(o, "checkBlockNumbers", s.checkBlockNumbers) ||
        !r.num(o, "ramStart", s.ramStart) || !r.num(o, "ramSize", s.ramSize) ||
        !r.text(o, "flashFile", s.flashFile) || !r.text(o, "modeFile", s.modeFile) ||
        !r.text(o, "requestLog", entry.requestLog) || !readTiming(r, o, s.timing))
        return false;
    if (o.contains("faults") && (!r.object(o, "faults", sub) || !readFaults(r, sub, s.faults)))
        return false;
    if (o.contains("optionBytes") &&
        (!r.object(o, "optionBytes", sub) || !r.checkKeys(sub, {"user", "rdp", "nWrp"}) ||
         !r.num(sub, "user", s.optionBytes.user) || !r.num(sub, "rdp", s.optionBytes.rdp) ||
         !r.num(sub, "nWrp", s.optionBytes.nWrp)))
        return false;
    if (o.contains("ports")) {
        // toArray() gives an empty list for any other type, so the isArray() test below is what
        // tells a wrong type from a list that is really empty. An empty list is accepted and
        // removes the preset's ports.
        const QJsonArray ports = o.value("ports").toArray();
        if (!o.value("ports").isArray() || ports.size() > 7)
            return r.fail("\"ports\" must be a list of up to 7 port numbers");
        s.ports.clear();
        for (const QJsonValue &p : ports) {
            // The range is tested before the conversion to int, and it also makes the cast to
            // uint8_t below lossless. A fraction such as 1.5 fails the last comparison.
            if (!p.isDouble() || p.toDouble() < 1 || p.toDouble() > 255 ||
                p.toDouble() != double(int(p.toDouble())))
                return r.fail("\"ports\" must hold port numbers from 1 to 255");
            s.ports.push_back(static_cast<uint8_t>(p.toDouble()));
        }
    }
    // Paths are resolved last, when no later step can assign them again. baseDir applies to all
    // three in the same way.
    s.flashFile = resolve(baseDir, s.flashFile).toStdString();
    s.modeFile = resolve(baseDir, s.modeFile).toStdString();
    entry.requestLog = resolve(baseDir, entry.requestLog).toStdString();
    return true;
}

} // namespace

// On success devices holds one entry per list element, in file order. Only the return value tells
// whether the list is complete, and error must not be null.
bool parseDeviceFile(const QByteArray &json, const QString &baseDir,
                     std::vector<DeviceEntry> *devices, QString *error)
{
    QJsonParseError perr;
    QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
    // fromJson returns a null document on a syntax error, with the reason and the offset in perr.
    if (doc.isNull()) {
        *error = "not JSON: " + perr.errorString() + " at offset " + QString::number(perr.offset);
        return false;
    }
    Reader r{error, "device file"};
    if (!doc.isObject())
        return r.fail("the top level must be an object");
    QJsonObject top = doc.object();
    if (!r.checkKeys(top, {"devices"}) || !top.value("devices").isArray())
        return r.fail("needs \"devices\", a list");
    const QJsonArray list = top.value("devices").toArray();
    if (list.isEmpty() || list.size() > 100)
        return r.fail("\"devices\" must hold 1 to 100 devices");
    // Earlier contents survive a failure in the checks above, but not one in a device: if device 2
    // is wrong, the list is left with devices 0 and 1.
    devices->clear();
    for (int i = 0; i < list.size(); ++i) {
        r.where = "device " + QString::number(i);
        if (!list.at(i).isObject())
            return r.fail("must be an object");
        // A fresh entry for each round, so no setting carries over from one device to the next.
        DeviceEntry entry;
        if (!readDevice(r, list.at(i).toObject(), baseDir, entry))
            return false;
        devices->push_back(std::move(entry));
    }
    return true;
}

} // namespace usbsim
