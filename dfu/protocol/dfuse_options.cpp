// The DfuSe options: the option text ("0x08000000:force:leave", ":16384", ...) and what it sets.
#include "dfuse.h"

#include "dfu_diag.h"
#include "dfuse_option_state.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

// These values are shared with the transfers and outlast a parse. A later text adds to them until
// public_dfuse_clear_options resets them.
uint32_t dfuse_address = 0;
int dfuse_address_present = 0;
int dfuse_length = 0;
int dfuse_force = 0;
int dfuse_leave = 0;
int dfuse_unprotect = 0;
int dfuse_mass_erase = 0;
int dfuse_will_reset = 0;

void public_dfuse_clear_options(void)
{
    dfuse_address = 0;
    dfuse_address_present = 0;
    dfuse_length = 0;
    dfuse_force = 0;
    dfuse_leave = 0;
    dfuse_unprotect = 0;
    dfuse_mass_erase = 0;
    dfuse_will_reset = 0;
}

// The result is a copy, so later parsing or clearing does not change it.
struct dfuse_options dfuse_get_options(void)
{
    struct dfuse_options o;
    o.address = dfuse_address;
    o.address_present = dfuse_address_present;
    o.length = dfuse_length;
    o.force = dfuse_force;
    o.leave = dfuse_leave;
    o.unprotect = dfuse_unprotect;
    o.mass_erase = dfuse_mass_erase;
    o.will_reset = dfuse_will_reset;
    return o;
}

int get_dfuse_length(void)
{
    return dfuse_length;
}

int get_dfuse_force(void)
{
    return dfuse_force;
}

// A number with base detection that takes up the whole text.
static bool parse_number(const std::string &text, unsigned long long max, unsigned long long *value)
{
    // strtoull accepts a sign and negates in unsigned arithmetic: "-18446744073709551615" would
    // come back as 1.
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 takes the base from the prefix: "0x4000" is 16384, while "010" is octal 8.
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (*end != 0 || errno == ERANGE || v > max)
        return false;
    *value = v;
    return true;
}

// Reads the option text into o, adding to what it holds already. -1 for an address or a
// modifier that cannot be read; the parts before a bad modifier stay read.
static int read_options(const char *options, struct dfuse_options &o, bool quiet)
{
    if (!options)
        return 0;
    const char *p = options;

    if (*p != ':') {
        const char *colon = strchr(p, ':');
        size_t len = colon ? size_t(colon - p) : strlen(p);
        unsigned long long value = 0;
        if (!parse_number(std::string(p, len), 0xFFFFFFFFull, &value)) {
            if (!quiet)
                dfu_diag(DFU_STDERR, "Invalid dfuse address: %s\n", options);
            return -1;
        }
        o.address = uint32_t(value);
        o.address_present = 1;
        p += len;
    }

    static const char *const keywords[] = {"force", "leave", "unprotect", "mass-erase",
                                           "will-reset"};
    while (*p) {
        if (*p == ':') {
            p++;
            continue;
        }
        const char *colon = strchr(p, ':');
        size_t len = colon ? size_t(colon - p) : strlen(p);
        int keyword = -1;
        for (int k = 0; k < 5 && keyword < 0; k++) {
            if (strncmp(p, keywords[k], len) == 0)
                keyword = k;
        }
        switch (keyword) {
        case 0:
            o.force++;
            break;
        case 1:
            o.leave = 1;
            break;
        case 2:
            o.unprotect = 1;
            break;
        case 3:
            o.mass_erase = 1;
            break;
        case 4:
            o.will_reset = 1;
            break;
        default: {
            unsigned long long value = 0;
            if (!parse_number(std::string(p, len), INT_MAX, &value)) {
                if (!quiet)
                    dfu_diag(DFU_STDERR, "Invalid dfuse modifier: %s\n", p);
                return -1;
            }
            o.length = int(value);
            break;
        }
        }
        // An abbreviated keyword moves on by its own length, never past its end.
        p += len;
    }
    return 0;
}

int dfuse_parse_options(const char *options)
{
    struct dfuse_options o = dfuse_get_options();
    const int result = read_options(options, o, false);
    dfuse_address = o.address;
    dfuse_address_present = o.address_present;
    dfuse_length = o.length;
    dfuse_force = o.force;
    dfuse_leave = o.leave;
    dfuse_unprotect = o.unprotect;
    dfuse_mass_erase = o.mass_erase;
    dfuse_will_reset = o.will_reset;
    return result;
}

int dfuse_read_options(const char *options, struct dfuse_options *o)
{
    *o = {};
    return read_options(options, *o, true);
}

int dfuse_image_options_refusal(const char *options, std::string &reason)
{
    reason.clear();
    struct dfuse_options o;
    if (dfuse_read_options(options, &o) != 0) {
        reason = std::string("Неверные параметры записи \"") + (options ? options : "") +
                 "\": адрес или модификатор не распознан. Файл не записан.";
        return -1;
    }
    // Read unprotect and mass erase erase the whole flash, in place of the write or before it;
    // after will-reset the write is never read back, and the next request meets a busy device.
    std::string refused;
    for (const auto &modifier : {std::make_pair(o.unprotect, "unprotect"),
                                 std::make_pair(o.mass_erase, "mass-erase"),
                                 std::make_pair(o.will_reset, "will-reset")})
        if (modifier.first)
            refused += (refused.empty() ? "" : ", ") + std::string(modifier.second);
    if (refused.empty())
        return 0;
    reason = "Недопустимые параметры записи образа: " + refused +
             ". Образ записывается только по адресу и с проверкой записи.";
    return -1;
}
