// RSA and EC keys through `kmctl raw` as separate processes: keys generated
// or imported by one process export their public key in the next.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <keymaster/android_keymaster_messages.h>

#include "support/asym_fixture.h"
#include "support/host_state_dir.h"
#include "support/kmctl_runner.h"
#include "support/wire_writer.h"

namespace {

using namespace keymaster;
using testing_support::AddFrame;
using testing_support::Outcome;
using testing_support::RunKmctl;
using testing_support::Serialize;

// True means only that reply i exists, came back with result 0 and decoded. The keymaster error
// carried inside the response is separate, so callers must still check it.
template <typename Response>
bool Parse(const Outcome& r, size_t i, Response* response) {
    // The size test comes first, so a run that returned too few frames fails here instead of
    // indexing past the end.
    if (r.frames.size() <= i || r.frames[i].result != 0) return false;
    // Deserialize takes the pointer by address, so it gets a local one; the bytes stay owned by r.
    const uint8_t* p = r.frames[i].bytes.data();
    return response->Deserialize(&p, p + r.frames[i].bytes.size());
}

TEST(KmctlAsym, GeneratedAndImportedKeysExportInALaterProcess) {
    testing_support::TempDir state;
    GenerateKeyRequest gen;
    gen.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    gen.key_description.push_back_int(KM_TAG_KEY_SIZE, 256);
    gen.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    gen.key_description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    ImportKeyRequest imp;
    // No key size or public exponent is given here, so the import has to succeed with the PKCS#8
    // data as their only source.
    imp.key_description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    imp.key_description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    imp.key_format = KM_KEY_FORMAT_PKCS8;
    asym_test::Bytes pkcs8 = asym_test::PemToDer(asym_test::kRsa1024Pem);
    imp.key_data.Set(pkcs8.data(), pkcs8.size());
    testing_support::WireWriter in;
    // Replies are read back by position: frame 0 is the generated EC key, frame 1 the imported RSA
    // key. The exports below keep that order.
    AddFrame(in, GENERATE_KEY, 0, 1 << 16, Serialize(gen));
    AddFrame(in, IMPORT_KEY, 0, 1 << 16, Serialize(imp));
    Outcome made = RunKmctl({"--state", state.path()}, in);
    ASSERT_EQ(0, made.status) << made.err;
    GenerateKeyResponse gen_rsp;
    ImportKeyResponse imp_rsp;
    ASSERT_TRUE(Parse(made, 0, &gen_rsp));
    ASSERT_TRUE(Parse(made, 1, &imp_rsp));
    ASSERT_EQ(KM_ERROR_OK, gen_rsp.error);
    ASSERT_EQ(KM_ERROR_OK, imp_rsp.error);

    testing_support::WireWriter exports;
    for (const MessageBlob* blob : {&gen_rsp.key_blob, &imp_rsp.key_blob}) {
        ExportKeyRequest req;
        req.key_format = KM_KEY_FORMAT_X509;
        req.key_blob.Set(blob->data, blob->size);
        AddFrame(exports, EXPORT_KEY, 0, 1 << 16, Serialize(req));
    }
    // The second process shares only the state directory and the blobs with the first, so whatever
    // opens the blobs must have outlived that process.
    Outcome exported = RunKmctl({"--state", state.path()}, exports);
    ASSERT_EQ(0, exported.status) << exported.err;
    ExportKeyResponse ec_rsp, rsa_rsp;
    ASSERT_TRUE(Parse(exported, 0, &ec_rsp));
    ASSERT_TRUE(Parse(exported, 1, &rsa_rsp));
    ASSERT_EQ(KM_ERROR_OK, ec_rsp.error);
    ASSERT_EQ(KM_ERROR_OK, rsa_rsp.error);

    // d2i_PUBKEY advances the pointer it is given, so it works on a copy and key_data.data stays
    // put.
    const unsigned char* p = ec_rsp.key_data.data;
    asym_test::EVP_PKEY_Ptr ec(d2i_PUBKEY(nullptr, &p, static_cast<long>(ec_rsp.key_data.size)));
    ASSERT_NE(nullptr, ec);
    // The generated key has no known value to compare with, so its curve is checked: size 256 must
    // give P-256, which OpenSSL names prime256v1.
    char group[64] = {};
    ASSERT_EQ(1, EVP_PKEY_get_group_name(ec.get(), group, sizeof(group), nullptr));
    EXPECT_STREQ("prime256v1", group);

    asym_test::EVP_PKEY_Ptr rsa = asym_test::PemToPkey(asym_test::kRsa1024Pem);
    // With a null output i2d_PUBKEY only returns the length; the second call writes the DER and
    // moves out past its end.
    asym_test::Bytes expected(i2d_PUBKEY(rsa.get(), nullptr));
    unsigned char* out = expected.data();
    i2d_PUBKEY(rsa.get(), &out);
    EXPECT_EQ(expected, asym_test::Bytes(rsa_rsp.key_data.data,
                                         rsa_rsp.key_data.data + rsa_rsp.key_data.size));
}

}  // namespace
