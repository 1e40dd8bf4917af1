// PEM and DER conversions of key files.
#include "key_files.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include <keymaster/authorization_set.h>
#include <keymaster/key_blob_lists.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kmctl {
namespace {

// Converts key files between PEM and DER through OpenSSL, and explains why a file is not a key
// blob. PrivateKeyToPkcs8 runs ParsePrivateKey and shares a PassphraseState with the passphrase
// callback, so a failed parse can be reported as no key, a missing passphrase or a wrong one.
// KeyBlobLists is the one route to the blob parser: IsKeyBlob discards the lists it fills, and
// KeyFileProblem asks IsKeyBlob before it looks for other formats. The deleters here let early
// returns release the OpenSSL objects.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Links one parse to its callback. `asked` turns true once OpenSSL wants a passphrase, which marks
// the file as encrypted even when no key comes out. `source` is borrowed and must outlive the
// parse.
struct PassphraseState {
    const PemPassphrase* source;
    bool asked = false;
};

// OpenSSL's passphrase callback: the given passphrase, the terminal prompt,
// or a refusal (-1), never a read of a terminal that is not there.
int PassphraseCallback(char* buf, int size, int rwflag, void* user) {
    auto* state = static_cast<PassphraseState*>(user);
    state->asked = true;
    const PemPassphrase& source = *state->source;
    if (source.given != nullptr) {
        // The copy takes size() + 1 bytes for the NUL: with a 1024-byte buffer, 1023 characters
        // fit and 1024 are refused rather than cut short.
        if (size <= 0 || source.given->size() >= static_cast<size_t>(size)) return -1;
        memcpy(buf, source.given->c_str(), source.given->size() + 1);
        return static_cast<int>(source.given->size());
    }
    if (source.may_prompt) return PEM_def_callback(buf, size, rwflag, nullptr);
    return -1;
}

PkeyPtr ParsePrivateKey(const Bytes& file, PassphraseState* state) {
    BioPtr bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
    if (!bio) return nullptr;
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, state));
    // Only a file that never asked for a passphrase goes on to be tried as DER; an encrypted PEM
    // that failed stops here.
    if (key || state->asked) return key;
    const unsigned char* p = file.data();
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(file.size())));
    return key;
}

}  // namespace

KeyParse PrivateKeyToPkcs8(const Bytes& file, const PemPassphrase& passphrase,
                           Bytes* pkcs8, keymaster_algorithm_t* algorithm) {
    PassphraseState state{&passphrase};
    PkeyPtr key = ParsePrivateKey(file, &state);
    // A failed PEM attempt leaves entries in OpenSSL's per-thread error queue even when DER then
    // succeeds, so the queue is cleared either way.
    ERR_clear_error();
    if (!key) {
        if (!state.asked) return KeyParse::kNotAKey;
        return passphrase.given != nullptr || passphrase.may_prompt ? KeyParse::kWrongPassphrase
                                                                     : KeyParse::kNeedsPassphrase;
    }
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA: *algorithm = KM_ALGORITHM_RSA; break;
        case EVP_PKEY_EC: *algorithm = KM_ALGORITHM_EC; break;
        default: return KeyParse::kNotAKey;
    }
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(EVP_PKEY2PKCS8(key.get()));
    if (!info) return KeyParse::kNotAKey;
    // Given a null pointer, OpenSSL allocates the buffer, which this function must then wipe and
    // free itself.
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    if (len <= 0) return KeyParse::kNotAKey;
    pkcs8->assign(der, der + len);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return KeyParse::kOk;
}

bool KeyBlobLists(const Bytes& b, keymaster::AuthorizationSet* enforced,
                  keymaster::AuthorizationSet* unenforced) {
    return keymaster::ReadKeyBlobClearLists(b.data(), b.size(), enforced, unenforced);
}

bool IsKeyBlob(const Bytes& b) {
    keymaster::AuthorizationSet enforced, unenforced;
    return KeyBlobLists(b, &enforced, &unenforced);
}

std::string KeyFileProblem(const Bytes& b) {
    // Comes first because the checks below see only leading bytes or the size: a blob starting
    // with 0x30 would otherwise be reported as DER.
    if (IsKeyBlob(b)) return "";
    if (b.empty()) return "it is empty";
    const std::string head(b.begin(), b.begin() + static_cast<long>(std::min<size_t>(b.size(), 64)));
    if (head.rfind("-----BEGIN", 0) == 0) {
        if (head.find("PRIVATE KEY") != std::string::npos) {
            return "it holds a PEM private key, not a key blob; turn it into one with "
                   "kmctl import -i FILE -o BLOB";
        }
        return "it holds PEM data (" + head.substr(11, head.find("-----", 11) - 11) +
               "), not a key blob";
    }
    if (b[0] == 0x30) {
        return "it holds DER data (a key or a certificate?), not a key blob; a private key "
               "becomes one with kmctl import -i FILE -o BLOB";
    }
    if (b.size() < 57) {
        return "it is " + std::to_string(b.size()) + " bytes, too short to be a key blob";
    }
    return "it is not a key blob (kmctl generate and kmctl import write them)";
}

bool PublicKeyDerToPem(const Bytes& der, std::string* pem) {
    const unsigned char* p = der.data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) return false;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return false;
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own memory, so the text is copied out before `bio` is destroyed
    // on return.
    pem->assign(data, static_cast<size_t>(n));
    return true;
}

}  // namespace kmctl
