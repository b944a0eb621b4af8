// What a finished download does to the device: DfuSe commands, data and option-byte writes,
// erases, the write protection and the faulty page of the fault model.
#include "model_impl.h"

#include <algorithm>

namespace usbsim {

namespace {

// Assembles a little-endian word, so the bytes 00 40 00 08 give 0x08004000. The top byte is
// widened first because a plain int shifted by 24 could run into the sign bit. The caller must
// supply four bytes.
uint32_t le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

// Turns an address into a sector number by counting pages through the segments of the first
// layout, in list order. It answers false for any alternate but 0, so callers that mean the
// internal flash must select that first.
bool DeviceModel::Impl::writeProtected(uint32_t address) const
{
    if (devdef.optionAlt < 0 || alt != 0 || layouts.empty())
        return false;
    unsigned sector = 0;
    for (const Segment &s : layouts[0].segments) {
        if (address >= s.start && address <= s.end) {
            // A clear bit in nWrp means protected. With four 16 KiB pages followed by a 64 KiB
            // one, an address in the latter is sector 4 and is tested against bit 4. Sectors from
            // 16 up have no bit and count as unprotected.
            sector += (address - s.start) / s.pageSize;
            return sector < 16 && !(options.nWrp & (1u << sector));
        }
        sector += (s.end - s.start + 1) / s.pageSize;
    }
    return false;
}

void DeviceModel::Impl::eraseFlash()
{
    if (layouts.empty())
        return;
    // writeProtected() looks at the current alternate, so without this switch a mass erase started
    // from another one would wipe protected sectors too.
    const uint8_t keep = alt;
    alt = 0; // the sectors are those of the internal flash
    for (const Segment &s : layouts[0].segments)
        if (s.erasable)
            for (uint64_t page = s.start; page + s.pageSize - 1 <= s.end; page += s.pageSize)
                if (!writeProtected(static_cast<uint32_t>(page)))
                    memory.fill(static_cast<uint32_t>(page), s.pageSize, 0xFF);
    alt = keep;
}

// Rebuilds the 16-byte image in memory from the options fields, each value beside its complement.
// executeOptionWrite() takes its values from the same offsets: 0, 1, 8 and 9. An nWrp of 0x0FFF is
// stored as FF 0F, with 00 F0 as its complement.
void DeviceModel::Impl::storeOptionBytes()
{
    if (devdef.optionAlt < 0)
        return;
    const uint8_t b[16] = {options.user,
                           options.rdp,
                           static_cast<uint8_t>(~options.user),
                           static_cast<uint8_t>(~options.rdp),
                           0xFF,
                           0xFF,
                           0xFF,
                           0xFF,
                           static_cast<uint8_t>(options.nWrp),
                           static_cast<uint8_t>(options.nWrp >> 8),
                           static_cast<uint8_t>(~options.nWrp),
                           static_cast<uint8_t>(~options.nWrp >> 8),
                           0xFF,
                           0xFF,
                           0xFF,
                           0xFF};
    memory.write(devdef.optionAddress, b, sizeof b);
}

// Decides whether a leave starts the application or the boot loader again, from the first two
// words at the address pointer: initial stack pointer and reset vector.
bool DeviceModel::Impl::vectorTableSane() const
{
    if (!devdef.checkVectorTable)
        return true;
    const std::vector<uint8_t> v = memory.read(addressPointer, 8);
    // Bit 0 of a reset vector marks Thumb code and is no part of the address: 0x08000145 is looked
    // up as 0x08000144.
    const uint32_t sp = le32(v.data()), reset = le32(v.data() + 4) & ~1u;
    // The upper bound is inclusive because a descending stack may start just past the last RAM
    // byte. With RAM at 0x20000000 and a size of 0x20000, 0x20020000 is accepted.
    const bool spInRam = sp >= devdef.ramStart && sp - devdef.ramStart <= devdef.ramSize;
    const bool resetInFlash = !layouts.empty() && layouts[0].find(reset) != nullptr;
    return spInRam && resetInFlash;
}

// Runs the command that download() left in pendingData. download() admits only known commands of
// one or five bytes, so past the two one-byte cases the address bytes exist and whatever is not
// SET_ADDRESS is a page erase. Every path calls startBusy(), since getStatus() uses the duration
// it records.
DfuStatus DeviceModel::Impl::executeCommand()
{
    const std::vector<uint8_t> &c = pendingData;
    const TimingProfile &t = devdef.timing;
    if (c.size() == 1 && c[0] == DFUSE_ERASE) {
        if (readProtected()) {
            startBusy(0);
            return DfuStatus::errVENDOR;
        }
        // Only alternate 0 has write-protected sectors, so it goes through eraseFlash(). The
        // others are filled segment by segment.
        if (alt == 0) {
            eraseFlash();
        } else {
            for (const Segment &s : layout().segments)
                if (s.erasable)
                    memory.fill(s.start, s.end - s.start + 1, 0xFF);
        }
        startBusy(t.massEraseUs, t.pollMassEraseMs);
        return DfuStatus::OK;
    }
    if (c.size() == 1 && c[0] == DFUSE_READ_UNPROTECT) {
        const uint8_t keep = alt;
        alt = 0;
        options.nWrp = 0x0FFF; // back to level 0: the whole flash goes, protection with it
        eraseFlash();
        alt = keep;
        // Both option fields must hold their new values before the image is stored, or a later
        // read would show the old protection.
        options.rdp = 0xAA;
        storeOptionBytes();
        startBusy(t.readUnprotectUs, t.pollMassEraseMs);
        // getStatus() acts on this flag once it has built its busy reply.
        resetAfterBusy = true;
        resetReturnMs = t.readUnprotectUs / 1000; // back only when its mass erase is over
        return DfuStatus::OK;
    }
    const uint32_t address = le32(&c[1]);
    const Segment *seg = layout().find(address);
    if (c[0] == DFUSE_SET_ADDRESS) {
        startBusy(t.setAddressUs, t.pollSetAddressMs);
        // A rejected address costs the same busy time and leaves the old pointer in place.
        if (!seg)
            return DfuStatus::errTARGET;
        addressPointer = address;
        return DfuStatus::OK;
    }
    // ERASE_PAGE
    if (readProtected()) {
        startBusy(0);
        return DfuStatus::errVENDOR;
    }
    if (!seg || !seg->erasable) {
        startBusy(0);
        return DfuStatus::errTARGET;
    }
    // Pages are counted from the start of the segment. With 16 KiB pages from 0x08000000, address
    // 0x08005000 falls in the page at 0x08004000.
    const uint32_t page = seg->start + (address - seg->start) / seg->pageSize * seg->pageSize;
    // A protected sector ignores the erase, and says nothing; so does a failing page.
    if (!writeProtected(page) && !inUnerasedPage(page))
        memory.fill(page, seg->pageSize, 0xFF);
    uint32_t busy = t.erasePageBaseUs + uint32_t(uint64_t(t.erasePagePerKiBUs) * seg->pageSize / 1024);
    // A time set for exactly this page size replaces the linear estimate. Zero means none was set.
    const uint32_t bySize = seg->pageSize == 16384    ? t.erase16KiBUs
                            : seg->pageSize == 65536  ? t.erase64KiBUs
                            : seg->pageSize == 131072 ? t.erase128KiBUs
                                                      : 0;
    startBusy(bySize ? bySize : busy, t.pollEraseMs);
    return DfuStatus::OK;
}

// The write must start at the option address and reach byte 9, the high half of nWrp. Complements
// sent by the host are ignored, as storeOptionBytes() computes them afresh.
DfuStatus DeviceModel::Impl::executeOptionWrite(uint64_t address, size_t n)
{
    const TimingProfile &t = devdef.timing;
    if (address != devdef.optionAddress || n < 10) {
        startBusy(0);
        return DfuStatus::errTARGET;
    }
    const uint8_t *b = pendingData.data();
    // Taken before the fields are overwritten, because both the erase and the busy time depend on
    // the change of level.
    const bool wasProtected = options.readProtected();
    options.user = b[0];
    options.rdp = b[1];
    options.nWrp = static_cast<uint16_t>(b[8] | (b[9] << 8));
    if (wasProtected && !options.readProtected()) { // level 1 to 0: the flash is mass-erased
        const uint16_t keep = options.nWrp;
        options.nWrp = 0x0FFF;
        eraseFlash();
        options.nWrp = keep;
    }
    storeOptionBytes();
    // The boot loader applies new option bytes by resetting the device.
    const uint32_t busy = t.programBaseUs + uint32_t(uint64_t(t.programPerKiBUs) * n / 1024) +
                          (wasProtected && !options.readProtected() ? t.massEraseUs : 0);
    startBusy(busy, t.pollProgramMs);
    resetAfterBusy = true;
    resetReturnMs = busy / 1000;
    return DfuStatus::OK;
}

// Programs one block. Refusals come first, then the fault model alters the bytes, then they are
// written up to the first byte that is not erased. The status returned reaches the host only when
// getStatus() reports the end of the operation.
DfuStatus DeviceModel::Impl::executeData()
{
    const TimingProfile &t = devdef.timing;
    const size_t n = pendingData.size();
    uint32_t busy = t.programBaseUs + uint32_t(uint64_t(t.programPerKiBUs) * n / 1024);
    // download() has already counted this block, so a setting of 3 lets three blocks pass and
    // fails the fourth.
    if (faults.errorAfterBlocks >= 0 &&
        downloadBlocksSeen > static_cast<uint32_t>(faults.errorAfterBlocks)) {
        startBusy(busy, t.pollProgramMs);
        return faults.errorStatus;
    }
    uint64_t address;
    if (dfuse()) {
        // Block numbers 0 and 1 are taken by commands, so block 2 lands on the pointer itself.
        // With 2048-byte blocks, block 5 lands 6144 bytes further on.
        address = addressPointer + uint64_t(pendingBlock - 2) * bufferSize;
        if (isOptionAlt())
            return executeOptionWrite(address, n);
        if (readProtected()) {
            startBusy(0);
            return DfuStatus::errVENDOR;
        }
        if (address + n > 0x100000000ull || !layout().find(static_cast<uint32_t>(address))) {
            startBusy(0);
            return DfuStatus::errTARGET; // not memory at all
        }
        if (!layout().all(static_cast<uint32_t>(address), n, &Segment::writable)) {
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
            startBusy(busy, t.pollProgramMs);
            return DfuStatus::errADDRESS;
        }
    }
    const uint32_t at = static_cast<uint32_t>(address);
    std::vector<uint8_t> bytes = pendingData;
    const int64_t weak = faults.unprogrammedBits.address;
    // The masked bits stay at 1 as if programming had missed them: mask 0x01 turns 0x42 into 0x43.
    // A negative address matches no block.
    if (weak >= int64_t(address) && weak < int64_t(address + n))
        bytes[size_t(weak - int64_t(address))] |= faults.unprogrammedBits.mask;
    if (dfuse() && faults.unerasedPageAt >= 0 && overlapsUnerasedPage(at, n)) {
        // Flash can only clear bits: what the page still holds stays where it was 0.
        const std::vector<uint8_t> old = memory.read(at, n);
        // An old 0xF0 under a new 0x3C leaves 0x30, and the block still reports OK.
        for (size_t i = 0; i < n; i++)
            bytes[i] &= old[i];
        memory.write(at, bytes.data(), n);
        startBusy(busy, t.pollProgramMs);
        return DfuStatus::OK;
    }
    // Flash is programmed in order: a byte that is not erased stops it, what came before stays.
    size_t done = 0;
    if (memory.allErased(at, n))
        done = n;
    else
        while (done < n && (writeProtected(at + done) || memory.allErased(at + done, 1)))
            ++done;
    // Splits the block into runs of equal protection, so one that straddles a sector border is
    // written only on the open side.
    for (size_t i = 0; i < done;) { // a protected sector ignores the write, and says nothing
        size_t j = i;
        const bool skip = writeProtected(at + i);
        while (j < done && writeProtected(at + j) == skip)
            ++j;
        if (!skip)
            memory.write(at + i, bytes.data() + i, j - i);
        i = j;
    }
    startBusy(busy, t.pollProgramMs);
    if (done < n)
        return devdef.notErasedStatus;
    // A plain device has no address pointer, so its position advances by what was written, and
    // only on success.
    if (!dfuse())
        plainOffset += static_cast<uint32_t>(n);
    return DfuStatus::OK;
}

// The faulty page of `unerasedPageAt`, in the current alternate's layout.
bool DeviceModel::Impl::inUnerasedPage(uint32_t pageStart) const
{
    // A negative value turns the fault off, and one above 32 bits would be cut to a wrong address
    // by the cast.
    if (faults.unerasedPageAt < 0 || faults.unerasedPageAt > 0xFFFFFFFF)
        return false;
    const Segment *seg = layout().find(static_cast<uint32_t>(faults.unerasedPageAt));
    if (!seg)
        return false;
    const uint32_t at = static_cast<uint32_t>(faults.unerasedPageAt);
    return seg->start + (at - seg->start) / seg->pageSize * seg->pageSize == pageStart;
}

// Tests two half-open ranges for a common byte. With a faulty 16 KiB page at 0x08004000, a
// 2048-byte write at 0x08003C00 ends at 0x08004400 and overlaps.
bool DeviceModel::Impl::overlapsUnerasedPage(uint32_t address, size_t length) const
{
    const Segment *seg = faults.unerasedPageAt >= 0 && faults.unerasedPageAt <= 0xFFFFFFFF
                             ? layout().find(static_cast<uint32_t>(faults.unerasedPageAt))
                             : nullptr;
    if (!seg)
        return false;
    const uint32_t at = static_cast<uint32_t>(faults.unerasedPageAt);
    // Kept in 64 bits so that the end of a page at the top of the address space does not wrap to
    // zero.
    const uint64_t page = seg->start + uint64_t(at - seg->start) / seg->pageSize * seg->pageSize;
    return address < page + seg->pageSize && uint64_t(address) + length > page;
}

} // namespace usbsim
