// KEYMGMT for RSA and EC keys held in the TA.
//
// Contract: the private part never leaves the TA, so export and import
// handle public parts only. Export with a selection that includes the
// private key of a TA key fails with an error saying so: it is what
// `openssl pkey -text` or `-out` would print or write, which otherwise
// fail with no message. (An operation's look for another provider that
// could run it with our key leaves nothing on the queue.) Import
// takes public keys only, which is what OpenSSL needs to compare a
// certificate's key with ours.
#include <new>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "orvik.h"

namespace orvik {
namespace {

const char* TypeName(int type) { return type == EVP_PKEY_RSA ? "RSA" : "EC"; }

Key* NewKey(void* provctx, int type) {
    Key* key = new (std::nothrow) Key();
    if (key == nullptr) return nullptr;
    key->prov = static_cast<ProvCtx*>(provctx);
    key->type = type;
    return key;
}
void* RsaNew(void* provctx) { return NewKey(provctx, EVP_PKEY_RSA); }
void* EcNew(void* provctx) { return NewKey(provctx, EVP_PKEY_EC); }

void KeyFree(void* keydata) { delete static_cast<Key*>(keydata); }

void* KeyLoad(const void* reference, size_t reference_size) {
    if (reference == nullptr || reference_size != sizeof(KeyReference)) return nullptr;
    KeyReference* slot = static_cast<KeyReference*>(const_cast<void*>(reference));
    if (slot->magic != KeyReference::kMagic) return nullptr;
    Key* key = slot->key;
    slot->key = nullptr;
    return key;
}

int KeyHas(const void* keydata, int selection) {
    const Key* key = static_cast<const Key*>(keydata);
    if (key == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->has_private()) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0 && key->pub == nullptr) return 0;
    return 1;
}

int KeyMatch(const void* keydata1, const void* keydata2, int selection) {
    const Key* a = static_cast<const Key*>(keydata1);
    const Key* b = static_cast<const Key*>(keydata2);
    if (a->pub == nullptr || b->pub == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) return EVP_PKEY_eq(a->pub, b->pub) == 1;
    return EVP_PKEY_parameters_eq(a->pub, b->pub) == 1;
}

// The digest a signature uses when the caller names none: SHA-256 when the
// key allows it, else the strongest the key allows.
const char* DefaultDigest(const Key* key) {
    if (key->auths.empty() || key->Allows(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256)) return "SHA256";
    static const struct {
        keymaster_digest_t digest;
        const char* name;
    } kOrder[] = {{KM_DIGEST_SHA_2_512, "SHA512"},
                  {KM_DIGEST_SHA_2_384, "SHA384"},
                  {KM_DIGEST_SHA_2_224, "SHA224"},
                  {KM_DIGEST_SHA1, "SHA1"},
                  {KM_DIGEST_MD5, "MD5"}};
    for (const auto& d : kOrder) {
        if (key->Allows(KM_TAG_DIGEST, d.digest)) return d.name;
    }
    return "SHA256";
}

int KeyGetParams(void* keydata, OSSL_PARAM params[]) {
    Key* key = static_cast<Key*>(keydata);
    if (key->pub == nullptr) return 0;
    // Bits, security bits, maximum signature size, the group and the public
    // components all come from the public key itself.
    if (!EVP_PKEY_get_params(key->pub, params)) return 0;
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST);
    if (p != nullptr && !OSSL_PARAM_set_utf8_string(p, DefaultDigest(key))) return 0;
    return 1;
}

// Parameter lists of the default provider's keymgmt of the same type; they
// are static in that provider, which our library context keeps loaded.
EVP_KEYMGMT* PeerKeymgmt(void* provctx, int type) {
    return EVP_KEYMGMT_fetch(static_cast<ProvCtx*>(provctx)->libctx, TypeName(type), nullptr);
}

template <int kType>
const OSSL_PARAM* KeyGettableParams(void* provctx) {
    EVP_KEYMGMT* peer = PeerKeymgmt(provctx, kType);
    const OSSL_PARAM* list = EVP_KEYMGMT_gettable_params(peer);
    EVP_KEYMGMT_free(peer);
    return list;
}

// The public parts import and export carry.
template <int kType>
const OSSL_PARAM* KeyImportTypes(int selection) {
    static const OSSL_PARAM kRsa[] = {
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
        OSSL_PARAM_END,
    };
    static const OSSL_PARAM kEc[] = {
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_END,
    };
    return kType == EVP_PKEY_RSA ? kRsa : kEc;
}

int KeyImport(void* keydata, int selection, const OSSL_PARAM params[]) {
    Key* key = static_cast<Key*>(keydata);
    if (key->pub != nullptr || key->has_private()) return 0;
    const char* private_part =
        key->type == EVP_PKEY_RSA ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
    if (OSSL_PARAM_locate_const(params, private_part) != nullptr) return 0;
    int what = (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? EVP_PKEY_PUBLIC_KEY
                                                                 : EVP_PKEY_KEY_PARAMETERS;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(key->prov->libctx, TypeName(key->type), nullptr);
    int ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
             EVP_PKEY_fromdata(ctx, &key->pub, what, const_cast<OSSL_PARAM*>(params)) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

int KeyExport(void* keydata, int selection, OSSL_CALLBACK* callback, void* cbarg) {
    Key* key = static_cast<Key*>(keydata);
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->has_private()) {
        RaiseError(key->prov, kReasonUnsupported,
                   "the private key of %s stays in the TA and cannot be exported or printed; "
                   "for its public key use -pubout (or kmctl export)",
                   key->uri.c_str());
        return 0;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 || key->pub == nullptr) return 0;
    int what = (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? EVP_PKEY_PUBLIC_KEY
                                                                 : EVP_PKEY_KEY_PARAMETERS;
    OSSL_PARAM* params = nullptr;
    if (EVP_PKEY_todata(key->pub, what, &params) != 1) return 0;
    int ok = callback(params, cbarg);
    OSSL_PARAM_free(params);
    return ok;
}

// The names of this provider's own signature and decryption (provider.cpp),
// which OpenSSL fetches for an operation on one of our keys.
const char* RsaOperationName(int operation_id) {
    return operation_id == OSSL_OP_SIGNATURE    ? "ORVIK-RSA-SIGNATURE"
           : operation_id == OSSL_OP_ASYM_CIPHER ? "ORVIK-RSA-CIPHER"
                                                 : nullptr;
}
const char* EcOperationName(int operation_id) {
    return operation_id == OSSL_OP_SIGNATURE ? "ORVIK-ECDSA" : nullptr;
}

#define ORVIK_KEYMGMT_COMMON(type)                                                            \
    ORVIK_FN(OSSL_FUNC_KEYMGMT_FREE, KeyFree), ORVIK_FN(OSSL_FUNC_KEYMGMT_LOAD, KeyLoad),     \
        ORVIK_FN(OSSL_FUNC_KEYMGMT_HAS, KeyHas), ORVIK_FN(OSSL_FUNC_KEYMGMT_MATCH, KeyMatch), \
        ORVIK_FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, KeyGetParams),                                 \
        ORVIK_FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, KeyGettableParams<type>),                 \
        ORVIK_FN(OSSL_FUNC_KEYMGMT_IMPORT, KeyImport),                                        \
        ORVIK_FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, KeyImportTypes<type>),                       \
        ORVIK_FN(OSSL_FUNC_KEYMGMT_EXPORT, KeyExport),                                        \
        ORVIK_FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, KeyImportTypes<type>)

}  // namespace

const OSSL_DISPATCH kRsaKeymgmtFunctions[] = {
    ORVIK_FN(OSSL_FUNC_KEYMGMT_NEW, RsaNew),
    ORVIK_KEYMGMT_COMMON(EVP_PKEY_RSA),
    ORVIK_FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, RsaOperationName),
    {0, nullptr},
};

const OSSL_DISPATCH kEcKeymgmtFunctions[] = {
    ORVIK_FN(OSSL_FUNC_KEYMGMT_NEW, EcNew),
    ORVIK_KEYMGMT_COMMON(EVP_PKEY_EC),
    ORVIK_FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, EcOperationName),
    {0, nullptr},
};

}  // namespace orvik
