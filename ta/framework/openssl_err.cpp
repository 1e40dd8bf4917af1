// Translation of crypto-library failures into keymaster errors.
//
// The library keeps a per-thread error queue. A translation drains the
// calling thread's queue, picks the entry that names the failure, rewrites it
// into the classic packing (library << 24 | reason) with the library and
// reason numbers the tables below are written for, and remembers it in a
// thread-local slot. A failure that raised nothing therefore translates to the
// thread's earlier error, and a thread that never saw an error holds the
// all-ones code (library 255, reason 4095).
//
// The queue is read only here, after a call has failed: the library raises
// and pops errors inside calls that succeed, so observing the raising itself
// would report failures the caller never had.
#include <keymaster/openssl_err.h>

#include <stdint.h>

#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/proverr.h>
#include <openssl/rsaerr.h>

#include <keymaster/logger.h>

#include "gf_platform.h"

namespace keymaster {
namespace {

constexpr uint32_t kNoError = 0xFFFFFFFFu;

// Library and reason numbers of the classic packing.
constexpr uint32_t kLibRsa = 4;
constexpr uint32_t kLibEvp = 6;
constexpr uint32_t kLibAsn1 = 13;

constexpr uint32_t Pack(uint32_t lib, uint32_t reason) { return (lib << 24) | (reason & 0xFFF); }

struct ThreadError {
    uint32_t code = kNoError;           // classic packing
    unsigned long library_code = kNoError;  // the library's own entry, for its text
};

thread_local ThreadError t_last_error;

// Entries that only say "a lower layer failed": the provider's "RSA lib" and
// "failed to decrypt", and the decoder's "unsupported" (it tried every decoder
// and none took the bytes). The lower layer's own entry names the failure.
bool IsWrapper(unsigned long e) {
    int lib = ERR_GET_LIB(e);
    int reason = ERR_GET_REASON(e);
    if (lib == ERR_LIB_PROV) return reason == ERR_R_RSA_LIB || reason == PROV_R_FAILED_TO_DECRYPT;
    if (lib == ERR_LIB_OSSL_DECODER) return reason == ERR_R_UNSUPPORTED;
    return false;
}

// Rewrites a library entry into the classic library and reason numbers the
// tables are written for. Cipher failures and the RSA key-size refusal come
// from the provider library and are reported as the reasons the cipher and
// RSA layers used to raise themselves; "bad key length" moved to a new number. Every other provider reason stays
// in its own library: read by EVP numbers it would mean something else.
uint32_t Normalize(unsigned long e) {
    uint32_t lib = static_cast<uint32_t>(ERR_GET_LIB(e));
    uint32_t reason = static_cast<uint32_t>(ERR_GET_REASON(e)) & 0xFFF;
    if (lib == ERR_LIB_PROV) {
        if (reason == PROV_R_BAD_DECRYPT) return Pack(kLibEvp, 100);
        if (reason == PROV_R_WRONG_FINAL_BLOCK_LENGTH) return Pack(kLibEvp, 109);
        // Refused RSA key size, raised when the size is set for generation.
        if (reason == PROV_R_KEY_SIZE_TOO_SMALL) return Pack(kLibRsa, 120);
    }
    if (lib == ERR_LIB_EVP && reason == EVP_R_BAD_KEY_LENGTH) return Pack(kLibEvp, 137);
    return Pack(lib, reason);
}

// Empties the calling thread's queue into t_last_error. Keeps the newest
// entry that is not a wrapper, or the newest wrapper when there is nothing
// else; an empty queue leaves the earlier error in place.
void RecordQueuedErrors() {
    unsigned long chosen = 0;
    bool chosen_is_wrapper = false;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        bool wrapper = IsWrapper(e);
        if (chosen == 0 || !wrapper || chosen_is_wrapper) {
            chosen = e;
            chosen_is_wrapper = wrapper;
        }
    }
    if (chosen == 0) return;
    t_last_error.code = Normalize(chosen);
    t_last_error.library_code = chosen;
}

keymaster_error_t TranslateRsaReason(uint32_t reason) {
    switch (reason) {
    case 110:  // RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE
    case 122:  // RSA_R_DATA_TOO_SMALL_FOR_KEY_SIZE
        return KM_ERROR_INVALID_INPUT_LENGTH;
    case 120:  // RSA_R_KEY_SIZE_TOO_SMALL
        LOG_W("RSA key is too small to use with selected padding/digest");
        return KM_ERROR_INCOMPATIBLE_PADDING_MODE;
    case 132:  // RSA_R_DATA_TOO_LARGE_FOR_MODULUS
        return KM_ERROR_INVALID_ARGUMENT;
    default:
        return KM_ERROR_UNKNOWN_ERROR;
    }
}

// Reason numbers are the cipher layer's classic ones; several no longer
// exist in the library headers, so they are written as numbers.
keymaster_error_t TranslateEvpReason(uint32_t reason) {
    switch (reason) {
    case 100:  // BAD_DECRYPT
    case 114:  // DECODE_ERROR
    case 115:  // ENCODE_ERROR
    case 153:  // DIFFERENT_PARAMETERS
        return KM_ERROR_INVALID_ARGUMENT;

    case 101:  // DIFFERENT_KEY_TYPES
        return KM_ERROR_INCOMPATIBLE_ALGORITHM;

    case 103:  // MISSING_PARAMETERS
    case 106:  // PUBLIC_KEY_NOT_RSA
    case 110:  // WRONG_PUBLIC_KEY_TYPE
    case 112:  // BN_DECODE_ERROR
    case 113:  // BN_PUBKEY_ERROR
    case 116:  // NO_DSA_PARAMETERS
    case 122:  // CIPHER_PARAMETER_ERROR
    case 127:  // EXPECTING_AN_RSA_KEY
    case 128:  // EXPECTING_A_DH_KEY
    case 129:  // EXPECTING_A_DSA_KEY
    case 130:  // INVALID_KEY_LENGTH
    case 136:  // BAD_BLOCK_LENGTH
    case 141:  // EXPECTING_A_ECDSA_KEY
    case 142:  // EXPECTING_A_EC_KEY
    case 145:  // PRIVATE_KEY_DECODE_ERROR
    case 146:  // PRIVATE_KEY_ENCODE_ERROR
    case 152:  // INVALID_DIGEST
    case 155:  // BUFFER_TOO_SMALL
    case 165:  // ERROR_LOADING_SECTION
        return KM_ERROR_INVALID_KEY_BLOB;

    case 107:  // UNSUPPORTED_CIPHER
    case 117:  // PKCS8_UNKNOWN_BROKEN_TYPE
    case 118:  // UNSUPPORTED_PRIVATE_KEY_ALGORITHM
    case 121:  // UNKNOWN_PBE_ALGORITHM
    case 124:  // UNSUPPORTED_KEY_DERIVATION_FUNCTION
    case 125:  // UNSUPPORTED_PRF
    case 126:  // UNSUPPORTED_SALT_TYPE
    case 135:  // UNSUPORTED_NUMBER_OF_ROUNDS
    case 150:  // OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE
    case 151:  // OPERATON_NOT_INITIALIZED
    case 156:  // UNSUPPORTED_ALGORITHM
    case 160:  // UNKNOWN_CIPHER
        return KM_ERROR_UNSUPPORTED_ALGORITHM;

    case 109:  // WRONG_FINAL_BLOCK_LENGTH
    case 138:  // DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH
        return KM_ERROR_INVALID_INPUT_LENGTH;

    case 123:  // UNSUPPORTED_KEYLENGTH
    case 137:  // BAD_KEY_LENGTH
        return KM_ERROR_UNSUPPORTED_KEY_SIZE;

    case 161:  // UNKNOWN_DIGEST
        return KM_ERROR_UNSUPPORTED_DIGEST;

    default:
        return KM_ERROR_UNKNOWN_ERROR;
    }
}

}  // namespace

keymaster_error_t TranslateLastOpenSslError() {
    // Taken before anything else so that the queue is emptied on every path:
    // stale entries must never be mistaken for a later failure.
    RecordQueuedErrors();

    uint32_t tid = 0;
    if (gf_gettid(&tid) != 0) {
        gf_print("[%s][%d]: Error: gf_gettid() call failed\n", "TranslateLastOpenSslError",
                 __LINE__);
        return KM_ERROR_UNKNOWN_ERROR;
    }

    const ThreadError& last = t_last_error;
    char text[256];
    ERR_error_string_n(last.library_code, text, sizeof(text));
    LOG_D("%s", text);

    uint32_t lib = last.code >> 24;
    uint32_t reason = last.code & 0xFFF;
    switch (lib) {
    case kLibRsa:
        return TranslateRsaReason(reason);
    case kLibEvp:
        return TranslateEvpReason(reason);
    case kLibAsn1:
        LOG_E("ASN.1 parsing error %d", static_cast<int>(reason));
        return KM_ERROR_INVALID_ARGUMENT;
    default:
        LOG_E("Openssl error %d, %d", static_cast<int>(lib), static_cast<int>(reason));
        return KM_ERROR_UNKNOWN_ERROR;
    }
}

}  // namespace keymaster
