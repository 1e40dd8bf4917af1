/*
 * Derives the device's encryption and integrity keys and supplies randomness, the monotonic
 * counter and the boot state. Each derivation fetches a platform key, fills a fixed-layout record
 * with the counter value and a label, and runs HMAC-SHA256 over it; the encryption record also
 * carries the boot flag and boot key hash from GetBootState. A key can therefore be reproduced
 * only while these inputs stay the same. GetBootState reads into one static block, which every
 * call that passes its argument check hands to the platform to be filled again.
 */
#include "orvik_keymaster_hwkey.h"

#include <limits.h>
#include <string.h>

#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <gf_platform.h>
#include <keymaster/key_material_blob.h>
#include <keymaster/logger.h>
#include <keymaster/openssl_err.h>

#include "orvik_keymaster_avb.h"

namespace keymaster {

static_assert(sizeof(kIntegrityLabel) == 20, "integrity label is 19 letters and a zero");
static_assert(sizeof(kEncryptionLabel) == 15, "encryption label is 14 letters and a zero");
// Counter and label: 4 + 20 = 24 bytes. A change of size would change every derived integrity key.
static_assert(4 + sizeof(kIntegrityLabel) == kIntegrityRecordSize, "integrity record layout");
// Counter, flag, boot key hash and label: 4 + 1 + 32 + 15 = 52 bytes.
static_assert(4 + 1 + kBootKeyHashSize + sizeof(kEncryptionLabel) == kEncryptionRecordSize,
              "encryption record layout");

namespace {

// The verified-boot block read by GetBootState (not secret).
uint8_t g_gvb_block[kGvbBlockSize];

// Fixes the byte order independently of the processor, since the record is hashed: 0x01020304 is
// stored as 04 03 02 01.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// HMAC-SHA256 under the platform key over record; the first min(length, 32)
// bytes go to out. The record and every intermediate are wiped.
keymaster_error_t MixRecord(uint8_t* record, size_t record_size,
                            const uint8_t platform_key[GF_DERIVED_KEY_SIZE], uint8_t* out,
                            size_t length) {
    FixedKeyMaterial<EVP_MAX_MD_SIZE> mac;
    unsigned int mac_length = 0;
    keymaster_error_t error = KM_ERROR_OK;
    if (HMAC(EVP_sha256(), platform_key, GF_DERIVED_KEY_SIZE, record, record_size, mac.data(),
             &mac_length) == nullptr ||
        mac_length < kDeviceKeyMaxLength) {
        error = TranslateLastOpenSslError();
    } else {
        // A shorter key is a prefix of the longer one from the same record. For a length above
        // kDeviceKeyMaxLength the rest of out is not written although the result is KM_ERROR_OK,
        // so callers must not ask for more.
        memcpy(out, mac.data(), length < kDeviceKeyMaxLength ? length : kDeviceKeyMaxLength);
    }
    return error;
}

// Allocates a zeroed record of record_size bytes, lets fill write it and
// mixes it into out.
template <typename Fill>
keymaster_error_t MixNewRecord(size_t record_size, Fill fill,
                               const uint8_t platform_key[GF_DERIVED_KEY_SIZE], uint8_t* out,
                               size_t length) {
    KeyMaterialBlob record(record_size);
    if (record.empty()) {
        LOG_E("Memory allocation failed. size(%d)", static_cast<int>(record_size));
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    }
    memset(record.data(), 0, record_size);
    // fill gets no size and must stay within record_size; the static_asserts above tie both
    // layouts to their sizes.
    fill(record.data());
    return MixRecord(record.data(), record_size, platform_key, out, length);
}

typedef FixedKeyMaterial<GF_DERIVED_KEY_SIZE> PlatformKey;

// Low 32 bits of the processor's cycle counter: a little extra, unestimated
// entropy mixed into the pool before each draw. 0 where there is none.
uint32_t ReadCycleCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return static_cast<uint32_t>(__rdtsc());
#elif defined(__aarch64__)
    // This is the virtual timer count, which user-level code can commonly read, not a true cycle
    // count.
    uint64_t v;
    asm volatile("mrs %0, cntvct_el0" : "=r"(v));
    return static_cast<uint32_t>(v);
#else
    return 0;
#endif
}

keymaster_error_t GetPlatformKey(PlatformKey* key) {
    const int32_t status = gf_derive_key(kDeviceKeyKind, key->data());
    if (status != 0) {
        LOG_E("Failed to get device and TA specfic key(0x%x)\n", static_cast<unsigned>(status));
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return KM_ERROR_OK;
}

}  // namespace

// Binds the key to the counter and the boot state, so a change in either gives a different key. On
// failure out is left unwritten.
keymaster_error_t DeriveEncryptionKey(uint8_t* out, size_t length) {
    LOG_D("Device specific encryption key generation");
    if (out == nullptr) {
        LOG_E("Invalid input parameters");
        return KM_ERROR_UNEXPECTED_NULL_POINTER;
    }
    PlatformKey platform_key;
    keymaster_error_t error = GetPlatformKey(&platform_key);
    if (error != KM_ERROR_OK) return error;

    uint32_t counter = 0;
    uint8_t flag = 0;
    FixedKeyMaterial<kBootKeyHashSize> hash;
    error = ReadMonotonicCounter(&counter);
    if (error == KM_ERROR_OK) error = GetBootState(&flag, hash.data(), hash.size());
    if (error == KM_ERROR_OK) {
        error = MixNewRecord(
            kEncryptionRecordSize,
            [&](uint8_t* record) {
                // Layout: counter at [0,4), flag at 4, hash at [5,37), label with its zero at
                // [37,52).
                PutLe32(record, counter);
                record[4] = flag;
                memcpy(record + 5, hash.data(), hash.size());
                memcpy(record + 5 + hash.size(), kEncryptionLabel, sizeof(kEncryptionLabel));
            },
            platform_key.data(), out, length);
    }
    return error;
}

// Leaves the boot state out, so this key changes with the counter but not with the flag or the
// boot key. The different label and record length keep it apart from the encryption key under the
// same platform key.
keymaster_error_t DeriveIntegrityKey(uint8_t* out, size_t length) {
    LOG_D("Device specific integrity key generation");
    if (out == nullptr) {
        LOG_E("Invalid input parameters");
        return KM_ERROR_UNEXPECTED_NULL_POINTER;
    }
    PlatformKey platform_key;
    keymaster_error_t error = GetPlatformKey(&platform_key);
    if (error != KM_ERROR_OK) return error;

    uint32_t counter = 0;
    error = ReadMonotonicCounter(&counter);
    if (error == KM_ERROR_OK) {
        error = MixNewRecord(
            kIntegrityRecordSize,
            [&](uint8_t* record) {
                PutLe32(record, counter);
                memcpy(record + 4, kIntegrityLabel, sizeof(kIntegrityLabel));
            },
            platform_key.data(), out, length);
    }
    return error;
}

keymaster_error_t GenerateDeviceRandom(uint8_t* buf, size_t length) {
    uint32_t cycles = ReadCycleCounter();
    // The entropy estimate is 0, so the pool gets no credit for these bits; skipping a zero
    // reading loses nothing.
    if (cycles != 0) RAND_add(&cycles, sizeof(cycles), 0);
    // RAND_bytes takes an int, so a larger length must be refused before the cast.
    if (length > INT_MAX || RAND_bytes(buf, static_cast<int>(length)) != 1)
        return KM_ERROR_UNKNOWN_ERROR;
    return KM_ERROR_OK;
}

keymaster_error_t ReadMonotonicCounter(uint32_t* value) {
    if (value == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
    uint32_t v = 0;
    // Creation is tried first, so the first use on a device needs no separate setup; an existing
    // counter is then simply read.
    int32_t status = gf_create_monotonic_counter(kKeymasterCounterId, &v);
    if (status == GF_ERR_COUNTER_EXISTS) {
        LOG_D("Keymaster Monotonic counter already exists");
        status = gf_get_monotonic_counter(kKeymasterCounterId, &v);
    }
    if (status != 0) {
        LOG_E("Failed to read monotonic counter(0x%x)", static_cast<unsigned>(status));
        return KM_ERROR_UNKNOWN_ERROR;
    }
    LOG_D("Keymaster Monotonic counter = %d\n", static_cast<int>(v));
    *value = v;
    return KM_ERROR_OK;
}

// Once this succeeds, both derivation functions mix in a new counter value and no longer give the
// earlier keys. The new value itself is dropped.
keymaster_error_t IncrementMonotonicCounter() {
    uint32_t v = 0;
    const int32_t status = gf_inc_get_monotonic_counter(kKeymasterCounterId, &v);
    if (status != 0) {
        LOG_E("Failed to increment monotonic counter(0x%x)", static_cast<unsigned>(status));
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return KM_ERROR_OK;
}

// Three outcomes return KM_ERROR_OK: orange gives flag 1 and a zero hash, red gives flag 0 and a
// zero hash, and any other word gives flag 0 and the boot key hash. A failure past the argument
// check also leaves flag 0 and a zero hash, just like red, so callers must check the result.
keymaster_error_t GetBootState(uint8_t* flag, uint8_t* hash, size_t hash_length) {
    if (flag == nullptr || hash == nullptr || hash_length != kBootKeyHashSize) {
        return KM_ERROR_INVALID_ARGUMENT;
    }
    *flag = 0;
    memset(hash, 0, kBootKeyHashSize);

    uint32_t returned = 0;
    const int32_t status = gf_get_gvb(g_gvb_block, kGvbBlockSize, &returned);
    if (status != 0 || returned != kGvbBlockSize) {
        LOG_E("gf_get_gvb failed ret: 0x%x. req size = %d ret size = %d",
              static_cast<unsigned>(status), static_cast<int>(kGvbBlockSize),
              static_cast<int>(returned));
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The boot state word is the first four bytes, little-endian: 01 00 00 00 reads as 1.
    const uint32_t word = uint32_t{g_gvb_block[0]} | (uint32_t{g_gvb_block[1]} << 8) |
                          (uint32_t{g_gvb_block[2]} << 16) | (uint32_t{g_gvb_block[3]} << 24);
    LOG_I("boot_state of GVB = 0x%x\n", word);
    if (word == kBootStateOrange) {
        *flag = 1;
        return KM_ERROR_OK;
    }
    if (word == kBootStateRed) return KM_ERROR_OK;

    // The signature block follows the word. The whole rest of the block is passed, and the DER
    // lengths decide how much of it is used.
    const BootParseResult r = ComputeBootKeyHash(g_gvb_block + 4, kGvbBlockSize - 4, hash,
                                                 static_cast<uint32_t>(hash_length));
    if (r != kBootParseOk) {
        // Keeps the hash zero on failure without relying on how far the computation got.
        memset(hash, 0, kBootKeyHashSize);
        LOG_E("Failed to get gvb pub key hash(%d)", static_cast<int>(r));
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return KM_ERROR_OK;
}

}  // namespace keymaster
