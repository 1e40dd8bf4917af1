// Object attributes from key records.
#include "objects.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "mechanisms.h"

namespace orvik_pkcs11 {
namespace {

// A single byte, the width of CK_BBOOL, so the exact size comparison in Matches works for flags.
Bytes Bool(bool b) { return Bytes{static_cast<uint8_t>(b ? CK_TRUE : CK_FALSE)}; }

// Copies the number as it lies in memory, in native byte order and full CK_ULONG width, because
// callers of PKCS #11 read such attributes straight into a CK_ULONG.
Bytes Ulong(CK_ULONG v) {
    Bytes out(sizeof(v));
    memcpy(out.data(), &v, sizeof(v));
    return out;
}

// The DER object identifiers of the curves the TA has, by field size.
struct Curve {
    uint32_t bits;
    int nid;
};
// Searched in both directions: CurveOid goes from bits to identifier and CurveBits goes back. Each
// size may appear only once, since CurveOid stops at the first row that fits.
const Curve kCurves[] = {{224, NID_secp224r1},
                         {256, NID_X9_62_prime256v1},
                         {384, NID_secp384r1},
                         {521, NID_secp521r1}};

// Empty means that the size is not in the table or the identifier could not be encoded. For 256
// the result is 10 bytes: tag 06, length 08, then the eight bytes of the identifier.
Bytes CurveOid(uint32_t bits) {
    for (const Curve& c : kCurves) {
        if (c.bits != bits) continue;
        const ASN1_OBJECT* obj = OBJ_nid2obj(c.nid);
        // With a null output the call only reports the encoded length, which sizes the buffer for
        // the second call.
        int len = i2d_ASN1_OBJECT(obj, nullptr);
        if (len <= 0) return {};
        Bytes out(static_cast<size_t>(len));
        // The encoder moves the pointer it is given past what it wrote, so it gets a copy.
        unsigned char* p = out.data();
        i2d_ASN1_OBJECT(obj, &p);
        return out;
    }
    return {};
}

// The uncompressed point of an EC public key, as a DER OCTET STRING.
Bytes EcPoint(EVP_PKEY* pub) {
    size_t len = 0;
    // This first call only asks for the length. The limit of 255 keeps the length within the
    // single byte written below; the largest curve in the table needs 1 + 2 * 66 = 133.
    if (EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &len) != 1 ||
        len == 0 || len > 255) {
        return {};
    }
    Bytes out;
    // This is the OCTET STRING tag. An uncompressed point also begins with 04, so that byte can
    // appear twice, once on each side of the length.
    out.push_back(0x04);
    // DER holds lengths up to 127 in one byte and needs the prefix 81 from 128 to 255. A 256-bit
    // point of 65 bytes starts 04 41, a 521-bit one of 133 bytes starts 04 81 85.
    if (len >= 128) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(len));
    size_t at = out.size();
    out.resize(at + len);
    if (EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data() + at,
                                        len, &len) != 1) {
        return {};
    }
    return out;
}

// Big-endian without leading zeros, as PKCS #11 wants its big integers: 65537 becomes 01 00 01.
// The result is empty if the key lacks the parameter.
Bytes BigNum(EVP_PKEY* pub, const char* name) {
    BIGNUM* bn = nullptr;
    // Since bn is null, OpenSSL allocates the number and this function must free it.
    if (EVP_PKEY_get_bn_param(pub, name, &bn) != 1) return {};
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// HMAC keys have no case of their own and come out as generic secrets, as does any unlisted
// algorithm.
CK_KEY_TYPE KeyType(const KeyInfo& info) {
    switch (info.algorithm) {
    case KM_ALGORITHM_RSA:
        return CKK_RSA;
    case KM_ALGORITHM_EC:
        return CKK_EC;
    case KM_ALGORITHM_AES:
        return CKK_AES;
    default:
        return CKK_GENERIC_SECRET;
    }
}

CK_MECHANISM_TYPE GenMechanism(const KeyInfo& info) {
    switch (info.algorithm) {
    case KM_ALGORITHM_RSA:
        return CKM_RSA_PKCS_KEY_PAIR_GEN;
    case KM_ALGORITHM_EC:
        return CKM_EC_KEY_PAIR_GEN;
    case KM_ALGORITHM_AES:
        return CKM_AES_KEY_GEN;
    default:
        return CKM_GENERIC_SECRET_KEY_GEN;
    }
}

// A hash outside the table is refused, and that includes CK_UNAVAILABLE_INFORMATION, the mark of a
// mechanism without a hash.
bool HashAllowed(const KeyInfo& info, CK_MECHANISM_TYPE hash) {
    static const struct {
        CK_MECHANISM_TYPE hash;
        keymaster_digest_t digest;
    } kDigests[] = {{CKM_SHA_1, KM_DIGEST_SHA1},
                    {CKM_SHA224, KM_DIGEST_SHA_2_224},
                    {CKM_SHA256, KM_DIGEST_SHA_2_256},
                    {CKM_SHA384, KM_DIGEST_SHA_2_384},
                    {CKM_SHA512, KM_DIGEST_SHA_2_512}};
    for (const auto& d : kDigests) {
        if (d.hash == hash) return Digest(info, d.digest);
    }
    return false;
}

// Translates the key's purposes, digests, paddings and block modes into a yes or no for one
// mechanism. Whatever no case recognises is refused.
bool MechanismAllowed(const KeyInfo& info, const MechanismInfo& m) {
    const bool none = Digest(info, KM_DIGEST_NONE);
    const bool hashed = m.hash != CK_UNAVAILABLE_INFORMATION;
    const bool sign = Purpose(info, KM_PURPOSE_SIGN) || Purpose(info, KM_PURPOSE_VERIFY);
    const bool crypt = Purpose(info, KM_PURPOSE_DECRYPT) || Purpose(info, KM_PURPOSE_ENCRYPT);
    switch (info.algorithm) {
    case KM_ALGORITHM_EC:
        // KM_DIGEST_NONE admits every ECDSA mechanism, hashed or not. A key with only SHA-256 gets
        // the SHA-256 mechanism but not the unhashed one.
        return m.family == SignFamily::kEcdsa && sign &&
               (none || (hashed && HashAllowed(info, m.hash)));
    case KM_ALGORITHM_RSA:
        switch (m.family) {
        case SignFamily::kPkcs1: {
            // Signing is possible in two ways: the key permits this very hash with PKCS #1
            // signature padding, or it permits no digest together with either that padding or
            // none.
            bool signs = sign && ((hashed && HashAllowed(info, m.hash) &&
                                   Padding(info, KM_PAD_RSA_PKCS1_1_5_SIGN)) ||
                                  (none && (Padding(info, KM_PAD_RSA_PKCS1_1_5_SIGN) ||
                                            Padding(info, KM_PAD_NONE))));
            // The unhashed mechanism serves encryption as well as signing, so a key fit for just
            // one of them still lists it.
            bool crypts = !hashed && crypt && Padding(info, KM_PAD_RSA_PKCS1_1_5_ENCRYPT);
            return signs || crypts;
        }
        case SignFamily::kPss:
            return sign && ((hashed && HashAllowed(info, m.hash) && Padding(info, KM_PAD_RSA_PSS)) ||
                            (none && Padding(info, KM_PAD_NONE)));
        case SignFamily::kRaw:
            // Signing needs KM_DIGEST_NONE here, while encryption and decryption do not depend on
            // the digest.
            return Padding(info, KM_PAD_NONE) && ((sign && none) || crypt);
        case SignFamily::kRsaCipher:
            return crypt && Padding(info, KM_PAD_RSA_OAEP);
        default:
            return false;
        }
    case KM_ALGORITHM_HMAC:
        // The hash alone decides for HMAC; sign and crypt play no part, nor do they for AES below.
        return m.family == SignFamily::kHmac && HashAllowed(info, m.hash);
    case KM_ALGORITHM_AES:
        if (m.family != SignFamily::kAes) return false;
        switch (m.type) {
        case CKM_AES_ECB:
            return BlockMode(info, KM_MODE_ECB) && Padding(info, KM_PAD_NONE);
        case CKM_AES_CBC:
            return BlockMode(info, KM_MODE_CBC) && Padding(info, KM_PAD_NONE);
        case CKM_AES_CBC_PAD:
            return BlockMode(info, KM_MODE_CBC) && Padding(info, KM_PAD_PKCS7);
        case CKM_AES_CTR:
            return BlockMode(info, KM_MODE_CTR);
        case CKM_AES_GCM:
            return BlockMode(info, KM_MODE_GCM);
        default:
            return false;
        }
    default:
        return false;
    }
}

}  // namespace

// Returns null if the DER does not parse. The shared pointer carries EVP_PKEY_free, so the key is
// released with its last holder.
std::shared_ptr<EVP_PKEY> ParsePublicKey(const Bytes& spki) {
    const unsigned char* p = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    if (key == nullptr) return nullptr;
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Keeps the order of the mechanism table.
std::vector<CK_MECHANISM_TYPE> AllowedMechanisms(const KeyInfo& info) {
    std::vector<CK_MECHANISM_TYPE> out;
    size_t n = 0;
    const MechanismInfo* all = Mechanisms(&n);
    for (size_t i = 0; i < n; ++i) {
        if (MechanismAllowed(info, all[i])) out.push_back(all[i].type);
    }
    return out;
}

// The reverse of CurveOid, comparing the whole encoding with its tag and length. Returns 0 for an
// unknown curve.
uint32_t CurveBits(const uint8_t* der, size_t size) {
    for (const Curve& c : kCurves) {
        Bytes oid = CurveOid(c.bits);
        // An identifier that failed to encode must not match an empty input, and the sizes must
        // agree before memcmp reads size bytes from both.
        if (!oid.empty() && oid.size() == size && memcmp(oid.data(), der, size) == 0) return c.bits;
    }
    return 0;
}

// Attributes common to all classes come first, then those that depend on the class, then key
// material. A break means that the attribute does not apply to this object, and control runs on to
// CKR_ATTRIBUTE_TYPE_INVALID. The value is written only when the result is CKR_OK, and o.info must
// not be null.
CK_RV AttributeValue(const Object& o, CK_ATTRIBUTE_TYPE type, Bytes* value) {
    const KeyInfo& info = *o.info;
    const bool priv = o.cls == CKO_PRIVATE_KEY;
    const bool pub = o.cls == CKO_PUBLIC_KEY;
    const bool secret = o.cls == CKO_SECRET_KEY;
    const bool generated = info.origin == KM_ORIGIN_GENERATED;
    switch (type) {
    case CKA_CLASS:
        *value = Ulong(o.cls);
        return CKR_OK;
    case CKA_TOKEN:
        *value = Bool(o.token);
        return CKR_OK;
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_COPYABLE:
    case CKA_DERIVE:
        *value = Bool(false);
        return CKR_OK;
    case CKA_DESTROYABLE:
        *value = Bool(true);
        return CKR_OK;
    case CKA_LABEL:
        value->assign(info.label.begin(), info.label.end());
        return CKR_OK;
    case CKA_ID:
        *value = info.id;
        return CKR_OK;
    case CKA_KEY_TYPE:
        *value = Ulong(KeyType(info));
        return CKR_OK;
    case CKA_START_DATE:
    case CKA_END_DATE:
        value->clear();
        return CKR_OK;
    case CKA_LOCAL:
        *value = Bool(generated);
        return CKR_OK;
    case CKA_KEY_GEN_MECHANISM:
        *value = Ulong(generated ? GenMechanism(info) : CK_UNAVAILABLE_INFORMATION);
        return CKR_OK;
    case CKA_ALLOWED_MECHANISMS: {
        std::vector<CK_MECHANISM_TYPE> list = AllowedMechanisms(info);
        value->resize(list.size() * sizeof(CK_MECHANISM_TYPE));
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (!list.empty()) memcpy(value->data(), list.data(), value->size());
        return CKR_OK;
    }
    default:
        break;
    }
    // Usage flags, as the key's purposes allow.
    switch (type) {
    case CKA_SIGN:
        if (pub) break;
        *value = Bool(Purpose(info, KM_PURPOSE_SIGN));
        return CKR_OK;
    case CKA_VERIFY:
        if (priv) break;
        *value = Bool(Purpose(info, KM_PURPOSE_VERIFY));
        return CKR_OK;
    case CKA_DECRYPT:
        if (pub) break;
        *value = Bool(Purpose(info, KM_PURPOSE_DECRYPT));
        return CKR_OK;
    case CKA_ENCRYPT:
        if (priv) break;
        *value = Bool(Purpose(info, KM_PURPOSE_ENCRYPT));
        return CKR_OK;
    case CKA_WRAP:
    case CKA_VERIFY_RECOVER:
    case CKA_TRUSTED:
        if (priv) break;
        *value = Bool(false);
        return CKR_OK;
    case CKA_UNWRAP:
    case CKA_SIGN_RECOVER:
    case CKA_EXTRACTABLE:
    case CKA_WRAP_WITH_TRUSTED:
    case CKA_ALWAYS_AUTHENTICATE:
        // Secret keys do have the unwrap and extractable flags, but not the two named here, which
        // belong to private keys.
        if (pub || (secret && (type == CKA_SIGN_RECOVER || type == CKA_ALWAYS_AUTHENTICATE))) break;
        *value = Bool(false);
        return CKR_OK;
    case CKA_SENSITIVE:
        if (pub) break;
        *value = Bool(true);
        return CKR_OK;
    // Only a key generated in place can claim these for its whole life; an imported one existed
    // elsewhere before.
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
        if (pub) break;
        *value = Bool(generated);
        return CKR_OK;
    case CKA_SUBJECT:
        if (secret) break;
        value->clear();
        return CKR_OK;
    case CKA_PUBLIC_KEY_INFO:
        if (secret) break;
        *value = info.public_key;
        return CKR_OK;
    default:
        break;
    }
    if (secret) {
        // The record holds bits and the attribute counts bytes, so 256 gives 32.
        if (type == CKA_VALUE_LEN) {
            *value = Ulong(info.key_size / 8);
            return CKR_OK;
        }
        // Says that the value exists but is withheld, unlike the invalid type reported for
        // attributes a secret key does not have.
        if (type == CKA_VALUE) return CKR_ATTRIBUTE_SENSITIVE;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // Private objects need the parsed public key too, because their modulus and exponent are read
    // from it.
    if (o.pub == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (info.algorithm == KM_ALGORITHM_RSA) {
        switch (type) {
        case CKA_MODULUS:
            *value = BigNum(o.pub.get(), OSSL_PKEY_PARAM_RSA_N);
            return CKR_OK;
        case CKA_PUBLIC_EXPONENT:
            *value = BigNum(o.pub.get(), OSSL_PKEY_PARAM_RSA_E);
            return CKR_OK;
        case CKA_MODULUS_BITS:
            if (!pub) break;
            *value = Ulong(static_cast<CK_ULONG>(EVP_PKEY_get_bits(o.pub.get())));
            return CKR_OK;
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
            if (priv) return CKR_ATTRIBUTE_SENSITIVE;
            break;
        default:
            break;
        }
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    switch (type) {
    // The curve follows from the size in the record, not from the parsed key.
    case CKA_EC_PARAMS:
        *value = CurveOid(info.key_size);
        return CKR_OK;
    case CKA_EC_POINT:
        if (!pub) break;
        *value = EcPoint(o.pub.get());
        return CKR_OK;
    case CKA_VALUE:
        if (priv) return CKR_ATTRIBUTE_SENSITIVE;
        break;
    default:
        break;
    }
    return CKR_ATTRIBUTE_TYPE_INVALID;
}

// Every template entry must match, so an empty template matches any object. An attribute that is
// withheld or does not apply counts as a mismatch, so a search by secret value finds nothing.
bool Matches(const Object& object, const CK_ATTRIBUTE* templ, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        Bytes value;
        if (AttributeValue(object, templ[i].type, &value) != CKR_OK) return false;
        if (value.size() != templ[i].ulValueLen) return false;
        // The sizes are equal by now. An empty value matches without touching pValue, which may be
        // null for a zero length.
        if (!value.empty() && memcmp(value.data(), templ[i].pValue, value.size()) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace orvik_pkcs11
