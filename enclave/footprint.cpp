// The footprint program: the TA linked statically with the stub platform,
// as an enclave image would be. It runs commands through the TA's entry
// point on a thread whose stack was painted with a pattern, and reports how
// deep each command reached into it; then it checks the build-time bounds
// the program was built with. Exit status 0 when every command and check
// went as expected.
//
// 32-bit targets only: the stub platform passes buffer addresses as they are.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include <gf_platform.h>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>

#include "build_limits.h"

namespace {

using namespace keymaster;

// Also the size main hands to pthread_attr_setstack, so Used() cannot report more than this.
constexpr size_t kStackSize = 512 * 1024;
constexpr uint8_t kPaint = 0xA5;
constexpr size_t kResponseSize = 64 * 1024;

// Shared by every Invoke, so a response must be parsed before the next call overwrites it. Being
// static, it adds nothing to the measured stack.
uint8_t g_response[kResponseSize];

// One invoke of `command` with `request`; the response, if any, is parsed
// into *response. Returns the invoke result.
int32_t Invoke(uint32_t command, const Serializable& request, KeymasterResponse* response) {
    // The allocation below is one byte longer than the message, so even a request that serializes
    // to nothing has storage behind its address.
    const size_t size = request.SerializedSize();
    uint8_t* bytes = new (std::nothrow) uint8_t[size + 1];
    if (bytes == nullptr) return -1;
    request.Serialize(bytes, bytes + size);
    InvokeParams params;
    memset(&params, 0, sizeof(params));
    // Slot 0 describes the request and slot 1 the response buffer. The casts narrow pointers to 32
    // bits, which is why main refuses to go on where pointers are wider.
    gf_params_set_u32(&params, GF_PARAM_SLOT0_ADDR, static_cast<uint32_t>(uintptr_t(bytes)));
    gf_params_set_u64(&params, GF_PARAM_SLOT0_SIZE, size);
    gf_params_set_u32(&params, GF_PARAM_SLOT1_ADDR, static_cast<uint32_t>(uintptr_t(g_response)));
    gf_params_set_u64(&params, GF_PARAM_SLOT1_SIZE, sizeof(g_response));
    const int32_t result = gf_ta_invoke(command, &params);
    delete[] bytes;
    if (result == 0 && response != nullptr) {
        const uint8_t* pos = g_response;
        // The slot 1 size goes in as the buffer's capacity and is read back here as the length of
        // the response, which is where parsing stops. A response that does not parse gives -2 and
        // a failed allocation above gives -1; any other value is the TA's own result.
        const uint64_t n = gf_params_get_u64(&params, GF_PARAM_SLOT1_SIZE);
        if (!response->Deserialize(&pos, g_response + n)) return -2;
    }
    return result;
}

struct Key {
    MessageBlob blob;
};

// Reports on two levels. False means the invoke failed or the blob could not be stored; true means
// the TA answered, and *error then says whether it made a key. Callers have to look at both, since
// a refused request also returns true, with *key untouched.
bool Generate(const AuthorizationSet& description, Key* key, keymaster_error_t* error) {
    GenerateKeyRequest request;
    request.key_description.push_back(description);
    GenerateKeyResponse response;
    if (Invoke(GENERATE_KEY, request, &response) != 0) return false;
    *error = response.error;
    if (response.error != KM_ERROR_OK) return true;
    return key->blob.Set(response.key_blob.data, response.key_blob.size);
}

// The digest and padding authorized here are the ones the signing step passes to begin, so the two
// places must change together.
AuthorizationSet RsaDescription(uint32_t bits) {
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    d.push_back_int(KM_TAG_KEY_SIZE, bits);
    d.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    d.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN);
    d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    d.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    return d;
}

AuthorizationSet EcDescription() {
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    d.push_back_int(KM_TAG_KEY_SIZE, 256);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    d.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    return d;
}

// The minimum MAC length equals the 128 bits the encrypt step asks for; raising it here alone
// would make that begin fail.
AuthorizationSet AesDescription() {
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    d.push_back_int(KM_TAG_KEY_SIZE, 128);
    d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    d.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    d.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
    d.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
    d.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    return d;
}

// Begin, one update of `input` and finish on `key`; true when all succeed.
bool RunOperation(keymaster_purpose_t purpose, const Key& key, const AuthorizationSet& params,
                  size_t input) {
    BeginOperationRequest begin;
    begin.purpose = purpose;
    if (!begin.key_blob.Set(key.blob.data, key.blob.size)) return false;
    begin.additional_params.push_back(params);
    BeginOperationResponse begun;
    if (Invoke(BEGIN_OPERATION, begin, &begun) != 0 || begun.error != KM_ERROR_OK) return false;
    UpdateOperationRequest update;
    // The handle from begin ties update and finish to the same operation.
    update.op_handle = begun.op_handle;
    uint8_t* data = new (std::nothrow) uint8_t[input];
    if (data == nullptr) return false;
    memset(data, 0x3c, input);
    // The source buffer is freed on the next line, before the request is sent, so this relies on
    // Reinitialize keeping its own copy.
    update.input.Reinitialize(data, input);
    delete[] data;
    UpdateOperationResponse updated;
    if (Invoke(UPDATE_OPERATION, update, &updated) != 0 || updated.error != KM_ERROR_OK)
        return false;
    FinishOperationRequest finish;
    finish.op_handle = begun.op_handle;
    FinishOperationResponse finished;
    return Invoke(FINISH_OPERATION, finish, &finished) == 0 && finished.error == KM_ERROR_OK;
}

// The painted stack of the measuring thread, and how much of it the deepest
// call so far has written.
uint8_t* g_stack = nullptr;
void Paint() {
    // Paints below the running frame only: the thread's own frames sit at the
    // high end of the stack.
    uint8_t here;
    // The stack grows down, so the distance from the top of the buffer to a local is the part in
    // use. The extra 256 bytes leave room for the rest of this frame and for memset's. With the
    // local 3000 bytes below the top, live is 3256 and the lowest 521032 bytes are painted.
    const size_t live = static_cast<size_t>(g_stack + kStackSize - &here) + 256;
    memset(g_stack, kPaint, kStackSize - live);
}
size_t Used() {
    // Scans up from the low end, the last part a descending stack reaches, and stops at the first
    // byte that differs from the paint. Space a frame reserved but did not write at the deepest
    // point is not counted.
    size_t untouched = 0;
    while (untouched < kStackSize && g_stack[untouched] == kPaint) ++untouched;
    // Counted from the top of the buffer, so the thread's own frames are included: 500000
    // untouched bytes give 24288 used.
    return kStackSize - untouched;
}

// Written on the measuring thread and read by main only after the join, so it needs no lock.
int g_failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        printf("footprint: FAILED: %s\n", what);
        ++g_failures;
    }
}

void* Measure(void*) {
    Key rsa, ec, aes;
    keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
    struct Step {
        const char* name;
        bool (*run)(Key* rsa, Key* ec, Key* aes, keymaster_error_t* error);
    };
    // The order matters: the first three steps fill the keys that the last three use. The lambdas
    // capture nothing, as conversion to a plain function pointer requires, so the keys arrive as
    // arguments.
    const Step steps[] = {
        {"first command (creates the keymaster object), EC P-256 generation",
         [](Key*, Key* ec, Key*, keymaster_error_t* e) {
             return Generate(EcDescription(), ec, e) && *e == KM_ERROR_OK;
         }},
        {"RSA 2048 generation",
         [](Key* rsa, Key*, Key*, keymaster_error_t* e) {
             return Generate(RsaDescription(2048), rsa, e) && *e == KM_ERROR_OK;
         }},
        {"AES-128 generation",
         [](Key*, Key*, Key* aes, keymaster_error_t* e) {
             return Generate(AesDescription(), aes, e) && *e == KM_ERROR_OK;
         }},
        {"ECDSA P-256 SHA-256 sign of 1 KiB (begin, update, finish)",
         [](Key*, Key* ec, Key*, keymaster_error_t*) {
             AuthorizationSet p;
             p.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
             return RunOperation(KM_PURPOSE_SIGN, *ec, p, 1024);
         }},
        {"RSA 2048 PKCS#1 SHA-256 sign of 1 KiB",
         [](Key* rsa, Key*, Key*, keymaster_error_t*) {
             AuthorizationSet p;
             p.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
             p.push_back_enum(KM_TAG_PADDING, KM_PAD_RSA_PKCS1_1_5_SIGN);
             return RunOperation(KM_PURPOSE_SIGN, *rsa, p, 1024);
         }},
        {"AES-128-GCM encrypt of 16 KiB",
         [](Key*, Key*, Key* aes, keymaster_error_t*) {
             AuthorizationSet p;
             p.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
             p.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
             p.push_back_int(KM_TAG_MAC_LENGTH, 128);
             return RunOperation(KM_PURPOSE_ENCRYPT, *aes, p, 16 * 1024);
         }},
    };
    size_t peak = 0;
    for (const Step& s : steps) {
        // Repainting before each step keeps a deep earlier step from hiding a shallower one. An
        // operation step is painted once, so its figure is the deepest of begin, update and
        // finish.
        Paint();
        const bool ok = s.run(&rsa, &ec, &aes, &error);
        // Read before printf and Check run, because their frames would write to the same stack.
        const size_t used = Used();
        if (used > peak) peak = used;
        printf("footprint: stack %6zu bytes  %s\n", used, s.name);
        Check(ok, s.name);
    }
    printf("footprint: peak stack of a command: %zu bytes (of %zu painted)\n", peak, kStackSize);

    // The build-time bounds.
    Key big;
    // Clears the code left by earlier steps, so the expected error can only come from this call.
    error = KM_ERROR_OK;
    // A bound of 2048 would ask for 2056 bits. The refusal arrives inside a normal response, so
    // Generate is expected to return true.
    Check(Generate(RsaDescription(kMaxRsaKeyBits + 8), &big, &error) &&
              error == KM_ERROR_UNSUPPORTED_KEY_SIZE,
          "an RSA size above KM_MAX_RSA_KEY_BITS is refused");
    // With the largest 32-bit value as the bound, a request one byte over it would have a size
    // that does not fit in 32 bits.
    if (kMaxRequestBytes < 0xFFFFFFFFu) {
        // Requests of exactly the bound and one byte over it: a byte-string
        // entry (12 bytes of tag, length and offset plus its bytes) fills an
        // EC generation request up to the size wanted.
        for (uint32_t extra : {0u, 1u}) {
            GenerateKeyRequest request;
            request.key_description.push_back(EcDescription());
            // Measured after the EC description is added and before the filler. With a bound of
            // 65536 and a 100-byte request, pad is 65424, then 65425 for the second round. The
            // bound must exceed the bare request by at least 12 bytes, or the unsigned subtraction
            // wraps.
            const size_t pad = kMaxRequestBytes + extra - request.SerializedSize() - 12;
            uint8_t* filler = new (std::nothrow) uint8_t[pad];
            if (filler == nullptr) {
                Check(false, "filler allocated");
                break;
            }
            memset(filler, 0, pad);
            request.key_description.push_back_blob(KM_TAG_APPLICATION_DATA, filler, pad);
            delete[] filler;
            Check(request.SerializedSize() == kMaxRequestBytes + extra, "request of the size wanted");
            // No response is parsed: these checks concern the invoke result, not the keymaster
            // error a response may carry.
            const int32_t result = Invoke(GENERATE_KEY, request, nullptr);
            if (extra == 0) {
                Check(result == GF_INVOKE_OK, "a request of KM_MAX_REQUEST_BYTES is read");
            } else {
                Check(result == GF_INVOKE_BAD_REQUEST,
                      "a request above KM_MAX_REQUEST_BYTES is refused");
            }
        }
    }
    printf("footprint: bounds: requests up to %u bytes, RSA keys up to %u bits\n",
           static_cast<unsigned>(kMaxRequestBytes), static_cast<unsigned>(kMaxRsaKeyBits));
    return nullptr;
}

}  // namespace

int main() {
    if (sizeof(void*) != 4) {
        printf("footprint: needs a 32-bit target (buffer addresses pass as they are)\n");
        return 2;
    }
    if (gf_ta_create() != 0) return 1;
    g_stack = static_cast<uint8_t*>(aligned_alloc(4096, kStackSize));
    if (g_stack == nullptr) return 1;
    memset(g_stack, kPaint, kStackSize);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, g_stack, kStackSize);
    pthread_t thread;
    if (pthread_create(&thread, &attr, Measure, nullptr) != 0) return 1;
    // The thread runs on g_stack, so it must have ended before the buffer is freed.
    pthread_join(thread, nullptr);
    gf_ta_destroy();
    free(g_stack);
    return g_failures == 0 ? 0 : 1;
}
