// The cause of a failed operation (dfu_cause.h) in Russian, with its context: the step, the
// request, and what went wrong, as the user reads it in the red line.
#include "dfu_ops.h"

#include "dfu.h"
#include "dfu_cause.h"
#include "dfuse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libusb.h>

static const char *request_name(int request)
{
    static const char *const names[] = {"DFU_DETACH",    "DFU_DNLOAD",    "DFU_UPLOAD",
                                        "DFU_GETSTATUS", "DFU_CLRSTATUS", "DFU_GETSTATE",
                                        "DFU_ABORT"};
    return request >= 0 && request < int(sizeof(names) / sizeof(names[0])) ? names[request] : "DFU";
}

static const char *command_name(int command)
{
    static const char *const names[] = {"SET_ADDRESS", "ERASE_PAGE", "MASS_ERASE",
                                        "READ_UNPROTECT"};
    return command >= 0 && command < int(sizeof(names) / sizeof(names[0])) ? names[command]
                                                                           : "DfuSe";
}

// Why a file could not be written, as the user reads it: the system's own words are English.
static const char *file_error_text(int error)
{
    switch (error) {
    case ENOENT:
        return "папка для файла не найдена (возможно, её удалил другой процесс)";
    case EEXIST:
        return "файл с таким именем уже есть";
    case EACCES:
    case EPERM:
        return "нет прав на запись в папку";
    case ENOSPC:
        return "на диске нет свободного места";
    case EDQUOT:
        return "превышена дисковая квота";
    case EROFS:
        return "файловая система доступна только для чтения";
    case EFBIG:
        return "превышен допустимый размер файла";
    case EIO:
        return "ошибка ввода-вывода диска";
    case ENOTDIR:
        return "на месте папки находится файл";
    case EISDIR:
        return "на месте файла находится папка";
    case EMFILE:
    case ENFILE:
        return "открыто слишком много файлов";
    case ENAMETOOLONG:
        return "слишком длинное имя файла";
    default:
        return nullptr;
    }
}

// What a libusb error means to the user.
static const char *usb_error_text(int error)
{
    switch (error) {
    case LIBUSB_ERROR_IO:
        return "ошибка ввода-вывода на шине USB";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "неверный параметр запроса";
    case LIBUSB_ERROR_ACCESS:
        return "нет прав доступа к устройству USB";
    case LIBUSB_ERROR_NO_DEVICE:
        return "устройство отключилось от USB";
    case LIBUSB_ERROR_NOT_FOUND:
        return "устройство или его интерфейс не найдены";
    case LIBUSB_ERROR_BUSY:
        return "интерфейс устройства занят другой программой";
    case LIBUSB_ERROR_TIMEOUT:
        return "устройство не ответило вовремя";
    case LIBUSB_ERROR_OVERFLOW:
        return "устройство передало больше данных, чем запрошено";
    case LIBUSB_ERROR_PIPE:
        return "устройство отклонило запрос";
    case LIBUSB_ERROR_INTERRUPTED:
        return "запрос прерван";
    case LIBUSB_ERROR_NO_MEM:
        return "не хватило памяти";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "запрос не поддерживается";
    default:
        return "ошибка USB";
    }
}

// What the device's error status means, and its name in the DFU specification.
static const char *status_text(int status)
{
    static const char *const texts[] = {
        "ошибки нет",
        "файл не предназначен для этого устройства",
        "файл не прошёл проверку устройства",
        "устройство не может записать память",
        "не удалось стереть память",
        "память не стёрлась",
        "не удалось запрограммировать память",
        "записанное не прошло проверку устройства",
        "адрес вне памяти устройства",
        "устройство ожидало ещё данные",
        "ПО устройства повреждено",
        "ошибка, определяемая изготовителем",
        "неожиданный сброс USB",
        "неожиданный сброс по питанию",
        "неизвестная ошибка",
        "устройство отклонило неожиданный запрос",
    };
    return status >= 0 && status < int(sizeof(texts) / sizeof(texts[0])) ? texts[status]
                                                                         : "неизвестная ошибка";
}

static const char *status_name(int status)
{
    static const char *const names[] = {
        "OK",      "errTARGET", "errFILE",    "errWRITE",      "errERASE",    "errCHECK_ERASED",
        "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE",    "errFIRMWARE", "errVENDOR",
        "errUSBR", "errPOR",    "errUNKNOWN", "errSTALLEDPKT",
    };
    return status >= 0 && status < int(sizeof(names) / sizeof(names[0])) ? names[status] : "?";
}

// Where: the step, with its address or block.
static void place_text(const struct dfu_place &where, char *text, size_t size)
{
    const char *what = nullptr;
    switch (where.step) {
    case DFU_STEP_COMMAND:
        if (where.command == SET_ADDRESS || where.command == ERASE_PAGE)
            snprintf(text, size, "команда %s по адресу 0x%08X", command_name(where.command),
                     where.address);
        else
            snprintf(text, size, "команда %s", command_name(where.command));
        return;
    case DFU_STEP_WRITE:
        what = "запись данных";
        break;
    case DFU_STEP_READ:
        what = "чтение памяти";
        break;
    case DFU_STEP_VERIFY:
        what = "проверка записи";
        break;
    case DFU_STEP_IDLE:
        what = "возврат устройства в состояние готовности (dfuIDLE)";
        break;
    case DFU_STEP_COMPLETE:
        what = "завершение передачи данных";
        break;
    case DFU_STEP_MANIFEST:
        what = "применение записанного устройством";
        break;
    case DFU_STEP_OPEN:
        what = "открытие устройства";
        break;
    case DFU_STEP_CLAIM:
        what = "захват интерфейса DFU устройства";
        break;
    case DFU_STEP_SET_ALT:
        what = "выбор альтернативной настройки интерфейса DFU";
        break;
    case DFU_STEP_PREPARE:
        what = "подготовка устройства к обмену";
        break;
    case DFU_STEP_COPY_FILE:
        what = "запись копии в файл";
        break;
    default:
        what = "обмен с устройством";
        break;
    }
    if (where.has_address)
        snprintf(text, size, "%s по адресу 0x%08X", what, where.address);
    else if (where.block >= 0)
        snprintf(text, size, "%s, блок %d", what, where.block);
    else
        snprintf(text, size, "%s", what);
}

const char *dfu_cause_text(void)
{
    static char text[512];
    const struct dfu_cause *c = dfu_cause_get();
    if (c->kind == DFU_CAUSE_NONE)
        return "";
    char where[160];
    place_text(c->where, where, sizeof(where));
    switch (c->kind) {
    case DFU_CAUSE_REQUEST:
        snprintf(text, sizeof(text), "Причина: %s: запрос %s не выполнен: %s (%s).", where,
                 request_name(c->request), usb_error_text(c->usb_error),
                 libusb_error_name(c->usb_error));
        break;
    case DFU_CAUSE_STATUS:
        snprintf(text, sizeof(text),
                 "Причина: %s: устройство сообщило об ошибке в ответ на %s: %s (%s).", where,
                 request_name(c->request), status_text(c->status), status_name(c->status));
        break;
    case DFU_CAUSE_STATE:
        snprintf(text, sizeof(text), "Причина: %s: устройство в неожиданном состоянии %s.", where,
                 dfu_state_text(c->state));
        break;
    case DFU_CAUSE_SHORT:
        if (c->done == 0)
            snprintf(text, sizeof(text), "Причина: %s: устройство не передало данных.", where);
        else
            snprintf(text, sizeof(text), "Причина: %s: устройство передало %lld байт вместо %lld.",
                     where, c->done, c->wanted);
        break;
    case DFU_CAUSE_USB_CALL:
        snprintf(text, sizeof(text), "Причина: %s: %s (%s).", where, usb_error_text(c->usb_error),
                 libusb_error_name(c->usb_error));
        break;
    case DFU_CAUSE_FILE:
        if (const char *why = file_error_text(c->sys_errno))
            snprintf(text, sizeof(text), "Причина: %s: %s.", where, why);
        else
            snprintf(text, sizeof(text), "Причина: %s: ошибка файла %d (%s).", where,
                     c->sys_errno, strerror(c->sys_errno));
        break;
    default:
        return "";
    }
    return text;
}
