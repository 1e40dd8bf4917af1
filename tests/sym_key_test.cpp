// Symmetric keys and their factories: size and parameter rules, raw import,
// generation and loading.
#include <gtest/gtest.h>

#include <string.h>

#include <openssl/crypto.h>

#include "aes_key.h"
#include "aes_operation.h"
#include "hmac_key.h"
#include "hmac_operation.h"
#include "support/sym_fixture.h"

using namespace keymaster;
using sym_test::FakeContext;
using sym_test::LogCapture;

namespace {

// Checks what the AES and HMAC key factories accept when they generate, import and load keys, and
// what a loaded key then holds. Small helpers turn a short list of tag entries into a description
// and call the factory, so the rule tests are tables of description, expected error and sometimes
// a log message. The fixture's fake context records the origin of the last key and can be told to
// fail when random bytes are wanted. Later tests cover ownership of the key bytes, the refusal to
// export, and the formats and operation factories that each key factory names.
struct Param {
    enum Kind { kEnum, kInt, kBool } kind;
    keymaster_tag_t tag;
    uint32_t value;
};

// Entries are added in the order given and repeats are passed on, which the table with two digests
// needs. For a boolean entry the value is ignored, as the presence of the tag is what counts.
AuthorizationSet Set(std::initializer_list<Param> params) {
    AuthorizationSet set;
    for (const Param& p : params) {
        switch (p.kind) {
        case Param::kEnum: set.push_back_enum(p.tag, p.value); break;
        case Param::kInt: set.push_back_int(p.tag, p.value); break;
        case Param::kBool: set.push_back_bool(p.tag); break;
        }
    }
    return set;
}
// The two shorthands differ only in kind, which decides the call Set makes. A tag given through
// the wrong one would be stored as another type.
Param E(keymaster_tag_t t, uint32_t v) { return {Param::kEnum, t, v}; }
Param I(keymaster_tag_t t, uint32_t v) { return {Param::kInt, t, v}; }

// Drops the second output list, so tests that use this helper can judge only the first. The test
// for null outputs calls GenerateKey directly for that reason.
keymaster_error_t Generate(const SymmetricKeyFactory& factory, const AuthorizationSet& desc,
                           KeyMaterialBlob* blob, AuthorizationSet* hw) {
    AuthorizationSet sw;
    return factory.GenerateKey(desc, blob, hw, &sw);
}

// Only the number of bytes matters to the import rules, so the key is random. A caller that does
// not care about the resulting list leaves hw null and a local one takes its place; the imported
// blob is dropped in either case.
keymaster_error_t Import(const SymmetricKeyFactory& factory, const AuthorizationSet& desc,
                         size_t bytes, AuthorizationSet* hw = nullptr,
                         keymaster_key_format_t format = KM_KEY_FORMAT_RAW) {
    std::vector<uint8_t> key = sym_test::RandomBytes(bytes);
    KeyMaterialBlob material(key.data(), key.size());
    KeyMaterialBlob blob;
    AuthorizationSet local_hw, sw;
    return factory.ImportKey(desc, format, material, &blob, hw ? hw : &local_hw, &sw);
}

// Both factories are given the address of the same context, so it is declared first and outlives
// them. A new fixture for each test means that a failure set on the context does not reach the
// next test.
class SymmetricKeyTest : public ::testing::Test {
  protected:
    FakeContext context_;
    AesKeyFactory aes_{&context_};
    HmacKeyFactory hmac_{&context_};
};

TEST_F(SymmetricKeyTest, AesGenerationRules) {
    struct Case {
        const char* name;
        AuthorizationSet desc;
        keymaster_error_t expected;
    };
    // AES sizes are 128, 192 and 256 bits; 160 is a whole number of bytes and still refused. The
    // GCM minimum must lie from 96 to 128 in steps of 8: 88 is one step below, 136 one above, and
    // 100 is in range but not a whole number of bytes. A missing minimum is an error as soon as
    // GCM is among the modes, also beside CBC.
    const Case cases[] = {
        {"128", Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_BLOCK_MODE, KM_MODE_CBC)}), KM_ERROR_OK},
        {"192", Set({I(KM_TAG_KEY_SIZE, 192)}), KM_ERROR_OK},
        {"256", Set({I(KM_TAG_KEY_SIZE, 256)}), KM_ERROR_OK},
        {"no size", Set({E(KM_TAG_BLOCK_MODE, KM_MODE_CBC)}), KM_ERROR_UNSUPPORTED_KEY_SIZE},
        {"64", Set({I(KM_TAG_KEY_SIZE, 64)}), KM_ERROR_UNSUPPORTED_KEY_SIZE},
        {"160", Set({I(KM_TAG_KEY_SIZE, 160)}), KM_ERROR_UNSUPPORTED_KEY_SIZE},
        {"gcm min 96",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_BLOCK_MODE, KM_MODE_GCM),
              I(KM_TAG_MIN_MAC_LENGTH, 96)}),
         KM_ERROR_OK},
        {"gcm min 128",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_BLOCK_MODE, KM_MODE_GCM),
              I(KM_TAG_MIN_MAC_LENGTH, 128)}),
         KM_ERROR_OK},
        {"gcm without min",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_BLOCK_MODE, KM_MODE_GCM)}),
         KM_ERROR_MISSING_MIN_MAC_LENGTH},
        {"cbc and gcm without min",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_BLOCK_MODE, KM_MODE_CBC),
              E(KM_TAG_BLOCK_MODE, KM_MODE_GCM)}),
         KM_ERROR_MISSING_MIN_MAC_LENGTH},
        {"gcm min 88",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_BLOCK_MODE, KM_MODE_GCM),
              I(KM_TAG_MIN_MAC_LENGTH, 88)}),
         KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
        {"gcm min 136",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_BLOCK_MODE, KM_MODE_GCM),
              I(KM_TAG_MIN_MAC_LENGTH, 136)}),
         KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
        {"gcm min 100",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_BLOCK_MODE, KM_MODE_GCM),
              I(KM_TAG_MIN_MAC_LENGTH, 100)}),
         KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyMaterialBlob blob;
        AuthorizationSet hw;
        ASSERT_EQ(c.expected, Generate(aes_, c.desc, &blob, &hw));
        // The size and origin checks below need a key, so cases that expect an error end here.
        if (c.expected != KM_ERROR_OK) continue;
        uint32_t bits;
        ASSERT_TRUE(c.desc.GetTagValueInt(KM_TAG_KEY_SIZE, &bits));
        // The description counts bits and the blob bytes, so 192 must give 24.
        EXPECT_EQ(bits / 8, blob.size());
        EXPECT_EQ(KM_ORIGIN_GENERATED, context_.last_origin);
    }
}

// 128 would be a good minimum for GCM, so the error is about the tag being there at all, which is
// why it differs from the errors for bad values. The log must name the reason.
TEST_F(SymmetricKeyTest, MinMacLengthOnNonGcmAesKeyIsRefusedWithWarning) {
    LogCapture log;
    KeyMaterialBlob blob;
    AuthorizationSet hw;
    EXPECT_EQ(KM_ERROR_INVALID_TAG,
              Generate(aes_,
                       Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_BLOCK_MODE, KM_MODE_CBC),
                            I(KM_TAG_MIN_MAC_LENGTH, 128)}),
                       &blob, &hw));
    EXPECT_TRUE(log.Has("KM_TAG_MIN_MAC_LENGTH found for non AES-GCM key"));
}

// The same description is used twice, so equal bytes would mean that the key depends on the
// description and not on fresh random data. The mode and padding must turn up in the resulting
// list, which shows that tags not needed for generation are kept.
TEST_F(SymmetricKeyTest, GeneratedKeysAreRandomAndDescriptionPassesThrough) {
    AuthorizationSet desc = Set({I(KM_TAG_KEY_SIZE, 256), E(KM_TAG_BLOCK_MODE, KM_MODE_CTR),
                                 E(KM_TAG_PADDING, KM_PAD_NONE)});
    KeyMaterialBlob a, b;
    AuthorizationSet hw_a, hw_b;
    ASSERT_EQ(KM_ERROR_OK, Generate(aes_, desc, &a, &hw_a));
    ASSERT_EQ(KM_ERROR_OK, Generate(aes_, desc, &b, &hw_b));
    // Has to stop the test on a wrong size, because the comparison that follows reads 32 bytes.
    ASSERT_EQ(32u, a.size());
    EXPECT_NE(0, memcmp(a.data(), b.data(), 32));
    EXPECT_TRUE(hw_a.Contains(KM_TAG_BLOCK_MODE, KM_MODE_CTR));
    EXPECT_TRUE(hw_a.Contains(KM_TAG_PADDING, KM_PAD_NONE));
}

TEST_F(SymmetricKeyTest, HmacGenerationRules) {
    struct Case {
        const char* name;
        AuthorizationSet desc;
        keymaster_error_t expected;
        const char* log;
    };
    // Key sizes run from 8 to 2048 bits in whole bytes, so 2056, 0 and 12 fail. The minimum MAC
    // length runs from 64 bits to the digest size in steps of 8: SHA-256 allows 256 but not 264,
    // SHA-1 stops at 160 and so refuses 168, and 100 is not whole bytes. Exactly one digest is
    // required and NONE does not count as one, while MD5 is accepted at this stage.
    const Case cases[] = {
        {"2048 bits",
         Set({I(KM_TAG_KEY_SIZE, 2048), E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256),
              I(KM_TAG_MIN_MAC_LENGTH, 128)}),
         KM_ERROR_OK, nullptr},
        {"8 bits",
         Set({I(KM_TAG_KEY_SIZE, 8), E(KM_TAG_DIGEST, KM_DIGEST_SHA1),
              I(KM_TAG_MIN_MAC_LENGTH, 64)}),
         KM_ERROR_OK, nullptr},
        {"2056 bits",
         Set({I(KM_TAG_KEY_SIZE, 2056), E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256),
              I(KM_TAG_MIN_MAC_LENGTH, 128)}),
         KM_ERROR_UNSUPPORTED_KEY_SIZE, nullptr},
        {"0 bits",
         Set({I(KM_TAG_KEY_SIZE, 0), E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256),
              I(KM_TAG_MIN_MAC_LENGTH, 128)}),
         KM_ERROR_UNSUPPORTED_KEY_SIZE, nullptr},
        {"12 bits",
         Set({I(KM_TAG_KEY_SIZE, 12), E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256),
              I(KM_TAG_MIN_MAC_LENGTH, 128)}),
         KM_ERROR_UNSUPPORTED_KEY_SIZE, nullptr},
        {"no min mac length",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256)}),
         KM_ERROR_MISSING_MIN_MAC_LENGTH, nullptr},
        {"no digest", Set({I(KM_TAG_KEY_SIZE, 128), I(KM_TAG_MIN_MAC_LENGTH, 128)}),
         KM_ERROR_UNSUPPORTED_DIGEST, "0 digests specified for HMAC key"},
        {"two digests",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_DIGEST, KM_DIGEST_SHA1),
              E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256), I(KM_TAG_MIN_MAC_LENGTH, 128)}),
         KM_ERROR_UNSUPPORTED_DIGEST, "2 digests specified for HMAC key"},
        {"digest none",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_DIGEST, KM_DIGEST_NONE),
              I(KM_TAG_MIN_MAC_LENGTH, 128)}),
         KM_ERROR_UNSUPPORTED_DIGEST, nullptr},
        {"sha256 min 256",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256),
              I(KM_TAG_MIN_MAC_LENGTH, 256)}),
         KM_ERROR_OK, nullptr},
        {"sha256 min 264",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256),
              I(KM_TAG_MIN_MAC_LENGTH, 264)}),
         KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH, nullptr},
        {"sha256 min 56",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256),
              I(KM_TAG_MIN_MAC_LENGTH, 56)}),
         KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH, nullptr},
        {"sha256 min 100",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256),
              I(KM_TAG_MIN_MAC_LENGTH, 100)}),
         KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH, nullptr},
        {"sha1 min 168",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_DIGEST, KM_DIGEST_SHA1),
              I(KM_TAG_MIN_MAC_LENGTH, 168)}),
         KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH, nullptr},
        {"md5 min 128",
         Set({I(KM_TAG_KEY_SIZE, 128), E(KM_TAG_DIGEST, KM_DIGEST_MD5),
              I(KM_TAG_MIN_MAC_LENGTH, 128)}),
         KM_ERROR_OK, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        KeyMaterialBlob blob;
        AuthorizationSet hw;
        EXPECT_EQ(c.expected, Generate(hmac_, c.desc, &blob, &hw));
        // Just the digest-count cases name a message; it carries the count found, 0 or 2, so the
        // text shows which way the rule was broken.
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Has(c.log));
        }
    }
}

TEST_F(SymmetricKeyTest, GenerationReportsRandomFailureAndMissingOutputs) {
    AuthorizationSet desc = Set({I(KM_TAG_KEY_SIZE, 128)});
    KeyMaterialBlob blob;
    AuthorizationSet hw, sw;
    // Each call leaves out a different output and is otherwise valid, so one missing pointer is
    // enough for the refusal. These calls come before the random failure is switched on, which
    // keeps the two causes apart.
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL, aes_.GenerateKey(desc, nullptr, &hw, &sw));
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL, aes_.GenerateKey(desc, &blob, nullptr, &sw));
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL, aes_.GenerateKey(desc, &blob, &hw, nullptr));

    LogCapture log;
    // The factory must hand back the context's own error unchanged. The description is valid and
    // the outputs are present, so nothing else can stop the call first.
    context_.random_error = KM_ERROR_UNKNOWN_ERROR;
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, aes_.GenerateKey(desc, &blob, &hw, &sw));
    EXPECT_TRUE(log.Has("Error generating 128 bit symmetric key"));
}

TEST_F(SymmetricKeyTest, RawImportRules) {
    struct Case {
        const char* name;
        // A reference to a fixture member, not a copy: the loop compares its address with that of
        // hmac_ to see which factory the case uses.
        const SymmetricKeyFactory& factory;
        AuthorizationSet desc;
        size_t bytes;
        keymaster_key_format_t format;
        keymaster_error_t expected;
        const char* log;
    };
    // The digest and minimum that an HMAC import needs. They are kept out of the table and added
    // in the loop, so the HMAC rows differ from each other in key length only.
    const AuthorizationSet hmac_desc =
        Set({E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256), I(KM_TAG_MIN_MAC_LENGTH, 128)});
    // A stated size is checked for support before it is compared with the data: 64 bits with 16
    // bytes is an unsupported size, while 256 bits with 16 bytes is a mismatch, 256 against 128.
    // Without a stated size the data decides, so 20 bytes count as 160 bits and fail for AES but
    // pass for HMAC. 257 bytes are 2056 bits, one byte over the HMAC limit.
    const Case cases[] = {
        {"aes 16 bytes, size from data", aes_, Set({}), 16, KM_KEY_FORMAT_RAW, KM_ERROR_OK,
         nullptr},
        {"aes 32 bytes, size 256", aes_, Set({I(KM_TAG_KEY_SIZE, 256)}), 32, KM_KEY_FORMAT_RAW,
         KM_ERROR_OK, nullptr},
        {"aes 16 bytes, size 256", aes_, Set({I(KM_TAG_KEY_SIZE, 256)}), 16, KM_KEY_FORMAT_RAW,
         KM_ERROR_INVALID_KEY_BLOB, "Expected 256-bit key data but got 128 bits"},
        {"aes 16 bytes, size 64", aes_, Set({I(KM_TAG_KEY_SIZE, 64)}), 16, KM_KEY_FORMAT_RAW,
         KM_ERROR_UNSUPPORTED_KEY_SIZE, nullptr},
        {"aes 20 bytes", aes_, Set({}), 20, KM_KEY_FORMAT_RAW, KM_ERROR_UNSUPPORTED_KEY_SIZE,
         nullptr},
        {"aes 0 bytes", aes_, Set({}), 0, KM_KEY_FORMAT_RAW, KM_ERROR_UNSUPPORTED_KEY_SIZE,
         nullptr},
        {"aes pkcs8", aes_, Set({}), 16, KM_KEY_FORMAT_PKCS8, KM_ERROR_UNSUPPORTED_KEY_FORMAT,
         nullptr},
        // The parameter rule runs before the size rule.
        {"aes gcm without min, bad size", aes_, Set({E(KM_TAG_BLOCK_MODE, KM_MODE_GCM)}), 20,
         KM_KEY_FORMAT_RAW, KM_ERROR_MISSING_MIN_MAC_LENGTH, nullptr},
        {"hmac 20 bytes", hmac_, Set({}), 20, KM_KEY_FORMAT_RAW, KM_ERROR_OK, nullptr},
        {"hmac 257 bytes", hmac_, Set({}), 257, KM_KEY_FORMAT_RAW, KM_ERROR_UNSUPPORTED_KEY_SIZE,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy because the table is const and the HMAC rows still have to be completed.
        AuthorizationSet desc(c.desc);
        if (&c.factory == &hmac_) desc.push_back(hmac_desc);
        LogCapture log;
        AuthorizationSet hw;
        EXPECT_EQ(c.expected, Import(c.factory, desc, c.bytes, &hw, c.format));
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Has(c.log));
        }
        if (c.expected != KM_ERROR_OK) continue;
        uint32_t bits = 0;
        EXPECT_TRUE(hw.GetTagValueInt(KM_TAG_KEY_SIZE, &bits));
        EXPECT_EQ(c.bytes * 8, bits);
        // The size tag must appear once, whether it was stated or worked out from the data. Adding
        // the derived size without first looking for a stated one would give two in the row that
        // states 256.
        EXPECT_EQ(1u, hw.GetTagCount(KM_TAG_KEY_SIZE));
        EXPECT_EQ(KM_ORIGIN_IMPORTED, context_.last_origin);
    }
}

// The 24 bytes are imported with no size stated, so the factory has to work out 192 bits and
// record it somewhere. This checks that it goes into the result and not into the caller's own set.
TEST_F(SymmetricKeyTest, ImportDoesNotChangeTheCallersDescription) {
    AuthorizationSet desc = Set({E(KM_TAG_BLOCK_MODE, KM_MODE_ECB)});
    ASSERT_EQ(KM_ERROR_OK, Import(aes_, desc, 24));
    EXPECT_FALSE(desc.contains(KM_TAG_KEY_SIZE));
}

TEST_F(SymmetricKeyTest, LoadRefusesKeysWithoutMinMacLength) {
    std::vector<uint8_t> bytes = sym_test::RandomBytes(16);
    KeyMaterialBlob material(bytes.data(), bytes.size());
    std::unique_ptr<Key> key;
    {
        LogCapture log;
        // Passed as the last list, with the one before it empty, so the GCM rule has to look there
        // as well. The next call splits the mode and the minimum over both lists and must succeed.
        AuthorizationSet gcm = Set({E(KM_TAG_BLOCK_MODE, KM_MODE_GCM)});
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB,
                  aes_.LoadKey(material, AuthorizationSet(), AuthorizationSet(), gcm, &key));
        EXPECT_TRUE(log.Has("AES-GCM key must have KM_TAG_MIN_MAC_LENGTH"));
    }
    // The minimum may sit in the other list.
    EXPECT_EQ(KM_ERROR_OK,
              aes_.LoadKey(material, AuthorizationSet(), Set({E(KM_TAG_BLOCK_MODE, KM_MODE_GCM)}),
                           Set({I(KM_TAG_MIN_MAC_LENGTH, 96)}), &key));
    // Without GCM among the modes a missing minimum is no fault, so the check depends on the mode
    // and not on the algorithm alone.
    EXPECT_EQ(KM_ERROR_OK, aes_.LoadKey(material, AuthorizationSet(),
                                        Set({E(KM_TAG_BLOCK_MODE, KM_MODE_CBC)}),
                                        AuthorizationSet(), &key));
    {
        LogCapture log;
        // HMAC needs the minimum whatever the digest, and the digest here is valid, so only the
        // missing tag can cause the refusal.
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB,
                  hmac_.LoadKey(material, AuthorizationSet(),
                                Set({E(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256)}), AuthorizationSet(),
                                &key));
        EXPECT_TRUE(log.Has("HMAC key must have KM_TAG_MIN_MAC_LENGTH"));
    }
    // The description is complete here, which leaves the null key pointer as the one thing to
    // refuse.
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL,
              hmac_.LoadKey(material, AuthorizationSet(), Set({I(KM_TAG_MIN_MAC_LENGTH, 64)}),
                            AuthorizationSet(), nullptr));
}

TEST_F(SymmetricKeyTest, LoadedKeyHoldsBothListsAndACopyOfTheBytes) {
    std::vector<uint8_t> bytes = sym_test::RandomBytes(24);
    std::unique_ptr<Key> key;
    {
        // The inner scope ends the life of the blob before the key is read, so a key that merely
        // pointed at the blob's memory would be left with a dangling pointer.
        KeyMaterialBlob material(bytes.data(), bytes.size());
        ASSERT_EQ(KM_ERROR_OK, aes_.LoadKey(material, AuthorizationSet(),
                                            Set({E(KM_TAG_BLOCK_MODE, KM_MODE_CBC)}),
                                            Set({E(KM_TAG_PADDING, KM_PAD_PKCS7)}), &key));
    }  // the material is gone; the key keeps its own copy
    const SymmetricKey& sk = static_cast<const SymmetricKey&>(*key);
    ASSERT_EQ(24u, sk.key_data_size());
    EXPECT_EQ(0, memcmp(bytes.data(), sk.key_data(), 24));
    // The two lists are joined with the third argument of LoadKey first and the fourth after it,
    // so the block mode is at index 0 and the padding at index 1.
    EXPECT_EQ(2u, key->authorizations().size());
    EXPECT_EQ(KM_TAG_BLOCK_MODE, key->authorizations()[0].tag);
    EXPECT_EQ(KM_TAG_PADDING, key->authorizations()[1].tag);

    uint8_t* copy = nullptr;
    size_t copy_size = 0;
    // The copy is a new array that belongs to the caller, who has to release it with delete[].
    ASSERT_EQ(KM_ERROR_OK, sk.CopyKeyMaterial(&copy, &copy_size));
    ASSERT_EQ(24u, copy_size);
    EXPECT_EQ(0, memcmp(bytes.data(), copy, 24));
    // Wipes the key bytes before the memory goes back to the heap. OPENSSL_cleanse is used since a
    // plain memset just before delete[] may be optimized away.
    OPENSSL_cleanse(copy, copy_size);
    delete[] copy;

    // No symmetric key leaves the system, whatever the format or pointers.
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_FORMAT,
              key->ExportKeyMaterial(KM_KEY_FORMAT_RAW, nullptr, nullptr));
    // A public-key format gets the same answer as the raw one, and the null outputs do not turn it
    // into a null-pointer error, so the format is refused first.
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_FORMAT,
              key->ExportKeyMaterial(KM_KEY_FORMAT_X509, nullptr, nullptr));
}

TEST_F(SymmetricKeyTest, FactoriesNameFormatsAndOperationFactories) {
    // The casts give both elements the same base pointer type, which the braced list needs in
    // order to be looped over.
    for (const SymmetricKeyFactory* f : {static_cast<const SymmetricKeyFactory*>(&aes_),
                                         static_cast<const SymmetricKeyFactory*>(&hmac_)}) {
        // Starts at a value that neither call may leave behind, so the checks for 1 and then 0
        // show that both calls really write the count. A null export list comes with a count of
        // zero.
        size_t count = 99;
        const keymaster_key_format_t* formats = f->SupportedImportFormats(&count);
        ASSERT_EQ(1u, count);
        EXPECT_EQ(KM_KEY_FORMAT_RAW, formats[0]);
        EXPECT_EQ(nullptr, f->SupportedExportFormats(&count));
        EXPECT_EQ(0u, count);
    }
    // Addresses are compared, so GetOperationFactory must return these shared objects and not
    // equal copies. Callers therefore do not own the result. For a purpose the algorithm does not
    // serve it returns null, which a caller has to test before creating an operation.
    EXPECT_EQ(&kAesEncryptionOperationFactory, aes_.GetOperationFactory(KM_PURPOSE_ENCRYPT));
    EXPECT_EQ(&kAesDecryptionOperationFactory, aes_.GetOperationFactory(KM_PURPOSE_DECRYPT));
    EXPECT_EQ(nullptr, aes_.GetOperationFactory(KM_PURPOSE_SIGN));
    EXPECT_EQ(nullptr, aes_.GetOperationFactory(KM_PURPOSE_VERIFY));
    EXPECT_EQ(&kHmacSignOperationFactory, hmac_.GetOperationFactory(KM_PURPOSE_SIGN));
    EXPECT_EQ(&kHmacVerifyOperationFactory, hmac_.GetOperationFactory(KM_PURPOSE_VERIFY));
    EXPECT_EQ(nullptr, hmac_.GetOperationFactory(KM_PURPOSE_ENCRYPT));
    EXPECT_EQ(nullptr, hmac_.GetOperationFactory(KM_PURPOSE_DECRYPT));

    // The algorithm and purpose a factory reports must agree with the lookup above, which returned
    // this same object for AES decryption.
    AlgorithmPurpose k = kAesDecryptionOperationFactory.kind();
    EXPECT_EQ(KM_ALGORITHM_AES, k.algorithm);
    EXPECT_EQ(KM_PURPOSE_DECRYPT, k.purpose);
    k = kHmacVerifyOperationFactory.kind();
    EXPECT_EQ(KM_ALGORITHM_HMAC, k.algorithm);
    EXPECT_EQ(KM_PURPOSE_VERIFY, k.purpose);

    size_t count = 0;
    const keymaster_digest_t* digests = kHmacSignOperationFactory.SupportedDigests(&count);
    // Comparing vectors checks order as well as content, so adding, dropping or moving an entry in
    // the list fails here. MD5 is absent, in line with HMAC operations refusing MD5 keys that the
    // key factory let through.
    EXPECT_EQ(std::vector<keymaster_digest_t>({KM_DIGEST_SHA1, KM_DIGEST_SHA_2_224,
                                               KM_DIGEST_SHA_2_256, KM_DIGEST_SHA_2_384,
                                               KM_DIGEST_SHA_2_512}),
              std::vector<keymaster_digest_t>(digests, digests + count));
    const keymaster_block_mode_t* modes = kAesEncryptionOperationFactory.SupportedBlockModes(&count);
    EXPECT_EQ(std::vector<keymaster_block_mode_t>({KM_MODE_ECB, KM_MODE_CBC, KM_MODE_CTR,
                                                   KM_MODE_GCM}),
              std::vector<keymaster_block_mode_t>(modes, modes + count));
    // The lists are checked on one purpose each, modes on encryption and padding on decryption;
    // count is overwritten by each call, so it must be used before the next one.
    const keymaster_padding_t* pads = kAesDecryptionOperationFactory.SupportedPaddingModes(&count);
    EXPECT_EQ(std::vector<keymaster_padding_t>({KM_PAD_NONE, KM_PAD_PKCS7}),
              std::vector<keymaster_padding_t>(pads, pads + count));
}

}  // namespace
