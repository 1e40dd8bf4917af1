// Benchmarks of the TA through its real command path (host runtime, wire
// format, key blobs), each paired with a baseline that does the same
// cryptographic work with OpenSSL called directly on the same key and data.
// Names pair up as TA/<case> and Base/<case>; ratios.py divides them.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>

#include "host_platform.h"
#include "ta_client.h"
#include "ta_runtime.h"

namespace {

using namespace keymaster;
using testing_support::Call;
typedef std::vector<uint8_t> Bytes;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, PkeyFree> PkeyPtr;

// Everything the benchmarks share: one TA over a temporary state directory
// and the keys, both as blobs and in the clear for the baselines.
struct Bench {
    std::string state_dir;
    std::unique_ptr<gfhost::TaRuntime> runtime;
    Bytes aes_key, hmac_key;  // wiped at exit
    Bytes aes_blob, hmac_blob, ec_blob, rsa_blob;
    PkeyPtr ec_pkey, rsa_pkey;
};
Bench* g = nullptr;

Bytes Random(size_t n) {
    Bytes b(n);
    if (n > 0) RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Response capacity for a command whose output is about `payload` bytes. The
// runtime zeroes and wipes the whole capacity on every call, so a generous
// fixed figure would be measured instead of the TA.
uint32_t Capacity(size_t payload) { return static_cast<uint32_t>(payload + 4096); }

// Command helpers: abort the run on any failure, since a benchmark of a
// failing path would measure the wrong thing.
void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "ta_bench: %s failed\n", what);
        abort();
    }
}

Bytes Import(const AuthorizationSet& description, keymaster_key_format_t format,
             const Bytes& key_data) {
    ImportKeyRequest req;
    req.key_description.Reinitialize(description);
    req.key_format = format;
    req.key_data.Set(key_data.data(), key_data.size());
    ImportKeyResponse resp;
    Check(Call(*g->runtime, IMPORT_KEY, req, &resp) == 0 && resp.error == KM_ERROR_OK, "import");
    return Bytes(resp.key_blob.data, resp.key_blob.data + resp.key_blob.size);
}

keymaster_operation_handle_t Begin(keymaster_purpose_t purpose, const Bytes& blob,
                                   const AuthorizationSet& params) {
    BeginOperationRequest req;
    req.purpose = purpose;
    req.key_blob.Set(blob.data(), blob.size());
    req.additional_params.Reinitialize(params);
    BeginOperationResponse resp;
    Check(Call(*g->runtime, BEGIN_OPERATION, req, &resp, gfhost::Caller::kNormalWorld,
               Capacity(0)) == 0 && resp.error == KM_ERROR_OK,
          "begin");
    return resp.op_handle;
}

size_t Update(keymaster_operation_handle_t h, const Bytes& input) {
    UpdateOperationRequest req;
    req.op_handle = h;
    req.input.Reinitialize(input.data(), input.size());
    UpdateOperationResponse resp;
    Check(Call(*g->runtime, UPDATE_OPERATION, req, &resp, gfhost::Caller::kNormalWorld,
               Capacity(input.size())) == 0 &&
              resp.error == KM_ERROR_OK && resp.input_consumed == input.size(),
          "update");
    return resp.output.available_read();
}

size_t Finish(keymaster_operation_handle_t h) {
    FinishOperationRequest req;
    req.op_handle = h;
    FinishOperationResponse resp;
    Check(Call(*g->runtime, FINISH_OPERATION, req, &resp, gfhost::Caller::kNormalWorld,
               Capacity(0)) == 0 && resp.error == KM_ERROR_OK,
          "finish");
    return resp.output.available_read();
}

// One whole operation: begin, one update with all of `data`, finish.
size_t TaOperation(keymaster_purpose_t purpose, const Bytes& blob, const AuthorizationSet& params,
                   const Bytes& data) {
    keymaster_operation_handle_t h = Begin(purpose, blob, params);
    size_t out = data.empty() ? 0 : Update(h, data);
    return out + Finish(h);
}

AuthorizationSet AesParams(keymaster_block_mode_t mode) {
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_BLOCK_MODE, mode);
    p.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    if (mode == KM_MODE_GCM) p.push_back_int(KM_TAG_MAC_LENGTH, 128);
    return p;
}

AuthorizationSet DigestParams(keymaster_digest_t digest, int padding = -1) {
    AuthorizationSet p;
    p.push_back_enum(KM_TAG_DIGEST, digest);
    if (padding >= 0) p.push_back_enum(KM_TAG_PADDING, static_cast<uint32_t>(padding));
    return p;
}

// ---- AES ----

void TaAes(benchmark::State& state, keymaster_block_mode_t mode) {
    const Bytes data = Random(static_cast<size_t>(state.range(0)));
    const AuthorizationSet params = AesParams(mode);
    for (auto _ : state)
        benchmark::DoNotOptimize(TaOperation(KM_PURPOSE_ENCRYPT, g->aes_blob, params, data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same encryption with EVP directly: a fresh context and random IV per
// operation, as the TA does.
void BaseAes(benchmark::State& state, keymaster_block_mode_t mode) {
    const Bytes data = Random(static_cast<size_t>(state.range(0)));
    const bool gcm = mode == KM_MODE_GCM;
    Bytes out(data.size() + 32);
    for (auto _ : state) {
        uint8_t iv[16];
        RAND_bytes(iv, gcm ? 12 : 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, gcm ? EVP_aes_128_gcm() : EVP_aes_128_cbc(), nullptr,
                           g->aes_key.data(), iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int len = 0, fin = 0;
        EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
        if (gcm) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + len + fin);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- HMAC ----

void TaHmac(benchmark::State& state) {
    const Bytes data = Random(static_cast<size_t>(state.range(0)));
    AuthorizationSet params;
    params.push_back_int(KM_TAG_MAC_LENGTH, 256);
    for (auto _ : state)
        benchmark::DoNotOptimize(TaOperation(KM_PURPOSE_SIGN, g->hmac_blob, params, data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BaseHmac(benchmark::State& state) {
    const Bytes data = Random(static_cast<size_t>(state.range(0)));
    uint8_t mac[32];
    unsigned int len = 0;
    for (auto _ : state) {
        HMAC(EVP_sha256(), g->hmac_key.data(), static_cast<int>(g->hmac_key.size()), data.data(),
             data.size(), mac, &len);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- Signatures (1 KiB message, SHA-256) ----

constexpr size_t kMessageSize = 1024;

void TaEcdsa(benchmark::State& state) {
    const Bytes data = Random(kMessageSize);
    const AuthorizationSet params = DigestParams(KM_DIGEST_SHA_2_256);
    for (auto _ : state)
        benchmark::DoNotOptimize(TaOperation(KM_PURPOSE_SIGN, g->ec_blob, params, data));
}

void TaRsa(benchmark::State& state) {
    const Bytes data = Random(kMessageSize);
    const AuthorizationSet params = DigestParams(KM_DIGEST_SHA_2_256, KM_PAD_RSA_PKCS1_1_5_SIGN);
    for (auto _ : state)
        benchmark::DoNotOptimize(TaOperation(KM_PURPOSE_SIGN, g->rsa_blob, params, data));
}

void BaseSign(benchmark::State& state, EVP_PKEY* pkey) {
    const Bytes data = Random(kMessageSize);
    Bytes sig(EVP_PKEY_get_size(pkey));
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = sig.size();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
        Check(EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1, "sign");
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(sig.data());
    }
}
void BaseEcdsa(benchmark::State& state) { BaseSign(state, g->ec_pkey.get()); }
void BaseRsa(benchmark::State& state) { BaseSign(state, g->rsa_pkey.get()); }

// ---- Fixed costs: an empty HMAC operation and a blob parse ----

void TaEmptyHmac(benchmark::State& state) {
    AuthorizationSet params;
    params.push_back_int(KM_TAG_MAC_LENGTH, 256);
    for (auto _ : state)
        benchmark::DoNotOptimize(TaOperation(KM_PURPOSE_SIGN, g->hmac_blob, params, Bytes()));
}

void TaBlobParse(benchmark::State& state) {
    GetKeyCharacteristicsRequest req;
    req.key_blob.Set(g->hmac_blob.data(), g->hmac_blob.size());
    for (auto _ : state) {
        GetKeyCharacteristicsResponse resp;
        Check(Call(*g->runtime, GET_KEY_CHARACTERISTICS, req, &resp,
                   gfhost::Caller::kNormalWorld, Capacity(0)) == 0 &&
                  resp.error == KM_ERROR_OK,
              "characteristics");
        benchmark::DoNotOptimize(resp.enforced.size());
    }
}

// One SHA-256 over as many bytes as the HMAC key blob has: the unit for the
// fixed per-command costs.
void BaseBlobHash(benchmark::State& state) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA256(g->hmac_blob.data(), g->hmac_blob.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
}

// ---- Setup ----

Bytes Pkcs8(EVP_PKEY* pkey) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
    Check(info != nullptr, "pkcs8");
    uint8_t* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    Check(len > 0, "pkcs8 encoding");
    Bytes out(der, der + len);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return out;
}

void Wipe(Bytes* b) {
    if (!b->empty()) OPENSSL_cleanse(b->data(), b->size());
    b->clear();
}

void SetUp(Bench* b) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/km-bench-XXXXXX";
    Check(mkdtemp(&tmpl[0]) != nullptr, "mkdtemp");
    b->state_dir = tmpl;
    gfhost::Settings settings;
    settings.state_dir = b->state_dir;
    std::string error;
    Check(gfhost::Configure(settings, &error), "configure");
    // The TA's log lines are formatted as usual but not written anywhere.
    gfhost::SetPrintSink([](const std::string&) {});
    b->runtime.reset(new gfhost::TaRuntime());

    b->aes_key = Random(16);
    AuthorizationSet aes;
    aes.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    aes.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    aes.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_CBC);
    aes.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    aes.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    aes.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    b->aes_blob = Import(aes, KM_KEY_FORMAT_RAW, b->aes_key);

    b->hmac_key = Random(32);
    AuthorizationSet hmac;
    hmac.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    hmac.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_HMAC);
    hmac.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    hmac.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    b->hmac_blob = Import(hmac, KM_KEY_FORMAT_RAW, b->hmac_key);

    b->ec_pkey.reset(EVP_EC_gen("P-256"));
    Check(b->ec_pkey != nullptr, "EC generation");
    AuthorizationSet ec;
    ec.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    ec.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    ec.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    Bytes der = Pkcs8(b->ec_pkey.get());
    b->ec_blob = Import(ec, KM_KEY_FORMAT_PKCS8, der);
    Wipe(&der);

    b->rsa_pkey.reset(EVP_RSA_gen(2048));
    Check(b->rsa_pkey != nullptr, "RSA generation");
    AuthorizationSet rsa;
    rsa.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    rsa.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    rsa.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    rsa.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN);
    der = Pkcs8(b->rsa_pkey.get());
    b->rsa_blob = Import(rsa, KM_KEY_FORMAT_PKCS8, der);
    Wipe(&der);
}

void TearDown(Bench* b) {
    b->runtime.reset();
    gfhost::SetPrintSink(nullptr);
    Wipe(&b->aes_key);
    Wipe(&b->hmac_key);
    std::string cmd = "rm -rf '" + b->state_dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "ta_bench: cannot remove %s\n", b->state_dir.c_str());
}

void Register() {
    const int64_t sizes[] = {1 << 10, 64 << 10, 1 << 20};
    struct Mode {
        const char* name;
        keymaster_block_mode_t mode;
    };
    for (const Mode& m : {Mode{"AesGcm", KM_MODE_GCM}, Mode{"AesCbc", KM_MODE_CBC}}) {
        for (int64_t n : sizes) {
            keymaster_block_mode_t mode = m.mode;
            benchmark::RegisterBenchmark((std::string("TA/") + m.name).c_str(),
                                         [mode](benchmark::State& s) { TaAes(s, mode); })
                ->Arg(n);
            benchmark::RegisterBenchmark((std::string("Base/") + m.name).c_str(),
                                         [mode](benchmark::State& s) { BaseAes(s, mode); })
                ->Arg(n);
        }
    }
    for (int64_t n : sizes) {
        benchmark::RegisterBenchmark("TA/HmacSha256", TaHmac)->Arg(n);
        benchmark::RegisterBenchmark("Base/HmacSha256", BaseHmac)->Arg(n);
    }
    benchmark::RegisterBenchmark("TA/EcdsaP256Sign", TaEcdsa);
    benchmark::RegisterBenchmark("Base/EcdsaP256Sign", BaseEcdsa);
    benchmark::RegisterBenchmark("TA/Rsa2048Pkcs1Sign", TaRsa);
    benchmark::RegisterBenchmark("Base/Rsa2048Pkcs1Sign", BaseRsa);
    // Both fixed costs share the blob-sized hash as their unit.
    benchmark::RegisterBenchmark("TA/EmptyHmacBeginFinish", TaEmptyHmac);
    benchmark::RegisterBenchmark("Base/EmptyHmacBeginFinish", BaseBlobHash);
    benchmark::RegisterBenchmark("TA/BlobParse", TaBlobParse);
    benchmark::RegisterBenchmark("Base/BlobParse", BaseBlobHash);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Bench bench;
    g = &bench;
    SetUp(&bench);
    Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TearDown(&bench);
    g = nullptr;
    return 0;
}
