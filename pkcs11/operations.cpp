// Sign, verify, encrypt and decrypt: which side does what, per mechanism.
#include "operations.h"

#include <string.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "provider/encoding.h"
#include "mechanisms.h"

namespace orvik_pkcs11 {
namespace {

using orvik::OperationParams;

// What a private or secret key operation needs of the TA.
struct KeyUse {
    // Not owned: the token must outlive the operation, since a refusal is logged through it as
    // late as the last step. The device and the record are shared pointers, so the operation
    // itself keeps those two alive.
    Token* token = nullptr;
    std::shared_ptr<orvik::Device> device;
    std::shared_ptr<const KeyInfo> info;
    Bytes blob;
    orvik::UserAuth auth;
};

// Collects what the TA needs before an operation object is built. The steps go from cheap to
// costly: the record is checked first, then the device is fetched, then the blob is loaded, and
// the TA is asked for the characteristics last. On failure use may be half filled, and the callers
// drop it.
CK_RV Prepare(Token* token, const Object& key, KeyUse* use) {
    use->token = token;
    use->info = key.info;
    if (key.info->app_bound) {
        token->Log("refused: the key %s is bound to an application id or data, which a PKCS#11 "
                   "caller cannot give",
                   key.info->label.c_str());
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    use->device = token->GetDevice();
    if (use->device == nullptr) return CKR_DEVICE_ERROR;
    if (!token->LoadBlob(key, &use->blob)) return CKR_DEVICE_ERROR;
    // Auth() is worked out from the full authorizations, which are read from the TA with the blob
    // just loaded. A key without user authentication skips this extra call and keeps the default
    // auth.
    if (key.info->user_auth) {
        orvik::Authorizations auths;
        keymaster_error_t error = use->device->Characteristics(use->blob, &auths);
        if (error != KM_ERROR_OK) {
            token->Log("cannot read the authorizations of %s: %s %s", key.info->label.c_str(),
                       okm_error_name(error), use->device->failure().c_str());
            return FromKeymaster(error, OpKind::kSign);
        }
        use->auth = auths.Auth();
    }
    return CKR_OK;
}

// Writes one line of the form "step with label: error name (number)", adding the device's failure
// text when there is one. The reason for a lacking auth token is asked for only when the key
// requires authentication. Both texts are held in local strings, so that the c_str() pointers stay
// valid during the call to Log.
void LogRefusal(const KeyUse& use, const char* step, keymaster_error_t error) {
    std::string failure = use.device->failure();
    std::string auth = use.auth.required ? use.device->auth_failure() : std::string();
    use.token->Log("%s with %s: %s (%d)%s%s%s%s", step, use.info->label.c_str(),
                   okm_error_name(error), static_cast<int>(error), failure.empty() ? "" : ": ",
                   failure.c_str(), auth.empty() ? "" : "; no auth token: ", auth.c_str());
}

// An operation that streams its data to the TA, which hashes, MACs or
// ciphers it. The TA operation begins with the first input, and a
// single-part call without associated data or a signature to check is one
// command (one frame to a daemon); one left unfinished is aborted.
class TaOp : public Operation {
  public:
    // Takes over the key use but sends nothing. The caller then sets the public fields and calls
    // Start, in that order, because Start turns iv_ and mac_bits into parameters.
    TaOp(KeyUse use, OpKind kind) : use_(std::move(use)), kind_(kind) {}
    ~TaOp() override {
        // begun_ is true only between a successful Begin and the Finish or failed Update that ends
        // it, so a handle that is already finished is not aborted a second time.
        if (begun_) use_.device->Abort(handle_);
        OPENSSL_cleanse(iv_.data(), iv_.size());
    }

    // Output sizes: a fixed signature size, or bounded by the input.
    size_t fixed_output = 0;  // 0: ciphertext-like, bounded by input
    size_t ecdsa_half = 0;    // non-zero: DER signatures become r || s
    Bytes iv_;                // the nonce begin carries
    Bytes aad_;               // associated data, with the first update
    // MAC or tag length in bits; 0 sends no length at all.
    uint32_t mac_bits = 0;

    // The operation to run; its parameters may point into iv_.
    CK_RV Start(keymaster_purpose_t purpose, OperationParams params) {
        // The auth in params is replaced by the one Prepare found, so callers need not set it. The
        // nonce parameter refers to the bytes of iv_, which must therefore stay unchanged from
        // here on. Start itself does not contact the TA: errors over the key or the parameters
        // appear with the first input.
        params.auth = use_.auth;
        if (!iv_.empty()) params.extra.push_back(BytesParam(KM_TAG_NONCE, iv_.data(), iv_.size()));
        if (mac_bits != 0) params.extra.push_back(UintParam(KM_TAG_MAC_LENGTH, mac_bits));
        purpose_ = purpose;
        params_ = std::move(params);
        return CKR_OK;
    }

    // Run carries neither associated data nor a signature, so a call with either of them, or one
    // on an operation already under way, takes the base class's way instead. Data that was
    // streamed earlier is thus never left out of the result.
    CK_RV OneShot(const uint8_t* data, size_t size, const Bytes* signature, Bytes* out) override {
        if (begun_ || ended_ || !aad_.empty() || signature != nullptr) {
            return Operation::OneShot(data, size, signature, out);
        }
        // Set before the command runs, so that after success and failure alike EnsureBegun refuses
        // further use with CKR_OPERATION_NOT_INITIALIZED.
        ended_ = true;
        Bytes produced;
        keymaster_error_t error = use_.device->Run(
            purpose_, use_.blob, params_, Bytes(data, data + size), &produced);
        if (error != KM_ERROR_OK) {
            if (error != KM_ERROR_VERIFICATION_FAILED) LogRefusal(use_, "run", error);
            return Map(error);
        }
        return Deliver(&produced, out);
    }

    // Begins the TA operation if needed and passes the data on at once. Output is appended to out,
    // which may be null here; Final and OneShot need a real buffer because Deliver writes to it
    // without a check.
    CK_RV Update(const uint8_t* data, size_t size, Bytes* out) override {
        CK_RV rv = EnsureBegun();
        if (rv != CKR_OK) return rv;
        // Associated data goes along with the first update and is not repeated. For an operation
        // without any, the list stays empty.
        std::vector<keymaster_key_param_t> first;
        if (!aad_sent_ && !aad_.empty()) {
            first.push_back(BytesParam(KM_TAG_ASSOCIATED_DATA, aad_.data(), aad_.size()));
        }
        Bytes produced;
        keymaster_error_t error = use_.device->Update(handle_, data, size, &produced, &first);
        aad_sent_ = true;
        if (error != KM_ERROR_OK) {
            begun_ = false;  // a failed update ends the operation
            ended_ = true;
            LogRefusal(use_, "update", error);
            return Map(error);
        }
        // Counted only after success; MaxOutput uses the difference as the amount the TA may still
        // be holding back.
        in_ += size;
        out_ += produced.size();
        if (out != nullptr) out->insert(out->end(), produced.begin(), produced.end());
        return CKR_OK;
    }

    // Also begins the operation when no input came before, so that empty input still gets its MAC,
    // signature or tag.
    CK_RV Final(const Bytes* signature, Bytes* out) override {
        CK_RV rv = EnsureBegun();
        if (rv != CKR_OK) return rv;
        // With associated data but no message, no Update has carried it yet. An empty one is sent
        // first; otherwise the tag would be computed or checked without that data.
        if (!aad_sent_ && !aad_.empty()) {
            CK_RV rv = Update(nullptr, 0, out);
            if (rv != CKR_OK) return rv;
        }
        Bytes produced;
        keymaster_error_t error = use_.device->Finish(handle_, &produced, signature);
        // Cleared whatever Finish returned, since the handle is spent and the destructor must not
        // abort it.
        begun_ = false;
        ended_ = true;
        if (error != KM_ERROR_OK) {
            // A signature or tag that does not match is an answer, not a refusal.
            if (error != KM_ERROR_VERIFICATION_FAILED) LogRefusal(use_, "finish", error);
            return Map(error);
        }
        return Deliver(&produced, out);
    }

    size_t MaxOutput(size_t input, bool final) const override {
        // With a fixed size nothing comes out before the end, so earlier steps report 0. For RSA
        // decryption the value is an upper bound, as the plaintext may be shorter than the
        // modulus.
        if (fixed_output != 0) return final ? fixed_output : 0;
        // A cipher gives back at most what it took, one held block and a tag.
        return in_ + input - std::min(out_, in_ + input) + 16 + (final ? 16 : 0);
    }

  private:
    // Lets the first input start the TA operation and later calls go straight through. A failed
    // Begin marks the operation as ended, so that a later call does not quietly start a new one
    // halfway through the caller's data.
    CK_RV EnsureBegun() {
        if (begun_) return CKR_OK;
        if (ended_) return CKR_OPERATION_NOT_INITIALIZED;
        keymaster_error_t error =
            use_.device->Begin(purpose_, use_.blob, params_, &handle_, nullptr);
        if (error != KM_ERROR_OK) {
            ended_ = true;
            LogRefusal(use_, "begin", error);
            return Map(error);
        }
        begun_ = true;
        return CKR_OK;
    }

    // The last output, a DER signature of ECDSA as r || s.
    CK_RV Deliver(Bytes* produced, Bytes* out) const {
        // Each half has a fixed width: for a 256-bit curve ecdsa_half is 32 and the result is 64
        // bytes, while the DER form varies in length. PKCS#11 callers expect the fixed form, which
        // is also what fixed_output announces.
        if (ecdsa_half != 0) {
            Bytes raw;
            if (!orvik::EcdsaDerToRaw(*produced, ecdsa_half, &raw)) return CKR_FUNCTION_FAILED;
            produced->swap(raw);
        }
        out->insert(out->end(), produced->begin(), produced->end());
        return CKR_OK;
    }

    // Handles the one case that needs the device's state and leaves the rest to FromKeymaster. A
    // non-empty failure text means the transport failed, and then the caller gets CKR_DEVICE_ERROR
    // rather than blame for its ciphertext.
    CK_RV Map(keymaster_error_t error) const {
        // A decryption the TA could not make sense of is bad input, unless
        // the TA was never reached.
        if (error == KM_ERROR_UNKNOWN_ERROR && kind_ == OpKind::kDecrypt &&
            use_.device->failure().empty()) {
            return CKR_ENCRYPTED_DATA_INVALID;
        }
        return FromKeymaster(error, kind_);
    }

    KeyUse use_;
    OpKind kind_;
    keymaster_purpose_t purpose_ = KM_PURPOSE_SIGN;
    OperationParams params_;
    uint64_t handle_ = 0;
    bool begun_ = false;
    bool ended_ = false;  // finished, failed, or run in one command
    bool aad_sent_ = false;
    uint64_t in_ = 0, out_ = 0;
};

// One hash under its four names: the PKCS#11 mechanism, the OpenSSL digest, the Keymaster digest
// and the MGF1 variant. A new hash needs all four, because the code moves from one to another
// through the same row.
struct HashInfo {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)();
    keymaster_digest_t digest;
    CK_RSA_PKCS_MGF_TYPE mgf;
};
// Rows are handed out by pointer and compared by address, so two lookups of the same hash give
// equal pointers. Keep each hash in a single row.
const HashInfo kHashes[] = {
    {CKM_SHA_1, EVP_sha1, KM_DIGEST_SHA1, CKG_MGF1_SHA1},
    {CKM_SHA224, EVP_sha224, KM_DIGEST_SHA_2_224, CKG_MGF1_SHA224},
    {CKM_SHA256, EVP_sha256, KM_DIGEST_SHA_2_256, CKG_MGF1_SHA256},
    {CKM_SHA384, EVP_sha384, KM_DIGEST_SHA_2_384, CKG_MGF1_SHA384},
    {CKM_SHA512, EVP_sha512, KM_DIGEST_SHA_2_512, CKG_MGF1_SHA512},
};
// Null for a mechanism that is not a plain hash in the table; callers turn that into a parameter
// or mechanism error, or take it as "no hash".
const HashInfo* HashOf(CK_MECHANISM_TYPE mechanism) {
    for (const HashInfo& h : kHashes) {
        if (h.mechanism == mechanism) return &h;
    }
    return nullptr;
}
const HashInfo* HashOfMgf(CK_RSA_PKCS_MGF_TYPE mgf) {
    for (const HashInfo& h : kHashes) {
        if (h.mgf == mgf) return &h;
    }
    return nullptr;
}

// Input hashed here (a mechanism with a hash) or held as it is.
class Input {
  public:
    Input() = default;
    // Not copyable, because the destructor frees ctx_ and a copy would free it again.
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() {
        EVP_MD_CTX_free(ctx_);
        OPENSSL_cleanse(held_.data(), held_.size());
    }
    // Call once, before Add. With a hash, input goes into the digest and max_held has no effect;
    // without one, ctx_ stays null, which is how Add and Take tell the two modes apart.
    bool Start(const HashInfo* hash, size_t max_held) {
        hash_ = hash;
        max_held_ = max_held;
        if (hash == nullptr) return true;
        ctx_ = EVP_MD_CTX_new();
        return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, hash->md(), nullptr) == 1;
    }
    CK_RV Add(const uint8_t* data, size_t size) {
        if (ctx_ != nullptr) {
            return EVP_DigestUpdate(ctx_, data, size) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
        }
        // held_ never grows past max_held_, so the subtraction cannot wrap, whereas adding size to
        // the held length could. With a limit of 245 and 200 bytes held, 45 more are accepted and
        // 46 are refused, with nothing of the refused piece kept.
        if (size > max_held_ - held_.size()) return CKR_DATA_LEN_RANGE;
        held_.insert(held_.end(), data, data + size);
        return CKR_OK;
    }
    // The hash, or the held input.
    bool Take(Bytes* out) {
        if (ctx_ == nullptr) {
            *out = held_;
            return true;
        }
        unsigned int n = 0;
        // Room for the longest digest OpenSSL has, then cut to the length it reports. This
        // finishes the digest context, so Take may be called once.
        out->resize(EVP_MAX_MD_SIZE);
        if (EVP_DigestFinal_ex(ctx_, out->data(), &n) != 1) return false;
        out->resize(n);
        return true;
    }
    const HashInfo* hash() const { return hash_; }

  private:
    const HashInfo* hash_ = nullptr;
    EVP_MD_CTX* ctx_ = nullptr;
    Bytes held_;
    size_t max_held_ = 0;
};

// PSS parameters, checked against the hash.
struct Pss {
    const HashInfo* hash = nullptr;
    const HashInfo* mgf = nullptr;
    size_t salt = 0;
};
// Fills pss from the caller's parameters. mech_hash is the hash fixed by the mechanism, or null
// when the mechanism leaves hashing to the caller; in that case the hash named in the parameters
// stands alone. On an error pss may be partly set.
CK_RV ParsePss(const CK_MECHANISM* m, const HashInfo* mech_hash, Pss* pss) {
    if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    CK_RSA_PKCS_PSS_PARAMS p;
    // Copied rather than read through a cast, since the caller's pointer need not be aligned for
    // the structure.
    memcpy(&p, m->pParameter, sizeof(p));
    pss->hash = HashOf(p.hashAlg);
    pss->mgf = HashOfMgf(p.mgf);
    if (pss->hash == nullptr || pss->mgf == nullptr) return CKR_MECHANISM_PARAM_INVALID;
    // A mechanism such as SHA-256 with PSS must name SHA-256 in its parameters too. Comparing
    // pointers is enough, as both come from kHashes.
    if (mech_hash != nullptr && mech_hash != pss->hash) return CKR_MECHANISM_PARAM_INVALID;
    // Bounds the salt before it is narrowed to int for OpenSSL. Whether it fits the key is found
    // later, when the block is encoded or checked.
    if (p.sLen > 1024) return CKR_MECHANISM_PARAM_INVALID;
    pss->salt = p.sLen;
    return CKR_OK;
}

// A signature the TA makes over input prepared here: the hash or data,
// as a DigestInfo, a PKCS#1 block or a PSS block, with digest NONE.
class PreparedSignOp : public Operation {
  public:
    PreparedSignOp(KeyUse use, SignFamily family) : use_(std::move(use)), family_(family) {}
    Input input;
    Pss pss;
    // SignOrVerify sets this and the other public fields before first use. For ECDSA it covers
    // both halves of r || s.
    size_t size = 0;  // signature bytes
    // True when the key allows the TA's own PKCS#1 signature padding, so that only the DigestInfo
    // or the caller's data is sent instead of a full block.
    bool ta_pkcs1 = false;

    // Nothing reaches the TA while data comes in; input that is too long is refused here, by
    // Input.
    CK_RV Update(const uint8_t* data, size_t n, Bytes* out) override { return input.Add(data, n); }

    // Builds the exact bytes to be signed from the collected input and sends them in one command.
    // The padding told to the TA must match what was done here: NONE for a block that is already
    // as long as the modulus, the PKCS#1 value when the TA is still to build it.
    CK_RV Final(const Bytes* signature, Bytes* out) override {
        Bytes data;
        if (!input.Take(&data)) return CKR_FUNCTION_FAILED;
        const size_t k = size;
        int padding = KM_PAD_NONE;
        Bytes tbs;
        switch (family_) {
        case SignFamily::kEcdsa:
            padding = -1;
            tbs = data;
            break;
        case SignFamily::kPkcs1: {
            // Without a hash the caller's bytes are used unchanged, and any DigestInfo is up to
            // the caller. With one, the digest is wrapped here, because the TA is told digest NONE
            // and cannot know which hash was used.
            Bytes t = data;
            if (input.hash() != nullptr && !orvik::DigestInfo(input.hash()->md(), data, &t)) {
                return CKR_FUNCTION_FAILED;
            }
            if (ta_pkcs1) {
                padding = KM_PAD_RSA_PKCS1_1_5_SIGN;
                tbs = t;
            } else if (!orvik::EncodePkcs1(t, k, &tbs)) {
                return CKR_DATA_LEN_RANGE;
            }
            break;
        }
        case SignFamily::kPss:
            // Matters for the mechanism without a hash, where the caller passes the digest itself:
            // for SHA-256 it must be exactly 32 bytes, while Input merely limits it to
            // EVP_MAX_MD_SIZE.
            if (data.size() != static_cast<size_t>(EVP_MD_get_size(pss.hash->md()))) {
                return CKR_DATA_LEN_RANGE;
            }
            if (!orvik::EncodePss(pss.hash->md(), pss.mgf->md(), data, pss.salt,
                                  static_cast<int>(use_.info->key_size), &tbs)) {
                return CKR_MECHANISM_PARAM_INVALID;
            }
            break;
        case SignFamily::kRaw:
            if (data.size() > k) return CKR_DATA_LEN_RANGE;
            // Raw RSA works on a number as long as the modulus, so short input gets leading zeros:
            // 20 bytes with a 256-byte modulus are preceded by 236 zeros, which leaves the value
            // unchanged.
            tbs.assign(k - data.size(), 0);
            tbs.insert(tbs.end(), data.begin(), data.end());
            break;
        default:
            return CKR_FUNCTION_FAILED;
        }
        OperationParams params;
        params.digest = KM_DIGEST_NONE;
        params.padding = padding;
        params.auth = use_.auth;
        Bytes produced;
        keymaster_error_t error =
            use_.device->Run(KM_PURPOSE_SIGN, use_.blob, params, tbs, &produced);
        // Done before the error check, so that the prepared block is wiped on both outcomes.
        OPENSSL_cleanse(tbs.data(), tbs.size());
        if (error != KM_ERROR_OK) {
            LogRefusal(use_, "sign", error);
            return FromKeymaster(error, OpKind::kSign);
        }
        // size is r and s together, so each half is size / 2, for example 32 of 64 bytes.
        if (family_ == SignFamily::kEcdsa) {
            Bytes raw;
            if (!orvik::EcdsaDerToRaw(produced, size / 2, &raw)) return CKR_FUNCTION_FAILED;
            produced.swap(raw);
        }
        out->insert(out->end(), produced.begin(), produced.end());
        return CKR_OK;
    }

    size_t MaxOutput(size_t, bool final) const override { return final ? size : 0; }

  private:
    KeyUse use_;
    SignFamily family_;
};

// Frees the context on each of the many early returns in PublicOp::Final.
struct PkeyCtx {
    EVP_PKEY_CTX* ctx;
    explicit PkeyCtx(EVP_PKEY* key) : ctx(EVP_PKEY_CTX_new(key, nullptr)) {}
    ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
};

// Verification and encryption with a public key, in OpenSSL.
class PublicOp : public Operation {
  public:
    // Shares ownership of the public key, so the operation can outlast the object it came from. No
    // Token or device is involved.
    PublicOp(std::shared_ptr<EVP_PKEY> pub, OpKind kind, SignFamily family)
        : pub_(std::move(pub)), kind_(kind), family_(family) {}
    Input input;
    Pss pss;
    // OAEP (encrypt): its hash, MGF1 hash and label; oaep false: PKCS#1.
    bool oaep = false;
    const HashInfo* oaep_hash = nullptr;
    const HashInfo* oaep_mgf = nullptr;
    Bytes label;

    CK_RV Update(const uint8_t* data, size_t n, Bytes* out) override { return input.Add(data, n); }

    // Runs the whole operation on the collected input. signature must be set when verifying;
    // encryption returns before it is read, and verification leaves out alone.
    CK_RV Final(const Bytes* signature, Bytes* out) override {
        Bytes data;
        if (!input.Take(&data)) return CKR_FUNCTION_FAILED;
        PkeyCtx c(pub_.get());
        if (c.ctx == nullptr) return CKR_HOST_MEMORY;
        // For RSA this is the modulus length. For an EC key OpenSSL gives the longest DER
        // signature instead, so the ECDSA branch works out its own length from the key's bits.
        const size_t k = static_cast<size_t>(EVP_PKEY_get_size(pub_.get()));
        if (kind_ == OpKind::kEncrypt) return Encrypt(c.ctx, data, k, out);
        if (family_ == SignFamily::kRaw) return VerifyRaw(c.ctx, data, *signature, k);
        if (EVP_PKEY_verify_init(c.ctx) != 1) return CKR_FUNCTION_FAILED;
        Bytes sig = *signature;
        bool ok = true;
        if (family_ == SignFamily::kEcdsa) {
            // Rounded up to whole bytes: 521 bits give 66, so the signature must be 132 bytes. A
            // wrong length gets its own error code before any conversion to the DER form that
            // OpenSSL verifies.
            const size_t half = (EVP_PKEY_get_bits(pub_.get()) + 7) / 8;
            if (signature->size() != 2 * half) return CKR_SIGNATURE_LEN_RANGE;
            if (!orvik::EcdsaRawToDer(signature->data(), signature->size(), &sig)) {
                return CKR_SIGNATURE_INVALID;
            }
        } else {
            if (signature->size() != k) return CKR_SIGNATURE_LEN_RANGE;
            if (family_ == SignFamily::kPkcs1) {
                // With a digest set, OpenSSL expects the matching DigestInfo around the hash.
                // Without one it compares the recovered content directly with the caller's data,
                // which mirrors how the signing side treats input without a hash.
                ok = EVP_PKEY_CTX_set_rsa_padding(c.ctx, RSA_PKCS1_PADDING) == 1 &&
                     (input.hash() == nullptr ||
                      EVP_PKEY_CTX_set_signature_md(c.ctx, input.hash()->md()) == 1);
            } else {
                if (data.size() != static_cast<size_t>(EVP_MD_get_size(pss.hash->md()))) {
                    return CKR_DATA_LEN_RANGE;
                }
                // The padding must be set before the MGF1 digest and salt length, which OpenSSL
                // accepts only for a suitable RSA padding. The salt length is given explicitly, so
                // a signature made with another salt length does not verify.
                ok = EVP_PKEY_CTX_set_rsa_padding(c.ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                     EVP_PKEY_CTX_set_signature_md(c.ctx, pss.hash->md()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_mgf1_md(c.ctx, pss.mgf->md()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_pss_saltlen(c.ctx, static_cast<int>(pss.salt)) == 1;
            }
        }
        if (!ok) return CKR_FUNCTION_FAILED;
        // OpenSSL returns 0 for a mismatch and a negative value for other failures; both are
        // reported as an invalid signature.
        return EVP_PKEY_verify(c.ctx, sig.data(), sig.size(), data.data(), data.size()) == 1
                   ? CKR_OK
                   : CKR_SIGNATURE_INVALID;
    }

    size_t MaxOutput(size_t, bool final) const override {
        return final && kind_ == OpKind::kEncrypt ? EVP_PKEY_get_size(pub_.get()) : 0;
    }

  private:
    // Applies the public key to the signature without padding and compares the result with the
    // data, extended by leading zeros to k bytes exactly as the signing side does. Data of 20
    // bytes under a 256-byte modulus therefore matches only if the first 236 recovered bytes are
    // zero.
    CK_RV VerifyRaw(EVP_PKEY_CTX* ctx, const Bytes& data, const Bytes& sig, size_t k) {
        if (sig.size() != k) return CKR_SIGNATURE_LEN_RANGE;
        if (data.size() > k) return CKR_DATA_LEN_RANGE;
        Bytes recovered(k);
        size_t n = k;
        if (EVP_PKEY_verify_recover_init(ctx) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1 ||
            EVP_PKEY_verify_recover(ctx, recovered.data(), &n, sig.data(), sig.size()) != 1 ||
            n != k) {
            return CKR_SIGNATURE_INVALID;
        }
        Bytes expected(k - data.size(), 0);
        expected.insert(expected.end(), data.begin(), data.end());
        return CRYPTO_memcmp(expected.data(), recovered.data(), k) == 0 ? CKR_OK
                                                                         : CKR_SIGNATURE_INVALID;
    }

    // Input was limited to k bytes while it was collected. The tighter limits of the paddings are
    // left to EVP_PKEY_encrypt: PKCS#1 with a 256-byte modulus takes 245 bytes, OAEP with SHA-256
    // takes 190.
    CK_RV Encrypt(EVP_PKEY_CTX* ctx, const Bytes& data, size_t k, Bytes* out) {
        int padding = family_ == SignFamily::kRaw ? RSA_NO_PADDING
                      : oaep                      ? RSA_PKCS1_OAEP_PADDING
                                                  : RSA_PKCS1_PADDING;
        Bytes in = data;
        if (padding == RSA_NO_PADDING) {
            if (data.size() > k) return CKR_DATA_LEN_RANGE;
            in.assign(k - data.size(), 0);
            in.insert(in.end(), data.begin(), data.end());
        }
        bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
        if (ok && oaep) {
            ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaep_hash->md()) == 1 &&
                 EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, oaep_mgf->md()) == 1;
            if (ok && !label.empty()) {
                // OpenSSL takes ownership of the label when the call succeeds, so it needs its own
                // allocated copy. When the call fails the copy is still ours and is freed here.
                void* copy = OPENSSL_memdup(label.data(), label.size());
                ok = copy != nullptr &&
                     EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) == 1;
                if (!ok) OPENSSL_free(copy);
            }
        }
        if (!ok) return CKR_FUNCTION_FAILED;
        size_t n = k;
        Bytes result(k);
        // Once the settings above were accepted, a failure is reported as a length error, as input
        // too long for the padding is the usual cause.
        if (EVP_PKEY_encrypt(ctx, result.data(), &n, in.data(), in.size()) != 1) {
            return CKR_DATA_LEN_RANGE;
        }
        result.resize(n);
        out->insert(out->end(), result.begin(), result.end());
        return CKR_OK;
    }

    std::shared_ptr<EVP_PKEY> pub_;
    OpKind kind_;
    SignFamily family_;
};

// Chooses who does the work: HMAC goes to the TA both ways, public key verification runs in
// OpenSSL, and a private key signs either by streaming to the TA or over a block prepared here.
// *op is assigned only on success.
CK_RV SignOrVerify(Token* token, OpKind kind, const CK_MECHANISM* m, const Object& key,
                   const MechanismInfo& mech, std::unique_ptr<Operation>* op) {
    const KeyInfo& info = *key.info;
    const HashInfo* hash = mech.hash != CK_UNAVAILABLE_INFORMATION ? HashOf(mech.hash) : nullptr;
    const bool sign = kind == OpKind::kSign;
    if (mech.family == SignFamily::kHmac) {
        if (hash == nullptr) return CKR_MECHANISM_INVALID;
        if (key.cls != CKO_SECRET_KEY || info.algorithm != KM_ALGORITHM_HMAC) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        if (!Digest(info, hash->digest)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
        // Verification needs the TA as well, since the secret is not available here. The MAC
        // length is sent for signing only, as the full hash length: 32 bytes of SHA-256 become 256
        // bits.
        KeyUse use;
        CK_RV rv = Prepare(token, key, &use);
        if (rv != CKR_OK) return rv;
        auto ta = std::make_unique<TaOp>(std::move(use), kind);
        ta->fixed_output = static_cast<size_t>(EVP_MD_get_size(hash->md()));
        if (sign) ta->mac_bits = static_cast<uint32_t>(ta->fixed_output * 8);
        OperationParams params;
        params.digest = hash->digest;
        rv = ta->Start(sign ? KM_PURPOSE_SIGN : KM_PURPOSE_VERIFY, params);
        if (rv == CKR_OK) *op = std::move(ta);
        return rv;
    }
    const bool ec = mech.family == SignFamily::kEcdsa;
    if ((ec && info.algorithm != KM_ALGORITHM_EC) || (!ec && info.algorithm != KM_ALGORITHM_RSA)) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    Pss pss;
    if (mech.family == SignFamily::kPss) {
        CK_RV rv = ParsePss(m, hash, &pss);
        if (rv != CKR_OK) return rv;
    } else if (m->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // Bytes of the modulus or of one ECDSA half, rounded up: 2048 bits give 256, 521 bits give 66
    // and so a 132-byte signature. PKCS#1 padding takes at least 11 bytes, which leaves 245 of 256
    // for input; the test for k > 11 below keeps that subtraction from wrapping.
    const size_t k = (info.key_size + 7) / 8;
    const size_t size = ec ? 2 * k : k;
    // The most raw input a mechanism without a hash takes.
    size_t max_held = mech.family == SignFamily::kPkcs1 ? (k > 11 ? k - 11 : 0)
                      : mech.family == SignFamily::kPss ? EVP_MAX_MD_SIZE
                      : ec                              ? 1024
                                                        : k;
    // Verification does not call Prepare, so it needs neither the blob nor the device, and works
    // for keys bound to an application or to user authentication.
    if (!sign) {
        if (key.cls != CKO_PUBLIC_KEY || key.pub == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
        // As CKA_VERIFY shows it, though the check runs here.
        if (!Purpose(info, KM_PURPOSE_VERIFY)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
        auto pub = std::make_unique<PublicOp>(key.pub, kind, mech.family);
        pub->pss = pss;
        if (!pub->input.Start(hash, max_held)) return CKR_HOST_MEMORY;
        *op = std::move(pub);
        return CKR_OK;
    }
    if (key.cls != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
    // Checked before Prepare, so that a key not meant for signing is refused without loading its
    // blob.
    if (!Purpose(info, KM_PURPOSE_SIGN)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    KeyUse use;
    CK_RV rv = Prepare(token, key, &use);
    if (rv != CKR_OK) return rv;

    // The TA hashes and signs when the key allows the digest (and padding;
    // for PSS also the TA's salt, the longest, and MGF1 over that digest).
    bool ta_digest = hash != nullptr && Digest(info, hash->digest);
    int padding = -1;
    if (mech.family == SignFamily::kPkcs1) {
        padding = KM_PAD_RSA_PKCS1_1_5_SIGN;
        ta_digest = ta_digest && Padding(info, KM_PAD_RSA_PKCS1_1_5_SIGN);
    } else if (mech.family == SignFamily::kPss) {
        padding = KM_PAD_RSA_PSS;
        // em is the PSS block length for key_size - 1 bits, rounded up. A 2048-bit key gives 256,
        // so with SHA-256 the longest salt is 256 - 32 - 2 = 222; any other salt goes the prepared
        // way. The test em >= h + 2 comes first because the subtraction after it is unsigned.
        // Without a mechanism hash ta_digest is already false and h is not used.
        const size_t h = hash != nullptr ? static_cast<size_t>(EVP_MD_get_size(hash->md())) : 0;
        const size_t em = (info.key_size - 1 + 7) / 8;
        ta_digest = ta_digest && Padding(info, KM_PAD_RSA_PSS) && pss.mgf == hash &&
                    em >= h + 2 && pss.salt == em - h - 2;
    }
    if (ta_digest) {
        // The caller's data goes to the TA unhashed, so no Input is set up. ecdsa_half is set for
        // EC alone, because RSA signatures are passed on as they come.
        auto ta = std::make_unique<TaOp>(std::move(use), kind);
        ta->fixed_output = size;
        if (ec) ta->ecdsa_half = k;
        OperationParams params;
        params.digest = hash->digest;
        params.padding = padding;
        rv = ta->Start(KM_PURPOSE_SIGN, params);
        if (rv == CKR_OK) *op = std::move(ta);
        return rv;
    }
    // Else the TA signs what is prepared here, with digest NONE.
    const bool raw_allowed = Padding(info, KM_PAD_NONE);
    bool ta_pkcs1 = false;
    // Needed on each way below, because the TA receives a finished hash or block and must not hash
    // it again.
    if (!Digest(info, KM_DIGEST_NONE)) {
        token->Log("refused: %s does not allow digest NONE, which mechanism 0x%lx needs here",
                   info.label.c_str(), mech.type);
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    if (mech.family == SignFamily::kPkcs1) {
        // The TA's own padding is preferred. Without it the block is built here, and then the key
        // must allow padding NONE; a key with neither is refused now rather than after all data
        // was collected.
        ta_pkcs1 = Padding(info, KM_PAD_RSA_PKCS1_1_5_SIGN);
        if (!ta_pkcs1 && !raw_allowed) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    } else if (!ec && !raw_allowed) {
        token->Log("refused: %s does not allow padding NONE, which mechanism 0x%lx needs (the "
                   "TA's own PSS uses the longest salt and MGF1 over the digest)",
                   info.label.c_str(), mech.type);
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    auto prepared = std::make_unique<PreparedSignOp>(std::move(use), mech.family);
    prepared->pss = pss;
    prepared->size = size;
    prepared->ta_pkcs1 = ta_pkcs1;
    // use was moved into the operation above, so from here on the key is reached through prepared
    // alone.
    if (!prepared->input.Start(hash, max_held)) return CKR_HOST_MEMORY;
    *op = std::move(prepared);
    return CKR_OK;
}

// RSA encryption and decryption with PKCS#1, OAEP or no padding. Encryption uses the public key in
// OpenSSL, decryption the TA, so the two sides do not accept the same OAEP parameters.
CK_RV RsaCipher(Token* token, OpKind kind, const CK_MECHANISM* m, const Object& key,
                std::unique_ptr<Operation>* op) {
    const KeyInfo& info = *key.info;
    if (info.algorithm != KM_ALGORITHM_RSA) return CKR_KEY_TYPE_INCONSISTENT;
    const size_t k = (info.key_size + 7) / 8;
    const bool oaep = m->mechanism == CKM_RSA_PKCS_OAEP;
    const HashInfo* hash = nullptr;
    const HashInfo* mgf = nullptr;
    Bytes label;
    if (oaep) {
        if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        CK_RSA_PKCS_OAEP_PARAMS p;
        memcpy(&p, m->pParameter, sizeof(p));
        hash = HashOf(p.hashAlg);
        mgf = HashOfMgf(p.mgf);
        if (hash == nullptr || mgf == nullptr) return CKR_MECHANISM_PARAM_INVALID;
        // A source of 0 is accepted along with CKZ_DATA_SPECIFIED. The label is decided by its
        // length: when that is 0, pSourceData is not looked at.
        if (p.source != 0 && p.source != CKZ_DATA_SPECIFIED) return CKR_MECHANISM_PARAM_INVALID;
        if (p.ulSourceDataLen > 0) {
            if (p.pSourceData == nullptr || p.ulSourceDataLen > 4096) {
                return CKR_MECHANISM_PARAM_INVALID;
            }
            const uint8_t* l = static_cast<const uint8_t*>(p.pSourceData);
            // Copied, because the operation uses the label in its final step, when the caller's
            // parameter memory may be gone.
            label.assign(l, l + p.ulSourceDataLen);
        }
    } else if (m->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    if (kind == OpKind::kEncrypt) {
        if (key.cls != CKO_PUBLIC_KEY || key.pub == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
        if (!Purpose(info, KM_PURPOSE_ENCRYPT)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
        // OAEP is passed as the PKCS#1 family too; the oaep flag then makes Encrypt pick the OAEP
        // padding. Only kRaw turns padding off.
        auto pub = std::make_unique<PublicOp>(
            key.pub, kind, m->mechanism == CKM_RSA_X_509 ? SignFamily::kRaw : SignFamily::kPkcs1);
        pub->oaep = oaep;
        pub->oaep_hash = hash;
        pub->oaep_mgf = mgf;
        pub->label = label;
        if (!pub->input.Start(nullptr, k)) return CKR_HOST_MEMORY;
        *op = std::move(pub);
        return CKR_OK;
    }
    if (key.cls != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
    if (!Purpose(info, KM_PURPOSE_DECRYPT)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // Refused before the TA is involved, with a log line that names the cause. The OAEP hash
    // itself may differ from SHA-1, as it is passed on as the digest: SHA-256 with MGF1 over SHA-1
    // and no label goes through. mgf is set whenever oaep is true.
    if (oaep && (mgf->digest != KM_DIGEST_SHA1 || !label.empty())) {
        token->Log("refused: RSA-OAEP with MGF1 over %s%s: the TA's OAEP uses MGF1 with SHA-1 and "
                   "no label",
                   mgf->digest == KM_DIGEST_SHA1 ? "SHA-1" : "another digest than SHA-1",
                   label.empty() ? "" : " and a label");
        return CKR_MECHANISM_PARAM_INVALID;
    }
    KeyUse use;
    CK_RV rv = Prepare(token, key, &use);
    if (rv != CKR_OK) return rv;
    auto ta = std::make_unique<TaOp>(std::move(use), kind);
    // The most a decryption can return. The actual plaintext, once its padding is removed, is
    // usually shorter.
    ta->fixed_output = k;
    OperationParams params;
    params.padding = oaep                          ? KM_PAD_RSA_OAEP
                     : m->mechanism == CKM_RSA_PKCS ? KM_PAD_RSA_PKCS1_1_5_ENCRYPT
                                                    : KM_PAD_NONE;
    if (oaep) params.digest = hash->digest;
    rv = ta->Start(KM_PURPOSE_DECRYPT, params);
    if (rv == CKR_OK) *op = std::move(ta);
    return rv;
}

// Turns the mechanism's parameters into a block mode, padding, nonce and tag length, then hands
// both directions to a TaOp. Parameters are checked before the key's purpose and before Prepare,
// so malformed ones do not cost a trip to the device.
CK_RV AesCipher(Token* token, OpKind kind, const CK_MECHANISM* m, const Object& key,
                std::unique_ptr<Operation>* op) {
    const KeyInfo& info = *key.info;
    if (key.cls != CKO_SECRET_KEY || info.algorithm != KM_ALGORITHM_AES) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    OperationParams params;
    params.padding = KM_PAD_NONE;
    // An empty iv makes Start leave out the nonce, as for ECB, and mac_bits stays 0 for all modes
    // but GCM.
    Bytes iv, aad;
    uint32_t mac_bits = 0;
    const uint8_t* param = static_cast<const uint8_t*>(m->pParameter);
    switch (m->mechanism) {
    case CKM_AES_ECB:
        if (m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
        params.extra.push_back(EnumParam(KM_TAG_BLOCK_MODE, KM_MODE_ECB));
        break;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
        // The IV is exactly one AES block. The two CBC mechanisms differ only in padding: with
        // PKCS#7 the TA completes the last block, without it the caller must supply whole blocks.
        if (param == nullptr || m->ulParameterLen != 16) return CKR_MECHANISM_PARAM_INVALID;
        iv.assign(param, param + 16);
        params.extra.push_back(EnumParam(KM_TAG_BLOCK_MODE, KM_MODE_CBC));
        if (m->mechanism == CKM_AES_CBC_PAD) params.padding = KM_PAD_PKCS7;
        break;
    case CKM_AES_CTR: {
        if (param == nullptr || m->ulParameterLen != sizeof(CK_AES_CTR_PARAMS)) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        CK_AES_CTR_PARAMS p;
        memcpy(&p, param, sizeof(p));
        // The TA counts over the whole 128-bit block.
        if (p.ulCounterBits != 128) {
            token->Log("refused: AES-CTR with a %lu-bit counter: the TA's counter is 128 bits",
                       p.ulCounterBits);
            return CKR_MECHANISM_PARAM_INVALID;
        }
        // The caller's initial counter block is passed as the nonce.
        iv.assign(p.cb, p.cb + 16);
        params.extra.push_back(EnumParam(KM_TAG_BLOCK_MODE, KM_MODE_CTR));
        break;
    }
    case CKM_AES_GCM: {
        if (param == nullptr || m->ulParameterLen != sizeof(CK_GCM_PARAMS)) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        CK_GCM_PARAMS p;
        memcpy(&p, param, sizeof(p));
        // Accepts a 12-byte IV and tags of 96, 104, 112, 120 or 128 bits. Associated data is
        // limited to 16 MiB, as it is held in memory and sent in one update; a null pointer is
        // allowed only when its length is 0.
        if (p.pIv == nullptr || p.ulIvLen != 12 || p.ulTagBits % 8 != 0 || p.ulTagBits < 96 ||
            p.ulTagBits > 128 || (p.ulAADLen > 0 && p.pAAD == nullptr) ||
            p.ulAADLen > (16u << 20)) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        iv.assign(p.pIv, p.pIv + 12);
        aad.assign(p.pAAD, p.pAAD + p.ulAADLen);
        mac_bits = static_cast<uint32_t>(p.ulTagBits);
        params.extra.push_back(EnumParam(KM_TAG_BLOCK_MODE, KM_MODE_GCM));
        break;
    }
    default:
        return CKR_MECHANISM_INVALID;
    }
    const keymaster_purpose_t purpose =
        kind == OpKind::kEncrypt ? KM_PURPOSE_ENCRYPT : KM_PURPOSE_DECRYPT;
    if (!Purpose(info, purpose)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    KeyUse use;
    CK_RV rv = Prepare(token, key, &use);
    if (rv != CKR_OK) return rv;
    auto ta = std::make_unique<TaOp>(std::move(use), kind);
    // These must be in place before Start, which builds the nonce and tag length parameters from
    // them. The operation lives on the heap and only its pointer moves, so the reference into iv_
    // stays valid.
    ta->iv_ = std::move(iv);
    ta->aad_ = std::move(aad);
    ta->mac_bits = mac_bits;
    rv = ta->Start(purpose, params);
    if (rv == CKR_OK) *op = std::move(ta);
    return rv;
}

}  // namespace

// Gives the PKCS#11 code for a TA error. kind matters for two errors only: a failed check is an
// invalid signature when verifying but invalid ciphertext when decrypting, as with a wrong GCM
// tag, and a bad length is blamed on data or ciphertext in the same way.
CK_RV FromKeymaster(keymaster_error_t error, OpKind kind) {
    switch (error) {
    case KM_ERROR_OK:
        return CKR_OK;
    case KM_ERROR_VERIFICATION_FAILED:
        return kind == OpKind::kDecrypt ? CKR_ENCRYPTED_DATA_INVALID : CKR_SIGNATURE_INVALID;
    case KM_ERROR_INVALID_INPUT_LENGTH:
        return kind == OpKind::kDecrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
    // In this group the key or the TA does not permit the requested use: wrong purpose, mode,
    // padding or digest, validity dates, use limits, or a blob the TA rejects.
    case KM_ERROR_UNSUPPORTED_PURPOSE:
    case KM_ERROR_INCOMPATIBLE_PURPOSE:
    case KM_ERROR_UNSUPPORTED_ALGORITHM:
    case KM_ERROR_INCOMPATIBLE_ALGORITHM:
    case KM_ERROR_UNSUPPORTED_BLOCK_MODE:
    case KM_ERROR_INCOMPATIBLE_BLOCK_MODE:
    case KM_ERROR_UNSUPPORTED_PADDING_MODE:
    case KM_ERROR_INCOMPATIBLE_PADDING_MODE:
    case KM_ERROR_UNSUPPORTED_DIGEST:
    case KM_ERROR_INCOMPATIBLE_DIGEST:
    case KM_ERROR_KEY_EXPIRED:
    case KM_ERROR_KEY_NOT_YET_VALID:
    case KM_ERROR_KEY_RATE_LIMIT_EXCEEDED:
    case KM_ERROR_KEY_MAX_OPS_EXCEEDED:
    case KM_ERROR_INVALID_KEY_BLOB:
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    case KM_ERROR_UNSUPPORTED_MAC_LENGTH:
    case KM_ERROR_INVALID_MAC_LENGTH:
    case KM_ERROR_MISSING_MAC_LENGTH:
    case KM_ERROR_INVALID_NONCE:
    case KM_ERROR_CALLER_NONCE_PROHIBITED:
        return CKR_MECHANISM_PARAM_INVALID;
    case KM_ERROR_KEY_USER_NOT_AUTHENTICATED:
        return CKR_USER_NOT_LOGGED_IN;
    case KM_ERROR_TOO_MANY_OPERATIONS:
        return CKR_DEVICE_MEMORY;
    case KM_ERROR_MEMORY_ALLOCATION_FAILED:
        return CKR_HOST_MEMORY;
    // TaOp::Map looks at this error first and may report bad ciphertext for a decryption; in other
    // cases it counts as a device fault.
    case KM_ERROR_UNKNOWN_ERROR:
        return CKR_DEVICE_ERROR;
    default:
        return CKR_FUNCTION_FAILED;
    }
}

// Checks the mechanism against the requested kind and picks the function that builds the
// operation. The key must be non-null and have its info set, as both are used without a test. On
// an error *op keeps its old value.
CK_RV NewOperation(Token* token, OpKind kind, const CK_MECHANISM* m,
                   const std::shared_ptr<Object>& key, std::unique_ptr<Operation>* op) {
    const MechanismInfo* mech = FindMechanism(m->mechanism);
    if (mech == nullptr) return CKR_MECHANISM_INVALID;
    // Rules out a length without a pointer once for all mechanisms. Those that need parameters
    // still test for null themselves, since a null pointer with length 0 passes here.
    if (m->ulParameterLen > 0 && m->pParameter == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_FLAGS need = kind == OpKind::kSign      ? CKF_SIGN
                          : kind == OpKind::kVerify  ? CKF_VERIFY
                          : kind == OpKind::kEncrypt ? CKF_ENCRYPT
                                                     : CKF_DECRYPT;
    // A known mechanism is still refused if it does not offer this kind of operation, for example
    // encryption with a mechanism that only signs.
    if ((mech->flags & need) == 0) return CKR_MECHANISM_INVALID;
    switch (mech->family) {
    case SignFamily::kAes:
        return AesCipher(token, kind, m, *key, op);
    case SignFamily::kRsaCipher:
        return RsaCipher(token, kind, m, *key, op);
    // Raw RSA both signs and encrypts under one mechanism, so the kind decides which function gets
    // it.
    case SignFamily::kRaw:
        if (kind == OpKind::kEncrypt || kind == OpKind::kDecrypt) {
            return RsaCipher(token, kind, m, *key, op);
        }
        return SignOrVerify(token, kind, m, *key, *mech, op);
    case SignFamily::kPkcs1:
        // Of the PKCS#1 family only the plain mechanism doubles as a cipher; those with a hash are
        // signatures and go on to SignOrVerify.
        if (m->mechanism == CKM_RSA_PKCS &&
            (kind == OpKind::kEncrypt || kind == OpKind::kDecrypt)) {
            return RsaCipher(token, kind, m, *key, op);
        }
        return SignOrVerify(token, kind, m, *key, *mech, op);
    default:
        return SignOrVerify(token, kind, m, *key, *mech, op);
    }
}

}  // namespace orvik_pkcs11
