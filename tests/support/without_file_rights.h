#pragma once

// Rights that pass over a file's mode, set aside for a while, so that a test sees what an
// ordinary user sees whoever runs it.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// For as long as it lives, this thread works without the rights that pass over a folder's mode
// (root's, and a mapped root's in the tests' user namespace): a folder of mode 0500 then
// refuses a write as it refuses an ordinary user's. Nothing changes for a user without them.
class WithoutFileRights
{
public:
    WithoutFileRights()
    {
        if (::syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
        reduced[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        dropped = ::syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutFileRights()
    {
        if (dropped)
            ::syscall(SYS_capset, &header, saved);
    }
    WithoutFileRights(const WithoutFileRights &) = delete;
    WithoutFileRights &operator=(const WithoutFileRights &) = delete;

private:
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2] = {};
    bool dropped = false;
};
