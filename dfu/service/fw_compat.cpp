#include "fw_compat.h"

#include "dfu_diag.h"
#include "dfu_file.h"
#include "dfuse_mem.h"
#include "dfu_service_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

askUserCallBack _askUserCallBack = nullptr;
alertMessageCallBack _alertMessage = nullptr;
// Set by ask() only after a real no, so a stop for a missing callback or an unfitting application
// leaves it at 0.
int dfu_check_declined = 0;

// The next question or warning overwrites the text, so a callback that needs it after returning
// has to copy it.
static char ask_msg[ASK_MSG_SIZE];

// Shown when the catalog has no entry for the device type.
static const char *const unknown_device_name = "неизвестный тип устройства";

static bool ask(dfu_question kind, const char *question, int alert)
{
    // Without anyone to answer, nothing is risked.
    if (!_askUserCallBack)
        return false;
    const bool yes = _askUserCallBack(question, alert, kind) != 0;
    if (!yes)
        dfu_check_declined = 1;
    return yes;
}

static bool ask_format(dfu_question kind, int alert, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static bool ask_format(dfu_question kind, int alert, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(ask_msg, sizeof(ask_msg), format, args);
    va_end(args);
    return ask(kind, ask_msg, alert);
}

static const char *name_of(const char *name)
{
    return name ? name : unknown_device_name;
}

static bool ask_text(dfu_question kind, const char *text, int alert)
{
    snprintf(ask_msg, sizeof(ask_msg), "%s", text);
    return ask(kind, ask_msg, alert);
}

// Unlike ask(), this gets no answer and leaves dfu_check_declined alone, so the caller has to stop
// the check itself.
static void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(ask_msg, sizeof(ask_msg), format, args);
    va_end(args);
    dfu_diag(DFU_STDERR, "%s\n", ask_msg);
    if (_alertMessage)
        _alertMessage(ask_msg, 1);
}

// Reads byte by byte, so the pointer needs no alignment; the element address at offset 285 has
// none. Bytes 00 00 00 08 give 0x08000000.
static uint32_t le32(const uint8_t *p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The name cut to at most limit bytes without splitting a UTF-8 sequence.
static void cut_name(char *out, size_t out_size, const char *name, size_t limit)
{
    size_t length = strlen(name);
    if (length <= limit) {
        snprintf(out, out_size, "%s", name);
        return;
    }
    size_t keep = limit;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the byte that
    // starts one. With two-byte letters and a limit of 5, name[5] is the second half of the third
    // letter, keep drops to 4 and two whole letters stay.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        keep--;
    snprintf(out, out_size, "%.*s...", int(keep), name);
}

// Returns the length the full text would have, so a result of size or more means it was cut.
// format_comparison_text works out the excess from this.
static int format_with_names(char *buffer, size_t size, const struct system_app_info *n,
                             const char *new_name, const struct system_app_info *c,
                             const char *cur_name)
{
    return snprintf(
        buffer, size,
        "<h4>Информация в устанавливаемом системном ПО:</h4>Тип устройства:&nbsp;%s<br/>"
        "Версия системного ПО: &nbsp;%d.%d.%d.%d<br/>Ревизия системного ПО: &nbsp;0x%x<br/>"
        "Время компиляции системного ПО: &nbsp;%s<br/><h4>Информация в текущем системном "
        "ПО:</h4>Тип устройства: &nbsp;%s<br/>Версия системного ПО: &nbsp;%d.%d.%d.%d<br/>"
        "Ревизия системного ПО: &nbsp;0x%x<br/> Время компиляции системного ПО: &nbsp;%s<br/>"
        "<br/><h4>Продолжить?<h4>",
        new_name, n->device_type, n->modification, n->version_major, n->version_minor, n->revision,
        n->build_time_text, cur_name, c->device_type, c->modification, c->version_major,
        c->version_minor, c->revision, c->build_time_text);
}

size_t format_comparison_text(char *buffer, size_t size, const struct system_app_info *next,
                              const struct system_app_info *current)
{
    const char *new_name = next->device_name ? next->device_name : unknown_device_name;
    const char *cur_name = current->device_name ? current->device_name : unknown_device_name;
    // Starting from the longer name's length leaves both names whole on the first pass, as long as
    // they fit the local buffers.
    size_t longest = strlen(new_name) > strlen(cur_name) ? strlen(new_name) : strlen(cur_name);

    char a[ASK_MSG_SIZE], b[ASK_MSG_SIZE];
    // The 4 bytes kept free are for the dots cut_name adds on top of the limit and for the
    // terminator.
    size_t limit = longest < sizeof(a) - 4 ? longest : sizeof(a) - 4;
    for (;;) {
        cut_name(a, sizeof(a), new_name, limit);
        cut_name(b, sizeof(b), cur_name, limit);
        int length = format_with_names(buffer, size, next, a, current, b);
        if (length >= 0 && size_t(length) < size)
            return size_t(length);
        // At limit 0 the names are down to their dots and nothing more can be shortened, so the
        // length of the cut text is returned. A size of 0 leaves no terminator to measure by.
        if (limit == 0 || length < 0)
            return size ? strlen(buffer) : 0;
        // Both names give up half of the excess, and room for their "...".
        size_t step = (size_t(length) - size + 1) / 2 + 4;
        // A text of 900 bytes for a size of 800 gives a step of 54. Two names of 300 single-byte
        // characters then take 246 plus dots, 249 each, and the text comes to 798. If only one
        // name is long, more rounds may follow; the step is at least 4, so the limit reaches 0 in
        // the end.
        limit = limit > step ? limit - step : 0;
    }
}

// Finds the image's kind as the check does: an erase image (a DfuSe container whose data is
// all 0xFF) is none, with its element's address; a file too short to hold one element's data
// is no erase image.
static int classify_image(const uint8_t *image, size_t image_size, int suffix_size,
                          const struct st_device_name *catalog, int count, struct image_info *info,
                          bool *erase, uint32_t *erase_address)
{
    *erase = false;
    // The DFU suffix holds a signature and would keep an erase image from counting as all 0xFF.
    // The value is signed because a suffix larger than the image would wrap round in size_t.
    int64_t data_end = int64_t(image_size) - suffix_size;
    int64_t position;
    // isDataFF is true for an empty range, so at least one data byte, a data_end of 294 or more,
    // is required first.
    if (image_size >= ERASE_IMAGE_DATA_OFFSET && data_end > ERASE_IMAGE_DATA_OFFSET &&
        isDataFF(image, ERASE_IMAGE_DATA_OFFSET, data_end)) {
        *erase = true;
        *erase_address = le32(image + ERASE_IMAGE_ADDRESS_OFFSET);
        return info->kind = IMAGE_NONE;
    }
    // System software is tried first, so an image with both markers counts as system software if
    // its block can be read. Only the first occurrence of each marker is tried; a system block
    // that runs past the end lets the application search go on.
    if ((position = search_magic_word(image, int64_t(image_size), system_info_magic, 8)) >= 0 &&
        get_system_app_info(&info->system, image + position, image_size - size_t(position), 1,
                            catalog, count)) {
        // The lookup needs the device_type that the read above has just set.
        find_device_name(&info->system, catalog, count);
        show_system_app_info(&info->system);
        return info->kind = IMAGE_SYSTEM;
    }
    if ((position = search_magic_word(image, int64_t(image_size), user_app_magic, 4)) >= 0 &&
        get_user_app_info(&info->app, image, image_size, size_t(position), 1)) {
        find_device_name(&info->app, catalog, count);
        show_user_app_info(&info->app);
        return info->kind = IMAGE_APPLICATION;
    }
    return info->kind = IMAGE_NONE;
}

// Reports only the first misfit, in the order type, modification, address, size. The address must
// match exactly, while the application may be smaller than the room the system software gives it.
int application_misfit(const struct system_app_info *system, const struct user_app_info *app,
                       char *message, size_t size)
{
    // The exception works in one direction: system type 32 takes application type 132, but system
    // type 132 does not take application type 32.
    bool types_fit = system->device_type == app->device_type ||
                     (system->device_type == 32 && app->device_type == 132);
    if (!types_fit)
        snprintf(message, size,
                 "Тип устройства прикладного ПО не соответствует системному ПО: (Системное ПО: "
                 "%.200s (%d), прикладное ПО: %.200s (%d))",
                 name_of(system->device_name), system->device_type, name_of(app->device_name),
                 app->device_type);
    else if (system->modification != app->modification)
        snprintf(message, size,
                 "Модификация устройства прикладного ПО не соответствует системному ПО: "
                 "(Системное ПО: %d, прикладное ПО: %d)",
                 system->modification, app->modification);
    else if (system->user_app_start != app->app_address)
        snprintf(message, size,
                 "Прикладное ПО не соответствует системному ПО: ошибка адреса (Системное ПО: %X, "
                 "прикладное ПО: %X)",
                 system->user_app_start, app->app_address);
    else if (system->user_app_length < app->app_size)
        snprintf(message, size,
                 "Прикладное ПО не соответствует системному ПО: ошибка размера прикладного ПО "
                 "(Системное ПО: %X, прикладное ПО: %X)",
                 system->user_app_length, app->app_size);
    else
        return 0;
    return 1;
}

// Overwrites info without freeing it, so names from an earlier read have to be released with
// clear_image_info first.
void read_image_info(const uint8_t *image, size_t image_size, int suffix_size,
                     const struct st_device_name *catalog, int count, struct image_info *info)
{
    // Both results are dropped here, so the caller sees an erase image as IMAGE_NONE.
    bool erase = false;
    uint32_t address = 0;
    *info = {};
    classify_image(image, image_size, suffix_size, catalog, count, info, &erase, &address);
}

int read_image_file_info(const char *image_path, const struct st_device_name *catalog, int count,
                         struct image_info *info)
{
    *info = {};
    struct dfu_file file = {};
    file.name = image_path;
    if (!image_path || dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) < 0)
        return -1;
    read_image_info(file.firmware, size_t(file.total_size), file.suffix_size, catalog, count, info);
    // The names in info are copies made from the catalog, so they outlive the file buffer.
    dfu_free_file(&file);
    return 0;
}

void clear_image_info(struct image_info *info)
{
    clear_app_info_data(nullptr, &info->system, &info->app);
}

int check_image_against_device(const uint8_t *image, size_t image_size, int suffix_size,
                               const uint8_t *read_back, size_t read_size,
                               const struct st_device_name *catalog, int count)
{
    struct system_app_info current = {};
    struct system_app_info next = {};
    struct user_app_info app = {};
    int result = 0;
    image_kind kind = IMAGE_NONE;
    bool device_info = false;
    int area;
    dfu_check_declined = 0;

    // The image.
    bool erase = false;
    uint32_t erase_address = 0;
    int64_t position;
    struct image_info image_block = {};
    kind = image_kind(classify_image(image, image_size, suffix_size, catalog, count, &image_block,
                                     &erase, &erase_address));
    next = image_block.system;
    app = image_block.app;
    if (erase) {
        const bool system = erase_address == DFU_FLASH_START;
        if (!ask_text(system ? DFU_QUESTION_ERASE_SYSTEM : DFU_QUESTION_ERASE_APPLICATION,
                      system ? "Вы стираете системное ПО, продолжить?"
                             : "Вы стираете прикладное ПО, продолжить?",
                      1))
            goto out;
    } else if (kind == IMAGE_NONE &&
               !ask_text(DFU_QUESTION_IMAGE_WITHOUT_INFO,
                         "В файле отсутствует информация об устройстве, продолжить?", 0)) {
        goto out;
    }

    // The device.
    dfu_diag(DFU_STDERR, "stored file\n");
    area = system_area_state(read_back, int64_t(read_size));
    if (area == SYSTEM_AREA_BLANK) {
        if (!ask_text(DFU_QUESTION_DEVICE_BLANK,
                      "В текущем устройстве отсутствует системное ПО, информация об устройстве "
                      "недоступна, продолжить?",
                      0))
            goto out;
    } else if (area == SYSTEM_AREA_INCOMPLETE) {
        // Whatever information block may stand further on belongs to a broken-off write.
        if (!ask_text(DFU_QUESTION_DEVICE_INCOMPLETE,
                      "В текущем устройстве системное ПО отсутствует или записано не полностью "
                      "(начало образа не записано), информация об устройстве недоступна, "
                      "продолжить?",
                      0))
            goto out;
    } else if ((position =
                    search_magic_word(read_back, int64_t(read_size), system_info_magic, 8)) >= 0 &&
               get_system_app_info(&current, read_back + position, read_size - size_t(position), 1,
                                   catalog, count)) {
        find_device_name(&current, catalog, count);
        show_system_app_info(&current);
        device_info = true;
    } else if (!ask_text(DFU_QUESTION_DEVICE_WITHOUT_INFO,
                         "Недоступна информация об устройстве в текущем системном ПО, продолжить?",
                         0)) {
        goto out;
    }

    dfu_diag(DFU_STDERR, "show dialogs\n");
    if (kind == IMAGE_SYSTEM && device_info) {
        dfu_diag(DFU_STDERR, "SYSTEM_APP\n");
        format_comparison_text(ask_msg, sizeof(ask_msg), &next, &current);
        if (!ask(DFU_QUESTION_COMPARISON, ask_msg, 0))
            goto out;

        dfu_diag(DFU_STDERR, "sw_ver\n");
        if (current.device_type != next.device_type &&
            !ask_format(DFU_QUESTION_OTHER_TYPE, 1,
                        "Несоответствие типа устройства (в системном ПО: %.200s, %d; в "
                        "устройстве: %.200s, %d), продолжить?",
                        name_of(next.device_name), next.device_type, name_of(current.device_name),
                        current.device_type))
            goto out;
        if (current.modification != next.modification &&
            !ask_format(DFU_QUESTION_OTHER_MODIFICATION, 1,
                        "Несоответствие модификации устройства (в системном ПО: %d, в "
                        "устройстве: %d), продолжить?",
                        next.modification, current.modification))
            goto out;
        if (next.version_number < current.version_number &&
            !ask_text(DFU_QUESTION_DOWNGRADE,
                      "Вы пытаетесь установить системное ПО более ранней версии, продолжить?", 1))
            goto out;
    }
    if (kind == IMAGE_APPLICATION && device_info) {
        dfu_diag(DFU_STDERR, "USER_APP\n");
        char message[ASK_MSG_SIZE];
        if (application_misfit(&current, &app, message, sizeof(message))) {
            warn("%s", message);
            goto out;
        }
    }
    dfu_diag(DFU_STDERR, "tag\n");
    result = 1;
out:
    clear_app_info_data(&current, &next, &app);
    return result;
}

int check_firmware_compatibility(const char *image_path, const uint8_t *read_back, size_t read_size,
                                 const struct st_device_name *catalog, int count)
{
    struct dfu_file file = {};
    file.name = image_path;
    if (!image_path || dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) < 0) {
        dfu_log(0, "Не удалось прочитать файл %s", image_path ? image_path : "");
        return 0;
    }
    int result = check_image_against_device(file.firmware, size_t(file.total_size),
                                            file.suffix_size, read_back, read_size, catalog, count);
    dfu_free_file(&file);
    return result;
}
