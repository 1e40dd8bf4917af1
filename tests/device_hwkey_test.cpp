// Device keys over the host platform: the derivation records checked against
// HMAC-SHA256 computed here under the platform key, the counter and the
// boot state's effect on each key, and the platform failures.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gf_platform.h>
#include <keymaster/keymaster_defs.h>

#include "host_platform.h"
#include "orvik_keymaster_hwkey.h"
#include "support/boot_block.h"
#include "support/files.h"

namespace {

using boot_block::Bytes;
using namespace keymaster;

class DeviceKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        gfhost::ClearFaults();
        // The red word with an empty body is enough as a default, because that state needs no
        // parsing.
        UseGvb(boot_block::Gvb(kBootStateRed, {}));
        gfhost::SetPrintSink([this](const std::string& line) { lines_.push_back(line); });
    }
    void TearDown() override {
        // The sink captures this, so it has to be detached before the fixture object is destroyed.
        gfhost::SetPrintSink(nullptr);
        gfhost::ClearFaults();
    }
    // Same state directory (counter, device secret), another boot block.
    void UseGvb(const Bytes& gvb) {
        gfhost::Settings s;
        s.state_dir = dir_.path() + "/state";
        // The running number gives every call its own file: gvb1 comes from SetUp, gvb2 from the
        // first switch inside a test.
        s.gvb_file = dir_.Write("gvb" + std::to_string(++gvb_files_), gvb);
        std::string error;
        // A failed ASSERT leaves only this helper; the calling test keeps running.
        ASSERT_TRUE(gfhost::Configure(s, &error)) << error;
    }
    Bytes Master() {
        Bytes k(16, 0);
        EXPECT_EQ(KM_ERROR_OK, DeriveEncryptionKey(k.data(), k.size()));
        return k;
    }
    Bytes Integrity() {
        Bytes k(32, 0);
        EXPECT_EQ(KM_ERROR_OK, DeriveIntegrityKey(k.data(), k.size()));
        return k;
    }
    // Searches everything captured since SetUp. Nothing empties lines_, so a text logged by an
    // earlier step of the same test also satisfies a later check.
    bool Logged(const std::string& text) const {
        for (const std::string& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    static Bytes Mac(const Bytes& record) {
        uint8_t platform_key[32];
        EXPECT_EQ(0, gf_derive_key(kDeviceKeyKind, platform_key));
        // SHA-256 yields 32 bytes: the whole integrity key, or twice the length of the master key,
        // which is why First16 exists.
        Bytes out(32);
        unsigned int n = 0;
        HMAC(EVP_sha256(), platform_key, 32, record.data(), record.size(), out.data(), &n);
        return out;
    }
    // The input must hold at least 16 bytes.
    static Bytes First16(const Bytes& b) { return Bytes(b.begin(), b.begin() + 16); }
    // Low byte first whatever the host order: 0x01020304 becomes 04 03 02 01.
    static Bytes Le32(uint32_t v) {
        return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    }
    // Callers pass sizeof the label array, so every byte of the array enters the record, a
    // terminating NUL included if it has one.
    static Bytes Label(const char* label, size_t size) {
        return Bytes(reinterpret_cast<const uint8_t*>(label),
                     reinterpret_cast<const uint8_t*>(label) + size);
    }

    testing_support::TempDir dir_;
    int gvb_files_ = 0;
    std::vector<std::string> lines_;
};

TEST_F(DeviceKeys, RecordsMatchAnIndependentDerivation) {
    uint32_t counter = 0;
    ASSERT_EQ(KM_ERROR_OK, ReadMonotonicCounter(&counter));  // created on first use
    uint32_t again = 0;
    ASSERT_EQ(KM_ERROR_OK, ReadMonotonicCounter(&again));    // then read
    EXPECT_EQ(counter, again);

    const Bytes integrity = boot_block::Cat(
        {Le32(counter), Label(kIntegrityLabel, sizeof(kIntegrityLabel))});
    // 4 counter bytes plus a 20-byte label. The check fails if the label ever changes length.
    ASSERT_EQ(24u, integrity.size());
    EXPECT_EQ(Mac(integrity), Integrity());

    // Red boot state: flag 0, zero hash.
    const Bytes encryption = boot_block::Cat({Le32(counter), Bytes(1 + 32, 0),
                                              Label(kEncryptionLabel, sizeof(kEncryptionLabel))});
    // 4 counter bytes, 1 flag byte, 32 hash bytes and a 15-byte label.
    ASSERT_EQ(52u, encryption.size());
    EXPECT_EQ(First16(Mac(encryption)), Master());

    // Comparing 15 bytes, the length of the shorter label, stays inside both arrays.
    EXPECT_NE(0, memcmp(kIntegrityLabel, kEncryptionLabel, sizeof(kEncryptionLabel)));
}

TEST_F(DeviceKeys, CounterIncrementChangesBothKeys) {
    uint32_t before_counter = 0;
    ASSERT_EQ(KM_ERROR_OK, ReadMonotonicCounter(&before_counter));
    const Bytes master = Master();
    const Bytes integrity = Integrity();
    ASSERT_EQ(KM_ERROR_OK, IncrementMonotonicCounter());
    uint32_t after_counter = 0;
    ASSERT_EQ(KM_ERROR_OK, ReadMonotonicCounter(&after_counter));
    EXPECT_GT(after_counter, before_counter);
    // The counter is the first field of both records, so one increment has to change both keys.
    EXPECT_NE(master, Master());
    EXPECT_NE(integrity, Integrity());
}

TEST_F(DeviceKeys, BootStateChangesOnlyTheMasterKey) {
    // Both boot words skip the parse: garbage after them is never read.
    const Bytes garbage(2048, 0xFF);
    UseGvb(boot_block::Gvb(kBootStateRed, garbage));
    uint8_t flag = 0xAA;
    uint8_t hash[32];
    // Flag and hash are prefilled with 0xAA, so the zeros expected below can only have been
    // written by GetBootState.
    memset(hash, 0xAA, sizeof(hash));
    ASSERT_EQ(KM_ERROR_OK, GetBootState(&flag, hash, sizeof(hash)));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(Bytes(32, 0), Bytes(hash, hash + 32));
    const Bytes master_red = Master();
    const Bytes integrity = Integrity();

    UseGvb(boot_block::Gvb(kBootStateOrange, garbage));
    ASSERT_EQ(KM_ERROR_OK, GetBootState(&flag, hash, sizeof(hash)));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(Bytes(32, 0), Bytes(hash, hash + 32));
    const Bytes master_orange = Master();
    // The two records differ in a single byte, flag 0 against flag 1, and that must be enough to
    // change the key.
    EXPECT_NE(master_red, master_orange);
    // The integrity record holds only the counter and the label, so switching the boot block
    // leaves it alone.
    EXPECT_EQ(integrity, Integrity());

    // Any other word: the block is parsed and the key hash enters the record.
    Bytes modulus;
    const Bytes cert = boot_block::RealCertificate(&modulus);
    UseGvb(boot_block::Gvb(0x47524E45, boot_block::BuildSignatureBlock(cert)));
    ASSERT_EQ(KM_ERROR_OK, GetBootState(&flag, hash, sizeof(hash)));
    // The flag is 0 as in the red state, so only the key hash separates this master key from the
    // red one.
    EXPECT_EQ(0, flag);
    const Bytes key_hash = boot_block::ExpectedKeyHash({0x01, 0x00, 0x01}, modulus);
    EXPECT_EQ(key_hash, Bytes(hash, hash + 32));
    uint32_t counter = 0;
    ASSERT_EQ(KM_ERROR_OK, ReadMonotonicCounter(&counter));
    const Bytes record = boot_block::Cat({Le32(counter), Bytes{0}, key_hash,
                                          Label(kEncryptionLabel, sizeof(kEncryptionLabel))});
    const Bytes master_signed = Master();
    EXPECT_EQ(First16(Mac(record)), master_signed);
    EXPECT_NE(master_red, master_signed);
    EXPECT_EQ(integrity, Integrity());
}

TEST_F(DeviceKeys, UnparsableOrMissizedBootBlockFailsTheMasterKey) {
    // This word is neither red nor orange, so the 0xFF body does get parsed, and the parse fails.
    UseGvb(boot_block::Gvb(0x12345678, Bytes(2048, 0xFF)));
    uint8_t flag;
    uint8_t hash[32];
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, GetBootState(&flag, hash, sizeof(hash)));
    EXPECT_TRUE(Logged("Failed to get gvb pub key hash("));
    uint8_t key[16];
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, DeriveEncryptionKey(key, sizeof(key)));
    uint8_t hmac[32];
    // The integrity key does not depend on the boot state and stays derivable while the master key
    // is not.
    EXPECT_EQ(KM_ERROR_OK, DeriveIntegrityKey(hmac, sizeof(hmac)));

    // The red word needs no parsing, so the failure below comes from the size alone.
    UseGvb(boot_block::Gvb(kBootStateRed, {}));
    gfhost::SetFault(gfhost::Fault::kGvbWrongSize, true);
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, GetBootState(&flag, hash, sizeof(hash)));
    // The platform call reports success (0x0) but delivers 2051 of 2052 bytes, so its return code
    // is not enough to accept the block.
    EXPECT_TRUE(Logged("gf_get_gvb failed ret: 0x0. req size = 2052 ret size = 2051"));
    gfhost::SetFault(gfhost::Fault::kGvbWrongSize, false);

    // The host refuses a boot block file of the wrong size before the TA runs.
    {
        // Written out here because UseGvb asserts that the configuration succeeds.
        gfhost::Settings s;
        s.state_dir = dir_.path() + "/state";
        s.gvb_file = dir_.Write("gvb-short", Bytes(100, 0));
        std::string error;
        EXPECT_FALSE(gfhost::Configure(s, &error));
    }

    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, GetBootState(nullptr, hash, 32));
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, GetBootState(&flag, nullptr, 32));
    // One byte short of the 32-byte hash.
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, GetBootState(&flag, hash, 31));
}

TEST_F(DeviceKeys, PlatformFailures) {
    uint8_t key[32];
    EXPECT_EQ(KM_ERROR_UNEXPECTED_NULL_POINTER, DeriveEncryptionKey(nullptr, 16));
    EXPECT_EQ(KM_ERROR_UNEXPECTED_NULL_POINTER, DeriveIntegrityKey(nullptr, 32));
    EXPECT_TRUE(Logged("Invalid input parameters"));

    gfhost::SetFault(gfhost::Fault::kDeriveKey, true);
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, DeriveEncryptionKey(key, 16));
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, DeriveIntegrityKey(key, 32));
    EXPECT_TRUE(Logged("Failed to get device and TA specfic key(0x"));
    gfhost::ClearFaults();

    uint32_t v = 0;
    ASSERT_EQ(KM_ERROR_OK, ReadMonotonicCounter(&v));  // the counter exists from here on
    // Set only after a successful read, so the failure is that of reading an existing counter, not
    // of creating one.
    gfhost::SetFault(gfhost::Fault::kCounterRead, true);
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, ReadMonotonicCounter(&v));
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, DeriveIntegrityKey(key, 32));
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, DeriveEncryptionKey(key, 16));
    EXPECT_TRUE(Logged("Failed to read monotonic counter(0x"));
    gfhost::ClearFaults();

    gfhost::SetFault(gfhost::Fault::kCounterIncrement, true);
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, IncrementMonotonicCounter());
    EXPECT_TRUE(Logged("Failed to increment monotonic counter(0x"));
    gfhost::ClearFaults();

    // No platform secret leaks into the log.
    uint8_t platform_key[32];
    ASSERT_EQ(0, gf_derive_key(kDeviceKeyKind, platform_key));
    char hex[65];
    // Each step writes two digits and a NUL that the next step overwrites; the last one fills
    // positions 62 to 64.
    for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", platform_key[i]);
    // Looks for the first 16 hex digits, the first 8 key bytes, so a log line holding only part of
    // the key is found too.
    for (const std::string& l : lines_) EXPECT_EQ(std::string::npos, l.find(hex, 0, 16)) << l;
}

TEST_F(DeviceKeys, CounterCreateFailureOnAFreshDevice) {
    gfhost::SetFault(gfhost::Fault::kCounterCreate, true);
    uint32_t v = 0;
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, ReadMonotonicCounter(&v));
    gfhost::ClearFaults();
    // The failed creation must not block a retry once the fault is gone.
    EXPECT_EQ(KM_ERROR_OK, ReadMonotonicCounter(&v));
}

}  // namespace
