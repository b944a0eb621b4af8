/*
 * Builds the descriptor bytes a simulated device presents to a USB host. buildDescriptors lays out
 * the device, configuration and functional blobs for one mode and gathers their strings on the
 * way, so each string index written into a blob is a position in the set's string table.
 * stringDescriptor later turns such an index into the bytes to send, which means both calls must
 * work on the same set. Multi-byte fields are little-endian.
 */
#include "descriptors.h"

namespace usbsim {

namespace {

void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x & 0xFF));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Returns the index to put in a descriptor, where 0 means "no string". Empty strings and a full
// table give 0, and equal strings are not merged, so each call that stores one gets a new index.
uint8_t addString(DescriptorSet &set, const std::string &s)
{
    if (s.empty() || set.strings.size() >= 255)
        return 0;
    set.strings.push_back(s);
    return static_cast<uint8_t>(set.strings.size() - 1);
}

std::vector<uint8_t> functionalBytes(const FunctionalDescriptor &f)
{
    std::vector<uint8_t> v = {9, 0x21, f.attributes};
    put16(v, f.detachTimeout);
    put16(v, f.transferSize);
    put16(v, f.dfuVersion);
    return v;
}

} // namespace

std::vector<uint8_t> utf16le(const std::string &utf8)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp;
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells how many continuation bytes follow; -1 marks a byte that cannot
        // start a sequence. That byte, or a sequence cut off by the end of the string, becomes
        // U+FFFD and just one byte is skipped, so decoding resumes at the next.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + extra >= utf8.size()) {
            cp = 0xFFFD;
            ++i;
        } else {
            cp = extra == 0 ? c : c & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            i += extra + 1;
        }
        // Code points above the 16-bit range need a surrogate pair: U+1F600 leaves 0xF600, giving
        // 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put16(out, static_cast<uint16_t>(0xD800 + (cp >> 10)));
            put16(out, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put16(out, static_cast<uint16_t>(cp));
        }
    }
    return out;
}

DescriptorSet buildDescriptors(const DeviceSpec &devdef, Mode mode)
{
    DescriptorSet set;
    set.strings.emplace_back(); // index 0 is the language list
    const bool runtime = mode == Mode::Application;
    // Without a runtime identity the application mode falls back to the DFU one, as
    // DeviceModel::identity() does.
    const Identity &id = runtime && devdef.runtime ? *devdef.runtime : devdef.dfu;
    const FunctionalDescriptor &func = runtime ? devdef.runtimeFunctional : devdef.functional;

    uint8_t iManufacturer = addString(set, id.manufacturer);
    uint8_t iProduct = addString(set, id.productName);
    set.serialIndex = addString(set, id.serial);

    std::vector<uint8_t> &dev = set.device;
    dev = {18, 1};
    put16(dev, 0x0200);
    dev.insert(dev.end(), {0, 0, 0, devdef.maxPacketSize0});
    put16(dev, id.vendor);
    put16(dev, id.product);
    put16(dev, id.bcdDevice);
    dev.insert(dev.end(), {iManufacturer, iProduct, set.serialIndex, 1});

    std::vector<uint8_t> body;
    for (const OtherInterface &o : devdef.otherInterfaces) {
        uint8_t iInterface = addString(set, o.name);
        body.insert(body.end(), {9, 4, o.number, 0, 0, o.interfaceClass, o.interfaceSubClass,
                                 o.interfaceProtocol, iInterface});
    }
    if (runtime) {
        body.insert(body.end(), {9, 4, devdef.interfaceNumber, 0, 0, 0xFE, 1,
                                 devdef.runtimeInterfaceProtocol, 0});
    } else {
        // Alternates share one interface number and differ in the alternate setting, which is the
        // position in alts.
        for (size_t alt = 0; alt < devdef.alts.size(); ++alt) {
            uint8_t iInterface = addString(set, devdef.alts[alt].name);
            body.insert(body.end(), {9, 4, devdef.interfaceNumber, static_cast<uint8_t>(alt), 0,
                                     0xFE, 1, devdef.dfuInterfaceProtocol, iInterface});
        }
    }
    set.functional = functionalBytes(func);
    // Length 0 leaves the descriptor out of the configuration. Length 7 keeps seven bytes,
    // dropping dfuVersion, and writes 7 into the length byte; the full nine bytes stay in
    // set.functional.
    if (func.length > 0) {
        std::vector<uint8_t> f = set.functional;
        f.resize(std::min<size_t>(func.length, f.size()));
        f[0] = func.length;
        body.insert(body.end(), f.begin(), f.end());
    }

    std::vector<uint8_t> &cfg = set.configuration;
    cfg = {9, 2};
    // The total length covers this 9-byte header too, so body must be complete before this point.
    put16(cfg, static_cast<uint16_t>(9 + body.size()));
    cfg.insert(cfg.end(), {static_cast<uint8_t>(1 + devdef.otherInterfaces.size()),
                           devdef.configurationValue, 0, 0xC0, 50});
    cfg.insert(cfg.end(), body.begin(), body.end());
    return set;
}

std::optional<std::vector<uint8_t>> stringDescriptor(const DescriptorSet &set,
                                                     const DeviceSpec &devdef, uint8_t index)
{
    if (index == 0)
        return std::vector<uint8_t>{4, 3, 0x09, 0x04};
    if (index >= set.strings.size())
        return std::nullopt;
    const std::string &s = set.strings[index];
    std::vector<uint8_t> payload;
    if (index == set.serialIndex && devdef.serialEncoding == StringEncoding::RawBytes)
        payload.assign(s.begin(), s.end());
    else
        payload = utf16le(s);
    // The length byte can count at most 255, and two of those are the header.
    if (payload.size() > 253)
        payload.resize(253);
    std::vector<uint8_t> out = {0, 3};
    out.insert(out.end(), payload.begin(), payload.end());
    // The fault alters just the length byte, not the data: raw "3CBJ" makes 6 bytes, and a lie of
    // 2 announces 8.
    size_t claimed = out.size() + devdef.faults.stringLengthLie;
    out[0] = static_cast<uint8_t>(claimed > 255 ? 255 : claimed);
    return out;
}

} // namespace usbsim
