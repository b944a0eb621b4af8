// The transfer in command-line form: a write of an image file or a read into one.

#include "dfu_ops.h"
#include "dfu_ops_shared.h"

#include "dfu.h"
#include "dfu_cause.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfu_load.h"
#include "dfu_refusal.h"
#include "dfu_select.h"
#include "dfu_verify.h"
#include "dfuse.h"
#include "fw_placement.h"
#include "image_check.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The later of -U and -D wins; MODE_NONE remains when neither was given, and dfu() then refuses.
enum transfer_mode
{
    MODE_NONE,
    MODE_DOWNLOAD,
    MODE_UPLOAD,
};

// More options are accepted than dfu() acts on: -v, -a, -t, -s, -D and -U have an effect, the
// others are reported and skipped. A long name is turned into its letter, so the switch sees one
// form. The zero entry ends the table.
static const struct option opts[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},
    {"list", no_argument, nullptr, 'l'},
    {"detach", no_argument, nullptr, 'e'},
    {"detach-delay", required_argument, nullptr, 'E'},
    {"device", required_argument, nullptr, 'd'},
    {"path", required_argument, nullptr, 'p'},
    {"cfg", required_argument, nullptr, 'c'},
    {"intf", required_argument, nullptr, 'i'},
    {"alt", required_argument, nullptr, 'a'},
    {"serial", required_argument, nullptr, 'S'},
    {"transfer-size", required_argument, nullptr, 't'},
    {"upload", required_argument, nullptr, 'U'},
    {"download", required_argument, nullptr, 'D'},
    {"reset", no_argument, nullptr, 'R'},
    {"dfuse-address", required_argument, nullptr, 's'},
    {"upload-size", required_argument, nullptr, 'Z'},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number without sign, or -1.
static long whole_number(const char *text)
{
    // "12" gives 12, while "12a", "+5" and "2147483648" give -1. The INT_MAX bound lets callers
    // cast the result to int.
    if (!text || !*text || *text == '-' || *text == '+')
        return -1;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would spoil
    // a good number.
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*end || errno == ERANGE || value > INT_MAX)
        return -1;
    return value;
}

static const uint16_t BCD_DFUSE = 0x011A;

// The device's identity must fit the file's suffix, when it names one.
static bool identity_fits(const struct dfu_file *file, const struct dfu_if *dif,
                          std::string &reason)
{
    uint16_t fv = file->idVendor;
    uint16_t fp = file->idProduct;
    if (dfu_identity_fits(fv, fp, dif->vendor_id, dif->product_id))
        return true;
    dfu_log(0, "Error: File ID %04x:%04x does not match device (%04x:%04x or %04x:%04x)", fv, fp, 0,
            0, dif->vendor_id, dif->product_id);
    char text[300];
    snprintf(text, sizeof(text),
             "Файл %s предназначен для устройства %04X:%04X, а подключено устройство %04X:%04X. "
             "Файл не записан: выберите файл для подключённого устройства.",
             dfu_shown_name(file->name), fv, fp, dif->vendor_id, dif->product_id);
    reason = text;
    return false;
}

// How the image goes to the device is the device's to say, by the DFU version of its
// functional descriptor: a DfuSe boot loader reads every block 0 as a command (a plain file
// sent to it block by block can erase its flash), a plain DFU device knows no addresses.
// addressed: a raw image written at a DfuSe address. True when it can be written; the reason
// otherwise.
static bool transfer_fits(const struct dfu_file *file, const struct dfu_if *dif, bool addressed,
                          std::string &reason)
{
    const bool dfuse_device = dif->func_desc.bcdDFUVersion == BCD_DFUSE;
    const bool dfuse_file = file->bcdDFU == BCD_DFUSE;
    const char *name = dfu_shown_name(file->name);
    char text[400];
    if (dfuse_device && !addressed && !dfuse_file) {
        dfu_diag(DFU_STDERR, "Not a DfuSe file, but the device speaks DfuSe (DFU version %04x)\n",
                 dif->func_desc.bcdDFUVersion);
        snprintf(text, sizeof(text),
                 "Файл %s — не файл DfuSe, а устройство работает по протоколу DfuSe и прочло бы "
                 "его как команды. Файл не записан: выберите файл DfuSe (.dfu) или образ (.bin) "
                 "с адресом записи.",
                 name);
    } else if (!dfuse_device && dfuse_file) {
        dfu_diag(DFU_STDERR, "A DfuSe file, but the device speaks plain DFU (DFU version %04x)\n",
                 dif->func_desc.bcdDFUVersion);
        snprintf(text, sizeof(text),
                 "Файл %s — файл DfuSe, а устройство поддерживает только DFU без расширений "
                 "DfuSe. Файл не записан: выберите для него файл DFU без контейнера DfuSe.",
                 name);
    } else if (!dfuse_device && addressed) {
        dfu_diag(DFU_STDERR, "An address given, but the device speaks plain DFU (version %04x)\n",
                 dif->func_desc.bcdDFUVersion);
        snprintf(text, sizeof(text),
                 "Устройство поддерживает только DFU без расширений DfuSe: образ %s нельзя "
                 "записать по адресу. Файл не записан: выберите для него файл DFU (.dfu).",
                 name);
    } else {
        return true;
    }
    reason = text;
    return false;
}

// Everything about the file and the device that refuses the write before any request.
static bool write_fits(const struct dfu_file *file, const struct dfu_if *dif, bool addressed,
                       std::string &reason)
{
    return identity_fits(file, dif, reason) && transfer_fits(file, dif, addressed, reason);
}

static int write_image(struct dfu_if *dif, int xfer_size, struct dfu_file *file,
                       const char *dfuse_options)
{
    std::string reason;
    if (!write_fits(file, dif, dfuse_options != nullptr, reason)) {
        dfu_refuse("%s", reason.c_str());
        return DFU_RESULT_FAILED;
    }
    int ret;
    if (dfuse_options || file->bcdDFU == BCD_DFUSE) {
        public_dfuse_clear_options();
        ret = dfuse_do_dnload(dif, xfer_size, file, dfuse_options);
    } else {
        ret = dfuload_do_dnload(dif, xfer_size, file);
    }
    if (ret >= 0)
        return DFU_RESULT_OK;
    if (dfu_verify_result() == DFU_VERIFY_MISMATCH)
        return DFU_RESULT_VERIFY_FAILED;
    if (dfu_confirm_lost(dif)) {
        // Everything was written when the read-back began: only its check is missing.
        if (dfu_verify_result() == DFU_VERIFY_FAILED) {
            dfu_failure_code = DFU_FAILURE_LOST_DURING_VERIFY;
            dfu_log(0, "Device left the bus while the write was read back");
        } else {
            dfu_log(0, "Device left the bus during the write");
        }
        return DFU_RESULT_DEVICE_LOST;
    }
    return DFU_RESULT_FAILED;
}

// An image write stays a verified write of that image, at the place it belongs: modifiers that
// would make it something else, and an image bound for another place, are refused before any
// request, whoever calls. raw: written at the address of the option text.
static int image_write_refused(const struct dfu_file *file, const char *dfuse_options)
{
    std::string reason;
    if ((dfuse_options && dfuse_image_options_refusal(dfuse_options, reason) != 0) ||
        dfu_image_placement_refusal(file, dfuse_options != nullptr, dfuse_options, 0, reason) != 0) {
        dfu_refuse("%s", reason.c_str());
        dfu_failure_code = DFU_FAILURE_REFUSED;
        return 1;
    }
    return 0;
}

// A file beside the final one that nobody else uses; -1 when none can be made.
static int open_temporary(const char *path, std::string &temporary)
{
    // Tries path.part, then path.part1 to path.part99. O_EXCL makes open fail on a name already
    // present, so a leftover of an earlier run is not overwritten. An error other than EEXIST ends
    // the search at once.
    for (int attempt = 0; attempt < 100; attempt++) {
        temporary = std::string(path) + ".part";
        if (attempt)
            temporary += std::to_string(attempt);
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

static int read_into_file(struct dfu_if *dif, int xfer_size, const char *path,
                          const char *dfuse_options)
{
    // The copy is written under a temporary name and takes its final name only when
    // complete: a failed or short read never looks like a backup.
    struct stat existing;
    std::string temporary;
    const bool exists = lstat(path, &existing) == 0;
    int fd = exists ? -1 : open_temporary(path, temporary);
    if (fd < 0) {
        dfu_cause_file(exists ? EEXIST : errno);
        dfu_log(0, "Cannot open file %s for writing", path);
        return DFU_RESULT_FAILED;
    }
    int ret;
    if (dfuse_options) {
        public_dfuse_clear_options();
        ret = dfuse_do_upload(dif, xfer_size, fd, dfuse_options);
    } else {
        ret = dfuload_do_upload(dif, xfer_size, 0, fd);
    }
    // A copy whose last write-back failed is no copy.
    if (ret >= 0 && fsync(fd) != 0) {
        dfu_cause_file(errno);
        dfu_diag(DFU_STDERR, "%s: Could not finish writing %s\n", strerror(errno), path);
        ret = -1;
    }
    if (close(fd) != 0 && ret >= 0) {
        dfu_cause_file(errno);
        dfu_diag(DFU_STDERR, "%s: Could not finish writing %s\n", strerror(errno), path);
        ret = -1;
    }
    // link() never replaces a file that appeared meanwhile.
    if (ret >= 0 && link(temporary.c_str(), path) != 0) {
        dfu_cause_file(errno);
        dfu_diag(DFU_STDERR, "%s: Could not create %s\n", strerror(errno), path);
        dfu_log(0, "Cannot open file %s for writing", path);
        ret = -1;
    }
    unlink(temporary.c_str());
    return ret < 0 ? DFU_RESULT_FAILED : DFU_RESULT_OK;
}

// A device found in DFU mode tells by its descriptors what it takes; a run-time interface is
// judged once it has been switched into DFU mode.
static bool refused_before_opening(const struct dfu_file *file, const char *dfuse_options)
{
    std::string reason;
    if (!(dfu_root->flags & IF_DFU_MODE) ||
        write_fits(file, dfu_root, dfuse_options != nullptr, reason))
        return false;
    dfu_refuse("%s", reason.c_str());
    return true;
}

int dfu_check_transfer(const char *path, const char *address, int raw, outCallBack log,
                       std::string &reason)
{
    logCallBack = log;
    reason.clear();
    match_iface_alt_index = 0;
    libusb_context *context = nullptr;
    if (libusb_init(&context)) {
        close_dfu(nullptr);
        return DFU_TRANSFER_UNKNOWN;
    }
    probe_vid_pid_devices(context);
    int result = DFU_TRANSFER_UNKNOWN;
    struct dfu_file file = {};
    file.name = path;
    if (dfu_root && !dfu_root->next && (dfu_root->flags & IF_DFU_MODE) && path &&
        dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) == 0) {
        const bool addressed = raw != 0 && address;
        result = write_fits(&file, dfu_root, addressed, reason) ? DFU_TRANSFER_FITS
                                                                : DFU_TRANSFER_REFUSED;
    }
    dfu_free_file(&file);
    close_dfu(context);
    return result;
}

int dfu(int argc, char **argv, outCallBack log, progressCallBack progress)
{
    dfu_failure_code = DFU_FAILURE_NONE;
    dfu_cause_clear();
    logCallBack = log;
    pbarCallBack = progress;
    setvbuf(stdout, nullptr, _IONBF, 0);
    dfu_device_lost = 0;
    dfu_bus_error = 0;
    dfu_stuck_operation = -1;
    dfu_written_clear();
    dfu_refusal_clear();

    transfer_mode mode = MODE_NONE;
    unsigned int transfer_size = 0;
    const char *dfuse_options = nullptr;
    const char *path = nullptr;
    struct dfu_file file = {};

    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, "hVvleE:d:p:c:i:a:S:t:U:D:Rs:Z:", opts, nullptr)) != -1) {
        switch (c) {
        case 'v':
            verbose++;
            break;
        case 'a': {
            long alt = whole_number(optarg);
            if (alt >= 0) {
                match_iface_alt_index = int(alt);
                match_iface_alt_name = nullptr;
            } else {
                match_iface_alt_name = optarg;
                match_iface_alt_index = -1;
            }
            break;
        }
        case 't': {
            long size = whole_number(optarg);
            transfer_size = size > 0 ? unsigned(size) : 0;
            break;
        }
        case 's':
            dfuse_options = optarg;
            break;
        case 'D':
            mode = MODE_DOWNLOAD;
            path = optarg;
            break;
        case 'U':
            mode = MODE_UPLOAD;
            path = optarg;
            break;
        default:
            dfu_diag(DFU_STDERR, "Option -%c is not used by this program\n", c);
            break;
        }
    }
    // The next call reads its own vector from the start.
    optind = 0;

    if (mode == MODE_NONE || !path) {
        close_dfu(nullptr);
        dfu_log(0, "No file given to write or to read into");
        return DFU_RESULT_FAILED;
    }

    if (mode == MODE_DOWNLOAD) {
        file.name = path;
        if (dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) < 0) {
            close_dfu(nullptr);
            std::string reason;
            if (file.suffix_damaged && dfu_check_image_file(path, 0, reason) != 0)
                dfu_refuse("%s", reason.c_str());
            else
                dfu_refuse("Не удалось прочитать файл %s", path);
            dfu_failure_code = DFU_FAILURE_REFUSED;
            return DFU_RESULT_FAILED;
        }
        // A damaged file, a faulty container or nothing to write: refused before
        // any request reaches the device.
        std::string reason;
        if (dfu_check_loaded_image(&file, dfuse_options != nullptr, 0, reason) != 0) {
            dfu_free_file(&file);
            close_dfu(nullptr);
            dfu_refuse("%s", reason.c_str());
            dfu_failure_code = DFU_FAILURE_REFUSED;
            return DFU_RESULT_FAILED;
        }
        if (image_write_refused(&file, dfuse_options)) {
            dfu_free_file(&file);
            close_dfu(nullptr);
            return DFU_RESULT_FAILED;
        }
        if (match_vendor < 0 && file.idVendor != 0xFFFF) {
            match_vendor = file.idVendor;
            dfu_log(1, "Match vendor ID from file: %04x\n", file.idVendor);
        }
        if (match_product < 0 && file.idProduct != 0xFFFF) {
            match_product = file.idProduct;
            dfu_log(1, "Match product ID from file: %04x\n", file.idProduct);
        }
    }

    int result = DFU_RESULT_FAILED;
    libusb_context *context = nullptr;
    if (libusb_init(&context)) {
        close_dfu(nullptr);
        dfu_log_internal_error(1841);
        dfu_free_file(&file);
        return DFU_RESULT_FAILED;
    }
    probe_vid_pid_devices(context);
    if (!dfu_root) {
        close_dfu(context);
        dfu_log(0, "%s", dfu_no_device_text);
    } else if (dfu_root->next) {
        close_dfu(context);
        dfu_log(0, "Подключено одновременно несколько устройств.");
        result = DFU_RESULT_SEVERAL_DEVICES;
    } else if (mode == MODE_DOWNLOAD && refused_before_opening(&file, dfuse_options)) {
        // Seen from its descriptors alone: no request has reached the device.
        close_dfu(context);
    } else if (!init_dfu_root(context)) {
        // released by init_dfu_root
    } else if (!set_transfer_size(&transfer_size)) {
        close_dfu(context);
    } else {
        if (mode == MODE_DOWNLOAD)
            result = write_image(dfu_root, int(transfer_size), &file, dfuse_options);
        else
            result = read_into_file(dfu_root, int(transfer_size), path, dfuse_options);
        if (result == DFU_RESULT_FAILED && mode == MODE_UPLOAD && dfu_confirm_lost(dfu_root)) {
            dfu_failure_code = DFU_FAILURE_LOST_DURING_READ;
            dfu_log(0, "Device left the bus while its memory was read");
        } else if (result != DFU_RESULT_OK) {
            dfu_note_protection(dfu_root);
            dfu_note_stuck_failure();
        }
        close_dfu(context);
    }
    dfu_free_file(&file);
    if (result != DFU_RESULT_OK && dfu_failure_code == DFU_FAILURE_NONE && *dfu_refusal_text())
        dfu_failure_code = DFU_FAILURE_REFUSED;
    // Any other failure that has its cause says it (dfu_cause_text).
    if (result == DFU_RESULT_FAILED && dfu_failure_code == DFU_FAILURE_NONE &&
        dfu_cause_get()->kind != DFU_CAUSE_NONE)
        dfu_failure_code = DFU_FAILURE_TRANSFER;
    return result;
}
