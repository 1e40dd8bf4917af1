// A private state directory for a fuzz target's TA instance, made once and
// removed (with the counter and secret files in it) when the process exits
// normally. A crashing run leaves it behind for inspection.
#ifndef FUZZ_FUZZ_STATE_DIR_H_
#define FUZZ_FUZZ_STATE_DIR_H_

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace fuzz_support {

inline std::string& StateDirPath() {
    static std::string path;
    return path;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// Makes the directory (prefix plus a unique suffix) in /dev/shm where it
// can, else in /tmp; aborts when it cannot. On tmpfs the durable writes of
// the counter (fsync, rename) cost no disk I/O: on a disk they took almost
// half of each command-path execution, every delete-all being one.
inline std::string MakeStateDir(const char* prefix) {
    std::string tmpl = std::string("/dev/shm/") + prefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
        tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr) abort();
    }
    StateDirPath() = tmpl;
    atexit([] { nftw(StateDirPath().c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS); });
    return tmpl;
}

}  // namespace fuzz_support

#endif  // FUZZ_FUZZ_STATE_DIR_H_
