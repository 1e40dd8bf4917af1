// Keymaster interface constants: tag numbers, enumeration values and error
// codes as they appear on the wire. Every value here is fixed by the command
// interface that normal-world clients speak; never renumber.
//
// The client library publishes this header, so it is valid C11 as well as
// C++: in C each enumeration is 32 bits wide, as the C++ declarations name
// (values above INT_MAX are a GNU C extension, marked as such).
#ifndef KEYMASTER_KEYMASTER_DEFS_H_
#define KEYMASTER_KEYMASTER_DEFS_H_

#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
#define KM_DEFS_ENUM(type) typedef enum : type
#else
#include <stdbool.h>
#define KM_DEFS_ENUM(type) __extension__ typedef enum
#endif

// Tag value types live in the top four bits of a tag.
KM_DEFS_ENUM(uint32_t) {
    KM_INVALID = 0u << 28,
    KM_ENUM = 1u << 28,
    KM_ENUM_REP = 2u << 28,
    KM_UINT = 3u << 28,
    KM_UINT_REP = 4u << 28,
    KM_ULONG = 5u << 28,
    KM_DATE = 6u << 28,
    KM_BOOL = 7u << 28,
    KM_BIGNUM = 8u << 28,
    KM_BYTES = 9u << 28,
    KM_ULONG_REP = 10u << 28,
} keymaster_tag_type_t;

KM_DEFS_ENUM(uint32_t) {
    KM_TAG_INVALID = 0x00000000,
    KM_TAG_PURPOSE = 0x20000001,
    KM_TAG_ALGORITHM = 0x10000002,
    KM_TAG_KEY_SIZE = 0x30000003,
    KM_TAG_BLOCK_MODE = 0x20000004,
    KM_TAG_DIGEST = 0x20000005,
    KM_TAG_PADDING = 0x20000006,
    KM_TAG_CALLER_NONCE = 0x70000007,
    KM_TAG_MIN_MAC_LENGTH = 0x30000008,
    KM_TAG_DIGEST_OLD = 0x10000005,
    KM_TAG_PADDING_OLD = 0x10000007,
    KM_TAG_RSA_PUBLIC_EXPONENT = 0x500000C8,
    KM_TAG_BLOB_USAGE_REQUIREMENTS = 0x1000012D,
    KM_TAG_BOOTLOADER_ONLY = 0x7000012E,
    KM_TAG_ACTIVE_DATETIME = 0x60000190,
    KM_TAG_ORIGINATION_EXPIRE_DATETIME = 0x60000191,
    KM_TAG_USAGE_EXPIRE_DATETIME = 0x60000192,
    KM_TAG_MIN_SECONDS_BETWEEN_OPS = 0x30000193,
    KM_TAG_MAX_USES_PER_BOOT = 0x30000194,
    KM_TAG_ALL_USERS = 0x700001F4,
    KM_TAG_USER_ID = 0x300001F5,
    KM_TAG_USER_SECURE_ID = 0xA00001F6,
    KM_TAG_NO_AUTH_REQUIRED = 0x700001F7,
    KM_TAG_USER_AUTH_TYPE = 0x100001F8,
    KM_TAG_AUTH_TIMEOUT = 0x300001F9,
    KM_TAG_ALL_APPLICATIONS = 0x70000258,
    KM_TAG_APPLICATION_ID = 0x90000259,
    KM_TAG_APPLICATION_DATA = 0x900002BC,
    KM_TAG_CREATION_DATETIME = 0x600002BD,
    KM_TAG_ORIGIN = 0x100002BE,
    KM_TAG_ROLLBACK_RESISTANT = 0x700002BF,
    KM_TAG_ROOT_OF_TRUST = 0x900002C0,
    KM_TAG_ASSOCIATED_DATA = 0x900003E8,
    KM_TAG_NONCE = 0x900003E9,
    KM_TAG_AUTH_TOKEN = 0x900003EA,
    KM_TAG_MAC_LENGTH = 0x300003EB,
} keymaster_tag_t;

#ifdef __cplusplus
inline keymaster_tag_type_t keymaster_tag_get_type(uint32_t tag) {
    return static_cast<keymaster_tag_type_t>(tag & 0xF0000000u);
}
#else
static inline keymaster_tag_type_t keymaster_tag_get_type(uint32_t tag) {
    return (keymaster_tag_type_t)(tag & 0xF0000000u);
}
#endif

KM_DEFS_ENUM(uint32_t) {
    KM_ALGORITHM_RSA = 1,
    KM_ALGORITHM_EC = 3,
    KM_ALGORITHM_AES = 32,
    KM_ALGORITHM_HMAC = 128,
} keymaster_algorithm_t;

KM_DEFS_ENUM(uint32_t) {
    KM_PURPOSE_ENCRYPT = 0,
    KM_PURPOSE_DECRYPT = 1,
    KM_PURPOSE_SIGN = 2,
    KM_PURPOSE_VERIFY = 3,
} keymaster_purpose_t;

KM_DEFS_ENUM(uint32_t) {
    KM_MODE_ECB = 1,
    KM_MODE_CBC = 2,
    KM_MODE_CTR = 3,
    KM_MODE_GCM = 32,
} keymaster_block_mode_t;

KM_DEFS_ENUM(uint32_t) {
    KM_PAD_NONE = 1,
    KM_PAD_RSA_OAEP = 2,
    KM_PAD_RSA_PSS = 3,
    KM_PAD_RSA_PKCS1_1_5_ENCRYPT = 4,
    KM_PAD_RSA_PKCS1_1_5_SIGN = 5,
    KM_PAD_PKCS7 = 64,
} keymaster_padding_t;

KM_DEFS_ENUM(uint32_t) {
    KM_DIGEST_NONE = 0,
    KM_DIGEST_MD5 = 1,
    KM_DIGEST_SHA1 = 2,
    KM_DIGEST_SHA_2_224 = 3,
    KM_DIGEST_SHA_2_256 = 4,
    KM_DIGEST_SHA_2_384 = 5,
    KM_DIGEST_SHA_2_512 = 6,
} keymaster_digest_t;

KM_DEFS_ENUM(uint32_t) {
    KM_KEY_FORMAT_X509 = 0,
    KM_KEY_FORMAT_PKCS8 = 1,
    KM_KEY_FORMAT_RAW = 3,
} keymaster_key_format_t;

KM_DEFS_ENUM(uint32_t) {
    KM_ORIGIN_GENERATED = 0,
    KM_ORIGIN_IMPORTED = 2,
} keymaster_key_origin_t;

// Authenticator types of an auth token (a bit mask).
KM_DEFS_ENUM(uint32_t) {
    HW_AUTH_NONE = 0,
    HW_AUTH_PASSWORD = 1u << 0,
    HW_AUTH_FINGERPRINT = 1u << 1,
    HW_AUTH_ANY = 0xFFFFFFFFu,
} hw_authenticator_type_t;

KM_DEFS_ENUM(int32_t) {
    KM_ERROR_OK = 0,
    KM_ERROR_UNSUPPORTED_PURPOSE = -2,
    KM_ERROR_INCOMPATIBLE_PURPOSE = -3,
    KM_ERROR_UNSUPPORTED_ALGORITHM = -4,
    KM_ERROR_INCOMPATIBLE_ALGORITHM = -5,
    KM_ERROR_UNSUPPORTED_KEY_SIZE = -6,
    KM_ERROR_UNSUPPORTED_BLOCK_MODE = -7,
    KM_ERROR_INCOMPATIBLE_BLOCK_MODE = -8,
    KM_ERROR_UNSUPPORTED_MAC_LENGTH = -9,
    KM_ERROR_UNSUPPORTED_PADDING_MODE = -10,
    KM_ERROR_INCOMPATIBLE_PADDING_MODE = -11,
    KM_ERROR_UNSUPPORTED_DIGEST = -12,
    KM_ERROR_INCOMPATIBLE_DIGEST = -13,
    KM_ERROR_UNSUPPORTED_KEY_FORMAT = -17,
    KM_ERROR_INVALID_INPUT_LENGTH = -21,
    KM_ERROR_KEY_NOT_YET_VALID = -24,
    KM_ERROR_KEY_EXPIRED = -25,
    KM_ERROR_KEY_USER_NOT_AUTHENTICATED = -26,
    KM_ERROR_OUTPUT_PARAMETER_NULL = -27,
    KM_ERROR_INVALID_OPERATION_HANDLE = -28,
    KM_ERROR_VERIFICATION_FAILED = -30,
    KM_ERROR_TOO_MANY_OPERATIONS = -31,
    KM_ERROR_UNEXPECTED_NULL_POINTER = -32,
    KM_ERROR_INVALID_KEY_BLOB = -33,
    KM_ERROR_INVALID_ARGUMENT = -38,
    KM_ERROR_INVALID_TAG = -40,
    KM_ERROR_MEMORY_ALLOCATION_FAILED = -41,
    KM_ERROR_IMPORT_PARAMETER_MISMATCH = -44,
    KM_ERROR_UNSUPPORTED_EC_FIELD = -50,
    KM_ERROR_INVALID_NONCE = -52,
    KM_ERROR_MISSING_MAC_LENGTH = -53,
    KM_ERROR_KEY_RATE_LIMIT_EXCEEDED = -54,
    KM_ERROR_CALLER_NONCE_PROHIBITED = -55,
    KM_ERROR_KEY_MAX_OPS_EXCEEDED = -56,
    KM_ERROR_INVALID_MAC_LENGTH = -57,
    KM_ERROR_MISSING_MIN_MAC_LENGTH = -58,
    KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH = -59,
    KM_ERROR_UNKNOWN_ERROR = -1000,
} keymaster_error_t;

// A view of bytes owned elsewhere (a message, a set's indirect block).
typedef struct {
    const uint8_t* data;
    size_t data_length;
} keymaster_blob_t;

typedef struct {
    const uint8_t* key_material;
    size_t key_material_size;
} keymaster_key_blob_t;

// One element of an AuthorizationSet. The live member of the union follows
// keymaster_tag_get_type(tag).
typedef struct {
    keymaster_tag_t tag;
    union {
        uint32_t enumerated;  // KM_ENUM, KM_ENUM_REP
        bool boolean;         // KM_BOOL
        uint32_t integer;     // KM_UINT, KM_UINT_REP
        uint64_t long_integer;  // KM_ULONG, KM_ULONG_REP
        uint64_t date_time;   // KM_DATE
        keymaster_blob_t blob;  // KM_BIGNUM, KM_BYTES
    };
} keymaster_key_param_t;

typedef uint64_t keymaster_operation_handle_t;

#undef KM_DEFS_ENUM

#endif  // KEYMASTER_KEYMASTER_DEFS_H_
