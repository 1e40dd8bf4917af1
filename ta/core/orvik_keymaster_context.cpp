/*
 * Connects key factories, blob sealing, random numbers and use enforcement for one keymaster
 * instance. To create a blob, it sorts the key description into hardware and software lists,
 * builds a hidden list from the same description, and seals all three with the key material under
 * a fresh nonce. Parsing rebuilds the hidden list from the caller's parameters and passes it to
 * the unsealing step. Both paths share device_keys_, which the enforcement object also borrows, so
 * deleting all keys has to drop these keys together with the cache of parsed keys.
 */
#include "orvik_keymaster_context.h"

#include <limits.h>
#include <string.h>

#include <new>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <gf_platform.h>

#include <keymaster/logger.h>

#include "aes_key.h"
#include "ec_key_factory.h"
#include "hmac_key.h"
#include "orvik_keymaster_hwkey.h"
#include "orvik_keymaster_utils.h"
#include "rsa_key_factory.h"

namespace keymaster {

namespace {

const keymaster_algorithm_t kSupportedAlgorithms[] = {
    KM_ALGORITHM_RSA, KM_ALGORITHM_EC, KM_ALGORITHM_AES, KM_ALGORITHM_HMAC};

// Turns a set's state into an error code. Callers append entries without checking each push and
// ask for the state once at the end. A malformed set, or a state outside the enum, gives
// KM_ERROR_UNKNOWN_ERROR.
keymaster_error_t MapSetState(const AuthorizationSet& set) {
    switch (set.state()) {
    case AuthorizationSet::Valid:
        return KM_ERROR_OK;
    case AuthorizationSet::AllocationFailed:
        LOG_D("ORVIK - Allocation Failed size ");
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    case AuthorizationSet::Malformed:
        break;
    }
    return KM_ERROR_UNKNOWN_ERROR;
}

// Where SplitAuthorizations puts a tag. kReject fails the whole call, kUnsupported logs the tag
// and drops it, and kIgnore drops it silently.
enum class Placement { kHardware, kSoftware, kReject, kUnsupported, kIgnore };

Placement PlacementOf(const keymaster_key_param_t& entry) {
    switch (entry.tag) {
    case KM_TAG_PURPOSE:
    case KM_TAG_ALGORITHM:
    case KM_TAG_KEY_SIZE:
    case KM_TAG_BLOCK_MODE:
    case KM_TAG_DIGEST:
    case KM_TAG_PADDING:
    case KM_TAG_CALLER_NONCE:
    case KM_TAG_MIN_MAC_LENGTH:
    case KM_TAG_RSA_PUBLIC_EXPONENT:
    case KM_TAG_BLOB_USAGE_REQUIREMENTS:
    case KM_TAG_MIN_SECONDS_BETWEEN_OPS:
    case KM_TAG_MAX_USES_PER_BOOT:
    case KM_TAG_USER_SECURE_ID:
    case KM_TAG_NO_AUTH_REQUIRED:
    case KM_TAG_AUTH_TIMEOUT:
    case KM_TAG_ASSOCIATED_DATA:
    case KM_TAG_NONCE:
    case KM_TAG_MAC_LENGTH:
        return Placement::kHardware;
    case KM_TAG_USER_AUTH_TYPE:
        // Only password authentication is enforced here.
        return entry.enumerated == 1 ? Placement::kHardware : Placement::kSoftware;
    case KM_TAG_ACTIVE_DATETIME:
    case KM_TAG_ORIGINATION_EXPIRE_DATETIME:
    case KM_TAG_USAGE_EXPIRE_DATETIME:
    case KM_TAG_ALL_USERS:
    case KM_TAG_USER_ID:
    case KM_TAG_CREATION_DATETIME:
        return Placement::kSoftware;
    case KM_TAG_INVALID:
    case KM_TAG_BOOTLOADER_ONLY:
    case KM_TAG_AUTH_TOKEN:
        return Placement::kReject;
    // Dropping these from the visible lists does not lose the ones that matter to a blob:
    // BuildHiddenAuthorizations picks up the application id and data, and the origin and root of
    // trust are supplied by this code, not by the caller.
    case KM_TAG_APPLICATION_ID:
    case KM_TAG_ALL_APPLICATIONS:
    case KM_TAG_APPLICATION_DATA:
    case KM_TAG_ORIGIN:
    case KM_TAG_ROLLBACK_RESISTANT:
    case KM_TAG_ROOT_OF_TRUST:
        return Placement::kUnsupported;
    // A tag missing from the cases above vanishes from both lists without a log line, so a newly
    // supported tag must be added here to be kept in the blob.
    default:
        return Placement::kIgnore;
    }
}

}  // namespace

DeviceContext::DeviceContext()
    : enforcement_(kMaxAccessTimeEntries, kMaxAccessCountEntries, &device_keys_) {
    // A factory whose allocation fails stays null; its algorithm then reads as
    // unsupported.
    rsa_factory_.reset(new (std::nothrow) RsaKeyFactory(this));
    ec_factory_.reset(new (std::nothrow) EcKeyFactory(this));
    aes_factory_.reset(new (std::nothrow) AesKeyFactory(this));
    hmac_factory_.reset(new (std::nothrow) HmacKeyFactory(this));
}

// The cache is emptied while the factories still exist, and the factories go in reverse order of
// creation. The members are then destroyed in reverse order of declaration, so enforcement_ goes
// before the device_keys_ it borrows.
DeviceContext::~DeviceContext() {
    parsed_keys_.Clear();
    hmac_factory_.reset();
    aes_factory_.reset();
    ec_factory_.reset();
    rsa_factory_.reset();
}

// The returned pointer stays owned by the context. Null means either an unknown algorithm or a
// factory that could not be allocated.
KeyFactory* DeviceContext::GetKeyFactory(keymaster_algorithm_t algorithm) const {
    switch (algorithm) {
    case KM_ALGORITHM_RSA:
        return rsa_factory_.get();
    case KM_ALGORITHM_EC:
        return ec_factory_.get();
    case KM_ALGORITHM_AES:
        return aes_factory_.get();
    case KM_ALGORITHM_HMAC:
        return hmac_factory_.get();
    }
    return nullptr;
}

const OperationFactory* DeviceContext::GetOperationFactory(keymaster_algorithm_t algorithm,
                                                           keymaster_purpose_t purpose) const {
    const KeyFactory* factory = GetKeyFactory(algorithm);
    return factory == nullptr ? nullptr : factory->GetOperationFactory(purpose);
}

// The array is static, so the caller must not free it. The count is in elements, here 4, and does
// not depend on which factories were allocated.
const keymaster_algorithm_t* DeviceContext::GetSupportedAlgorithms(size_t* count) const {
    *count = sizeof(kSupportedAlgorithms) / sizeof(kSupportedAlgorithms[0]);
    return kSupportedAlgorithms;
}

keymaster_error_t DeviceContext::SplitAuthorizations(const AuthorizationSet& key_description,
                                                     keymaster_key_origin_t origin,
                                                     AuthorizationSet* hw_enforced,
                                                     AuthorizationSet* sw_enforced) {
    sw_enforced->Clear();
    hw_enforced->Clear();

    for (const keymaster_key_param_t& entry : key_description) {
        switch (PlacementOf(entry)) {
        case Placement::kHardware:
            hw_enforced->push_back(entry);
            break;
        case Placement::kSoftware:
            sw_enforced->push_back(entry);
            break;
        case Placement::kReject:
            LOG_E("Invalid Tags specified(%d)", static_cast<int>(entry.tag));
            // The lists keep whatever was sorted before this tag, so a caller must not use them
            // after an error.
            return KM_ERROR_INVALID_KEY_BLOB;
        case Placement::kUnsupported:
            LOG_E("Unsupported Tag(%d)", static_cast<int>(entry.tag));
            break;
        case Placement::kIgnore:
            break;
        }
    }
    // The origin comes from the argument. Any origin tag in the description was dropped in the
    // loop, so a caller cannot choose its own.
    hw_enforced->push_back_enum(KM_TAG_ORIGIN, origin);

    // If both sets failed, the error of the software list is the one returned.
    keymaster_error_t error = MapSetState(*sw_enforced);
    if (error != KM_ERROR_OK) return error;
    return MapSetState(*hw_enforced);
}

// Absent tags add nothing, so a key made without application id and data is bound to the root of
// trust alone. Creating and parsing both go through this function, which keeps content and order
// the same on both sides. The output set is appended to, not cleared, so callers pass an empty
// one.
keymaster_error_t DeviceContext::BuildHiddenAuthorizations(const AuthorizationSet& source,
                                                           AuthorizationSet* hidden) {
    keymaster_blob_t value;
    if (source.GetTagValueBlob(KM_TAG_APPLICATION_ID, &value))
        hidden->push_back_blob(KM_TAG_APPLICATION_ID, value.data, value.data_length);
    if (source.GetTagValueBlob(KM_TAG_APPLICATION_DATA, &value))
        hidden->push_back_blob(KM_TAG_APPLICATION_DATA, value.data, value.data_length);
    // The terminating zero is left out: sizeof is 3, so 2 bytes are bound.
    hidden->push_back_blob(KM_TAG_ROOT_OF_TRUST, kRootOfTrust, sizeof(kRootOfTrust) - 1);
    return MapSetState(*hidden);
}

keymaster_error_t DeviceContext::CreateKeyBlob(const AuthorizationSet& key_description,
                                               keymaster_key_origin_t origin,
                                               const KeyMaterialBlob& key_material,
                                               KeyMaterialBlob* blob,
                                               AuthorizationSet* hw_enforced,
                                               AuthorizationSet* sw_enforced) {
    keymaster_error_t error =
        SplitAuthorizations(key_description, origin, hw_enforced, sw_enforced);
    if (error != KM_ERROR_OK) return error;
    AuthorizationSet hidden;
    // The description is read a second time because the split has dropped the application id and
    // data from both lists.
    error = BuildHiddenAuthorizations(key_description, &hidden);
    if (error != KM_ERROR_OK) return error;

    // Each blob gets its own random nonce. If the generator fails nothing is sealed, though the
    // two output lists are already filled.
    BlobNonce nonce{};
    error = GenerateRandom(nonce.bytes, sizeof(nonce.bytes));
    if (error != KM_ERROR_OK) return error;
    return SealKeyBlob(*hw_enforced, *sw_enforced, hidden, key_material, nonce, blob,
                       &device_keys_);
}

keymaster_error_t DeviceContext::ParseKeyBlob(const KeyMaterialBlob& blob,
                                              const AuthorizationSet& additional_params,
                                              KeyMaterialBlob* key_material,
                                              AuthorizationSet* hw_enforced,
                                              AuthorizationSet* sw_enforced) {
    // The hidden list is built from what the caller supplies now, so an application id or data
    // given at creation must be given again here.
    AuthorizationSet hidden;
    keymaster_error_t error = BuildHiddenAuthorizations(additional_params, &hidden);
    if (error != KM_ERROR_OK) return error;
    return UnsealKeyBlob(blob, hidden, hw_enforced, sw_enforced, key_material, &device_keys_);
}

keymaster_error_t DeviceContext::DeleteKey(const KeyMaterialBlob& /* blob */) const {
    // Blobs are stateless: there is nothing to delete.
    return KM_ERROR_OK;
}

keymaster_error_t DeviceContext::DeleteAllKeys() {
    // Forget the cached keys even if the increment fails: the next derivation
    // then reads the unchanged counter and yields the same keys.
    device_keys_.Forget();
    parsed_keys_.Clear();
    // On a device that never made a key the counter does not exist yet, and
    // advancing a missing counter fails: create it first, so that deleting
    // all keys succeeds there too.
    uint32_t counter = 0;
    keymaster_error_t error = ReadMonotonicCounter(&counter);
    if (error != KM_ERROR_OK) return error;
    return IncrementMonotonicCounter();
}

keymaster_error_t DeviceContext::SeedRandomFromPlatform() const {
    // 384 bits: the entropy and nonce a 256-bit-strength generator takes.
    uint8_t seed[48];
    if (gf_get_entropy(seed, sizeof(seed)) != 0) {
        LOG_E("Failed to read entropy from the platform");
        // The buffer may be partly filled even when the call fails, so it is wiped on this path
        // too.
        OPENSSL_cleanse(seed, sizeof(seed));
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // RAND_add counts entropy in bytes, not bits: 48 bytes are credited here, which makes the 384
    // bits.
    RAND_add(seed, sizeof(seed), static_cast<double>(sizeof(seed)));
    OPENSSL_cleanse(seed, sizeof(seed));
    return KM_ERROR_OK;
}

keymaster_error_t DeviceContext::AddRngEntropy(const uint8_t* buf, size_t length) const {
    // Caller-supplied bytes are mixed in but credited with no entropy.
    // RAND_add takes an int length: feed longer input in pieces.
    while (buf != nullptr && length > 0) {
        // A length of INT_MAX + 10 is fed as two pieces, INT_MAX and then 10. A null buffer or
        // zero length skips the loop and still returns KM_ERROR_OK.
        const int piece = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        RAND_add(buf, piece, 0);
        buf += piece;
        length -= static_cast<size_t>(piece);
    }
    return KM_ERROR_OK;
}

keymaster_error_t DeviceContext::GenerateRandom(uint8_t* buf, size_t length) const {
    // A null buffer is refused even when the length is 0.
    if (buf == nullptr) {
        LOG_E("Invalid input parameters");
        return KM_ERROR_UNEXPECTED_NULL_POINTER;
    }
    return GenerateDeviceRandom(buf, length);
}

}  // namespace keymaster
