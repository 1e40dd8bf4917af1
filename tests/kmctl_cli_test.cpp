// kmctl's commands end to end through the binary, on a temporary state
// directory; results are checked with OpenSSL outside the TA.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "support/kmctl_cli.h"

namespace {

using nlohmann::json;
using testing_support::CliResult;
using testing_support::ReadFileBytes;
using testing_support::ReadText;
using testing_support::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

// Lets unique_ptr release a key through EVP_PKEY_free, which accepts null. Helpers take the raw
// pointer from get() and borrow it, so the Pkey in the test must outlive their use.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Because der starts as null, i2d_PUBKEY allocates the buffer itself, and it has to go back
// through OPENSSL_free. On an error n is not positive and the result is an empty vector.
Bytes SpkiDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

Pkey PemPublic(const std::string& pem) {
    // The memory BIO reads straight from pem without copying, so the string must stay alive until
    // the key is parsed. The returned key no longer depends on either.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    return Pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

Pkey DerPublic(const Bytes& der) {
    // A local pointer is needed because d2i_PUBKEY advances it. Input that does not parse gives a
    // null Pkey, which callers have to check.
    const unsigned char* p = der.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// Checks a signature over data with SHA-256 as the fixed digest. A padding of 0 means a key
// without RSA padding, such as EC, and leaves the context's settings alone.
bool OpenSslVerify(EVP_PKEY* key, const Bytes& data, const Bytes& sig, int padding) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to ctx and is freed with it, so it gets no owner of its own.
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
    if (padding != 0) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, padding);
        // The salt length is recovered from the signature, so the check does not depend on which
        // length the signer chose.
        if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO);
    }
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors;
    // comparing with 1 keeps those from counting as success.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

class KmctlCli : public testing_support::KmctlStateTest {
  protected:
    // Returns the full path, so a test can create an input file right inside an argument list.
    std::string Write(const std::string& name, const Bytes& b) {
        WriteFileBytes(F(name), b);
        return F(name);
    }
};

TEST_F(KmctlCli, InfoListsEveryAlgorithmWithModesAndFormats) {
    json j = json::parse(Ok({"--json", "info"}).out);
    ASSERT_TRUE(j["ok"].get<bool>());
    // Indexing by name folds repeated entries together, so the count of 4 means four distinct
    // algorithms. JSON arrays compare in order, which makes the sequence of the modes part of the
    // check.
    std::map<std::string, json> by_name;
    for (const json& a : j["algorithms"]) by_name[a["algorithm"]] = a;
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_EQ(by_name["aes"]["purposes"]["encrypt"]["block_modes"],
              json({"ecb", "cbc", "ctr", "gcm"}));
    EXPECT_EQ(by_name["rsa"]["import_formats"], json({"pkcs8"}));
    EXPECT_EQ(by_name["ec"]["export_formats"], json({"x509"}));
    EXPECT_FALSE(by_name["ec"]["purposes"].contains("encrypt"));
    EXPECT_NE(Ok({"info"}).out.find("gcm"), std::string::npos);
}

TEST_F(KmctlCli, HelpOnEveryCommandAndUsageErrorsExitTwo) {
    for (const char* cmd : {"info", "generate", "import", "show", "export", "sign", "verify",
                            "encrypt", "decrypt", "delete-all", "add-entropy", "serve", "demo"}) {
        // The list includes serve and delete-all: with --help they must print their usage and exit
        // with 0 instead of doing their work.
        CliResult r = testing_support::RunCli({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << cmd;
    }
    // Status 2 stands for a command line or input that kmctl turns down itself. Status 1, in the
    // tests below, goes with errors that carry a KM_ERROR name.
    struct {
        std::vector<std::string> args;
    } const kUsage[] = {
        {{"frobnicate"}},
        {{"generate"}},                                      // -a and -o missing
        {{"generate", "-a", "dsa", "-o", "x"}},              // unknown algorithm
        {{"generate", "-a", "ec", "--digest", "sha3", "-o", "x"}},
        {{"add-entropy", "--hex", "abc"}},                   // odd hex
        {{"delete-all"}},                                    // no terminal, no --yes
    };
    for (const auto& c : kUsage) {
        CliResult r = Run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << ": " << r.err;
    }
}

TEST_F(KmctlCli, EcSignatureVerifiesInTheTaAndWithOpenSslOnPemAndDer) {
    Ok({"generate", "-a", "ec", "--size", "256", "-o", F("ec.blob")});
    const std::string msg = Write("msg", ToBytes("message to sign"));
    Ok({"sign", "-k", F("ec.blob"), "-i", msg, "-o", F("sig")});
    Ok({"verify", "-k", F("ec.blob"), "-i", msg, "-s", F("sig")});

    // Without -o the PEM text arrives on standard output; the DER form is written to a file.
    Pkey pem = PemPublic(Ok({"export", "-k", F("ec.blob")}).out);
    Ok({"export", "-k", F("ec.blob"), "--der", "-o", F("pub.der")});
    Pkey der = DerPublic(ReadFileBytes(F("pub.der")));
    ASSERT_TRUE(pem && der);
    // Encoding the PEM key again as DER and comparing bytes shows that both exports hold the same
    // key.
    EXPECT_EQ(SpkiDer(pem.get()), ReadFileBytes(F("pub.der")));
    EXPECT_TRUE(OpenSslVerify(der.get(), ToBytes("message to sign"), ReadFileBytes(F("sig")), 0));

    // Changing the case of one letter keeps the length and leaves the signature well formed, so
    // the failure can come only from the signed content.
    const std::string other = Write("other", ToBytes("message to sigN"));
    CliResult bad = Run({"verify", "-k", F("ec.blob"), "-i", other, "-s", F("sig")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("KM_ERROR_VERIFICATION_FAILED (-30)"), std::string::npos) << bad.err;

    // With --json the error is read from standard output, not standard error, while the exit
    // status stays 1.
    CliResult js = Run({"--json", "verify", "-k", F("ec.blob"), "-i", other, "-s", F("sig")});
    EXPECT_EQ(js.status, 1);
    json j = json::parse(js.out);
    EXPECT_FALSE(j["ok"].get<bool>());
    EXPECT_EQ(j["error"]["name"], "KM_ERROR_VERIFICATION_FAILED");
    EXPECT_EQ(j["error"]["code"], -30);
}

// Private keys made by OpenSSL, imported in several encodings; the exported
// public key must be OpenSSL's own, and TA signatures must verify on it.
TEST_F(KmctlCli, ImportsPkcs8PemAndTraditionalDerKeys) {
    Pkey rsa(EVP_RSA_gen(1024));
    Pkey ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(rsa && ec);
    // The null cipher makes OpenSSL write the key unencrypted. BIO_get_mem_data points into the
    // BIO's own buffer, so the bytes are copied before the BIO is freed on return.
    auto pem_pkcs8 = [](EVP_PKEY* k) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PKCS8PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
        char* p = nullptr;
        long n = BIO_get_mem_data(bio.get(), &p);
        return Bytes(p, p + n);
    };
    // For RSA and EC keys i2d_PrivateKey writes the type-specific structure, not PKCS#8, so these
    // cases make the import handle a second layout.
    auto der_traditional = [](EVP_PKEY* k) {
        unsigned char* der = nullptr;
        int n = i2d_PrivateKey(k, &der);
        Bytes out(der, der + n);
        OPENSSL_free(der);
        return out;
    };
    // The key pointers are borrowed from rsa and ec above. No padding or digest is passed to
    // import or sign, so the expected values also pin kmctl's defaults: PSS for RSA, and SHA-256
    // for both algorithms.
    struct Case {
        const char* name;
        EVP_PKEY* key;
        Bytes file;
        int padding;
    } const cases[] = {
        {"rsa-pem", rsa.get(), pem_pkcs8(rsa.get()), RSA_PKCS1_PSS_PADDING},
        {"rsa-der", rsa.get(), der_traditional(rsa.get()), RSA_PKCS1_PSS_PADDING},
        {"ec-pem", ec.get(), pem_pkcs8(ec.get()), 0},
        {"ec-der", ec.get(), der_traditional(ec.get()), 0},
    };
    const std::string msg = Write("msg", ToBytes("imported key signs this"));
    for (const Case& c : cases) {
        const std::string blob = F(std::string(c.name) + ".blob");
        // No -a is given, so the algorithm has to be found from the file's content.
        Ok({"import", "-i", Write(c.name, c.file), "-o", blob});
        Ok({"export", "-k", blob, "--der", "-o", F("pub.der")});
        EXPECT_EQ(ReadFileBytes(F("pub.der")), SpkiDer(c.key)) << c.name;
        Ok({"sign", "-k", blob, "-i", msg, "-o", F("sig")});
        EXPECT_TRUE(OpenSslVerify(c.key, ToBytes("imported key signs this"),
                                  ReadFileBytes(F("sig")), c.padding))
            << c.name;
    }
    // A mismatched description is the TA's error, garbage is a usage error.
    CliResult mismatch = Run({"import", "-i", F("rsa-pem"), "--size", "2048", "-o", F("x")});
    // The loop left the 1024-bit key in rsa-pem. The file itself is readable, so the claimed size
    // of 2048 is what fails, with status 1.
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_NE(mismatch.err.find("KM_ERROR_IMPORT_PARAMETER_MISMATCH (-44)"), std::string::npos);
    EXPECT_EQ(Run({"import", "-i", Write("junk", ToBytes("junk")), "-o", F("x")}).status, 2);
}

// RSA encryption through the CLI, opened by OpenSSL with the private key
// (OAEP with SHA-256 and MGF1-SHA-1, and PKCS#1 v1.5); and the reverse.
TEST_F(KmctlCli, RsaCiphertextsOpenWithOpenSslAndTheTaOpensOpenSsls) {
    Pkey rsa(EVP_RSA_gen(1024));
    ASSERT_TRUE(rsa);
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(rsa.get(), &der);
    Bytes key_der(der, der + n);
    OPENSSL_free(der);
    // The key must be authorized for both paddings, since the loop below uses them in turn on the
    // same blob.
    Ok({"import", "-i", Write("rsa.der", key_der), "--purpose", "encrypt,decrypt", "--padding",
        "oaep,pkcs1-encrypt", "--digest", "sha256", "-o", F("rsa.blob")});
    // These 32 bytes fit both paddings under a 128-byte modulus: OAEP with SHA-256 leaves 128 -
    // 2*32 - 2 = 62 bytes, PKCS#1 v1.5 leaves 128 - 11 = 117.
    const Bytes secret = ToBytes("thirty-two bytes of session key!");
    const std::string in = Write("secret", secret);
    for (const char* padding : {"oaep", "pkcs1-encrypt"}) {
        const bool oaep = std::string(padding) == "oaep";
        Ok({"encrypt", "-k", F("rsa.blob"), "--padding", padding, "-i", in, "-o", F("ct")});
        Bytes ct = ReadFileBytes(F("ct"));
        // An RSA ciphertext is as long as the modulus, 1024 / 8 = 128 bytes, whatever the padding.
        ASSERT_EQ(ct.size(), 128u) << padding;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(rsa.get(), nullptr), EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING);
        // OpenSSL uses the OAEP digest for MGF1 unless told otherwise, so SHA-1 has to be set
        // separately or the decryption would fail.
        if (oaep) {
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1());
        }
        Bytes out(256);
        // len goes in as the buffer's capacity and comes back as the plaintext's length, so out
        // must be cut to it before the comparison.
        size_t len = out.size();
        ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ct.data(), ct.size()), 1) << padding;
        out.resize(len);
        EXPECT_EQ(out, secret) << padding;
        Ok({"decrypt", "-k", F("rsa.blob"), "--padding", padding, "-i", F("ct"), "-o", F("pt")});
        EXPECT_EQ(ReadFileBytes(F("pt")), secret) << padding;
    }
    // An encryption-only key has no signing padding to offer: the TA refuses.
    CliResult sign = Run({"sign", "-k", F("rsa.blob"), "-i", in});
    EXPECT_EQ(sign.status, 1);
    EXPECT_NE(sign.err.find("KM_ERROR_UNSUPPORTED_PADDING_MODE (-10)"), std::string::npos) << sign.err;
}

// Layout check with an independent decryption: IV first, then ciphertext.
TEST_F(KmctlCli, AesCtrCiphertextDecryptsWithOpenSslUnderTheImportedKey) {
    Bytes key(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    Ok({"import", "-a", "aes", "-i", Write("raw", key), "--block-mode", "ctr", "--padding", "none",
        "-o", F("aes.blob")});
    Bytes plain(100000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 251);
    Ok({"encrypt", "-k", F("aes.blob"), "-i", Write("plain", plain), "-o", F("ct")});
    Bytes ct = ReadFileBytes(F("ct"));
    // CTR needs no padding: 16 bytes of IV plus 100000 of ciphertext make 100016.
    ASSERT_EQ(ct.size(), 16 + plain.size());
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    Bytes out(plain.size());
    int n = 0;
    // The 16-byte key calls for AES-128, and the IV is read from the first 16 bytes of the file.
    ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key.data(), ct.data()), 1);
    // CTR works as a stream, so this one update yields all the plaintext and no final block is
    // outstanding.
    ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct.data() + 16,
                                static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(out, plain);
}

// Files of several update chunks round-trip in every mode; GCM output is
// withheld when the tag or the associated data does not match.
TEST_F(KmctlCli, AesRoundTripsLargeFilesAndRefusesTamperedGcm) {
    // One key is authorized for all four modes and both paddings. The commands below pass no
    // --padding, so kmctl has to settle on one that suits the mode.
    Ok({"generate", "-a", "aes", "--size", "256", "--block-mode", "gcm,cbc,ctr,ecb", "--padding",
        "none,pkcs7", "-o", F("aes.blob")});
    // 200000 is a multiple of 16, so the last block holds 5 bytes and PKCS#7 adds 11. That is the
    // 11 in the overheads for cbc and ecb below.
    Bytes plain(200000 + 5);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
    const std::string in = Write("plain", plain);
    struct {
        const char* mode;
        size_t overhead;  // IV or nonce, tag, padding
    } const modes[] = {{"gcm", 12 + 16}, {"cbc", 16 + 11}, {"ctr", 16}, {"ecb", 11}};
    for (const auto& m : modes) {
        std::vector<std::string> extra = {"--block-mode", m.mode};
        // The associated data is not stored in the output, whose overhead is just nonce and tag,
        // so decryption must be given the same value again.
        if (std::string(m.mode) == "gcm") extra.insert(extra.end(), {"--aad", "header"});
        std::vector<std::string> enc = {"encrypt", "-k", F("aes.blob"), "-i", in, "-o", F("ct")};
        enc.insert(enc.end(), extra.begin(), extra.end());
        Ok(enc);
        EXPECT_EQ(ReadFileBytes(F("ct")).size(), plain.size() + m.overhead) << m.mode;
        std::vector<std::string> dec = {"decrypt", "-k", F("aes.blob"), "-i", F("ct"), "-o", F("pt")};
        dec.insert(dec.end(), extra.begin(), extra.end());
        Ok(dec);
        EXPECT_EQ(ReadFileBytes(F("pt")), plain) << m.mode;
    }
    Ok({"encrypt", "-k", F("aes.blob"), "--block-mode", "gcm", "--aad", "header", "-i", in, "-o", F("gcm")});
    Bytes ct = ReadFileBytes(F("gcm"));
    // The file has 200033 bytes, so the flipped bit is in byte 100016: past the 12-byte nonce and
    // well before the 16-byte tag, in the ciphertext itself.
    ct[ct.size() / 2] ^= 0x80;
    const std::string tampered = Write("tampered", ct);
    CliResult bad = Run({"decrypt", "-k", F("aes.blob"), "--block-mode", "gcm", "--aad", "header",
                         "-i", tampered, "-o", F("bad.out")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("KM_ERROR_VERIFICATION_FAILED (-30)"), std::string::npos) << bad.err;
    CliResult aad = Run({"decrypt", "-k", F("aes.blob"), "--block-mode", "gcm", "--aad", "other",
                         "-i", F("gcm"), "-o", F("bad.out")});
    EXPECT_EQ(aad.status, 1);
    // Both failed decryptions name bad.out, so this one check covers the altered ciphertext and
    // the wrong associated data.
    EXPECT_EQ(access(F("bad.out").c_str(), F_OK), -1) << "no plaintext from a failed tag check";
    // A key authorized only for GCM refuses CBC.
    Ok({"generate", "-a", "aes", "-o", F("gcm.blob")});
    // gcm.blob was generated without --block-mode, so this also fixes the default: CBC is not
    // among the modes it authorizes.
    CliResult mode = Run({"encrypt", "-k", F("gcm.blob"), "--block-mode", "cbc", "-i", in, "-o", F("x")});
    EXPECT_EQ(mode.status, 1);
    EXPECT_NE(mode.err.find("KM_ERROR_INCOMPATIBLE_BLOCK_MODE (-8)"), std::string::npos);
}

TEST_F(KmctlCli, HmacMatchesOpenSslAndVerifies) {
    Bytes key(32, 0x0b);
    // The minimum MAC length is in bits; the checks below use 128 as the boundary.
    Ok({"import", "-a", "hmac", "-i", Write("raw", key), "--digest", "sha256", "--min-mac-length",
        "128", "-o", F("h.blob")});
    const std::string msg = Write("msg", ToBytes("Hi There"));
    // No --mac-length is given, and the comparison with OpenSSL's full output expects all 32
    // bytes, as lowercase hex.
    json j = json::parse(Ok({"--json", "sign", "-k", F("h.blob"), "-i", msg}).out);
    uint8_t mac[32];
    unsigned int len = 0;
    const std::string text = "Hi There";
    HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const uint8_t*>(text.data()), text.size(), mac, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // Room for two hex digits and the terminating null that snprintf writes.
        char b[3];
        snprintf(b, sizeof(b), "%02x", mac[i]);
        hex += b;
    }
    EXPECT_EQ(j["signature"], hex);
    // 32 hex digits are 16 bytes or 128 bits, exactly the key's minimum, so the shortened MAC must
    // still verify.
    Ok({"verify", "-k", F("h.blob"), "-i", msg, "--signature-hex", hex.substr(0, 32)});
    // The swap always gives a different but valid hex digit. Status 1 therefore means the MAC did
    // not match; malformed hex would be a usage error with status 2.
    hex[0] = hex[0] == '0' ? '1' : '0';
    EXPECT_EQ(Run({"verify", "-k", F("h.blob"), "-i", msg, "--signature-hex", hex}).status, 1);
    CliResult shorter = Run({"sign", "-k", F("h.blob"), "-i", msg, "--mac-length", "64"});
    EXPECT_EQ(shorter.status, 1);
    EXPECT_NE(shorter.err.find("KM_ERROR_INVALID_MAC_LENGTH (-57)"), std::string::npos);
}

TEST_F(KmctlCli, ShowNamesTagsAndHonoursApplicationBinding) {
    Ok({"generate", "-a", "rsa", "--size", "1024", "--purpose", "sign", "--padding", "pkcs1-sign",
        "--app-id", "com.example", "--max-uses-per-boot", "5", "-o", F("r.blob")});
    // The application id is bound into the blob and must be supplied again on use. Without it the
    // blob is reported as invalid, the same error an outdated blob gets after delete-all.
    CliResult unbound = Run({"show", "-k", F("r.blob")});
    EXPECT_EQ(unbound.status, 1);
    EXPECT_NE(unbound.err.find("KM_ERROR_INVALID_KEY_BLOB (-33)"), std::string::npos);
    std::string text = Ok({"show", "-k", F("r.blob"), "--app-id", "com.example"}).out;
    // The exponent 65537 and the origin were not on the generate command line, so the output must
    // show what the key really carries, not an echo of the request.
    for (const char* s : {"KM_TAG_ALGORITHM", "KM_ALGORITHM_RSA", "KM_PAD_RSA_PKCS1_1_5_SIGN",
                          "KM_TAG_RSA_PUBLIC_EXPONENT", "65537", "KM_TAG_MAX_USES_PER_BOOT",
                          "KM_ORIGIN_GENERATED"}) {
        EXPECT_NE(text.find(s), std::string::npos) << s;
    }
    json j = json::parse(Ok({"--json", "show", "-k", F("r.blob"), "--app-id", "com.example"}).out);
    bool size_seen = false;
    // && binds tighter than |=, so an entry counts only if its tag and value both match, and a
    // match once found is kept through the rest of the loop.
    for (const json& e : j["enforced"]) size_seen |= e["tag"] == "KM_TAG_KEY_SIZE" && e["value"] == 1024;
    EXPECT_TRUE(size_seen);
    EXPECT_EQ(Run({"export", "-k", F("r.blob"), "--app-id", "com.other"}).status, 1);
}

TEST_F(KmctlCli, DeleteAllInvalidatesOldBlobsAndEntropyIsAccepted) {
    Ok({"generate", "-a", "ec", "-o", F("old.blob")});
    Ok({"add-entropy", "--hex", "00112233445566778899"});
    Ok({"add-entropy", "-i", Write("ent", Bytes(64, 0x5a))});
    // There is no terminal to ask on, so --yes is required; without it the command is a usage
    // error.
    Ok({"delete-all", "--yes"});
    CliResult r = Run({"show", "-k", F("old.blob")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("KM_ERROR_INVALID_KEY_BLOB (-33)"), std::string::npos);
    // A new key in the same state directory shows that delete-all ends the old blobs but leaves
    // the TA usable.
    Ok({"generate", "-a", "ec", "-o", F("new.blob")});
    Ok({"show", "-k", F("new.blob")});
}

TEST_F(KmctlCli, AuthenticateNeedsTheDaemonsGatekeeper) {
    // A key bound to a secure user id needs an authentication token for signing. Plain signing
    // reaches the TA and fails there with status 1; --authenticate without a daemon connection is
    // turned down as a usage error, status 2.
    Ok({"generate", "-a", "ec", "--user-secure-id", "42", "-o", F("bound.blob")});
    const std::string msg = Write("msg", ToBytes("m"));
    CliResult r = Run({"sign", "-k", F("bound.blob"), "-i", msg});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("KM_ERROR_KEY_USER_NOT_AUTHENTICATED (-26)"), std::string::npos) << r.err;
    EXPECT_EQ(Run({"sign", "-k", F("bound.blob"), "-i", msg, "--authenticate"}).status, 2);
}

TEST_F(KmctlCli, DemoCompletes) {
    CliResult r = Ok({"demo"});
    EXPECT_NE(r.out.find("Demo complete"), std::string::npos) << r.out;
    // The text is searched for failed checks as well as for the closing line, so a demo that
    // carries on after a failure does not pass.
    EXPECT_EQ(r.out.find("FAILED:"), std::string::npos) << r.out;
    json j = json::parse(Ok({"--json", "demo"}).out);
    EXPECT_TRUE(j["ok"].get<bool>());
    // The lower bound on the number of checks keeps a run that did almost nothing from passing on
    // its ok flag alone.
    EXPECT_GT(j["checks"].size(), 10u);
}

}  // namespace
