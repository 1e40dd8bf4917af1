/* Preloaded into a program (LD_PRELOAD) to make every fsync of a directory
 * fail with EIO, as a failing disk or a file system without directory sync
 * would; the fsync of any other file goes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

int fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (real == 0) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}
