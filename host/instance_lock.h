// One TA instance per state directory.
//
// A state directory is one device: its device secret and monotonic counter
// back every key blob made under it, and the TA instance that runs on it
// keeps derived device keys, per-boot use counts and rate limits in memory.
// Two instances on one directory would disagree (a delete-all in one leaves
// the other sealing blobs under a revoked counter), so every process that
// runs a TA on a directory holds its instance lock for the whole life of
// that instance.
//
// Contract:
//  - The lock is flock(LOCK_EX) on the file instance.lock in the directory,
//    a state file (this user's, mode 0600) that nobody else can open, so
//    another user who may read the directory cannot take its lock. It is
//    made on first use; a read-only directory where it was never made is
//    locked on the directory itself. The kernel releases the lock when the
//    holder exits or is killed, so it is never left stuck.
//  - The holder writes a holder record, the file "instance" in the
//    directory: "pid N", "role R" and, for a daemon, "socket PATH" lines
//    (blank lines are skipped). It is written in place and not synced: it
//    only means something while its holder lives, and readers believe it
//    only when its pid is the lock's holder. A read-only directory gets no
//    record; its holder is then known only as held.
//  - While the lock is held, this process's platform services may keep
//    what they read from the directory's state files (the counter): no
//    other process runs a TA there, so a kept value stays exact.
//  - FindInstanceHolder never takes the lock in a way that keeps a holder
//    out: it probes with a shared non-blocking lock for an instant, and
//    Acquire retries for a moment to let such probes pass.
#ifndef HOST_INSTANCE_LOCK_H_
#define HOST_INSTANCE_LOCK_H_

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace gfhost {

// What the holder runs: "raw" (kmctl raw), "serve" (the socket daemon) or
// "cli" (a command for people, with the TA in its own process) or "client"
// (another program, running the TA in its process through the client
// library).
enum class InstanceRole { kRaw, kServe, kCli, kClient };
const char* InstanceRoleName(InstanceRole role);

struct InstanceHolder {
    pid_t pid = 0;       // 0: held, but the holder wrote no record (yet)
    std::string role;    // "raw", "serve", "cli", "client"; empty when unknown
    std::string socket;  // a daemon's absolute socket path; empty otherwise
};

class InstanceLock {
  public:
    // Takes the instance lock of `state_dir` (an existing directory) for
    // `role` and writes the holder record. When another instance holds it,
    // waits up to wait_ms milliseconds (0: fail at once), then returns
    // nullptr with a message in *error naming the directory, the holder
    // (pid, role, socket) and what to do; *busy (when given) then says
    // whether another instance holding it was the reason.
    static std::unique_ptr<InstanceLock> Acquire(const std::string& state_dir, InstanceRole role,
                                                 int wait_ms, std::string* error,
                                                 bool* busy = nullptr);
    ~InstanceLock();  // releases the lock; the stale record stays, harmless
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Records where the daemon holding the lock listens (made absolute), so
    // that commands on this directory reach it. False with *error when the
    // record cannot be written (a read-only directory) or the path has a
    // line break.
    bool RecordSocket(const std::string& socket_path, std::string* error);

    const std::string& state_dir() const { return state_dir_; }

  private:
    InstanceLock(int fd, int lock_fd, std::string state_dir, InstanceRole role);
    bool WriteRecord(std::string* error);

    int fd_ = -1;       // the state directory
    int lock_fd_ = -1;  // what the lock is held on
    std::string state_dir_;
    InstanceRole role_;
    std::string socket_;
    uint64_t token_ = 0;  // this hold, for the state-file caches (0: none)
};

// Whether a live instance holds the lock of `state_dir` now; fills *holder
// (with what its record says, when the record is its own). False when the
// directory is free, cannot be opened, or is not the user's own (see
// CheckStateDirTrust: its record is not believed).
bool FindInstanceHolder(const std::string& state_dir, InstanceHolder* holder);

// The socket of a daemon that holds `state_dir` now, empty when none does.
std::string FindServingDaemon(const std::string& state_dir);

// The refusal text for a directory held by `holder`, as Acquire gives it.
std::string HeldMessage(const std::string& state_dir, const InstanceHolder& holder);

}  // namespace gfhost

#endif  // HOST_INSTANCE_LOCK_H_
