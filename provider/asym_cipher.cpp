// ASYM_CIPHER for RSA: decryption in the TA (OAEP, PKCS#1 v1.5, none),
// encryption with the public part in the default provider.
//
// As in the signature contexts, a shadow context on the public part takes
// every parameter; decryption reads the settled padding and digests back.
// The TA's OAEP hashes the label with the key's digest and uses MGF1 with
// SHA-1 and an empty label; a request for anything else is refused here
// rather than answered with a plaintext the TA did not check.
#include <string.h>

#include <new>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include "orvik.h"

namespace orvik {
namespace {

// Serves RSA encryption and decryption to libcrypto through one context type, whose settings live
// in an OpenSSL context built on the key's public half. Both init calls go through Init, which
// must succeed before parameters can be stored or data processed. Encrypt hands its work to that
// inner context, while Decrypt only reads settings from it: TaParams translates them into
// OperationParams and the key's device does the private operation. Settings may therefore change
// between init and decrypt, since they are translated anew on each call that produces output.
struct CipherCtx {
    ProvCtx* prov = nullptr;
    // Borrowed: the destructor does not release it, and a duplicated context points at the same
    // key.
    Key* key = nullptr;
    bool decrypting = false;
    EVP_PKEY_CTX* shadow = nullptr;
    ~CipherCtx() { EVP_PKEY_CTX_free(shadow); }
};

void* NewCtx(void* provctx) {
    CipherCtx* ctx = new (std::nothrow) CipherCtx();
    if (ctx != nullptr) ctx->prov = static_cast<ProvCtx*>(provctx);
    return ctx;
}
void FreeCtx(void* vctx) { delete static_cast<CipherCtx*>(vctx); }

void* DupCtx(void* vctx) {
    CipherCtx* src = static_cast<CipherCtx*>(vctx);
    CipherCtx* dst = new (std::nothrow) CipherCtx();
    if (dst == nullptr) return nullptr;
    dst->prov = src->prov;
    dst->key = src->key;
    dst->decrypting = src->decrypting;
    // The copy gets a shadow of its own, so later padding changes on one context do not reach the
    // other. A context that was never initialised has no shadow and is copied without one.
    if (src->shadow != nullptr && (dst->shadow = EVP_PKEY_CTX_dup(src->shadow)) == nullptr) {
        delete dst;
        return nullptr;
    }
    return dst;
}

int SetCtxParams(void* vctx, const OSSL_PARAM params[]) {
    CipherCtx* ctx = static_cast<CipherCtx*>(vctx);
    // An empty list succeeds even before init, which lets Init pass on its optional params
    // unchecked. A list with entries needs the shadow.
    if (params == nullptr || params[0].key == nullptr) return 1;
    return ctx->shadow != nullptr && EVP_PKEY_CTX_set_params(ctx->shadow, params);
}

int GetCtxParams(void* vctx, OSSL_PARAM params[]) {
    CipherCtx* ctx = static_cast<CipherCtx*>(vctx);
    return ctx->shadow != nullptr && EVP_PKEY_CTX_get_params(ctx->shadow, params);
}

// One body for both tables: true lists what can be set, false what can be read. The names come
// from the RSA cipher fetched here, matching the shadow that receives them.
template <bool kSettable>
const OSSL_PARAM* ParamList(void* vctx, void* provctx) {
    EVP_ASYM_CIPHER* peer =
        EVP_ASYM_CIPHER_fetch(static_cast<ProvCtx*>(provctx)->libctx, "RSA", nullptr);
    const OSSL_PARAM* list = kSettable ? EVP_ASYM_CIPHER_settable_ctx_params(peer)
                                       : EVP_ASYM_CIPHER_gettable_ctx_params(peer);
    EVP_ASYM_CIPHER_free(peer);
    return list;
}

int Init(void* vctx, void* provkey, const OSSL_PARAM params[], bool decrypting) {
    CipherCtx* ctx = static_cast<CipherCtx*>(vctx);
    Key* key = static_cast<Key*>(provkey);
    if (key == nullptr || key->pub == nullptr || key->type != EVP_PKEY_RSA) return 0;
    if (decrypting && !key->has_private()) {
        RaiseError(ctx->prov, kReasonKeyFile,
                   "this key holds only a public part: it cannot decrypt");
        return 0;
    }
    // A context may be initialised again; the earlier shadow goes with all its settings, so no
    // padding or label carries over to the new operation.
    EVP_PKEY_CTX_free(ctx->shadow);
    ctx->key = key;
    ctx->decrypting = decrypting;
    ctx->shadow = EVP_PKEY_CTX_new_from_pkey(ctx->prov->libctx, key->pub, nullptr);
    if (ctx->shadow == nullptr) return 0;
    // Decrypt init on a public key is enough here, because the shadow only has to accept and
    // report decryption settings. These calls can also return negative values, hence the test
    // against 1.
    if ((decrypting ? EVP_PKEY_decrypt_init(ctx->shadow) : EVP_PKEY_encrypt_init(ctx->shadow)) !=
        1) {
        return 0;
    }
    // Comes last because the parameters are stored in the shadow, which must already be
    // initialised for its operation.
    return SetCtxParams(ctx, params);
}
int EncryptInit(void* vctx, void* provkey, const OSSL_PARAM params[]) {
    return Init(vctx, provkey, params, false);
}
int DecryptInit(void* vctx, void* provkey, const OSSL_PARAM params[]) {
    return Init(vctx, provkey, params, true);
}

int Encrypt(void* vctx, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in,
            size_t inlen) {
    CipherCtx* ctx = static_cast<CipherCtx*>(vctx);
    *outlen = outsize;
    // With a buffer given, EVP_PKEY_encrypt reads *outlen as its capacity, so it is set to outsize
    // first and then overwritten with the length written.
    return EVP_PKEY_encrypt(ctx->shadow, out, outlen, in, inlen);
}

// The padding and digest the TA is to use; false with an error raised.
bool TaParams(CipherCtx* ctx, OperationParams* params) {
    int mode = RSA_PKCS1_PADDING;
    if (EVP_PKEY_CTX_get_rsa_padding(ctx->shadow, &mode) <= 0) return false;
    // This mode and PKCS#1 v1.5 leave params->digest as the caller built it; only OAEP fills it
    // in.
    if (mode == RSA_NO_PADDING) {
        params->padding = KM_PAD_NONE;
        return true;
    }
    if (mode == RSA_PKCS1_PADDING) {
        params->padding = KM_PAD_RSA_PKCS1_1_5_ENCRYPT;
        return true;
    }
    if (mode != RSA_PKCS1_OAEP_PADDING) {
        RaiseError(ctx->prov, kReasonRequest, "cannot decrypt with %s: padding mode %d",
                   ctx->key->uri.c_str(), mode);
        return false;
    }
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf1 = nullptr;
    unsigned char* label = nullptr;
    if (EVP_PKEY_CTX_get_rsa_oaep_md(ctx->shadow, &md) <= 0 ||
        EVP_PKEY_CTX_get_rsa_mgf1_md(ctx->shadow, &mgf1) <= 0) {
        return false;
    }
    int label_len = EVP_PKEY_CTX_get0_rsa_oaep_label(ctx->shadow, &label);
    params->padding = KM_PAD_RSA_OAEP;
    params->digest = KeymasterDigest(md);
    // OpenSSL reports the OAEP digest for MGF1 when none was set. Asking for OAEP with SHA-256
    // alone thus reads back MGF1 SHA-256 and is refused; the caller must also set MGF1 to SHA-1. A
    // negative digest means KeymasterDigest found no counterpart for md.
    if (mgf1 == nullptr || EVP_MD_get_type(mgf1) != NID_sha1 || label_len > 0 ||
        params->digest < 0) {
        RaiseError(ctx->prov, kReasonUnsupported,
                   "KM_ERROR_INCOMPATIBLE_PADDING_MODE (%d): cannot decrypt with %s: the TA's OAEP "
                   "takes MGF1 with SHA-1 and no label (asked: OAEP digest %s, MGF1 %s%s)",
                   static_cast<int>(KM_ERROR_INCOMPATIBLE_PADDING_MODE), ctx->key->uri.c_str(),
                   md != nullptr ? EVP_MD_get0_name(md) : "none",
                   mgf1 != nullptr ? EVP_MD_get0_name(mgf1) : "none",
                   label_len > 0 ? ", a label" : "");
        return false;
    }
    return true;
}

int Decrypt(void* vctx, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in,
            size_t inlen) {
    CipherCtx* ctx = static_cast<CipherCtx*>(vctx);
    Key* key = ctx->key;
    // A size query is answered from the public key without running the TA. It gives the upper
    // bound, not the plaintext's length: 256 for a 2048-bit key, though PKCS#1 v1.5 leaves at most
    // 245 bytes.
    if (out == nullptr) {
        *outlen = static_cast<size_t>(EVP_PKEY_get_size(key->pub));
        return 1;
    }
    return Guarded(ctx->prov, 0, [&] {
        OperationParams params = key->Params(-1, -1);
        if (!TaParams(ctx, &params)) return 0;
        Bytes plain;
        keymaster_error_t error = key->device->Run(KM_PURPOSE_DECRYPT, key->blob, params,
                                                   Bytes(in, in + inlen), &plain);
        if (error != KM_ERROR_OK) {
            RaiseKeymaster(ctx->prov, key->device.get(), error, "decrypt with " + key->uri);
            return 0;
        }
        // The real length is known only after the TA has run, so a short buffer is refused here,
        // before anything is written to out.
        if (plain.size() > outsize) {
            RaiseError(ctx->prov, kReasonInternal, "the plaintext (%zu bytes) does not fit in %zu",
                       plain.size(), outsize);
            return 0;
        }
        memcpy(out, plain.data(), plain.size());
        *outlen = plain.size();
        return 1;
    });
}

}  // namespace

// libcrypto finds functions by their ids and stops at the zero entry, which must stay last.
const OSSL_DISPATCH kRsaCipherFunctions[] = {
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_NEWCTX, NewCtx),
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_FREECTX, FreeCtx),
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_DUPCTX, DupCtx),
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, EncryptInit),
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_ENCRYPT, Encrypt),
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, DecryptInit),
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT, Decrypt),
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, GetCtxParams),
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, ParamList<false>),
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, SetCtxParams),
    ORVIK_FN(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, ParamList<true>),
    {0, nullptr},
};

}  // namespace orvik
