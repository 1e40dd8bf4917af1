"""The keymaster interface's numbers: tags, enumerations and error codes.

These are the values of the client library's published header
(keymaster_defs.h) and never change; a test reads that header and checks
that every enumerator there has its twin here with the same value.
"""

import enum


class TagType(enum.IntEnum):
    """The value type of a tag, in its top four bits."""
    INVALID = 0 << 28
    ENUM = 1 << 28
    ENUM_REP = 2 << 28
    UINT = 3 << 28
    UINT_REP = 4 << 28
    ULONG = 5 << 28
    DATE = 6 << 28
    BOOL = 7 << 28
    BIGNUM = 8 << 28
    BYTES = 9 << 28
    ULONG_REP = 10 << 28


class Tag(enum.IntEnum):
    INVALID = 0x00000000
    PURPOSE = 0x20000001
    ALGORITHM = 0x10000002
    KEY_SIZE = 0x30000003
    BLOCK_MODE = 0x20000004
    DIGEST = 0x20000005
    PADDING = 0x20000006
    CALLER_NONCE = 0x70000007
    MIN_MAC_LENGTH = 0x30000008
    DIGEST_OLD = 0x10000005
    PADDING_OLD = 0x10000007
    RSA_PUBLIC_EXPONENT = 0x500000C8
    BLOB_USAGE_REQUIREMENTS = 0x1000012D
    BOOTLOADER_ONLY = 0x7000012E
    ACTIVE_DATETIME = 0x60000190
    ORIGINATION_EXPIRE_DATETIME = 0x60000191
    USAGE_EXPIRE_DATETIME = 0x60000192
    MIN_SECONDS_BETWEEN_OPS = 0x30000193
    MAX_USES_PER_BOOT = 0x30000194
    ALL_USERS = 0x700001F4
    USER_ID = 0x300001F5
    USER_SECURE_ID = 0xA00001F6
    NO_AUTH_REQUIRED = 0x700001F7
    USER_AUTH_TYPE = 0x100001F8
    AUTH_TIMEOUT = 0x300001F9
    ALL_APPLICATIONS = 0x70000258
    APPLICATION_ID = 0x90000259
    APPLICATION_DATA = 0x900002BC
    CREATION_DATETIME = 0x600002BD
    ORIGIN = 0x100002BE
    ROLLBACK_RESISTANT = 0x700002BF
    ROOT_OF_TRUST = 0x900002C0
    ASSOCIATED_DATA = 0x900003E8
    NONCE = 0x900003E9
    AUTH_TOKEN = 0x900003EA
    MAC_LENGTH = 0x300003EB

    @property
    def type(self):
        return TagType(self.value & 0xF0000000)


class Algorithm(enum.IntEnum):
    RSA = 1
    EC = 3
    AES = 32
    HMAC = 128


class Purpose(enum.IntEnum):
    ENCRYPT = 0
    DECRYPT = 1
    SIGN = 2
    VERIFY = 3


class BlockMode(enum.IntEnum):
    ECB = 1
    CBC = 2
    CTR = 3
    GCM = 32


class Padding(enum.IntEnum):
    NONE = 1
    RSA_OAEP = 2
    RSA_PSS = 3
    RSA_PKCS1_1_5_ENCRYPT = 4
    RSA_PKCS1_1_5_SIGN = 5
    PKCS7 = 64


class Digest(enum.IntEnum):
    NONE = 0
    MD5 = 1
    SHA1 = 2
    SHA_2_224 = 3
    SHA_2_256 = 4
    SHA_2_384 = 5
    SHA_2_512 = 6


class KeyFormat(enum.IntEnum):
    X509 = 0
    PKCS8 = 1
    RAW = 3


class Origin(enum.IntEnum):
    GENERATED = 0
    IMPORTED = 2


class AuthenticatorType(enum.IntFlag):
    NONE = 0
    PASSWORD = 1 << 0
    FINGERPRINT = 1 << 1
    ANY = 0xFFFFFFFF


class ErrorCode(enum.IntEnum):
    OK = 0
    UNSUPPORTED_PURPOSE = -2
    INCOMPATIBLE_PURPOSE = -3
    UNSUPPORTED_ALGORITHM = -4
    INCOMPATIBLE_ALGORITHM = -5
    UNSUPPORTED_KEY_SIZE = -6
    UNSUPPORTED_BLOCK_MODE = -7
    INCOMPATIBLE_BLOCK_MODE = -8
    UNSUPPORTED_MAC_LENGTH = -9
    UNSUPPORTED_PADDING_MODE = -10
    INCOMPATIBLE_PADDING_MODE = -11
    UNSUPPORTED_DIGEST = -12
    INCOMPATIBLE_DIGEST = -13
    UNSUPPORTED_KEY_FORMAT = -17
    INVALID_INPUT_LENGTH = -21
    KEY_NOT_YET_VALID = -24
    KEY_EXPIRED = -25
    KEY_USER_NOT_AUTHENTICATED = -26
    OUTPUT_PARAMETER_NULL = -27
    INVALID_OPERATION_HANDLE = -28
    VERIFICATION_FAILED = -30
    TOO_MANY_OPERATIONS = -31
    UNEXPECTED_NULL_POINTER = -32
    INVALID_KEY_BLOB = -33
    INVALID_ARGUMENT = -38
    INVALID_TAG = -40
    MEMORY_ALLOCATION_FAILED = -41
    IMPORT_PARAMETER_MISMATCH = -44
    UNSUPPORTED_EC_FIELD = -50
    INVALID_NONCE = -52
    MISSING_MAC_LENGTH = -53
    KEY_RATE_LIMIT_EXCEEDED = -54
    CALLER_NONCE_PROHIBITED = -55
    KEY_MAX_OPS_EXCEEDED = -56
    INVALID_MAC_LENGTH = -57
    MISSING_MIN_MAC_LENGTH = -58
    UNSUPPORTED_MIN_MAC_LENGTH = -59
    UNKNOWN_ERROR = -1000


# The C enumeration each class mirrors, and the prefix its enumerators carry
# there (KM_TAG_PURPOSE is Tag.PURPOSE). The header check walks this table.
C_ENUMS = {
    "keymaster_tag_type_t": (TagType, "KM_"),
    "keymaster_tag_t": (Tag, "KM_TAG_"),
    "keymaster_algorithm_t": (Algorithm, "KM_ALGORITHM_"),
    "keymaster_purpose_t": (Purpose, "KM_PURPOSE_"),
    "keymaster_block_mode_t": (BlockMode, "KM_MODE_"),
    "keymaster_padding_t": (Padding, "KM_PAD_"),
    "keymaster_digest_t": (Digest, "KM_DIGEST_"),
    "keymaster_key_format_t": (KeyFormat, "KM_KEY_FORMAT_"),
    "keymaster_key_origin_t": (Origin, "KM_ORIGIN_"),
    "hw_authenticator_type_t": (AuthenticatorType, "HW_AUTH_"),
    "keymaster_error_t": (ErrorCode, "KM_ERROR_"),
}
