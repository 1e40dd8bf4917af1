// Internals shared by the host platform's units. Not for the TA or tests.
#ifndef HOST_HOST_INTERNAL_H_
#define HOST_HOST_INTERNAL_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "host_platform.h"

namespace gfhost {
namespace internal {

// Applies the default settings on first use when Configure was never called.
// False when no usable state directory exists.
bool EnsureConfigured();

// The state directory of the current settings (configured first).
std::string CurrentStateDir();

// The configured verified-boot block (empty: use the default block).
std::vector<uint8_t> CurrentGvbFile();

// The device secret from the settings; false when none was given. `out`
// receives 32 bytes.
bool SettingsDeviceSecret(uint8_t out[32]);

// Forgets the cached device secret (new settings).
void ResetDeviceSecretCache();

bool FaultActive(Fault fault);
Caller CurrentCaller();

// Writes `size` bytes to `dir`/`name` so that the file either keeps its old
// content or has the new one after a crash at any point: temporary file,
// fsync, rename, fsync of the directory. `mode` is the file's permission.
bool WriteFileDurably(const std::string& dir, const std::string& name, const void* data,
                      size_t size, unsigned mode);

// Reads the whole of a small file (at most max_size bytes). Returns 0, or
// kStatusNotFound when it does not exist, kStatusIo / kStatusCorrupt.
int32_t ReadSmallFile(const std::string& path, size_t max_size, std::vector<uint8_t>* out);

// The ssh rule for the state directory open on `dir_fd` (named `path` in
// messages): a directory owned by the effective uid and not writable by
// group or others. Anyone else who can write it could plant a device secret
// of their choosing, or a counter file that reopens revoked blobs. False
// with a message naming the path and the fix.
bool CheckStateDirTrust(int dir_fd, const std::string& path, std::string* error);

// Exclusive lock on the state directory's lock file, across threads and
// processes, held for the lifetime of the object. ok() false on failure.
class StateLock {
  public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace internal
}  // namespace gfhost

#endif  // HOST_HOST_INTERNAL_H_
