/*
 * Loads a firmware image from a named file or standard input and works out which of its bytes are
 * DFU suffix or vendor prefix. dfu_load_file_service drops the old image, reads the new one and
 * hands it to dfu_parse_file_framing, which checks the suffix before it looks for a prefix,
 * because the prefix test depends on the suffix size. The image itself is not altered; prefix_size
 * and suffix_size only mark where the payload lies. Helpers for writing with a running CRC and for
 * reporting progress stand beside the loader.
 */
#include "dfu_file.h"

#include "dfu.h"
#include "dfu_diag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

progressCallBack pbarCallBack = nullptr;
// When set, replaces time() in dfu_progress_bar and so controls when an unchanged step is reported
// again.
time_t (*dfu_progress_clock)(void) = nullptr;

static const int64_t STDIN_CHUNK_SIZE = 0x10000;
static const int64_t MAX_READ_SIZE = 0x7FFFF000;
static const int DFU_SUFFIX_LENGTH = 16;

static uint32_t crc_table[256];
static bool crc_table_ready = false;

// Each entry is the result of eight shift steps of the reflected CRC-32 for one byte value, so
// crc32_byte can handle a whole byte with one lookup.
static void make_crc_table()
{
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    crc_table_ready = true;
}

// Does no inversion at either end: the caller starts with 0xFFFFFFFF and the DFU suffix stores the
// accumulator as it is. The table is built on the first call.
uint32_t crc32_byte(uint32_t accum, uint8_t delta)
{
    if (!crc_table_ready)
        make_crc_table();
    return crc_table[(accum ^ delta) & 0xFF] ^ (accum >> 8);
}

int dfu_file_write(int f, const void *buf, int size)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    int done = 0;
    // write may take only part of the data or be interrupted by a signal, so the loop continues
    // from done until everything is out.
    while (done < size) {
        ssize_t w = write(f, p + done, size - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // A write of zero bytes sets no errno, so one is supplied for the message; going round
            // again could loop without end.
            if (w == 0)
                errno = EIO;
            dfu_diag(DFU_STDERR, "%s: Could not write %d bytes to file %d\n", strerror(errno), size,
                     f);
            return -1;
        }
        done += int(w);
    }
    return 0;
}

// Returns the running CRC to pass into the next call, or 0 when the write fails. The CRC is taken
// over the whole buffer before anything is written.
uint32_t dfu_file_write_crc(int f, uint32_t crc, const void *buf, int size)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    for (int i = 0; i < size; i++)
        crc = crc32_byte(crc, p[i]);
    if (dfu_file_write(f, buf, size) < 0)
        return 0;
    return crc;
}

void *dfu_malloc(size_t size)
{
    // A zero size still gives a usable pointer, so that "none" always means failure.
    void *ptr = malloc(size ? size : 1);
    if (!ptr)
        dfu_diag(DFU_STDERR, "Cannot allocate memory of size %d bytes\n", int(size));
    return ptr;
}

// Clears the pointer as well, so a second call does no harm. The structure itself and its name
// remain.
void dfu_free_file(struct dfu_file *file)
{
    free(file->firmware);
    file->firmware = nullptr;
    file->total_size = 0;
}

void dfu_progress_bar(const char *desc, unsigned long long curr, unsigned long long max)
{
    // These two values are shared by all progress bars, whatever their desc.
    static int last_progress = -1;
    static time_t last_time;

    time_t now = dfu_progress_clock ? dfu_progress_clock() : time(nullptr);
    // Covers an unknown total passed as 0: curr 1000 makes max 1001, and 25000 / 1001 gives step
    // 24, so the bar stays short of "done".
    if (max < curr)
        max = curr + 1;
    // Reached when both values are 0, where the division below would otherwise be by zero.
    if (max == 0)
        max = 1;
    // Progress is counted in 25 steps of 4 percent: 50 of 200 bytes gives step 6.
    unsigned long long step = curr * 25 / max;
    if (step > 25)
        step = 25;
    int progress = int(step);
    // The same step is reported again only once the clock shows a new second, which keeps frequent
    // calls cheap but still shows activity.
    if (progress == last_progress && now == last_time)
        return;
    last_progress = progress;
    last_time = now;
    if (pbarCallBack)
        pbarCallBack(progress);
    if (progress == 25)
        dfu_diag(DFU_STDOUT, "\n%s done.\n", desc);
}

static uint32_t le32(const uint8_t *p)
{
    // The casts keep the shifts unsigned; a top byte of 0x80 or more would not fit in an int when
    // shifted by 24.
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

static uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

// Sets prefix_type and prefix_size; -1 when there is no usable prefix.
static int probe_prefix(struct dfu_file *file)
{
    const uint8_t *prefix = file->firmware;

    if (file->total_size < 8)
        return -1;
    if (prefix[0] == 0x01 && prefix[1] == 0x00) {
        uint32_t payload_length = le32(prefix + 4);
        // Two leading bytes are weak evidence, so the stated payload length must also fit exactly.
        // A file of 1048 bytes with a 16-byte suffix needs a payload length of 1024.
        if (int64_t(payload_length) + 8 != file->total_size - file->suffix_size)
            return -1;
        file->prefix_type = PREFIX_STELLARIS;
        file->prefix_size = 8;
        // The address is stored in units of 1024 bytes, so a stored 8 means 0x2000.
        file->stellaris_address = uint32_t(le16(prefix + 2)) * 1024;
    } else if ((prefix[0] & 0x3F) == 0x1A && (prefix[1] & 0x3F) == 0x3F) {
        file->prefix_type = PREFIX_LPC_UNENCRYPTED;
        file->prefix_size = 16;
    }
    // For example, a 20-byte file with a 16-byte suffix has no room for a 16-byte prefix.
    if (file->total_size < int64_t(file->prefix_size) + file->suffix_size) {
        // A prefix that does not fit beside the suffix is no prefix.
        file->prefix_type = ZERO_PREFIX;
        file->prefix_size = 0;
        file->stellaris_address = 0;
        return -1;
    }
    // Also reached when neither signature matched, with prefix_type still ZERO_PREFIX, so a caller
    // must check the type as well as the result.
    return 0;
}

static void reset_framing(struct dfu_file *file)
{
    file->prefix_size = 0;
    file->suffix_size = 0;
    file->bcdDFU = 0;
    // In a DFU suffix 0xFFFF means that the file is not tied to a particular id, so it serves as
    // the neutral value here.
    file->idVendor = 0xFFFF;
    file->idProduct = 0xFFFF;
    file->bcdDevice = 0xFFFF;
    file->stellaris_address = 0;
    file->prefix_type = ZERO_PREFIX;
    file->suffix_damaged = 0;
}

// Looks at the last 16 bytes; nullptr when the suffix is valid, else the reason.
static const char *read_suffix(struct dfu_file *file, bool *fatal)
{
    *fatal = false;
    if (file->total_size < DFU_SUFFIX_LENGTH)
        return "File too short for DFU suffix";

    // The CRC covers everything except the last four bytes, which hold the CRC itself.
    uint32_t crc = 0xFFFFFFFF;
    for (int64_t i = 0; i < file->total_size - 4; i++)
        crc = crc32_byte(crc, file->firmware[i]);

    const uint8_t *dfusuffix = file->firmware + file->total_size - DFU_SUFFIX_LENGTH;
    // The signature is stored backwards, as "UFD" in bytes 8 to 10.
    if (dfusuffix[10] != 'D' || dfusuffix[9] != 'F' || dfusuffix[8] != 'U')
        return "Invalid DFU suffix signature";
    file->dwCRC = le32(dfusuffix + 12);
    if (file->dwCRC != crc) {
        // Set only when the signature is present but the CRC is wrong, which tells a damaged
        // suffix from a file that has none.
        file->suffix_damaged = 1;
        return "DFU suffix CRC does not match";
    }

    file->bcdDFU = le16(dfusuffix + 6);
    if (verbose)
        dfu_diag(DFU_STDOUT, "DFU suffix version %x\n", file->bcdDFU);
    int length = dfusuffix[11];
    // The CRC has already matched, so this is a real suffix whose stated length cannot be used. It
    // is fatal whatever check_suffix says, and the empty reason is not printed because the message
    // is already out.
    if (length < DFU_SUFFIX_LENGTH) {
        dfu_diag(DFU_STDERR, "Unsupported DFU suffix length %d\n", length);
        *fatal = true;
        return "";
    }
    if (length > file->total_size) {
        dfu_diag(DFU_STDERR, "Invalid DFU suffix length %d\n", length);
        *fatal = true;
        return "";
    }
    // The length may exceed 16, in which case the extra bytes in front count as suffix too, while
    // the known fields are still read from the last 16.
    file->suffix_size = length;
    file->idVendor = le16(dfusuffix + 4);
    file->idProduct = le16(dfusuffix + 2);
    file->bcdDevice = le16(dfusuffix + 0);
    return nullptr;
}

int dfu_parse_file_framing(struct dfu_file *file, enum suffix_req check_suffix,
                           enum prefix_req check_prefix)
{
    reset_framing(file);
    if (!file->firmware || file->total_size < 0)
        return -1;

    bool fatal;
    const char *reason = read_suffix(file, &fatal);
    if (fatal) {
        reset_framing(file);
        // Must follow reset_framing, which sets it to 0. The value 2 marks a bad length, 1 a bad
        // CRC.
        file->suffix_damaged = 2;
        return -1;
    }
    // A missing or damaged suffix fails the load under SUFFIX_REQUIRED and gives a warning under
    // SUFFIX_OPTIONAL; for other values it passes silently.
    if (reason) {
        if (check_suffix == SUFFIX_REQUIRED) {
            dfu_diag(DFU_STDERR, "%s\n", reason);
            dfu_diag(DFU_STDERR, "Valid DFU suffix needed\n");
            return -1;
        }
        if (check_suffix == SUFFIX_OPTIONAL) {
            dfu_diag(DFU_STDERR, "Warning: %s\n", reason);
            dfu_diag(DFU_STDERR,
                     "Warning: A valid DFU suffix will be required in a future release\n");
        }
    } else if (check_suffix == SUFFIX_FORBIDDEN) {
        dfu_diag(DFU_STDERR, "Please remove existing DFU suffix before adding a new one.\n");
        return -1;
    }

    // Vendor prefixes belong to plain-DFU files of those vendors only.
    int probe = -1;
    // A prefix is looked for only behind a valid suffix, so a file without one fails
    // PREFIX_REQUIRED whatever its first bytes are.
    if (!reason && file->bcdDFU != 0x011A)
        probe = probe_prefix(file);
    if (check_prefix == PREFIX_REQUIRED && (probe < 0 || file->prefix_type == ZERO_PREFIX)) {
        dfu_diag(DFU_STDERR, "Valid DFU prefix needed\n");
        return -1;
    }
    if (file->prefix_type != ZERO_PREFIX && check_prefix == PREFIX_FORBIDDEN) {
        dfu_diag(DFU_STDERR, "A prefix already exists, please delete it first\n");
        return -1;
    }
    if (file->prefix_type != ZERO_PREFIX && verbose) {
        const uint8_t *data = file->firmware;
        if (file->prefix_type == PREFIX_STELLARIS) {
            dfu_diag(DFU_STDOUT,
                     "Possible TI Stellaris DFU prefix with the following properties\n"
                     "Address:        0x%08x\n"
                     "Payload length: %d\n",
                     file->stellaris_address, int(le32(data + 4)));
        } else if (file->prefix_type == PREFIX_LPC_UNENCRYPTED) {
            // The size is spread over two bytes, with the lowest bit of the first left out: 0x20
            // and 0x01 give 16 | 128 = 144 kiByte.
            dfu_diag(DFU_STDOUT,
                     "Possible unencrypted NXP LPC DFU prefix with the following properties\n"
                     "Payload length: %d kiByte\n",
                     (data[2] >> 1) | (data[3] << 7));
        } else {
            dfu_diag(DFU_STDERR, "Unknown DFU prefix type\n");
            return -1;
        }
    }
    return 0;
}

static int read_stdin(struct dfu_file *file)
{
    int64_t read_total = 0;
    int64_t allocated = STDIN_CHUNK_SIZE;
    file->firmware = static_cast<uint8_t *>(malloc(allocated));
    if (!file->firmware) {
        dfu_diag(DFU_STDERR, "%s: Could not allocate firmware buffer\n", strerror(errno));
        return -1;
    }
    // The total is unknown beforehand, so the buffer grows to have a full free chunk before each
    // fread. An input of 70000 bytes is read as 65536 and then 4464, and the short count ends the
    // loop.
    for (;;) {
        size_t got = fread(file->firmware + read_total, 1, STDIN_CHUNK_SIZE, stdin);
        read_total += got;
        if (int64_t(got) < STDIN_CHUNK_SIZE)
            break;
        uint8_t *grown =
            static_cast<uint8_t *>(realloc(file->firmware, allocated + STDIN_CHUNK_SIZE));
        // The old block is still valid and still held by file->firmware, so dfu_load_file_service
        // can free it.
        if (!grown) {
            dfu_diag(DFU_STDERR, "%s: Could not allocate firmware buffer\n", strerror(errno));
            return -1;
        }
        file->firmware = grown;
        allocated += STDIN_CHUNK_SIZE;
    }
    file->total_size = read_total;
    if (verbose)
        dfu_diag(DFU_STDOUT, "Read %lli bytes from stdin\n", static_cast<long long>(read_total));
    return 0;
}

static int read_named_file(struct dfu_file *file)
{
    int f = open(file->name, O_RDONLY);
    if (f < 0) {
        dfu_diag(DFU_STDERR, "%s: Could not open file %s for reading\n", strerror(errno),
                 file->name);
        return -1;
    }
    // Stays -1 until the whole file is in memory, so each jump to out reports failure and still
    // closes f.
    int result = -1;
    off_t offset = lseek(f, 0, SEEK_END);
    if (offset < 0) {
        dfu_diag(DFU_STDERR, "%s: File size is too big\n", strerror(errno));
        goto out;
    }
    if (lseek(f, 0, SEEK_SET) != 0) {
        dfu_diag(DFU_STDERR, "%s: Could not seek to beginning\n", strerror(errno));
        goto out;
    }
    file->total_size = offset;
    file->firmware = static_cast<uint8_t *>(dfu_malloc(size_t(file->total_size)));
    if (!file->firmware)
        goto out;
    {
        // The inner block keeps read_total out of the scope of out, because C++ forbids a goto
        // past an initialised variable.
        int64_t read_total = 0;
        while (read_total < file->total_size) {
            int64_t piece = file->total_size - read_total;
            // Caps a single read call; a larger file is read in several pieces.
            if (piece > MAX_READ_SIZE)
                piece = MAX_READ_SIZE;
            ssize_t r = read(f, file->firmware + read_total, size_t(piece));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            read_total += r;
        }
        if (read_total != file->total_size) {
            dfu_diag(DFU_STDERR, "%s: Could only read %lld of %lld bytes from %s\n",
                     strerror(errno ? errno : EIO), static_cast<long long>(read_total),
                     static_cast<long long>(file->total_size), file->name);
            goto out;
        }
    }
    result = 0;
out:
    close(f);
    return result;
}

int dfu_load_file_service(struct dfu_file *file, enum suffix_req check_suffix,
                          enum prefix_req check_prefix)
{
    dfu_diag(DFU_STDERR, "dfu_load_file_service\n");
    reset_framing(file);
    dfu_free_file(file);

    int result;
    if (file->name && strcmp(file->name, "-") == 0) {
        result = read_stdin(file);
        // Standard input is always parsed with an optional suffix, whatever the caller passed.
        check_suffix = SUFFIX_OPTIONAL;
    } else if (file->name) {
        // If the file ends before the expected size, read sets no errno; clearing it here lets
        // that case be reported as EIO and not as an older error.
        errno = 0;
        result = read_named_file(file);
    } else {
        result = -1;
    }
    if (result == 0)
        result = dfu_parse_file_framing(file, check_suffix, check_prefix);
    if (result < 0) {
        // A failed load never leaves a partial image behind; a damaged suffix stays known.
        int damaged = file->suffix_damaged;
        dfu_free_file(file);
        reset_framing(file);
        file->suffix_damaged = damaged;
        return -1;
    }
    dfu_diag(DFU_STDERR, "dfu_load_file_service close\n");
    return 0;
}
