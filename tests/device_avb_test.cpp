// The boot-key hash parser against signature blocks built here: a real
// OpenSSL certificate, certificate-shaped variants with chosen field sizes,
// raw cursor edge cases, and every truncation of a valid block.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvik_keymaster_asn1.h"
#include "orvik_keymaster_avb.h"
#include "support/boot_block.h"

namespace {

using boot_block::Bytes;
using namespace keymaster;

// Runs the parser over an exactly sized heap copy, so that any read past the
// data is caught by the sanitizers. Returns the result and the hash.
int Hash(const Bytes& data, Bytes* hash = nullptr) {
    // Empty input still gets a one-byte buffer, so the parser sees a real pointer with length 0.
    // Null pointers are tested separately in RawCursorEdgeCases.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() ? data.size() : 1]);
    if (!data.empty()) memcpy(copy.get(), data.data(), data.size());
    // 32 bytes is the size of a SHA-256 digest. The hash is handed back whatever the result, so
    // callers compare it only when the result is 0.
    Bytes out(32, 0);
    const int r = ComputeBootKeyHash(copy.get(), static_cast<uint32_t>(data.size()), out.data(),
                                     static_cast<uint32_t>(out.size()));
    if (hash != nullptr) *hash = out;
    return r;
}

// Builds DER INTEGER content with a fixed byte pattern. content_size counts the sign byte, so 257
// with a sign byte is a 2048-bit number. With it, the content starts 00 98 (0x18 | 0x80): DER
// needs the zero because the next byte has its top bit set. Without it, 0x11 becomes 0x51, a
// positive number that needs no zero in front. The sign-byte form needs at least two bytes.
Bytes Modulus(size_t content_size, bool sign_byte) {
    Bytes m(content_size, 0);
    for (size_t i = 0; i < content_size; ++i) m[i] = static_cast<uint8_t>(0x11 + i * 7);
    if (sign_byte) {
        m[0] = 0x00;
        m[1] |= 0x80;
    } else {
        m[0] &= 0x7F;
        m[0] |= 0x40;
    }
    return m;
}

const Bytes kE3 = {0x01, 0x00, 0x01};

// The baseline that the variants start from: one sign byte plus 256 modulus bytes, and a
// three-byte exponent.
boot_block::CertSpec GoodCert() {
    boot_block::CertSpec s;
    s.modulus = Modulus(257, true);
    s.exponent = kE3;
    return s;
}

// Drops the sign byte if there is one, so 257-byte and 256-byte contents both give the 256 bytes
// of the number. The input must hold at least 256 bytes, or the start iterator falls before the
// beginning.
Bytes Last256(const Bytes& b) { return Bytes(b.end() - 256, b.end()); }

TEST(BootKeyHash, RealOpenSslCertificateHashesItsRsaKey) {
    Bytes modulus;
    const Bytes cert = boot_block::RealCertificate(&modulus);
    ASSERT_FALSE(cert.empty());
    const Bytes block = boot_block::BuildSignatureBlock(cert);
    Bytes hash;
    ASSERT_EQ(0, Hash(boot_block::Pad2048(block), &hash));
    // e = 65537 is DER 01 00 01: hashed as 01 00 01 00, then 3 as LE32.
    EXPECT_EQ(boot_block::ExpectedKeyHash(kE3, modulus), hash);

    // Every truncation of the block fails without reading past the data.
    for (size_t n = 0; n < block.size(); ++n) {
        // The unpadded block is cut here, so each n removes real content and not just filler.
        EXPECT_NE(0, Hash(Bytes(block.begin(), block.begin() + n))) << "length " << n;
    }
    // The whole block passes without padding too, which shows that the failures above come from
    // the missing bytes and not from the missing padding.
    EXPECT_EQ(0, Hash(block));
}

TEST(BootKeyHash, BuiltCertificateIsAnX509Certificate) {
    // The variants below are only meaningful if the builder's shape is the
    // real one.
    const Bytes cert = boot_block::BuildCertificate(GoodCert());
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate
    // variable. It checks structure only and does not verify the certificate's signature.
    const unsigned char* p = cert.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    EXPECT_NE(nullptr, x);
    // X509_free accepts null, so this line also holds after a failed parse.
    X509_free(x);
}

// One row: the certificate and block to build, and the exact return code the parser must give for
// them.
struct Variant {
    const char* name;
    boot_block::CertSpec cert;
    boot_block::BlockSpec block;
    int result;
    Bytes expected_exponent;  // checked when result is 0
};

TEST(BootKeyHash, CertificateAndBlockVariants) {
    std::vector<Variant> cases;
    // Each row starts from a valid certificate and block, and the callback changes what the row is
    // about. A nonzero result can then be put down to that change. The expected exponent defaults
    // to kE3, so only a row that changes the exponent and still succeeds has to set it.
    auto add = [&](const char* name, int result, auto change) {
        Variant v{name, GoodCert(), boot_block::BlockSpec(), result, kE3};
        change(&v);
        cases.push_back(v);
    };
    add("valid", 0, [](Variant*) {});
    add("modulus without sign byte", 0, [](Variant* v) { v->cert.modulus = Modulus(256, false); });
    add("modulus of 255 bytes", 1, [](Variant* v) { v->cert.modulus = Modulus(255, false); });
    // The exponent is part of the hashed key, so the expected value has to change with the
    // certificate.
    add("4-byte exponent", 0, [](Variant* v) {
        v->cert.exponent = {0x01, 0x00, 0x00, 0x01};
        v->expected_exponent = v->cert.exponent;
    });
    add("1-byte exponent", 1, [](Variant* v) { v->cert.exponent = {0x03}; });
    add("5-byte exponent", 1, [](Variant* v) { v->cert.exponent = {0x01, 0, 0, 0, 1}; });
    add("format version 2", 5, [](Variant* v) { v->block.version = 2; });
    // This row and the next pin the limit: "recovery9" has nine characters and passes,
    // "recovery10" has ten and fails.
    add("target of 9 characters", 0, [](Variant* v) { v->block.target = "recovery9"; });
    add("target of 10 characters", 1, [](Variant* v) { v->block.target = "recovery10"; });
    add("image length of 5 bytes", 1,
        [](Variant* v) { v->block.image_length = {0x00, 0x80, 0x00, 0x00, 0x00}; });
    // Sizes on both sides of 256 must fail, so a check for only a minimum or only a maximum would
    // be caught.
    add("signature of 255 bytes", 2, [](Variant* v) { v->block.signature_size = 255; });
    add("signature of 257 bytes", 2, [](Variant* v) { v->block.signature_size = 257; });
    add("algorithm identifier of 8 bytes", 2, [](Variant* v) {
        v->block.algorithm_oid = Bytes(boot_block::kSha256WithRsa.begin(),
                                       boot_block::kSha256WithRsa.end() - 1);
    });
    // Only outer_oid changes, so the identifiers disagree while each is well formed. The next row
    // makes them differ in length as well.
    add("different signature algorithms", 2,
        [](Variant* v) { v->cert.outer_oid = boot_block::kSha1WithRsa; });
    add("signature algorithms of different lengths", 2,
        [](Variant* v) { v->cert.outer_oid = {0x2A, 0x86, 0x48}; });
    add("certificate signature BIT STRING of 255 bytes", 1,
        [](Variant* v) { v->cert.signature_bits_content = 255; });

    for (const Variant& v : cases) {
        const Bytes block =
            boot_block::Pad2048(boot_block::BuildSignatureBlock(boot_block::BuildCertificate(v.cert),
                                                                v.block));
        Bytes hash;
        EXPECT_EQ(v.result, Hash(block, &hash)) << v.name;
        // A failing row is judged by its code alone; the hash is compared only after success.
        if (v.result == 0) {
            EXPECT_EQ(boot_block::ExpectedKeyHash(v.expected_exponent, Last256(v.cert.modulus)),
                      hash)
                << v.name;
        }
    }
}

TEST(BootKeyHash, RawCursorEdgeCases) {
    // Hand-made bytes that stop the cursor at chosen points. In {30 84 01}, 0x84 announces four
    // length bytes but one is left. The skipped element claims 0xFFFFFFF0 bytes when two remain
    // and gives 2, while a length of 0xFFFFFFFF gives 1, so the two cases are told apart.
    struct Raw {
        const char* name;
        Bytes data;
        int result;
    } cases[] = {
        {"tag at the last byte", {0x30}, 1},
        {"long-form length bytes missing", {0x30, 0x84, 0x01}, 1},
        {"length reaching 2^32-1", {0x30, 0x06, 0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
        {"skipped element longer than the rest (no wrap)",
         {0x30, 0x08, 0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x00}, 2},
        {"version without content", {0x30, 0x02, 0x02, 0x00}, 1},
        {"version content past the end", {0x30, 0x03, 0x02, 0x05, 0x01}, 2},
        {"certificate longer than the rest",
         {0x30, 0x08, 0x02, 0x01, 0x01, 0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xF0}, 2},
        {"no integer at all", {0x30, 0x02, 0x05, 0x00, 0x00, 0x00}, 3},
    };
    for (const Raw& c : cases) EXPECT_EQ(c.result, Hash(c.data)) << c.name;

    uint8_t out[32];
    // A real one-byte input, so that each call below has exactly one bad argument: null data, zero
    // length, then null output. The byte's value plays no part.
    const uint8_t one = 0;
    EXPECT_EQ(2, ComputeBootKeyHash(nullptr, 10, out, 32));
    EXPECT_EQ(2, ComputeBootKeyHash(&one, 0, out, 32));
    EXPECT_EQ(2, ComputeBootKeyHash(&one, 1, nullptr, 32));
}

TEST(BootKeyHash, SmallHashCapacityIsAHashFailure) {
    const Bytes block = boot_block::Pad2048(
        boot_block::BuildSignatureBlock(boot_block::BuildCertificate(GoodCert())));
    // The block itself is valid, so parsing succeeds and the 16-byte output, half of what the
    // digest needs, is the only cause of code 6.
    uint8_t out[16];
    EXPECT_EQ(6, ComputeBootKeyHash(block.data(), 2048, out, sizeof(out)));
}

// A refused copy must change neither the destination nor the cursor. Of four bytes, a copy of 3
// into 2 is refused, 2 are taken, 3 more are refused because 2 remain, and the last 2 are taken.
TEST(DerCursor, CopyNeverPassesDestinationOrData) {
    const uint8_t data[4] = {1, 2, 3, 4};
    DerCursor c = MakeDerCursor(data, sizeof(data));
    uint8_t dst[2] = {0xEE, 0xEE};
    EXPECT_FALSE(copy_to_buf(dst, sizeof(dst), &c, 3));  // larger than the destination
    EXPECT_EQ(0xEE, dst[0]);
    EXPECT_TRUE(copy_to_buf(dst, sizeof(dst), &c, 2));
    // The offset is 2 and not 5, so the refused copy of 3 consumed nothing.
    EXPECT_EQ(2u, c.offset());
    uint8_t big[8];
    EXPECT_FALSE(copy_to_buf(big, sizeof(big), &c, 3));  // more than remains
    EXPECT_EQ(2u, c.offset());
    EXPECT_TRUE(copy_to_buf(big, sizeof(big), &c, 2));
    EXPECT_EQ(0u, RemainingBytes(c));
}

}  // namespace
