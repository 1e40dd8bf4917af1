// Key blobs over the host platform: layout and crypto checked with OpenSSL
// directly (tag, per-blob key, CTR decryption under the derived keys),
// tamper detection before decryption, the hidden list's binding, and device
// key derivation failures and changes.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <keymaster/authorization_set.h>
#include <keymaster/key_material_blob.h>
#include <keymaster/keymaster_defs.h>

#include "host_platform.h"
#include "orvik_keymaster_hwkey.h"
#include "orvik_keymaster_utils.h"
#include "support/boot_block.h"
#include "support/files.h"

namespace {

using boot_block::Bytes;
using namespace keymaster;

// The buffer is exactly SerializedSize() bytes and its end is passed as the limit, so the result
// can be compared byte for byte with a slice of a blob.
Bytes Serialized(const AuthorizationSet& set) {
    Bytes out(set.SerializedSize());
    set.Serialize(out.data(), out.data() + out.size());
    return out;
}

Bytes Of(const KeyMaterialBlob& b) { return Bytes(b.data(), b.data() + b.size()); }

class KeyBlobs : public ::testing::Test {
  protected:
    void SetUp() override {
        // Faults are set through the host platform and outlive a test object, so they are cleared
        // before anything is configured and again in TearDown.
        gfhost::ClearFaults();
        UseGvb(kBootStateRed);
        hw_.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
        hw_.push_back_int(KM_TAG_KEY_SIZE, 128);
        hw_.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
        sw_.push_back_enum(KM_TAG_ORIGIN, KM_ORIGIN_GENERATED);
        sw_.push_back_date(KM_TAG_CREATION_DATETIME, 1234567);
        hidden_.Reinitialize(Hidden("app-id", "app-data"));
        // A fixed nonce, C0 to CF, lets the layout test predict the blob's bytes.
        for (uint8_t i = 0; i < 16; ++i) nonce_.bytes[i] = static_cast<uint8_t>(0xC0 + i);
        const uint8_t material[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
        // 17 bytes is one AES block plus one byte, so any rounding up to 32 would show in the blob
        // size.
        material_ = KeyMaterialBlob(material, sizeof(material));  // not a block multiple
    }
    void TearDown() override { gfhost::ClearFaults(); }

    // Points the host at a boot block holding the given word. The file name includes the word, so
    // each state has its own file, while state_dir stays the same and stored state carries over a
    // switch. A failed ASSERT here returns only from this helper, not from the calling test.
    void UseGvb(uint32_t word) {
        gfhost::Settings s;
        s.state_dir = dir_.path() + "/state";
        s.gvb_file = dir_.Write("gvb" + std::to_string(word), boot_block::Gvb(word, {}));
        std::string error;
        ASSERT_TRUE(gfhost::Configure(s, &error)) << error;
    }
    // An empty string leaves its tag out altogether instead of adding an empty blob. The root of
    // trust is the same in each list built here, so two lists differ only by the id and data
    // passed in.
    static AuthorizationSet Hidden(const std::string& id, const std::string& data) {
        AuthorizationSet h;
        if (!id.empty()) h.push_back_blob(KM_TAG_APPLICATION_ID, id.data(), id.size());
        if (!data.empty()) h.push_back_blob(KM_TAG_APPLICATION_DATA, data.data(), data.size());
        h.push_back_blob(KM_TAG_ROOT_OF_TRUST, "root", 4);
        return h;
    }
    // Uses the fixture's current lists and material_, so a test changes what is sealed by
    // assigning to those members first. A null nonce means nonce_.
    keymaster_error_t Seal(KeyMaterialBlob* blob, DeviceKeys* keys,
                           const BlobNonce* nonce = nullptr) {
        return SealKeyBlob(hw_, sw_, hidden_, material_, nonce ? *nonce : nonce_, blob, keys);
    }
    // Drops the recovered lists, for tests that look only at the error, the material and the state
    // of the key cache.
    keymaster_error_t Unseal(const KeyMaterialBlob& blob, const AuthorizationSet& hidden,
                             DeviceKeys* keys, KeyMaterialBlob* material) {
        AuthorizationSet hw, sw;
        return UnsealKeyBlob(blob, hidden, &hw, &sw, material, keys);
    }

    testing_support::TempDir dir_;
    AuthorizationSet hw_, sw_, hidden_;
    BlobNonce nonce_;
    KeyMaterialBlob material_;
};

TEST_F(KeyBlobs, LayoutAndCryptoMatchAnIndependentComputation) {
    DeviceKeys keys;
    KeyMaterialBlob blob;
    ASSERT_EQ(KM_ERROR_OK, Seal(&blob, &keys));
    ASSERT_TRUE(keys.derived());

    // Both keys are derived again here, apart from the cache, so the checks below do not depend on
    // what Seal stored in it.
    Bytes master(16), hmac_key(32);
    ASSERT_EQ(KM_ERROR_OK, DeriveEncryptionKey(master.data(), 16));
    ASSERT_EQ(KM_ERROR_OK, DeriveIntegrityKey(hmac_key.data(), 32));
    EXPECT_EQ(master, Of(keys.master_key()));
    EXPECT_EQ(hmac_key, Of(keys.hmac_key()));

    const Bytes b = Of(blob);
    const size_t L = material_.size();
    const Bytes hw = Serialized(hw_), sw = Serialized(sw_), hidden = Serialized(hidden_);
    // The fixed part before the material is 1 version byte + 4 nonce length + 16 nonce + 4
    // material length = 25, and the tag adds 32 at the end. With L = 17 the material takes bytes
    // 25 to 41 and the hardware list starts at 42.
    ASSERT_EQ(25 + L + hw.size() + sw.size() + 32, b.size());
    EXPECT_EQ(0x00, b[0]);
    // Lengths are stored as little-endian 32-bit numbers, so 16 is 10 00 00 00. The cast of L
    // below works because 17 fits in the low byte.
    EXPECT_EQ((Bytes{16, 0, 0, 0}), Bytes(b.begin() + 1, b.begin() + 5));
    EXPECT_EQ(Bytes(nonce_.bytes, nonce_.bytes + 16), Bytes(b.begin() + 5, b.begin() + 21));
    EXPECT_EQ((Bytes{static_cast<uint8_t>(L), 0, 0, 0}), Bytes(b.begin() + 21, b.begin() + 25));
    EXPECT_EQ(hw, Bytes(b.begin() + 25 + L, b.begin() + 25 + L + hw.size()));
    EXPECT_EQ(sw, Bytes(b.begin() + 25 + L + hw.size(), b.end() - 32));

    // Tag: HMAC-SHA256 over everything before it, then the hidden list.
    Bytes tagged(b.begin(), b.end() - 32);
    // The hidden list is covered by the tag but not stored: the size check above leaves no room
    // for it. Whoever opens the blob has to supply it again.
    tagged.insert(tagged.end(), hidden.begin(), hidden.end());
    uint8_t tag[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), hmac_key.data(), 32, tagged.data(), tagged.size(), tag, &n);
    EXPECT_EQ(Bytes(tag, tag + 32), Bytes(b.end() - 32, b.end()));

    // Blob key: AES-128 under the master key of SHA-256(hidden|hw|sw)[0,16).
    const Bytes lists = boot_block::Cat({hidden, hw, sw});
    uint8_t digest[32];
    SHA256(lists.data(), lists.size(), digest);
    uint8_t blob_key[16];
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, master.data(), nullptr);
    // The input is exactly one block, so with padding off the update call writes the full 16 bytes
    // and no final call is needed. Only the first half of the digest is used.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, blob_key, &len, digest, 16);
    // Material: AES-128-CTR under the blob key, IV = nonce, same length.
    Bytes plain(L);
    // The same context is set up again with a new cipher, key and IV. CTR is a stream mode, so 17
    // bytes in give 17 bytes out without a final call.
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, blob_key, nonce_.bytes);
    EVP_DecryptUpdate(ctx, plain.data(), &len, b.data() + 25, static_cast<int>(L));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(Of(material_), plain);
    // The stored bytes must also differ from the plain material, so that material copied in the
    // clear would be noticed.
    EXPECT_NE(Of(material_), Bytes(b.begin() + 25, b.begin() + 25 + L));

    KeyMaterialBlob opened;
    AuthorizationSet out_hw, out_sw;
    // Opening the blob must also give back both visible lists, byte for byte, not only the
    // material.
    ASSERT_EQ(KM_ERROR_OK, UnsealKeyBlob(blob, hidden_, &out_hw, &out_sw, &opened, &keys));
    EXPECT_EQ(Of(material_), Of(opened));
    EXPECT_EQ(hw, Serialized(out_hw));
    EXPECT_EQ(sw, Serialized(out_sw));
}

TEST_F(KeyBlobs, AnyChangedByteFailsBeforeDecryption) {
    DeviceKeys keys;
    KeyMaterialBlob blob;
    ASSERT_EQ(KM_ERROR_OK, Seal(&blob, &keys));
    const Bytes good = Of(blob);
    const uint8_t sentinel[3] = {0xEE, 0xEE, 0xEE};
    // Every byte: version, nonce, material, both lists and the tag.
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        // XOR with 1 always changes the byte, whatever its value, so no round of the loop tests an
        // unmodified blob.
        bad[i] ^= 0x01;
        KeyMaterialBlob tampered(bad.data(), bad.size());
        // The output already holds three marker bytes. If the material were decrypted before the
        // tag was checked, they could be overwritten, which the comparison below would show.
        KeyMaterialBlob material(sentinel, sizeof(sentinel));
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Unseal(tampered, hidden_, &keys, &material))
            << "byte " << i;
        EXPECT_EQ(Bytes(sentinel, sentinel + 3), Of(material)) << "byte " << i;
    }
    // Short and empty blobs, and a truncated or extended one.
    for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, good.size() - 1}) {
        // The sizes sit around the 32-byte tag: 31 cannot hold it and 32 holds nothing else. The
        // last one cuts a single byte off a good blob.
        KeyMaterialBlob shorter(good.data(), n);
        KeyMaterialBlob material(sentinel, sizeof(sentinel));
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Unseal(shorter, hidden_, &keys, &material)) << n;
        EXPECT_EQ(3u, material.size());
    }
    Bytes longer = good;
    // The tag is the last 32 bytes, so one extra byte shifts the place where it is read as well as
    // the data it covers.
    longer.push_back(0);
    KeyMaterialBlob extended(longer.data(), longer.size());
    KeyMaterialBlob material;
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Unseal(extended, hidden_, &keys, &material));
}

// The host's view of a blob: the lists the TA's parser finds without a key,
// for the blob as sealed and for layouts the TA also reads past (bytes after
// the software list), and nothing for bytes the TA could never parse.
TEST_F(KeyBlobs, ClearListsAreReadWithoutAKeyAsTheTaReadsThem) {
    DeviceKeys keys;
    KeyMaterialBlob blob;
    ASSERT_EQ(KM_ERROR_OK, Seal(&blob, &keys));
    const Bytes good = Of(blob);
    Bytes padded = good;  // two bytes after the software list, tag kept last
    padded.insert(padded.end() - 32, {0xAB, 0xCD});
    Bytes long_material = good;  // material length past the lists
    long_material[21] = 0xFF;
    Bytes version = good;
    version[0] = 1;
    const struct {
        const char* what;
        Bytes bytes;
        bool lists;
    } cases[] = {
        {"as sealed", good, true},
        {"bytes after the lists", padded, true},
        {"empty", {}, false},
        {"the tag alone", Bytes(good.end() - 32, good.end()), false},
        {"one byte short", Bytes(good.begin(), good.end() - 1), false},
        {"material past the lists", long_material, false},
        {"another version", version, false},
    };
    for (const auto& c : cases) {
        AuthorizationSet hw, sw;
        ASSERT_EQ(c.lists, ReadKeyBlobClearLists(c.bytes.data(), c.bytes.size(), &hw, &sw))
            << c.what;
        if (!c.lists) continue;
        EXPECT_EQ(Serialized(hw_), Serialized(hw)) << c.what;
        EXPECT_EQ(Serialized(sw_), Serialized(sw)) << c.what;
    }
}

TEST_F(KeyBlobs, HiddenListBindsTheBlob) {
    DeviceKeys keys;
    KeyMaterialBlob blob;
    ASSERT_EQ(KM_ERROR_OK, Seal(&blob, &keys));
    // Each row differs from the sealing list in one respect: a changed letter case or a missing
    // tag. The tag covers the serialized list, so either one makes verification fail.
    struct {
        const char* name;
        AuthorizationSet hidden;
    } cases[] = {
        {"other application id", Hidden("app-iD", "app-data")},
        {"other application data", Hidden("app-id", "app-datA")},
        {"no application id", Hidden("", "app-data")},
        {"no application data", Hidden("app-id", "")},
    };
    for (auto& c : cases) {
        KeyMaterialBlob material;
        EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Unseal(blob, c.hidden, &keys, &material)) << c.name;
        EXPECT_TRUE(material.empty()) << c.name;
    }
    KeyMaterialBlob material;
    // The list is built afresh here, which shows that equal contents are enough and that nothing
    // is tied to the fixture's hidden_ object.
    EXPECT_EQ(KM_ERROR_OK, Unseal(blob, Hidden("app-id", "app-data"), &keys, &material));
}

TEST_F(KeyBlobs, FreshNoncesAndStreamLengths) {
    DeviceKeys keys;
    BlobNonce other_nonce = nonce_;
    // One changed bit, 0xCF to 0x4F, in an otherwise equal nonce.
    other_nonce.bytes[15] ^= 0x80;
    KeyMaterialBlob a, b;
    ASSERT_EQ(KM_ERROR_OK, Seal(&a, &keys));
    ASSERT_EQ(KM_ERROR_OK, Seal(&b, &keys, &other_nonce));
    EXPECT_EQ(a.size(), b.size());
    EXPECT_NE(Of(a), Of(b));
    // The blobs would differ through their nonce fields alone, so the encrypted material is
    // compared by itself. It must differ although key, lists and plain bytes are the same.
    EXPECT_NE(Bytes(a.data() + 25, a.data() + 25 + material_.size()),
              Bytes(b.data() + 25, b.data() + 25 + material_.size()));

    // Encrypted length equals plain length for empty, odd and long material.
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{300}}) {
        Bytes plain(n, 0x3C);
        KeyMaterialBlob in(plain.data(), plain.size()), encrypted;
        // Calls the encryption step directly with the cached master key, so it relies on an
        // earlier Seal having filled the cache.
        ASSERT_EQ(KM_ERROR_OK,
                  EncryptKey(hw_, sw_, hidden_, keys.master_key(), in, nonce_, &encrypted));
        EXPECT_EQ(n, encrypted.size());
        KeyMaterialBlob blob, opened;
        // Seal reads material_, so the fixture's value is replaced for this round. For n = 0 the
        // blob is 25 + 32 = 57 bytes plus the two lists.
        material_ = KeyMaterialBlob(plain.data(), plain.size());
        ASSERT_EQ(KM_ERROR_OK, Seal(&blob, &keys));
        EXPECT_EQ(25 + n + Serialized(hw_).size() + Serialized(sw_).size() + 32, blob.size());
        ASSERT_EQ(KM_ERROR_OK, Unseal(blob, hidden_, &keys, &opened));
        EXPECT_EQ(plain, Of(opened));
    }
}

TEST_F(KeyBlobs, DerivationFailureStopsAndLeavesTheFlagClear) {
    DeviceKeys keys;
    KeyMaterialBlob blob;
    // The boot block only enters the master key: the HMAC key could still be
    // derived, but the call must stop and the flag must stay clear.
    gfhost::SetFault(gfhost::Fault::kGvbWrongSize, true);
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, Seal(&blob, &keys));
    EXPECT_FALSE(keys.derived());
    EXPECT_TRUE(blob.empty());
    KeyMaterialBlob material;
    // The blob is still empty here, yet the result is the derivation error and not
    // KM_ERROR_INVALID_KEY_BLOB: the keys are derived before the blob is examined.
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, Unseal(blob, hidden_, &keys, &material));
    EXPECT_FALSE(keys.derived());
    gfhost::ClearFaults();

    gfhost::SetFault(gfhost::Fault::kDeriveKey, true);
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, Seal(&blob, &keys));
    // The same cache object is used after both failures, so a failed derivation must not leave it
    // looking ready.
    EXPECT_FALSE(keys.derived());
    gfhost::ClearFaults();

    // The next call derives both keys; its blob opens with a fresh cache.
    ASSERT_EQ(KM_ERROR_OK, Seal(&blob, &keys));
    EXPECT_TRUE(keys.derived());
    // An empty cache stands for a restart. With the boot state and counter unchanged, derivation
    // has to give the same keys again, or the blob could not be opened.
    DeviceKeys restarted;
    EXPECT_EQ(KM_ERROR_OK, Unseal(blob, hidden_, &restarted, &material));
    EXPECT_TRUE(restarted.derived());
    EXPECT_EQ(Of(material_), Of(material));
}

TEST_F(KeyBlobs, DeviceKeyChanges) {
    DeviceKeys keys;
    KeyMaterialBlob blob;
    ASSERT_EQ(KM_ERROR_OK, Seal(&blob, &keys));

    // Another boot state: the tag still verifies, the material decrypts to
    // other bytes.
    UseGvb(kBootStateOrange);
    // A new cache is needed, because `keys` still holds the master key from the red state and
    // would go on using it.
    DeviceKeys orange;
    KeyMaterialBlob material;
    // The boot state enters the master key but not the HMAC key, so the tag matches and the call
    // returns KM_ERROR_OK. CTR decryption has no check of its own, so the result is wrong bytes of
    // the right length. Success here does not prove that the material is the original.
    ASSERT_EQ(KM_ERROR_OK, Unseal(blob, hidden_, &orange, &material));
    EXPECT_EQ(material_.size(), material.size());
    EXPECT_NE(Of(material_), Of(material));
    // Goes back to the first boot state, so that the failure below comes from the counter alone.
    UseGvb(kBootStateRed);

    // After the counter moves, no blob made before opens.
    ASSERT_EQ(KM_ERROR_OK, IncrementMonotonicCounter());
    DeviceKeys after;
    KeyMaterialBlob none;
    // The counter does enter the HMAC key, so here the tag fails and no material comes out, unlike
    // in the boot-state case.
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Unseal(blob, hidden_, &after, &none));
    EXPECT_TRUE(none.empty());

    // Keys that were derived before the move open the old blob until they
    // are forgotten; then they are derived again from the new counter.
    ASSERT_EQ(KM_ERROR_OK, Unseal(blob, hidden_, &keys, &material));
    // Forget must empty both keys as well as clear the flag. Until it is called, the cache keeps
    // opening old blobs, so moving the counter alone does not end their use.
    keys.Forget();
    EXPECT_FALSE(keys.derived());
    EXPECT_TRUE(keys.master_key().empty());
    EXPECT_TRUE(keys.hmac_key().empty());
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Unseal(blob, hidden_, &keys, &material));
    // The flag is set again although the call failed: derivation succeeded, and the tag check came
    // after it.
    EXPECT_TRUE(keys.derived());
}

}  // namespace
