#include "fw_placement.h"

#include "dfu_file.h"
#include "dfuse.h"
#include "dfuse_mem.h"
#include "fw_compat.h"
#include "image_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

std::string shown_name(const char *file_name)
{
    if (!file_name)
        return std::string();
    const char *slash = strrchr(file_name, '/');
    return slash ? slash + 1 : file_name;
}

// [start, start + size) within the flash, computed without wrapping.
int outside_flash(const std::string &file, uint64_t start, uint64_t size, long long flash_size,
                  std::string &reason)
{
    const uint64_t end = flash_size > 0 ? uint64_t(DFU_FLASH_START) + uint64_t(flash_size)
                                        : uint64_t(FLASH_AREA_END);
    if (start >= DFU_FLASH_START && start + size <= end)
        return 0;
    const uint64_t last = start + size - 1;
    reason = flash_size > 0
                 ? format("Файл %s записывается вне флеш-памяти устройства: адреса "
                          "0x%08llX-0x%08llX, память 0x%08X-0x%08llX.",
                          file.c_str(), static_cast<unsigned long long>(start),
                          static_cast<unsigned long long>(last), unsigned(DFU_FLASH_START),
                          static_cast<unsigned long long>(end - 1))
                 : format("Файл %s записывается вне флеш-памяти: адреса 0x%08llX-0x%08llX, "
                          "флеш-память начинается с адреса 0x%08X.",
                          file.c_str(), static_cast<unsigned long long>(start),
                          static_cast<unsigned long long>(last), unsigned(DFU_FLASH_START));
    return -1;
}

// Where the software of the image begins against where its information block says it goes.
int kind_misfit(const std::string &file, const struct image_info &info, uint32_t begins,
                std::string &reason)
{
    if (info.kind == IMAGE_SYSTEM && begins != DFU_FLASH_START) {
        reason = format("Файл %s содержит системное ПО: оно записывается с адреса 0x%08X, а "
                        "указан адрес 0x%08X.",
                        file.c_str(), unsigned(DFU_FLASH_START), begins);
        return -1;
    }
    if (info.kind == IMAGE_APPLICATION && begins != info.app.app_address) {
        reason = format("Файл %s содержит прикладное ПО для адреса 0x%08X, а указан адрес "
                        "0x%08X.",
                        file.c_str(), info.app.app_address, begins);
        return -1;
    }
    return 0;
}

} // namespace

int dfu_image_placement_refusal(const struct dfu_file *file, bool raw, const char *options,
                                long long flash_size, std::string &reason)
{
    reason.clear();
    const std::string name = shown_name(file->name);
    uint32_t begins = 0;
    if (raw) {
        struct dfuse_options o;
        if (dfuse_read_options(options, &o) != 0 || !o.address_present) {
            reason = format("Неверный адрес записи файла %s: \"%s\".", name.c_str(),
                            options ? options : "");
            return -1;
        }
        const int64_t size = file->total_size - file->suffix_size;
        if (size > 0 && outside_flash(name, o.address, uint64_t(size), flash_size, reason) != 0)
            return -1;
        begins = o.address;
    } else {
        std::vector<dfuse_image_element> elements;
        std::string walk;
        if (file->bcdDFU != 0x011A || dfuse_walk_container(file, elements, walk) != 0)
            return 0; // not a DfuSe file, or a damaged one: the file check speaks of it
        bool found = false;
        for (const dfuse_image_element &e : elements)
            if (e.alt == 0 && (!found || e.address < begins)) {
                begins = e.address;
                found = true;
            }
        if (!found)
            return 0;
    }
    struct image_info info = {};
    read_image_info(file->firmware, size_t(file->total_size), file->suffix_size, nullptr, 0,
                    &info);
    const int result = kind_misfit(name, info, begins, reason);
    clear_image_info(&info);
    return result;
}

int dfu_image_file_placement_refusal(const char *file_name, bool raw, const char *options,
                                     long long flash_size, std::string &reason)
{
    struct dfu_file file = {};
    file.name = file_name;
    if (!file_name || dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) < 0) {
        reason = "Не удалось прочитать файл " + std::string(file_name ? file_name : "");
        return -1;
    }
    const int result = dfu_image_placement_refusal(&file, raw, options, flash_size, reason);
    dfu_free_file(&file);
    return result;
}

int dfu_image_file_spans(const char *file_name, bool raw, uint32_t raw_address,
                         std::vector<image_span> &spans, std::string &reason)
{
    spans.clear();
    reason.clear();
    struct dfu_file file = {};
    file.name = file_name;
    if (!file_name || dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL) < 0) {
        reason = "Не удалось прочитать файл " + std::string(file_name ? file_name : "");
        return -1;
    }
    int result = 0;
    const int64_t payload = file.total_size - file.suffix_size;
    if (raw || !dfu_has_dfuse_signature(&file)) {
        // A plain file carries a vendor prefix at most; a raw image is written whole.
        const int64_t from = raw ? 0 : file.prefix_size;
        if (payload > from)
            spans.push_back({raw ? raw_address : uint32_t(DFU_FLASH_START),
                             std::vector<uint8_t>(file.firmware + from, file.firmware + payload)});
    } else {
        std::vector<dfuse_image_element> elements;
        if (dfuse_walk_container(&file, elements, reason) != 0) {
            result = -1;
        } else {
            for (const dfuse_image_element &e : elements)
                if (e.alt == 0)
                    spans.push_back({e.address, std::vector<uint8_t>(file.firmware + e.offset,
                                                                     file.firmware + e.offset +
                                                                         e.size)});
        }
    }
    dfu_free_file(&file);
    if (result != 0)
        spans.clear();
    return result;
}
