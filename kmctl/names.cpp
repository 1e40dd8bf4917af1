// Name tables of the keymaster interface's numbers.
#include "names.h"

#include <stdio.h>
#include <stdlib.h>

#include "error_names.h"

namespace kmctl {
namespace {

// Translates keymaster numbers to interface names and option words, and option words back to
// numbers. Static tables hold the pairs, and small templates search them from the first row:
// FindValue by number, FindWord by word. The public functions pick a table and decide what an
// absent entry gives: parsers return false, while formatters mostly fall back to the number
// itself. Error names come from the client library, and only their meanings are kept here. Nothing
// changes after start-up, so calls need no order.
struct Named {
    uint32_t value;
    const char* name;  // full interface name
    const char* word;  // option word, or nullptr when not an option value
};

// Tags are not option values, so every word here is null. Words and WordOf build strings from that
// field without a null check, so neither may be given this table; TagName reads `name` through
// FindValue.
const Named kTags[] = {
    {KM_TAG_PURPOSE, "KM_TAG_PURPOSE", nullptr},
    {KM_TAG_ALGORITHM, "KM_TAG_ALGORITHM", nullptr},
    {KM_TAG_KEY_SIZE, "KM_TAG_KEY_SIZE", nullptr},
    {KM_TAG_BLOCK_MODE, "KM_TAG_BLOCK_MODE", nullptr},
    {KM_TAG_DIGEST, "KM_TAG_DIGEST", nullptr},
    {KM_TAG_PADDING, "KM_TAG_PADDING", nullptr},
    {KM_TAG_CALLER_NONCE, "KM_TAG_CALLER_NONCE", nullptr},
    {KM_TAG_MIN_MAC_LENGTH, "KM_TAG_MIN_MAC_LENGTH", nullptr},
    {KM_TAG_DIGEST_OLD, "KM_TAG_DIGEST_OLD", nullptr},
    {KM_TAG_PADDING_OLD, "KM_TAG_PADDING_OLD", nullptr},
    {KM_TAG_RSA_PUBLIC_EXPONENT, "KM_TAG_RSA_PUBLIC_EXPONENT", nullptr},
    {KM_TAG_BLOB_USAGE_REQUIREMENTS, "KM_TAG_BLOB_USAGE_REQUIREMENTS", nullptr},
    {KM_TAG_BOOTLOADER_ONLY, "KM_TAG_BOOTLOADER_ONLY", nullptr},
    {KM_TAG_ACTIVE_DATETIME, "KM_TAG_ACTIVE_DATETIME", nullptr},
    {KM_TAG_ORIGINATION_EXPIRE_DATETIME, "KM_TAG_ORIGINATION_EXPIRE_DATETIME", nullptr},
    {KM_TAG_USAGE_EXPIRE_DATETIME, "KM_TAG_USAGE_EXPIRE_DATETIME", nullptr},
    {KM_TAG_MIN_SECONDS_BETWEEN_OPS, "KM_TAG_MIN_SECONDS_BETWEEN_OPS", nullptr},
    {KM_TAG_MAX_USES_PER_BOOT, "KM_TAG_MAX_USES_PER_BOOT", nullptr},
    {KM_TAG_ALL_USERS, "KM_TAG_ALL_USERS", nullptr},
    {KM_TAG_USER_ID, "KM_TAG_USER_ID", nullptr},
    {KM_TAG_USER_SECURE_ID, "KM_TAG_USER_SECURE_ID", nullptr},
    {KM_TAG_NO_AUTH_REQUIRED, "KM_TAG_NO_AUTH_REQUIRED", nullptr},
    {KM_TAG_USER_AUTH_TYPE, "KM_TAG_USER_AUTH_TYPE", nullptr},
    {KM_TAG_AUTH_TIMEOUT, "KM_TAG_AUTH_TIMEOUT", nullptr},
    {KM_TAG_ALL_APPLICATIONS, "KM_TAG_ALL_APPLICATIONS", nullptr},
    {KM_TAG_APPLICATION_ID, "KM_TAG_APPLICATION_ID", nullptr},
    {KM_TAG_APPLICATION_DATA, "KM_TAG_APPLICATION_DATA", nullptr},
    {KM_TAG_CREATION_DATETIME, "KM_TAG_CREATION_DATETIME", nullptr},
    {KM_TAG_ORIGIN, "KM_TAG_ORIGIN", nullptr},
    {KM_TAG_ROLLBACK_RESISTANT, "KM_TAG_ROLLBACK_RESISTANT", nullptr},
    {KM_TAG_ROOT_OF_TRUST, "KM_TAG_ROOT_OF_TRUST", nullptr},
    {KM_TAG_ASSOCIATED_DATA, "KM_TAG_ASSOCIATED_DATA", nullptr},
    {KM_TAG_NONCE, "KM_TAG_NONCE", nullptr},
    {KM_TAG_AUTH_TOKEN, "KM_TAG_AUTH_TOKEN", nullptr},
    {KM_TAG_MAC_LENGTH, "KM_TAG_MAC_LENGTH", nullptr},
};

// Each word is both what ParseAlgorithm accepts and what AlgorithmWord prints, so changing one
// alters the command line and the output together.
const Named kAlgorithms[] = {
    {KM_ALGORITHM_RSA, "KM_ALGORITHM_RSA", "rsa"},
    {KM_ALGORITHM_EC, "KM_ALGORITHM_EC", "ec"},
    {KM_ALGORITHM_AES, "KM_ALGORITHM_AES", "aes"},
    {KM_ALGORITHM_HMAC, "KM_ALGORITHM_HMAC", "hmac"},
};
// Row order is the order in which PurposeWords returns the words; the other word lists follow
// their tables in the same way.
const Named kPurposes[] = {
    {KM_PURPOSE_ENCRYPT, "KM_PURPOSE_ENCRYPT", "encrypt"},
    {KM_PURPOSE_DECRYPT, "KM_PURPOSE_DECRYPT", "decrypt"},
    {KM_PURPOSE_SIGN, "KM_PURPOSE_SIGN", "sign"},
    {KM_PURPOSE_VERIFY, "KM_PURPOSE_VERIFY", "verify"},
};
const Named kModes[] = {
    {KM_MODE_ECB, "KM_MODE_ECB", "ecb"},
    {KM_MODE_CBC, "KM_MODE_CBC", "cbc"},
    {KM_MODE_CTR, "KM_MODE_CTR", "ctr"},
    {KM_MODE_GCM, "KM_MODE_GCM", "gcm"},
};
// PKCS#1 v1.5 has two rows because the interface numbers its encryption and signature paddings
// separately. A bare "pkcs1" matches neither.
const Named kPaddings[] = {
    {KM_PAD_NONE, "KM_PAD_NONE", "none"},
    {KM_PAD_RSA_OAEP, "KM_PAD_RSA_OAEP", "oaep"},
    {KM_PAD_RSA_PSS, "KM_PAD_RSA_PSS", "pss"},
    {KM_PAD_RSA_PKCS1_1_5_ENCRYPT, "KM_PAD_RSA_PKCS1_1_5_ENCRYPT", "pkcs1-encrypt"},
    {KM_PAD_RSA_PKCS1_1_5_SIGN, "KM_PAD_RSA_PKCS1_1_5_SIGN", "pkcs1-sign"},
    {KM_PAD_PKCS7, "KM_PAD_PKCS7", "pkcs7"},
};
// A digest added here also needs a case in DigestBytes, which would otherwise return 0 for it.
const Named kDigests[] = {
    {KM_DIGEST_NONE, "KM_DIGEST_NONE", "none"},
    {KM_DIGEST_MD5, "KM_DIGEST_MD5", "md5"},
    {KM_DIGEST_SHA1, "KM_DIGEST_SHA1", "sha1"},
    {KM_DIGEST_SHA_2_224, "KM_DIGEST_SHA_2_224", "sha224"},
    {KM_DIGEST_SHA_2_256, "KM_DIGEST_SHA_2_256", "sha256"},
    {KM_DIGEST_SHA_2_384, "KM_DIGEST_SHA_2_384", "sha384"},
    {KM_DIGEST_SHA_2_512, "KM_DIGEST_SHA_2_512", "sha512"},
};
// A key format is not the value of any tag in EnumValueName, so this table serves FormatWord only.
const Named kFormats[] = {
    {KM_KEY_FORMAT_X509, "KM_KEY_FORMAT_X509", "x509"},
    {KM_KEY_FORMAT_PKCS8, "KM_KEY_FORMAT_PKCS8", "pkcs8"},
    {KM_KEY_FORMAT_RAW, "KM_KEY_FORMAT_RAW", "raw"},
};
// OriginWord in named_keys.cpp spells these words in a switch of its own, so a new origin has to
// be added in both places.
const Named kOrigins[] = {
    {KM_ORIGIN_GENERATED, "KM_ORIGIN_GENERATED", "generated"},
    {KM_ORIGIN_IMPORTED, "KM_ORIGIN_IMPORTED", "imported"},
};
// The types are bits that can be combined, and a combination has no row of its own: password with
// fingerprint is 3, which ParseAuthType takes as a number and EnumValueName prints as "3".
const Named kAuthTypes[] = {
    {HW_AUTH_NONE, "HW_AUTH_NONE", "none"},
    {HW_AUTH_PASSWORD, "HW_AUTH_PASSWORD", "password"},
    {HW_AUTH_FINGERPRINT, "HW_AUTH_FINGERPRINT", "fingerprint"},
    {HW_AUTH_ANY, "HW_AUTH_ANY", "any"},
};

// What each error means to the person who ran the command; the names come
// from the client library's table (KnownErrorName).
struct ErrorInfo {
    // Signed, unlike Named's value, because keymaster error codes are negative; this is why errors
    // have their own table and lookup.
    int32_t code;
    const char* meaning;
};

// Order does not matter to FindError. A code without a row still gets its name from ErrorName, and
// only its meaning falls back to the general text.
const ErrorInfo kErrors[] = {
    {KM_ERROR_OK, "success"},
    {KM_ERROR_UNSUPPORTED_PURPOSE, "the algorithm has no operation for this purpose"},
    {KM_ERROR_INCOMPATIBLE_PURPOSE, "the key is not authorized for this purpose"},
    {KM_ERROR_UNSUPPORTED_ALGORITHM, "the algorithm is missing or not supported"},
    {KM_ERROR_INCOMPATIBLE_ALGORITHM, "the key data does not match the requested algorithm"},
    {KM_ERROR_UNSUPPORTED_KEY_SIZE, "the key size is missing or not supported for this algorithm"},
    {KM_ERROR_UNSUPPORTED_BLOCK_MODE, "exactly one supported block mode must be given"},
    {KM_ERROR_INCOMPATIBLE_BLOCK_MODE, "the key is not authorized for this block mode"},
    {KM_ERROR_UNSUPPORTED_MAC_LENGTH, "the MAC or tag length is outside what the algorithm allows"},
    {KM_ERROR_UNSUPPORTED_PADDING_MODE, "the padding mode is missing or not supported here"},
    {KM_ERROR_INCOMPATIBLE_PADDING_MODE, "the key is not authorized for this padding mode"},
    {KM_ERROR_UNSUPPORTED_DIGEST, "the digest is missing or not supported here"},
    {KM_ERROR_INCOMPATIBLE_DIGEST, "the key is not authorized for this digest"},
    {KM_ERROR_UNSUPPORTED_KEY_FORMAT, "this key format is not supported for this key"},
    {KM_ERROR_INVALID_INPUT_LENGTH, "the input length does not suit the key or mode"},
    {KM_ERROR_KEY_NOT_YET_VALID, "the key is not yet valid"},
    {KM_ERROR_KEY_EXPIRED, "the key has expired"},
    {KM_ERROR_KEY_USER_NOT_AUTHENTICATED,
     "the key needs a valid auth token from a user authentication"},
    {KM_ERROR_OUTPUT_PARAMETER_NULL, "an internal output was missing"},
    {KM_ERROR_INVALID_OPERATION_HANDLE, "no running operation has this handle"},
    {KM_ERROR_VERIFICATION_FAILED, "the signature, MAC or tag does not match the data"},
    {KM_ERROR_TOO_MANY_OPERATIONS, "all operation slots (or rate-limit entries) are in use"},
    {KM_ERROR_UNEXPECTED_NULL_POINTER, "a required input was missing"},
    {KM_ERROR_INVALID_KEY_BLOB,
     "the key blob is damaged, from another device or state, or needs other app id/data"},
    {KM_ERROR_INVALID_ARGUMENT, "a parameter is missing or wrong"},
    {KM_ERROR_INVALID_TAG, "a tag is not allowed here"},
    {KM_ERROR_MEMORY_ALLOCATION_FAILED, "the TA ran out of memory"},
    {KM_ERROR_IMPORT_PARAMETER_MISMATCH, "the key parameters contradict the imported key data"},
    {KM_ERROR_UNSUPPORTED_EC_FIELD, "the EC curve is not supported"},
    {KM_ERROR_INVALID_NONCE, "the IV or nonce has the wrong length"},
    {KM_ERROR_MISSING_MAC_LENGTH, "the operation needs a MAC length (--mac-length)"},
    {KM_ERROR_KEY_RATE_LIMIT_EXCEEDED,
     "the key was used again before its minimum seconds between operations"},
    {KM_ERROR_CALLER_NONCE_PROHIBITED, "the key does not allow a caller-chosen nonce"},
    {KM_ERROR_KEY_MAX_OPS_EXCEEDED, "the key reached its maximum uses for this boot"},
    {KM_ERROR_INVALID_MAC_LENGTH, "the MAC length is below the key's minimum"},
    {KM_ERROR_MISSING_MIN_MAC_LENGTH, "the key needs a minimum MAC length (--min-mac-length)"},
    {KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH, "the minimum MAC length is not supported for this key"},
    {KM_ERROR_UNKNOWN_ERROR, "the TA failed for an unspecified reason"},
};

// Taking the array by reference lets the compiler supply N, so a table can grow without a count to
// maintain. The result points into a static table and stays valid; it is null when no row matches.
template <size_t N>
const Named* FindValue(const Named (&table)[N], uint32_t value) {
    for (const Named& n : table) {
        if (n.value == value) return &n;
    }
    return nullptr;
}

// The match is exact and case-sensitive: "sha256" is found, "SHA256" is not. *out is written only
// on success.
template <size_t N>
bool FindWord(const Named (&table)[N], const std::string& word, uint32_t* out) {
    for (const Named& n : table) {
        // The null test must stay in front, since comparing a std::string with a null pointer is
        // undefined.
        if (n.word != nullptr && word == n.word) {
            *out = n.value;
            return true;
        }
    }
    return false;
}

// Needs a table in which every row has a word, because a null pointer cannot become a std::string.
template <size_t N>
std::vector<std::string> Words(const Named (&table)[N]) {
    std::vector<std::string> words;
    for (const Named& n : table) words.push_back(n.word);
    return words;
}

// A value without a row comes back in decimal, so output stays readable for numbers this table
// lacks. A row that is found must have a word.
template <size_t N>
std::string WordOf(const Named (&table)[N], uint32_t value) {
    const Named* n = FindValue(table, value);
    return n != nullptr ? n->word : std::to_string(value);
}

const ErrorInfo* FindError(int32_t code) {
    for (const ErrorInfo& e : kErrors) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

}  // namespace

// An unlisted tag is shown in hexadecimal with eight digits: 5 gives "TAG_0x00000005". That is 14
// characters and a NUL for any 32-bit tag, well inside the buffer.
std::string TagName(uint32_t tag) {
    const Named* n = FindValue(kTags, tag);
    if (n != nullptr) return n->name;
    char buf[32];
    snprintf(buf, sizeof(buf), "TAG_0x%08X", tag);
    return buf;
}

// Two kinds of absence differ here. A tag without a value table gives "", which tells the caller
// that the value is not an enumeration; a listed tag with an unlisted value gives the number, so
// KM_TAG_ALGORITHM with 99 gives "99".
std::string EnumValueName(uint32_t tag, uint32_t value) {
    const Named* n = nullptr;
    switch (tag) {
        case KM_TAG_PURPOSE: n = FindValue(kPurposes, value); break;
        case KM_TAG_ALGORITHM: n = FindValue(kAlgorithms, value); break;
        case KM_TAG_BLOCK_MODE: n = FindValue(kModes, value); break;
        case KM_TAG_DIGEST:
        // The old digest and padding tags carry the same values as the current ones, so they share
        // their tables.
        case KM_TAG_DIGEST_OLD: n = FindValue(kDigests, value); break;
        case KM_TAG_PADDING:
        case KM_TAG_PADDING_OLD: n = FindValue(kPaddings, value); break;
        case KM_TAG_ORIGIN: n = FindValue(kOrigins, value); break;
        case KM_TAG_USER_AUTH_TYPE: n = FindValue(kAuthTypes, value); break;
        default: return "";
    }
    return n != nullptr ? n->name : std::to_string(value);
}

// A code the library has no name for keeps its number in the text: -5000 would become
// "KM_ERROR_-5000".
std::string ErrorName(int32_t error) {
    const char* name = okm::KnownErrorName(static_cast<keymaster_error_t>(error));
    return name != nullptr ? name : "KM_ERROR_" + std::to_string(error);
}

std::string ErrorMeaning(int32_t error) {
    const ErrorInfo* e = FindError(error);
    return e != nullptr ? e->meaning : "an error code this kmctl does not know";
}

// Puts the number beside the name, as in "KM_ERROR_UNSUPPORTED_PURPOSE (-2)".
std::string ErrorLabel(int32_t error) {
    return ErrorName(error) + " (" + std::to_string(error) + ")";
}

// `v` needs no initial value because it is read only after FindWord has set it. On false *out is
// untouched, so the caller's earlier value survives. The four parsers after this one work alike.
bool ParseAlgorithm(const std::string& w, keymaster_algorithm_t* out) {
    uint32_t v;
    if (!FindWord(kAlgorithms, w, &v)) return false;
    *out = static_cast<keymaster_algorithm_t>(v);
    return true;
}
bool ParsePurpose(const std::string& w, keymaster_purpose_t* out) {
    uint32_t v;
    if (!FindWord(kPurposes, w, &v)) return false;
    *out = static_cast<keymaster_purpose_t>(v);
    return true;
}
bool ParseDigest(const std::string& w, keymaster_digest_t* out) {
    uint32_t v;
    if (!FindWord(kDigests, w, &v)) return false;
    *out = static_cast<keymaster_digest_t>(v);
    return true;
}
bool ParsePadding(const std::string& w, keymaster_padding_t* out) {
    uint32_t v;
    if (!FindWord(kPaddings, w, &v)) return false;
    *out = static_cast<keymaster_padding_t>(v);
    return true;
}
bool ParseBlockMode(const std::string& w, keymaster_block_mode_t* out) {
    uint32_t v;
    if (!FindWord(kModes, w, &v)) return false;
    *out = static_cast<keymaster_block_mode_t>(v);
    return true;
}
// Tries the words first, then a number, since a combination of types has no word.
bool ParseAuthType(const std::string& w, uint32_t* out) {
    if (FindWord(kAuthTypes, w, out)) return true;
    // Without this an empty string would pass as 0: strtoull would stop at once on the terminating
    // NUL, which the check below takes for a complete parse.
    if (w.empty()) return false;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "0x3" is 3 and "010" is 8.
    unsigned long long v = strtoull(w.c_str(), &end, 0);
    // Refuses trailing text such as "3x" and values over 32 bits: 0xFFFFFFFF passes, 0x100000000
    // does not. Overflow and "-1" both come back from strtoull as its largest value and fail here
    // too.
    if (*end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

std::vector<std::string> PurposeWords() { return Words(kPurposes); }
std::vector<std::string> DigestWords() { return Words(kDigests); }
std::vector<std::string> PaddingWords() { return Words(kPaddings); }
std::vector<std::string> BlockModeWords() { return Words(kModes); }

// These functions keep the plain form std::string(uint32_t) because CmdKeys passes several of them
// as function pointers to its own Words.
std::string AlgorithmWord(uint32_t v) { return WordOf(kAlgorithms, v); }
std::string DigestWord(uint32_t v) { return WordOf(kDigests, v); }
std::string PaddingWord(uint32_t v) { return WordOf(kPaddings, v); }
std::string BlockModeWord(uint32_t v) { return WordOf(kModes, v); }
std::string PurposeWord(uint32_t v) { return WordOf(kPurposes, v); }
std::string FormatWord(uint32_t v) { return WordOf(kFormats, v); }

// The digest's output length in bytes, such as 224 / 8 = 28 for SHA-224. KM_DIGEST_NONE and
// unknown values both give 0, so a caller must handle 0 before using the result as a length.
uint32_t DigestBytes(uint32_t digest) {
    switch (digest) {
        case KM_DIGEST_MD5: return 16;
        case KM_DIGEST_SHA1: return 20;
        case KM_DIGEST_SHA_2_224: return 28;
        case KM_DIGEST_SHA_2_256: return 32;
        case KM_DIGEST_SHA_2_384: return 48;
        case KM_DIGEST_SHA_2_512: return 64;
        default: return 0;
    }
}

}  // namespace kmctl
