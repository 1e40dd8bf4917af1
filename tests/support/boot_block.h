// Builders for verified-boot test data: DER elements, certificate-shaped
// structures with chosen field sizes, a real X.509 certificate made with
// OpenSSL, the signature block that wraps a certificate, the 2052-byte
// platform block, and the expected boot-key hash computed independently.
#ifndef TESTS_SUPPORT_BOOT_BLOCK_H_
#define TESTS_SUPPORT_BOOT_BLOCK_H_

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace boot_block {

typedef std::vector<uint8_t> Bytes;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One DER element: tag, minimal length, content.
inline Bytes Der(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
inline Bytes Seq(std::initializer_list<Bytes> parts) { return Der(0x30, Cat(parts)); }

// Object identifier contents.
const Bytes kSha256WithRsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const Bytes kSha1WithRsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
const Bytes kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const Bytes kSha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

inline Bytes AlgId(const Bytes& oid) { return Seq({Der(0x06, oid), Der(0x05, {})}); }

inline Bytes Name(const std::string& cn) {
    return Seq({Der(0x31, Seq({Der(0x06, {0x55, 0x04, 0x03}),
                               Der(0x13, Bytes(cn.begin(), cn.end()))}))});
}

// A certificate with the given modulus and exponent INTEGER contents, TBS
// and outer signature algorithms and signature BIT STRING content length.
struct CertSpec {
    Bytes modulus;   // INTEGER content
    Bytes exponent;  // INTEGER content
    Bytes tbs_oid = kSha256WithRsa;
    Bytes outer_oid = kSha256WithRsa;
    size_t signature_bits_content = 257;  // unused-bits byte + signature
};

inline Bytes BuildCertificate(const CertSpec& s) {
    const Bytes time = Der(0x17, Bytes{'2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0',
                                       '0', 'Z'});
    const Bytes rsa_key = Seq({Der(0x02, s.modulus), Der(0x02, s.exponent)});
    Bytes bits{0x00};
    bits.insert(bits.end(), rsa_key.begin(), rsa_key.end());
    const Bytes tbs = Seq({Der(0xA0, Der(0x02, {0x02})), Der(0x02, {0x01}), AlgId(s.tbs_oid),
                           Name("issuer"), Seq({time, time}), Name("subject"),
                           Seq({AlgId(kRsaEncryption), Der(0x03, bits)})});
    Bytes sig(s.signature_bits_content, 0x5A);
    if (!sig.empty()) sig[0] = 0x00;
    return Seq({tbs, AlgId(s.outer_oid), Der(0x03, sig)});
}

// The signature block around a certificate.
struct BlockSpec {
    uint8_t version = 1;
    Bytes algorithm_oid = kSha256WithRsa;
    std::string target = "boot";
    Bytes image_length = {0x00, 0x10, 0x00, 0x00};  // INTEGER content
    size_t signature_size = 256;
};

inline Bytes BuildSignatureBlock(const Bytes& certificate, const BlockSpec& s = BlockSpec()) {
    return Seq({Der(0x02, {s.version}), certificate, AlgId(s.algorithm_oid),
                Seq({Der(0x13, Bytes(s.target.begin(), s.target.end())),
                     Der(0x02, s.image_length)}),
                Der(0x04, Bytes(s.signature_size, 0xA5))});
}

// 2048 bytes: the block zero-padded.
inline Bytes Pad2048(const Bytes& block) {
    Bytes out(block);
    out.resize(2048, 0);
    return out;
}

// The 2052-byte platform block: boot state word (little-endian), then data.
inline Bytes Gvb(uint32_t word, const Bytes& data) {
    Bytes out(2052, 0);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
    if (!data.empty()) memcpy(out.data() + 4, data.data(), data.size() < 2048 ? data.size() : 2048);
    return out;
}

// SHA-256 of exponent content (zero-padded to 4), LE32 exponent length,
// 256-byte modulus.
inline Bytes ExpectedKeyHash(const Bytes& exponent, const Bytes& modulus256) {
    uint8_t record[264] = {};
    memcpy(record, exponent.data(), exponent.size());
    record[4] = static_cast<uint8_t>(exponent.size());
    memcpy(record + 8, modulus256.data(), 256);
    Bytes out(32);
    SHA256(record, sizeof(record), out.data());
    return out;
}

// A self-signed X.509 certificate for a fresh RSA-2048 key (e = 65537),
// made and signed by OpenSSL with SHA-256; *modulus gets n as 256 bytes.
inline Bytes RealCertificate(Bytes* modulus) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    Bytes der;
    if (key != nullptr && cert != nullptr) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("boot signer"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        if (X509_sign(cert, key, EVP_sha256()) > 0) {
            unsigned char* p = nullptr;
            int n = i2d_X509(cert, &p);
            if (n > 0) der.assign(p, p + n);
            OPENSSL_free(p);
        }
        BIGNUM* n = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
            modulus->assign(256, 0);
            BN_bn2binpad(n, modulus->data(), 256);
        }
        BN_free(n);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

}  // namespace boot_block

#endif  // TESTS_SUPPORT_BOOT_BLOCK_H_
