// Services the trusted-execution platform offers the TA, and the TA's entry
// points. The TA sees only these declarations; the build binds them to the
// platform in use (host/ on Linux).
//
// Every service returns a 32-bit status: 0 on success, anything else is a
// failure unless a comment below says otherwise.
#ifndef PLATFORM_GF_PLATFORM_H_
#define PLATFORM_GF_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status of gf_create_monotonic_counter when the counter already exists; the
// caller then reads it with gf_get_monotonic_counter.
#define GF_ERR_COUNTER_EXISTS 0x400E

// Monotonic counters, identified by one byte. Values persist across boots and
// never go backwards.
int32_t gf_create_monotonic_counter(uint8_t counter_id, uint32_t* value);
int32_t gf_get_monotonic_counter(uint8_t counter_id, uint32_t* value);
int32_t gf_inc_get_monotonic_counter(uint8_t counter_id, uint32_t* value);

// A 32-byte secret bound to this device and this TA; the same for the same
// kind (1 to 7) on every call and across boots.
#define GF_DERIVED_KEY_SIZE 32
int32_t gf_derive_key(uint8_t key_kind, uint8_t out[GF_DERIVED_KEY_SIZE]);

// Milliseconds of the monotonic clock since boot; the clock that stamps auth
// tokens.
int32_t gf_psta_get_timestamp(uint64_t* ms);

// Copies the verified-boot data block into buf (at most requested bytes,
// requested <= 4096) and reports its size in *returned.
int32_t gf_get_gvb(uint8_t* buf, uint32_t requested, uint32_t* returned);

// Caller of the current invocation: bytes 0..36 the caller's id as 36 UUID
// characters and a zero byte; the 32-bit word at byte 40 is non-zero when the
// caller is another TA.
#define GF_CALLER_INFO_SIZE 44
#define GF_CALLER_ID_LENGTH 36
typedef struct {
    char caller_id[40];
    uint32_t is_ta;
} gf_caller_info_t;
int32_t gf_get_caller_info(gf_caller_info_t* info);

// 256-byte signer public keys: this TA's own, and the calling TA's.
#define GF_TA_PUBLIC_KEY_SIZE 256
int32_t gf_ta_get_public_key(uint8_t out[GF_TA_PUBLIC_KEY_SIZE]);
int32_t gf_ta_get_caller_public_key(uint8_t out[GF_TA_PUBLIC_KEY_SIZE]);

int32_t gf_gettid(uint32_t* tid);

// Writes one line of at most 1023 characters to the platform's debug output.
void gf_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Stops the TA for good; never returns. Called when an internal invariant
// fails, after the reason went out through gf_print. An enclave platform
// tears the enclave down; the host aborts the process.
void gf_panic(const char* reason) __attribute__((noreturn));

// Fills buf with `length` (at most GF_ENTROPY_MAX) bytes from the platform's
// entropy source, fit to seed a deterministic random generator. The TA seeds
// its generator from it when its keymaster object is created; a failure
// (non-zero status) fails that creation.
#define GF_ENTROPY_MAX 256
int32_t gf_get_entropy(uint8_t* buf, uint32_t length);

// Bounded copy: copies nothing and returns -1 when count > dst_size, else
// copies count bytes and returns 0.
int32_t gf_memcpy_s(void* dst, size_t dst_size, const void* src, size_t count);

// Turns a 32-bit buffer address of an InvokeParams slot into a pointer the TA
// may use for `length` bytes. Returns NULL when the address does not name a
// buffer of at least that length mapped for the current invocation. On a
// 32-bit platform this is the identity; a 64-bit host keeps a table.
void* gf_resolve_address(uint32_t address, uint64_t length);

// ---- TA entry points, called by the platform runtime --------------------

// The record the runtime passes with each invoke. Layout fixed by the runtime;
// all integers little-endian and unaligned, so fields are accessed through
// the byte offsets below rather than a struct.
#define GF_INVOKE_PARAMS_SIZE 1144
#define GF_PARAM_SLOT0_ADDR 16
#define GF_PARAM_SLOT0_SIZE 20
#define GF_PARAM_SLOT1_ADDR 28
#define GF_PARAM_SLOT1_SIZE 32
#define GF_PARAM_INLINE_RESULT 112
#define GF_PARAM_INLINE_RESULT_SIZE 1024
#define GF_PARAM_INLINE_RESULT_LENGTH 1136
typedef struct {
    uint8_t bytes[GF_INVOKE_PARAMS_SIZE];
} InvokeParams;

// Results of gf_ta_invoke, shared by the TA, the runtime and the runtime's
// callers. A command's keymaster error travels inside its response; these
// only say whether and why no response was written. For command 0 a failing
// platform service's status also passes through unchanged.
#define GF_INVOKE_OK 0              // a response was written, or command 0 succeeded
#define GF_INVOKE_UNAVAILABLE 1     // unknown command, or the auth-token key is unavailable
#define GF_INVOKE_BAD_REQUEST 2     // malformed request or access denied
#define GF_INVOKE_NO_KEYMASTER 3    // the keymaster object could not be created
#define GF_INVOKE_TOO_LARGE (-1000) // the response does not fit the caller's buffer

int32_t gf_ta_create(void);
// params may be NULL (only command 0 can meaningfully report that).
int32_t gf_ta_invoke(uint32_t command, InvokeParams* params);
void gf_ta_destroy(void);

#ifdef __cplusplus
}  // extern "C"

#include <string.h>

// Little-endian field access for InvokeParams.
inline uint32_t gf_params_get_u32(const InvokeParams* p, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p->bytes[off + i];
    return v;
}
inline uint64_t gf_params_get_u64(const InvokeParams* p, size_t off) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p->bytes[off + i];
    return v;
}
inline void gf_params_set_u32(InvokeParams* p, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) p->bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void gf_params_set_u64(InvokeParams* p, size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) p->bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
#endif

#endif  // PLATFORM_GF_PLATFORM_H_
