// The Linux implementation of the platform services: configuration and test
// controls that a real enclave platform would not expose to the TA. Only host
// code and tests include this header; the TA sees platform/gf_platform.h.
#ifndef HOST_HOST_PLATFORM_H_
#define HOST_HOST_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace gfhost {

// Non-zero statuses of the host's platform services (besides
// GF_ERR_COUNTER_EXISTS).
constexpr int32_t kStatusBadArgument = 0x4001;  // null pointer, value out of range
constexpr int32_t kStatusNotFound = 0x4002;     // counter does not exist
constexpr int32_t kStatusCorrupt = 0x4003;      // a state file fails its checks
constexpr int32_t kStatusIo = 0x4004;           // the state directory cannot be used
constexpr int32_t kStatusOverflow = 0x4005;     // counter at its maximum
constexpr int32_t kStatusNotTa = 0x4006;        // caller of the invocation is not a TA
constexpr int32_t kStatusInjected = 0x40FF;     // a failure injected by a test

// Settings of the host platform. Apply before the first TA invocation; the
// defaults apply on first use when Configure is never called.
//
// The state directory holds:
//   device_secret   32 random bytes, mode 0600 (absent when the secret comes
//                   from device_secret_hex); a file of another size is an
//                   error, never replaced: the file back end
//   device_secret.pass  the same 32 bytes wrapped under a passphrase (the
//                   passphrase back end; passphrase_device.cpp has the format)
//   device_secret.tpm   the same 32 bytes sealed by a TPM 2.0, and the TPM
//                   NV counter that replaces the counter file (the TPM back
//                   end; tpm_record.cpp has the format)
//                   At most one of the three exists.
//   counter-<xx>    monotonic counter <xx> (id in two hex digits), 20 bytes:
//                   "GFMC", id, 3 zero bytes, u32 LE value, the first 8 bytes
//                   of SHA-256 over bytes 0..11; mode 0600
//   *.tmp           a replacement being written (left over after a crash;
//                   removed before the next one is created)
//   lock            flock()ed while a file is read or replaced, so processes
//                   sharing the directory take turns
//   instance        the holder record of the instance lock (instance_lock.h)
// The directory must belong to the effective uid and not be writable by
// group or others, and its files must be regular files of that uid, mode
// 0600; anything else is refused (see TakeStateError).
struct Settings {
    // Directory for the device secret and the monotonic counters; created
    // 0700 when missing. Empty: the default under $XDG_STATE_HOME (or
    // ~/.local/state)/orvik-keymaster.
    std::string state_dir;
    // File holding the verified-boot block (exactly 2052 bytes: the boot
    // state word, then 2048 bytes); empty: the built-in default block (boot
    // state unlocked, 0x4F524745, followed by zeros).
    std::string gvb_file;
    // Hex of a 32-byte device secret; empty: the secret kept in the state
    // directory (made with RAND_bytes on first use).
    std::string device_secret_hex;
};
// Returns false with a message in *error when the settings cannot be used.
bool Configure(const Settings& settings, std::string* error);
// The state directory in use (after Configure).
std::string StateDir();
// The state directory used when the settings name none:
// $XDG_STATE_HOME/orvik-keymaster, else ~/.local/state/orvik-keymaster;
// empty when neither variable holds an absolute path.
std::string DefaultStateDir();

// The value of an environment variable; empty when it is unset or empty,
// and always in a set-user-id or set-group-id program (secure_getenv): its
// caller must not choose the paths and peers such a program uses. Every
// host setting taken from the environment is read through this.
std::string Environment(const char* name);

// Why the state directory or one of its files was last refused or could not
// be written (the path and the fix), cleared by the call; empty when nothing
// was refused since the last call. The TA only sees a failing platform
// service, so the host shows this in place of an unspecified TA failure.
std::string TakeStateError();
// What went wrong with a state-directory change that still took effect
// (a replaced file whose directory did not sync, so that it may not survive
// a crash), cleared by the call; empty when nothing did.
std::string TakeStateWarning();

// Where a state directory keeps its device secret (and, for kTpm, its
// monotonic counter). kNone: no device yet; the first use makes a file one.
enum class Backend : uint32_t { kNone = 0, kFile, kPassphrase, kTpm };
// "none", "file", "passphrase" or "tpm".
const char* BackendName(Backend backend);
// Whether this build has the TPM back end (tpm2-tss was found at build time).
bool TpmSupported();
// The TCTI used when neither the settings nor the device name one.
constexpr char kDefaultTcti[] = "device:/dev/tpmrm0";

// How the host reaches a device secret that is sealed or wrapped. Kept
// across Configure; applies from the next time the secret is needed.
struct DeviceAccess {
    // The TPM, in tpm2-tss's TCTI form (NAME or NAME:CONFIG, NAME one of
    // device, swtpm, mssim, tabrmd...); empty: the one the device recorded
    // when it was made.
    std::string tcti;
    // Supplies the passphrase of a passphrase device: true with it in *out,
    // false with the reason in *error. Must not throw. Empty: a prompt on
    // the controlling terminal, else systemd-ask-password when running
    // under systemd. Asked once per process, when the secret is first
    // needed.
    std::function<bool(std::string* out, std::string* error)> passphrase;
};
void SetDeviceAccess(const DeviceAccess& access);

// The back end of the configured state directory's device, with a line of
// detail for people (for kTpm the TCTI and NV index). Reads no secret.
// False with *error when the directory cannot be read or holds two records.
bool DescribeDevice(Backend* backend, std::string* detail, std::string* error);

// The TPM PCRs a TPM device's secret may be bound to: one bank and a set of
// PCRs 0 to 23 in it. Empty (mask 0): not bound.
struct PcrSelection {
    uint16_t bank = 0;  // TPM_ALG_ID: sha1, sha256, sha384 or sha512
    uint32_t mask = 0;  // bit n: PCR n
    bool empty() const { return mask == 0; }
};
// Parses "BANK:N,N,..." (sha256:0,2,4,7), or "none" for an empty selection;
// false with *error saying what is wrong and the form.
bool ParsePcrSelection(const std::string& text, PcrSelection* out, std::string* error);
// "sha256:0,2,4,7", or "none".
std::string PcrSelectionText(const PcrSelection& selection);

// How a TPM device's secret is sealed. Unbound (the default): the TPM
// unseals it for whoever may use the TPM and holds the record. Bound to
// `pcrs`: only while those PCRs hold the values they had when it was
// sealed (a changed boot chain locks the device), or, to re-seal it after
// such a change, under `recovery` (a passphrase the TPM itself checks, with
// its dictionary-attack protection). A binding always has a recovery
// passphrase: without one a firmware or kernel update would lose every key.
struct TpmSealing {
    PcrSelection pcrs;
    std::string recovery;  // the recovery passphrase; wiped by its owner
};

// The commands that change a device's back end or passphrase. The caller
// holds the state directory's instance lock (instance_lock.h) for
// CreateDevice, MoveDeviceToTpm and ResealDevice, so that no TA runs on it
// meanwhile.
//
// CreateDevice makes a new device on `backend` (kFile, kPassphrase with
// `passphrase`, kTpm on the DeviceAccess TCTI or kDefaultTcti, sealed as
// `sealing` says) in a state directory that holds none.
bool CreateDevice(Backend backend, const std::string& passphrase, const TpmSealing& sealing,
                  std::string* error);
// Seals the device's existing secret (file or passphrase device) by the
// TPM as `sealing` says and moves its counter value to a new TPM NV
// counter: every key blob made on it keeps opening and delete-all's
// revocations stay revoked. The old record is removed only after the new
// one is durable; run again after an interruption, it finishes the move.
bool MoveDeviceToTpm(const TpmSealing& sealing, std::string* error);
// The PCRs a TPM device is bound to (empty when unbound); false with
// *error when the directory holds no TPM device.
bool TpmDeviceBinding(PcrSelection* pcrs, std::string* error);
// Seals a TPM device's secret again, as `sealing` says, to the PCR values
// of now; the NV counter and every key blob stay as they are. The secret
// is unsealed under the recovery passphrase when the device is bound (so
// this works after the PCRs changed), else as usual; sealing.recovery is
// then the device's recovery passphrase, kept for the new seal. The record
// is replaced by one durable rename.
bool ResealDevice(const TpmSealing& sealing, std::string* error);
// Wraps the secret of a passphrase device under `new_passphrase` (the
// current one from DeviceAccess), replacing the record atomically.
bool ChangePassphrase(const std::string& new_passphrase, std::string* error);

// A new passphrase typed twice on the controlling terminal (`what` names
// the device in the prompt); false with *error when there is no terminal,
// the two differ, or it is empty.
bool AskNewPassphrase(const std::string& what, std::string* out, std::string* error);
// A passphrase typed once on the controlling terminal; false with *error
// when there is no terminal or nothing was typed.
bool AskPassphraseOnTerminal(const std::string& what, std::string* out, std::string* error);

// Caller identity of the invocations that follow.
enum class Caller : uint32_t {
    kNormalWorld = 0,          // not a TA
    kGatekeeper = 1,           // Gatekeeper identifier, same signer as this TA
    kGatekeeperOtherSigner = 2,  // Gatekeeper identifier, another signer key
    kOtherTa = 3,              // another identifier, same signer key
};
void SetCaller(Caller caller);
// The normal-world client of the invocations that follow, as the host
// knows it (a daemon's peer uid), or -1 (the default) when the host does not
// tell clients apart (a TA in its client's own process). gf_get_caller_info
// reports it in the caller's identifier, "00000000-0000-0000-8000-" and the
// uid in 12 hex digits, so that the TA can keep its tables' shares per
// client.
void SetClientIdentity(int64_t uid);

// Platform clock: CLOCK_BOOTTIME in ms plus an offset that tests advance.
// The clock never goes back: a step that would carry it past 2^64 - 1 ms
// (a wrap, which would revive expired auth tokens) is refused, false.
bool AdvanceClockMs(uint64_t ms);
uint64_t ClockMs();

// Failure injection: while set, the service fails with a non-zero status
// (kGvbWrongSize returns a block of the wrong size instead; kDirectorySync
// fails the sync of the state directory after a state file was renamed
// into place, which then took effect but may not be durable).
enum class Fault : uint32_t {
    kCounterCreate,
    kCounterRead,
    kCounterIncrement,
    kDeriveKey,
    kTimestamp,
    kGvbWrongSize,
    kGettid,
    kCallerInfo,
    kTaPublicKey,
    kCallerPublicKey,
    kEntropy,
    kDirectorySync,
};
constexpr uint32_t kFaultKinds = 12;
void SetFault(Fault fault, bool on);
// Schedules failures of one service: the next `after` calls succeed, then
// `times` calls fail (kFaultForever: every call until cleared; 0 clears the
// schedule). A fault set with SetFault fails every call regardless.
constexpr uint32_t kFaultForever = 0xFFFFFFFF;
void ScheduleFault(Fault fault, uint32_t after, uint32_t times);
// Clears every fault, set or scheduled.
void ClearFaults();

// Receives each gf_print line (without a trailing newline) instead of
// standard error while set; nullptr restores standard error.
void SetPrintSink(std::function<void(const std::string&)> sink);

// Address table for InvokeParams slots: a 64-bit host cannot store pointers
// in the record's 32-bit address fields. Map returns a non-zero 32-bit
// address for the buffer; gf_resolve_address resolves it for at most `size`
// bytes. UnmapAll forgets every mapping (after each invocation).
//
// A buffer mapped with zero_on_touch may hold stale bytes: each resolution
// first zeroes whatever part of [0, offset + length) no earlier resolution
// covered, so the TA only ever sees zeroes or its own writes there, and
// only the bytes it could reach are zeroed. TouchedSize reports that
// prefix's length (0 for an unknown address or a buffer mapped without it).
uint32_t MapBuffer(void* data, uint64_t size, bool zero_on_touch = false);
uint64_t TouchedSize(uint32_t address);
void UnmapAll();

}  // namespace gfhost

#endif  // HOST_HOST_PLATFORM_H_
