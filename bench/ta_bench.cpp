// Benchmarks of the TA, each against OpenSSL doing the same cryptographic work
// on the same key and data in the same run.
//
// Every case is one benchmark whose iterations alternate the TA path and its
// raw reference (the order swaps every iteration), both timed with the same
// clock, so a noisy stretch of the machine hits both sides alike. The
// benchmark's own time is the TA's (manual time); its counters are
//   ta_time, ref_time  seconds per operation of each side,
//   ratio              ref_time / ta_time, i.e. TA throughput / raw throughput,
//   target             the ratio the TA is expected to reach (0: none).
// The label says what the reference does where that is not the plain raw
// equivalent. ratios.py turns the JSON output into the ratio table.
//
// The TA path is the one a client's commands take: serialized requests
// through TaRuntime::Invoke (or the `kmctl serve` socket), begin, update,
// finish, with the key blob unsealed at every begin. Each command gets a
// response capacity close to its real output, because the runtime zeroes and
// wipes the whole capacity on every call. Requests are serialized once per
// case and only the operation handle is patched per operation, and hot-path
// responses are checked in place, so no harness copy of the data is counted
// against the TA. Every path is checked once against OpenSSL before it is
// timed (signatures verify, ciphertexts decrypt), so a case never measures a
// failing command.
//
// The raw reference keeps its key parsed (one EVP_PKEY, algorithms fetched
// once) and creates its per-operation context every time, as the TA does.
#include <errno.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>

#include "client.h"
#include "operation.h"
#include "host_platform.h"
#include "io_util.h"
#include "ta_client.h"
#include "ta_runtime.h"

extern char** environ;

namespace {

using namespace keymaster;
using okm::SerializeMessage;
typedef okm::Bytes Bytes;  // wiped when released
typedef std::chrono::steady_clock Clock;

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "ta_bench: %s failed\n", what);
    abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

template <typename T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
typedef std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>> PkeyPtr;
typedef std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> PkeyCtxPtr;
typedef std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>> MdCtxPtr;
typedef std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> CipherCtxPtr;
typedef std::unique_ptr<EVP_MAC_CTX, Free<EVP_MAC_CTX, EVP_MAC_CTX_free>> MacCtxPtr;
typedef std::unique_ptr<EVP_MD, Free<EVP_MD, EVP_MD_free>> MdPtr;
typedef std::unique_ptr<EVP_CIPHER, Free<EVP_CIPHER, EVP_CIPHER_free>> CipherPtr;
typedef std::unique_ptr<EVP_MAC, Free<EVP_MAC, EVP_MAC_free>> MacPtr;

Bytes Random(size_t n) {
    Bytes b(n);
    if (n > 0) Check(RAND_bytes(b.data(), static_cast<int>(n)) == 1, "RAND_bytes");
    return b;
}

void Wipe(Bytes* b) {
    if (!b->empty()) OPENSSL_cleanse(b->data(), b->size());
    b->clear();
}

std::string MakeTempDir(const char* prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    Check(mkdtemp(&path[0]) != nullptr, "mkdtemp");
    return path;
}

// Room in a response beyond its payload: the error, the length fields and a
// small output parameter list (a GCM nonce). A capacity that turns out too
// small makes the TA refuse the response, which aborts the run.
constexpr uint32_t kSlack = 128;

uint32_t Capacity(size_t payload) { return static_cast<uint32_t>(payload + kSlack); }

// ---- Channels to a TA ----

// Delivers one serialized command to a TA and returns the response bytes.
class Channel {
  public:
    virtual ~Channel() = default;
    // Aborts unless a response was written (result 0) and its keymaster
    // error is OK. The bytes stay valid until the next call.
    const Bytes& Run(uint32_t command, const Bytes& request, uint32_t capacity) {
        int32_t result = Deliver(command, request, capacity, &response_);
        int32_t error = response_.size() >= 4 ? static_cast<int32_t>(gfhost::GetU32(response_.data()))
                                              : KM_ERROR_UNKNOWN_ERROR;
        if (result != 0 || error != KM_ERROR_OK) {
            fprintf(stderr, "ta_bench: command 0x%x: result %d, error %d\n", command, result,
                    result == 0 ? error : 0);
            abort();
        }
        return response_;
    }

  private:
    virtual int32_t Deliver(uint32_t command, const Bytes& request, uint32_t capacity,
                            Bytes* response) = 0;
    Bytes response_;
};

class InProcessChannel : public Channel {
  public:
    explicit InProcessChannel(gfhost::TaRuntime* runtime) : runtime_(runtime) {}

  private:
    // The response buffer is the client's and is reused, as a client's
    // would be; the TA writes straight into it.
    int32_t Deliver(uint32_t command, const Bytes& request, uint32_t capacity,
                    Bytes* response) override {
        response->resize(static_cast<size_t>(capacity) + 1);
        uint32_t size = 0;
        const int32_t result =
            runtime_->InvokeInPlace(command, gfhost::Caller::kNormalWorld, request.data(),
                                    request.size(), response->data(), capacity, &size);
        response->resize(size);
        return result;
    }
    gfhost::TaRuntime* runtime_;
};

// The frames of `kmctl serve` over its socket, sent through the client
// library's transport as every program using the daemon sends them.
class SocketChannel : public Channel {
  public:
    // Connects to the daemon on `path`; false with `error` set.
    bool Connect(const std::string& path, std::string* error) {
        if (transport_.Connect(path)) return true;
        *error = transport_.error();
        return false;
    }

  private:
    int32_t Deliver(uint32_t command, const Bytes& request, uint32_t capacity,
                    Bytes* response) override {
        gfhost::InvokeResult r =
            transport_.Invoke(command, gfhost::Caller::kNormalWorld, request, capacity);
        Check(r.result != okm::kResultTransportFailed, "socket transport");
        response->swap(r.response);
        return r.result;
    }

    okm::SocketTransport transport_;
};

template <typename Message>
void Parse(const Bytes& bytes, Message* message, const char* what) {
    const uint8_t* p = bytes.data();
    Check(message->Deserialize(&p, p + bytes.size()) && message->error == KM_ERROR_OK, what);
}

// A request carrying an operation handle, serialized once; SetHandle patches
// the handle's bytes in place.
struct HandleRequest {
    Bytes bytes;
    size_t handle_at = 0;
    uint32_t capacity = 0;
    void SetHandle(keymaster_operation_handle_t h) { gfhost::PutU64(bytes.data() + handle_at, h); }
};

// Finds the handle by serializing with two handles that differ in every byte.
template <typename Request>
HandleRequest WithHandle(Request* request, uint32_t capacity) {
    constexpr uint64_t kA = 0x0123456789abcdefULL, kB = 0xfedcba9876543210ULL;
    request->op_handle = kA;
    HandleRequest r;
    r.bytes = SerializeMessage(*request);
    request->op_handle = kB;
    Bytes other = SerializeMessage(*request);
    Check(other.size() == r.bytes.size(), "request layout");
    size_t at = 0;
    while (at < other.size() && other[at] == r.bytes[at]) ++at;
    Check(at + 8 <= other.size() && gfhost::GetU64(r.bytes.data() + at) == kA &&
              memcmp(other.data() + at + 8, r.bytes.data() + at + 8, other.size() - at - 8) == 0,
          "request layout");
    r.handle_at = at;
    r.capacity = capacity;
    return r;
}

// What a checked run of an operation produced.
struct Collected {
    Bytes nonce;   // from begin's output parameters, when present
    Bytes output;  // every update's output, then finish's
};

void Append(Bytes* to, const Buffer& from) {
    to->insert(to->end(), from.peek_read(), from.peek_read() + from.available_read());
}

// One kind of operation on one key with its requests prepared: begin, one
// update per chunk of the input, finish (with a signature to verify, if any).
class TaOperation {
  public:
    struct Spec {
        keymaster_purpose_t purpose = KM_PURPOSE_SIGN;
        const Bytes* blob = nullptr;
        const AuthorizationSet* params = nullptr;
        const Bytes* input = nullptr;
        size_t chunk = 0;            // bytes per update; 0: the whole input in one
        bool streams_output = false;  // each update returns as many bytes as it takes
        size_t finish_output = 0;     // most bytes finish returns
        const Bytes* signature = nullptr;
    };

    TaOperation(Channel* channel, const Spec& spec) : channel_(channel) {
        BeginOperationRequest begin;
        begin.purpose = spec.purpose;
        begin.key_blob.Set(spec.blob->data(), spec.blob->size());
        begin.additional_params.Reinitialize(*spec.params);
        begin_ = SerializeMessage(begin);

        const size_t total = spec.input->size();
        const size_t chunk = spec.chunk == 0 ? total : spec.chunk;
        for (size_t at = 0; at < total; at += chunk) {
            UpdateOperationRequest update;
            const size_t n = total - at < chunk ? total - at : chunk;
            update.input.Reinitialize(spec.input->data() + at, n);
            updates_.push_back(WithHandle(&update, Capacity(spec.streams_output ? n : 0)));
            chunk_sizes_.push_back(n);
        }
        FinishOperationRequest finish;
        if (spec.signature != nullptr)
            finish.signature.Reinitialize(spec.signature->data(), spec.signature->size());
        finish_ = WithHandle(&finish, Capacity(spec.finish_output));
    }

    // One whole operation. With `collect` every response is parsed and
    // checked in full and the output gathered; without, only the result and
    // error are checked, where the response lies.
    void Run(Collected* collect = nullptr) {
        BeginOperationResponse begin;
        Parse(channel_->Run(BEGIN_OPERATION, begin_, kSlack), &begin, "begin");
        if (collect != nullptr) {
            keymaster_blob_t nonce;
            if (begin.output_params.GetTagValueBlob(KM_TAG_NONCE, &nonce))
                collect->nonce.assign(nonce.data, nonce.data + nonce.data_length);
        }
        for (size_t i = 0; i < updates_.size(); ++i) {
            HandleRequest& u = updates_[i];
            u.SetHandle(begin.op_handle);
            const Bytes& bytes = channel_->Run(UPDATE_OPERATION, u.bytes, u.capacity);
            if (collect != nullptr) {
                UpdateOperationResponse update;
                Parse(bytes, &update, "update");
                Check(update.input_consumed == chunk_sizes_[i], "update consumed all input");
                Append(&collect->output, update.output);
            }
        }
        finish_.SetHandle(begin.op_handle);
        const Bytes& bytes = channel_->Run(FINISH_OPERATION, finish_.bytes, finish_.capacity);
        if (collect != nullptr) {
            FinishOperationResponse finish;
            Parse(bytes, &finish, "finish");
            Append(&collect->output, finish.output);
        }
    }

  private:
    Channel* channel_;
    Bytes begin_;
    std::vector<HandleRequest> updates_;
    std::vector<size_t> chunk_sizes_;
    HandleRequest finish_;
};

Bytes Import(Channel* channel, const AuthorizationSet& description,
             keymaster_key_format_t format, const Bytes& key_data) {
    ImportKeyRequest req;
    req.key_description.Reinitialize(description);
    req.key_format = format;
    req.key_data.Set(key_data.data(), key_data.size());
    Bytes bytes = SerializeMessage(req);  // holds the key in the clear
    ImportKeyResponse resp;
    Parse(channel->Run(IMPORT_KEY, bytes, 64u << 10), &resp, "import");
    Wipe(&bytes);
    return Bytes(resp.key_blob.data, resp.key_blob.data + resp.key_blob.size);
}

// ---- Shared state: one TA, the keys as blobs and as parsed keys ----

struct Serve;

struct Bench {
    std::string state_dir;
    // The TA of this process, owned by the client library's in-process
    // transport so that the library's own paths reach the same TA.
    std::unique_ptr<okm::LocalTransport> local;
    std::unique_ptr<InProcessChannel> channel;
    MdPtr sha256, sha1;
    CipherPtr aes_256_gcm;
    MacPtr hmac;
    Bytes aes_key, hmac_key;  // wiped at exit
    PkeyPtr ec_pkey, rsa_pkey;
    Bytes ec_pkcs8;  // wiped at exit; imported again by the socket case
    Bytes aes_blob, hmac_blob, ec_blob, rsa_blob;
    Bytes serve_message = Random(32);  // what the multi-client cases sign
    std::unique_ptr<Serve> serve;
    std::unique_ptr<Serve> tpm_serve;  // the same daemon on a TPM device (swtpm)
    std::unique_ptr<Serve> serve_2cpus;  // the same daemon confined to CPUs 0 and 1
};
Bench* g = nullptr;
// State of cases that own threads or connections, released before the daemon.
std::vector<std::shared_ptr<void>> g_states;

AuthorizationSet Params(std::initializer_list<std::pair<keymaster_tag_t, uint32_t>> items) {
    AuthorizationSet set;
    for (const auto& item : items) {
        const bool is_int = (item.first & 0xF0000000u) == 0x30000000u;
        if (is_int)
            set.push_back_int(item.first, item.second);
        else
            set.push_back_enum(item.first, item.second);
    }
    return set;
}

Bytes Pkcs8(EVP_PKEY* pkey) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
    Check(info != nullptr, "PKCS#8 conversion");
    uint8_t* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    Check(len > 0, "PKCS#8 encoding");
    Bytes out(der, der + len);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return out;
}

void SetUp(Bench* b) {
    b->state_dir = MakeTempDir("km-bench");
    gfhost::Settings settings;
    settings.state_dir = b->state_dir;
    std::string error;
    Check(gfhost::Configure(settings, &error), "configure");
    // The TA's log lines are formatted as usual but not written anywhere.
    gfhost::SetPrintSink([](const std::string&) {});
    b->local.reset(new okm::LocalTransport());
    b->channel.reset(new InProcessChannel(&b->local->runtime()));

    b->sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    b->sha1.reset(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    b->aes_256_gcm.reset(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    b->hmac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    Check(b->sha256 && b->sha1 && b->aes_256_gcm && b->hmac, "algorithm fetch");

    b->aes_key = Random(32);
    b->aes_blob = Import(b->channel.get(),
                         Params({{KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT},
                                 {KM_TAG_ALGORITHM, KM_ALGORITHM_AES},
                                 {KM_TAG_BLOCK_MODE, KM_MODE_GCM},
                                 {KM_TAG_PADDING, KM_PAD_NONE},
                                 {KM_TAG_MIN_MAC_LENGTH, 128}}),
                         KM_KEY_FORMAT_RAW, b->aes_key);

    b->hmac_key = Random(32);
    b->hmac_blob = Import(b->channel.get(),
                          Params({{KM_TAG_PURPOSE, KM_PURPOSE_SIGN},
                                  {KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC},
                                  {KM_TAG_DIGEST, KM_DIGEST_SHA_2_256},
                                  {KM_TAG_MIN_MAC_LENGTH, 256}}),
                          KM_KEY_FORMAT_RAW, b->hmac_key);

    b->ec_pkey.reset(EVP_EC_gen("P-256"));
    Check(b->ec_pkey != nullptr, "EC generation");
    b->ec_pkcs8 = Pkcs8(b->ec_pkey.get());
    b->ec_blob = Import(b->channel.get(),
                        Params({{KM_TAG_PURPOSE, KM_PURPOSE_SIGN},
                                {KM_TAG_PURPOSE, KM_PURPOSE_VERIFY},
                                {KM_TAG_ALGORITHM, KM_ALGORITHM_EC},
                                {KM_TAG_DIGEST, KM_DIGEST_SHA_2_256}}),
                        KM_KEY_FORMAT_PKCS8, b->ec_pkcs8);

    b->rsa_pkey.reset(EVP_RSA_gen(2048));
    Check(b->rsa_pkey != nullptr, "RSA generation");
    Bytes der = Pkcs8(b->rsa_pkey.get());
    b->rsa_blob = Import(b->channel.get(),
                         Params({{KM_TAG_PURPOSE, KM_PURPOSE_SIGN},
                                 {KM_TAG_PURPOSE, KM_PURPOSE_VERIFY},
                                 {KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT},
                                 {KM_TAG_ALGORITHM, KM_ALGORITHM_RSA},
                                 {KM_TAG_DIGEST, KM_DIGEST_SHA_2_256},
                                 {KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN},
                                 {KM_TAG_PADDING, KM_PAD_RSA_PSS},
                                 {KM_TAG_PADDING, KM_PAD_RSA_OAEP}}),
                         KM_KEY_FORMAT_PKCS8, der);
    Wipe(&der);
}

// ---- Raw references ----

// Signature or verification with EVP_DigestSign/Verify; `padding` 0 leaves
// the key type's default (ECDSA).
int RawDigestContext(EVP_MD_CTX* ctx, EVP_PKEY* key, bool sign, int padding) {
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    int ok = sign ? EVP_DigestSignInit(ctx, &pctx, g->sha256.get(), nullptr, key)
                  : EVP_DigestVerifyInit(ctx, &pctx, g->sha256.get(), nullptr, key);
    if (ok == 1 && padding != 0) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, padding) > 0;
    return ok;
}

size_t RawSign(EVP_PKEY* key, int padding, const Bytes& message, Bytes* signature) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    Check(ctx != nullptr && RawDigestContext(ctx.get(), key, true, padding) == 1,
          "raw sign init");
    size_t len = signature->size();
    Check(EVP_DigestSign(ctx.get(), signature->data(), &len, message.data(), message.size()) == 1,
          "raw sign");
    return len;
}

bool RawVerify(EVP_PKEY* key, int padding, const Bytes& message, const uint8_t* signature,
               size_t signature_length) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    Check(ctx != nullptr && RawDigestContext(ctx.get(), key, false, padding) == 1,
          "raw verify init");
    return EVP_DigestVerify(ctx.get(), signature, signature_length, message.data(),
                            message.size()) == 1;
}

// OAEP with SHA-256 and MGF1 with SHA-1, the TA's choice for this digest.
PkeyCtxPtr RawOaepContext(EVP_PKEY* key, bool encrypt) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    Check(ctx != nullptr &&
              (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), g->sha256.get()) > 0 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), g->sha1.get()) > 0,
          "raw OAEP init");
    return ctx;
}

// AES-256-GCM encryption with a fresh random 12-byte IV and a 16-byte tag
// appended to the ciphertext; `chunk` (> 0) bytes per update. `out` holds
// input + 16 bytes.
void RawGcmEncrypt(const Bytes& input, size_t chunk, Bytes* out) {
    uint8_t iv[12];
    Check(RAND_bytes(iv, sizeof(iv)) == 1, "RAND_bytes");
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    Check(ctx != nullptr && EVP_EncryptInit_ex(ctx.get(), g->aes_256_gcm.get(), nullptr,
                                               g->aes_key.data(), iv) == 1,
          "raw GCM init");
    size_t at = 0;
    int n = 0;
    while (at < input.size()) {
        const size_t step = input.size() - at < chunk ? input.size() - at : chunk;
        Check(EVP_EncryptUpdate(ctx.get(), out->data() + at, &n, input.data() + at,
                                static_cast<int>(step)) == 1,
              "raw GCM update");
        at += step;
    }
    Check(EVP_EncryptFinal_ex(ctx.get(), out->data() + at, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out->data() + at) == 1,
          "raw GCM final");
}

bool GcmOpens(const Bytes& nonce, const Bytes& sealed, const Bytes& plain) {
    if (nonce.size() != 12 || sealed.size() != plain.size() + 16) return false;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    Bytes out(plain.size() + 16);
    int n = 0, fin = 0;
    return ctx != nullptr &&
           EVP_DecryptInit_ex(ctx.get(), g->aes_256_gcm.get(), nullptr, g->aes_key.data(),
                              nonce.data()) == 1 &&
           EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(),
                             static_cast<int>(plain.size())) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                               const_cast<uint8_t*>(sealed.data() + plain.size())) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1 &&
           static_cast<size_t>(n + fin) == plain.size() &&
           memcmp(out.data(), plain.data(), plain.size()) == 0;
}

// HMAC-SHA256 through EVP_MAC, `chunk` (> 0) bytes per update.
void RawHmac(const Bytes& input, size_t chunk, uint8_t (&mac)[32]) {
    MacCtxPtr ctx(EVP_MAC_CTX_new(g->hmac.get()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    Check(ctx != nullptr &&
              EVP_MAC_init(ctx.get(), g->hmac_key.data(), g->hmac_key.size(), params) == 1,
          "raw HMAC init");
    for (size_t at = 0; at < input.size(); at += chunk) {
        const size_t step = input.size() - at < chunk ? input.size() - at : chunk;
        Check(EVP_MAC_update(ctx.get(), input.data() + at, step) == 1, "raw HMAC update");
    }
    size_t len = 0;
    Check(EVP_MAC_final(ctx.get(), mac, &len, sizeof(mac)) == 1 && len == sizeof(mac),
          "raw HMAC final");
}

// ---- Cases ----

// One benchmark: the TA path and its raw reference, each one operation;
// `prepare` runs once, untimed, before the first measurement (building
// requests, checking results). A `prepare` that returns an error message
// skips the case.
struct Case {
    std::string name;
    double target = 0;
    std::string label;
    int64_t bytes = 0;  // per operation, for the throughput figure
    std::function<std::string()> prepare;
    std::function<void()> ta, ref;
    bool prepared = false;
    std::string skip;
};

void Report(benchmark::State& state, double ta_seconds, double ref_seconds, double operations,
            double target) {
    state.counters["ta_time"] = ta_seconds / operations;
    state.counters["ref_time"] = ref_seconds / operations;
    state.counters["ratio"] = ta_seconds > 0 ? ref_seconds / ta_seconds : 0;
    state.counters["target"] = target;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void RunCase(benchmark::State& state, Case* c) {
    if (!c->prepared) {
        c->prepared = true;
        if (c->prepare) c->skip = c->prepare();
    }
    if (!c->skip.empty()) {
        state.SkipWithError(c->skip.c_str());
        for (auto _ : state) {
        }
        return;
    }
    double ta = 0, ref = 0;
    bool ta_first = true;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        if (ta_first) c->ta(); else c->ref();
        const Clock::time_point t1 = Clock::now();
        if (ta_first) c->ref(); else c->ta();
        const Clock::time_point t2 = Clock::now();
        const double first = Seconds(t0, t1), second = Seconds(t1, t2);
        const double ta_time = ta_first ? first : second;
        state.SetIterationTime(ta_time);
        ta += ta_time;
        ref += ta_first ? second : first;
        ta_first = !ta_first;
    }
    Report(state, ta, ref, static_cast<double>(state.iterations()), c->target);
    if (c->bytes > 0) state.SetBytesProcessed(state.iterations() * c->bytes);
    if (!c->label.empty()) state.SetLabel(c->label);
}

std::vector<std::unique_ptr<Case>>* g_cases = nullptr;

Case* Add(const std::string& name, double target, const std::string& label = std::string()) {
    g_cases->emplace_back(new Case());
    Case* c = g_cases->back().get();
    c->name = name;
    c->target = target;
    c->label = label;
    return c;
}

constexpr size_t kMessage = 32;

// Signature cases: sign and verify of 32 bytes with SHA-256 on the EC key or
// the RSA key with `padding`.
void AddSignature(const std::string& name, bool rsa, int padding, keymaster_padding_t km_padding,
                  double sign_target, double verify_target, const std::string& label) {
    struct State {
        Bytes message = Random(kMessage);
        AuthorizationSet params;
        Bytes signature, scratch;
        std::unique_ptr<TaOperation> sign, verify;
    };
    std::shared_ptr<State> s(new State());
    auto pkey = [rsa]() { return rsa ? g->rsa_pkey.get() : g->ec_pkey.get(); };
    auto blob = [rsa]() { return rsa ? &g->rsa_blob : &g->ec_blob; };

    auto prepare_params = [s, rsa, km_padding]() {
        if (s->params.size() != 0) return;
        s->params.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
        if (rsa) s->params.push_back_enum(KM_TAG_PADDING, km_padding);
        EVP_PKEY* key = rsa ? g->rsa_pkey.get() : g->ec_pkey.get();
        s->scratch.resize(static_cast<size_t>(EVP_PKEY_get_size(key)));
    };

    Case* sign = Add(name + "Sign", sign_target, label);
    sign->prepare = [s, pkey, blob, padding, prepare_params]() {
        prepare_params();
        TaOperation::Spec spec;
        spec.purpose = KM_PURPOSE_SIGN;
        spec.blob = blob();
        spec.params = &s->params;
        spec.input = &s->message;
        spec.finish_output = s->scratch.size();
        s->sign.reset(new TaOperation(g->channel.get(), spec));
        Collected out;
        s->sign->Run(&out);
        Check(RawVerify(pkey(), padding, s->message, out.output.data(), out.output.size()),
              "the TA's signature verifies");
        return std::string();
    };
    sign->ta = [s]() { s->sign->Run(); };
    sign->ref = [s, pkey, padding]() {
        benchmark::DoNotOptimize(RawSign(pkey(), padding, s->message, &s->scratch));
    };

    Case* verify = Add(name + "Verify", verify_target, label);
    verify->prepare = [s, pkey, blob, padding, prepare_params]() {
        prepare_params();
        // One signature made by OpenSSL, verified by both sides.
        Bytes sig(s->scratch.size());
        sig.resize(RawSign(pkey(), padding, s->message, &sig));
        s->signature = sig;
        TaOperation::Spec spec;
        spec.purpose = KM_PURPOSE_VERIFY;
        spec.blob = blob();
        spec.params = &s->params;
        spec.input = &s->message;
        spec.signature = &s->signature;
        s->verify.reset(new TaOperation(g->channel.get(), spec));
        s->verify->Run(nullptr);  // an error (a failed verification) aborts
        return std::string();
    };
    verify->ta = [s]() { s->verify->Run(); };
    verify->ref = [s, pkey, padding]() {
        Check(RawVerify(pkey(), padding, s->message, s->signature.data(), s->signature.size()),
              "raw verify");
    };
}

void AddOaep() {
    struct State {
        Bytes plain = Random(kMessage), cipher, out;
        AuthorizationSet params;
        std::unique_ptr<TaOperation> op;
    };
    std::shared_ptr<State> s(new State());
    Case* c = Add("Rsa2048OaepDecrypt", 0.9, "OAEP SHA-256 with MGF1 SHA-1 on both sides");
    c->prepare = [s]() {
        PkeyCtxPtr ctx = RawOaepContext(g->rsa_pkey.get(), true);
        size_t len = static_cast<size_t>(EVP_PKEY_get_size(g->rsa_pkey.get()));
        s->cipher.resize(len);
        Check(EVP_PKEY_encrypt(ctx.get(), s->cipher.data(), &len, s->plain.data(),
                               s->plain.size()) == 1,
              "OAEP encryption");
        s->cipher.resize(len);
        s->out.resize(len);
        s->params.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
        s->params.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_OAEP);
        TaOperation::Spec spec;
        spec.purpose = KM_PURPOSE_DECRYPT;
        spec.blob = &g->rsa_blob;
        spec.params = &s->params;
        spec.input = &s->cipher;
        spec.finish_output = s->plain.size();
        s->op.reset(new TaOperation(g->channel.get(), spec));
        Collected out;
        s->op->Run(&out);
        Check(out.output == s->plain, "the TA's OAEP decryption");
        return std::string();
    };
    c->ta = [s]() { s->op->Run(); };
    c->ref = [s]() {
        PkeyCtxPtr ctx = RawOaepContext(g->rsa_pkey.get(), false);
        size_t len = s->out.size();
        Check(EVP_PKEY_decrypt(ctx.get(), s->out.data(), &len, s->cipher.data(),
                               s->cipher.size()) == 1 && len == kMessage,
              "raw OAEP decrypt");
    };
}

std::string SizeName(size_t n) {
    return n >= (1u << 20) ? std::to_string(n >> 20) + "MiB" : std::to_string(n >> 10) + "KiB";
}

// AES-256-GCM encryption of `size` bytes in updates of `chunk` bytes.
void AddGcm(const std::string& name, size_t size, size_t chunk, double target) {
    struct State {
        Bytes plain, out;
        AuthorizationSet params;
        std::unique_ptr<TaOperation> op;
    };
    std::shared_ptr<State> s(new State());
    Case* c = Add(name, target);
    c->bytes = static_cast<int64_t>(size);
    c->prepare = [s, size, chunk]() {
        s->plain = Random(size);
        s->out.resize(size + 16);
        s->params.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
        s->params.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
        s->params.push_back_int(KM_TAG_MAC_LENGTH, 128);
        TaOperation::Spec spec;
        spec.purpose = KM_PURPOSE_ENCRYPT;
        spec.blob = &g->aes_blob;
        spec.params = &s->params;
        spec.input = &s->plain;
        spec.chunk = chunk;
        spec.streams_output = true;
        spec.finish_output = 16;
        s->op.reset(new TaOperation(g->channel.get(), spec));
        Collected out;
        s->op->Run(&out);
        Check(GcmOpens(out.nonce, out.output, s->plain), "the TA's GCM ciphertext opens");
        return std::string();
    };
    c->ta = [s]() { s->op->Run(); };
    const size_t raw_chunk = chunk == 0 ? size : chunk;
    c->ref = [s, raw_chunk]() { RawGcmEncrypt(s->plain, raw_chunk, &s->out); };
}

void AddHmac(size_t size, size_t chunk, double target) {
    struct State {
        Bytes data;
        AuthorizationSet params;
        std::unique_ptr<TaOperation> op;
        uint8_t mac[32];
    };
    std::shared_ptr<State> s(new State());
    Case* c = Add("HmacSha256Stream/" + SizeName(size) + "_in_" + SizeName(chunk), target);
    c->bytes = static_cast<int64_t>(size);
    c->prepare = [s, size, chunk]() {
        s->data = Random(size);
        s->params.push_back_int(KM_TAG_MAC_LENGTH, 256);
        TaOperation::Spec spec;
        spec.purpose = KM_PURPOSE_SIGN;
        spec.blob = &g->hmac_blob;
        spec.params = &s->params;
        spec.input = &s->data;
        spec.chunk = chunk;
        spec.finish_output = sizeof(s->mac);
        s->op.reset(new TaOperation(g->channel.get(), spec));
        Collected out;
        s->op->Run(&out);
        RawHmac(s->data, chunk, s->mac);
        Check(out.output == Bytes(s->mac, s->mac + sizeof(s->mac)), "the TA's HMAC");
        return std::string();
    };
    c->ta = [s]() { s->op->Run(); };
    c->ref = [s, chunk]() { RawHmac(s->data, chunk, s->mac); };
}

// GenerateKey, against raw generation plus the DER encoding the TA seals
// (`raw` returns nothing; it wipes what it made).
void AddGenerate(const std::string& name, double target, const std::string& label,
                 AuthorizationSet* description, std::function<void()> raw,
                 std::function<void(const Bytes& blob)> check) {
    struct State {
        Bytes request;
        uint32_t capacity = 0;
    };
    std::shared_ptr<State> s(new State());
    std::shared_ptr<AuthorizationSet> desc(new AuthorizationSet(*description));
    Case* c = Add("GenerateKey/" + name, target, label);
    c->prepare = [s, desc, check]() {
        GenerateKeyRequest req;
        req.key_description.Reinitialize(*desc);
        s->request = SerializeMessage(req);
        // The first response sizes the capacity of the timed ones.
        const Bytes& bytes = g->channel->Run(GENERATE_KEY, s->request, 64u << 10);
        s->capacity = Capacity(bytes.size());
        GenerateKeyResponse resp;
        Parse(bytes, &resp, "generate");
        check(Bytes(resp.key_blob.data, resp.key_blob.data + resp.key_blob.size));
        return std::string();
    };
    c->ta = [s]() { g->channel->Run(GENERATE_KEY, s->request, s->capacity); };
    c->ref = raw;
}

void RawGenerateAndEncode(EVP_PKEY* key) {
    Check(key != nullptr, "raw generation");
    uint8_t* der = nullptr;
    int len = i2d_PrivateKey(key, &der);
    Check(len > 0, "raw encoding");
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    EVP_PKEY_free(key);
}

// A generated asymmetric key's public half, exported and parsed.
void CheckExported(const Bytes& blob, int type, int bits) {
    ExportKeyRequest req;
    req.key_format = KM_KEY_FORMAT_X509;
    req.key_blob.Set(blob.data(), blob.size());
    ExportKeyResponse resp;
    Parse(g->channel->Run(EXPORT_KEY, SerializeMessage(req), 64u << 10), &resp, "export");
    const uint8_t* p = resp.key_data.data;
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(resp.key_data.size)));
    Check(key != nullptr && EVP_PKEY_get_base_id(key.get()) == type &&
              EVP_PKEY_get_bits(key.get()) == bits,
          "the generated key exports");
}

void AddGenerateCases() {
    AuthorizationSet ec = Params({{KM_TAG_ALGORITHM, KM_ALGORITHM_EC},
                                  {KM_TAG_KEY_SIZE, 256},
                                  {KM_TAG_PURPOSE, KM_PURPOSE_SIGN},
                                  {KM_TAG_DIGEST, KM_DIGEST_SHA_2_256}});
    AddGenerate("EcP256", 0.6, "raw: EVP_EC_gen + i2d_PrivateKey", &ec,
                []() { RawGenerateAndEncode(EVP_EC_gen("P-256")); },
                [](const Bytes& blob) { CheckExported(blob, EVP_PKEY_EC, 256); });

    AuthorizationSet rsa = Params({{KM_TAG_ALGORITHM, KM_ALGORITHM_RSA},
                                   {KM_TAG_KEY_SIZE, 2048},
                                   {KM_TAG_PURPOSE, KM_PURPOSE_SIGN},
                                   {KM_TAG_DIGEST, KM_DIGEST_SHA_2_256},
                                   {KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN}});
    rsa.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    AddGenerate("Rsa2048", 0, "raw: EVP_RSA_gen + i2d_PrivateKey; prime search varies widely",
                &rsa, []() { RawGenerateAndEncode(EVP_RSA_gen(2048)); },
                [](const Bytes& blob) { CheckExported(blob, EVP_PKEY_RSA, 2048); });

    AuthorizationSet aes = Params({{KM_TAG_ALGORITHM, KM_ALGORITHM_AES},
                                   {KM_TAG_KEY_SIZE, 256},
                                   {KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT},
                                   {KM_TAG_BLOCK_MODE, KM_MODE_GCM},
                                   {KM_TAG_PADDING, KM_PAD_NONE},
                                   {KM_TAG_MIN_MAC_LENGTH, 128}});
    AddGenerate("Aes256", 0, "raw: RAND_bytes of 32", &aes,
                []() {
                    uint8_t key[32];
                    Check(RAND_bytes(key, sizeof(key)) == 1, "RAND_bytes");
                    OPENSSL_cleanse(key, sizeof(key));
                },
                [](const Bytes& blob) {
                    GetKeyCharacteristicsRequest req;
                    req.key_blob.Set(blob.data(), blob.size());
                    GetKeyCharacteristicsResponse resp;
                    Parse(g->channel->Run(GET_KEY_CHARACTERISTICS, SerializeMessage(req),
                                          64u << 10),
                          &resp, "characteristics");
                    uint32_t size = 0;
                    Check((resp.enforced.GetTagValueInt(KM_TAG_KEY_SIZE, &size) ||
                           resp.unenforced.GetTagValueInt(KM_TAG_KEY_SIZE, &size)) &&
                              size == 256,
                          "the generated AES key's size");
                });
}

void AddSupportedAlgorithms() {
    struct State {
        Bytes request, data = Random(64);
        uint8_t digest[32];
    };
    std::shared_ptr<State> s(new State());
    Case* c = Add("SupportedAlgorithms", 0,
                  "absolute-cost row: command overhead; raw = one SHA-256 of 64 bytes");
    c->prepare = [s]() {
        s->request = SerializeMessage(SupportedAlgorithmsRequest());
        SupportedListResponse resp;
        Parse(g->channel->Run(GET_SUPPORTED_ALGORITHMS, s->request, kSlack), &resp,
              "supported algorithms");
        Check(resp.results_length == 4, "four algorithms");
        return std::string();
    };
    c->ta = [s]() { g->channel->Run(GET_SUPPORTED_ALGORITHMS, s->request, kSlack); };
    c->ref = [s]() {
        unsigned int len = 0;
        Check(EVP_Digest(s->data.data(), s->data.size(), s->digest, &len, g->sha256.get(),
                         nullptr) == 1,
              "raw SHA-256");
    };
}

// ---- The same ECDSA sign through `kmctl serve` in a second process ----

std::string KmctlPath() {
    const char* env = getenv("KMCTL");
    if (env != nullptr && *env != '\0') return env;
#ifdef KMCTL_PATH
    return KMCTL_PATH;
#else
    return std::string();
#endif
}

struct Serve {
    std::string dir, socket_path;
    pid_t pid = -1;
    pid_t tpm_pid = -1;  // the simulated TPM of a TPM device, stopped after the daemon
    bool ready = false;
    std::unique_ptr<SocketChannel> channel;
    Bytes ec_blob, aes_blob, message = Random(kMessage), scratch = Bytes(80);
    AuthorizationSet params;
    std::unique_ptr<TaOperation> sign;

    ~Serve() {
        sign.reset();
        channel.reset();
        for (pid_t p : {pid, tpm_pid}) {
            if (p <= 0) continue;
            kill(p, SIGTERM);
            int status = 0;
            waitpid(p, &status, 0);
        }
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

// Runs a program to its end, output to `log`; its exit status, or -1.
int RunToEnd(const std::vector<std::string>& args, const std::string& log, pid_t* keep = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    if (keep != nullptr) {
        *keep = pid;
        return 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes the state directory a TPM device on a swtpm of its own, on a
// private socket; an error message when it cannot.
std::string MakeTpmDevice(Serve* s, const std::string& kmctl) {
    const std::string tpm = s->dir + "/tpm", log = s->dir + "/tpm.log";
    mkdir(tpm.c_str(), 0700);
    const std::string sock = tpm + "/sock";
    if (RunToEnd({"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + tpm, "--server",
                  "type=unixio,path=" + sock, "--ctrl", "type=unixio,path=" + sock + ".ctrl",
                  "--flags", "not-need-init,startup-clear"},
                 log, &s->tpm_pid) != 0) {
        return "swtpm is not installed (apt-get install swtpm)";
    }
    struct stat st;
    for (int i = 0; i < 500 && stat((sock + ".ctrl").c_str(), &st) != 0; ++i) usleep(10000);
    if (RunToEnd({kmctl, "--state", s->dir, "init", "--backend", "tpm", "--tcti",
                  "swtpm:path=" + sock},
                 log) != 0) {
        return "kmctl init --backend tpm failed (see " + log + ")";
    }
    return std::string();
}

// Confines the calling thread to CPUs 0 and 1, as `taskset -c 0,1` would.
void PinToTwoCpus() {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    sched_setaffinity(0, sizeof(two), &two);
}

// Starts the daemon (its log in <dir>/serve.log) and connects, on a TPM
// device when `on_tpm`; an error message when it cannot.
std::string StartServe(Serve* s, bool on_tpm, bool two_cpus) {
    const std::string kmctl = KmctlPath();
    if (kmctl.empty()) return "kmctl not built (set KMCTL)";
    s->dir = MakeTempDir("km-bench-serve");
    s->socket_path = s->dir + "/s";
    if (on_tpm) {
        const std::string error = MakeTpmDevice(s, kmctl);
        if (!error.empty()) return error;
    }
    const std::string& socket_path = s->socket_path;
    const std::string log = s->dir + "/serve.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {kmctl, "--state", s->dir, "serve", "--socket", socket_path};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // A confined daemon inherits this thread's CPUs.
    cpu_set_t all;
    sched_getaffinity(0, sizeof(all), &all);
    if (two_cpus) PinToTwoCpus();
    // In a session of its own, as the daemon the library starts on demand
    // is (setsid) and a systemd unit's is (a cgroup of its own): the kernel
    // shares the CPUs between sessions before it shares them between their
    // tasks, so a daemon in the bench's session would compete as one of
    // the busy background's processes, which no deployment does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    int rc = posix_spawn(&s->pid, kmctl.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    sched_setaffinity(0, sizeof(all), &all);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        s->pid = -1;
        return "cannot start " + kmctl + ": " + strerror(rc);
    }
    for (int attempt = 0; attempt < 500; ++attempt) {  // up to about 10 s
        std::unique_ptr<SocketChannel> channel(new SocketChannel());
        std::string ignored;
        if (channel->Connect(socket_path, &ignored)) {
            s->channel = std::move(channel);
            return std::string();
        }
        int status = 0;
        if (waitpid(s->pid, &status, WNOHANG) == s->pid) {
            s->pid = -1;
            return "kmctl serve exited; see " + log;
        }
        timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return "kmctl serve did not listen on " + socket_path;
}

// The daemon all serve cases share, started by the first that runs; an
// error message when it cannot be.
std::string EnsureServe(std::unique_ptr<Serve>& slot = g->serve, bool on_tpm = false,
                        bool two_cpus = false) {
    if (slot) return slot->ready ? std::string() : "kmctl serve did not start";
    slot.reset(new Serve());
    Serve* s = slot.get();
    std::string error = StartServe(s, on_tpm, two_cpus);
    if (!error.empty()) return error;
    s->ec_blob = Import(s->channel.get(),
                        Params({{KM_TAG_PURPOSE, KM_PURPOSE_SIGN},
                                {KM_TAG_ALGORITHM, KM_ALGORITHM_EC},
                                {KM_TAG_DIGEST, KM_DIGEST_SHA_2_256}}),
                        KM_KEY_FORMAT_PKCS8, g->ec_pkcs8);
    s->aes_blob = Import(s->channel.get(),
                         Params({{KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT},
                                 {KM_TAG_ALGORITHM, KM_ALGORITHM_AES},
                                 {KM_TAG_BLOCK_MODE, KM_MODE_GCM},
                                 {KM_TAG_PADDING, KM_PAD_NONE},
                                 {KM_TAG_MIN_MAC_LENGTH, 128}}),
                         KM_KEY_FORMAT_RAW, g->aes_key);
    s->params.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    s->ready = true;
    return std::string();
}

// A sign of the shared message with the daemon's key over `channel`,
// checked once.
std::unique_ptr<TaOperation> ServeSign(Channel* channel, Serve* s = g->serve.get()) {
    TaOperation::Spec spec;
    spec.purpose = KM_PURPOSE_SIGN;
    spec.blob = &s->ec_blob;
    spec.params = &s->params;
    spec.input = &s->message;
    spec.finish_output = s->scratch.size();
    std::unique_ptr<TaOperation> sign(new TaOperation(channel, spec));
    Collected out;
    sign->Run(&out);
    Check(RawVerify(g->ec_pkey.get(), 0, s->message, out.output.data(), out.output.size()),
          "the daemon's signature verifies");
    return sign;
}

void AddServe() {
    Case* c = Add("ServeEcdsaP256Sign", 0.33,
                  "TA behind kmctl serve, over its Unix socket; raw = the same in-process sign");
    c->prepare = []() {
        std::string error = EnsureServe();
        if (!error.empty()) return error;
        g->serve->sign = ServeSign(g->serve->channel.get());
        return std::string();
    };
    c->ta = []() { g->serve->sign->Run(); };
    // The same daemon on a TPM device: key use never reaches the TPM, so
    // its signatures cost what the file device's do.
    Case* tpm = Add("ServeTpmEcdsaP256Sign", 0.85,
                    "kmctl serve on a TPM device (swtpm); raw = the same on a file device");
    tpm->prepare = []() {
        std::string error = EnsureServe();
        if (error.empty()) error = EnsureServe(g->tpm_serve, true);
        if (!error.empty()) return error;
        if (!g->serve->sign) g->serve->sign = ServeSign(g->serve->channel.get());
        g->tpm_serve->sign = ServeSign(g->tpm_serve->channel.get(), g->tpm_serve.get());
        return std::string();
    };
    tpm->ta = []() { g->tpm_serve->sign->Run(); };
    tpm->ref = []() { g->serve->sign->Run(); };
    c->ref = []() {
        Serve* s = g->serve.get();
        benchmark::DoNotOptimize(RawSign(g->ec_pkey.get(), 0, s->message, &s->scratch));
    };
}

// N clients signing at once through the daemon, each on its own connection
// and thread, kPerClient signatures each per iteration. The raw column is as
// many signatures by the TA in this process on one thread, so the ratio is
// the daemon's total rate over the TA's own. Each iteration starts and ends
// with every client thread, and waking them costs what a few signatures do
// on a virtual machine: enough signatures per round keep that a small part.
void AddServeClients(size_t clients, double target, bool two_cpus = false);

// The same sign as ServeEcdsaP256Sign through kmctl's own client code (the
// typed client over the socket transport, as `kmctl --connect` runs it).
void AddServeKmctlClient() {
    struct State {
        okm::SocketTransport transport;
        std::unique_ptr<okm::Client> client;
        AuthorizationSet none;
        Bytes output;
    };
    std::shared_ptr<State> st(new State());
    g_states.push_back(st);
    Case* c = Add("ServeEcdsaP256SignKmctlClient", 0.3,
                  "kmctl's client code over the socket; raw = the same in-process sign");
    c->prepare = [st]() {
        std::string error = EnsureServe();
        if (!error.empty()) return error;
        if (!st->transport.Connect(g->serve->socket_path)) return st->transport.error();
        st->client.reset(new okm::Client(&st->transport));
        return std::string();
    };
    c->ta = [st]() {
        Serve* s = g->serve.get();
        uint64_t handle = 0;
        AuthorizationSet out_params;
        Check(st->client->Begin(KM_PURPOSE_SIGN, s->ec_blob, s->params, &handle, &out_params) ==
                  KM_ERROR_OK,
              "client begin");
        size_t consumed = 0;
        st->output.clear();
        Check(st->client->Update(handle, s->message.data(), s->message.size(), st->none,
                                 &st->output, &consumed) == KM_ERROR_OK &&
                  consumed == s->message.size(),
              "client update");
        Check(st->client->Finish(handle, Bytes(), st->none, &st->output) == KM_ERROR_OK,
              "client finish");
    };
    c->ref = []() {
        Serve* s = g->serve.get();
        benchmark::DoNotOptimize(RawSign(g->ec_pkey.get(), 0, s->message, &s->scratch));
    };
}

// ---- The client library's own paths ----

// A client of the library: its typed client over a transport, with the
// operation driver every front end uses (one frame per job).
struct Lib {
    std::unique_ptr<okm::SocketTransport> socket;  // null: the TA of this process
    std::unique_ptr<okm::Client> client;
    Bytes output;

    // Connects to `serve`, or to the TA of this process when null; an error
    // message when it cannot.
    std::string Open(Serve* serve) {
        okm::Transport* transport = g->local.get();
        if (serve != nullptr) {
            socket.reset(new okm::SocketTransport());
            if (!socket->Connect(serve->socket_path)) return socket->error();
            transport = socket.get();
        }
        client.reset(new okm::Client(transport));
        return std::string();
    }
    // One whole operation; aborts on any error. The output stays in
    // `output` until the next run.
    void Run(const okm::OperationSpec& spec, const Bytes& input) {
        output.clear();
        okm::OperationDriver driver(*client);
        const keymaster_error_t error = driver.Run(
            spec, okm::Span{input.data(), input.size()},
            [this](const uint8_t* p, size_t n) { output.insert(output.end(), p, p + n); },
            nullptr);
        if (error != KM_ERROR_OK) {
            fprintf(stderr, "ta_bench: library %s: %d %s\n", driver.step(), error,
                    driver.failure().c_str());
            abort();
        }
    }
};

okm::OperationSpec SignSpec(const Bytes& blob) {
    okm::OperationSpec spec;
    spec.purpose = KM_PURPOSE_SIGN;
    spec.blob = okm::Span{blob.data(), blob.size()};
    spec.begin_params.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    return spec;
}

okm::OperationSpec GcmSpec(const Bytes& blob) {
    okm::OperationSpec spec;
    spec.purpose = KM_PURPOSE_ENCRYPT;
    spec.blob = okm::Span{blob.data(), blob.size()};
    spec.begin_params.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    spec.begin_params.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    spec.begin_params.push_back_int(KM_TAG_MAC_LENGTH, 128);
    return spec;
}

// Where a library case runs: the TA of this process, the daemon, the
// daemon and this thread confined to CPUs 0 and 1, or the daemon beside
// busy processes.
enum class Where { kEmbedded, kDaemon, kTwoCpus };

const char* WhereName(Where w) {
    return w == Where::kEmbedded ? "embedded" : w == Where::kDaemon ? "daemon" : "daemon_2cpus";
}

// The daemon for `where` (null for the embedded TA); an error message when
// it cannot be started.
std::string ServeFor(Where where, Serve** serve) {
    *serve = nullptr;
    if (where == Where::kEmbedded) return std::string();
    std::unique_ptr<Serve>& slot = where == Where::kDaemon ? g->serve : g->serve_2cpus;
    const std::string error = EnsureServe(slot, false, where == Where::kTwoCpus);
    *serve = slot.get();
    return error;
}

// Runs `body` on this thread confined as `where` asks.
template <typename Body>
void Confined(Where where, Body body) {
    if (where != Where::kTwoCpus) return body();
    cpu_set_t all;
    sched_getaffinity(0, sizeof(all), &all);
    PinToTwoCpus();
    body();
    sched_setaffinity(0, sizeof(all), &all);
}

// ECDSA P-256 signatures of 32 bytes through the library (begin, update
// and finish in one frame) against OpenSSL in this process.
void AddLibSign(Where where, double target) {
    struct State {
        Lib lib;
        Bytes message = Random(kMessage), scratch = Bytes(80);
        Serve* serve = nullptr;
    };
    std::shared_ptr<State> st(new State());
    g_states.push_back(st);
    Case* c = Add(std::string("LibEcdsaP256Sign/") + WhereName(where), target,
                  "the client library's one-shot sign; raw = OpenSSL in this process");
    c->prepare = [st, where]() {
        std::string error = ServeFor(where, &st->serve);
        if (error.empty()) error = st->lib.Open(st->serve);
        if (!error.empty()) return error;
        st->lib.Run(SignSpec(st->serve != nullptr ? st->serve->ec_blob : g->ec_blob), st->message);
        Check(RawVerify(g->ec_pkey.get(), 0, st->message, st->lib.output.data(),
                        st->lib.output.size()),
              "the library's signature verifies");
        return std::string();
    };
    c->ta = [st, where]() {
        const okm::OperationSpec spec =
            SignSpec(st->serve != nullptr ? st->serve->ec_blob : g->ec_blob);
        Confined(where, [&] { st->lib.Run(spec, st->message); });
    };
    c->ref = [st, where]() {
        Confined(where, [&] {
            benchmark::DoNotOptimize(RawSign(g->ec_pkey.get(), 0, st->message, &st->scratch));
        });
    };
}

// AES-256-GCM encryption of one message through the library against
// OpenSSL's of the same size.
void AddLibGcm(Where where, size_t size, double target) {
    struct State {
        Lib lib;
        Bytes plain, sealed;
        Serve* serve = nullptr;
    };
    std::shared_ptr<State> st(new State());
    st->plain = Random(size);
    st->sealed.resize(size + 16);
    g_states.push_back(st);
    Case* c = Add("LibAesGcm256Message/" + SizeName(size) + "/" + WhereName(where), target,
                  "the client library's one-shot encryption; raw = OpenSSL in this process");
    c->bytes = static_cast<int64_t>(size);
    c->prepare = [st, where]() {
        std::string error = ServeFor(where, &st->serve);
        if (error.empty()) error = st->lib.Open(st->serve);
        if (!error.empty()) return error;
        st->lib.Run(GcmSpec(st->serve != nullptr ? st->serve->aes_blob : g->aes_blob), st->plain);
        Check(st->lib.output.size() == st->plain.size() + 16, "the library's ciphertext");
        return std::string();
    };
    c->ta = [st]() {
        st->lib.Run(GcmSpec(st->serve != nullptr ? st->serve->aes_blob : g->aes_blob), st->plain);
    };
    c->ref = [st]() { RawGcmEncrypt(st->plain, st->plain.size(), &st->sealed); };
}

// A digest-sign of 16 MiB through the library (begin, 16 updates of the
// one chunk size, finish) against EVP_DigestSign of the same message.
void AddLibDigestSign() {
    struct State {
        Lib lib;
        Bytes message = Random(16u << 20), scratch = Bytes(80);
    };
    std::shared_ptr<State> st(new State());
    g_states.push_back(st);
    Case* c = Add("LibEcdsaP256DigestSign/16MiB/embedded", 0.7,
                  "the library hashing and signing 16 MiB in the TA; raw = EVP_DigestSign");
    c->bytes = 16 << 20;
    c->prepare = [st]() {
        std::string error = st->lib.Open(nullptr);
        if (!error.empty()) return error;
        st->lib.Run(SignSpec(g->ec_blob), st->message);
        Check(RawVerify(g->ec_pkey.get(), 0, st->message, st->lib.output.data(),
                        st->lib.output.size()),
              "the library's signature of 16 MiB verifies");
        return std::string();
    };
    c->ta = [st]() { st->lib.Run(SignSpec(g->ec_blob), st->message); };
    c->ref = [st]() {
        benchmark::DoNotOptimize(RawSign(g->ec_pkey.get(), 0, st->message, &st->scratch));
    };
}

// CPU time of `pid`'s threads together, in seconds (schedstat, nanoseconds).
double ProcessCpuSeconds(pid_t pid) {
    double total = 0;
    std::error_code ignored;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir, ignored)) {
        FILE* f = fopen((task.path().string() + "/schedstat").c_str(), "r");
        unsigned long long ns = 0;
        if (f != nullptr && fscanf(f, "%llu", &ns) == 1) total += ns * 1e-9;
        if (f != nullptr) fclose(f);
    }
    return total;
}

double ThreadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// CPU per signature: this client's thread and the daemon's threads
// together (the TA column) against the TA's in this process on one thread
// (the raw column), in blocks that alternate; ratio = in-process CPU over
// client plus daemon CPU.
void RunLibSignCpu(benchmark::State& state) {
    constexpr int kBlock = 64;
    static Lib daemon_lib, local_lib;
    static const Bytes message = Random(kMessage);
    Serve* serve = nullptr;
    std::string error = ServeFor(Where::kDaemon, &serve);
    if (error.empty() && !daemon_lib.client) error = daemon_lib.Open(serve);
    if (error.empty() && !local_lib.client) error = local_lib.Open(nullptr);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        for (auto _ : state) {
        }
        return;
    }
    const okm::OperationSpec remote = SignSpec(serve->ec_blob), local = SignSpec(g->ec_blob);
    double through = 0, in_process = 0;
    for (auto _ : state) {
        const double c0 = ThreadCpuSeconds(), d0 = ProcessCpuSeconds(serve->pid);
        for (int i = 0; i < kBlock; ++i) daemon_lib.Run(remote, message);
        const double c1 = ThreadCpuSeconds(), d1 = ProcessCpuSeconds(serve->pid);
        for (int i = 0; i < kBlock; ++i) local_lib.Run(local, message);
        const double c2 = ThreadCpuSeconds();
        state.SetIterationTime((c1 - c0) + (d1 - d0));
        through += (c1 - c0) + (d1 - d0);
        in_process += c2 - c1;
    }
    Report(state, through, in_process, static_cast<double>(state.iterations()) * kBlock, 0.5);
    state.SetLabel("CPU per signature, client and daemon together; raw = the TA in this process "
                   "(target: at most twice)");
}

// Busy processes, as many as the CPUs, stopped except while they are
// wanted: the background of a loaded machine. They stay in the bench's
// session, beside its client thread: the hard case for the client, which
// competes with them as one of their own.
struct Background {
    std::vector<pid_t> pids;
    Background() {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < cpus; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                raise(SIGSTOP);
                for (volatile uint64_t x = 0;; x = x + 1) {
                }
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~Background() {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    void Signal(int signal_number) {
        for (pid_t p : pids) kill(p, signal_number);
    }
};

// The daemon's one-client sign beside the busy background (the TA column)
// against the same sign on the quiet machine (the raw column), in blocks
// that alternate: the ratio is what a loaded machine leaves of the quiet
// rate. Each block starts kSettle after the background was started or
// stopped, so that it times the steady state of either, not the moment
// when as many processes as CPUs are woken or stopped at once.
void RunLibSignBusy(benchmark::State& state) {
    constexpr int kBlock = 128;
    constexpr timespec kSettle = {0, 50 * 1000 * 1000};
    static Lib lib;
    static std::unique_ptr<Background> background;
    static const Bytes message = Random(kMessage);
    Serve* serve = nullptr;
    std::string error = ServeFor(Where::kDaemon, &serve);
    if (error.empty() && !lib.client) error = lib.Open(serve);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        for (auto _ : state) {
        }
        return;
    }
    if (!background) background.reset(new Background());
    const okm::OperationSpec spec = SignSpec(serve->ec_blob);
    auto block = [&](int signal_number) {
        background->Signal(signal_number);
        nanosleep(&kSettle, nullptr);
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < kBlock; ++i) lib.Run(spec, message);
        return Seconds(t0, Clock::now());
    };
    double busy = 0, quiet = 0;
    for (auto _ : state) {
        const double t = block(SIGCONT);
        quiet += block(SIGSTOP);
        state.SetIterationTime(t);
        busy += t;
    }
    background.reset();
    Report(state, busy, quiet, static_cast<double>(state.iterations()) * kBlock, 0.5);
    state.SetLabel("through the daemon beside as many busy processes as CPUs; raw = the same "
                   "on the quiet machine");
}

void AddServeClients(size_t clients, double target, bool two_cpus) {
    constexpr int kPerClient = 32;
    struct State {
        std::vector<std::unique_ptr<Lib>> libs;
        Serve* serve = nullptr;
        std::unique_ptr<TaOperation> local;
        std::vector<std::thread> threads;
        std::mutex mutex;
        std::condition_variable cv;
        uint64_t round = 0;
        size_t done = 0;
        bool stop = false;
        ~State() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
            }
            cv.notify_all();
            for (std::thread& t : threads) t.join();
        }
    };
    std::shared_ptr<State> st(new State());
    g_states.push_back(st);
    const Where where = two_cpus ? Where::kTwoCpus : Where::kDaemon;
    Case* c = Add("ServeEcdsaP256Sign" + std::to_string(clients) + "Clients" +
                      (two_cpus ? "/2cpus" : ""),
                  target,
                  std::to_string(clients) + (clients == 1 ? " client" : " clients") +
                      " at once through kmctl serve, each with the library's one-shot sign" +
                      (two_cpus ? ", all on CPUs 0 and 1" : "") +
                      "; raw = the TA in this process on one thread, as many signatures");
    c->prepare = [st, clients, where]() {
        std::string error = ServeFor(where, &st->serve);
        if (!error.empty()) return error;
        for (size_t i = 0; i < clients; ++i) {
            st->libs.emplace_back(new Lib());
            error = st->libs.back()->Open(st->serve);
            if (!error.empty()) return error;
        }
        // The same key and message in this process's TA.
        TaOperation::Spec spec;
        spec.purpose = KM_PURPOSE_SIGN;
        spec.blob = &g->ec_blob;
        spec.params = &st->serve->params;
        spec.input = &g->serve_message;
        spec.finish_output = 80;
        st->local.reset(new TaOperation(g->channel.get(), spec));
        for (size_t i = 0; i < clients; ++i) {
            st->threads.emplace_back([raw = st.get(), i, where]() {
                if (where == Where::kTwoCpus) PinToTwoCpus();
                const okm::OperationSpec spec = SignSpec(raw->serve->ec_blob);
                const Bytes& message = g->serve_message;
                uint64_t seen = 0;
                for (;;) {
                    {
                        std::unique_lock<std::mutex> lock(raw->mutex);
                        raw->cv.wait(lock, [&] { return raw->stop || raw->round != seen; });
                        if (raw->stop) return;
                        seen = raw->round;
                    }
                    for (int k = 0; k < kPerClient; ++k) raw->libs[i]->Run(spec, message);
                    std::lock_guard<std::mutex> lock(raw->mutex);
                    if (++raw->done == raw->libs.size()) raw->cv.notify_all();
                }
            });
        }
        return std::string();
    };
    c->ta = [st]() {
        std::unique_lock<std::mutex> lock(st->mutex);
        st->done = 0;
        ++st->round;
        st->cv.notify_all();
        st->cv.wait(lock, [&] { return st->done == st->libs.size(); });
    };
    c->ref = [st, clients, where]() {
        Confined(where, [&] {
            for (size_t i = 0; i < clients * kPerClient; ++i) st->local->Run();
        });
    };
}

void AddLibrary() {
    for (Where where : {Where::kEmbedded, Where::kDaemon, Where::kTwoCpus}) {
        AddLibSign(where, where == Where::kEmbedded ? 0 : where == Where::kDaemon ? 0.5 : 0.4);
    }
    for (size_t size : {64u << 10, 1u << 20}) {
        const bool large = size == (1u << 20);
        AddLibGcm(Where::kEmbedded, size, large ? 0.6 : 0.4);
        AddLibGcm(Where::kDaemon, size, large ? 0.4 : 0.25);
    }
    AddLibDigestSign();
}

// ---- Begin cost with other operations open ----

// Begin + abort of an HMAC operation with 15 other operations open (the TA
// column) against the same with none open (the raw column), in blocks that
// alternate within each iteration. The 15 operations are begun and aborted
// between the timed blocks.
void RunBeginWithOpen(benchmark::State& state) {
    constexpr int kOpen = 15, kBlock = 8;
    static Bytes begin;
    static HandleRequest abort_request;
    if (begin.empty()) {
        AuthorizationSet params;
        params.push_back_int(KM_TAG_MAC_LENGTH, 256);
        BeginOperationRequest req;
        req.purpose = KM_PURPOSE_SIGN;
        req.key_blob.Set(g->hmac_blob.data(), g->hmac_blob.size());
        req.additional_params.Reinitialize(params);
        begin = SerializeMessage(req);
        AbortOperationRequest abort_req;
        abort_request = WithHandle(&abort_req, kSlack);
    }
    auto open = []() {
        BeginOperationResponse resp;
        Parse(g->channel->Run(BEGIN_OPERATION, begin, kSlack), &resp, "begin");
        return resp.op_handle;
    };
    auto close = [](keymaster_operation_handle_t h) {
        abort_request.SetHandle(h);
        g->channel->Run(ABORT_OPERATION, abort_request.bytes, abort_request.capacity);
    };
    auto block = [&]() {
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < kBlock; ++i) close(open());
        return Seconds(t0, Clock::now());
    };
    double with_open = 0, alone = 0;
    bool open_first = true;
    keymaster_operation_handle_t others[kOpen];
    for (auto _ : state) {
        if (!open_first) alone += block();
        for (auto& h : others) h = open();
        const double t = block();
        for (auto h : others) close(h);
        if (open_first) alone += block();
        state.SetIterationTime(t);
        with_open += t;
        open_first = !open_first;
    }
    Report(state, with_open, alone, static_cast<double>(state.iterations()) * kBlock, 0);
    state.SetLabel("raw column: the same begin+abort with no other operation open; "
                   "15-open/0-open cost {inverse}");
}

void Register(std::vector<std::unique_ptr<Case>>* cases) {
    g_cases = cases;
    AddSignature("EcdsaP256", false, 0, KM_PAD_NONE, 0.7, 0.7, "");
    AddSignature("Rsa2048Pkcs1", true, RSA_PKCS1_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN, 0.9, 0.6,
                 "");
    AddSignature("Rsa2048Pss", true, RSA_PKCS1_PSS_PADDING, KM_PAD_RSA_PSS, 0.9, 0.6,
                 "PSS salt length: the library default on both sides");
    AddOaep();
    AddGcm("AesGcm256Stream/1MiB_in_64KiB", 1u << 20, 64u << 10, 0.8);
    // Growth of one update's cost with its size; the 64 KiB message has a target.
    for (size_t n : {4u << 10, 16u << 10, 64u << 10, 256u << 10, 1u << 20})
        AddGcm("AesGcm256Message/" + SizeName(n), n, 0, n == (64u << 10) ? 0.6 : 0);
    AddHmac(1u << 20, 64u << 10, 0.85);
    AddGenerateCases();
    AddSupportedAlgorithms();
    AddServe();
    for (size_t clients : {1, 2, 4, 8, 16, 32}) {
        AddServeClients(clients, clients >= 8 ? 0.8 : 0);
    }
    AddServeClients(8, 0.6, /*two_cpus=*/true);
    AddServeKmctlClient();
    AddLibrary();

    for (auto& c : *cases) {
        Case* raw = c.get();
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
            c->name.c_str(), [raw](benchmark::State& state) { RunCase(state, raw); });
        b->UseManualTime();
        // Few, slow and widely varying samples: give them more time.
        if (c->name == "GenerateKey/Rsa2048") b->MinTime(1.0);
    }
    benchmark::RegisterBenchmark("HmacBeginAbort/15_open", RunBeginWithOpen)->UseManualTime();
    benchmark::RegisterBenchmark("LibEcdsaP256SignCpu/daemon", RunLibSignCpu)->UseManualTime();
    benchmark::RegisterBenchmark("LibEcdsaP256Sign/daemon_busy", RunLibSignBusy)->UseManualTime();
}

void TearDown(Bench* b) {
    g_states.clear();  // the client threads and connections first
    b->serve.reset();
    b->tpm_serve.reset();
    b->channel.reset();
    b->local.reset();
    gfhost::SetPrintSink(nullptr);
    Wipe(&b->aes_key);
    Wipe(&b->hmac_key);
    Wipe(&b->ec_pkcs8);
    std::error_code ignored;
    std::filesystem::remove_all(b->state_dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Bench bench;
    g = &bench;
    SetUp(&bench);
    std::vector<std::unique_ptr<Case>> cases;
    Register(&cases);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TearDown(&bench);
    g = nullptr;
    return 0;
}
