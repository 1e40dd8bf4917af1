// The PEM key file of a TA key: what kmctl writes decodes to the same
// fields, also among other PEM blocks, and nothing else decodes at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_pem.h"

namespace {

using Bytes = okm::KeyFileBytes;

okm::KeyFile Sample(keymaster_algorithm_t algorithm, size_t blob_size, std::string state,
                    std::string socket) {
    okm::KeyFile key;
    key.algorithm = algorithm;
    for (size_t i = 0; i < blob_size; ++i) key.blob.push_back(static_cast<uint8_t>(i * 7 + 1));
    key.state_dir = std::move(state);
    key.socket = std::move(socket);
    return key;
}

void ExpectSame(const okm::KeyFile& a, const okm::KeyFile& b) {
    EXPECT_EQ(a.algorithm, b.algorithm);
    EXPECT_EQ(a.blob, b.blob);
    EXPECT_EQ(a.state_dir, b.state_dir);
    EXPECT_EQ(a.socket, b.socket);
}

TEST(KeyPem, RoundTripsThroughDerAndPem) {
    // Short and long (two- and three-byte) lengths, with and without paths.
    const okm::KeyFile cases[] = {
        Sample(KM_ALGORITHM_EC, 250, "/home/u/.local/state/orvik-keymaster", ""),
        Sample(KM_ALGORITHM_RSA, 1400, "/s", "/run/orvik/kmctl.sock"),
        Sample(KM_ALGORITHM_EC, 1, "", ""),
        Sample(KM_ALGORITHM_RSA, 70000, std::string(4096, 'p'), ""),
    };
    for (const okm::KeyFile& key : cases) {
        const Bytes der = okm::EncodeKeyFileDer(key);
        okm::KeyFile back;
        ASSERT_TRUE(okm::DecodeKeyFileDer(der.data(), der.size(), &back));
        ExpectSame(key, back);
        const std::string pem = okm::EncodeKeyFilePem(key);
        EXPECT_EQ(pem.rfind("-----BEGIN ORVIK KEY BLOB-----\n", 0), 0u);
        okm::KeyFile from_pem;
        ASSERT_TRUE(okm::DecodeKeyFilePem(pem, &from_pem));
        ExpectSame(key, from_pem);
    }
}

TEST(KeyPem, FindsItsBlockAmongOtherPem) {
    const okm::KeyFile key = Sample(KM_ALGORITHM_EC, 300, "/state", "");
    const std::string file = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n" +
                             okm::EncodeKeyFilePem(key) + "trailing text\n";
    okm::KeyFile back;
    ASSERT_TRUE(okm::DecodeKeyFilePem(file, &back));
    ExpectSame(key, back);
}

TEST(KeyPem, EveryTruncationAndTrailingByteIsRefused) {
    const Bytes der = okm::EncodeKeyFileDer(Sample(KM_ALGORITHM_RSA, 200, "/state", "/sock"));
    okm::KeyFile back;
    for (size_t n = 0; n < der.size(); ++n) {
        EXPECT_FALSE(okm::DecodeKeyFileDer(der.data(), n, &back)) << n << " bytes";
    }
    Bytes longer = der;
    longer.push_back(0);
    EXPECT_FALSE(okm::DecodeKeyFileDer(longer.data(), longer.size(), &back));
}

TEST(KeyPem, MalformedDerIsRefused) {
    const Bytes oid_ec = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
    auto seq = [](Bytes body) {
        body.insert(body.begin(), {0x30, static_cast<uint8_t>(body.size())});
        return body;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes v1 = {0x02, 0x01, 0x01}, blob = {0x04, 0x02, 0xaa, 0xbb};
    struct Case {
        const char* what;
        Bytes der;
    } cases[] = {
        {"the good one, as a control", seq(cat({v1, oid_ec, blob}))},
        {"version 2", seq(cat({{0x02, 0x01, 0x02}, oid_ec, blob}))},
        {"another key type (X25519)", seq(cat({v1, {0x06, 0x03, 0x2b, 0x65, 0x6e}, blob}))},
        {"an empty blob", seq(cat({v1, oid_ec, {0x04, 0x00}}))},
        {"no blob", seq(cat({v1, oid_ec}))},
        {"a non-minimal length", seq(cat({v1, oid_ec, {0x04, 0x81, 0x02, 0xaa, 0xbb}}))},
        {"an indefinite length", cat({{0x30, 0x80}, v1, oid_ec, blob, {0x00, 0x00}})},
        {"a length past the input", seq(cat({v1, oid_ec, {0x04, 0x83, 0xff, 0xff, 0xff}}))},
        {"a path with a NUL", seq(cat({v1, oid_ec, blob, {0x80, 0x03, '/', 0, 'x'}}))},
        {"an empty path", seq(cat({v1, oid_ec, blob, {0x80, 0x00}}))},
        {"the socket before the state directory",
         seq(cat({v1, oid_ec, blob, {0x81, 0x01, '/', 0x80, 0x01, '/'}}))},
        {"an unknown field", seq(cat({v1, oid_ec, blob, {0x82, 0x01, '/'}}))},
    };
    for (const Case& c : cases) {
        okm::KeyFile back;
        const bool good = &c == &cases[0];
        EXPECT_EQ(okm::DecodeKeyFileDer(c.der.data(), c.der.size(), &back), good) << c.what;
    }
    okm::KeyFile back;
    const okm::KeyFile huge = Sample(KM_ALGORITHM_EC, okm::kMaxKeyFileBytes, "", "");
    const Bytes der = okm::EncodeKeyFileDer(huge);
    EXPECT_FALSE(okm::DecodeKeyFileDer(der.data(), der.size(), &back)) << "past the bound";
    const okm::KeyFile long_path = Sample(KM_ALGORITHM_EC, 10, std::string(4097, 'p'), "");
    const Bytes der2 = okm::EncodeKeyFileDer(long_path);
    EXPECT_FALSE(okm::DecodeKeyFileDer(der2.data(), der2.size(), &back)) << "a 4097-byte path";
}

TEST(KeyPem, MalformedPemIsRefused) {
    const std::string good = okm::EncodeKeyFilePem(Sample(KM_ALGORITHM_EC, 100, "/s", ""));
    const size_t body = good.find('\n') + 1;
    struct Case {
        const char* what;
        std::string pem;
    } cases[] = {
        {"another label", "-----BEGIN PRIVATE KEY-----" + good.substr(good.find('\n'))},
        {"no END line", good.substr(0, good.find("-----END"))},
        {"a character outside base64", good.substr(0, body) + "*" + good.substr(body + 1)},
        {"padding in the middle", good.substr(0, body) + "====" + good.substr(body + 4)},
        {"a base64 length not a multiple of 4", good.substr(0, body) + "A" + good.substr(body)},
        {"nothing at all", ""},
    };
    for (const Case& c : cases) {
        okm::KeyFile back;
        EXPECT_FALSE(okm::DecodeKeyFilePem(c.pem, &back)) << c.what;
    }
}

}  // namespace
