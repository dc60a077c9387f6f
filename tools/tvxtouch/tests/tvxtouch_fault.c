/* Makes one call of tvxtouch fail when preloaded: TVXTOUCH_FAIL names the call
 * ("gettimeofday" or "utimensat"), TVXTOUCH_FAIL_ERRNO the errno it leaves. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

/* errno is changed only when the call is the named one. Without a code it becomes EIO. */
static int should_fail(const char *call) {
    const char *name = getenv("TVXTOUCH_FAIL");
    if (!name || strcmp(name, call) != 0)
        return 0;
    const char *code = getenv("TVXTOUCH_FAIL_ERRNO");
    errno = code ? atoi(code) : EIO;
    return 1;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
    if (should_fail("gettimeofday"))
        return -1;
    /* RTLD_NEXT looks for the symbol in the libraries after this one, which leads to the C
       library's function. A plain call by name would end up here again and never return. */
    int (*real)(struct timeval *, void *) =
        (int (*)(struct timeval *, void *))dlsym(RTLD_NEXT, "gettimeofday");
    return real(tv, tz);
}

int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags) {
    if (should_fail("utimensat"))
        return -1;
    /* Found anew on each call, in the same way as above. */
    int (*real)(int, const char *, const struct timespec *, int) =
        (int (*)(int, const char *, const struct timespec *, int))dlsym(RTLD_NEXT, "utimensat");
    return real(dirfd, path, times, flags);
}
