/* ECDSA P-256 signatures through the client library's C API, as many as fit
 * in a time: the baseline that the Python package's own overhead is measured
 * against (bench/python_bench.py). Prints "<signatures> <seconds>".
 * Usage: okm_sign_loop SOCKET SECONDS */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "orvik/km_client.h"

/* Connects to the socket, has one EC key generated whose blob stays in this process, then signs
   one fixed 32-byte hash again and again until the limit is reached. Each signature is one okm_run
   call with the same blob and parameters and a fresh output buffer. The clock is monotonic, so a
   change of the wall clock cannot disturb the measurement, and it starts after connecting and key
   generation. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int fail(const char* what, keymaster_error_t e) {
    fprintf(stderr, "okm_sign_loop: %s: %s %s\n", what, okm_error_name(e), okm_failure());
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: okm_sign_loop SOCKET SECONDS\n");
        return 2;
    }
    double seconds = atof(argv[2]);
    okm_device* device = NULL;
    keymaster_error_t e = okm_device_connect(argv[1], &device);
    if (e != KM_ERROR_OK) return fail("connect", e);
    okm_params* d = okm_params_new();
    okm_params_add_enum(d, KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    okm_params_add_uint(d, KM_TAG_KEY_SIZE, 256);
    okm_params_add_enum(d, KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    okm_params_add_enum(d, KM_TAG_DIGEST, KM_DIGEST_NONE);
    okm_buffer blob = {0};
    e = okm_generate_key(device, d, &blob, NULL, NULL);
    okm_params_free(d);
    if (e != KM_ERROR_OK) return fail("generate", e);
    okm_params* p = okm_params_new();
    okm_params_add_enum(p, KM_TAG_DIGEST, KM_DIGEST_NONE);
    const uint8_t hash[32] = {1, 2, 3};
    long count = 0;
    double start = now(), elapsed = 0;
    /* The clock is read after each signature, so the last one may run past the limit and the
       printed time is the measured one. A limit of 0, which atof also returns for text without a
       number, prints "0 0.000000". */
    while (elapsed < seconds) {
        okm_buffer sig = {0};
        e = okm_run(device, KM_PURPOSE_SIGN, blob.data, blob.size, p, NULL, hash, sizeof hash,
                    NULL, 0, NULL, &sig);
        if (e != KM_ERROR_OK) return fail("sign", e);
        okm_buffer_free(&sig);
        ++count;
        elapsed = now() - start;
    }
    printf("%ld %.6f\n", count, elapsed);
    okm_params_free(p);
    okm_buffer_free(&blob);
    okm_device_close(device);
    return 0;
}
