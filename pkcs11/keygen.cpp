// Key generation from templates.
#include "keygen.h"

#include <string.h>

#include "key_store.h"
#include "objects.h"
#include "operations.h"

namespace orvik_pkcs11 {
namespace {

// Turns PKCS#11 key templates into keymaster key descriptions and has the device make the keys.
// GenerateKeyPair and GenerateKey first run CheckTemplate, then read the attributes through
// GetBool and GetUlong, which look them up with FindAttr. They build a parameter list whose first
// entry must be the algorithm, since Make reads it there to tell key pairs from secret keys. Make
// generates the key, derives its description and id, settles its name and passes it to
// Token::AddKey, which fills the handles. When a type occurs twice in a template, the first entry
// is the one found here.
const CK_ATTRIBUTE* FindAttr(Template t, CK_ATTRIBUTE_TYPE type) {
    for (CK_ULONG i = 0; i < t.count; ++i) {
        if (t.attrs[i].type == type) return t.attrs + i;  // the caller's array, not the copy
    }
    return nullptr;
}

// A CK_BBOOL attribute, `fallback` when absent; false with *rv set when
// malformed.
bool GetBool(Template t, CK_ATTRIBUTE_TYPE type, bool fallback, bool* out, CK_RV* rv) {
    const CK_ATTRIBUTE* a = FindAttr(t, type);
    // An absent attribute is no error: the caller gets its fallback and *rv stays as it was.
    if (a == nullptr) {
        *out = fallback;
        return true;
    }
    // The length has to be checked before the value is read through a CK_BBOOL pointer. The entry
    // points have already run TemplateValid, so a non-zero length means pValue is not null.
    if (a->ulValueLen != sizeof(CK_BBOOL)) {
        *rv = CKR_ATTRIBUTE_VALUE_INVALID;
        return false;
    }
    *out = *static_cast<const CK_BBOOL*>(a->pValue) != CK_FALSE;
    return true;
}

// Reads a CK_ULONG attribute and reports through *present whether it was there. When it is absent,
// *out is left untouched, and GenerateKey relies on this: it presets the key type and keeps that
// value if the template names none.
bool GetUlong(Template t, CK_ATTRIBUTE_TYPE type, CK_ULONG* out, bool* present, CK_RV* rv) {
    const CK_ATTRIBUTE* a = FindAttr(t, type);
    *present = a != nullptr;
    if (a == nullptr) return true;
    if (a->ulValueLen != sizeof(CK_ULONG)) {
        *rv = CKR_ATTRIBUTE_VALUE_INVALID;
        return false;
    }
    // Copied rather than read through a cast pointer, because the caller's buffer need not be
    // aligned for a CK_ULONG.
    memcpy(out, a->pValue, sizeof(CK_ULONG));
    return true;
}

// What the TA cannot do, and attributes that must name what is made.
CK_RV CheckTemplate(Token* token, Template t, CK_OBJECT_CLASS cls, CK_KEY_TYPE key_type) {
    // Each row holds the one value that is refused; the opposite value passes. CKA_DERIVE false
    // and CKA_SENSITIVE true are accepted, for example, while CKA_DERIVE true and CKA_SENSITIVE
    // false are not. The text in `why` goes to the log.
    static const struct {
        CK_ATTRIBUTE_TYPE type;
        bool refused_value;
        const char* why;
    } kRefused[] = {
        {CKA_DERIVE, true, "the TA has no key derivation"},
        {CKA_WRAP, true, "the TA wraps no keys"},
        {CKA_UNWRAP, true, "the TA unwraps no keys"},
        {CKA_SIGN_RECOVER, true, "the TA has no signature with recovery"},
        {CKA_VERIFY_RECOVER, true, "the TA has no signature with recovery"},
        {CKA_EXTRACTABLE, true, "TA keys never leave it"},
        {CKA_SENSITIVE, false, "TA keys are always sensitive"},
        {CKA_ALWAYS_AUTHENTICATE, true, "the token has no per-operation PIN"},
        {CKA_TRUSTED, true, "the token keeps no trusted wrapping keys"},
        {CKA_WRAP_WITH_TRUSTED, true, "the TA wraps no keys"},
    };
    CK_RV rv = CKR_OK;
    for (const auto& r : kRefused) {
        bool value = false;
        const CK_ATTRIBUTE* a = FindAttr(t, r.type);
        // Absent attributes must be skipped before GetBool is asked. Its fallback of false would
        // otherwise match the refused value of CKA_SENSITIVE, and a template that does not mention
        // it would be turned down.
        if (a == nullptr) continue;
        if (!GetBool(t, r.type, false, &value, &rv)) return rv;
        if (value == r.refused_value) {
            token->Log("refused: attribute 0x%lx %s: %s", r.type, value ? "true" : "false", r.why);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    CK_ULONG v = 0;
    bool present = false;
    // v is shared by the two checks below, so it counts only while `present` is true for the
    // attribute just read.
    if (!GetUlong(t, CKA_CLASS, &v, &present, &rv)) return rv;
    if (present && v != cls) return CKR_TEMPLATE_INCONSISTENT;
    if (!GetUlong(t, CKA_KEY_TYPE, &v, &present, &rv)) return rv;
    // A secret key's type is checked by its generator (HMAC keys have
    // several).
    if (present && cls != CKO_SECRET_KEY && v != key_type) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

// Returns the first non-empty CKA_LABEL, looking in `a` before `b`; an empty label counts as none.
// An empty result is no failure: Make then builds a name from the key's id.
std::string Label(Template a, Template b) {
    for (Template t : {a, b}) {
        const CK_ATTRIBUTE* l = FindAttr(t, CKA_LABEL);
        if (l != nullptr && l->ulValueLen > 0) {
            const char* p = static_cast<const char*>(l->pValue);
            // The value carries its own length and need not end in a NUL, so the string is built
            // from the two ends of the range.
            return std::string(p, p + l->ulValueLen);
        }
    }
    return "";
}

// Labels name keys in the key directory, for session keys too: one rule.
bool LabelUsable(Token* token, const std::string& label) {
    // ValidLabel puts its reason here for the log. Callers skip this check for an empty label,
    // which asks for a generated name.
    std::string why;
    if (okm::ValidLabel(label, &why)) return true;
    token->Log("refused: '%s' is not a key label: %s", label.c_str(), why.c_str());
    return false;
}

// Appends a 32-bit parameter in the form its tag calls for: sizes such as KM_TAG_KEY_SIZE as an
// integer, the others as an enumerated value. Boolean and 64-bit tags do not belong here; callers
// push those with BoolParam and UlongParam.
void Add(std::vector<keymaster_key_param_t>* d, keymaster_tag_t tag, uint32_t v) {
    d->push_back(keymaster_tag_get_type(tag) == KM_UINT ? UintParam(tag, v)
                                                        : EnumParam(tag, v));
}

// Generates the key, stores it and gives its handles (private or secret
// first).
CK_RV Make(Token* token, CK_SESSION_HANDLE session, bool on_token, std::string label,
           const std::vector<keymaster_key_param_t>& description, const CK_ATTRIBUTE* want_id,
           std::vector<CK_OBJECT_HANDLE>* handles) {
    std::shared_ptr<orvik::Device> device = token->GetDevice();
    if (device == nullptr) return CKR_DEVICE_ERROR;
    Bytes blob, spki;
    orvik::Authorizations auths;
    keymaster_error_t error = device->Generate(description, &blob, &auths);
    // Only the first entry is examined, so a description that did not start with KM_TAG_ALGORITHM
    // would be treated as a secret key and no public key would be exported. For secret keys spki
    // stays empty.
    const bool asymmetric = !description.empty() &&
                            (description[0].enumerated == KM_ALGORITHM_RSA ||
                             description[0].enumerated == KM_ALGORITHM_EC);
    if (error == KM_ERROR_OK && asymmetric) error = device->ExportPublic(blob, &spki);
    // One check serves both device calls, as the export runs only after a successful generation
    // and overwrites the same error.
    if (error != KM_ERROR_OK) {
        token->Log("cannot generate the key %s: %s (%d) %s", label.c_str(), okm_error_name(error),
                   static_cast<int>(error), device->failure().c_str());
        // These two errors stem from the size or curve in the template, so the caller is told that
        // an attribute value is wrong.
        return error == KM_ERROR_UNSUPPORTED_KEY_SIZE || error == KM_ERROR_UNSUPPORTED_EC_FIELD
                   ? CKR_ATTRIBUTE_VALUE_INVALID
                   : FromKeymaster(error, OpKind::kSign);
    }
    KeyInfo info;
    if (!InfoFromAuthorizations(label, auths, spki, blob, &info)) return CKR_FUNCTION_FAILED;
    // The id is known only once the key exists, so a requested CKA_ID can be compared no earlier
    // than this. On a mismatch the function returns before AddKey, and the new blob is dropped
    // without being stored.
    if (want_id != nullptr && (want_id->ulValueLen != info.id.size() ||
                               memcmp(want_id->pValue, info.id.data(), info.id.size()) != 0)) {
        token->Log("refused: CKA_ID is the SHA-1 of the public key here; leave it out of the "
                   "template");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Names an unlabelled key after the first four bytes of its id, as eight hex digits. An id
    // starting 3F A0 07 C2 gives "key-3fa007c2".
    if (info.label.empty()) {
        static const char kHex[] = "0123456789abcdef";
        info.label = "key-";
        for (size_t i = 0; i < 4; ++i) {
            // The high half of the byte comes first: for 0x3F, the shift gives 3 and the mask
            // below gives 15, written "3f".
            info.label.push_back(kHex[info.id[i] >> 4]);
            info.label.push_back(kHex[info.id[i] & 15]);
        }
    }
    return token->AddKey(on_token, session, info, blob, handles);
}

// Granted to RSA and EC keys as a set. HMAC keys do not use this list; GenerateKey gives them a
// single digest chosen by key type.
const keymaster_digest_t kAllDigests[] = {KM_DIGEST_NONE, KM_DIGEST_SHA1, KM_DIGEST_SHA_2_224,
                                          KM_DIGEST_SHA_2_256, KM_DIGEST_SHA_2_384,
                                          KM_DIGEST_SHA_2_512};

}  // namespace

// Makes an RSA or EC pair. The private template decides signing and decryption, the public one
// verification, encryption and the key's size or curve. The handles are written only on success.
CK_RV GenerateKeyPair(Token* token, CK_SESSION_HANDLE session, const CK_MECHANISM* m,
                      Template pub, Template priv, CK_OBJECT_HANDLE* pub_handle,
                      CK_OBJECT_HANDLE* priv_handle) {
    const bool rsa = m->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
    if (!rsa && m->mechanism != CKM_EC_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    if (m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    const CK_KEY_TYPE type = rsa ? CKK_RSA : CKK_EC;
    CK_RV rv = CheckTemplate(token, pub, CKO_PUBLIC_KEY, type);
    if (rv == CKR_OK) rv = CheckTemplate(token, priv, CKO_PRIVATE_KEY, type);
    if (rv != CKR_OK) return rv;
    // The defaults for attributes the templates leave out: an RSA key may do all four jobs, an EC
    // key only sign and verify.
    bool on_token_pub = false, on_token_priv = false, sign = true, verify = true,
         decrypt = rsa, encrypt = rsa;
    if (!GetBool(pub, CKA_TOKEN, false, &on_token_pub, &rv) ||
        !GetBool(priv, CKA_TOKEN, false, &on_token_priv, &rv) ||
        !GetBool(priv, CKA_SIGN, true, &sign, &rv) || !GetBool(pub, CKA_VERIFY, true, &verify, &rv) ||
        !GetBool(priv, CKA_DECRYPT, rsa, &decrypt, &rv) ||
        !GetBool(pub, CKA_ENCRYPT, rsa, &encrypt, &rv)) {
        return rv;
    }
    // Both halves come from one stored key, so they must live in the same place. An absent
    // CKA_TOKEN counts as false, so giving it as true in just one of the templates is refused.
    if (on_token_pub != on_token_priv) return CKR_TEMPLATE_INCONSISTENT;
    if (!rsa && (decrypt || encrypt)) {
        token->Log("refused: EC keys sign only (the TA has no key agreement)");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The private template's label wins; the public one is used only if the private has none.
    std::string label = Label(priv, pub);
    if (!label.empty() && !LabelUsable(token, label)) return CKR_ATTRIBUTE_VALUE_INVALID;

    std::vector<keymaster_key_param_t> d;
    Add(&d, KM_TAG_ALGORITHM, rsa ? KM_ALGORITHM_RSA : KM_ALGORITHM_EC);
    if (rsa) {
        CK_ULONG bits = 0;
        bool present = false;
        if (!GetUlong(pub, CKA_MODULUS_BITS, &bits, &present, &rv)) return rv;
        if (!present) return CKR_TEMPLATE_INCOMPLETE;
        // The same 1024 to 8192 range the mechanism table advertises. It also ensures that the
        // cast to 32 bits below loses nothing.
        if (bits < 1024 || bits > 8192 || bits % 8 != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
        Add(&d, KM_TAG_KEY_SIZE, static_cast<uint32_t>(bits));
        uint64_t exponent = 65537;
        const CK_ATTRIBUTE* e = FindAttr(pub, CKA_PUBLIC_EXPONENT);
        if (e != nullptr) {
            // Eight bytes are the most that fit in the 64-bit exponent; leading zero bytes count
            // towards that limit.
            if (e->ulValueLen == 0 || e->ulValueLen > 8) return CKR_ATTRIBUTE_VALUE_INVALID;
            exponent = 0;
            for (CK_ULONG i = 0; i < e->ulValueLen; ++i) {
                // The attribute is a big-endian number. The bytes 01 00 01 take the value through
                // 1 and 256 to 65537.
                exponent = exponent << 8 | static_cast<const uint8_t*>(e->pValue)[i];
            }
            if (exponent < 3 || exponent % 2 == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        d.push_back(UlongParam(KM_TAG_RSA_PUBLIC_EXPONENT, exponent));
        // Keymaster binds paddings to a key when it is made, while PKCS#11 picks one per
        // operation, so the RSA key is granted all of these at once.
        for (keymaster_padding_t p : {KM_PAD_NONE, KM_PAD_RSA_PKCS1_1_5_SIGN, KM_PAD_RSA_PSS,
                                      KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_PAD_RSA_OAEP}) {
            Add(&d, KM_TAG_PADDING, p);
        }
    } else {
        const CK_ATTRIBUTE* params = FindAttr(pub, CKA_EC_PARAMS);
        if (params == nullptr) return CKR_TEMPLATE_INCOMPLETE;
        // CurveBits yields 0 for parameters it does not accept; otherwise the size alone tells the
        // device which curve to use.
        uint32_t bits = CurveBits(static_cast<const uint8_t*>(params->pValue), params->ulValueLen);
        if (bits == 0) {
            token->Log("refused: CKA_EC_PARAMS names no curve of the TA's (P-224, P-256, P-384, "
                       "P-521, by object identifier)");
            return CKR_CURVE_NOT_SUPPORTED;
        }
        Add(&d, KM_TAG_KEY_SIZE, bits);
    }
    // Every digest, NONE included: ssh, TLS and CKM_ECDSA hash outside.
    for (keymaster_digest_t digest : kAllDigests) Add(&d, KM_TAG_DIGEST, digest);
    if (sign) Add(&d, KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    if (verify) Add(&d, KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    if (decrypt) Add(&d, KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
    if (encrypt) Add(&d, KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    // A key with all four uses turned off could do nothing, so it is refused before the device is
    // asked to make it.
    if (!sign && !verify && !decrypt && !encrypt) return CKR_TEMPLATE_INCONSISTENT;
    // Without this tag keymaster would expect a user authentication to be tied to the key's use.
    d.push_back(BoolParam(KM_TAG_NO_AUTH_REQUIRED));

    const CK_ATTRIBUTE* want_id = FindAttr(priv, CKA_ID);
    if (want_id == nullptr) want_id = FindAttr(pub, CKA_ID);
    std::vector<CK_OBJECT_HANDLE> handles;
    rv = Make(token, session, on_token_priv, label, d, want_id, &handles);
    if (rv != CKR_OK) return rv;
    // The two assignments below need exactly this pair, with the private handle first.
    if (handles.size() != 2) return CKR_FUNCTION_FAILED;
    *priv_handle = handles[0];
    *pub_handle = handles[1];
    return CKR_OK;
}

// Makes an AES or HMAC key. CKA_VALUE_LEN is required and counts bytes, while the device is given
// bits. AES refuses any CKA_KEY_TYPE but its own; the generic mechanism uses that attribute to
// choose the HMAC digest.
CK_RV GenerateKey(Token* token, CK_SESSION_HANDLE session, const CK_MECHANISM* m, Template t,
                  CK_OBJECT_HANDLE* handle) {
    const bool aes = m->mechanism == CKM_AES_KEY_GEN;
    if (!aes && m->mechanism != CKM_GENERIC_SECRET_KEY_GEN) return CKR_MECHANISM_INVALID;
    if (m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    CK_RV rv = CheckTemplate(token, t, CKO_SECRET_KEY, aes ? CKK_AES : CKK_GENERIC_SECRET);
    if (rv != CKR_OK) return rv;
    // The preset type stands when the template has no CKA_KEY_TYPE.
    CK_ULONG length = 0, type = aes ? CKK_AES : CKK_GENERIC_SECRET;
    bool present = false, has_type = false, on_token = false;
    if (!GetUlong(t, CKA_VALUE_LEN, &length, &present, &rv) ||
        !GetUlong(t, CKA_KEY_TYPE, &type, &has_type, &rv) ||
        !GetBool(t, CKA_TOKEN, false, &on_token, &rv)) {
        return rv;
    }
    if (!present) return CKR_TEMPLATE_INCOMPLETE;
    // There is only one template here; the empty second one has a count of 0, so nothing is found
    // in it.
    std::string label = Label(t, Template());
    if (!label.empty() && !LabelUsable(token, label)) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<keymaster_key_param_t> d;
    if (aes) {
        if (type != CKK_AES) return CKR_TEMPLATE_INCONSISTENT;
        // The three AES key sizes in bytes; 32 becomes 256 bits below.
        if (length != 16 && length != 24 && length != 32) return CKR_ATTRIBUTE_VALUE_INVALID;
        bool encrypt = true, decrypt = true, sign = false, verify = false;
        if (!GetBool(t, CKA_ENCRYPT, true, &encrypt, &rv) ||
            !GetBool(t, CKA_DECRYPT, true, &decrypt, &rv) ||
            !GetBool(t, CKA_SIGN, false, &sign, &rv) || !GetBool(t, CKA_VERIFY, false, &verify, &rv)) {
            return rv;
        }
        if (sign || verify) {
            token->Log("refused: AES keys encrypt and decrypt only (the TA has no CMAC)");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (!encrypt && !decrypt) return CKR_TEMPLATE_INCONSISTENT;
        Add(&d, KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
        Add(&d, KM_TAG_KEY_SIZE, static_cast<uint32_t>(length * 8));
        if (encrypt) Add(&d, KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
        if (decrypt) Add(&d, KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
        // The mode is chosen per operation in PKCS#11 but bound to the key in keymaster, so the
        // four modes are granted together.
        for (keymaster_block_mode_t b : {KM_MODE_ECB, KM_MODE_CBC, KM_MODE_CTR, KM_MODE_GCM}) {
            Add(&d, KM_TAG_BLOCK_MODE, b);
        }
        Add(&d, KM_TAG_PADDING, KM_PAD_NONE);
        Add(&d, KM_TAG_PADDING, KM_PAD_PKCS7);
        // PKCS#11 callers always give the IV.
        d.push_back(BoolParam(KM_TAG_CALLER_NONCE));
        // In bits: GCM tags shorter than 12 bytes are not allowed with this key.
        Add(&d, KM_TAG_MIN_MAC_LENGTH, 96);
    } else {
        // Ties each accepted key type to the one digest the key will work with. A plain generic
        // secret gets SHA-256, so a caller who wants another hash must name the matching HMAC key
        // type.
        static const struct {
            CK_KEY_TYPE type;
            keymaster_digest_t digest;
        } kHmacTypes[] = {{CKK_GENERIC_SECRET, KM_DIGEST_SHA_2_256},
                          {CKK_SHA_1_HMAC, KM_DIGEST_SHA1},
                          {CKK_SHA224_HMAC, KM_DIGEST_SHA_2_224},
                          {CKK_SHA256_HMAC, KM_DIGEST_SHA_2_256},
                          {CKK_SHA384_HMAC, KM_DIGEST_SHA_2_384},
                          {CKK_SHA512_HMAC, KM_DIGEST_SHA_2_512}};
        // The marker for "no match" is negative because 0 is itself a digest value,
        // KM_DIGEST_NONE.
        int digest = -1;
        for (const auto& h : kHmacTypes) {
            if (h.type == type) digest = h.digest;
        }
        if (digest < 0) return CKR_TEMPLATE_INCONSISTENT;
        // In bytes, the same bounds as the HMAC rows of the mechanism table; the device sees 64 to
        // 1024 bits.
        if (length < 8 || length > 128) return CKR_ATTRIBUTE_VALUE_INVALID;
        bool sign = true, verify = true, encrypt = false, decrypt = false;
        if (!GetBool(t, CKA_SIGN, true, &sign, &rv) || !GetBool(t, CKA_VERIFY, true, &verify, &rv) ||
            !GetBool(t, CKA_ENCRYPT, false, &encrypt, &rv) ||
            !GetBool(t, CKA_DECRYPT, false, &decrypt, &rv)) {
            return rv;
        }
        if (encrypt || decrypt) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (!sign && !verify) return CKR_TEMPLATE_INCONSISTENT;
        Add(&d, KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
        Add(&d, KM_TAG_KEY_SIZE, static_cast<uint32_t>(length * 8));
        Add(&d, KM_TAG_DIGEST, static_cast<uint32_t>(digest));
        if (sign) Add(&d, KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
        if (verify) Add(&d, KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
        // In bits: the shortest MAC this key may give is 16 bytes, which even the 20-byte SHA-1
        // output can meet.
        Add(&d, KM_TAG_MIN_MAC_LENGTH, 128);
    }
    d.push_back(BoolParam(KM_TAG_NO_AUTH_REQUIRED));
    std::vector<CK_OBJECT_HANDLE> handles;
    // FindAttr gives null when the template has no CKA_ID, and Make then accepts whatever id the
    // key gets.
    rv = Make(token, session, on_token, label, d, FindAttr(t, CKA_ID), &handles);
    if (rv != CKR_OK) return rv;
    *handle = handles[0];
    return CKR_OK;
}

}  // namespace orvik_pkcs11
