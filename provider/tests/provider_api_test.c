/* A program that uses a TA key through the public OpenSSL API only:
 *   provider_api_test MODULE_DIR KEY [daemon | served]
 * loads the provider (before the default one), opens the key (KEY: an
 * orvik: URI through OSSL_STORE, else a key file kmctl wrote, PEM through
 * PEM_read_bio_PrivateKey or DER through OSSL_DECODER), checks what KEYMGMT
 * reports, signs with EVP_DigestSign, and verifies the signature with the
 * public part exported to the default provider (an independent check).
 * A forked child cannot use the parent's embedded TA; with `daemon` (the
 * provider set up for a daemon's socket) or `served` (for a state directory
 * a daemon serves) it gets a connection of its own.
 * Throughout, the key management a fetch by name finds is the default
 * provider's, and other keys are still made.
 * Exit status 0 when every check holds; each failure is printed. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/store.h>
#include <openssl/x509.h>

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ERR_print_errors_fp(stderr);
        ++failures;
    }
}

/* Signs and verifies `rounds` times with one shared key, as a threaded
 * server would; the count of good signatures is the result. */
struct signer {
    EVP_PKEY *key;
    EVP_PKEY *pub;
    int rounds;
    int good;
};

static void *sign_loop(void *arg) {
    struct signer *s = arg;
    static const unsigned char msg[] = "one of many";
    for (int i = 0; i < s->rounds; ++i) {
        unsigned char sig[128];
        size_t sig_len = sizeof(sig);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        int ok = EVP_DigestSignInit_ex(md, NULL, "SHA256", NULL, NULL, s->key, NULL) == 1 &&
                 EVP_DigestSign(md, sig, &sig_len, msg, sizeof(msg)) == 1;
        EVP_MD_CTX_free(md);
        md = EVP_MD_CTX_new();
        ok = ok &&
             EVP_DigestVerifyInit_ex(md, NULL, "SHA256", NULL, "provider=default", s->pub, NULL) ==
                 1 &&
             EVP_DigestVerify(md, sig, sig_len, msg, sizeof(msg)) == 1;
        EVP_MD_CTX_free(md);
        s->good += ok;
    }
    return NULL;
}

/* The pid of the process serving the Unix socket at `path` (SO_PEERCRED);
 * 0 when it cannot be reached. */
static pid_t daemon_pid(const char *path) {
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (path == NULL || strlen(path) >= sizeof(addr.sun_path)) return 0;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct ucred peer = {0};
    socklen_t len = sizeof(peer);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        peer.pid = 0;
    }
    if (fd >= 0) close(fd);
    return peer.pid;
}

static EVP_PKEY *load_key(const char *uri) {
    EVP_PKEY *key = NULL;
    if (strncmp(uri, "orvik:", 6) != 0) {
        BIO *in = BIO_new_file(uri, "rb");
        char first = 0;
        if (in == NULL || BIO_read(in, &first, 1) != 1 || BIO_seek(in, 0) != 0) {
            BIO_free(in);
            return NULL;
        }
        if (first == '-') {
            key = PEM_read_bio_PrivateKey(in, NULL, NULL, NULL);
        } else {
            OSSL_DECODER_CTX *dctx =
                OSSL_DECODER_CTX_new_for_pkey(&key, "DER", NULL, NULL, 0, NULL, NULL);
            if (dctx == NULL || !OSSL_DECODER_from_bio(dctx, in)) key = NULL;
            OSSL_DECODER_CTX_free(dctx);
        }
        BIO_free(in);
        return key;
    }
    OSSL_STORE_CTX *store = OSSL_STORE_open(uri, NULL, NULL, NULL, NULL);
    if (store == NULL) return NULL;
    while (key == NULL && !OSSL_STORE_eof(store)) {
        OSSL_STORE_INFO *info = OSSL_STORE_load(store);
        if (info != NULL && OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY)
            key = OSSL_STORE_INFO_get1_PKEY(info);
        OSSL_STORE_INFO_free(info);
    }
    OSSL_STORE_close(store);
    return key;
}

/* A fetch of key management by name finds another provider's, and another
 * provider's key is generated. */
static void check_others(const char *when) {
    char what[160];
    for (int i = 0; i < 2; ++i) {
        const char *type = i == 0 ? "EC" : "RSA";
        EVP_KEYMGMT *found = EVP_KEYMGMT_fetch(NULL, type, NULL);
        snprintf(what, sizeof(what), "%s: a fetch of %s key management by name finds the default "
                 "provider's", when, type);
        check(found != NULL &&
                  strcmp(OSSL_PROVIDER_get0_name(EVP_KEYMGMT_get0_provider(found)), "default") == 0,
              what);
        EVP_KEYMGMT_free(found);
    }
    EVP_PKEY *made = EVP_PKEY_Q_keygen(NULL, NULL, "EC", "P-256");
    snprintf(what, sizeof(what), "%s: an EC key is generated", when);
    check(made != NULL, what);
    EVP_PKEY_free(made);
}

int main(int argc, char **argv) {
    if (argc != 3 &&
        !(argc == 4 && (strcmp(argv[3], "daemon") == 0 || strcmp(argv[3], "served") == 0))) {
        fprintf(stderr, "usage: %s MODULE_DIR KEY [daemon | served]\n", argv[0]);
        return 2;
    }
    const int daemon = argc == 4;
    const int by_socket = daemon && strcmp(argv[3], "daemon") == 0;
    OSSL_PROVIDER_set_default_search_path(NULL, argv[1]);
    OSSL_PROVIDER *orvik = OSSL_PROVIDER_load(NULL, "orvik");
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(NULL, "default");
    check(orvik != NULL && deflt != NULL, "both providers load");
    if (orvik == NULL || deflt == NULL) return 1;

    EVP_PKEY *key = load_key(argv[2]);
    check(key != NULL, "the key loads");
    if (key == NULL) return 1;
    check(EVP_PKEY_is_a(key, "EC"), "the key is an EC key");
    check(EVP_PKEY_get_bits(key) == 256, "256 bits");
    check(EVP_PKEY_get_security_bits(key) == 128, "128 security bits");
    check(EVP_PKEY_get_size(key) == 72, "signatures up to 72 bytes");
    char name[64] = "";
    check(EVP_PKEY_get_group_name(key, name, sizeof(name), NULL) == 1 &&
              strcmp(name, "prime256v1") == 0,
          "group P-256");
    check(EVP_PKEY_get_default_digest_name(key, name, sizeof(name)) > 0 &&
              strcmp(name, "SHA256") == 0,
          "default digest SHA256");

    static const unsigned char msg[] = "data signed in the TA";
    unsigned char sig[128];
    size_t sig_len = sizeof(sig);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    check(EVP_DigestSignInit_ex(md, NULL, "SHA256", NULL, NULL, key, NULL) == 1 &&
              EVP_DigestSign(md, sig, &sig_len, msg, sizeof(msg)) == 1,
          "EVP_DigestSign with the TA key");
    EVP_MD_CTX_free(md);
    /* OpenSSL may ask to export the key to another provider on the way
     * (which the TA's private key refuses): nothing of that is left. */
    check(ERR_peek_error() == 0, "a signature leaves no error on the queue");
    /* The first fetches of this process are the operation's on our key:
     * still, a fetch by name finds the default provider's key management. */
    check_others("after signing");

    /* The public part, exported and re-read by the default provider. */
    unsigned char *spki = NULL;
    int spki_len = i2d_PUBKEY(key, &spki);
    const unsigned char *p = spki;
    EVP_PKEY *pub =
        spki_len > 0 ? d2i_PUBKEY_ex(NULL, &p, spki_len, NULL, "provider=default") : NULL;
    check(pub != NULL, "the public part exports as SubjectPublicKeyInfo");
    check(pub != NULL && EVP_PKEY_eq(pub, key) == 1, "the exported public key matches the key");


    md = EVP_MD_CTX_new();
    check(
        pub != NULL &&
            EVP_DigestVerifyInit_ex(md, NULL, "SHA256", NULL, "provider=default", pub, NULL) == 1 &&
            EVP_DigestVerify(md, sig, sig_len, msg, sizeof(msg)) == 1,
        "the default provider verifies the signature");
    EVP_MD_CTX_free(md);


    /* Threads sharing the key each get their own good signatures. */
    enum { kThreads = 4, kRounds = 25 };
    pthread_t threads[kThreads];
    struct signer signers[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        signers[i] = (struct signer){key, pub, kRounds, 0};
        check(pub != NULL && pthread_create(&threads[i], NULL, sign_loop, &signers[i]) == 0,
              "start a signing thread");
    }
    int good = 0;
    for (int i = 0; i < kThreads; ++i) {
        pthread_join(threads[i], NULL);
        good += signers[i].good;
    }
    check(good == kThreads * kRounds, "every signature of the concurrent threads verifies");

    /* Through a daemon, a forked child connects afresh rather than write on
     * the parent's connection: parent and child sign at the same time, and
     * every signature of both verifies (frames of the two on one socket
     * would interleave). */
    if (daemon) {
        fflush(stderr);
        pid_t child = fork();
        struct signer mine = {key, pub, kRounds, 0};
        sign_loop(&mine);
        if (child == 0) _exit(mine.good == kRounds ? 0 : 1);
        int status = 0;
        check(mine.good == kRounds, "the parent's signatures while its child signs verify");
        check(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0,
              "a forked child signs through a connection of its own");

        /* Forked while another thread waits inside a call (the daemon
         * stopped), the child is not stuck behind that thread: it signs
         * through a connection of its own once the daemon goes on, and its
         * exit returns. */
        const pid_t served_by = by_socket ? daemon_pid(secure_getenv("KMCTL_SOCKET")) : 0;
        check(!by_socket || served_by > 0, "the daemon's pid, from its socket");
        if (served_by > 0 && kill(served_by, SIGSTOP) == 0) {
            pthread_t waiter;
            struct signer stuck = {key, pub, 1, 0};
            int go[2];
            check(pipe(go) == 0 && pthread_create(&waiter, NULL, sign_loop, &stuck) == 0,
                  "start a thread that waits on the stopped daemon");
            usleep(200 * 1000);
            fflush(stderr);
            child = fork();
            if (child == 0) {
                alarm(30);
                char c;
                struct signer late = {key, pub, 3, 0};
                if (read(go[0], &c, 1) == 1) sign_loop(&late);
                exit(late.good == 3 ? 0 : 1);
            }
            kill(served_by, SIGCONT);
            check(write(go[1], "g", 1) == 1, "let the child sign");
            check(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0,
                  "a child forked during a call signs, and exits");
            pthread_join(waiter, NULL);
            check(stuck.good == 1, "the waiting call completes once the daemon goes on");
        }
    }

    /* A forked child cannot use the parent's embedded TA: signing there fails
     * at once, saying why, instead of waiting for a thread fork() did not
     * copy. */
    fflush(stderr);
    pid_t child = daemon ? -1 : fork();
    if (child == 0) {
        alarm(30);
        md = EVP_MD_CTX_new();
        sig_len = sizeof(sig);
        int signed_ok = EVP_DigestSignInit_ex(md, NULL, "SHA256", NULL, NULL, key, NULL) == 1 &&
                        EVP_DigestSign(md, sig, &sig_len, msg, sizeof(msg)) == 1;
        unsigned long e = ERR_peek_last_error();
        const char* data = NULL;
        ERR_peek_last_error_data(&data, NULL);
        _exit(!signed_ok && e != 0 && data != NULL && strstr(data, "forked") != NULL ? 0 : 1);
    }
    int status = 0;
    check(daemon || (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0),
          "a forked child's signature fails at once, naming the fork");

    OPENSSL_free(spki);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(key);
    OSSL_PROVIDER_unload(orvik);
    OSSL_PROVIDER_unload(deflt);
    return failures == 0 ? 0 : 1;
}
