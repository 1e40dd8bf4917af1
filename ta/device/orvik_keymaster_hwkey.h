// Device keys: the 16-byte master key and the 32-byte HMAC key that protect
// every key blob, derived by HMAC-SHA256 under the platform's derived key
// over a record that starts with the keymaster monotonic counter.
//
//   integrity record (24 bytes):  counter LE32 | kIntegrityLabel
//   encryption record (52 bytes): counter LE32 | boot flag | boot key hash
//                                 (32) | kEncryptionLabel
//
// Advancing the counter changes both keys (every earlier blob stops
// opening); the boot state and the boot-signing key change only the master
// key. Nothing here is stored; the counter lives in the platform.
#ifndef ORVIK_KEYMASTER_HWKEY_H_
#define ORVIK_KEYMASTER_HWKEY_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/keymaster_defs.h>

namespace keymaster {

// Fixed for the life of the device: changing any of these makes every
// existing key blob unusable.
constexpr uint8_t kKeymasterCounterId = 0x02;
constexpr uint8_t kDeviceKeyKind = 0x03;
// 19 upper-case letters and a terminating zero.
constexpr char kIntegrityLabel[20] = "ORVIKKEYBLOBHMACKEY";
// 14 upper-case letters and a terminating zero.
constexpr char kEncryptionLabel[15] = "ORVIKMASTERKEY";

// Boot state words (first LE32 of the verified-boot block).
constexpr uint32_t kBootStateOrange = 0x4F524745;  // flag 1, hash zero, no parse
constexpr uint32_t kBootStateRed = 0x52454453;     // flag 0, hash zero, no parse
constexpr uint32_t kGvbBlockSize = 2052;

constexpr size_t kDeviceKeyMaxLength = 32;
constexpr uint32_t kEncryptionRecordSize = 52;
constexpr uint32_t kIntegrityRecordSize = 24;

// Fills the first min(length, 32) bytes of out with the master key (callers
// pass 16). KM_ERROR_UNEXPECTED_NULL_POINTER for a null out; errors of the
// counter, the boot state and the platform pass through.
keymaster_error_t DeriveEncryptionKey(uint8_t* out, size_t length);
// The same for the HMAC key (callers pass 32); independent of the boot state.
keymaster_error_t DeriveIntegrityKey(uint8_t* out, size_t length);

// The keymaster counter, created on first use. KM_ERROR_UNKNOWN_ERROR on a
// platform failure.
keymaster_error_t ReadMonotonicCounter(uint32_t* value);
// Advances the keymaster counter. KM_ERROR_UNKNOWN_ERROR on a platform failure.
keymaster_error_t IncrementMonotonicCounter();

// Fills buf (not null) with length bytes from the library's generator after
// mixing in the processor's cycle counter, credited with no entropy.
// KM_ERROR_UNKNOWN_ERROR when the generator fails or length exceeds INT_MAX.
keymaster_error_t GenerateDeviceRandom(uint8_t* buf, size_t length);

// The boot flag and the boot-signing key hash (hash_length must be 32, else
// KM_ERROR_INVALID_ARGUMENT). Both are zero unless the block says otherwise.
// KM_ERROR_UNKNOWN_ERROR when the block cannot be read or parsed.
keymaster_error_t GetBootState(uint8_t* flag, uint8_t* hash, size_t hash_length);

}  // namespace keymaster

#endif  // ORVIK_KEYMASTER_HWKEY_H_
