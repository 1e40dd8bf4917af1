// The key store: records of keys the TA made, written and read back with
// their derived fields checked against OpenSSL; labels that could be paths;
// a directory or record file someone else could have chosen; damaged
// records; two savers racing for one label.
#include <dirent.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>

#include "client.h"
#include "device.h"
#include "key_store.h"
#include "support/host_state_dir.h"

namespace {

using keymaster::AuthorizationSet;
using okm::Bytes;
using okm::KeyInfo;
using okm::KeyStore;
using okm::KeyStoreStatus;
using testing_support::TempDir;

Bytes Sha1(const Bytes& b) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(b.data(), b.size(), out.data());
    return out;
}

std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

// A TA in this process on a fresh state directory, and its key store.
class KeyStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        okm::DeviceOptions options;
        options.state_dir = state_.path();
        options.embedded = true;
        std::string error;
        transport_ = okm::OpenDevice(options, &error);
        ASSERT_TRUE(transport_) << error;
        client_ = std::make_unique<okm::Client>(transport_.get());
    }

    Bytes Generate(keymaster_algorithm_t alg, uint32_t size, const AuthorizationSet& extra = {}) {
        AuthorizationSet d;
        d.push_back_enum(KM_TAG_ALGORITHM, alg);
        d.push_back_int(KM_TAG_KEY_SIZE, size);
        if (alg == KM_ALGORITHM_AES) {
            d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
            d.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
            d.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
            d.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
            d.push_back_bool(KM_TAG_CALLER_NONCE);
        } else {
            d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
            d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
            d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
        }
        if (alg == KM_ALGORITHM_RSA) {
            d.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
            d.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_PSS);
        }
        d.push_back(extra);
        if (!extra.contains(KM_TAG_USER_SECURE_ID)) d.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
        keymaster::GenerateKeyResponse r;
        EXPECT_EQ(client_->Generate(d, &r), KM_ERROR_OK) << client_->failure();
        return Bytes(r.key_blob.data, r.key_blob.data + r.key_blob.size);
    }

    KeyInfo Describe(const std::string& label, const Bytes& blob, const AuthorizationSet& app = {}) {
        KeyInfo info;
        std::string error;
        EXPECT_EQ(okm::DescribeKey(client_.get(), label, blob, app, &info, &error), KM_ERROR_OK)
            << error;
        return info;
    }

    std::string KeyDir() const { return state_.path() + "/keys"; }

    TempDir state_;
    std::shared_ptr<okm::Transport> transport_;
    std::unique_ptr<okm::Client> client_;
};

TEST_F(KeyStoreTest, RecordsRoundTripWithWhatListingNeeds) {
    KeyStore store(okm::KeyDirFor(state_.path()));
    ASSERT_EQ(store.dir(), KeyDir());
    std::vector<KeyInfo> keys;
    std::vector<std::string> problems;
    std::string error;
    // No directory yet: no keys, and nothing created by looking.
    ASSERT_EQ(store.List(&keys, &problems, &error), KeyStoreStatus::kOk) << error;
    EXPECT_TRUE(keys.empty());
    EXPECT_NE(access(KeyDir().c_str(), F_OK), 0);

    const Bytes ec_blob = Generate(KM_ALGORITHM_EC, 384);
    const Bytes aes_blob = Generate(KM_ALGORITHM_AES, 256);
    AuthorizationSet app;
    app.push_back_blob(KM_TAG_APPLICATION_ID, "app", 3);
    AuthorizationSet bound_desc(app);
    bound_desc.push_back_long(KM_TAG_USER_SECURE_ID, 42);
    bound_desc.push_back_enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_PASSWORD);
    const Bytes rsa_blob = Generate(KM_ALGORITHM_RSA, 2048, bound_desc);
    for (const auto& [label, blob, with_app] :
         {std::tuple{"web", ec_blob, false}, std::tuple{"disk.aes", aes_blob, false},
          std::tuple{"bound", rsa_blob, true}}) {
        ASSERT_EQ(store.Save(Describe(label, blob, with_app ? app : AuthorizationSet()), false,
                             &error),
                  KeyStoreStatus::kOk)
            << error;
    }
    struct stat st;
    ASSERT_EQ(stat(KeyDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((KeyDir() + "/web.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(store.List(&keys, &problems, &error), KeyStoreStatus::kOk) << error;
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].label, "bound");  // sorted
    EXPECT_EQ(keys[1].label, "disk.aes");
    const KeyInfo& ec = keys[2];
    EXPECT_EQ(ec.blob, ec_blob);
    EXPECT_EQ(ec.algorithm, KM_ALGORITHM_EC);
    EXPECT_EQ(ec.key_size, 384u);
    EXPECT_EQ(ec.Curve(), "P-384");
    EXPECT_EQ(ec.purposes, std::vector<uint32_t>{KM_PURPOSE_SIGN});
    EXPECT_EQ(ec.digests, (std::vector<uint32_t>{KM_DIGEST_NONE, KM_DIGEST_SHA_2_256}));
    EXPECT_EQ(ec.origin, KM_ORIGIN_GENERATED);
    EXPECT_FALSE(ec.user_auth);
    EXPECT_FALSE(ec.app_bound);
    Bytes spki;
    ASSERT_EQ(client_->Export(ec_blob, AuthorizationSet(), KM_KEY_FORMAT_X509, &spki), KM_ERROR_OK);
    EXPECT_EQ(ec.public_key, spki);
    EXPECT_EQ(ec.id, Sha1(spki));
    EXPECT_GT(ec.created_ms, 1700000000000u);

    const KeyInfo& aes = keys[1];
    EXPECT_TRUE(aes.public_key.empty());
    EXPECT_EQ(aes.id, Sha1(aes_blob));
    EXPECT_EQ(aes.block_modes, std::vector<uint32_t>{KM_MODE_GCM});
    EXPECT_EQ(aes.min_mac_length, 128u);
    EXPECT_TRUE(aes.caller_nonce);

    const KeyInfo& rsa = keys[0];
    EXPECT_TRUE(rsa.user_auth);
    EXPECT_TRUE(rsa.app_bound);
    EXPECT_EQ(rsa.paddings, std::vector<uint32_t>{KM_PAD_RSA_PSS});
    AuthorizationSet enforced, unenforced;
    ASSERT_TRUE(rsa.Lists(&enforced, &unenforced));
    uint64_t sid = 0;
    EXPECT_TRUE(enforced.GetTagValueLong(KM_TAG_USER_SECURE_ID, &sid) ||
                unenforced.GetTagValueLong(KM_TAG_USER_SECURE_ID, &sid));
    EXPECT_EQ(sid, 42u);

    // A taken label needs replace; replace swaps the record whole.
    EXPECT_EQ(store.Save(Describe("web", aes_blob), false, &error), KeyStoreStatus::kExists);
    EXPECT_NE(error.find("kmctl keys rm web"), std::string::npos) << error;
    KeyInfo loaded;
    ASSERT_EQ(store.Load("web", &loaded, &error), KeyStoreStatus::kOk);
    EXPECT_EQ(loaded.blob, ec_blob);
    ASSERT_EQ(store.Save(Describe("web", aes_blob), true, &error), KeyStoreStatus::kOk) << error;
    ASSERT_EQ(store.Load("web", &loaded, &error), KeyStoreStatus::kOk);
    EXPECT_EQ(loaded.blob, aes_blob);

    EXPECT_EQ(store.Remove("web", &error), KeyStoreStatus::kOk) << error;
    EXPECT_EQ(store.Load("web", &loaded, &error), KeyStoreStatus::kNotFound);
    EXPECT_NE(error.find("no key labelled web in " + KeyDir()), std::string::npos) << error;
    EXPECT_EQ(store.Remove("web", &error), KeyStoreStatus::kNotFound);
    // Nothing but records is left behind.
    EXPECT_EQ(DirEntries(KeyDir()).size(), 2u);
}

TEST(KeyLabels, OnlyPlainNamesAreLabels) {
    const struct {
        std::string label;
        bool valid;
    } kCases[] = {
        {"web", true},
        {"a", true},
        {"Web-2.ec_key+x@host", true},
        {std::string(64, 'k'), true},
        {std::string(65, 'k'), false},
        {"", false},
        {".hidden", false},
        {"-rf", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"with space", false},
        {"tab\t", false},
        {std::string("nul\0x", 5), false},
        {"caf\xc3\xa9", false},
        {"x=y", false},
    };
    for (const auto& c : kCases) {
        std::string why;
        EXPECT_EQ(okm::ValidLabel(c.label, &why), c.valid) << c.label;
        EXPECT_EQ(why.empty(), c.valid) << c.label;
    }
}

TEST(KeyLabels, ReferencesAreFilesWhenTheyCanBe) {
    TempDir dir;
    const std::string file = dir.path() + "/k.blob";
    testing_support::WriteFileBytes(file, {1});
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const struct {
        const char* ref;
        bool label;
        const char* name;
    } kCases[] = {
        {"web", true, "web"},            // no such file
        {"k.blob", false, ""},           // an existing file wins
        {"label=k.blob", true, "k.blob"},  // unless asked for by label
        {"./web", false, ""},            // a path, existing or not
        {"/etc/none", false, ""},
    };
    for (const auto& c : kCases) {
        std::string label;
        EXPECT_EQ(okm::IsLabelReference(c.ref, &label), c.label) << c.ref;
        if (c.label) {
            EXPECT_EQ(label, c.name);
        }
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(KeyStoreTest, RefusesWhatSomeoneElseCouldHaveChosen) {
    KeyStore store(KeyDir());
    std::string error;
    const Bytes blob = Generate(KM_ALGORITHM_EC, 256);
    ASSERT_EQ(store.Save(Describe("good", blob), false, &error), KeyStoreStatus::kOk);
    const std::string target = state_.path() + "/elsewhere";
    testing_support::WriteStateFileBytes(target, {1, 2, 3});
    ASSERT_EQ(symlink(target.c_str(), (KeyDir() + "/link.key").c_str()), 0);
    ASSERT_EQ(mkfifo((KeyDir() + "/fifo.key").c_str(), 0600), 0);
    testing_support::WriteFileBytes(KeyDir() + "/open.key", {1});
    chmod((KeyDir() + "/open.key").c_str(), 0644);
    testing_support::WriteStateFileBytes(KeyDir() + "/junk.key", {'O', 'K', 'M'});
    testing_support::WriteStateFileBytes(KeyDir() + "/.hidden.key", {});

    std::vector<KeyInfo> keys;
    std::vector<std::string> problems;
    ASSERT_EQ(store.List(&keys, &problems, &error), KeyStoreStatus::kOk) << error;
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].label, "good");
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    EXPECT_EQ(problems.size(), 4u) << all;
    for (const char* expected : {"link.key is a symbolic link", "fifo.key is a FIFO",
                                 "open.key has mode 0644", "junk.key: not a key record"}) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << " in\n" << all;
    }
    KeyInfo key;
    EXPECT_EQ(store.Load("fifo", &key, &error), KeyStoreStatus::kFailed);  // at once, no wait
    EXPECT_EQ(store.Load("junk", &key, &error), KeyStoreStatus::kInvalid);
    // Removing a link removes the link, not what it points to.
    EXPECT_EQ(store.Remove("link", &error), KeyStoreStatus::kOk);
    EXPECT_EQ(access(target.c_str(), F_OK), 0);

    // A replacement never goes over what is not a regular file.
    ASSERT_EQ(mkdir((KeyDir() + "/dir.key").c_str(), 0700), 0);
    EXPECT_EQ(store.Save(Describe("dir", blob), true, &error), KeyStoreStatus::kFailed);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

    // A directory that group or others may write is refused outright.
    ASSERT_EQ(chmod(KeyDir().c_str(), 0770), 0);
    EXPECT_EQ(store.List(&keys, &problems, &error), KeyStoreStatus::kFailed);
    EXPECT_NE(error.find("is writable by group or others (mode 0770): fix it with chmod go-w"),
              std::string::npos)
        << error;
    EXPECT_EQ(store.Save(Describe("new", blob), false, &error), KeyStoreStatus::kFailed);
    ASSERT_EQ(chmod(KeyDir().c_str(), 0700), 0);
}

// What another user owns: a record planted in our directory, or the
// directory itself (made by someone else first, as in a shared /tmp).
TEST_F(KeyStoreTest, RefusesWhatAnotherUserOwns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
    KeyStore store(KeyDir());
    std::string error;
    ASSERT_EQ(store.Save(Describe("planted", Generate(KM_ALGORITHM_EC, 256)), false, &error),
              KeyStoreStatus::kOk);
    ASSERT_EQ(chown((KeyDir() + "/planted.key").c_str(), 65534, 65534), 0);
    KeyInfo key;
    EXPECT_EQ(store.Load("planted", &key, &error), KeyStoreStatus::kFailed);
    EXPECT_NE(error.find("belongs to uid 65534"), std::string::npos) << error;
    ASSERT_EQ(chown(KeyDir().c_str(), 65534, 65534), 0);
    std::vector<KeyInfo> keys;
    std::vector<std::string> problems;
    EXPECT_EQ(store.List(&keys, &problems, &error), KeyStoreStatus::kFailed);
    EXPECT_NE(error.find("the key directory " + KeyDir() + " belongs to uid 65534"),
              std::string::npos)
        << error;
}

TEST_F(KeyStoreTest, ADamagedRecordNeverParses) {
    const KeyInfo key = Describe("k", Generate(KM_ALGORITHM_EC, 256));
    const Bytes record = okm::SerializeKeyRecord(key);
    KeyInfo parsed;
    ASSERT_TRUE(okm::ParseKeyRecord("k", record.data(), record.size(), &parsed));
    EXPECT_EQ(parsed.id, key.id);
    for (size_t n = 0; n < record.size(); ++n) {
        ASSERT_FALSE(okm::ParseKeyRecord("k", record.data(), n, &parsed)) << n;
    }
    Bytes longer = record;
    longer.push_back(0);
    EXPECT_FALSE(okm::ParseKeyRecord("k", longer.data(), longer.size(), &parsed));
    const size_t kFlags = 8, kFirstLength = 20;
    for (const auto& [at, value] : {std::pair{size_t{0}, uint8_t{'X'}}, std::pair{kFlags, uint8_t{4}},
                                    std::pair{kFirstLength + 3, uint8_t{0x80}}}) {
        Bytes damaged = record;
        damaged[at] = value;
        EXPECT_FALSE(okm::ParseKeyRecord("k", damaged.data(), damaged.size(), &parsed)) << at;
    }
}

TEST_F(KeyStoreTest, TwoSaversOfOneLabelEndWithOneKey) {
    KeyStore store(KeyDir());
    const KeyInfo a = Describe("same", Generate(KM_ALGORITHM_EC, 256));
    const KeyInfo b = Describe("same", Generate(KM_ALGORITHM_EC, 256));
    for (int round = 0; round < 20; ++round) {
        KeyStoreStatus status_a, status_b;
        std::string error_a, error_b;
        std::thread ta([&] { status_a = store.Save(a, false, &error_a); });
        std::thread tb([&] { status_b = store.Save(b, false, &error_b); });
        ta.join();
        tb.join();
        ASSERT_EQ((status_a == KeyStoreStatus::kOk) + (status_b == KeyStoreStatus::kOk), 1)
            << error_a << " / " << error_b;
        EXPECT_EQ(status_a == KeyStoreStatus::kOk ? status_b : status_a, KeyStoreStatus::kExists);
        KeyInfo got;
        std::string error;
        ASSERT_EQ(store.Load("same", &got, &error), KeyStoreStatus::kOk);
        EXPECT_EQ(got.blob, status_a == KeyStoreStatus::kOk ? a.blob : b.blob);
        ASSERT_EQ(store.Remove("same", &error), KeyStoreStatus::kOk);
    }
    EXPECT_TRUE(DirEntries(KeyDir()).empty());
}

}  // namespace
