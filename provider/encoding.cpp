// RSA signature encodings (RFC 8017 sections 9.1.1 and 9.2).
#include "encoding.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

namespace orvik {
namespace {

// Builds the byte blocks that an RSA private operation signs, and converts ECDSA signatures
// between DER and fixed-width r || s. For PKCS#1 v1.5, DigestInfo puts a prefix from the constant
// table before a hash value, and EncodePkcs1 pads that result to the modulus size. EncodePss does
// its whole job in one call, with Mgf1 as its mask generator. The functions share no mutable state
// and report failure by returning false, in which case an output may already have been partly
// written.
struct Prefix {
    int nid;
    uint8_t bytes[19];
    size_t size;
};

// The DER of DigestInfo up to the hash value (RFC 8017 section 9.2, note 1).
const Prefix kPrefixes[] = {
    {NID_md5,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10},
     18},
    {NID_sha1,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
     15},
    {NID_sha224,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
      0x05, 0x00, 0x04, 0x1c},
     19},
    {NID_sha256,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20},
     19},
    {NID_sha384,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30},
     19},
    {NID_sha512,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40},
     19},
};

// Hashes seed || counter, the counter as four big-endian bytes, and joins the results until len
// bytes are filled. The last block is cut short: 223 bytes under SHA-256 take six blocks of 32 and
// 31 bytes of a seventh.
bool Mgf1(const EVP_MD* md, const uint8_t* seed, size_t seed_len, uint8_t* mask, size_t len) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr;
    uint8_t block[EVP_MAX_MD_SIZE];
    for (uint32_t counter = 0; ok && len > 0; ++counter) {
        uint8_t c[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                        static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        unsigned int n = 0;
        ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
             EVP_DigestUpdate(ctx, seed, seed_len) == 1 && EVP_DigestUpdate(ctx, c, 4) == 1 &&
             EVP_DigestFinal_ex(ctx, block, &n) == 1;
        // After a failed hash nothing is copied, as n and block may be unset; ok then ends the
        // loop.
        size_t take = ok ? std::min<size_t>(n, len) : 0;
        memcpy(mask, block, take);
        mask += take;
        len -= take;
    }
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

bool DigestInfo(const EVP_MD* md, const Bytes& digest, Bytes* out) {
    for (const Prefix& p : kPrefixes) {
        // The size check keeps the length stated inside the prefix true to the hash that follows
        // it.
        if (EVP_MD_get_type(md) == p.nid &&
            digest.size() == static_cast<size_t>(EVP_MD_get_size(md))) {
            out->assign(p.bytes, p.bytes + p.size);
            out->insert(out->end(), digest.begin(), digest.end());
            return true;
        }
    }
    return false;
}

bool EncodePkcs1(const Bytes& t, size_t k, Bytes* out) {
    // Three fixed bytes plus the minimum of eight FF bytes make 11. With k = 256 and a 51-byte T,
    // the 00 separator lands at index 204 and T fills 205 to 255.
    if (k < t.size() + 11) return false;
    out->assign(k, 0xff);
    (*out)[0] = 0x00;
    (*out)[1] = 0x01;
    (*out)[k - t.size() - 1] = 0x00;
    memcpy(out->data() + k - t.size(), t.data(), t.size());
    return true;
}

bool EncodePss(const EVP_MD* md, const EVP_MD* mgf1, const Bytes& digest, size_t salt_len,
               int mod_bits, Bytes* out) {
    const size_t h_len = static_cast<size_t>(EVP_MD_get_size(md));
    const size_t k = static_cast<size_t>(mod_bits + 7) / 8;
    // The encoding is one bit shorter than the modulus, so its value stays below it. For 2048 bits
    // em_len equals k, 256; for 2049 bits k is 257 but em_len is 256, which leaves one leading
    // zero byte.
    const size_t em_bits = static_cast<size_t>(mod_bits) - 1;
    const size_t em_len = (em_bits + 7) / 8;
    if (digest.size() != h_len || em_len < h_len + salt_len + 2) return false;

    Bytes salt(salt_len);
    if (salt_len > 0 && RAND_bytes(salt.data(), static_cast<int>(salt_len)) != 1) return false;
    // H = Hash(00 x 8 || mHash || salt)
    static const uint8_t kZeros[8] = {0};
    uint8_t h[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx, kZeros, sizeof(kZeros)) == 1 &&
              EVP_DigestUpdate(ctx, digest.data(), digest.size()) == 1 &&
              EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, h, &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return false;

    // EM = maskedDB || H || 0xbc, left-padded to k bytes.
    out->assign(k, 0);
    uint8_t* em = out->data() + (k - em_len);
    const size_t db_len = em_len - h_len - 1;
    // The mask is written straight into em. The unmasked DB is zeros, 01, salt, so only the 01 and
    // the salt still have to be XORed in. With SHA-256, a 32-byte salt and 2048 bits, db_len is
    // 223, the 01 sits at 190 and the salt at 191 to 222.
    if (!Mgf1(mgf1, h, h_len, em, db_len)) return false;
    em[db_len - salt_len - 1] ^= 0x01;
    for (size_t i = 0; i < salt_len; ++i) em[db_len - salt_len + i] ^= salt[i];
    // Clears the bits above em_bits, which the mask may have set: for 2048 bits the AND value is
    // 0x7f.
    em[0] &= static_cast<uint8_t>(0xff >> (8 * em_len - em_bits));
    memcpy(em + db_len, h, h_len);
    em[em_len - 1] = 0xbc;
    return true;
}

bool EcdsaDerToRaw(const Bytes& der, size_t half, Bytes* raw) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    // The parser advances p past what it consumed, so bytes trailing the SEQUENCE are refused.
    bool ok = sig != nullptr && p == der.data() + der.size() && half > 0 && half <= 1024;
    if (ok) {
        raw->assign(2 * half, 0);
        // Pads on the left with zeros and returns -1 when the integer needs more than half bytes.
        ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw->data(), static_cast<int>(half)) >= 0 &&
             BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw->data() + half, static_cast<int>(half)) >= 0;
    }
    ECDSA_SIG_free(sig);
    return ok;
}

bool EcdsaRawToDer(const uint8_t* raw, size_t size, Bytes* der) {
    if (size == 0 || size % 2 != 0 || size > 2048) return false;
    const int half = static_cast<int>(size / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw, half, nullptr);
    BIGNUM* s = BN_bin2bn(raw + half, half, nullptr);
    bool ok = sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1;
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds; until then they must be
    // freed here.
    if (!ok) {
        BN_free(r);
        BN_free(s);
    }
    int len = ok ? i2d_ECDSA_SIG(sig, nullptr) : -1;
    ok = len > 0;
    if (ok) {
        der->resize(static_cast<size_t>(len));
        // The encoder moves the pointer it is given, hence a copy of it.
        unsigned char* out = der->data();
        ok = i2d_ECDSA_SIG(sig, &out) == len;
    }
    ECDSA_SIG_free(sig);
    return ok;
}

}  // namespace orvik
