// gf_derive_key: per-kind keys derived from the device secret, and the
// device's back ends.
//
// The device secret is 32 random bytes made once per device. The state
// directory keeps it in one of three records (device_store.h): in the clear
// ("device_secret", mode 0600: the file back end, which a directory without
// any record gets on first use), wrapped under a passphrase, or sealed by a
// TPM. The settings may supply it instead. It is loaded once per
// configuration (a TPM unseals it, a passphrase is asked for, once), never
// logged or printed, and every copy in memory is wiped before release.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "device_store.h"
#include "gf_identities.h"
#include "gf_platform.h"
#include "host_internal.h"

namespace gfhost {
namespace {

// Domain label of the derivation; changing it changes every derived key.
constexpr char kDeriveLabel[] = "orvik-keymaster derived key";
constexpr size_t kMaxRecord = 4096;
constexpr Backend kBackends[] = {Backend::kFile, Backend::kPassphrase, Backend::kTpm};

std::mutex g_mutex;  // guards everything below
// Stays false after a failed load, so the next call tries again instead of using whatever g_secret
// holds.
bool g_loaded = false;
uint8_t g_secret[internal::kDeviceSecretSize];
bool g_is_tpm = false;
internal::TpmRecord g_tpm_record;  // when g_is_tpm: authenticated

// Taken inside g_mutex (a load asks for the passphrase and the TCTI), never
// around it.
std::mutex g_access_mutex;
DeviceAccess g_access;

struct WipeAtExit {
    ~WipeAtExit() { OPENSSL_cleanse(g_secret, sizeof(g_secret)); }
} g_wipe_at_exit;

std::string PathOf(const internal::StateLock& state, Backend backend) {
    return state.dir() + "/" + internal::RecordName(backend);
}

std::string MoveHint(const internal::StateLock& state) {
    return "finish it with kmctl --state " + state.dir() + " move-to-tpm";
}

// FindBackend has just seen this record, so a plain not-found status would mislead: it would read
// as a directory without a device. It becomes kStatusIo with a reason.
int32_t ReadRecord(const internal::StateLock& state, Backend backend, std::vector<uint8_t>* out) {
    const int32_t rc = internal::ReadStateFile(state, internal::RecordName(backend), kMaxRecord, out);
    if (rc == kStatusNotFound) {
        internal::RecordStateError(PathOf(state, backend) + " vanished while it was read");
        return kStatusIo;
    }
    if (rc == kStatusCorrupt) {
        internal::RecordStateError(PathOf(state, backend) + " is too large for a device record; "
                                   "it is kept as it is");
    }
    return rc;
}

int32_t ReadFileSecret(const internal::StateLock& state, uint8_t out[32]) {
    std::vector<uint8_t> bytes;
    // With the read limited to 32 bytes, a longer file fails in ReadStateFile and a shorter one,
    // say 31 bytes, at the size test below. In both cases `out` is left alone.
    int32_t rc = internal::ReadStateFile(state, internal::kFileRecord, internal::kDeviceSecretSize,
                                         &bytes);
    if (rc != 0) return rc;
    rc = bytes.size() == internal::kDeviceSecretSize ? 0 : kStatusCorrupt;
    if (rc == 0) memcpy(out, bytes.data(), internal::kDeviceSecretSize);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (rc != 0) {
        internal::RecordStateError(PathOf(state, Backend::kFile) +
                                   " is not a 32-byte device secret; it is kept as it is");
    }
    return rc;
}

int32_t UnwrapRecord(const std::string& dir, const std::vector<uint8_t>& record, uint8_t out[32]) {
    std::string passphrase, error;
    const std::string path = dir + "/" + internal::kPassphraseRecord;
    bool ok = internal::AskPassphrase("Passphrase of the keymaster device in " + dir + ": ",
                                      &passphrase, &error) &&
              internal::UnwrapWithPassphrase(record, passphrase, path, out, &error);
    internal::WipeString(&passphrase);
    if (!ok) internal::RecordStateError(error);
    return ok ? 0 : kStatusIo;
}

// The MAC is checked last because its key comes from the secret being unsealed. Parsing fills
// *record before that check, so the caller may use it only when the result is 0.
int32_t UnsealRecord(const std::string& dir, const std::vector<uint8_t>& bytes, uint8_t out[32],
                     internal::TpmRecord* record) {
    const std::string path = dir + "/" + internal::kTpmRecord;
    std::string error;
    if (!internal::ParseTpmRecord(bytes, record)) {
        internal::RecordStateError(path + " is not a TPM device record; it is kept as it is");
        return kStatusCorrupt;
    }
    bool pcrs_changed = false;
    // With a null recovery argument an ordinary load opens a bound record through its PCR branch
    // and never asks for the recovery passphrase.
    if (!internal::TpmUnseal(internal::TctiFor(*record), *record, nullptr, out, &error,
                             &pcrs_changed)) {
        if (pcrs_changed) {
            error += ": if the change was yours, re-seal it to the PCRs of now with kmctl --state " +
                     dir + " reseal (its recovery passphrase authorizes that)";
        }
        internal::RecordStateError(path + ": " + error);
        return kStatusIo;
    }
    if (!internal::TpmRecordAuthentic(*record, out)) {
        // By now `out` holds the real secret; it is wiped so that a refused record leaves the
        // caller nothing to derive keys from.
        OPENSSL_cleanse(out, internal::kDeviceSecretSize);
        internal::RecordStateError(path + " was changed after the TPM sealed it (its counter "
                                   "fields fail their check); it is kept as it is");
        return kStatusCorrupt;
    }
    return 0;
}

// The secret of the state directory's device, made as a file device when
// the directory holds none. A passphrase is asked for, and a TPM used,
// outside the state lock.
int32_t LoadFromStateDir(uint8_t out[32], bool* is_tpm, internal::TpmRecord* tpm_record) {
    Backend backend = Backend::kNone;
    std::vector<uint8_t> record;
    std::string dir;
    {
        // Finding the device, reading its bytes and making a new file device need the lock. The
        // scope ends before the slow steps, so a user sitting at a prompt does not block others
        // who need the directory.
        internal::StateLock lock;
        if (!lock.ok()) return kStatusIo;
        if (!internal::FindBackend(lock, &backend)) return kStatusCorrupt;
        if (backend == Backend::kFile) return ReadFileSecret(lock, out);
        // The secret is made and stored under the same lock that showed the directory empty, so
        // two first uses at once cannot each store a secret of their own.
        if (backend == Backend::kNone) {
            if (RAND_bytes(out, static_cast<int>(internal::kDeviceSecretSize)) != 1) return kStatusIo;
            const int32_t rc = internal::WriteStateFile(lock, internal::kFileRecord, out,
                                                        internal::kDeviceSecretSize);
            // A secret that was not stored could not be loaded again later, so no key may be
            // derived from it.
            if (rc != 0) OPENSSL_cleanse(out, internal::kDeviceSecretSize);
            return rc;
        }
        const int32_t rc = ReadRecord(lock, backend, &record);
        if (rc != 0) return rc;
        dir = lock.dir();
    }
    if (backend == Backend::kPassphrase) return UnwrapRecord(dir, record, out);
    const int32_t rc = UnsealRecord(dir, record, out, tpm_record);
    *is_tpm = rc == 0;
    return rc;
}

// The caller holds g_mutex, through a passphrase prompt or a TPM exchange too. Threads that arrive
// meanwhile wait and then find the secret loaded, rather than prompting again.
int32_t LoadSecretLocked() {
    if (g_loaded) return 0;
    if (!internal::EnsureConfigured()) return kStatusIo;
    // From here on the process holds the secret: no core file may hold it.
    internal::KeepOutOfDumps();
    // LoadFromStateDir sets the flag only on its TPM path, and the settings path not at all, so it
    // has to start false.
    g_is_tpm = false;
    // A secret from the settings wins, and the state directory is then not looked at, so no file
    // device is made in it.
    int32_t rc = internal::SettingsDeviceSecret(g_secret)
                     ? 0
                     : LoadFromStateDir(g_secret, &g_is_tpm, &g_tpm_record);
    g_loaded = rc == 0;
    return rc;
}

}  // namespace

const char* BackendName(Backend backend) {
    switch (backend) {
        case Backend::kFile: return "file";
        case Backend::kPassphrase: return "passphrase";
        case Backend::kTpm: return "tpm";
        default: return "none";
    }
}

void SetDeviceAccess(const DeviceAccess& access) {
    std::lock_guard<std::mutex> lock(g_access_mutex);
    g_access = access;
}

namespace internal {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to go
// away.
DeviceSecret::~DeviceSecret() { OPENSSL_cleanse(bytes, sizeof(bytes)); }

const char* RecordName(Backend backend) {
    switch (backend) {
        case Backend::kFile: return kFileRecord;
        case Backend::kPassphrase: return kPassphraseRecord;
        case Backend::kTpm: return kTpmRecord;
        default: return "";
    }
}

void RecordsPresent(const StateLock& state, bool present[4]) {
    for (Backend b : kBackends) {
        struct stat st;
        // Links are not followed, so a symbolic link counts as present even when its target is
        // missing. The slot for kNone is not written, which is why callers pass a zeroed array.
        present[static_cast<int>(b)] =
            fstatat(state.dir_fd(), RecordName(b), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
}

bool FindBackend(const StateLock& state, Backend* backend) {
    bool present[4] = {};
    RecordsPresent(state, present);
    *backend = Backend::kNone;
    std::string found;
    for (Backend b : kBackends) {
        if (!present[static_cast<int>(b)]) continue;
        // On a second record the call fails with *backend still naming the first: for
        // device_secret beside device_secret.tpm it is kFile. Callers must go by the return value.
        if (*backend != Backend::kNone) {
            RecordStateError("the state directory " + state.dir() + " holds both " + found +
                             " and " + RecordName(b) + ", which only an interrupted move to "
                             "the TPM leaves: " + MoveHint(state));
            return false;
        }
        *backend = b;
        found = RecordName(b);
    }
    return true;
}

std::string AccessTcti() {
    std::lock_guard<std::mutex> lock(g_access_mutex);
    return g_access.tcti;
}

std::string TctiFor(const TpmRecord& record) {
    std::lock_guard<std::mutex> lock(g_access_mutex);
    // The setting outranks the record, so a device can be reached through a TCTI other than the
    // one it was made on, without rewriting the record.
    return g_access.tcti.empty() ? record.tcti : g_access.tcti;
}

bool AccessPassphrase(std::string* out, std::string* error, bool* given) {
    std::function<bool(std::string*, std::string*)> source;
    {
        std::lock_guard<std::mutex> lock(g_access_mutex);
        // The source is copied here and called after the lock is released. It may take long, and
        // if it called SetDeviceAccess it would otherwise lock a mutex its own thread already
        // holds.
        source = g_access.passphrase;
    }
    *given = static_cast<bool>(source);
    return *given && source(out, error);
}

int32_t LoadedTpmDevice(bool* is_tpm, TpmRecord* record, uint8_t secret[kDeviceSecretSize]) {
    *is_tpm = false;
    uint8_t ignored[kDeviceSecretSize];
    if (!EnsureConfigured()) return kStatusIo;
    const bool from_settings = SettingsDeviceSecret(ignored);
    OPENSSL_cleanse(ignored, sizeof(ignored));
    if (from_settings) return 0;
    {
        // Looking first spares other back ends a load, and with it a passphrase prompt or a new
        // file device. The scope ends before g_mutex is taken, since LoadSecretLocked takes the
        // state lock inside g_mutex and the opposite order could deadlock.
        StateLock state;
        if (!state.ok()) return kStatusIo;
        Backend backend = Backend::kNone;
        if (!FindBackend(state, &backend)) return kStatusCorrupt;
        if (backend != Backend::kTpm) return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    const int32_t rc = LoadSecretLocked();
    if (rc != 0) return rc;
    *is_tpm = g_is_tpm;
    // Goes by what was loaded, not by the look above, as the directory was unlocked in between.
    // The caller then has its own copy of the secret to wipe.
    if (g_is_tpm) {
        *record = g_tpm_record;
        memcpy(secret, g_secret, kDeviceSecretSize);
    }
    return 0;
}

// Best effort: nothing is returned, and when the TPM cannot be used buf keeps the bytes it had, so
// those must be good enough alone. Only the record's TCTI is needed, so nothing is unsealed.
void MixTpmRandom(uint8_t* buf, size_t length) {
    if (length == 0) return;
    uint8_t ignored[kDeviceSecretSize];
    const bool from_settings = AlreadyConfigured() && SettingsDeviceSecret(ignored);
    OPENSSL_cleanse(ignored, sizeof(ignored));
    if (!AlreadyConfigured() || from_settings) return;
    TpmRecord record;
    {
        StateLock state;
        Backend backend = Backend::kNone;
        std::vector<uint8_t> bytes;
        if (!state.ok() || !FindBackend(state, &backend) || backend != Backend::kTpm ||
            ReadStateFile(state, kTpmRecord, kMaxRecord, &bytes) != 0 ||
            !ParseTpmRecord(bytes, &record)) {
            TakeStateError();  // reported where the device is used
            return;
        }
    }
    TpmMixRandom(TctiFor(record), buf, length);
}

// The next load starts from nothing, with a new prompt or unseal if the device needs one. The
// access settings in g_access are kept.
void ResetDeviceSecretCache() {
    std::lock_guard<std::mutex> lock(g_mutex);
    OPENSSL_cleanse(g_secret, sizeof(g_secret));
    g_loaded = false;
    g_is_tpm = false;
    g_tpm_record = TpmRecord();
}

}  // namespace internal
}  // namespace gfhost

extern "C" int32_t gf_derive_key(uint8_t key_kind, uint8_t out[GF_DERIVED_KEY_SIZE]) {
    using namespace gfhost;
    // Kinds 1 to 7 are accepted; 0 and 8 are refused before the secret is loaded, so a bad
    // argument never leads to a prompt.
    if (out == nullptr || key_kind < 1 || key_kind > 7) return kStatusBadArgument;
    if (internal::FaultActive(Fault::kDeriveKey)) return kStatusInjected;

    // Held to the end because HMAC reads g_secret in place, and ResetDeviceSecretCache could
    // otherwise wipe it midway.
    std::lock_guard<std::mutex> lock(g_mutex);
    int32_t rc = LoadSecretLocked();
    if (rc != 0) return rc;

    // Message: label, zero byte, this TA's identifier, kind.
    uint8_t msg[sizeof(kDeriveLabel) + GF_CALLER_ID_LENGTH + 1];
    // sizeof counts the terminating zero, which serves as the separator: the label's 27 characters
    // take bytes 0 to 26, the zero is byte 27 and the identifier starts at byte 28. The lengths
    // are fixed, so the messages of two kinds differ in the last byte alone.
    memcpy(msg, kDeriveLabel, sizeof(kDeriveLabel));
    // The identifier is copied without its terminator on purpose: msg is a
    // binary HMAC message, not a string.
    memcpy(msg + sizeof(kDeriveLabel), GF_KEYMASTER_TA_UUID,  // NOLINT(bugprone-not-null-terminated-result)
           GF_CALLER_ID_LENGTH);
    msg[sizeof(msg) - 1] = key_kind;
    unsigned int out_len = 0;
    if (HMAC(EVP_sha256(), g_secret, static_cast<int>(internal::kDeviceSecretSize), msg,
             sizeof(msg), out, &out_len) == nullptr ||
        out_len != GF_DERIVED_KEY_SIZE) {
        // A failed or short result is wiped, so that no partial key can be taken for a good one.
        OPENSSL_cleanse(out, GF_DERIVED_KEY_SIZE);
        return kStatusIo;
    }
    return 0;
}
