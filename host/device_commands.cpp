// The commands on a device's back end: describe, create, move to the TPM,
// re-seal, change the passphrase. Each works under the state lock, on the records
// through the checked state-file calls, and replaces a record only by a
// durable rename, so an interruption leaves the old device or the new one.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "device_store.h"

namespace gfhost {
namespace {

using internal::DeviceSecret;
using internal::StateLock;

constexpr size_t kMaxRecord = 4096;

// The lock's refusal as an error message.
bool LockRefused(std::string* error) {
    *error = TakeStateError();
    if (error->empty()) *error = "cannot use the state directory";
    return false;
}

// The reason recorded by the state-file code wins over the caller's text. Returning false lets a
// caller refuse in one statement.
bool StateFailed(const std::string& fallback, std::string* error) {
    *error = TakeStateError();
    if (error->empty()) *error = fallback;
    return false;
}

std::string Path(const StateLock& state, const char* name) { return state.dir() + "/" + name; }

bool Read(const StateLock& state, const char* name, std::vector<uint8_t>* out,
          std::string* error) {
    const int32_t rc = internal::ReadStateFile(state, name, kMaxRecord, out);
    if (rc == 0) return true;
    return StateFailed("cannot read " + Path(state, name), error);
}

bool Write(const StateLock& state, const char* name, const std::vector<uint8_t>& bytes,
           std::string* error) {
    if (internal::WriteStateFile(state, name, bytes.data(), bytes.size()) == 0) return true;
    return StateFailed("cannot write " + Path(state, name), error);
}

// The secret of a file or passphrase device (the passphrase asked for).
bool LoadSecret(const StateLock& state, Backend backend, DeviceSecret* secret,
                std::string* error) {
    std::vector<uint8_t> bytes;
    if (!Read(state, internal::RecordName(backend), &bytes, error)) return false;
    bool ok = false;
    if (backend == Backend::kFile) {
        // The length is checked before the copy, so a file of 31 or 33 bytes is refused with
        // secret->bytes untouched.
        ok = bytes.size() == internal::kDeviceSecretSize;
        if (ok) memcpy(secret->bytes, bytes.data(), bytes.size());
        if (!ok) *error = Path(state, internal::kFileRecord) + " is not a 32-byte device secret";
    } else {
        std::string passphrase;
        ok = internal::AskPassphrase("Passphrase of the keymaster device in " + state.dir() + ": ",
                                     &passphrase, error) &&
             internal::UnwrapWithPassphrase(bytes, passphrase, Path(state, internal::kPassphraseRecord),
                                            secret->bytes, error);
        internal::WipeString(&passphrase);
    }
    // For a file device these bytes are the secret itself, so they are wiped on refusal as well as
    // on success.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ok;
}

// Parses without contacting the TPM or checking the MAC. The MAC key comes from the device secret,
// so FinishMove and ResealDevice unseal first and then call TpmRecordAuthentic.
bool LoadTpmRecord(const StateLock& state, internal::TpmRecord* record, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!Read(state, internal::kTpmRecord, &bytes, error)) return false;
    if (internal::ParseTpmRecord(bytes, record)) return true;
    *error = Path(state, internal::kTpmRecord) + " is not a TPM device record";
    return false;
}

// The record of the state directory's device, which must be a TPM one.
bool LoadTpmDevice(const StateLock& state, internal::TpmRecord* record, std::string* error) {
    Backend backend = Backend::kNone;
    if (!internal::FindBackend(state, &backend)) return StateFailed("", error);
    if (backend != Backend::kTpm) {
        *error = backend == Backend::kNone
                     ? "the state directory " + state.dir() + " holds no device yet"
                     : "the device in " + state.dir() + " is on the " + BackendName(backend) +
                           " back end, not the TPM: only a TPM device is sealed";
        return false;
    }
    return LoadTpmRecord(state, record, error);
}

// Removes a record once its successor is durable, then syncs the directory.
bool Remove(const StateLock& state, const char* name, std::string* error) {
    // ENOENT counts as success: a device may never have had a counter file, and callers remove
    // that file without looking for it first.
    if (unlinkat(state.dir_fd(), name, 0) != 0 && errno != ENOENT) {
        *error = "cannot remove " + Path(state, name) + ": " + strerror(errno);
        return false;
    }
    fsync(state.dir_fd());
    return true;
}

// Seals `secret` by the TPM with the counter at `value`, and writes the
// record; on failure the new NV counter is removed again.
bool MakeTpmRecord(const StateLock& state, const DeviceSecret& secret, uint32_t value,
                   const TpmSealing& sealing, std::string* error) {
    // TctiFor cannot be used yet, because there is no record to fall back on: the configured TCTI
    // wins, else the default.
    std::string tcti = internal::AccessTcti();
    if (tcti.empty()) tcti = kDefaultTcti;
    internal::TpmRecord record;
    // The record's base is set so that the NV counter reads as `value`. With value 7 and a new NV
    // counter standing at 100, base is 93, and 100 - 93 gives 7 again.
    if (!internal::TpmCreate(tcti, secret.bytes, value, sealing, &record, error)) return false;
    record.counter_id = internal::kTaCounterId;
    if (Write(state, internal::kTpmRecord, internal::EncodeTpmRecord(&record, secret.bytes), error)) {
        return true;
    }
    // Without a record nothing would point to this NV counter any more, yet it would still occupy
    // its index. The message of the failed write stays in *error, since this call reports nothing.
    internal::TpmRemoveCounter(tcti, record, secret.bytes);
    return false;
}

// The second half of a move that was interrupted: the TPM record is there
// and the old one too. The old one goes only when both hold the same secret.
bool FinishMove(const StateLock& state, Backend old_backend, std::string* error) {
    internal::TpmRecord record;
    DeviceSecret sealed, old;
    // The null recovery argument opens a bound record through its PCR branch, so finishing a move
    // needs the PCRs to hold their sealed values. The old secret is loaded last, so a passphrase
    // is asked for only after the TPM has opened its copy.
    if (!LoadTpmRecord(state, &record, error) ||
        !internal::TpmUnseal(internal::TctiFor(record), record, nullptr, sealed.bytes, error) ||
        !LoadSecret(state, old_backend, &old, error)) {
        return false;
    }
    // The MAC check needs the unsealed secret. Equal secrets then show that the TPM record is the
    // successor of the old one; otherwise both files stay, because removing either could lose a
    // device's keys.
    if (!internal::TpmRecordAuthentic(record, sealed.bytes) ||
        CRYPTO_memcmp(sealed.bytes, old.bytes, sizeof(old.bytes)) != 0) {
        *error = "the state directory " + state.dir() + " holds two different devices (" +
                 internal::RecordName(old_backend) + " and " + internal::kTpmRecord +
                 "): remove the one that is not yours to keep";
        return false;
    }
    // The counter file goes last, and only if the old record went, so that record never stands
    // without its count. Nothing is copied here, as MakeTpmRecord already carried the count into
    // the TPM record.
    return Remove(state, internal::RecordName(old_backend), error) &&
           Remove(state, internal::CounterFileName(internal::kTaCounterId).c_str(), error);
}

}  // namespace

// Works from the record names and, for a TPM device, the fields of its record, so it neither asks
// for a passphrase nor unseals anything. *detail is emptied first, so a failed call leaves no old
// text in it.
bool DescribeDevice(Backend* backend, std::string* detail, std::string* error) {
    detail->clear();
    StateLock state;
    if (!state.ok()) return LockRefused(error);
    if (!internal::FindBackend(state, backend)) return StateFailed("", error);
    switch (*backend) {
        case Backend::kNone:
            *detail = "no device yet: the first key makes a file device";
            break;
        case Backend::kFile:
            *detail = "secret in " + Path(state, internal::kFileRecord) + ", readable by its owner";
            break;
        case Backend::kPassphrase:
            *detail = "secret wrapped in " + Path(state, internal::kPassphraseRecord) +
                      " (scrypt, AES-256-GCM); counter in files";
            break;
        case Backend::kTpm: {
            internal::TpmRecord record;
            if (!LoadTpmRecord(state, &record, error)) return false;
            *detail = "secret sealed by the TPM through " + internal::TctiFor(record) +
                      (record.pcrs.empty() ? std::string()
                                           : ", bound to the PCRs " + PcrSelectionText(record.pcrs)) +
                      ", counter in its NV index " + internal::NvIndexText(record.nv_index);
            if (!TpmSupported()) *detail += " (this build has no TPM support)";
            break;
        }
    }
    return true;
}

// Runs only on a directory without any record, since it makes a new secret. `passphrase` matters
// for a passphrase device alone, `sealing` for a TPM one.
bool CreateDevice(Backend backend, const std::string& passphrase, const TpmSealing& sealing,
                  std::string* error) {
    StateLock state;
    if (!state.ok()) return LockRefused(error);
    Backend existing = Backend::kNone;
    if (!internal::FindBackend(state, &existing)) return StateFailed("", error);
    if (existing != Backend::kNone) {
        *error = "the state directory " + state.dir() + " already holds a device (" +
                 BackendName(existing) + " back end); its keys would be lost: use another "
                 "--state" + (backend == Backend::kTpm ? ", or move it with move-to-tpm" : "");
        return false;
    }
    DeviceSecret secret;
    if (RAND_bytes(secret.bytes, sizeof(secret.bytes)) != 1) {
        *error = "the random generator failed";
        return false;
    }
    switch (backend) {
        case Backend::kFile:
            return Write(state, internal::kFileRecord,
                         std::vector<uint8_t>(secret.bytes, secret.bytes + sizeof(secret.bytes)),
                         error);
        case Backend::kPassphrase: {
            std::vector<uint8_t> record;
            return internal::WrapWithPassphrase(secret.bytes, passphrase, &record, error) &&
                   Write(state, internal::kPassphraseRecord, record, error);
        }
        case Backend::kTpm:
            // A counter file left from an earlier use holds no blob's value
            // any more: the device starts at 0 on the TPM.
            return MakeTpmRecord(state, secret, 0, sealing, error) &&
                   Remove(state, internal::CounterFileName(internal::kTaCounterId).c_str(), error);
        default:
            *error = "no such back end";
            return false;
    }
}

// Moves the secret and the counter's value unchanged, so the derived keys stay the same. The
// records present decide whether a move starts or an interrupted one is finished.
bool MoveDeviceToTpm(const TpmSealing& sealing, std::string* error) {
    StateLock state;
    if (!state.ok()) return LockRefused(error);
    // FindBackend is no use here: it refuses a directory with two records, which is just what an
    // interrupted move leaves. For example, device_secret beside device_secret.tpm goes on to
    // FinishMove.
    bool present[4] = {};
    internal::RecordsPresent(state, present);
    const bool file = present[static_cast<int>(Backend::kFile)];
    const bool pass = present[static_cast<int>(Backend::kPassphrase)];
    const bool tpm = present[static_cast<int>(Backend::kTpm)];
    // With both old kinds present there is no telling which one is the device, so the choice is
    // left to the user, whether or not a TPM record exists.
    if (file && pass) {
        *error = "the state directory " + state.dir() + " holds both " + internal::kFileRecord +
                 " and " + internal::kPassphraseRecord + ": remove the one that is not the device";
        return false;
    }
    if (!file && !pass) {
        *error = tpm ? "the device in " + state.dir() + " is on the TPM already"
                     : "the state directory " + state.dir() + " holds no device to move";
        return false;
    }
    const Backend old_backend = file ? Backend::kFile : Backend::kPassphrase;
    // Values kept in memory belong to the old counter, so they are dropped before either path goes
    // over to the NV counter.
    internal::ForgetKeptCounters();
    if (tpm) return FinishMove(state, old_backend, error);

    DeviceSecret secret;
    // The old secret must open before anything is made on the TPM, so a wrong passphrase ends the
    // move with no NV counter to undo.
    if (!LoadSecret(state, old_backend, &secret, error)) return false;
    uint32_t value = 0;
    const int32_t rc = internal::ReadFileCounter(state, internal::kTaCounterId, &value);
    // A device without a counter file can be moved too. Any other failure stops the move, because
    // the NV counter has to go on from the value the file held.
    if (rc != 0 && rc != kStatusNotFound) {
        return StateFailed("cannot read the counter of " + state.dir(), error);
    }
    // The TPM record first, the old one removed only once it is durable:
    // an interruption leaves both, which FinishMove completes.
    return MakeTpmRecord(state, secret, value, sealing, error) &&
           Remove(state, internal::RecordName(old_backend), error) &&
           Remove(state, internal::CounterFileName(internal::kTaCounterId).c_str(), error);
}

// Gives the PCRs named in the record, empty for an unbound device, without unsealing it. *pcrs is
// written only on success.
bool TpmDeviceBinding(PcrSelection* pcrs, std::string* error) {
    StateLock state;
    if (!state.ok()) return LockRefused(error);
    internal::TpmRecord record;
    if (!LoadTpmDevice(state, &record, error)) return false;
    *pcrs = record.pcrs;
    return true;
}

// Unseals, checks the record, seals again and writes, in that order. The file is touched only by
// the last step, so an earlier failure leaves the old record in force.
bool ResealDevice(const TpmSealing& sealing, std::string* error) {
    StateLock state;
    if (!state.ok()) return LockRefused(error);
    internal::TpmRecord record;
    if (!LoadTpmDevice(state, &record, error)) return false;
    // A bound device opens here through its recovery branch, whatever its
    // PCRs hold now; the record's counter fields are then checked as on
    // every load, so an edited record is never sealed afresh.
    const std::string path = Path(state, internal::kTpmRecord);
    const std::string tcti = internal::TctiFor(record);
    DeviceSecret secret;
    // An unbound record has no recovery branch and is opened with null. For a bound one, the
    // passphrase in `sealing` both opens the old seal and goes into the new one, so a device that
    // stays bound keeps its recovery passphrase.
    if (!internal::TpmUnseal(tcti, record, record.pcrs.empty() ? nullptr : &sealing.recovery,
                             secret.bytes, error)) {
        *error = path + ": " + *error + "; nothing was changed";
        return false;
    }
    if (!internal::TpmRecordAuthentic(record, secret.bytes)) {
        *error = path + " was changed after the TPM sealed it (its counter fields fail their "
                 "check); it is kept as it is";
        return false;
    }
    // TpmReseal changes only the sealed parts and PCR fields of the record in memory; nv_index,
    // nv_name and base stay, so the device keeps its counter and its count.
    return internal::TpmReseal(tcti, secret.bytes, sealing, &record, error) &&
           Write(state, internal::kTpmRecord, internal::EncodeTpmRecord(&record, secret.bytes),
                 error);
}

// Wraps the same secret again under the new passphrase, so derived keys do not change. LoadSecret
// asks for the current passphrase itself; the new one comes from the caller.
bool ChangePassphrase(const std::string& new_passphrase, std::string* error) {
    StateLock state;
    if (!state.ok()) return LockRefused(error);
    Backend backend = Backend::kNone;
    if (!internal::FindBackend(state, &backend)) return StateFailed("", error);
    if (backend != Backend::kPassphrase) {
        *error = "the device in " + state.dir() + " is a " + BackendName(backend) +
                 " device, not a passphrase one";
        return false;
    }
    DeviceSecret secret;
    std::vector<uint8_t> record;
    // A wrong current passphrase or a failed wrap ends the chain before the write, and the old
    // record still opens with the old passphrase.
    return LoadSecret(state, backend, &secret, error) &&
           internal::WrapWithPassphrase(secret.bytes, new_passphrase, &record, error) &&
           Write(state, internal::kPassphraseRecord, record, error);
}

}  // namespace gfhost
