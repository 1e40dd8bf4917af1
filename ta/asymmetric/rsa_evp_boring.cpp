#include "rsa_evp_boring.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <gf_platform.h>

namespace keymaster {

namespace {

// Modulus length in bytes of the context's key, 0 when it has none.
size_t ModulusLength(EVP_PKEY_CTX* ctx) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (pkey == nullptr) return 0;
    int size = EVP_PKEY_get_size(pkey);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

bool IsOaep(EVP_PKEY_CTX* ctx) {
    int padding = 0;
    return EVP_PKEY_CTX_get_rsa_padding(ctx, &padding) > 0 && padding == RSA_PKCS1_OAEP_PADDING;
}

// True when an OAEP block for the context's OAEP digest fits in k bytes. The
// library checks the message length first, which would report a key that
// is too small as a message that is too long.
bool OaepFits(EVP_PKEY_CTX* ctx, size_t k) {
    const EVP_MD* md = nullptr;
    if (EVP_PKEY_CTX_get_rsa_oaep_md(ctx, &md) <= 0 || md == nullptr) md = EVP_sha1();
    size_t hlen = static_cast<size_t>(EVP_MD_get_size(md));
    return k >= 2 * hlen + 2;
}

// The start both calls share, for output of k bytes: a size query (out null)
// is answered with k (1); an output buffer below k bytes is refused (0, the
// library's "buffer too small"). -1 when the call goes on.
int AnswerSizeQuery(const unsigned char* out, size_t* outlen, size_t k) {
    if (out == nullptr) {
        *outlen = k;
        return 1;
    }
    if (*outlen < k) {
        ERR_raise(ERR_LIB_EVP, EVP_R_BUFFER_TOO_SMALL);
        return 0;
    }
    return -1;
}

}  // namespace

int rsa_pkey_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                     const unsigned char* in, size_t inlen) {
    size_t k = ModulusLength(ctx);
    const int answered = AnswerSizeQuery(out, outlen, k);
    if (answered >= 0) return answered;
    if (IsOaep(ctx) && !OaepFits(ctx, k)) {
        ERR_raise(ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL);
        return 0;
    }
    return EVP_PKEY_encrypt(ctx, out, outlen, in, inlen);
}

int rsa_pkey_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                     const unsigned char* in, size_t inlen) {
    size_t k = ModulusLength(ctx);
    const int answered = AnswerSizeQuery(out, outlen, k);
    if (answered >= 0) return answered;
    // OAEP on a key too small for the digest: the library runs the raw
    // decryption first (so a value not below the modulus still reports 132)
    // and then refuses the block with the OAEP decoding reason 121.
    int result = EVP_PKEY_decrypt(ctx, out, outlen, in, inlen);
    return result > 0 ? 1 : (IsOaep(ctx) ? 0 : result);
}

int rsa_pkey_set_mgf1_md(EVP_PKEY_CTX* ctx, int type, const EVP_MD* md) {
    if (type != EVP_PKEY_CTRL_RSA_MGF1_MD) {
        gf_print("Invalid type");
        return 0;
    }
    int padding = 0;
    if (EVP_PKEY_CTX_get_rsa_padding(ctx, &padding) <= 0) return 0;
    if (padding != RSA_PKCS1_PSS_PADDING && padding != RSA_PKCS1_OAEP_PADDING) {
        ERR_raise(ERR_LIB_RSA, RSA_R_INVALID_MGF1_MD);
        gf_print("Invalid Pad Mode %d", padding);
        return 0;
    }
    return EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0 ? 1 : 0;
}

}  // namespace keymaster
