// Key construction and the operation factory's selection rules: which
// padding and digest a begin request gets, with which error and log line.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <keymaster/authorization_set.h>
#include <keymaster/key.h>
#include <keymaster/operation.h>

#include "host_platform.h"

namespace keymaster {
namespace {

// Collects the host's log lines for as long as the object lives. There is a single print sink and
// the destructor sets it to null instead of restoring an earlier one, so two captures must not
// overlap.
class PrintCapture {
  public:
    PrintCapture() {
        // The callback holds `this`, so the object must stay where it was built while the sink is
        // set.
        gfhost::SetPrintSink([this](const std::string& line) { lines_.push_back(line); });
    }
    // Runs before lines_ is destroyed, so no later print can reach a vector that is gone.
    ~PrintCapture() { gfhost::SetPrintSink(nullptr); }
    // Messages (the text after "<file>, Line <n>: ") in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string& l : lines_) {
            size_t pos = l.find(": ");
            out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
        }
        return out;
    }

  private:
    std::vector<std::string> lines_;
};

// The smallest concrete Key. The tests need only its authorizations, so export refuses every
// format and leaves the output arguments alone.
class TestKey : public Key {
  public:
    TestKey(const AuthorizationSet& hw, const AuthorizationSet& sw, keymaster_error_t* error)
        : Key(hw, sw, error) {}
    keymaster_error_t ExportKeyMaterial(keymaster_key_format_t, uint8_t**,
                                        size_t*) const override {
        return KM_ERROR_UNSUPPORTED_KEY_FORMAT;
    }
};

// A factory with the RSA encryption lists, or the AES lists, for any kind.
class TestFactory : public OperationFactory {
  public:
    // The pair is a constructor argument, so one class can stand for each combination in the
    // tables. Any algorithm other than AES gets the RSA lists; the EC rows of the digest table
    // depend on that.
    TestFactory(keymaster_algorithm_t algorithm, keymaster_purpose_t purpose)
        : kind_{algorithm, purpose} {}
    AlgorithmPurpose kind() const override { return kind_; }
    // Padding and digest selection is tested without starting an operation, so this returns an
    // error and leaves the output pointer unset.
    keymaster_error_t CreateOperation(const Key&, const AuthorizationSet&,
                                      std::unique_ptr<Operation>*) const override {
        return KM_ERROR_UNKNOWN_ERROR;
    }
    // The arrays are static because the caller receives a bare pointer that must stay valid after
    // the return. Each count is written by hand and has to match the length of its array.
    const keymaster_padding_t* SupportedPaddingModes(size_t* count) const override {
        static const keymaster_padding_t kRsa[] = {KM_PAD_NONE, KM_PAD_RSA_OAEP,
                                                   KM_PAD_RSA_PKCS1_1_5_ENCRYPT};
        static const keymaster_padding_t kAes[] = {KM_PAD_NONE, KM_PAD_PKCS7};
        if (kind_.algorithm == KM_ALGORITHM_AES) {
            *count = 2;
            return kAes;
        }
        *count = 3;
        return kRsa;
    }
    const keymaster_block_mode_t* SupportedBlockModes(size_t* count) const override {
        static const keymaster_block_mode_t kAes[] = {KM_MODE_ECB, KM_MODE_CBC, KM_MODE_CTR,
                                                      KM_MODE_GCM};
        // Only AES has block modes here. Other algorithms use the base class default, which is
        // null with a count of 0, as the BareFactory checks show.
        if (kind_.algorithm != KM_ALGORITHM_AES) return OperationFactory::SupportedBlockModes(count);
        *count = 4;
        return kAes;
    }
    const keymaster_digest_t* SupportedDigests(size_t* count) const override {
        static const keymaster_digest_t kRsa[] = {KM_DIGEST_NONE,       KM_DIGEST_MD5,
                                                  KM_DIGEST_SHA1,       KM_DIGEST_SHA_2_224,
                                                  KM_DIGEST_SHA_2_256,  KM_DIGEST_SHA_2_384,
                                                  KM_DIGEST_SHA_2_512};
        // AES takes the empty default, so for it even KM_DIGEST_NONE is unsupported.
        if (kind_.algorithm == KM_ALGORITHM_AES) return OperationFactory::SupportedDigests(count);
        *count = 7;
        return kRsa;
    }

  private:
    AlgorithmPurpose kind_;
};

// A factory that keeps every list at its empty default.
class BareFactory : public OperationFactory {
  public:
    // The kind is needed only to make the class concrete; the tests of this factory look at its
    // lists.
    AlgorithmPurpose kind() const override { return {KM_ALGORITHM_HMAC, KM_PURPOSE_SIGN}; }
    keymaster_error_t CreateOperation(const Key&, const AuthorizationSet&,
                                      std::unique_ptr<Operation>*) const override {
        return KM_ERROR_UNKNOWN_ERROR;
    }
};

// Both lists carry a padding tag with different values, and both must survive: entry 1 is the
// hardware one and entry 3 the software one. Nothing is merged or sorted.
TEST(KeyTest, AuthorizationsAreHardwareListThenSoftwareList) {
    AuthorizationSet hw, sw;
    hw.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    hw.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_OAEP);
    const uint8_t app[] = {'a', 'p', 'p'};
    sw.push_back_blob(KM_TAG_APPLICATION_ID, app, sizeof(app));
    sw.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);

    keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
    TestKey key(hw, sw, &error);
    ASSERT_EQ(KM_ERROR_OK, error);
    const AuthorizationSet& auths = key.authorizations();
    ASSERT_EQ(4u, auths.size());
    EXPECT_EQ(KM_TAG_ALGORITHM, auths[0].tag);
    EXPECT_EQ(KM_PAD_RSA_OAEP, auths[1].enumerated);
    EXPECT_EQ(KM_TAG_APPLICATION_ID, auths[2].tag);
    ASSERT_EQ(sizeof(app), auths[2].blob.data_length);
    EXPECT_EQ(0, memcmp(app, auths[2].blob.data, sizeof(app)));
    EXPECT_EQ(KM_PAD_NONE, auths[3].enumerated);

    // The key owns its copy.
    hw.Clear();
    sw.Clear();
    EXPECT_EQ(4u, key.authorizations().size());
    // Compares the blob's bytes after the sources were cleared. A key that had copied only the
    // pointer would no longer own valid data here.
    EXPECT_EQ(0, memcmp(app, key.authorizations()[2].blob.data, sizeof(app)));

    // Two empty lists make a valid key with no authorizations, not an error.
    TestKey empty(AuthorizationSet(), AuthorizationSet(), &error);
    EXPECT_EQ(KM_ERROR_OK, error);
    EXPECT_TRUE(empty.authorizations().empty());
}

TEST(OperationFactoryTest, PublicKeyAlgorithmsAndOperations) {
    EXPECT_TRUE(is_public_key_algorithm(KM_ALGORITHM_RSA));
    EXPECT_TRUE(is_public_key_algorithm(KM_ALGORITHM_EC));
    EXPECT_FALSE(is_public_key_algorithm(KM_ALGORITHM_AES));
    EXPECT_FALSE(is_public_key_algorithm(KM_ALGORITHM_HMAC));

    // An operation counts as public only if the algorithm is a public-key one and the purpose is
    // encrypt or verify. AES encrypt and HMAC verify have such a purpose but a symmetric
    // algorithm, so they are false.
    struct Case {
        keymaster_algorithm_t algorithm;
        keymaster_purpose_t purpose;
        bool public_op;
    };
    const Case cases[] = {
        {KM_ALGORITHM_RSA, KM_PURPOSE_ENCRYPT, true},  {KM_ALGORITHM_RSA, KM_PURPOSE_VERIFY, true},
        {KM_ALGORITHM_RSA, KM_PURPOSE_DECRYPT, false}, {KM_ALGORITHM_RSA, KM_PURPOSE_SIGN, false},
        {KM_ALGORITHM_EC, KM_PURPOSE_VERIFY, true},    {KM_ALGORITHM_EC, KM_PURPOSE_SIGN, false},
        {KM_ALGORITHM_AES, KM_PURPOSE_ENCRYPT, false}, {KM_ALGORITHM_HMAC, KM_PURPOSE_VERIFY, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.public_op, TestFactory(c.algorithm, c.purpose).is_public_key_operation())
            << c.algorithm << "/" << c.purpose;
    }
}

TEST(OperationFactoryDeathTest, UnknownAlgorithmOrPurposeIsAnInvariantFailure) {
    // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run.
    // The empty pattern accepts any output.
    EXPECT_DEATH(is_public_key_algorithm(static_cast<keymaster_algorithm_t>(2)), "");
    // RSA keeps the algorithm valid, so the check gets as far as the purpose and fails there.
    TestFactory odd_purpose(KM_ALGORITHM_RSA, static_cast<keymaster_purpose_t>(7));
    EXPECT_DEATH(odd_purpose.is_public_key_operation(), "");
}

TEST(OperationFactoryTest, SupportQueriesSearchTheFactoryLists) {
    TestFactory aes(KM_ALGORITHM_AES, KM_PURPOSE_ENCRYPT);
    EXPECT_TRUE(aes.IsSupportedPadding(KM_PAD_PKCS7));
    EXPECT_FALSE(aes.IsSupportedPadding(KM_PAD_RSA_OAEP));
    EXPECT_TRUE(aes.IsSupportedBlockMode(KM_MODE_GCM));
    EXPECT_FALSE(aes.IsSupportedBlockMode(static_cast<keymaster_block_mode_t>(4)));
    // KM_DIGEST_NONE gets no special treatment: it has to be in the list like any other digest,
    // and the AES list is empty.
    EXPECT_FALSE(aes.IsSupportedDigest(KM_DIGEST_NONE));

    BareFactory bare;
    // Starts from a value that no list here has, so a zero afterwards must have been written by
    // the call. It is reset before each query for the same reason.
    size_t count = 99;
    EXPECT_EQ(nullptr, bare.SupportedPaddingModes(&count));
    EXPECT_EQ(0u, count);
    count = 99;
    EXPECT_EQ(nullptr, bare.SupportedBlockModes(&count));
    EXPECT_EQ(0u, count);
    count = 99;
    EXPECT_EQ(nullptr, bare.SupportedDigests(&count));
    EXPECT_EQ(0u, count);
    EXPECT_FALSE(bare.IsSupportedPadding(KM_PAD_NONE));
    EXPECT_FALSE(bare.IsSupportedBlockMode(KM_MODE_ECB));
    EXPECT_FALSE(bare.IsSupportedDigest(KM_DIGEST_NONE));
}

// One begin request against one key, for padding or digest selection.
struct SelectionCase {
    const char* name;
    keymaster_algorithm_t algorithm;
    keymaster_purpose_t purpose;
    // These go into the key's hardware list; RunSelection leaves the software list empty.
    std::vector<keymaster_key_param_t> key_auths;
    std::vector<keymaster_key_param_t> begin;
    keymaster_error_t expected_error;
    uint32_t expected_value;  // when expected_error is OK
    const char* expected_log;  // nullptr: nothing logged
};

// Keeps order and duplicates, which the row with the same padding twice relies on. It uses EXPECT
// because a fatal ASSERT cannot be used in a function that returns a value.
AuthorizationSet MakeSet(const std::vector<keymaster_key_param_t>& params) {
    AuthorizationSet set;
    for (const keymaster_key_param_t& p : params) EXPECT_TRUE(set.push_back(p));
    return set;
}

// Runs one row through ResolveDigest or ResolvePadding and checks the return value, error, output
// and log together. The trace adds the row's name to each failure, since all rows share these
// lines.
void RunSelection(const SelectionCase& c, bool digest) {
    SCOPED_TRACE(c.name);
    TestFactory factory(c.algorithm, c.purpose);
    keymaster_error_t key_error = KM_ERROR_UNKNOWN_ERROR;
    TestKey key(MakeSet(c.key_auths), AuthorizationSet(), &key_error);
    // A failed ASSERT leaves only this function, so the remaining rows of the table still run.
    ASSERT_EQ(KM_ERROR_OK, key_error);
    AuthorizationSet begin = MakeSet(c.begin);

    // Starts after the key and the begin set are built, so only messages from the selection call
    // itself are recorded.
    PrintCapture capture;
    // Starts as an error, so a successful call has to write KM_ERROR_OK itself.
    keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
    bool ok;
    // 0xDEAD marks an output that was not written. On failure the resolver must leave its argument
    // untouched, so the marker is expected back.
    uint32_t value = 0xDEAD;
    if (digest) {
        keymaster_digest_t d = static_cast<keymaster_digest_t>(0xDEAD);
        ok = factory.ResolveDigest(begin, key, &d, &error);
        value = d;
    } else {
        keymaster_padding_t p = static_cast<keymaster_padding_t>(0xDEAD);
        ok = factory.ResolvePadding(begin, key, &p, &error);
        value = p;
    }
    EXPECT_EQ(c.expected_error, error);
    // The return value and the error code must agree: true with KM_ERROR_OK, false with anything
    // else.
    EXPECT_EQ(c.expected_error == KM_ERROR_OK, ok);
    EXPECT_EQ(ok ? c.expected_value : 0xDEAD, value);
    std::vector<std::string> messages = capture.messages();
    if (c.expected_log == nullptr) {
        EXPECT_TRUE(messages.empty());
    } else {
        // Exactly one message per failure. This has to be fatal, because the next line reads
        // messages[0].
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(c.expected_log, messages[0]);
    }
}

// These take plain numbers, so a row can give a padding and a digest the same value, or use a
// value that the factory does not list. The "Old" forms put the value under a different tag, which
// counts on a key but not in a begin request.
keymaster_key_param_t Pad(uint32_t v) { return keymaster_param_enum(KM_TAG_PADDING, v); }
keymaster_key_param_t PadOld(uint32_t v) { return keymaster_param_enum(KM_TAG_PADDING_OLD, v); }
keymaster_key_param_t Dig(uint32_t v) { return keymaster_param_enum(KM_TAG_DIGEST, v); }
keymaster_key_param_t DigOld(uint32_t v) { return keymaster_param_enum(KM_TAG_DIGEST_OLD, v); }

// The rows fix the order of the checks. First the request must carry exactly one padding, then the
// factory must list it, and last the key must authorize it unless the operation is a public-key
// one. So RSA encrypt with 64 and a key without paddings reports "not supported", while AES
// encrypt with 64 and a key that has only 1 passes the first two checks and fails on
// authorization.
TEST(OperationFactoryTest, ResolvePadding) {
    const SelectionCase cases[] = {
        {"one authorized padding", KM_ALGORITHM_RSA, KM_PURPOSE_DECRYPT, {Pad(2), Pad(4)},
         {Pad(4)}, KM_ERROR_OK, 4, nullptr},
        {"no padding in begin", KM_ALGORITHM_RSA, KM_PURPOSE_DECRYPT, {Pad(2)}, {},
         KM_ERROR_UNSUPPORTED_PADDING_MODE, 0, "0 padding modes specified in begin params"},
        {"two paddings, both supported and authorized", KM_ALGORITHM_RSA, KM_PURPOSE_DECRYPT,
         {Pad(2), Pad(4)}, {Pad(2), Pad(4)}, KM_ERROR_UNSUPPORTED_PADDING_MODE, 0,
         "2 padding modes specified in begin params"},
        {"same padding twice", KM_ALGORITHM_RSA, KM_PURPOSE_ENCRYPT, {}, {Pad(2), Pad(2)},
         KM_ERROR_UNSUPPORTED_PADDING_MODE, 0, "2 padding modes specified in begin params"},
        {"old tag in begin does not count", KM_ALGORITHM_AES, KM_PURPOSE_ENCRYPT, {Pad(64)},
         {PadOld(64)}, KM_ERROR_UNSUPPORTED_PADDING_MODE, 0,
         "0 padding modes specified in begin params"},
        {"padding outside the factory's list, even if the key has it", KM_ALGORITHM_AES,
         KM_PURPOSE_ENCRYPT, {Pad(2)}, {Pad(2)}, KM_ERROR_UNSUPPORTED_PADDING_MODE, 0,
         "Padding mode 2 not supported"},
        {"unsupported beats unauthorized on a public-key operation", KM_ALGORITHM_RSA,
         KM_PURPOSE_ENCRYPT, {}, {Pad(64)}, KM_ERROR_UNSUPPORTED_PADDING_MODE, 0,
         "Padding mode 64 not supported"},
        {"decrypt key authorized for OAEP only, begun with PKCS#1", KM_ALGORITHM_RSA,
         KM_PURPOSE_DECRYPT, {Pad(2)}, {Pad(4)}, KM_ERROR_INCOMPATIBLE_PADDING_MODE, 0,
         "Padding mode 4 was specified, but not authorized by key"},
        {"the same on the encrypt side needs no authorization", KM_ALGORITHM_RSA,
         KM_PURPOSE_ENCRYPT, {Pad(2)}, {Pad(4)}, KM_ERROR_OK, 4, nullptr},
        {"key with the old single-valued tag", KM_ALGORITHM_AES, KM_PURPOSE_DECRYPT,
         {PadOld(64)}, {Pad(64)}, KM_ERROR_OK, 64, nullptr},
        {"symmetric operations always need the key's authorization", KM_ALGORITHM_AES,
         KM_PURPOSE_ENCRYPT, {Pad(1)}, {Pad(64)}, KM_ERROR_INCOMPATIBLE_PADDING_MODE, 0,
         "Padding mode 64 was specified, but not authorized by key"},
        {"a digest on the key does not authorize a padding of the same value",
         KM_ALGORITHM_RSA, KM_PURPOSE_DECRYPT, {Dig(2)}, {Pad(2)},
         KM_ERROR_INCOMPATIBLE_PADDING_MODE, 0,
         "Padding mode 2 was specified, but not authorized by key"},
    };
    for (const SelectionCase& c : cases) RunSelection(c, false);
}

// The same order of checks as for padding, with digest errors and messages. Value 9 fails although
// the key lists it, because the factory is asked first. Value 0 is a real choice here, so the
// output marker is needed to tell it from an output that was never written.
TEST(OperationFactoryTest, ResolveDigest) {
    const SelectionCase cases[] = {
        {"one authorized digest", KM_ALGORITHM_RSA, KM_PURPOSE_SIGN, {Dig(4)}, {Dig(4)},
         KM_ERROR_OK, 4, nullptr},
        {"digest NONE is a value like any other", KM_ALGORITHM_RSA, KM_PURPOSE_SIGN, {Dig(0)},
         {Dig(0)}, KM_ERROR_OK, 0, nullptr},
        {"no digest in begin", KM_ALGORITHM_RSA, KM_PURPOSE_SIGN, {Dig(4)}, {},
         KM_ERROR_UNSUPPORTED_DIGEST, 0, "0 digests specified in begin params"},
        {"two digests", KM_ALGORITHM_RSA, KM_PURPOSE_VERIFY, {}, {Dig(4), Dig(6)},
         KM_ERROR_UNSUPPORTED_DIGEST, 0, "2 digests specified in begin params"},
        {"old tag in begin does not count", KM_ALGORITHM_RSA, KM_PURPOSE_SIGN, {Dig(4)},
         {DigOld(4)}, KM_ERROR_UNSUPPORTED_DIGEST, 0, "0 digests specified in begin params"},
        {"digest outside the factory's list", KM_ALGORITHM_RSA, KM_PURPOSE_SIGN, {Dig(9)},
         {Dig(9)}, KM_ERROR_UNSUPPORTED_DIGEST, 0, "Digest 9 not supported"},
        {"sign key without that digest", KM_ALGORITHM_RSA, KM_PURPOSE_SIGN, {Dig(2)}, {Dig(4)},
         KM_ERROR_INCOMPATIBLE_DIGEST, 0, "Digest 4 was specified, but not authorized by key"},
        {"verify needs no authorization", KM_ALGORITHM_EC, KM_PURPOSE_VERIFY, {Dig(2)},
         {Dig(4)}, KM_ERROR_OK, 4, nullptr},
        {"key with the old single-valued tag", KM_ALGORITHM_EC, KM_PURPOSE_SIGN, {DigOld(5)},
         {Dig(5)}, KM_ERROR_OK, 5, nullptr},
        {"a padding on the key does not authorize a digest of the same value",
         KM_ALGORITHM_RSA, KM_PURPOSE_DECRYPT, {Pad(2)}, {Dig(2)}, KM_ERROR_INCOMPATIBLE_DIGEST, 0,
         "Digest 2 was specified, but not authorized by key"},
    };
    for (const SelectionCase& c : cases) RunSelection(c, true);
}

// The software-enforced half of the key counts as much as the hardware half.
TEST(OperationFactoryTest, AuthorizationMayComeFromEitherList) {
    // Decrypt is a private-key operation, so the key's authorization is really consulted; with
    // encrypt the test would pass without it.
    TestFactory factory(KM_ALGORITHM_RSA, KM_PURPOSE_DECRYPT);
    AuthorizationSet hw, sw, begin;
    hw.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_OAEP);
    // The requested padding is only in the software list, behind a different one from the hardware
    // list. The search must therefore go past the first padding entry and reach the second list.
    sw.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_ENCRYPT);
    keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
    TestKey key(hw, sw, &error);
    ASSERT_EQ(KM_ERROR_OK, error);
    begin.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_ENCRYPT);
    // Starts with a value other than the expected one, so the final check shows that the resolver
    // wrote it.
    keymaster_padding_t padding = KM_PAD_NONE;
    EXPECT_TRUE(factory.ResolvePadding(begin, key, &padding, &error));
    EXPECT_EQ(KM_ERROR_OK, error);
    EXPECT_EQ(KM_PAD_RSA_PKCS1_1_5_ENCRYPT, padding);
}

}  // namespace
}  // namespace keymaster
