// The transfer in command-line form: a write of an image file or a read into one.

#include "dfu_ops.h"
#include "dfu_ops_shared.h"

#include "dfu.h"
#include "dfu_diag.h"
#include "dfu_discovery.h"
#include "dfu_load.h"
#include "dfu_select.h"
#include "dfu_verify.h"
#include "dfuse.h"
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

enum transfer_mode
{
    MODE_NONE,
    MODE_DOWNLOAD,
    MODE_UPLOAD,
};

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
    if (!text || !*text || *text == '-' || *text == '+')
        return -1;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*end || errno == ERANGE || value > INT_MAX)
        return -1;
    return value;
}

// The device's identity must fit the file's suffix, when it names one.
static bool identity_fits(const struct dfu_file *file, const struct dfu_if *dif)
{
    uint16_t fv = file->idVendor;
    uint16_t fp = file->idProduct;
    bool names_one = (fv != 0xFFFF && fv != 0) || (fp != 0xFFFF && fp != 0);
    if (!names_one)
        return true;
    if ((fv != 0xFFFF && fv != dif->vendor_id) || (fp != 0xFFFF && fp != dif->product_id)) {
        dfu_log(0, "Error: File ID %04x:%04x does not match device (%04x:%04x or %04x:%04x)", fv,
                fp, 0, 0, dif->vendor_id, dif->product_id);
        return false;
    }
    return true;
}

static int write_image(struct dfu_if *dif, int xfer_size, struct dfu_file *file,
                       const char *dfuse_options)
{
    if (!identity_fits(file, dif))
        return DFU_RESULT_FAILED;
    int ret;
    if (dfuse_options || file->bcdDFU == 0x011A) {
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

// A file beside the final one that nobody else uses; -1 when none can be made.
static int open_temporary(const char *path, std::string &temporary)
{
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
    int fd = lstat(path, &existing) == 0 ? -1 : open_temporary(path, temporary);
    if (fd < 0) {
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
        dfu_diag(DFU_STDERR, "%s: Could not finish writing %s\n", strerror(errno), path);
        ret = -1;
    }
    if (close(fd) != 0 && ret >= 0) {
        dfu_diag(DFU_STDERR, "%s: Could not finish writing %s\n", strerror(errno), path);
        ret = -1;
    }
    // link() never replaces a file that appeared meanwhile.
    if (ret >= 0 && link(temporary.c_str(), path) != 0) {
        dfu_diag(DFU_STDERR, "%s: Could not create %s\n", strerror(errno), path);
        dfu_log(0, "Cannot open file %s for writing", path);
        ret = -1;
    }
    unlink(temporary.c_str());
    return ret < 0 ? DFU_RESULT_FAILED : DFU_RESULT_OK;
}

int dfu(int argc, char **argv, outCallBack log, progressCallBack progress)
{
    dfu_failure_code = DFU_FAILURE_NONE;
    logCallBack = log;
    pbarCallBack = progress;
    setvbuf(stdout, nullptr, _IONBF, 0);
    dfu_device_lost = 0;
    dfu_bus_error = 0;
    dfu_stuck_operation = -1;
    dfu_written_clear();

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
                dfu_log(0, "%s", reason.c_str());
            else
                dfu_log(0, "Не удалось прочитать файл %s", path);
            return DFU_RESULT_FAILED;
        }
        // A damaged file, a faulty container or nothing to write: refused before
        // any request reaches the device.
        std::string reason;
        if (dfu_check_loaded_image(&file, dfuse_options != nullptr, 0, reason) != 0) {
            dfu_free_file(&file);
            close_dfu(nullptr);
            dfu_log(0, "%s", reason.c_str());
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
    } else if (!init_dfu_root(context)) {
        // released by init_dfu_root
    } else if (!set_transfer_size(&transfer_size)) {
        close_dfu(context);
    } else {
        if (mode == MODE_DOWNLOAD)
            result = write_image(dfu_root, int(transfer_size), &file, dfuse_options);
        else
            result = read_into_file(dfu_root, int(transfer_size), path, dfuse_options);
        if (result != DFU_RESULT_OK) {
            dfu_note_protection(dfu_root);
            dfu_note_stuck_failure();
        }
        close_dfu(context);
    }
    dfu_free_file(&file);
    return result;
}
