// Internals shared by the host platform's units. Not for the TA or tests.
#ifndef HOST_HOST_INTERNAL_H_
#define HOST_HOST_INTERNAL_H_

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host_platform.h"

namespace gfhost {
namespace internal {

// Applies the default settings on first use when Configure was never called.
// False when no usable state directory exists.
bool EnsureConfigured();

// Whether settings were applied (Configure, or a first use).
bool AlreadyConfigured();

// XORs the TPM's generator into buf when the configured state directory's
// device is on a TPM; otherwise, or when the TPM cannot be reached, leaves
// buf as it is (the kernel's bytes are enough by themselves, and a TPM that
// is gone is reported where the device needs it).
void MixTpmRandom(uint8_t* buf, size_t length);

// The state directory of the current settings (configured first).
std::string CurrentStateDir();

// The configured verified-boot block (empty: use the default block).
std::vector<uint8_t> CurrentGvbFile();

// The device secret from the settings; false when none was given. `out`
// receives 32 bytes.
bool SettingsDeviceSecret(uint8_t out[32]);

// Forgets the cached device secret (new settings).
void ResetDeviceSecretCache();

// Whether the service `fault` names fails this call; a scheduled failure
// is used up by asking, so each call asks once.
bool FaultActive(Fault fault);
Caller CurrentCaller();

// Reads the whole of a small file outside the state directory (at most
// max_size bytes); a FIFO or device is refused at once, never waited on.
// Returns 0, or kStatusNotFound when it does not exist, kStatusIo /
// kStatusCorrupt.
int32_t ReadSmallFile(const std::string& path, size_t max_size, std::vector<uint8_t>* out);

// The ssh rule for the state directory open on `dir_fd` (named `path` in
// messages): a directory owned by the effective uid and not writable by
// group or others. Anyone else who can write it could plant a device secret
// of their choosing, or a counter file that reopens revoked blobs. False
// with a message naming the path and the fix.
bool CheckStateDirTrust(int dir_fd, const std::string& path, std::string* error);

// OpenSSH's StrictModes for the parents of the state directory `path`: each
// directory above it (after symbolic links are resolved) belongs to the
// effective uid or root and is not writable by group or others, unless it
// is root's and sticky (/tmp): anyone else who could write one could move
// the state directory aside and put one of their own in its place. False
// with a message naming the parent and the fix.
bool CheckStateDirParents(const std::string& path, std::string* error);

// Whether a state file's status (from fstat or lstat) is acceptable: a
// regular file of the effective uid, mode 0600 or stricter. False with a
// message naming the path and the fix.
bool StateFileAcceptable(const struct stat& st, const std::string& path, std::string* error);

// Checks every device secret and counter file in the state directory open
// on `dir_fd` (named `dir` in messages) without opening them, so that a
// misplaced file is reported before any command runs. The checks on each
// open remain the ones that count.
bool CheckStateFiles(int dir_fd, const std::string& dir, std::string* error);

// The state directory, opened and checked, and its lock file flock()ed, for
// the lifetime of the object: across threads and processes that share the
// directory, one at a time reads or replaces its files. Every state file is
// reached through dir_fd(), never through a path checked earlier. ok() is
// false (and the reason recorded for TakeStateError) when the directory
// fails its checks or cannot be locked. A read-only directory without a lock
// file is used unlocked: nothing here can write it.
class StateLock {
  public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool ok() const { return ok_; }
    int dir_fd() const { return dir_fd_; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    int dir_fd_ = -1;
    int lock_fd_ = -1;
    bool ok_ = false;
};

// Reads the state file `name` (at most max_size bytes). It must be a
// regular file of the effective uid, mode 0600 or stricter; anything else
// is refused without waiting on it (a FIFO, a link) and the reason
// recorded. Returns 0, kStatusNotFound when it does not exist, kStatusIo
// (refused, unreadable) or kStatusCorrupt (larger than max_size).
int32_t ReadStateFile(const StateLock& state, const std::string& name, size_t max_size,
                      std::vector<uint8_t>* out);

// Replaces the state file `name` with `size` bytes, mode 0600, so that it
// keeps either its old or its new content after a crash at any point: a
// leftover temporary file is removed, a new one created exclusively (never
// through a link), written and synced, renamed over the old file (only ever
// over a regular file) and the directory synced. 0, or kStatusIo with the
// reason recorded (a read-only directory says so). Once the rename is done
// the new content is in effect: a failing directory sync then returns 0
// with a warning recorded (TakeStateWarning), not a failure.
int32_t WriteStateFile(const StateLock& state, const std::string& name, const void* data,
                       size_t size);

// Records why a state file was refused, for TakeStateError.
void RecordStateError(const std::string& message);
// Records what went wrong with a change that still took effect, for
// TakeStateWarning.
void RecordStateWarning(const std::string& message);

// The state directories whose instance lock this process holds
// (InstanceLock), by device and inode. While it holds one, no other process
// runs a TA on that directory, so a state file this process read or wrote
// there keeps that content until this process writes it again: caches of
// state files are kept only within one hold. NoteInstanceHeld returns the
// new hold's token (never 0); a hold ends with NoteInstanceReleased, and a
// later hold of the same directory has another token. HeldInstanceToken is
// the token of the live hold on (dev, ino), 0 when there is none.
uint64_t NoteInstanceHeld(dev_t dev, ino_t ino);
void NoteInstanceReleased(uint64_t token);
uint64_t HeldInstanceToken(dev_t dev, ino_t ino);

// Makes this process undumpable (no core file, no same-uid ptrace): it
// holds the device secret. Idempotent.
void KeepOutOfDumps();

}  // namespace internal
}  // namespace gfhost

#endif  // HOST_HOST_INTERNAL_H_
