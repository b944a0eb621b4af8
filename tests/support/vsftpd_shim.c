/* Preloaded into vsftpd by the tests, so that it runs as the user who runs them, chrooted to the
 * test's folder. Two refusals of vsftpd do not fit that user:
 * - a user namespace of an ordinary user forbids setgroups() (/proc/self/setgroups says "deny"),
 *   and vsftpd gives up when it cannot drop supplementary groups before its chroot; there are
 *   none to drop in such a namespace, so an empty list is already what it asks for (the same
 *   for initgroups());
 * - an anonymous session refuses a chroot root that its user may write, and the test's own user
 *   may always write its own folder; the check is answered "not writable", the folder stays as
 *   it is;
 * - the session user's home (TOVRA_VSFTPD_HOME) is the test's folder, not that user's own home,
 *   which in a namespace may be root's and out of reach. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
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

int initgroups(const char *user, gid_t group)
{
    int (*real)(const char *, gid_t) = (int (*)(const char *, gid_t))dlsym(RTLD_NEXT, "initgroups");
    int result = real ? real(user, group) : -1;
    if (result != 0 && errno == EPERM)
        return 0; /* the same refusal of setgroups() inside the C library */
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

struct passwd *getpwnam(const char *name)
{
    struct passwd *(*real)(const char *) =
        (struct passwd * (*)(const char *)) dlsym(RTLD_NEXT, "getpwnam");
    static struct passwd copy;
    struct passwd *pw = real ? real(name) : NULL;
    const char *home = getenv("TOVRA_VSFTPD_HOME");
    if (!pw || !home)
        return pw;
    copy = *pw;
    copy.pw_dir = (char *)home;
    return &copy;
}
