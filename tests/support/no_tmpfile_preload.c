/* Preloaded into a program (LD_PRELOAD) to make it run as on a file system
 * without unnamed files: every open with O_TMPFILE fails with EOPNOTSUPP,
 * as on such file systems; every other open goes through unchanged. */
#define _GNU_SOURCE
/* Both openat and openat64 are defined here, so the headers must not rename
 * one to the other as they do for 64-bit offsets on 32-bit targets. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

typedef int (*openat_fn)(int, const char*, int, ...);

static int Forward(const char* name, int dir, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    openat_fn real = (openat_fn)dlsym(RTLD_NEXT, name);
    if (real == 0) {
        errno = ENOSYS;
        return -1;
    }
    return real(dir, path, flags, mode);
}

static mode_t ModeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Forward("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Forward("openat64", dir, path, flags, mode);
}
