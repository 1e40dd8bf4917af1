// The passphrase back end: the device secret wrapped under a key that
// scrypt derives from a passphrase, and the ways of asking for one.
//
// "device_secret.pass", 84 bytes:
//    0  4  magic "GFPP"
//    4  1  version, 1
//    5  1  log2 of scrypt's N
//    6  1  scrypt's r
//    7  1  scrypt's p
//    8 16  salt
//   24 12  AES-256-GCM nonce
//   36 32  the device secret, encrypted
//   68 16  GCM tag over bytes 0..35 (associated data) and the ciphertext
// The key is scrypt(passphrase, salt, N, r, p), 32 bytes. Parameters are
// read back only within bounds that keep scrypt's memory under 256 MiB, so
// a planted record cannot make an unlock exhaust the machine.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "device_store.h"

// Wraps and unwraps the device secret under a passphrase and collects that passphrase. Both
// directions share one path: Scrypt turns the passphrase and the record's salt into a key, and Gcm
// seals or opens the secret with it while authenticating the header. AskPassphrase takes what
// AccessPassphrase supplies first, then asks on the controlling terminal, then through systemd,
// and goes on to the next source only when the one before is absent. Terminal and systemd input
// both pass through ReadLine, which may leave part of a line in the string on failure, so callers
// wipe it with WipeString.
extern char** environ;

namespace gfhost {
namespace internal {
namespace {

constexpr uint8_t kMagic[4] = {'G', 'F', 'P', 'P'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 36;
constexpr size_t kRecordSize = kHeaderSize + kDeviceSecretSize + 16;
// 2^15 x 8 x 128 bytes: 32 MiB and about 0.1 s per unlock on a current core.
constexpr uint8_t kLog2N = 15;
constexpr uint8_t kR = 8;
constexpr uint8_t kP = 1;
constexpr uint64_t kMaxScryptMemory = 256ull << 20;
constexpr size_t kMaxPassphrase = 1024;
constexpr int kAskSeconds = 120;

// The limits on the single values come first because they keep the shift and the product within 64
// bits. With r 8, a log2_n of 18 gives exactly 256 MiB and passes, while 19 gives 512 MiB and is
// refused. Raising kLog2N or kR past these limits would write records that UnwrapWithPassphrase
// then refuses.
bool ParamsAcceptable(uint8_t log2_n, uint8_t r, uint8_t p) {
    return log2_n >= 10 && log2_n <= 22 && r >= 1 && r <= 32 && p >= 1 && p <= 16 &&
           128ull * r * (1ull << log2_n) <= kMaxScryptMemory;
}

bool Scrypt(const std::string& passphrase, const uint8_t* salt, uint8_t log2_n, uint8_t r,
            uint8_t p, uint8_t key[32]) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (ctx == nullptr) return false;
    uint64_t n = 1ull << log2_n;
    uint32_t r32 = r, p32 = p;
    // OpenSSL refuses to derive when scrypt needs more than maxmem, so the limit follows the
    // parameters, with 1 MiB to spare. For N 32768, r 8 and p 1 it is 1024 * 32771 + 1048576 =
    // 34606080 bytes.
    uint64_t maxmem = 128ull * r * (n + 2 + p) + (1u << 20);
    // The entries for n, r32, p32 and maxmem hold pointers, not copies, so these variables must
    // live until EVP_KDF_derive returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<char*>(passphrase.data()), passphrase.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt), 16),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r32),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p32),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(ctx, key, 32, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

// AES-256-GCM over the secret with the header as associated data. `in` and
// `out` are 32 bytes; tag is read (decrypting) or written (encrypting).
bool Gcm(bool encrypt, const uint8_t key[32], const uint8_t* header, const uint8_t* in,
         uint8_t* out, uint8_t tag[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int len = 0, tail = 0;
    const uint8_t* nonce = header + 24;
    // The order is fixed: cipher, nonce length, then key and nonce. The header goes in without an
    // output buffer, which makes it associated data. Decrypting needs the expected tag set before
    // EVP_CipherFinal_ex, which compares it; encrypting can read the tag only after that call.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &len, header, static_cast<int>(kHeaderSize)) == 1 &&
              EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(kDeviceSecretSize)) == 1 &&
              (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1) &&
              EVP_CipherFinal_ex(ctx, out + len, &tail) == 1 &&
              (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1);
    EVP_CIPHER_CTX_free(ctx);
    // Decryption writes plaintext to out before the tag has been checked, so a failed check must
    // erase it.
    if (!ok) OPENSSL_cleanse(out, kDeviceSecretSize);
    return ok;
}

// Reads one line from fd into *out (without its end), waiting at most
// until `deadline` (CLOCK_MONOTONIC seconds); false on a timeout, an error
// or an over-long line.
bool ReadLine(int fd, time_t deadline, std::string* out) {
    char c;
    for (;;) {
        // The time left is worked out again for each byte, so the deadline covers the whole line
        // and neither slow typing nor a signal extends it.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec >= deadline) return false;
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>((deadline - now.tv_sec) * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        if (n == 0) return !out->empty();  // the last line, without its end
        if (c == '\n') return true;
        if (out->size() >= kMaxPassphrase) return false;
        out->push_back(c);
    }
}

time_t Deadline(int seconds) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + seconds;
}

// On the controlling terminal, echo off. *asked false when there is none.
bool AskTerminal(const std::string& prompt, std::string* out, bool* asked) {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    *asked = fd >= 0;
    if (fd < 0) return false;
    struct termios saved;
    const bool is_tty = tcgetattr(fd, &saved) == 0;
    if (is_tty) {
        // Echo goes off before the prompt appears, so an answer to it is not shown. TCSAFLUSH also
        // drops anything typed earlier, which would otherwise be read as the answer.
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    const bool shown = write(fd, prompt.data(), prompt.size()) >= 0;
    // An empty line counts as success and leaves out empty, so a caller that needs text has to
    // check for it.
    const bool ok = shown && ReadLine(fd, Deadline(kAskSeconds), out);
    // Reached after a failed read too, so a timeout does not leave echo off. The flush discards
    // the unread rest of an over-long line, which the shell would otherwise receive.
    if (is_tty) tcsetattr(fd, TCSAFLUSH, &saved);
    if (write(fd, "\n", 1) < 0) {
        // the line end after the hidden input is cosmetic
    }
    close(fd);
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return ok;
}

// Through systemd's password agents, for a service with no terminal.
bool AskSystemd(const std::string& prompt, std::string* out, std::string* error) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *error = std::string("cannot ask systemd-ask-password: ") + strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both pipe ends are close-on-exec, but the duplicate on descriptor 1 is not, so the program
    // keeps just that one.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    // 110 seconds against the 120 given to ReadLine, so the program gives up by itself before it
    // has to be stopped.
    const std::string timeout = "--timeout=" + std::to_string(kAskSeconds - 10);
    std::vector<std::string> args = {"systemd-ask-password", timeout, "--", prompt};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, "systemd-ask-password", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, ReadLine would see no end of file from a child that exits
    // without an answer, and would wait out the deadline.
    close(pipe_fds[1]);
    bool ok = false;
    if (spawned == 0) {
        ok = ReadLine(pipe_fds[0], Deadline(kAskSeconds), out);
        // Without the signal, the waitpid below could block on a child that is still waiting for
        // an answer.
        if (!ok) kill(pid, SIGTERM);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    close(pipe_fds[0]);
    if (!ok) {
        *error = spawned != 0 ? "cannot run systemd-ask-password: " + std::string(strerror(spawned))
                              : "systemd-ask-password gave no passphrase";
    }
    return ok;
}

}  // namespace

void WipeString(std::string* s) {
    // The wipe must come before clear(), which sets the size to 0 and leaves the bytes in the
    // buffer.
    if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
    s->clear();
}

bool AskPassphrase(const std::string& prompt, std::string* out, std::string* error) {
    out->clear();
    bool given = false;
    const bool got = AccessPassphrase(out, error, &given);
    // A passphrase that was given settles the matter: if it is unusable the call fails and does
    // not fall back to asking.
    if (given) {
        if (got && out->empty()) *error = "the passphrase given is empty";
        return got && !out->empty();
    }
    bool asked = false;
    if (AskTerminal(prompt, out, &asked)) return true;
    WipeString(out);
    if (asked) {
        *error = "no passphrase was typed";
        return false;
    }
    // systemd sets INVOCATION_ID for the processes of a unit, so its absence means there is no
    // service manager to ask through.
    if (!Environment("INVOCATION_ID").empty()) {
        if (AskSystemd(prompt, out, error)) return true;
        WipeString(out);
        return false;
    }
    *error = "the device is protected by a passphrase and there is no terminal to ask it on: "
             "give it with --device-passin (pass:TEXT, env:VAR, file:PATH, fd:N or stdin)";
    return false;
}

bool WrapWithPassphrase(const uint8_t secret[kDeviceSecretSize], const std::string& passphrase,
                        std::vector<uint8_t>* record, std::string* error) {
    if (passphrase.empty()) {
        *error = "the passphrase is empty: give one";
        return false;
    }
    std::vector<uint8_t> out(kRecordSize);
    memcpy(out.data(), kMagic, sizeof(kMagic));
    out[4] = kVersion;
    out[5] = kLog2N;
    out[6] = kR;
    out[7] = kP;
    uint8_t key[32];
    // One call fills bytes 8 to 35, the salt and the nonce. The header must be complete before Gcm
    // runs, because the tag covers it; a field set later would make the record impossible to open.
    bool ok = RAND_bytes(out.data() + 8, 16 + 12) == 1 &&
              Scrypt(passphrase, out.data() + 8, kLog2N, kR, kP, key) &&
              Gcm(true, key, out.data(), secret, out.data() + kHeaderSize,
                  out.data() + kHeaderSize + kDeviceSecretSize);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        *error = "cannot wrap the device secret (scrypt or AES-GCM failed)";
        return false;
    }
    record->swap(out);
    return true;
}

bool UnwrapWithPassphrase(const std::vector<uint8_t>& record, const std::string& passphrase,
                          const std::string& path, uint8_t secret[kDeviceSecretSize],
                          std::string* error) {
    const uint8_t* p = record.data();
    // The size is tested first, so an empty or short record is refused before any byte of it is
    // read. The cost parameters are checked before Scrypt spends memory on them.
    if (record.size() != kRecordSize || memcmp(p, kMagic, sizeof(kMagic)) != 0 ||
        p[4] != kVersion || !ParamsAcceptable(p[5], p[6], p[7])) {
        *error = path + " is not a passphrase device record; it is kept as it is";
        return false;
    }
    uint8_t key[32], tag[16];
    memcpy(tag, p + kHeaderSize + kDeviceSecretSize, sizeof(tag));
    if (!Scrypt(passphrase, p + 8, p[5], p[6], p[7], key)) {
        *error = "cannot derive the key of " + path + " (scrypt failed)";
        return false;
    }
    // A wrong passphrase and an altered record look the same here: both end in a tag mismatch.
    const bool ok = Gcm(false, key, p, p + kHeaderSize, secret, tag);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) *error = "the passphrase does not open " + path + ": nothing was changed; try again";
    return ok;
}

}  // namespace internal

// The second prompt appears only if the first read succeeded. With no terminal AskTerminal returns
// false, so ok is already false in the first branch. The repeated text is wiped on every outcome,
// and out is wiped unless both entries match and are not empty.
bool AskNewPassphrase(const std::string& what, std::string* out, std::string* error) {
    std::string again;
    bool asked = false;
    bool ok = internal::AskTerminal("New passphrase for " + what + ": ", out, &asked) &&
              internal::AskTerminal("The same again: ", &again, &asked);
    if (!asked) {
        *error = "there is no terminal to ask for the new passphrase: give it with an option "
                 "(pass:TEXT, env:VAR, file:PATH, fd:N or stdin)";
    } else if (!ok || out->empty()) {
        *error = "no passphrase was typed";
        ok = false;
    } else if (*out != again) {
        *error = "the two passphrases differ: nothing was changed";
        ok = false;
    }
    internal::WipeString(&again);
    if (!ok) internal::WipeString(out);
    return ok;
}

// Unlike AskPassphrase, this consults neither AccessPassphrase nor systemd, and it treats an empty
// line as a failure.
bool AskPassphraseOnTerminal(const std::string& what, std::string* out, std::string* error) {
    bool asked = false;
    const bool ok = internal::AskTerminal("Passphrase for " + what + ": ", out, &asked) &&
                    !out->empty();
    if (!asked) {
        *error = "there is no terminal to ask for the passphrase: give it with an option "
                 "(pass:TEXT, env:VAR, file:PATH, fd:N or stdin)";
    } else if (!ok) {
        *error = "no passphrase was typed";
    }
    if (!ok) internal::WipeString(out);
    return ok;
}

}  // namespace gfhost
