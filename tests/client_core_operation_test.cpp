// The operation driver and batch frames on the TA in this process, through a
// transport that counts frames: a job that fits one update is one frame,
// longer input goes in 1 MiB updates, outputs check out with OpenSSL, and a
// batch body that breaks its layout is refused before any of its steps
// runs. Then pipelined updates through a daemon's socket, and the one rule
// for authentication tokens.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>

#include "protocol.h"
#include "client.h"
#include "device.h"
#include "io_util.h"
#include "operation.h"
#include "support/host_state_dir.h"
#include "support/kmctl_runner.h"

namespace {

using namespace keymaster;
using okm::Bytes;
using okm::Span;

class Counting : public okm::Transport {
  public:
    explicit Counting(okm::Transport* inner) : inner_(inner) {}
    int32_t Deliver(uint32_t command, gfhost::Caller caller, const Span* parts, size_t count,
                    uint32_t capacity, Span* response) override {
        commands.push_back(command);
        return inner_->Deliver(command, caller, parts, count, capacity, response);
    }
    std::vector<uint32_t> commands;

  private:
    okm::Transport* inner_;
};

Bytes Random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

class OperationDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        okm::DeviceOptions options;
        options.state_dir = state_.path();
        std::string error;
        device_ = okm::OpenDevice(options, &error);
        ASSERT_TRUE(device_) << error;
        counting_.reset(new Counting(device_.get()));
        client_.reset(new okm::Client(counting_.get()));
    }

    Bytes Import(const AuthorizationSet& description, keymaster_key_format_t format,
                 const Bytes& key) {
        ImportKeyResponse r;
        EXPECT_EQ(client_->Import(description, format, key, &r), KM_ERROR_OK) << client_->failure();
        return Bytes(r.key_blob.data, r.key_blob.data + r.key_blob.size);
    }

    testing_support::TempDir state_;
    std::shared_ptr<okm::Transport> device_;
    std::unique_ptr<Counting> counting_;
    std::unique_ptr<okm::Client> client_;
};

Bytes Der(EVP_PKEY* key) {
    uint8_t* der = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

bool GcmOpens(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& sealed,
              const Bytes& plain) {
    if (sealed.size() != plain.size() + 16) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int n = 0, m = 0;
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(plain.size())) ==
            1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                            const_cast<uint8_t*>(sealed.data() + plain.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok && memcmp(out.data(), plain.data(), plain.size()) == 0;
}

AuthorizationSet EcSigning() {
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    d.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    return d;
}

AuthorizationSet AesGcmSealing() {
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    d.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    d.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    d.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    d.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    return d;
}

// The jobs the tests run: an ECDSA SHA-256 signature, an AES-GCM sealing
// with `aad`. The job views the blob and `aad` in place: they must outlive it.
okm::OperationSpec SignSpec(const Bytes& blob) {
    okm::OperationSpec spec;
    spec.purpose = KM_PURPOSE_SIGN;
    spec.blob = Span{blob.data(), blob.size()};
    spec.begin_params.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    return spec;
}

okm::OperationSpec SealSpec(const Bytes& blob, const Bytes& aad) {
    okm::OperationSpec spec;
    spec.purpose = KM_PURPOSE_ENCRYPT;
    spec.blob = Span{blob.data(), blob.size()};
    spec.begin_params.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    spec.begin_params.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    spec.begin_params.push_back_int(KM_TAG_MAC_LENGTH, 128);
    spec.aad = Span{aad.data(), aad.size()};
    return spec;
}

// A job on `input`, from memory (Run) or from a reader (Stream, which
// fills it in place); the output into *output.
keymaster_error_t Drive(okm::OperationDriver& driver, const okm::OperationSpec& spec,
                        const Bytes& input, bool streamed, Bytes* output,
                        AuthorizationSet* begun) {
    auto sink = [output](const uint8_t* p, size_t n) { output->insert(output->end(), p, p + n); };
    if (!streamed) return driver.Run(spec, Span{input.data(), input.size()}, sink, begun);
    size_t fed = 0;
    return driver.Stream(
        spec,
        [&](uint8_t* buf, size_t max) {
            const size_t n = std::min(max, input.size() - fed);
            if (n > 0) memcpy(buf, input.data() + fed, n);  // no data() when empty
            fed += n;
            return n;
        },
        static_cast<long long>(input.size()), sink, begun);
}

bool EcdsaVerifies(EVP_PKEY* key, const Bytes& signature, const Bytes& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                     message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Whether `sealed` opens to `plain` under the nonce the begin returned.
bool Opens(const Bytes& key, const AuthorizationSet& begun, const Bytes& aad,
           const Bytes& sealed, const Bytes& plain) {
    keymaster_blob_t nonce{};
    return begun.GetTagValueBlob(KM_TAG_NONCE, &nonce) &&
           GcmOpens(key, Bytes(nonce.data, nonce.data + nonce.data_length), aad, sealed, plain);
}

// One frame for a job that fits one update, 1 MiB updates beyond; every
// output is checked by OpenSSL, through Run (input in memory) and Stream
// (input from a reader, filled in place).
TEST_F(OperationDriverTest, AJobIsOneFrameAndLongInputGoesInMegabyteUpdates) {
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    ASSERT_NE(ec, nullptr);
    const Bytes ec_blob = Import(EcSigning(), KM_KEY_FORMAT_PKCS8, Der(ec));
    const Bytes aes_key = Random(16), aad = Random(40);
    const Bytes aes_blob = Import(AesGcmSealing(), KM_KEY_FORMAT_RAW, aes_key);

    struct Case {
        bool sign;
        size_t size;
        bool streamed;
        size_t frames;  // begin, updates, finish; or one batch
    } cases[] = {
        {true, 32, false, 1},
        {true, 0, true, 1},
        {false, okm::kChunkBytes, false, 1},
        {false, okm::kChunkBytes, true, 1},
        {false, 3 * okm::kChunkBytes + 5, false, 6},
        {false, 3 * okm::kChunkBytes + 5, true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.sign ? " signed" : " sealed") +
                     (c.streamed ? ", streamed" : ""));
        const Bytes input = Random(c.size);
        Bytes output;
        AuthorizationSet begun;
        okm::OperationDriver driver(*client_);
        counting_->commands.clear();
        const keymaster_error_t error =
            Drive(driver, c.sign ? SignSpec(ec_blob) : SealSpec(aes_blob, aad), input,
                  c.streamed, &output, &begun);
        ASSERT_EQ(error, KM_ERROR_OK) << driver.step() << ": " << driver.failure();
        EXPECT_EQ(counting_->commands.size(), c.frames);
        if (c.frames == 1) {
            EXPECT_EQ(counting_->commands[0], okm::kCmdBatch);
        }
        if (c.sign) {
            EXPECT_TRUE(EcdsaVerifies(ec, output, input));
        } else {
            EXPECT_TRUE(Opens(aes_key, begun, aad, output, input));
        }
    }
    EVP_PKEY_free(ec);
}

// A step that fails stops the batch: its answer is the last, and the
// operation is gone (a verify whose signature does not match).
TEST_F(OperationDriverTest, AFailingStepEndsTheBatchAndTheOperation) {
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    AuthorizationSet description;
    description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    const Bytes blob = Import(description, KM_KEY_FORMAT_PKCS8, Der(ec));
    EVP_PKEY_free(ec);
    const Bytes message(10, 'm'), bad_signature(70, 1);
    okm::OperationSpec spec;
    spec.purpose = KM_PURPOSE_VERIFY;
    spec.blob = Span{blob.data(), blob.size()};
    spec.begin_params.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    spec.signature = Span{bad_signature.data(), bad_signature.size()};
    okm::OperationDriver driver(*client_);
    EXPECT_EQ(driver.Run(spec, Span{message.data(), message.size()}, [](const uint8_t*, size_t) {},
                         nullptr),
              KM_ERROR_VERIFICATION_FAILED);
    EXPECT_STREQ(driver.step(), "finish");

    const Bytes wrong_blob(blob.size(), 7);
    spec.blob = Span{wrong_blob.data(), wrong_blob.size()};
    EXPECT_EQ(driver.Run(spec, Span{message.data(), message.size()}, [](const uint8_t*, size_t) {},
                         nullptr),
              KM_ERROR_INVALID_KEY_BLOB);
    EXPECT_STREQ(driver.step(), "begin");
}

// Bodies that break the batch layout are refused whole: a key that may be
// used once per boot still begins afterwards, so no begin of them ran.
TEST_F(OperationDriverTest, AMalformedBatchIsRefusedBeforeAnyStepRuns) {
    AuthorizationSet description;
    description.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    description.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    description.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    description.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    description.push_back_int(KM_TAG_MAX_USES_PER_BOOT, 1);
    description.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    const Bytes blob = Import(description, KM_KEY_FORMAT_RAW, Random(32));
    BeginOperationRequest begin;
    begin.purpose = KM_PURPOSE_SIGN;
    begin.key_blob.Set(blob.data(), blob.size());
    begin.additional_params.push_back_int(KM_TAG_MAC_LENGTH, 256);
    const Bytes begin_bytes = okm::SerializeMessage(begin);
    uint8_t abort_bytes[8] = {};

    // A body: count, then (command, flags, capacity, request) steps.
    struct Step {
        uint32_t command, flags, capacity;
        Bytes request;
    };
    auto body = [](uint32_t count, const std::vector<Step>& steps) {
        Bytes b(4);
        gfhost::PutU32(b.data(), count);
        for (const Step& s : steps) {
            uint8_t head[16];
            gfhost::PutU32(head, s.command);
            gfhost::PutU32(head + 4, s.flags);
            gfhost::PutU32(head + 8, s.capacity);
            gfhost::PutU32(head + 12, static_cast<uint32_t>(s.request.size()));
            b.insert(b.end(), head, head + 16);
            b.insert(b.end(), s.request.begin(), s.request.end());
        }
        return b;
    };
    const Step good{BEGIN_OPERATION, 0, 4096, begin_bytes};
    const Step abort{ABORT_OPERATION, okm::kStepTakesHandle, 64, Bytes(abort_bytes, abort_bytes + 8)};
    Bytes trailing = body(2, {good, abort});
    trailing.push_back(0);
    Bytes short_step = body(2, {good, abort});
    short_step.resize(short_step.size() - 1);
    struct Case {
        const char* what;
        Bytes body;
        uint32_t capacity;
    } cases[] = {
        {"no steps", body(0, {}), 1024},
        {"more steps than allowed", body(17, std::vector<Step>(17, good)), 1u << 20},
        {"a command that is not an operation step",
         body(2, {good, Step{GENERATE_KEY, 0, 4096, Bytes(8)}}), 1u << 16},
        {"an unknown flag", body(2, {good, Step{ABORT_OPERATION, 2, 64, Bytes(8)}}), 1u << 16},
        {"a handle taken before any begin", body(2, {abort, good}), 1u << 16},
        {"a handle taken into fewer than 8 bytes",
         body(2, {good, Step{ABORT_OPERATION, okm::kStepTakesHandle, 64, Bytes(7)}}), 1u << 16},
        {"a capacity below the steps' answers", body(2, {good, abort}), 4 + 8 + 4096 + 8 + 63},
        {"bytes after the last step", trailing, 1u << 16},
        {"a step longer than the body", short_step, 1u << 16},
        {"a count past the steps", body(3, {good, abort}), 1u << 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Span part{c.body.data(), c.body.size()};
        Span response;
        EXPECT_EQ(device_->Deliver(okm::kCmdBatch, gfhost::Caller::kNormalWorld, &part, 1,
                                   c.capacity, &response),
                  GF_INVOKE_BAD_REQUEST);
        EXPECT_EQ(response.size, 0u);
    }
    // The same begin and abort well formed: the key's one use.
    const Bytes fine = body(2, {good, abort});
    const Span part{fine.data(), fine.size()};
    Span response;
    ASSERT_EQ(device_->Deliver(okm::kCmdBatch, gfhost::Caller::kNormalWorld, &part, 1,
                               4 + 8 + 4096 + 8 + 64, &response),
              GF_INVOKE_OK);
    okm::StepAnswer answers[2];
    size_t ran = 0;
    ASSERT_TRUE(okm::ParseBatchResponse(response, answers, 2, &ran));
    ASSERT_EQ(ran, 2u);
    BeginOperationResponse begun;
    const uint8_t* p = answers[0].response.data;
    ASSERT_TRUE(begun.Deserialize(&p, p + answers[0].response.size));
    EXPECT_EQ(begun.error, KM_ERROR_OK);
    AbortOperationResponse aborted;
    p = answers[1].response.data;
    ASSERT_TRUE(aborted.Deserialize(&p, p + answers[1].response.size));
    EXPECT_EQ(aborted.error, KM_ERROR_OK) << "the abort named the begin's handle";
    uint64_t handle = 0;
    EXPECT_EQ(client_->Begin(KM_PURPOSE_SIGN, blob, begin.additional_params, &handle, nullptr),
              KM_ERROR_KEY_MAX_OPS_EXCEEDED)
        << "the one use went to the well-formed batch";
}

// Through a daemon's socket, input above kPipelineOneFrame goes in updates
// each sent before the answer of the one before it is read. Outputs check
// out with OpenSSL at sizes around the chunk; a step that fails while the
// next frame is on its way, and a sink that throws with frames
// outstanding, leave the connection in step for the next job.
TEST(PipelinedOperation, LongInputThroughADaemonChecksOutAndFailuresKeepTheConnectionInStep) {
    testing_support::TempDir dir;
    const std::string state = dir.path() + "/state", sock = dir.path() + "/km.sock";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    const pid_t pid = testing_support::SpawnKmctl({"--state", state, "serve", "--socket", sock},
                                                  "", dir.path() + "/out", dir.path() + "/err");
    okm::SocketTransport transport;
    for (int i = 0; i < 1000 && !transport.Connect(sock); ++i) usleep(10000);
    ASSERT_TRUE(transport.Pipelines());
    okm::Client client(&transport);
    auto import = [&](const AuthorizationSet& description, keymaster_key_format_t format,
                      const Bytes& key) {
        ImportKeyResponse r;
        EXPECT_EQ(client.Import(description, format, key, &r), KM_ERROR_OK) << client.failure();
        return Bytes(r.key_blob.data, r.key_blob.data + r.key_blob.size);
    };
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    ASSERT_TRUE(ec != nullptr && rsa != nullptr);
    const Bytes ec_blob = import(EcSigning(), KM_KEY_FORMAT_PKCS8, Der(ec));
    const Bytes aes_key = Random(16), aad = Random(40);
    const Bytes aes_blob = import(AesGcmSealing(), KM_KEY_FORMAT_RAW, aes_key);
    // Raw RSA takes at most a modulus of input: a larger update fails.
    AuthorizationSet raw_rsa;
    raw_rsa.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    raw_rsa.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    raw_rsa.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
    raw_rsa.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    raw_rsa.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    const Bytes rsa_blob = import(raw_rsa, KM_KEY_FORMAT_PKCS8, Der(rsa));
    // A 32-byte signature that verifies: the connection is in step.
    auto signs = [&]() {
        const Bytes message = Random(32);
        Bytes signature;
        okm::OperationDriver driver(client);
        return Drive(driver, SignSpec(ec_blob), message, false, &signature, nullptr) ==
                   KM_ERROR_OK &&
               EcdsaVerifies(ec, signature, message);
    };

    const size_t chunk = okm::kPipelineChunkBytes;
    struct Case {
        bool sign;
        size_t size;
        bool streamed;
    } cases[] = {
        {false, okm::kPipelineOneFrame, false},  {false, okm::kPipelineOneFrame + 1, false},
        {false, 3 * chunk + 5, false},           {false, 3 * chunk + 5, true},
        {false, 2 * okm::kChunkBytes + 7, false}, {false, 2 * okm::kChunkBytes + 7, true},
        {true, okm::kChunkBytes + 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.sign ? " signed" : " sealed") +
                     (c.streamed ? ", streamed" : ""));
        const Bytes input = Random(c.size);
        Bytes output;
        AuthorizationSet begun;
        okm::OperationDriver driver(client);
        ASSERT_EQ(Drive(driver, c.sign ? SignSpec(ec_blob) : SealSpec(aes_blob, aad), input,
                        c.streamed, &output, &begun),
                  KM_ERROR_OK)
            << driver.step() << ": " << driver.failure();
        if (c.sign) {
            EXPECT_TRUE(EcdsaVerifies(ec, output, input));
        } else {
            EXPECT_TRUE(Opens(aes_key, begun, aad, output, input));
        }
    }
    {
        SCOPED_TRACE("the first update fails while the second is on its way");
        okm::OperationSpec spec;
        spec.purpose = KM_PURPOSE_SIGN;
        spec.blob = Span{rsa_blob.data(), rsa_blob.size()};
        spec.begin_params.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
        spec.begin_params.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
        Bytes ignored;
        okm::OperationDriver driver(client);
        EXPECT_EQ(Drive(driver, spec, Random(4 * chunk), false, &ignored, nullptr),
                  KM_ERROR_INVALID_INPUT_LENGTH);
        EXPECT_STREQ(driver.step(), "update");
        EXPECT_TRUE(signs());
    }
    {
        SCOPED_TRACE("a sink throws with a frame outstanding");
        const Bytes input = Random(4 * chunk);
        okm::OperationDriver driver(client);
        EXPECT_THROW(driver.Run(SealSpec(aes_blob, aad), Span{input.data(), input.size()},
                                [](const uint8_t*, size_t) { throw std::runtime_error("full"); },
                                nullptr),
                     std::runtime_error);
        EXPECT_TRUE(signs());
    }
    EVP_PKEY_free(ec);
    EVP_PKEY_free(rsa);
    kill(pid, SIGTERM);
    testing_support::WaitStatus(pid);
}

TEST(AuthPlan, OneRuleFromTheKeysLists) {
    struct Case {
        const char* what;
        std::vector<keymaster_key_param_t> params;
        bool required;
        uint32_t authenticator;
        bool at_begin;
    } cases[] = {
        {"no user", {keymaster_param_enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_FINGERPRINT)}, false,
         HW_AUTH_FINGERPRINT, false},
        {"password and fingerprint: the lowest bit",
         {keymaster_param_long(KM_TAG_USER_SECURE_ID, 9),
          keymaster_param_enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_PASSWORD | HW_AUTH_FINGERPRINT)},
         true, HW_AUTH_PASSWORD, false},
        {"fingerprint",
         {keymaster_param_long(KM_TAG_USER_SECURE_ID, 9),
          keymaster_param_enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_FINGERPRINT),
          keymaster_param_int(KM_TAG_AUTH_TIMEOUT, 60)},
         true, HW_AUTH_FINGERPRINT, true},
        {"any", {keymaster_param_long(KM_TAG_USER_SECURE_ID, 9),
                 keymaster_param_enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_ANY)},
         true, HW_AUTH_PASSWORD, false},
        {"no auth required wins",
         {keymaster_param_long(KM_TAG_USER_SECURE_ID, 9), keymaster_param_bool(KM_TAG_NO_AUTH_REQUIRED)},
         false, HW_AUTH_PASSWORD, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const okm::AuthPlan plan = okm::PlanAuth(c.params.data(), c.params.size());
        EXPECT_EQ(plan.required, c.required);
        EXPECT_EQ(plan.authenticator_type, c.authenticator);
        EXPECT_EQ(plan.at_begin, c.at_begin);
        if (c.required) {
            EXPECT_EQ(plan.user_secure_id, 9u);
        }
    }
}

}  // namespace
