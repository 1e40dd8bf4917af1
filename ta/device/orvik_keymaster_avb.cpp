/*
 * Turns the boot image's signature block into a SHA-256 hash of the public key in its certificate.
 * ComputeBootKeyHash drives three steps: ParseBootSignature walks the outer block and hands back a
 * cursor at the certificate content, ParseBootCertificate takes the key and algorithm fields from
 * there, and CheckBootAlgorithms compares the two algorithm identifiers. The first failing step
 * ends the computation, and hash is written only after all of them and the digest succeed. The
 * parsed records mostly hold pointers into the caller's data, so that data must stay unchanged
 * until the call returns.
 */
#include "orvik_keymaster_avb.h"

#include <string.h>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <keymaster/logger.h>
#include <keymaster/openssl_owners.h>

#include "orvik_keymaster_asn1.h"

namespace keymaster {

namespace {

// What the parse takes from the signature block. Pointers point into the
// parsed data and are valid only while it is.
struct BootData {
    const uint8_t* check_address;  // just after the algorithm identifier's OID
    uint32_t check_size;           // from check_address to the end of the length attribute
    uint32_t image_length;
    // Up to nine characters and the terminator.
    char target[10];
    // Content bytes of the OID, without tag and length; the PKCS #1 RSA signature OIDs, such as
    // 1.2.840.113549.1.1.11, take exactly nine.
    uint8_t algorithm[9];
    uint8_t signature[256];
};

// Filled by ParseBootCertificate. The pointers refer to the parsed data, while the exponent is
// copied out. The modulus and signature lengths are the sizes the caller asked for, not the DER
// content lengths, which may be one byte longer.
struct CertInfo {
    const uint8_t* check_address;  // start of the TBSCertificate
    uint32_t check_size;           // its header plus content length
    const uint8_t* tbs_algorithm;
    uint32_t tbs_algorithm_length;
    uint32_t key_algorithm_length;
    const uint8_t* key_algorithm;
    uint32_t modulus_length;
    const uint8_t* modulus;
    uint8_t exponent[4];
    uint32_t exponent_length;
    uint32_t signature_algorithm_length;
    const uint8_t* signature_algorithm;
    uint32_t signature_length;
    const uint8_t* signature;
};

// FindTag(tag), then a header whose content must fit in what remains.
BootParseResult FindField(DerCursor* c, int8_t tag, uint32_t* content) {
    BootParseResult r = FindTag(c, tag);
    if (r != kBootParseOk) return r;
    r = ReadHeader(c, content);
    if (r != kBootParseOk) return r;
    return *content > RemainingBytes(*c) ? kBootParseInvalid : kBootParseOk;
}

// Skips content bytes at the position.
BootParseResult SkipContent(DerCursor* c, uint32_t content) {
    return c->bytes.Skip(content) ? kBootParseOk : kBootParseInvalid;
}

// Expects the cursor just after the certificate, with the mark at the offset. The fields are taken
// in the order they appear: algorithm OID, target string, image length, signature. Because FindTag
// scans forward, changing the order of these steps would skip fields.
BootParseResult ParseBootData(DerCursor* c, BootData* record) {
    if (c == nullptr || record == nullptr) {
        LOG_E("Invalid input parameters");
        return kBootParseInvalid;
    }
    BootParseResult r = FindTag(c, kDerOid);
    if (r != kBootParseOk) return r;
    r = ReadOid9(c, record->algorithm);
    if (r != kBootParseOk) return r;
    record->check_address = c->bytes.current();

    uint32_t content = 0;
    r = FindTag(c, kDerPrintableString);
    if (r != kBootParseOk) return r;
    r = ReadHeader(c, &content);
    if (r != kBootParseOk) return r;
    // Tested against one byte less than the array, so that index content is still inside it for
    // the terminator: nine characters put the zero at target[9].
    if (content > sizeof(record->target) - 1 ||
        !copy_to_buf(reinterpret_cast<uint8_t*>(record->target), sizeof(record->target) - 1, c,
                     content)) {
        return kBootParseBadSize;
    }
    record->target[content] = '\0';

    r = FindTag(c, kDerInteger);
    if (r != kBootParseOk) return r;
    r = ReadHeader(c, &content);
    if (r != kBootParseOk) return r;
    // Right-aligned in the 4-byte field, so that the big-endian conversion
    // gives the INTEGER's value; a longer INTEGER does not fit and fails.
    uint8_t length_field[4] = {0, 0, 0, 0};
    // The size test must come first: with content above 4 the destination would lie before
    // length_field. For content 3 the copy starts at index 1, so 01 00 00 becomes 00 01 00 00,
    // which is 65536.
    if (content > sizeof(length_field) ||
        !copy_to_buf(length_field + sizeof(length_field) - content, content, c, content)) {
        // An oversized INTEGER never reaches copy_to_buf, which would have logged it, so the same
        // message is written here.
        if (content > sizeof(length_field)) {
            LOG_E("!!Warning!!Invalid to_buf_len(%d). len(%d)",
                  static_cast<int>(sizeof(length_field)), static_cast<int>(content));
        }
        return kBootParseBadSize;
    }
    record->image_length = (uint32_t{length_field[0]} << 24) | (uint32_t{length_field[1]} << 16) |
                           (uint32_t{length_field[2]} << 8) | length_field[3];
    record->check_size = static_cast<uint32_t>(c->bytes.current() - record->check_address);

    r = FindTag(c, kDerOctetString);
    if (r != kBootParseOk) return r;
    return ReadValue256(c, record->signature);
}

// Walks the signature block up to the certificate, whose content cursor is
// returned in *cert, then the fields after it.
BootParseResult ParseBootSignature(const uint8_t* data, uint32_t length, BootData* record,
                                   DerCursor* cert) {
    DerCursor c = MakeDerCursor(data, length);
    // The outer element is a SEQUENCE, which FindTag enters on its way to the version INTEGER.
    BootParseResult r = FindTag(&c, kDerInteger);
    if (r != kBootParseOk) return r;
    uint32_t content = 0;
    r = ReadHeader(&c, &content);
    if (r != kBootParseOk) return r;
    uint8_t version = 0;
    // Only the first content byte is judged, so 02 01 01 is accepted as version 1, while 02 02 00
    // 01 reads as version 0 and is refused below.
    if (content < 1 || !c.bytes.Peek(0, &version)) return kBootParseBadSize;
    r = SkipContent(&c, content);
    if (r != kBootParseOk) return r;
    if (version != 1) {
        LOG_E("Wrong or unsupported header version 0x%x", version);
        return kBootParseBadVersion;
    }

    // The element after the version is taken as the certificate whatever its tag is; the position
    // is now at its content.
    r = ReadHeader(&c, &content);
    if (r != kBootParseOk) return r;
    *cert = c;
    // The copied mark still points at the version element. Without this, the certificate walk
    // would start there. The copy keeps the bounds of the whole block, not those of the
    // certificate.
    cert->mark = cert->offset();
    r = SkipContent(&c, content);
    if (r != kBootParseOk) return r;
    // Starts the next scan after the certificate; otherwise FindTag would go back and could find
    // an OID inside it.
    c.mark = c.offset();

    r = ParseBootData(&c, record);
    if (r != kBootParseOk) {
        LOG_E("Parse fail 0x%x", static_cast<unsigned>(r));
        return r;
    }
    LOG_D("Boot data: target %s, image length %u, check size %u", record->target,
          record->image_length, record->check_size);
    return kBootParseOk;
}

// Expects the cursor at the TBSCertificate header with the mark at the same place. It walks the
// TBSCertificate for the key, returns to its start, skips it whole and reads the outer signature
// algorithm and signature that follow.
BootParseResult ParseBootCertificate(DerCursor* c, CertInfo* info, uint32_t key_size,
                                     uint32_t sign_size) {
    if (c == nullptr || info == nullptr) {
        LOG_E("Invalid input parameters");
        return kBootParseInvalid;
    }
    if ((key_size & 1) != 0 || (sign_size & 1) != 0) {
        LOG_E("Requested key size (%d) or sign size (%d) is odd", static_cast<int>(key_size),
              static_cast<int>(sign_size));
        return kBootParseInvalid;
    }
    // Kept so that the walk can return to this point once the key has been read.
    const DerCursor certificate = *c;
    info->check_address = c->bytes.current();
    uint32_t content = 0;
    BootParseResult r = ReadHeader(c, &content);
    if (r != kBootParseOk) return r;
    const uint32_t header = static_cast<uint32_t>(c->bytes.current() - info->check_address);
    if (content > RemainingBytes(*c)) return kBootParseInvalid;
    info->check_size = header + content;

    // The scan enters the TBSCertificate and passes over the version and serial number, so the
    // first OID it meets is that of the signature algorithm.
    r = FindField(c, kDerOid, &content);
    if (r != kBootParseOk) return r;
    info->tbs_algorithm = c->bytes.current();
    info->tbs_algorithm_length = content;

    // Steps over the OID and its parameters to the issuer, the next SEQUENCE.
    r = FindTag(c, kDerSequence);
    if (r != kBootParseOk) return r;
    for (int i = 0; i < 3; ++i) {  // issuer, validity, subject
        r = SkipElement(c);
        if (r != kBootParseOk) return r;
    }

    r = FindField(c, kDerOid, &content);
    if (r != kBootParseOk) return r;
    info->key_algorithm = c->bytes.current();
    info->key_algorithm_length = content;

    r = FindTag(c, kDerBitString);
    if (r != kBootParseOk) return r;
    r = ReadHeader(c, &content);
    if (r != kBootParseOk) return r;
    // FindTag skips a BIT STRING as a unit. Moving the mark to its content lets the scan look at
    // the key inside.
    c->mark = c->offset();
    r = FindTag(c, 0x00);  // the unused-bits byte
    if (r != kBootParseOk) return r;

    // Steps over the zero byte, enters the key's SEQUENCE and stops at the modulus, its first
    // INTEGER.
    r = FindField(c, kDerInteger, &content);
    if (r != kBootParseOk) return r;
    if (content < key_size) {
        LOG_E("Length (%d) is smaller than requested key size (%d)", static_cast<int>(content),
              static_cast<int>(key_size));
        return kBootParseBadSize;
    }
    // A longer modulus keeps its last key_size bytes (drops the sign byte).
    info->modulus = c->bytes.current() + (content - key_size);
    info->modulus_length = key_size;

    // The modulus was not consumed, but its header was, so the mark is behind the offset and the
    // scan passes on to the exponent.
    r = FindTag(c, kDerInteger);
    if (r != kBootParseOk) return r;
    r = ReadHeader(c, &content);
    if (r != kBootParseOk) return r;
    // The common exponent 65537 is encoded as 01 00 01, three bytes. Four is the most that
    // info->exponent can hold.
    if (content < 3 || content > 4) {
        LOG_E("Invalid exponent size (%d)", static_cast<int>(content));
        return kBootParseBadSize;
    }
    if (!copy_to_buf(info->exponent, sizeof(info->exponent), c, content)) {
        return kBootParseInvalid;
    }
    info->exponent_length = content;

    *c = certificate;
    r = SkipElement(c);  // the whole TBSCertificate
    if (r != kBootParseOk) return r;

    r = FindField(c, kDerOid, &content);
    if (r != kBootParseOk) return r;
    info->signature_algorithm = c->bytes.current();
    info->signature_algorithm_length = content;

    r = FindField(c, kDerBitString, &content);
    if (r != kBootParseOk) return r;
    if (content < sign_size) {
        LOG_E("Length (%d) is smaller than requested sign size (%d)", static_cast<int>(content),
              static_cast<int>(sign_size));
        return kBootParseBadSize;
    }
    // The BIT STRING content begins with the unused-bits byte: with content 257 and sign_size 256
    // the pointer moves on by one, to the signature itself.
    info->signature = c->bytes.current() + (content - sign_size);
    info->signature_length = sign_size;
    return kBootParseOk;
}

BootParseResult CheckBootAlgorithms(const CertInfo& info) {
    LOG_D("Certificate: tbs check size %u, modulus %u bytes, exponent %u bytes, signature %u bytes",
          info.check_size, info.modulus_length, info.exponent_length, info.signature_length);
    // X.509 requires the identifier inside the TBSCertificate to equal the outer one. Lengths are
    // compared first, so that memcmp stays inside both fields.
    if (info.tbs_algorithm_length != info.signature_algorithm_length) {
        LOG_E("Algorithm length mismatch (0x%x != 0x%x)", info.tbs_algorithm_length,
              info.signature_algorithm_length);
        return kBootParseInvalid;
    }
    if (memcmp(info.tbs_algorithm, info.signature_algorithm, info.tbs_algorithm_length) != 0) {
        LOG_E("Algorithm mismatch");
        return kBootParseInvalid;
    }
    return kBootParseOk;
}

}  // namespace

BootParseResult ComputeBootKeyHash(const uint8_t* data, uint32_t length, uint8_t* hash,
                                   uint32_t capacity) {
    if (data == nullptr || length == 0 || hash == nullptr || capacity == 0) {
        LOG_E("Invalid input parameters");
        return kBootParseInvalid;
    }
    BootData boot{};
    DerCursor cert{};
    BootParseResult r = ParseBootSignature(data, length, &boot, &cert);
    if (r != kBootParseOk) return r;
    CertInfo info{};
    r = ParseBootCertificate(&cert, &info, kBootKeySize, kBootSignatureSize);
    if (r != kBootParseOk) return r;
    r = CheckBootAlgorithms(info);
    if (r != kBootParseOk) return r;

    uint8_t record[kBootKeyRecordSize];
    // The zeros matter to the hash: they pad a three-byte exponent and form the upper three bytes
    // of the 32-bit length. For 65537 the record begins 01 00 01 00 03 00 00 00.
    memset(record, 0, sizeof(record));
    memcpy(record, info.exponent, info.exponent_length);
    record[4] = static_cast<uint8_t>(info.exponent_length);
    memcpy(record + 8, info.modulus, kBootKeySize);

    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_MD_CTX_Ptr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), record, sizeof(record)) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &digest_length) != 1) {
        LOG_E("Hash compute failure");
        return kBootParseHashFailure;
    }
    // The digest is built in a local buffer, so a capacity below 32 fails here with hash
    // untouched.
    if (digest_length > capacity) {
        LOG_E("Hash len mismatch :%d", static_cast<int>(digest_length));
        return kBootParseHashFailure;
    }
    memcpy(hash, digest, digest_length);
    LOG_D("Hash compute success :%d", static_cast<int>(digest_length));
    return kBootParseOk;
}

}  // namespace keymaster
