// The host platform's settings: state directory, verified-boot block file and
// an optional device secret given in hex.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "host_internal.h"

namespace gfhost {
namespace {

// Holds the process-wide host settings and checks them before they take effect. A new
// configuration is assembled in a local State: the state directory is resolved, created and
// checked, then the verified-boot block is read and the hex secret parsed. Only when all of that
// succeeds is it copied into g_state under g_mutex, so a failed Configure leaves the previous
// settings in force. The directory and block getters apply the defaults first if nothing was
// configured, then take the mutex again to copy a value out.
constexpr size_t kSecretSize = 32;
constexpr size_t kGvbSize = 2052;  // the verified-boot block: boot state word + 2048

// An empty gvb stands for the default block, and secret means something only while have_secret is
// true.
struct State {
    bool configured = false;
    std::string state_dir;
    std::vector<uint8_t> gvb;
    bool have_secret = false;
    uint8_t secret[kSecretSize] = {};
};

// Guards g_state. It is not recursive, so code holding it must not call EnsureConfigured or the
// getters below.
std::mutex g_mutex;
State g_state;

// The secret given in the settings leaves memory wiped at exit.
struct WipeAtExit {
    ~WipeAtExit() { OPENSSL_cleanse(g_state.secret, sizeof(g_state.secret)); }
} g_wipe_at_exit;

std::string StateDirFromEnvironment() {
    // A set-user-id program must not let its caller choose where it makes
    // directories and a device secret: Environment says nothing there.
    const std::string xdg = Environment("XDG_STATE_HOME");
    if (xdg[0] == '/') return xdg + "/orvik-keymaster";
    const std::string home = Environment("HOME");
    if (home[0] == '/') return home + "/.local/state/orvik-keymaster";
    return std::string();
}

// mkdir -p. Every directory it creates gets mode 0700 explicitly, whatever
// the umask (an umask of 0777 would leave it 0000 and unusable); existing
// directories keep their mode. The state directory itself and the files in
// it must then pass their checks, on a descriptor of what was opened.
bool MakeDirs(const std::string& path, std::string* error) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) == 0) {
            // Under umask 0777 the new directory is mode 0000, which its
            // owner cannot open for reading: it is reached with O_PATH and
            // its mode set through the descriptor's /proc link.
            int fd = open(part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            bool ok = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                      chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0700) == 0;
            if (fd >= 0) close(fd);
            if (!ok) {
                *error = "cannot set the mode of the new directory " + part + ": " + strerror(errno);
                return false;
            }
        } else if (errno != EEXIST) {
            *error = "cannot create directory " + part + ": " + strerror(errno);
            return false;
        }
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ENOTDIR ? "not a directory: " + path
                                  : "cannot open the state directory " + path + ": " + strerror(errno);
        return false;
    }
    const bool trusted = internal::CheckStateDirTrust(fd, path, error) &&
                         internal::CheckStateDirParents(path, error) &&
                         internal::CheckStateFiles(fd, path, error);
    close(fd);
    return trusted;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes exactly 64 digits of either case, high digit first: "a5" becomes 10 << 4 | 5 = 165. A bad
// digit wipes the bytes already decoded.
bool ParseSecretHex(const std::string& hex, uint8_t out[kSecretSize]) {
    if (hex.size() != 2 * kSecretSize) return false;
    for (size_t i = 0; i < kSecretSize; ++i) {
        int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(out, kSecretSize);
            return false;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// The caller holds g_mutex. Directories made before a later step fails are left in place.
bool ConfigureLocked(const Settings& settings, std::string* error) {
    State next;
    next.state_dir = settings.state_dir.empty() ? StateDirFromEnvironment() : settings.state_dir;
    if (next.state_dir.empty()) {
        *error = "no state directory: set XDG_STATE_HOME or HOME, or give one";
        return false;
    }
    while (next.state_dir.size() > 1 && next.state_dir.back() == '/') next.state_dir.pop_back();
    if (!MakeDirs(next.state_dir, error)) return false;

    if (!settings.gvb_file.empty()) {
        int32_t rc = internal::ReadSmallFile(settings.gvb_file, kGvbSize, &next.gvb);
        // kStatusCorrupt goes on to the size check, so an oversized file gets the message about
        // 2052 bytes.
        if (rc != 0 && rc != kStatusCorrupt) {
            *error = "cannot read verified-boot block " + settings.gvb_file;
            return false;
        }
        // A block of another size would reach the TA cut or short.
        if (rc == kStatusCorrupt || next.gvb.size() != kGvbSize) {
            *error = "verified-boot block " + settings.gvb_file + " must be exactly 2052 bytes";
            return false;
        }
    }
    if (!settings.device_secret_hex.empty()) {
        // Parsed last, so no later failure can return with a decoded secret still on the stack.
        if (!ParseSecretHex(settings.device_secret_hex, next.secret)) {
            *error = "device secret must be 64 hex digits";
            return false;
        }
        next.have_secret = true;
        internal::KeepOutOfDumps();
    }

    OPENSSL_cleanse(g_state.secret, sizeof(g_state.secret));
    g_state.configured = true;
    g_state.state_dir = next.state_dir;
    g_state.gvb = next.gvb;
    g_state.have_secret = next.have_secret;
    memcpy(g_state.secret, next.secret, kSecretSize);
    OPENSSL_cleanse(next.secret, sizeof(next.secret));
    return true;
}

}  // namespace

// `error` may be null; the message is then dropped.
bool Configure(const Settings& settings, std::string* error) {
    std::string ignored;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ok = ConfigureLocked(settings, error != nullptr ? error : &ignored);
    }
    // Outside g_mutex: the secret cache takes its own lock, then g_mutex.
    if (ok) internal::ResetDeviceSecretCache();
    return ok;
}

std::string StateDir() { return internal::CurrentStateDir(); }

std::string DefaultStateDir() { return StateDirFromEnvironment(); }

std::string Environment(const char* name) {
    const char* value = secure_getenv(name);
    return value != nullptr ? value : "";
}

namespace internal {

// A failure leaves configured false, so the next call tries again.
bool EnsureConfigured() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_state.configured) return true;
    std::string error;
    return ConfigureLocked(Settings(), &error);
}

bool AlreadyConfigured() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state.configured;
}

std::string CurrentStateDir() {
    if (!EnsureConfigured()) return std::string();
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state.state_dir;
}

std::vector<uint8_t> CurrentGvbFile() {
    if (!EnsureConfigured()) return {};
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state.gvb;
}

// Needs no EnsureConfigured, since default settings never carry a secret. `out` is untouched on
// false.
bool SettingsDeviceSecret(uint8_t out[32]) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_state.have_secret) return false;
    memcpy(out, g_state.secret, kSecretSize);
    return true;
}

}  // namespace internal
}  // namespace gfhost
