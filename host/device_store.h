// The device secret's back ends: which record a state directory holds, the
// passphrase wrap and the TPM seal. Host internals, not for the TA or tests
// beyond the record formats.
//
// Every back end keeps the same 32-byte device secret, so the keys derived
// from it (gf_derive_key) do not depend on where it is kept: moving a device
// to another back end keeps every key blob opening.
#ifndef HOST_DEVICE_STORE_H_
#define HOST_DEVICE_STORE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host_internal.h"
#include "host_platform.h"

namespace gfhost {
namespace internal {

constexpr size_t kDeviceSecretSize = 32;
constexpr char kFileRecord[] = "device_secret";
constexpr char kPassphraseRecord[] = "device_secret.pass";
constexpr char kTpmRecord[] = "device_secret.tpm";

// The record file of a back end ("" for kNone).
const char* RecordName(Backend backend);

// Which records exist, indexed by Backend, by name only (a file of another
// type counts: reading it is refused with its own message).
void RecordsPresent(const StateLock& state, bool present[4]);
// Which record the state directory under `state` holds, by name only.
// kNone when there is none; false (reason recorded for TakeStateError) when
// it holds two, which only an interrupted move leaves.
bool FindBackend(const StateLock& state, Backend* backend);

// A copy of the device secret, wiped when it goes.
struct DeviceSecret {
    uint8_t bytes[kDeviceSecretSize] = {};
    DeviceSecret() = default;
    DeviceSecret(const DeviceSecret&) = delete;
    DeviceSecret& operator=(const DeviceSecret&) = delete;
    ~DeviceSecret();
};

// The passphrase of the configured DeviceAccess, else the terminal, else
// systemd-ask-password. `prompt` names the state directory.
bool AskPassphrase(const std::string& prompt, std::string* out, std::string* error);
// Wipes a string that held a passphrase, then empties it.
void WipeString(std::string* s);

// Passphrase records (passphrase_device.cpp).
bool WrapWithPassphrase(const uint8_t secret[kDeviceSecretSize], const std::string& passphrase,
                        std::vector<uint8_t>* record, std::string* error);
// False with *error for a malformed record or a wrong passphrase; `path`
// names the record in messages.
bool UnwrapWithPassphrase(const std::vector<uint8_t>& record, const std::string& passphrase,
                          const std::string& path, uint8_t secret[kDeviceSecretSize],
                          std::string* error);

// A TPM device's record (tpm_record.cpp has the layout). Nothing in it is
// secret: the sealed object opens only on the TPM that made it. The fields
// a TPM would not catch being changed (the counter's index, name and base)
// are authenticated by an HMAC under a key derived from the device secret,
// checked once the TPM has unsealed it.
struct TpmRecord {
    uint8_t counter_id = 0;        // the platform counter the NV counter serves
    std::string tcti;              // the TPM it was made on
    uint32_t nv_index = 0;         // the NV counter's handle
    uint64_t base = 0;             // counter value = NV value - base (mod 2^64)
    std::vector<uint8_t> nv_name;  // the NV counter's TPM name (after its first increment)
    std::vector<uint8_t> sealed_public;   // TPM2B_PUBLIC, marshalled
    std::vector<uint8_t> sealed_private;  // TPM2B_PRIVATE, marshalled
    // The PCRs the sealed object is bound to (empty: unbound), and the
    // digest of its PCR branch: PolicyPCR on the values they had when it
    // was sealed, one of the two branches PolicyOR joins (the other is
    // PolicyAuthValue, the recovery passphrase).
    PcrSelection pcrs;
    uint8_t pcr_policy[32] = {};
    uint8_t mac[32] = {};
};
std::vector<uint8_t> EncodeTpmRecord(TpmRecord* record, const uint8_t secret[kDeviceSecretSize]);
bool ParseTpmRecord(const std::vector<uint8_t>& bytes, TpmRecord* record);
bool TpmRecordAuthentic(const TpmRecord& record, const uint8_t secret[kDeviceSecretSize]);
// The NV counter's authorization value: only the device secret's holder can
// read or advance it.
void TpmCounterAuth(const uint8_t secret[kDeviceSecretSize], uint8_t auth[32]);
// A bound sealed object's authorization value, which its recovery branch
// (PolicyAuthValue) asks for: derived from the recovery passphrase. The
// TPM checks it, in a salted session that never shows it, and counts
// wrong ones against its dictionary-attack lockout.
void TpmRecoveryAuth(const std::string& passphrase, uint8_t auth[32]);
// Whether a TCTI string names a loader module by a plain name (no path): a
// state file must not make the process load a library of its choosing.
bool TctiAcceptable(const std::string& tcti, std::string* error);

// TPM operations (tpm_device.cpp; tpm_absent.cpp in a build without
// tpm2-tss). Each opens the TPM named by `tcti`, does its work in sessions
// that keep secrets off the bus, and closes it again, so several processes
// and state directories can share one TPM. False with *error naming the TPM
// and the fix; nothing is ever half-made.
//
// Defines a new NV counter, sets it going, and seals `secret` under the
// owner hierarchy's storage key as `sealing` says; fills every field of
// *record but the MAC. The counter then reads `counter_value`.
bool TpmCreate(const std::string& tcti, const uint8_t secret[kDeviceSecretSize],
               uint32_t counter_value, const TpmSealing& sealing, TpmRecord* record,
               std::string* error);
// Seals `secret` again as `sealing` says, to the PCR values of now: the
// sealed parts and PCR fields of *record change, nothing else.
bool TpmReseal(const std::string& tcti, const uint8_t secret[kDeviceSecretSize],
               const TpmSealing& sealing, TpmRecord* record, std::string* error);
// Unseals the secret: a bound record through its PCR branch, or with
// `recovery` (not null) through its recovery branch. *pcrs_changed (when
// not null) says whether it failed because the PCRs no longer hold their
// sealed values.
bool TpmUnseal(const std::string& tcti, const TpmRecord& record, const std::string* recovery,
               uint8_t secret[kDeviceSecretSize], std::string* error,
               bool* pcrs_changed = nullptr);
// The NV counter's value, after checking that the index still is the
// counter the record names. With `increment`, advances it once first.
bool TpmCounter(const std::string& tcti, const TpmRecord& record,
                const uint8_t secret[kDeviceSecretSize], bool increment, uint64_t* nv_value,
                std::string* error);
// Removes the NV counter (the undoing of a TpmCreate whose record could not
// be written). Best effort.
void TpmRemoveCounter(const std::string& tcti, const TpmRecord& record,
                      const uint8_t secret[kDeviceSecretSize]);
// `n` bytes of the TPM's generator XORed into buf; false leaves buf as it was.
bool TpmMixRandom(const std::string& tcti, uint8_t* buf, size_t n);

// The TCTI a TPM device is used through: DeviceAccess's, else the record's.
std::string TctiFor(const TpmRecord& record);
// DeviceAccess's TCTI ("" when it names none).
std::string AccessTcti();
// DeviceAccess's passphrase source: *given false when it has none; else
// its answer.
bool AccessPassphrase(std::string* out, std::string* error, bool* given);
// The platform counter id the keymaster TA uses (kKeymasterCounterId in
// ta/device/orvik_keymaster_hwkey.h): the one a TPM device's NV counter
// serves.
constexpr uint8_t kTaCounterId = 0x02;
// "counter-<id as two hex digits>", the file of counter `id`.
std::string CounterFileName(uint8_t id);
// An NV index as people read it: 0x01385a00.
std::string NvIndexText(uint32_t index);
// Reads the file counter `id` under `state`: 0, kStatusNotFound, or a
// failure with the reason recorded.
int32_t ReadFileCounter(const StateLock& state, uint8_t id, uint32_t* value);
// Forgets every counter value kept for the instance hold (the device moved).
void ForgetKeptCounters();

// The device of the configured state directory when it is a TPM device:
// its secret loaded (unsealed once per configuration) and its authenticated
// record. 0 with *is_tpm false for any other back end; else a status with
// the reason recorded.
int32_t LoadedTpmDevice(bool* is_tpm, TpmRecord* record, uint8_t secret[kDeviceSecretSize]);

}  // namespace internal
}  // namespace gfhost

#endif  // HOST_DEVICE_STORE_H_
