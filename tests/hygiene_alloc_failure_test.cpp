// Allocation failure on every command: for each command, a first run counts
// the reportable allocations the TA makes for it (nothrow operator new and
// OpenSSL's malloc and realloc); then the command runs again once per count
// N with the Nth allocation failing. Each run must answer (a result code, or
// a response whose error says what failed), leak nothing (LeakSanitizer in
// the sanitizer build), and the same command must succeed right after.
// Throwing operator new is never made to fail: the TA must not use it, and
// the counting runs show it does not. The released blocks are searched for
// the keys throughout, so the error paths wipe what they release too.
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "host_platform.h"
#include "support/alloc_hooks.h"
#include "support/core_fixture.h"
#include "support/hygiene_client.h"

namespace {

using namespace keymaster;
using hygiene::Bytes;
using hygiene::Client;
using hygiene::Outcome;

// What a run with an injected failure may answer. Result codes without a
// response: 1 (command 0: the key is unavailable), 2 (the request could not
// be deserialized, or command 0 refused), 3 (the keymaster object could not
// be created). Inside a response:
//   - for a failed allocation of the TA's own: -41, or -1000 where a list
//     whose block could not be allocated is reported as malformed; or
//     success where the design makes the object optional (the rate-limit
//     and use-count tables of the enforcement, reported with -41 only when
//     a key that needs them is used; the operation table, made again at
//     the first begin that finds it missing);
//   - for an allocation that failed inside OpenSSL: any error, since the
//     library call fails and its error is translated like any other library
//     error (-1000, -41, -38 for ASN.1, -30 for a verification, -50 for a
//     curve query, ...), or success where OpenSSL absorbed the failure
//     itself (its method and property caches, decoders it tries in turn,
//     the reseed inside RAND_add).
bool Acceptable(const Outcome& o, bool in_openssl, const std::string& failed_stack) {
    if (o.result != 0) return o.result == 1 || o.result == 2 || o.result == 3;
    if (!o.parsed) return false;
    if (in_openssl) return true;
    if (o.error == KM_ERROR_MEMORY_ALLOCATION_FAILED || o.error == KM_ERROR_UNKNOWN_ERROR)
        return true;
    return o.error == KM_ERROR_OK &&
           (failed_stack.find("KeymasterEnforcement::KeymasterEnforcement") != std::string::npos ||
            failed_stack.find("KeymasterCore::KeymasterCore") != std::string::npos);
}

std::string Describe(const Outcome& o) {
    if (o.result != 0) return "result " + std::to_string(o.result);
    if (!o.parsed) return "unparsable response";
    return "error " + std::to_string(o.error);
}

// The private value `param` of pkey as needles, big-endian and as the
// little-endian limbs of a BIGNUM.
void PrivateValueNeedles(const EVP_PKEY* pkey, const char* param, const char* name) {
    BIGNUM* bn = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bn_param(pkey, param, &bn)) << name;
    const int n = BN_num_bytes(bn);
    std::vector<uint8_t> buf(static_cast<size_t>(n));
    ASSERT_GE(n, 16);
    BN_bn2binpad(bn, buf.data(), n);
    EXPECT_TRUE(alloc_hooks::AddNeedle(name, buf.data(), buf.size()));
    BN_bn2lebinpad(bn, buf.data(), n);
    EXPECT_TRUE(alloc_hooks::AddNeedle(name, buf.data(), buf.size()));
    OPENSSL_cleanse(buf.data(), buf.size());
    BN_clear_free(bn);
}

// One command under test: prepare runs first (its allocations are not
// counted), then the command, then cleanup with the command's outcome.
struct Case {
    std::string name;
    std::function<void()> prepare;
    std::function<Outcome()> run;
    std::function<void(const Outcome&)> cleanup;
};

class AllocationFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(alloc_hooks::OpenSslHooksInstalled());
        gfhost::Settings settings;
        settings.state_dir = state_.path();
        std::string error;
        ASSERT_TRUE(gfhost::Configure(settings, &error)) << error;
        gfhost::ClearFaults();
        rt_.reset(new gfhost::TaRuntime());
        km_.reset(new Client(rt_.get()));
        // Only the command under test is counted, not what prepares or
        // cleans up after it.
        km_->before_invoke = [this] {
            if (!measuring_) return;
            alloc_hooks::ResetCount();
            alloc_hooks::SetTraceThrowingNew(trace_);
            alloc_hooks::SetRecordSites(trace_);
            alloc_hooks::FailAt(fail_at_);
        };
        km_->after_invoke = [this] {
            if (!measuring_) return;
            count_ = alloc_hooks::Count();
            injected_ = alloc_hooks::FailureInjected();
            in_openssl_ = alloc_hooks::FailureWasInOpenSsl();

            alloc_hooks::FailAt(0);
            alloc_hooks::SetTraceThrowingNew(false);
            alloc_hooks::SetRecordSites(false);
        };
    }
    void TearDown() override {
        km_.reset();
        rt_.reset();
        alloc_hooks::SetChecking(false);
        alloc_hooks::ClearNeedles();
    }

    // Counts, then fails each allocation in turn; returns the points swept.
    uint64_t Sweep(const Case& c) {
        // A warm-up run: one-time library set-up (algorithm fetches, error
        // strings, the operation table) is not part of the command's cost.
        RunOnce(c, 0, false);
        const Outcome counted = RunOnce(c, 0, true);
        EXPECT_TRUE(counted.ok()) << c.name << ": " << Describe(counted);
        const uint64_t points = count_;  // may be 0: abort allocates nothing
        for (const std::string& stack : alloc_hooks::TaThrowingNewStacks()) {
            ADD_FAILURE() << c.name << ": throwing operator new inside the TA:\n" << stack;
        }
        // Each distinct call stack is failed once: OpenSSL's decoders and
        // big-number code allocate from the same places many times over.
        const std::vector<uint64_t> sites = alloc_hooks::Sites();
        EXPECT_EQ(points, sites.size()) << c.name;
        std::set<uint64_t> swept;
        uint64_t distinct = 0;
        std::map<std::string, int> seen;
        int bad = 0;  // stop a case after a few faults; the first ones tell
        for (uint64_t n = 1; n <= points && bad < 3; ++n) {
            if (n <= sites.size() && !swept.insert(sites[n - 1]).second) continue;
            ++distinct;
            const Outcome o = RunOnce(c, n, false);
            if (!injected_) {
                ++seen["no failure reached"];
                if (!o.ok()) {
                    ++bad;
                    ADD_FAILURE() << c.name << " at " << n << ": " << Describe(o);
                }
            } else {
                ++seen[(in_openssl_ ? "OpenSSL: " : "TA: ") + Describe(o)];
                if (!Acceptable(o, in_openssl_,
                                in_openssl_ || !o.ok() ? std::string()
                                                       : alloc_hooks::FailedAllocationStack())) {
                    ++bad;
                    ADD_FAILURE() << c.name << ", allocation " << n << " failing: " << Describe(o)
                                  << "\n" << alloc_hooks::FailedAllocationStack();
                }
            }
            if (o.ok()) continue;  // a success leaves the TA as any success does
            const Outcome again = RunOnce(c, 0, false);
            if (!again.ok()) {
                ++bad;
                ADD_FAILURE() << c.name << " after allocation " << n
                              << " failed: " << Describe(again);
            }
        }
        std::string summary;
        for (const auto& kv : seen) summary += " " + kv.first + " x" + std::to_string(kv.second);
        printf("[ sweep    ] %-30s %5llu allocations, %4llu sites failed:%s\n", c.name.c_str(),
               static_cast<unsigned long long>(points), static_cast<unsigned long long>(distinct),
               summary.c_str());
        return distinct;
    }

    Outcome RunOnce(const Case& c, uint64_t fail_at, bool trace) {
        if (c.prepare) c.prepare();
        fail_at_ = fail_at;
        trace_ = trace;
        count_ = 0;
        injected_ = in_openssl_ = false;
        measuring_ = true;
        const Outcome o = c.run();
        measuring_ = false;
        fail_at_ = 0;
        trace_ = false;
        if (c.cleanup) c.cleanup(o);
        return o;
    }

    static Bytes Pkcs8(EVP_PKEY* pkey) {
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
        unsigned char* der = nullptr;
        const int n = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : 0;
        PKCS8_PRIV_KEY_INFO_free(p8);
        Bytes out(der, der + (n > 0 ? n : 0));
        OPENSSL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
        EVP_PKEY_free(pkey);
        return out;
    }

    testing_support::TempDir state_;
    std::unique_ptr<gfhost::TaRuntime> rt_;
    std::unique_ptr<Client> km_;
    uint64_t fail_at_ = 0;
    bool trace_ = false;
    uint64_t count_ = 0;
    bool injected_ = false;
    bool in_openssl_ = false;
    bool measuring_ = false;

    void SweepGroups(const std::set<std::string>& groups);
};

// Builds the cases of the named groups and sweeps them.
void AllocationFailure::SweepGroups(const std::set<std::string>& groups) {
    Client& km = *km_;
    const uint8_t aes_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EVP_PKEY* rsa_key = EVP_RSA_gen(512);
    EVP_PKEY* ec_key = EVP_EC_gen("P-256");
    ASSERT_NE(nullptr, rsa_key);
    ASSERT_NE(nullptr, ec_key);
    ASSERT_TRUE(alloc_hooks::AddNeedle("AES key", aes_key, sizeof(aes_key)));
    PrivateValueNeedles(rsa_key, OSSL_PKEY_PARAM_RSA_D, "RSA private exponent");
    PrivateValueNeedles(rsa_key, OSSL_PKEY_PARAM_RSA_FACTOR1, "RSA prime p");
    PrivateValueNeedles(ec_key, OSSL_PKEY_PARAM_PRIV_KEY, "EC private scalar");
    const Bytes rsa_pkcs8 = Pkcs8(rsa_key);
    const Bytes ec_pkcs8 = Pkcs8(ec_key);
    alloc_hooks::TakeHits();
    ASSERT_TRUE(alloc_hooks::ExclusionResolved());
    const uint64_t hits_before = alloc_hooks::HitCount();
    alloc_hooks::SetChecking(true);
    ASSERT_FALSE(rsa_pkcs8.empty());
    ASSERT_FALSE(ec_pkcs8.empty());

    Bytes aes, hmac, rsa, ec;
    ASSERT_TRUE(km.Import(hygiene::AesDescription(128), KM_KEY_FORMAT_RAW, aes_key,
                          sizeof(aes_key), &aes).ok());
    ASSERT_TRUE(km.Generate(hygiene::HmacKeyDescription(), &hmac).ok());
    ASSERT_TRUE(km.Import(hygiene::RsaDescription(0), KM_KEY_FORMAT_PKCS8, rsa_pkcs8.data(),
                          rsa_pkcs8.size(), &rsa).ok());
    ASSERT_TRUE(km.Import(hygiene::EcDescription(0), KM_KEY_FORMAT_PKCS8, ec_pkcs8.data(),
                          ec_pkcs8.size(), &ec).ok());

    const Bytes data(32, 0x5a), nonce12(12, 7);
    AuthorizationSet mac;
    mac.push_back_int(KM_TAG_MAC_LENGTH, 256);

    // The operations swept at begin, update, finish and abort.
    struct Op {
        const char* name;
        const Bytes* key;
        keymaster_purpose_t purpose;
        AuthorizationSet params;
        Bytes signature;  // for verification at finish
    };
    std::vector<Op> ops;
    ops.push_back({"AES-GCM encrypt", &aes, KM_PURPOSE_ENCRYPT,
                   hygiene::CipherParams(KM_MODE_GCM, KM_PAD_NONE, nonce12), {}});
    ops.push_back({"AES-CBC decrypt", &aes, KM_PURPOSE_DECRYPT,
                   hygiene::CipherParams(KM_MODE_CBC, KM_PAD_NONE, Bytes(16, 3)), {}});
    ops.push_back({"HMAC sign", &hmac, KM_PURPOSE_SIGN, mac, {}});
    ops.push_back({"HMAC verify", &hmac, KM_PURPOSE_VERIFY, {}, {}});
    ops.push_back({"RSA PSS sign", &rsa, KM_PURPOSE_SIGN,
                   hygiene::PadDigest(KM_PAD_RSA_PSS, KM_DIGEST_SHA1), {}});
    ops.push_back({"RSA PKCS1 verify", &rsa, KM_PURPOSE_VERIFY,
                   hygiene::PadDigest(KM_PAD_RSA_PKCS1_1_5_SIGN, KM_DIGEST_SHA_2_256), {}});
    ops.push_back({"RSA OAEP encrypt", &rsa, KM_PURPOSE_ENCRYPT,
                   hygiene::PadDigest(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1), {}});
    ops.push_back({"RSA OAEP decrypt", &rsa, KM_PURPOSE_DECRYPT,
                   hygiene::PadDigest(KM_PAD_RSA_OAEP, KM_DIGEST_SHA1), {}});
    ops.push_back({"ECDSA sign", &ec, KM_PURPOSE_SIGN, hygiene::Digest(KM_DIGEST_SHA_2_256), {}});
    ops.push_back({"ECDSA verify", &ec, KM_PURPOSE_VERIFY,
                   hygiene::Digest(KM_DIGEST_SHA_2_256), {}});

    // Inputs and signatures that make each operation succeed.
    Bytes rsa_ciphertext;
    for (Op& op : ops) {
        if (op.purpose == KM_PURPOSE_VERIFY) {
            AuthorizationSet sign_params(op.params);
            if (op.key == &hmac) sign_params.Reinitialize(mac);
            ASSERT_TRUE(km.Op(KM_PURPOSE_SIGN, *op.key, sign_params, data, &op.signature).ok())
                << op.name;
        }
    }
    ASSERT_TRUE(km.Op(KM_PURPOSE_ENCRYPT, rsa, ops[6].params, Bytes(20, 9), &rsa_ciphertext).ok());
    auto input_of = [&](const Op& op) {
        return op.key == &rsa && op.purpose == KM_PURPOSE_DECRYPT ? rsa_ciphertext
               : op.key == &rsa && op.purpose == KM_PURPOSE_ENCRYPT ? Bytes(20, 9)
                                                                    : data;
    };

    keymaster_operation_handle_t handle = 0;
    auto abort_open = [&](const Outcome&) {
        if (handle != 0) km.Abort(handle);
        handle = 0;
    };

    std::vector<Case> cases;
    std::string group;
    auto add = [&](Case c) {
        if (groups.count(group) != 0) cases.push_back(std::move(c));
    };
    group = "queries";
    uint32_t supported[] = {GET_SUPPORTED_ALGORITHMS, GET_SUPPORTED_BLOCK_MODES,
                            GET_SUPPORTED_PADDING_MODES, GET_SUPPORTED_DIGESTS,
                            GET_SUPPORTED_IMPORT_FORMATS, GET_SUPPORTED_EXPORT_FORMATS};
    for (uint32_t cmd : supported) {
        add({"supported list 0x" + std::to_string(cmd - 0x2000), nullptr,
                         [&km, cmd]() {
                             SupportedListResponse resp;
                             if (cmd == GET_SUPPORTED_ALGORITHMS) {
                                 SupportedAlgorithmsRequest req;
                                 return km.Run(cmd, req, &resp);
                             }
                             if (cmd >= GET_SUPPORTED_IMPORT_FORMATS) {
                                 SupportedFormatsRequest req;
                                 req.algorithm = KM_ALGORITHM_RSA;
                                 return km.Run(cmd, req, &resp);
                             }
                             SupportedModesRequest req;
                             req.algorithm = KM_ALGORITHM_AES;
                             req.purpose = KM_PURPOSE_ENCRYPT;
                             if (cmd == GET_SUPPORTED_DIGESTS) req.algorithm = KM_ALGORITHM_HMAC;
                             if (cmd == GET_SUPPORTED_DIGESTS) req.purpose = KM_PURPOSE_SIGN;
                             return km.Run(cmd, req, &resp);
                         },
                         nullptr});
    }
    add({"add entropy", nullptr, [&km, &data]() {
                         AddEntropyRequest req;
                         req.random_data.Reinitialize(data.data(), data.size());
                         AddEntropyResponse resp;
                         return km.Run(ADD_RNG_ENTROPY, req, &resp);
                     }, nullptr});
    group = "generate";
    const std::pair<const char*, AuthorizationSet> generated[] = {
        {"generate AES", hygiene::AesDescription(128)},
        {"generate HMAC", hygiene::HmacKeyDescription()},
        {"generate EC", hygiene::EcDescription(256)},
        {"generate RSA-512", hygiene::RsaDescription(512)}};
    for (const auto& g : generated) {
        const AuthorizationSet* desc = &g.second;
        add({g.first, nullptr, [&km, desc]() { return km.Generate(*desc, nullptr); },
                         nullptr});
    }
    group = "import";
    add({"import AES raw", nullptr, [&]() {
                         return km.Import(hygiene::AesDescription(128), KM_KEY_FORMAT_RAW,
                                          aes_key, sizeof(aes_key), nullptr);
                     }, nullptr});
    add({"import EC PKCS#8", nullptr, [&]() {
                         return km.Import(hygiene::EcDescription(0), KM_KEY_FORMAT_PKCS8,
                                          ec_pkcs8.data(), ec_pkcs8.size(), nullptr);
                     }, nullptr});
    add({"import RSA PKCS#8", nullptr, [&]() {
                         return km.Import(hygiene::RsaDescription(0), KM_KEY_FORMAT_PKCS8,
                                          rsa_pkcs8.data(), rsa_pkcs8.size(), nullptr);
                     }, nullptr});
    group = "keys";
    add({"key characteristics", nullptr, [&]() { return km.Characteristics(ec); },
                     nullptr});
    add({"export EC", nullptr, [&]() { return km.Export(ec); }, nullptr});
    add({"export RSA", nullptr, [&]() { return km.Export(rsa); }, nullptr});
    add({"delete key", nullptr, [&]() {
                         DeleteKeyRequest req;
                         req.key_blob.Set(aes.data(), aes.size());
                         DeleteKeyResponse resp;
                         return km.Run(DELETE_KEY, req, &resp);
                     }, nullptr});

    for (const Op& op : ops) {
        group = op.key == &rsa ? "rsa operations" : op.key == &ec ? "ec operations"
                                                                   : "symmetric operations";
        const Op* o = &op;
        const Bytes input = input_of(op);
        auto begin = [&km, o, &handle]() {
            handle = 0;
            return km.Begin(o->purpose, *o->key, o->params, &handle);
        };
        auto begin_ok = [begin]() { ASSERT_TRUE(begin().ok()); };
        add({std::string("begin ") + op.name, nullptr, begin, abort_open});
        add({std::string("update ") + op.name, begin_ok,
                         [&km, &handle, input]() {
                             Outcome r = km.Update(handle, input, nullptr);
                             return r;
                         },
                         abort_open});
        add({std::string("finish ") + op.name,
                         [&km, &handle, begin_ok, input]() {
                             begin_ok();
                             ASSERT_TRUE(km.Update(handle, input, nullptr).ok());
                         },
                         [&km, &handle, o]() {
                             Outcome r = km.Finish(handle, o->signature, nullptr);
                             if (r.result == 0 && r.parsed) handle = 0;  // finish ends it
                             return r;
                         },
                         abort_open});
    }
    group = "lifecycle";
    add({"abort", [&]() { ASSERT_TRUE(km.Begin(ops[0].purpose, aes, ops[0].params,
                                                           &handle).ok()); },
                     [&]() { return km.Abort(handle); }, abort_open});

    // Command 0 as the Gatekeeper.
    add({"auth-token key", nullptr, [&km]() {
                         gfhost::InvokeResult r = km.Invoke(0, gfhost::Caller::kGatekeeper, {});
                         Outcome o;
                         o.result = r.result;
                         o.parsed = true;
                         o.error = r.response.size() == 32 ? KM_ERROR_OK : KM_ERROR_UNKNOWN_ERROR;
                         return o;
                     }, nullptr});
    // The first command of a fresh TA instance creates the keymaster object,
    // the context and its factories, and the operation table.
    add({"first begin after restart",
                     [&]() {
                         ASSERT_EQ(0, rt_->Invoke(gfhost::kCmdRestart,
                                                  gfhost::Caller::kNormalWorld, {}, 0).result);
                     },
                     [&]() {
                         handle = 0;
                         return km.Begin(ops[0].purpose, aes, ops[0].params, &handle);
                     },
                     abort_open});
    // Last: every success invalidates the blobs above.
    add({"delete all keys", nullptr, [&km]() { return km.DeleteAll(); }, nullptr});

    uint64_t total = 0;
    for (const Case& c : cases) {
        total += Sweep(c);
    }
    printf("[ sweep    ] %zu commands, %llu allocation-failure points (distinct sites)\n", cases.size(),
           static_cast<unsigned long long>(total));

    alloc_hooks::SetChecking(false);
    EXPECT_EQ(hits_before, alloc_hooks::HitCount());
    for (const alloc_hooks::Hit& h : alloc_hooks::TakeHits()) {
        ADD_FAILURE() << "released block of " << h.block_size << " bytes holds the " << h.needle
                      << ", released at:\n" << h.stack;
    }
}

TEST_F(AllocationFailure, SupportedListsAndEntropy) { SweepGroups({"queries"}); }
TEST_F(AllocationFailure, GenerateEveryAlgorithm) { SweepGroups({"generate"}); }
TEST_F(AllocationFailure, ImportRawAndPkcs8) { SweepGroups({"import"}); }
TEST_F(AllocationFailure, CharacteristicsExportDelete) { SweepGroups({"keys"}); }
TEST_F(AllocationFailure, AesAndHmacOperations) { SweepGroups({"symmetric operations"}); }
TEST_F(AllocationFailure, RsaOperations) { SweepGroups({"rsa operations"}); }
TEST_F(AllocationFailure, EcdsaOperations) { SweepGroups({"ec operations"}); }
// Abort, command 0, the first command of a fresh instance, delete-all.
TEST_F(AllocationFailure, LifecycleCommands) { SweepGroups({"lifecycle"}); }

}  // namespace
