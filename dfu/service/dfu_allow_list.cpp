#include "dfu_allow_list.h"

#include "dfu_service_log.h"

#include <cctype>
#include <cstring>
#include <unistd.h>

const char *const vid_pid_file_name = "vid_pid_configuration.txt";

static struct vid_pid_pair allowed_pairs[ALLOWED_PAIRS_MAX];
static size_t allowed_count = 0;

int get_vid_pid_file_path(char *buffer, size_t buffer_size)
{
    // readlink writes no terminator, so one byte is held back for the zero stored at exe[n].
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return 0;
    exe[n] = 0;
    char *slash = strrchr(exe, '/');
    if (!slash)
        return 0;
    // The slash is kept: "/opt/app/dfu" gives 9 characters, and with the 25 of the name and the
    // terminator the buffer needs 35 bytes.
    size_t dir_length = size_t(slash - exe) + 1;
    size_t name_length = strlen(vid_pid_file_name);
    if (!buffer || dir_length + name_length + 1 > buffer_size)
        return 0;
    memcpy(buffer, exe, dir_length);
    memcpy(buffer + dir_length, vid_pid_file_name, name_length + 1);
    return 1;
}

// A hexadecimal number as "%x" reads it: blanks, a sign, an optional "0x".
static bool read_hex(const char **text, uint16_t *value)
{
    // The scan uses a local pointer; the caller's position and value change only on success.
    const char *p = *text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    // The prefix is skipped only when a hex digit follows; otherwise its "0" is read as the number
    // and the scan stops at the "x".
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2])))
        p += 2;
    if (!isxdigit(static_cast<unsigned char>(*p)))
        return false;
    uint64_t v = 0;
    while (isxdigit(static_cast<unsigned char>(*p))) {
        int c = tolower(static_cast<unsigned char>(*p));
        v = v * 16 + uint64_t(c <= '9' ? c - '0' : c - 'a' + 10);
        p++;
    }
    // Unsigned wrap-around makes "-1" come out as 0xFFFF after the cut to 16 bits; "12345" becomes
    // 0x2345.
    if (negative)
        v = 0 - v;
    *value = uint16_t(v & 0xFFFF);
    *text = p;
    return true;
}

bool parse_vid_pid_line(const char *line, uint16_t *vendor, uint16_t *product)
{
    const char *p = line;
    uint16_t v, pr;
    // The colon must directly follow the first number, while blanks after it are accepted. Text
    // behind the second number is ignored, so a line may end in a remark.
    if (!read_hex(&p, &v) || *p != ':')
        return false;
    p++;
    if (!read_hex(&p, &pr))
        return false;
    *vendor = v;
    *product = pr;
    return true;
}

size_t read_vid_pid_lines(FILE *file, struct vid_pid_pair *pairs, size_t capacity)
{
    char line[64];
    size_t count = 0;
    bool first = true;
    while (count < capacity && fgets(line, sizeof(line), file)) {
        // An editor's byte order mark would otherwise cost the file its first pair.
        const char *text = line;
        if (first && strncmp(text, "\xEF\xBB\xBF", 3) == 0)
            text += 3;
        first = false;
        uint16_t vendor, product;
        if (parse_vid_pid_line(text, &vendor, &product)) {
            pairs[count].vendor = vendor;
            pairs[count].product = product;
            count++;
        }
    }
    return count;
}

int load_allowed_vid_pid(void)
{
    char path[4096];
    if (!get_vid_pid_file_path(path, sizeof(path))) {
        dfu_log(0, "Ошибка определения пути к %s", vid_pid_file_name);
        return 0;
    }
    FILE *file = fopen(path, "r");
    if (!file) {
        dfu_log(0, "Не удалось открыть файл %s", path);
        return 0;
    }
    // Assigned only once the file is open: a failed reload leaves the previous list in force, a
    // successful one replaces it.
    allowed_count = read_vid_pid_lines(file, allowed_pairs, ALLOWED_PAIRS_MAX);
    fclose(file);
    return int(allowed_count);
}

int is_allowed_device(uint16_t vendor, uint16_t product)
{
    for (size_t i = 0; i < allowed_count; i++) {
        if (allowed_pairs[i].vendor == vendor && allowed_pairs[i].product == product)
            return 1;
    }
    return 0;
}

size_t allowed_vid_pid_count(void)
{
    return allowed_count;
}

void allowed_vid_pid_forget(void)
{
    allowed_count = 0;
}
