// SIGNATURE for RSA (PKCS#1 v1.5, PSS, raw) and ECDSA with keys in the TA.
//
// Each context keeps a "shadow": the same operation initialised on the key's
// public part in the default provider. Every parameter is set on the shadow
// too, so it validates them, answers every get (the AlgorithmIdentifier
// among them) exactly as the default provider would, and runs verification.
// Signing reads the settled parameters back from it and picks one route:
//
//  - TA digest: the key allows the digest (and padding), so the data goes to
//    the TA, which hashes and signs. PSS goes this way only with the salt the
//    TA uses, the longest that fits, and MGF1 over the same digest.
//  - sign of a digest: the hash is made here; the TA signs it with digest
//    NONE (ECDSA, or PKCS#1 v1.5 over the DigestInfo), or, for PSS with any
//    other salt (TLS 1.3 wants the digest's length), the PSS encoding is made
//    here and the TA applies the raw private operation (padding NONE, digest
//    NONE).
// Whatever the key does not allow, the TA refuses, and its keymaster error
// is what the caller sees; the one refusal made here is a PSS salt the key
// cannot give.
#include <string.h>

#include <memory>
#include <new>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include "encoding.h"
#include "orvik.h"

namespace orvik {
namespace {

// Input held back before a TA operation begins: one begin, update and
// finish for everything up to this size, and a context that copies fully.
constexpr size_t kHoldBytes = 1u << 20;

struct SigCtx {
    ProvCtx* prov = nullptr;
    int type = EVP_PKEY_NONE;
    Key* key = nullptr;
    bool signing = false;
    bool digesting = false;  // digest-sign or digest-verify
    EVP_PKEY_CTX* shadow = nullptr;

    // Digest-sign and digest-verify state; the route is settled by the first
    // data, when the parameters are.
    enum class Route { kUnset, kTa, kHash } route = Route::kUnset;
    EVP_MD_CTX* hash = nullptr;
    Bytes held;
    uint64_t handle = 0;
    bool begun = false;
    // The running TA operation went to a copy of this context (see DupCtx).
    bool handed_over = false;

    ~SigCtx() {
        if (begun) key->device->Abort(handle);
        EVP_MD_CTX_free(hash);
        EVP_PKEY_CTX_free(shadow);
    }
};

// The shadow's settled view of one parameter.
std::string ShadowString(EVP_PKEY_CTX* shadow, const char* name) {
    char value[80] = {0};
    OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(name, value, sizeof(value)), OSSL_PARAM_END};
    if (EVP_PKEY_CTX_get_params(shadow, params) != 1 || !OSSL_PARAM_modified(params)) return "";
    return value;
}
int ShadowInt(EVP_PKEY_CTX* shadow, const char* name, int fallback) {
    int value = fallback;
    OSSL_PARAM params[] = {OSSL_PARAM_int(name, &value), OSSL_PARAM_END};
    if (EVP_PKEY_CTX_get_params(shadow, params) != 1 || !OSSL_PARAM_modified(params)) {
        return fallback;
    }
    return value;
}

// Fetched digest of the shadow's DIGEST or MGF1_DIGEST; null when unset.
EVP_MD* ShadowMd(SigCtx* ctx, const char* name) {
    std::string md = ShadowString(ctx->shadow, name);
    return md.empty() ? nullptr : EVP_MD_fetch(ctx->prov->libctx, md.c_str(), nullptr);
}

struct MdOwner {
    EVP_MD* md;
    explicit MdOwner(EVP_MD* m) : md(m) {}
    ~MdOwner() { EVP_MD_free(md); }
};

std::string Action(const SigCtx* ctx) { return "sign with " + ctx->key->uri; }

// Runs one signing operation in the TA.
bool TaSign(SigCtx* ctx, int digest, int padding, const Bytes& input, Bytes* out) {
    keymaster_error_t error = ctx->key->device->Run(KM_PURPOSE_SIGN, ctx->key->blob,
                                                    ctx->key->Params(digest, padding), input, out);
    if (error != KM_ERROR_OK) RaiseKeymaster(ctx->prov, ctx->key->device.get(), error, Action(ctx));
    return error == KM_ERROR_OK;
}

// Salt length in bytes the shadow's PSS setting means for this key.
size_t PssSalt(int setting, int mod_bits, size_t h_len) {
    size_t em_len = static_cast<size_t>(mod_bits - 1 + 7) / 8;
    size_t longest = em_len >= h_len + 2 ? em_len - h_len - 2 : 0;
    if (setting == RSA_PSS_SALTLEN_DIGEST) return h_len;
    if (setting < 0) return longest;  // AUTO and MAX both mean the longest
    return static_cast<size_t>(setting);
}

// Signs `tbs`, a hash under `md` (or, without md, raw input for ECDSA,
// PKCS#1 v1.5 or no padding).
bool SignDigest(SigCtx* ctx, const EVP_MD* md, const Bytes& tbs, Bytes* out) {
    Key* key = ctx->key;
    if (md != nullptr && tbs.size() != static_cast<size_t>(EVP_MD_get_size(md))) {
        RaiseError(ctx->prov, kReasonRequest, "cannot %s: %zu bytes are no %s digest",
                   Action(ctx).c_str(), tbs.size(), EVP_MD_get0_name(md));
        return false;
    }
    if (ctx->type == EVP_PKEY_EC) return TaSign(ctx, KM_DIGEST_NONE, -1, tbs, out);
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key->pub));
    int padding = ShadowInt(ctx->shadow, OSSL_SIGNATURE_PARAM_PAD_MODE, RSA_PKCS1_PADDING);
    bool raw_allowed =
        key->Allows(KM_TAG_PADDING, KM_PAD_NONE) && key->Allows(KM_TAG_DIGEST, KM_DIGEST_NONE);
    if (padding == RSA_NO_PADDING) return TaSign(ctx, KM_DIGEST_NONE, KM_PAD_NONE, tbs, out);
    if (padding == RSA_PKCS1_PADDING) {
        Bytes t = tbs;
        if (md != nullptr && !DigestInfo(md, tbs, &t)) {
            RaiseError(ctx->prov, kReasonRequest, "cannot %s: digest %s has no DigestInfo here",
                       Action(ctx).c_str(), EVP_MD_get0_name(md));
            return false;
        }
        if (!key->Allows(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN) && raw_allowed) {
            Bytes em;
            if (!EncodePkcs1(t, k, &em)) {
                RaiseError(ctx->prov, kReasonRequest, "cannot %s: the input is too long",
                           Action(ctx).c_str());
                return false;
            }
            return TaSign(ctx, KM_DIGEST_NONE, KM_PAD_NONE, em, out);
        }
        return TaSign(ctx, KM_DIGEST_NONE, KM_PAD_RSA_PKCS1_1_5_SIGN, t, out);
    }
    if (padding != RSA_PKCS1_PSS_PADDING || md == nullptr) {
        RaiseError(ctx->prov, kReasonRequest, "cannot %s: padding %d%s is not supported",
                   Action(ctx).c_str(), padding, md == nullptr ? " without a digest" : "");
        return false;
    }
    MdOwner mgf1(ShadowMd(ctx, OSSL_SIGNATURE_PARAM_MGF1_DIGEST));
    const EVP_MD* mask_md = mgf1.md != nullptr ? mgf1.md : md;
    size_t h_len = static_cast<size_t>(EVP_MD_get_size(md));
    size_t salt =
        PssSalt(ShadowInt(ctx->shadow, OSSL_SIGNATURE_PARAM_PSS_SALTLEN, RSA_PSS_SALTLEN_AUTO),
                key->bits(), h_len);
    if (!raw_allowed) {
        RaiseError(ctx->prov, kReasonUnsupported,
                   "KM_ERROR_INCOMPATIBLE_PADDING_MODE (%d): cannot %s: PSS with a %zu-byte salt "
                   "and %s needs a key that allows padding NONE with digest NONE (the TA's own PSS "
                   "takes a whole message and uses the longest salt)",
                   static_cast<int>(KM_ERROR_INCOMPATIBLE_PADDING_MODE), Action(ctx).c_str(), salt,
                   EVP_MD_get0_name(md));
        return false;
    }
    Bytes em;
    if (!EncodePss(md, mask_md, tbs, salt, key->bits(), &em)) {
        RaiseError(ctx->prov, kReasonRequest, "cannot %s: a %zu-byte PSS salt does not fit",
                   Action(ctx).c_str(), salt);
        return false;
    }
    return TaSign(ctx, KM_DIGEST_NONE, KM_PAD_NONE, em, out);
}

bool WriteSignature(SigCtx* ctx, const Bytes& sig, unsigned char* out, size_t* outlen,
                    size_t outsize) {
    if (sig.size() > outsize) {
        RaiseError(ctx->prov, kReasonInternal, "the signature (%zu bytes) does not fit in %zu",
                   sig.size(), outsize);
        return false;
    }
    memcpy(out, sig.data(), sig.size());
    *outlen = sig.size();
    return true;
}

// --- Context life cycle ---

void* NewCtx(void* provctx, int type) {
    SigCtx* ctx = new (std::nothrow) SigCtx();
    if (ctx == nullptr) return nullptr;
    ctx->prov = static_cast<ProvCtx*>(provctx);
    ctx->type = type;
    return ctx;
}
void* RsaNewCtx(void* provctx, const char* propq) { return NewCtx(provctx, EVP_PKEY_RSA); }
void* EcNewCtx(void* provctx, const char* propq) { return NewCtx(provctx, EVP_PKEY_EC); }
void FreeCtx(void* vctx) { delete static_cast<SigCtx*>(vctx); }

// A copy of a context whose TA operation has begun (more than kHoldBytes of
// input) takes that operation over: the TA runs it once, and OpenSSL copies
// a digest-sign context to finish the copy and drop it, leaving the original
// unused. The original then refuses further use, saying why.
// A copy that cannot be made leaves the original as it was.
void* DupCtx(void* vctx) {
    SigCtx* src = static_cast<SigCtx*>(vctx);
    return Guarded(src->prov, static_cast<void*>(nullptr), [&]() -> void* {
        auto dst = std::make_unique<SigCtx>();
        dst->prov = src->prov;
        dst->type = src->type;
        dst->key = src->key;
        dst->signing = src->signing;
        dst->digesting = src->digesting;
        dst->route = src->route;
        dst->held = src->held;
        dst->handed_over = src->handed_over;
        bool ok =
            (src->shadow == nullptr || (dst->shadow = EVP_PKEY_CTX_dup(src->shadow)) != nullptr) &&
            (src->hash == nullptr || ((dst->hash = EVP_MD_CTX_new()) != nullptr &&
                                      EVP_MD_CTX_copy_ex(dst->hash, src->hash) == 1));
        if (!ok) return nullptr;
        // Last, once nothing can fail: the operation moves to the copy.
        if (src->begun) {
            dst->handle = src->handle;
            dst->begun = true;
            src->begun = false;
            src->handed_over = true;
        }
        return dst.release();
    });
}

int SetCtxParams(void* vctx, const OSSL_PARAM params[]) {
    SigCtx* ctx = static_cast<SigCtx*>(vctx);
    if (params == nullptr || params[0].key == nullptr) return 1;
    if (ctx->shadow == nullptr) return 0;
    if (ctx->route != SigCtx::Route::kUnset) {
        RaiseError(ctx->prov, kReasonRequest, "parameters cannot change once data was signed");
        return 0;
    }
    return EVP_PKEY_CTX_set_params(ctx->shadow, params);
}

int GetCtxParams(void* vctx, OSSL_PARAM params[]) {
    SigCtx* ctx = static_cast<SigCtx*>(vctx);
    return ctx->shadow != nullptr && EVP_PKEY_CTX_get_params(ctx->shadow, params);
}

// Parameter lists of the default provider's implementation of the same name.
template <int kType, bool kSettable>
const OSSL_PARAM* ParamList(void* vctx, void* provctx) {
    ProvCtx* prov = static_cast<ProvCtx*>(provctx);
    EVP_SIGNATURE* peer =
        EVP_SIGNATURE_fetch(prov->libctx, kType == EVP_PKEY_RSA ? "RSA" : "ECDSA", nullptr);
    const OSSL_PARAM* list = kSettable ? EVP_SIGNATURE_settable_ctx_params(peer)
                                       : EVP_SIGNATURE_gettable_ctx_params(peer);
    EVP_SIGNATURE_free(peer);
    return list;
}

bool Init(SigCtx* ctx, void* provkey, bool signing, bool digesting, const char* mdname,
          const OSSL_PARAM params[]) {
    Key* key = static_cast<Key*>(provkey);
    if (key == nullptr || key->pub == nullptr || key->type != ctx->type) return false;
    if (signing && !key->has_private()) {
        RaiseError(ctx->prov, kReasonKeyFile, "this key holds only a public part: it cannot sign");
        return false;
    }
    EVP_PKEY_CTX_free(ctx->shadow);
    EVP_MD_CTX_free(ctx->hash);
    ctx->hash = nullptr;
    ctx->held.clear();
    ctx->route = SigCtx::Route::kUnset;
    ctx->key = key;
    ctx->signing = signing;
    ctx->digesting = digesting;
    ctx->shadow = EVP_PKEY_CTX_new_from_pkey(ctx->prov->libctx, key->pub, nullptr);
    if (ctx->shadow == nullptr) return false;
    if ((signing ? EVP_PKEY_sign_init(ctx->shadow) : EVP_PKEY_verify_init(ctx->shadow)) != 1) {
        return false;
    }
    if (digesting) {
        const char* name = mdname != nullptr && *mdname != 0 ? mdname : "SHA256";
        OSSL_PARAM md[] = {OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST,
                                                            const_cast<char*>(name), 0),
                           OSSL_PARAM_END};
        if (EVP_PKEY_CTX_set_params(ctx->shadow, md) != 1) return false;
    }
    return SetCtxParams(ctx, params) == 1;
}

int SignInit(void* vctx, void* provkey, const OSSL_PARAM params[]) {
    return Init(static_cast<SigCtx*>(vctx), provkey, true, false, nullptr, params);
}
int VerifyInit(void* vctx, void* provkey, const OSSL_PARAM params[]) {
    return Init(static_cast<SigCtx*>(vctx), provkey, false, false, nullptr, params);
}
int DigestSignInit(void* vctx, const char* mdname, void* provkey, const OSSL_PARAM params[]) {
    return Init(static_cast<SigCtx*>(vctx), provkey, true, true, mdname, params);
}
int DigestVerifyInit(void* vctx, const char* mdname, void* provkey, const OSSL_PARAM params[]) {
    return Init(static_cast<SigCtx*>(vctx), provkey, false, true, mdname, params);
}

// --- Sign and verify of a digest (or raw input) ---

int Sign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs,
         size_t tbslen) {
    SigCtx* ctx = static_cast<SigCtx*>(vctx);
    if (sig == nullptr) {
        *siglen = static_cast<size_t>(EVP_PKEY_get_size(ctx->key->pub));
        return 1;
    }
    return Guarded(ctx->prov, 0, [&] {
        MdOwner md(ShadowMd(ctx, OSSL_SIGNATURE_PARAM_DIGEST));
        Bytes out;
        return SignDigest(ctx, md.md, Bytes(tbs, tbs + tbslen), &out) &&
                       WriteSignature(ctx, out, sig, siglen, sigsize)
                   ? 1
                   : 0;
    });
}

int Verify(void* vctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
           size_t tbslen) {
    SigCtx* ctx = static_cast<SigCtx*>(vctx);
    return EVP_PKEY_verify(ctx->shadow, sig, siglen, tbs, tbslen);
}

// --- Digest-sign and digest-verify ---

// The TA route: the key allows the digest and padding as they are.
bool TaRouteFits(SigCtx* ctx, const EVP_MD* md, int* digest, int* padding) {
    Key* key = ctx->key;
    *digest = KeymasterDigest(md);
    *padding = -1;
    if (*digest < 0 || !key->Allows(KM_TAG_DIGEST, static_cast<uint32_t>(*digest))) return false;
    if (ctx->type == EVP_PKEY_EC) return true;
    int mode = ShadowInt(ctx->shadow, OSSL_SIGNATURE_PARAM_PAD_MODE, RSA_PKCS1_PADDING);
    if (mode == RSA_PKCS1_PADDING) {
        *padding = KM_PAD_RSA_PKCS1_1_5_SIGN;
    } else if (mode == RSA_PKCS1_PSS_PADDING) {
        MdOwner mgf1(ShadowMd(ctx, OSSL_SIGNATURE_PARAM_MGF1_DIGEST));
        size_t h_len = static_cast<size_t>(EVP_MD_get_size(md));
        int bits = key->bits();
        size_t salt =
            PssSalt(ShadowInt(ctx->shadow, OSSL_SIGNATURE_PARAM_PSS_SALTLEN, RSA_PSS_SALTLEN_AUTO),
                    bits, h_len);
        if (salt != PssSalt(RSA_PSS_SALTLEN_MAX, bits, h_len)) return false;
        if (mgf1.md != nullptr && EVP_MD_get_type(mgf1.md) != EVP_MD_get_type(md)) return false;
        *padding = KM_PAD_RSA_PSS;
    } else {
        return false;
    }
    return key->Allows(KM_TAG_PADDING, static_cast<uint32_t>(*padding));
}

// Settles the route at the first data; false with an error raised.
bool Settle(SigCtx* ctx) {
    if (ctx->handed_over) {
        RaiseError(ctx->prov, kReasonRequest,
                   "cannot %s: its operation in the TA went on in a copy of this context",
                   Action(ctx).c_str());
        return false;
    }
    if (ctx->route != SigCtx::Route::kUnset) return true;
    MdOwner md(ShadowMd(ctx, OSSL_SIGNATURE_PARAM_DIGEST));
    if (md.md == nullptr) return false;
    int digest = -1;
    int padding = -1;
    if (ctx->signing && TaRouteFits(ctx, md.md, &digest, &padding)) {
        ctx->route = SigCtx::Route::kTa;
        return true;
    }
    ctx->hash = EVP_MD_CTX_new();
    if (ctx->hash == nullptr || EVP_DigestInit_ex(ctx->hash, md.md, nullptr) != 1) return false;
    ctx->route = SigCtx::Route::kHash;
    return true;
}

// Sends the held input to the TA operation, beginning it first.
bool Flush(SigCtx* ctx) {
    Key* key = ctx->key;
    if (!ctx->begun) {
        MdOwner md(ShadowMd(ctx, OSSL_SIGNATURE_PARAM_DIGEST));
        int digest = -1;
        int padding = -1;
        TaRouteFits(ctx, md.md, &digest, &padding);
        keymaster_error_t error = key->device->Begin(KM_PURPOSE_SIGN, key->blob,
                                                     key->Params(digest, padding), &ctx->handle,
                                                     nullptr);
        if (error != KM_ERROR_OK) {
            RaiseKeymaster(ctx->prov, key->device.get(), error, Action(ctx));
            return false;
        }
        ctx->begun = true;
    }
    keymaster_error_t error = key->device->Update(ctx->handle, ctx->held.data(),
                                                  ctx->held.size(), nullptr, nullptr);
    ctx->held.clear();
    if (error != KM_ERROR_OK) {
        ctx->begun = false;  // a failed update ends the operation
        RaiseKeymaster(ctx->prov, key->device.get(), error, Action(ctx));
        return false;
    }
    return true;
}

int DigestUpdate(void* vctx, const unsigned char* data, size_t datalen) {
    SigCtx* ctx = static_cast<SigCtx*>(vctx);
    return Guarded(ctx->prov, 0, [&] {
        if (!Settle(ctx)) return 0;
        if (ctx->route == SigCtx::Route::kHash) return EVP_DigestUpdate(ctx->hash, data, datalen);
        ctx->held.insert(ctx->held.end(), data, data + datalen);
        return ctx->held.size() < kHoldBytes || Flush(ctx) ? 1 : 0;
    });
}

bool FinishHash(SigCtx* ctx, Bytes* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx->hash, value, &n) != 1) return false;
    digest->assign(value, value + n);
    return true;
}

int DigestSignFinal(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
    SigCtx* ctx = static_cast<SigCtx*>(vctx);
    if (sig == nullptr) {
        *siglen = static_cast<size_t>(EVP_PKEY_get_size(ctx->key->pub));
        return 1;
    }
    return Guarded(ctx->prov, 0, [&] {
        if (!Settle(ctx)) return 0;
        Bytes out;
        if (ctx->route == SigCtx::Route::kHash) {
            Bytes digest;
            MdOwner md(ShadowMd(ctx, OSSL_SIGNATURE_PARAM_DIGEST));
            if (!FinishHash(ctx, &digest) || !SignDigest(ctx, md.md, digest, &out)) return 0;
        } else if (!ctx->begun) {
            // The whole input is still held (a TLS signature's always is):
            // the operation in one round trip.
            Key* key = ctx->key;
            MdOwner md(ShadowMd(ctx, OSSL_SIGNATURE_PARAM_DIGEST));
            int digest = -1;
            int padding = -1;
            TaRouteFits(ctx, md.md, &digest, &padding);
            keymaster_error_t error = key->device->Run(
                KM_PURPOSE_SIGN, key->blob, key->Params(digest, padding), ctx->held, &out);
            ctx->held.clear();
            if (error != KM_ERROR_OK) {
                RaiseKeymaster(ctx->prov, key->device.get(), error, Action(ctx));
                return 0;
            }
        } else {
            if (!Flush(ctx)) return 0;
            ctx->begun = false;
            keymaster_error_t error = ctx->key->device->Finish(ctx->handle, &out, nullptr);
            if (error != KM_ERROR_OK) {
                RaiseKeymaster(ctx->prov, ctx->key->device.get(), error, Action(ctx));
                return 0;
            }
        }
        return WriteSignature(ctx, out, sig, siglen, sigsize) ? 1 : 0;
    });
}

int DigestSign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize,
               const unsigned char* tbs, size_t tbslen) {
    if (sig == nullptr) return DigestSignFinal(vctx, sig, siglen, sigsize);
    return DigestUpdate(vctx, tbs, tbslen) == 1 ? DigestSignFinal(vctx, sig, siglen, sigsize) : 0;
}

int DigestVerifyFinal(void* vctx, const unsigned char* sig, size_t siglen) {
    SigCtx* ctx = static_cast<SigCtx*>(vctx);
    return Guarded(ctx->prov, 0, [&] {
        Bytes digest;
        if (!Settle(ctx) || !FinishHash(ctx, &digest)) return 0;
        return EVP_PKEY_verify(ctx->shadow, sig, siglen, digest.data(), digest.size());
    });
}

int DigestVerify(void* vctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                 size_t tbslen) {
    return DigestUpdate(vctx, tbs, tbslen) == 1 ? DigestVerifyFinal(vctx, sig, siglen) : 0;
}

#define ORVIK_SIGNATURE(newctx, type)                                                    \
    {                                                                                    \
        ORVIK_FN(OSSL_FUNC_SIGNATURE_NEWCTX, newctx),                                    \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_FREECTX, FreeCtx),                              \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_DUPCTX, DupCtx),                                \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_SIGN_INIT, SignInit),                           \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_SIGN, Sign),                                    \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_VERIFY_INIT, VerifyInit),                       \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_VERIFY, Verify),                                \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, DigestSignInit),              \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, DigestUpdate),              \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, DigestSignFinal),            \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN, DigestSign),                       \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, DigestVerifyInit),          \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, DigestUpdate),            \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, DigestVerifyFinal),        \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY, DigestVerify),                   \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, GetCtxParams),                  \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, (ParamList<type, false>)), \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, SetCtxParams),                  \
            ORVIK_FN(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, (ParamList<type, true>)),  \
            {0, nullptr},                                                                \
    }

}  // namespace

int KeymasterDigest(const EVP_MD* md) {
    // By NID, which fetched and built-in digest objects both carry.
    switch (md != nullptr ? EVP_MD_get_type(md) : NID_undef) {
        case NID_md5:
            return KM_DIGEST_MD5;
        case NID_sha1:
            return KM_DIGEST_SHA1;
        case NID_sha224:
            return KM_DIGEST_SHA_2_224;
        case NID_sha256:
            return KM_DIGEST_SHA_2_256;
        case NID_sha384:
            return KM_DIGEST_SHA_2_384;
        case NID_sha512:
            return KM_DIGEST_SHA_2_512;
        default:
            return -1;
    }
}

const OSSL_DISPATCH kRsaSignatureFunctions[] = ORVIK_SIGNATURE(RsaNewCtx, EVP_PKEY_RSA);
const OSSL_DISPATCH kEcdsaSignatureFunctions[] = ORVIK_SIGNATURE(EcNewCtx, EVP_PKEY_EC);

}  // namespace orvik
