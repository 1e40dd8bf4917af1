/* A stub of the platform services: the least a platform must provide for
 * the TA to run, with no file system, sockets or threads. It serves the
 * footprint program, which links it statically with the TA; an enclave port
 * replaces each function with the platform's own service.
 *
 * Only a 32-bit platform passes buffer addresses as they are, so the stub
 * resolves addresses on 32-bit targets only. Derived keys are random per
 * process: nothing the stub makes outlives the program. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "gf_platform.h"

#define STUB_ERROR 0x4001

static uint32_t g_counters[256];
static uint8_t g_counter_exists[256];
static uint8_t g_keys[8][GF_DERIVED_KEY_SIZE];
static uint8_t g_key_made[8];

int32_t gf_create_monotonic_counter(uint8_t counter_id, uint32_t* value) {
    if (value == NULL) return STUB_ERROR;
    if (g_counter_exists[counter_id]) return GF_ERR_COUNTER_EXISTS;
    g_counter_exists[counter_id] = 1;
    *value = g_counters[counter_id] = 0;
    return 0;
}

int32_t gf_get_monotonic_counter(uint8_t counter_id, uint32_t* value) {
    if (value == NULL || !g_counter_exists[counter_id]) return STUB_ERROR;
    *value = g_counters[counter_id];
    return 0;
}

int32_t gf_inc_get_monotonic_counter(uint8_t counter_id, uint32_t* value) {
    if (value == NULL || !g_counter_exists[counter_id] || g_counters[counter_id] == UINT32_MAX)
        return STUB_ERROR;
    *value = ++g_counters[counter_id];
    return 0;
}

int32_t gf_get_entropy(uint8_t* buf, uint32_t length) {
    if (length > GF_ENTROPY_MAX || (buf == NULL && length != 0)) return STUB_ERROR;
    return getrandom(buf, length, 0) == (ssize_t)length ? 0 : STUB_ERROR;
}

int32_t gf_derive_key(uint8_t key_kind, uint8_t out[GF_DERIVED_KEY_SIZE]) {
    if (key_kind < 1 || key_kind > 7 || out == NULL) return STUB_ERROR;
    if (!g_key_made[key_kind]) {
        if (gf_get_entropy(g_keys[key_kind], GF_DERIVED_KEY_SIZE) != 0) return STUB_ERROR;
        g_key_made[key_kind] = 1;
    }
    memcpy(out, g_keys[key_kind], GF_DERIVED_KEY_SIZE);
    return 0;
}

int32_t gf_psta_get_timestamp(uint64_t* ms) {
    struct timespec ts;
    if (ms == NULL || clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return STUB_ERROR;
    *ms = (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    return 0;
}

/* Boot state "unlocked", which the TA does not parse further. */
int32_t gf_get_gvb(uint8_t* buf, uint32_t requested, uint32_t* returned) {
    static const uint32_t kSize = 2052;
    if (buf == NULL || returned == NULL || requested > 4096) return STUB_ERROR;
    uint32_t n = requested < kSize ? requested : kSize;
    memset(buf, 0, n);
    static const uint8_t kUnlocked[4] = {0x45, 0x47, 0x52, 0x4F};
    memcpy(buf, kUnlocked, n < 4 ? n : 4);
    *returned = n;
    return 0;
}

/* Every caller is the normal world. */
int32_t gf_get_caller_info(gf_caller_info_t* info) {
    if (info == NULL) return STUB_ERROR;
    memset(info, 0, sizeof(*info));
    memcpy(info->caller_id, "00000000-0000-0000-0000-000000000000", GF_CALLER_ID_LENGTH);
    return 0;
}

int32_t gf_ta_get_public_key(uint8_t out[GF_TA_PUBLIC_KEY_SIZE]) {
    if (out == NULL) return STUB_ERROR;
    memset(out, 0x11, GF_TA_PUBLIC_KEY_SIZE);
    return 0;
}

int32_t gf_ta_get_caller_public_key(uint8_t out[GF_TA_PUBLIC_KEY_SIZE]) {
    (void)out;
    return STUB_ERROR; /* no TA calls in */
}

int32_t gf_gettid(uint32_t* tid) {
    if (tid == NULL) return STUB_ERROR;
    *tid = 1;
    return 0;
}

void gf_print(const char* fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(line, sizeof(line) - 1, fmt, args);
    va_end(args);
    if (n < 0) return;
    size_t len = strnlen(line, sizeof(line) - 1);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    line[len++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
}

void gf_panic(const char* reason) {
    (void)reason;
    abort();
}

int32_t gf_memcpy_s(void* dst, size_t dst_size, const void* src, size_t count) {
    if (count > dst_size) return -1;
    if (count == 0) return 0;
    if (dst == NULL || src == NULL) return -1;
    memmove(dst, src, count);
    return 0;
}

void* gf_resolve_address(uint32_t address, uint64_t length) {
#if UINTPTR_MAX == 0xFFFFFFFFu
    if (address == 0 || length > (uint64_t)UINT32_MAX - address) return NULL;
    return (void*)(uintptr_t)address;
#else
    (void)address;
    (void)length;
    return NULL;
#endif
}
