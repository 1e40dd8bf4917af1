// The walk-through: keys of all four algorithms, OpenSSL checks outside the
// TA, a tampered blob, an auth-bound key and delete-all.
#include "demo.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "gatekeeper.h"
#include "names.h"
#include "operation_runner.h"

namespace kmctl {
namespace {

using keymaster::AuthorizationSet;

// These deleters let unique_ptr own OpenSSL objects, so the helpers below can return early at a
// failed call without leaking.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One walk through the TA over one session. Run() calls the steps in a fixed order, since
// StepGenerate fills the keys that later steps use and StepDeleteAll invalidates them. A failed
// Expect is recorded and the walk goes on; an exception out of a step ends it, and RunDemo reports
// it.
class Demo {
  public:
    Demo(const GlobalOptions& g, bool json) : s_(g), json_(json) {}
    int Run();
    nlohmann::json& report() { return report_; }

  private:
    // Narration; in JSON mode the checks are reported instead.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (json_) return;
        va_list ap;
        va_start(ap, format);
        vprintf(format, ap);
        va_end(ap);
    }
    // The title is kept as well as printed, because Expect files each check under the step that
    // was last started.
    void Step(const char* title) {
        Say("\n== %d. %s\n", ++step_, title);
        step_title_ = title;
    }
    // Never throws on a failed check, so one run can show several failures. The count in failures_
    // decides the closing message and what Run() returns.
    void Expect(bool ok, const char* what) {
        Say("   %s %s\n", ok ? "ok: " : "FAILED:", what);
        report_["checks"].push_back({{"step", step_title_}, {"check", what}, {"ok", ok}});
        if (!ok) failures_++;
    }

    Bytes Generate(const char* label, const AuthorizationSet& d);
    // Runs an operation on in-memory data; returns the keymaster error.
    keymaster_error_t Op(keymaster_purpose_t purpose, const Bytes& blob,
                         const AuthorizationSet& params, const Bytes& input, Bytes* output,
                         const Bytes* signature = nullptr, AuthorizationSet* begin_out = nullptr,
                         const AuthPlan* auth = nullptr, const Mint* mint = nullptr);
    Bytes ExportSpki(const Bytes& blob);
    bool OpenSslVerify(const Bytes& spki, const Bytes& data, const Bytes& sig, bool pss);

    // The steps, in order; each narrates and records its checks.
    void StepSupported();
    void StepGenerate();
    void StepEc();
    void StepRsa();
    void StepAesGcm();
    void StepHmac();
    void StepTamperedBlob();
    void StepAuthBound();
    void StepDeleteAll();

    // The keys of StepGenerate that later steps use.
    struct Keys {
        // Key blobs as the TA returned them, not key material. They are empty until StepGenerate
        // has run.
        Bytes ec, rsa, aes, hmac;
    } keys_;

    Session s_;
    bool json_;
    // Filled by Expect in both modes; RunDemo adds the overall "ok" and prints it only in JSON
    // mode.
    nlohmann::json report_ = {{"command", "demo"}, {"checks", nlohmann::json::array()}};
    std::string step_title_;
    int step_ = 0;
    int failures_ = 0;
};

Bytes Demo::Generate(const char* label, const AuthorizationSet& d) {
    keymaster::GenerateKeyResponse r;
    s_.Check(s_.client().Generate(d, &r), std::string("generate ") + label);
    Say("   generated %-28s blob of %zu bytes\n", label, r.key_blob.size);
    // The blob is copied out because the response that holds it ends with this function.
    return Bytes(r.key_blob.data, r.key_blob.data + r.key_blob.size);
}

// Packs its arguments into an OperationSpec and lets RunOperation pull the input and push the
// output through two callbacks. A keymaster error becomes the return value, so a step can expect a
// refusal as easily as a success. The pointer arguments are optional, and a null one leaves the
// spec's default in place.
keymaster_error_t Demo::Op(keymaster_purpose_t purpose, const Bytes& blob,
                           const AuthorizationSet& params, const Bytes& input, Bytes* output,
                           const Bytes* signature, AuthorizationSet* begin_out,
                           const AuthPlan* auth, const Mint* mint) {
    OperationSpec spec;
    spec.purpose = purpose;
    spec.blob = Span{blob.data(), blob.size()};
    spec.begin_params.Reinitialize(params);
    if (signature != nullptr) spec.signature = Span{signature->data(), signature->size()};
    if (auth != nullptr) spec.auth = *auth;
    if (mint != nullptr) spec.mint = *mint;
    size_t fed = 0;
    // Callers reuse their buffers between operations, so old bytes must go first. For the same
    // reason input and output must not be the same object: clearing one would empty the other.
    output->clear();
    try {
        RunOperation(
            s_, spec,
            [&](uint8_t* buf, size_t max) {
                // Hands out the next part of the input, at most max bytes, and 0 once all of it is
                // fed. With the 43-byte kMessage and a max of 32, successive calls give 32, 11 and
                // 0.
                const size_t n = std::min(max, input.size() - fed);
                if (n > 0) memcpy(buf, input.data() + fed, n);
                fed += n;
                return n;
            },
            -1, [&](const uint8_t* b, size_t n) { output->insert(output->end(), b, b + n); },
            begin_out);
    } catch (const KeymasterFailure& e) {
        // Only keymaster errors are turned into a result; other exceptions go on to RunDemo. The
        // output keeps whatever was delivered before the error, so callers look at the code before
        // they trust the bytes.
        return e.error;
    }
    return KM_ERROR_OK;
}

// Gives the public half as a DER SubjectPublicKeyInfo, the form that d2i_PUBKEY reads in the
// OpenSSL helpers. A failed export goes to Check and is not recorded as a demo check.
Bytes Demo::ExportSpki(const Bytes& blob) {
    Bytes spki;
    s_.Check(s_.client().Export(blob, AuthorizationSet(), KM_KEY_FORMAT_X509, &spki), "export");
    return spki;
}

bool Demo::OpenSslVerify(const Bytes& spki, const Bytes& data, const Bytes& sig, bool pss) {
    // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it gets a copy.
    const unsigned char* p = spki.data();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Set by EVP_DigestVerifyInit and owned by ctx, so it must not be freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!key || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1) {
        return false;
    }
    // The padding can be set only after the init call has made pctx, and must be set before
    // verifying, as RSA otherwise defaults to PKCS#1 v1.5. The automatic salt length is read from
    // the signature itself, so the demo need not know which one the TA chose. EC signatures skip
    // this.
    if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1)) {
        return false;
    }
    // EVP_DigestVerify returns 0 for a wrong signature and may return a negative value for other
    // errors; comparing with 1 turns both into false.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// OpenSSL's RSA-OAEP (SHA-256; MGF1 with SHA-1, as the TA uses) on an exported public key.
bool OpenSslOaepEncrypt(const Bytes& spki, const Bytes& msg, Bytes* out) {
    const unsigned char* p = spki.data();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    if (!key) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t n = 0;
    // The MGF1 digest is set explicitly because OpenSSL would otherwise use the OAEP digest,
    // SHA-256, for it too, and the TA could not open the result. The last call has no output
    // buffer and only asks for the size needed, 256 bytes for a 2048-bit key.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg.data(), msg.size()) != 1) {
        return false;
    }
    // The second call does the encryption and sets n to the length written, to which the buffer is
    // then trimmed. With these digests a 2048-bit key takes at most 256 - 2*32 - 2 = 190 bytes of
    // message; the demo's note has 27.
    out->resize(n);
    if (EVP_PKEY_encrypt(ctx.get(), out->data(), &n, msg.data(), msg.size()) != 1) return false;
    out->resize(n);
    return true;
}

// OpenSSL's AES-256-GCM decryption of nonce(12) || ciphertext || tag(16).
bool OpenSslGcmDecrypt(const Bytes& key, const Bytes& nonce, const Bytes& ct_and_tag,
                       Bytes* plain) {
    // Input shorter than a tag must be refused first, or the unsigned subtraction below would wrap
    // around. For the 43-byte kMessage the input is 59 bytes and n is 43.
    if (ct_and_tag.size() < 16) return false;
    const size_t n = ct_and_tag.size() - 16;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    plain->resize(n + 16);
    int len = 0, fin = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce given. The tag has to be set before EVP_DecryptFinal_ex, the call that compares it
    // and fails on a mismatch. Key and nonce go in as bare pointers, so the caller must supply 32
    // and 12 bytes.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain->data(), &len, ct_and_tag.data(),
                                static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                  const_cast<uint8_t*>(ct_and_tag.data() + n)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain->data() + len, &fin) == 1;
    // EVP_DecryptUpdate has already written plaintext before the tag is checked, so a failure
    // empties the buffer and no unauthenticated bytes reach the caller.
    plain->resize(ok ? static_cast<size_t>(len + fin) : 0);
    return ok;
}

// Takes the characters without the terminating NUL, so the NUL is neither signed nor encrypted.
Bytes Text(const char* t) { return Bytes(t, t + strlen(t)); }

// Key descriptions of the walk-through: one key of each algorithm.
void EcDescription(AuthorizationSet* d) {
    // Entries are appended, so a caller can add more tags afterwards, as StepAuthBound does to
    // bind the key to a user. A tag such as KM_TAG_PURPOSE may repeat, with one entry for each
    // allowed value.
    d->push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    d->push_back_int(KM_TAG_KEY_SIZE, 256);
    d->push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    d->push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    d->push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
}

void RsaDescription(AuthorizationSet* d) {
    d->push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    d->push_back_int(KM_TAG_KEY_SIZE, 2048);
    d->push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    for (auto p : {KM_PURPOSE_SIGN, KM_PURPOSE_VERIFY, KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT}) {
        d->push_back_enum(KM_TAG_PURPOSE, p);
    }
    d->push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    // The key allows both paddings, so each operation has to name the one it wants: StepRsa passes
    // PSS to sign and OAEP to decrypt.
    d->push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_PSS);
    d->push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_OAEP);
}

void AesGcmDescription(AuthorizationSet* d) {
    d->push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    d->push_back_int(KM_TAG_KEY_SIZE, 256);
    d->push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    d->push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
    d->push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    d->push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    // In bits, and a lower bound: the GCM operations in StepAesGcm ask for exactly 128, a 16-byte
    // tag.
    d->push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
}

void HmacDescription(AuthorizationSet* d) {
    d->push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    d->push_back_int(KM_TAG_KEY_SIZE, 256);
    d->push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    d->push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    d->push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    // A lower bound as well; StepHmac asks for 256 bits, the full SHA-256 output.
    d->push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
}

// The 43-byte message that the steps sign, MAC and encrypt.
const Bytes kMessage = Text("Attack at dawn, signed by the keymaster TA.");

AuthorizationSet Sha256Params() {
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    return p;
}

void Demo::StepSupported() {
    Step("What the TA supports");
    std::vector<uint32_t> algs;
    s_.Check(s_.client().SupportedList(keymaster::GET_SUPPORTED_ALGORITHMS, KM_ALGORITHM_AES,
                                       KM_PURPOSE_ENCRYPT, &algs),
             "list algorithms");
    std::string names;
    for (uint32_t a : algs) names += " " + AlgorithmWord(a);
    Say("   algorithms:%s\n", names.c_str());
    // Compares only the number of algorithms, so a TA that offers a fifth one fails this check
    // too. Which ones they are is only printed.
    Expect(algs.size() == 4, "all four algorithms are offered");
}

void Demo::StepGenerate() {
    Step("Generating one key of each algorithm");
    AuthorizationSet ec_d, rsa_d, aes_d, hmac_d;
    EcDescription(&ec_d);
    RsaDescription(&rsa_d);
    AesGcmDescription(&aes_d);
    HmacDescription(&hmac_d);
    // The labels are for narration and error messages only; what each key may do comes from its
    // description.
    keys_.ec = Generate("EC P-256 (sign/verify)", ec_d);
    keys_.rsa = Generate("RSA 2048 (PSS, OAEP)", rsa_d);
    keys_.aes = Generate("AES-256-GCM", aes_d);
    keys_.hmac = Generate("HMAC-SHA256", hmac_d);
    Say("   The blobs are sealed by the TA: the key material never leaves it.\n");
}

void Demo::StepEc() {
    Step("EC: sign in the TA, verify in the TA and with OpenSSL outside it");
    const AuthorizationSet ec_p = Sha256Params();
    // Verification gives no data to compare, but Op needs somewhere to put output, and none serves
    // for that.
    Bytes sig, none;
    Expect(Op(KM_PURPOSE_SIGN, keys_.ec, ec_p, kMessage, &sig) == KM_ERROR_OK,
           "the TA signed the message");
    Say("   ECDSA signature: %zu bytes (DER)\n", sig.size());
    Expect(Op(KM_PURPOSE_VERIFY, keys_.ec, ec_p, kMessage, &none, &sig) == KM_ERROR_OK,
           "the TA verifies its signature");
    Bytes ec_spki = ExportSpki(keys_.ec);
    Expect(OpenSslVerify(ec_spki, kMessage, sig, false),
           "OpenSSL verifies it on the exported public key");
    // Same length as kMessage and different in three letters (dusk for dawn), so the refusal comes
    // from the content and not from the size.
    Bytes other = Text("Attack at dusk, signed by the keymaster TA.");
    keymaster_error_t e = Op(KM_PURPOSE_VERIFY, keys_.ec, ec_p, other, &none, &sig);
    Say("   a changed message: %s\n", ErrorLabel(e).c_str());
    Expect(e == KM_ERROR_VERIFICATION_FAILED, "the TA refuses the signature on other data");
}

void Demo::StepRsa() {
    Step("RSA: PSS signature checked by OpenSSL; OpenSSL's OAEP ciphertext opened by the TA");
    AuthorizationSet pss = Sha256Params();
    pss.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_PSS);
    Bytes sig;
    Expect(Op(KM_PURPOSE_SIGN, keys_.rsa, pss, kMessage, &sig) == KM_ERROR_OK,
           "the TA signed with RSA-PSS");
    Bytes rsa_spki = ExportSpki(keys_.rsa);
    Expect(OpenSslVerify(rsa_spki, kMessage, sig, true),
           "OpenSSL verifies the PSS signature on the exported public key");
    Bytes secret_note = Text("a note only the TA can read");
    Bytes oaep_ct, opened;
    // Encryption needs just the public key, so it runs wholly outside the TA. If it fails, the
    // walk goes on and the decryption check below fails as well.
    Expect(OpenSslOaepEncrypt(rsa_spki, secret_note, &oaep_ct),
           "OpenSSL encrypts with RSA-OAEP to the exported public key");
    AuthorizationSet oaep = Sha256Params();
    oaep.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_OAEP);
    Expect(Op(KM_PURPOSE_DECRYPT, keys_.rsa, oaep, oaep_ct, &opened) == KM_ERROR_OK &&
               opened == secret_note,
           "the TA decrypts it to the same note");
}

void Demo::StepAesGcm() {
    Step("AES-GCM: encrypt in the TA, decrypt with OpenSSL under an imported key");
    AuthorizationSet aes_d;
    AesGcmDescription(&aes_d);
    // OpenSSL can decrypt only with the raw key, and the TA does not give out that of a generated
    // key. The step therefore makes its own 32 bytes, imports them under the same description as
    // the generated AES key, and keeps raw for the comparison.
    Bytes raw(32);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    keymaster::ImportKeyResponse imported;
    s_.Check(s_.client().Import(aes_d, KM_KEY_FORMAT_RAW, raw, &imported), "import");
    Bytes aes_known(imported.key_blob.data, imported.key_blob.data + imported.key_blob.size);
    Say("   imported 32 random key bytes as an AES-256-GCM key (the bytes stay unprinted)\n");
    AuthorizationSet gcm;
    gcm.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    gcm.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    // In bits: 128 gives the 16-byte tag that OpenSslGcmDecrypt expects at the end of the
    // ciphertext.
    gcm.push_back_int(KM_TAG_MAC_LENGTH, 128);
    Bytes ct, plain;
    AuthorizationSet begin_out;
    // No nonce is passed in, so the TA picks one and returns it in begin_out. Without it neither
    // OpenSSL nor the TA could decrypt.
    Expect(Op(KM_PURPOSE_ENCRYPT, aes_known, gcm, kMessage, &ct, nullptr, &begin_out) ==
               KM_ERROR_OK,
           "the TA encrypted the message");
    // Starts zeroed, so if the tag is missing the nonce is empty and the size check below fails
    // instead of reading a stray pointer.
    keymaster_blob_t nonce{};
    begin_out.GetTagValueBlob(KM_TAG_NONCE, &nonce);
    Bytes nonce_bytes(nonce.data, nonce.data + nonce.data_length);
    Say("   nonce %zu bytes, ciphertext and tag %zu bytes\n", nonce_bytes.size(), ct.size());
    // The size is tested first because OpenSslGcmDecrypt reads 12 nonce bytes without checking;
    // the && stops before that call if there are fewer.
    Expect(nonce_bytes.size() == 12 && OpenSslGcmDecrypt(raw, nonce_bytes, ct, &plain) &&
               plain == kMessage,
           "OpenSSL decrypts the TA's ciphertext to the message");
    // Decryption takes the same parameters plus the nonce. They go into a copy, so gcm stays free
    // of a nonce for the second encryption at the end of the step.
    AuthorizationSet gcm_dec(gcm);
    gcm_dec.push_back_blob(KM_TAG_NONCE, nonce_bytes.data(), nonce_bytes.size());
    Expect(Op(KM_PURPOSE_DECRYPT, aes_known, gcm_dec, ct, &plain) == KM_ERROR_OK &&
               plain == kMessage,
           "the TA decrypts it too");
    // Flips the lowest bit of the first ciphertext byte and leaves the tag alone, so the tag no
    // longer matches. From here on ct is spoilt; the last encryption replaces it.
    ct[0] ^= 1;
    keymaster_error_t e = Op(KM_PURPOSE_DECRYPT, aes_known, gcm_dec, ct, &plain);
    Say("   one flipped ciphertext bit: %s\n", ErrorLabel(e).c_str());
    Expect(e == KM_ERROR_VERIFICATION_FAILED, "the TA refuses the tampered ciphertext");
    AuthorizationSet gcm_enc2(gcm);
    // Shows that the key from StepGenerate works too. Only success is checked, since its raw bytes
    // are not at hand for OpenSSL.
    Expect(Op(KM_PURPOSE_ENCRYPT, keys_.aes, gcm_enc2, kMessage, &ct) == KM_ERROR_OK,
           "the generated AES key encrypts as well");
}

void Demo::StepHmac() {
    Step("HMAC-SHA256: sign and verify");
    AuthorizationSet mac_p;
    // 256 bits, hence the 32 bytes checked below. No digest is named here; the key's description
    // lists a single one.
    mac_p.push_back_int(KM_TAG_MAC_LENGTH, 256);
    Bytes mac, none;
    Expect(Op(KM_PURPOSE_SIGN, keys_.hmac, mac_p, kMessage, &mac) == KM_ERROR_OK &&
               mac.size() == 32,
           "the TA computed a 32-byte MAC");
    Expect(Op(KM_PURPOSE_VERIFY, keys_.hmac, AuthorizationSet(), kMessage, &none, &mac) ==
               KM_ERROR_OK,
           "the TA verifies it");
}

void Demo::StepTamperedBlob() {
    Step("A tampered key blob is refused");
    // Works on a copy, because StepDeleteAll still needs the intact EC blob to show that
    // delete-all is what makes it fail.
    Bytes bad = keys_.ec;
    // Hits the middle of the blob whatever its length: byte 100 of a 200-byte blob, for example.
    bad[bad.size() / 2] ^= 0x01;
    Bytes sig;
    keymaster_error_t e = Op(KM_PURPOSE_SIGN, bad, Sha256Params(), kMessage, &sig);
    Say("   one flipped bit in the EC blob: %s\n", ErrorLabel(e).c_str());
    Expect(e == KM_ERROR_INVALID_KEY_BLOB, "the TA will not open it");
}

void Demo::StepAuthBound() {
    Step("A key bound to user authentication");
    const uint64_t sid = 0x5EC0DE;
    AuthorizationSet bound_d;
    EcDescription(&bound_d);
    // This and the next entry are the only difference from the ordinary EC key, so the refusal
    // below is due to the binding and not to the other parameters.
    bound_d.push_back_long(KM_TAG_USER_SECURE_ID, sid);
    bound_d.push_back_enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_PASSWORD);
    Bytes bound = Generate("EC P-256, user 0x5EC0DE", bound_d);
    const AuthorizationSet ec_p = Sha256Params();
    Bytes sig;
    keymaster_error_t e = Op(KM_PURPOSE_SIGN, bound, ec_p, kMessage, &sig);
    Say("   signing without a token: %s\n", ErrorLabel(e).c_str());
    Expect(e == KM_ERROR_KEY_USER_NOT_AUTHENTICATED, "refused: the user has not authenticated");
    GatekeeperSim gatekeeper(s_.transport());
    // Tells the operation which user and which kind of authenticator the token must stand for. The
    // first signing attempt went without a plan or a mint, and so without a token.
    AuthPlan auth;
    auth.required = true;
    auth.user_secure_id = sid;
    auth.authenticator_type = HW_AUTH_PASSWORD;
    // The token is made on request because it has to carry the challenge of the running operation,
    // which is not known beforehand. The lambda captures by reference, so gatekeeper and sid must
    // outlive the operations that use it.
    Mint mint = [&](uint64_t challenge, Bytes* token, std::string* error) {
        return gatekeeper.Mint(challenge, sid, HW_AUTH_PASSWORD, token, error);
    };
    Say("   the simulated Gatekeeper signs a password token bound to the operation handle\n");
    e = Op(KM_PURPOSE_SIGN, bound, ec_p, kMessage, &sig, nullptr, nullptr, &auth, &mint);
    Expect(e == KM_ERROR_OK, "accepted with the token");
    // Mints for user 0x5EC0DF while the plan and the key still name 0x5EC0DE. Everything else
    // stays as in the accepted case, so only the user id can cause the refusal.
    mint = [&](uint64_t challenge, Bytes* token, std::string* error) {
        return gatekeeper.Mint(challenge, sid + 1, HW_AUTH_PASSWORD, token, error);
    };
    e = Op(KM_PURPOSE_SIGN, bound, ec_p, kMessage, &sig, nullptr, nullptr, &auth, &mint);
    Say("   a token for another user: %s\n", ErrorLabel(e).c_str());
    Expect(e == KM_ERROR_KEY_USER_NOT_AUTHENTICATED, "refused");
}

void Demo::StepDeleteAll() {
    Step("delete-all invalidates every blob issued so far");
    // Has to come last: it invalidates the blobs in keys_ that the steps above depend on.
    s_.Check(s_.client().DeleteAll(), "delete-all");
    const AuthorizationSet ec_p = Sha256Params();
    Bytes sig;
    keymaster_error_t e = Op(KM_PURPOSE_SIGN, keys_.ec, ec_p, kMessage, &sig);
    Say("   the old EC blob after delete-all: %s\n", ErrorLabel(e).c_str());
    // The same error as for the tampered blob, although this blob is unchanged and signed
    // successfully in StepEc.
    Expect(e == KM_ERROR_INVALID_KEY_BLOB, "the old blob no longer opens");
    AuthorizationSet ec_d;
    EcDescription(&ec_d);
    // A key made afterwards must work, which shows that delete-all ended the old blobs and not the
    // TA's ability to serve.
    Bytes fresh = Generate("EC P-256 (after delete-all)", ec_d);
    Expect(Op(KM_PURPOSE_SIGN, fresh, ec_p, kMessage, &sig) == KM_ERROR_OK, "new keys work");
}

int Demo::Run() {
    Say("kmctl demo: a walk through the keymaster TA, running in this process.\n");
    Say("Every step below goes through the TA's own command interface.\n");
    StepSupported();
    StepGenerate();
    StepEc();
    StepRsa();
    StepAesGcm();
    StepHmac();
    StepTamperedBlob();
    StepAuthBound();
    StepDeleteAll();
    Say("\n%s\n", failures_ == 0 ? "Demo complete: every step behaved as described."
                                    : "Demo finished with failures.");
    return failures_ == 0 ? 0 : 1;
}

}  // namespace

int RunDemo(const GlobalOptions& options) {
    // A copy, since the session needs different settings from the caller's. The caller's own json
    // flag is still read from options below.
    GlobalOptions g = options;
    g.json = false;  // the session's own output stays quiet; the demo reports
    g.embedded = true;  // it acts as the Gatekeeper of a TA of its own
    std::string temp;
    if (g.state_dir.empty()) {
        // mkdtemp writes the chosen name into its argument, so this must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/kmctl-demo-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("kmctl demo: mkdtemp");
            return 1;
        }
        // temp is set only for a directory made here. It stays empty when the caller names a state
        // directory, and that one is not removed at the end.
        temp = g.state_dir = tmpl;
    }
    int status;
    {
        // The inner block ends the Demo, and its session with it, before the temporary state
        // directory is removed below.
        Demo demo(g, options.json);
        try {
            status = demo.Run();
            // Reached only when Run() returns, whether or not checks failed. An exception skips
            // it, so the caller then gets a message on stderr, status 1 and no JSON.
            if (options.json) {
                demo.report()["ok"] = status == 0;
                printf("%s\n", demo.report().dump(2).c_str());
            }
        } catch (const KeymasterFailure& e) {
            fprintf(stderr, "kmctl demo: %s: %s: %s\n", e.what(), ErrorLabel(e.error).c_str(),
                    ErrorMeaning(e.error).c_str());
            status = 1;
        } catch (const std::exception& e) {
            fprintf(stderr, "kmctl demo: %s\n", e.what());
            status = 1;
        }
    }
    if (!temp.empty()) {
        std::error_code ec;
        // The error_code form reports a failed removal without throwing. The result is ignored, so
        // leftover files do not change the demo's status.
        std::filesystem::remove_all(temp, ec);
    }
    return status;
}

}  // namespace kmctl
