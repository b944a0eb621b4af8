/* Preloaded into vsftpd by the tests, so that it runs as the user who runs them, chrooted to the
 * test's folder. Two refusals of vsftpd do not fit that user:
 * - a user namespace of an ordinary user forbids setgroups() (/proc/self/setgroups says "deny"),
 *   and vsftpd gives up when it cannot drop supplementary groups before its chroot; there are
 *   none to drop in such a namespace, so an empty list is already what it asks for;
 * - an anonymous session refuses a chroot root that its user may write, and the test's own user
 *   may always write its own folder; the check is answered "not writable", the folder stays as
 *   it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

int setgroups(size_t size, const gid_t *list)
{
    int (*real)(size_t, const gid_t *) =
        (int (*)(size_t, const gid_t *))dlsym(RTLD_NEXT, "setgroups");
    int result = real ? real(size, list) : -1;
    if (result != 0 && errno == EPERM && (size == 0 || (size == 1 && list[0] == getegid())))
        return 0;
    return result;
}

int access(const char *path, int mode)
{
    int (*real)(const char *, int) = (int (*)(const char *, int))dlsym(RTLD_NEXT, "access");
    if (strcmp(path, "/") == 0 && (mode & W_OK)) {
        errno = EACCES;
        return -1;
    }
    return real ? real(path, mode) : -1;
}
