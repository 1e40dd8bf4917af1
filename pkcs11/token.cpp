// The token: settings, device, sessions and the object table.
#include "token.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "objects.h"
#include "operations.h"
#include "token_keys.h"

namespace orvik_pkcs11 {
namespace {

// Turns the environment into token settings and keeps the token's sessions, login state and object
// table. Objects are built from two key lists, one stored and one in memory: AddKey and
// DestroyObject change a list, then Refresh reads both again and rebuilds the table, reusing the
// handles it knows. mutex_ guards these tables and is not recursive, so it must be released before
// Refresh or another locking method is called, while the methods ending in Locked expect it held.
// Session keys are tied to their session by label in session_key_owner_, which CloseSession uses
// to remove them.
std::string Env(const char* name) {
    // secure_getenv gives null in a process running with raised privileges (set-user-ID, for
    // example), so there the variables count as unset.
    const char* v = secure_getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

std::string Truncated(std::string s, size_t n) {
    if (s.size() > n) s.resize(n);
    return s;
}

}  // namespace

TokenSettings SettingsFromEnvironment() {
    TokenSettings s;
    s.device.state_dir = Env("ORVIK_STATE");
    s.device.socket = Env("KMCTL_SOCKET");
    s.log_path = Env("ORVIK_PKCS11_LOG");
    // No thread of the module's own: a TA in this process runs on the
    // caller's thread (and a thread hop would cost more than a command).
    s.device.ta_thread = false;
    std::string label = Env("ORVIK_TOKEN_LABEL");
    std::string where = !s.device.state_dir.empty() ? s.device.state_dir : s.device.socket;
    // "/tmp/dev2/" loses its slash, gives the base "dev2" and the label "Orvik dev2". A directory
    // of "/" keeps its one slash, gives an empty base and so the default label.
    if (label.empty()) {
        // The last component of the state directory names the device.
        std::string dir = s.device.state_dir;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        size_t slash = dir.rfind('/');
        std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
        label = base.empty() || base == "orvik-keymaster" ? "Orvik Keymaster" : "Orvik " + base;
    }
    s.label = Truncated(label, 32);
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(where.data()), where.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    // Eight digest bytes make the 16 characters a serial may have; a byte 0xa7 becomes "a7". The
    // hash is over the path as spelled, so the serial stays the same only while that text does.
    for (int i = 0; i < 8; ++i) {
        s.serial.push_back(kHex[digest[i] >> 4]);
        s.serial.push_back(kHex[digest[i] & 15]);
    }
    return s;
}

// Defined here and not in token.h, where Operation is only declared: destroying the unique_ptr
// members needs the complete type from operations.h.
Session::Session() = default;
Session::~Session() = default;

// Compares field by field, so two identities are equal only when all four fields are. The two
// objects of a key pair differ in cls alone, which gives each its own handle.
bool Token::Identity::operator<(const Identity& o) const {
    if (token != o.token) return token < o.token;
    if (label != o.label) return label < o.label;
    if (id != o.id) return id < o.id;
    return cls < o.cls;
}

// token_keys_ is opened from settings_, which works because settings_ is declared first in the
// class. It may be null, and each use of it has to allow for that.
Token::Token(TokenSettings settings)
    : settings_(std::move(settings)), token_keys_(OpenTokenKeys(settings_.device)) {}

Token::~Token() {
    // Sessions end (and abort their TA operations) before the device goes.
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.clear();
}

// Takes log_mutex_ and never mutex_, so it may be called with mutex_ held, as AddKey does.
void Token::Log(const char* format, ...) {
    if (settings_.log_path.empty()) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had. A text of 3000 characters leaves
    // 1022 in the buffer, so len becomes 1022, the newline replaces the zero byte there and 1023
    // bytes are written.
    size_t len = std::min(static_cast<size_t>(n), sizeof(line) - 2);
    line[len++] = '\n';
    std::lock_guard<std::mutex> lock(log_mutex_);
    // Appended to a regular file of this user only, never through a link.
    int fd = open(settings_.log_path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st;
    // Checked on the open descriptor, not the path, so the file tested is the file written.
    // O_NONBLOCK above keeps the open from hanging on a FIFO with no reader.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        ssize_t ignored = write(fd, line, len);
        (void)ignored;
    }
    close(fd);
}

// Has a mutex of its own, so a slow open does not hold up session and object lookups. A failed
// open leaves device_ null, and the next call tries again.
std::shared_ptr<orvik::Device> Token::GetDevice() {
    std::lock_guard<std::mutex> lock(device_mutex_);
    if (device_ != nullptr) return device_;
    std::string error;
    device_ = orvik::Device::Open(settings_.device, &error);
    if (device_ == nullptr) Log("cannot open the device: %s", error.c_str());
    return device_;
}

CK_RV Token::OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE* handle) {
    auto session = std::make_shared<Session>();
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_.size() >= 1024) return CKR_SESSION_COUNT;
    // Numbers count up from 1 and are not given out again after a close, so a stale handle does
    // not reach a newer session.
    session->handle = next_session_++;
    session->flags = flags;
    sessions_[session->handle] = session;
    *handle = session->handle;
    return CKR_OK;
}

// Works in three steps: the session and its key labels leave the tables under mutex_, the keys are
// removed and the table refreshed without it, then the session's own mutex is awaited. `closing`
// keeps the session alive until the end, so it is not destroyed under mutex_.
CK_RV Token::CloseSession(CK_SESSION_HANDLE handle) {
    std::shared_ptr<Session> closing;
    std::vector<std::string> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sessions_.find(handle);
        if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
        closing = it->second;
        sessions_.erase(it);
        // The login belongs to the token, not to one session, and ends with the last session.
        if (sessions_.empty()) logged_in_ = false;
        for (auto owned = session_key_owner_.begin(); owned != session_key_owner_.end();) {
            if (owned->second == handle) {
                dropped.push_back(owned->first);
                owned = session_key_owner_.erase(owned);
            } else {
                ++owned;
            }
        }
    }
    // Its session objects go with it.
    std::string ignored;
    for (const std::string& label : dropped) session_keys_.Remove(label, &ignored);
    if (!dropped.empty()) Refresh();
    // Waits for a call still running in the session, then aborts its
    // operations as the last reference goes.
    std::lock_guard<std::mutex> wait(closing->mutex);
    return CKR_OK;
}

// Copies the handles first, since CloseSession takes mutex_ and erases from the map. A session
// that another thread closes in between just yields an ignored error.
void Token::CloseAllSessions() {
    std::vector<CK_SESSION_HANDLE> handles;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& s : sessions_) handles.push_back(s.first);
    }
    for (CK_SESSION_HANDLE h : handles) CloseSession(h);
}

// The shared pointer keeps the session alive after the lock is released, even when CloseSession
// removes it from the table meanwhile.
std::shared_ptr<Session> Token::FindSession(CK_SESSION_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(handle);
    return it == sessions_.end() ? nullptr : it->second;
}

size_t Token::SessionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

size_t Token::RwSessionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& s : sessions_) n += (s.second->flags & CKF_RW_SESSION) != 0;
    return n;
}

bool Token::logged_in() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logged_in_;
}

CK_RV Token::Login(CK_USER_TYPE user) {
    if (user != CKU_USER && user != CKU_SO && user != CKU_CONTEXT_SPECIFIC) {
        return CKR_USER_TYPE_INVALID;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Succeeds without touching logged_in_, whether or not a user is logged in.
    if (user == CKU_CONTEXT_SPECIFIC) return CKR_OK;
    if (logged_in_) return CKR_USER_ALREADY_LOGGED_IN;
    // No PIN guards the token (keys bound to user authentication take a
    // token from the Gatekeeper instead): any PIN logs in.
    logged_in_ = true;
    return CKR_OK;
}

// Clears the flag only; sessions and objects stay as they are.
CK_RV Token::Logout() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!logged_in_) return CKR_USER_NOT_LOGGED_IN;
    logged_in_ = false;
    return CKR_OK;
}

// Reads both lists before taking mutex_, so that file access does not block other calls. When the
// token's list cannot be read, partial results are dropped and the table holds no token objects
// until a later refresh succeeds.
void Token::Refresh() {
    std::vector<KeyInfo> token_keys, session_keys;
    std::string error;
    if (token_keys_ != nullptr && !token_keys_->List(&token_keys, &error)) {
        Log("cannot list the keys: %s", error.c_str());
        token_keys.clear();
    }
    session_keys_.List(&session_keys, &error);
    std::lock_guard<std::mutex> lock(mutex_);
    RefreshLocked(token_keys, session_keys);
}

void Token::AddObjectsLocked(bool token, const std::shared_ptr<const KeyInfo>& info,
                             std::vector<CK_OBJECT_HANDLE>* handles) {
    std::vector<CK_OBJECT_CLASS> classes;
    std::shared_ptr<EVP_PKEY> pub;
    if (Asymmetric(*info)) {
        pub = ParsePublicKey(info->public_key);
        // Without a parsed public key neither object of the pair is made; RefreshLocked then
        // forgets any handles the pair had.
        if (pub == nullptr) return;  // a record this module cannot show
        classes = {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY};
    } else {
        classes = {CKO_SECRET_KEY};
    }
    for (CK_OBJECT_CLASS cls : classes) {
        Identity identity{token, info->label, info->id, cls};
        auto known = handles_.find(identity);
        CK_OBJECT_HANDLE handle;
        // A new pair in an empty table gets handles 1 (private) and 2 (public); at the next
        // refresh both identities are found here and keep 1 and 2.
        if (known != handles_.end()) {
            handle = known->second;
        } else {
            handle = next_object_++;
            handles_[identity] = handle;
        }
        // Each refresh makes new Object instances, so a caller still holding one from FindObject
        // keeps an unchanged object.
        auto object = std::make_shared<Object>();
        object->handle = handle;
        object->cls = cls;
        object->token = token;
        object->info = info;
        object->pub = pub;
        if (!token) {
            auto owner = session_key_owner_.find(info->label);
            if (owner != session_key_owner_.end()) object->owner = owner->second;
        }
        objects_[handle] = object;
        if (handles != nullptr) handles->push_back(handle);
    }
}

// Rebuilds objects_ from nothing, token keys in the first pass and session keys in the second. The
// old table lives on in `before` to lend its records, and handles_ must stay untouched until the
// end, as it carries the handles over.
void Token::RefreshLocked(const std::vector<KeyInfo>& token_keys,
                          const std::vector<KeyInfo>& session_keys) {
    std::map<CK_OBJECT_HANDLE, std::shared_ptr<Object>> before;
    before.swap(objects_);
    for (int pass = 0; pass < 2; ++pass) {
        const bool token = pass == 0;
        for (const KeyInfo& k : token ? token_keys : session_keys) {
            // The table keeps the record it has while the key stays the same.
            std::shared_ptr<const KeyInfo> info;
            // The public class need not be looked up: both objects of a pair share one record, so
            // the private one leads to it.
            for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_SECRET_KEY}) {
                auto h = handles_.find(Identity{token, k.label, k.id, cls});
                if (h == handles_.end()) continue;
                auto old = before.find(h->second);
                if (old != before.end()) info = old->second->info;
            }
            if (info == nullptr) info = std::make_shared<const KeyInfo>(k);
            AddObjectsLocked(token, info, nullptr);
        }
    }
    // Identities of keys that went are forgotten: their handles stay unused.
    for (auto it = handles_.begin(); it != handles_.end();) {
        // Must come after both passes, when a handle missing from objects_ means its key is in
        // neither list. next_object_ only grows, so a key that comes back gets a new handle.
        if (objects_.count(it->second) == 0) {
            it = handles_.erase(it);
        } else {
            ++it;
        }
    }
}

// Looks in the table as the last refresh left it, without reading the key lists.
std::shared_ptr<Object> Token::FindObject(CK_OBJECT_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
}

CK_RV Token::Find(const CK_ATTRIBUTE* templ, CK_ULONG count,
                  std::vector<CK_OBJECT_HANDLE>* found) {
    // Has to run before the lock below, because Refresh takes mutex_ itself.
    Refresh();
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is ordered by handle, so matches are appended in ascending order.
    for (const auto& o : objects_) {
        if (Matches(*o.second, templ, count)) found->push_back(o.first);
    }
    return CKR_OK;
}

bool Token::LoadBlob(const Object& object, Bytes* blob) {
    // A record carries its blob: listing read it.
    if (!object.info->blob.empty()) {
        *blob = object.info->blob;
        return true;
    }
    // Reached only when the record has no blob; the list is then asked by label.
    std::string error;
    KeyList* list = object.token ? token_keys_.get() : &session_keys_;
    if (list == nullptr || !list->Load(object.info->label, blob, &error)) {
        Log("cannot read the key %s: %s", object.info->label.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Checks the label, reserves it for a session key, stores the key, then refreshes to find the
// handles. `handles` should come in empty, because the result is judged by whether it holds
// anything at the end.
CK_RV Token::AddKey(bool token, CK_SESSION_HANDLE session, const KeyInfo& info, const Bytes& blob,
                    std::vector<CK_OBJECT_HANDLE>* handles) {
    std::string error;
    KeyList* list = token ? token_keys_.get() : &session_keys_;
    if (list == nullptr) {
        Log("cannot store %s: the token has no key list", info.label.c_str());
        return CKR_DEVICE_ERROR;
    }
    // Labels name keys: a session key may not take a token key's label
    // either, so that one label always means one key.
    std::vector<KeyInfo> existing;
    if (token_keys_ != nullptr && token_keys_->List(&existing, &error)) {
        for (const KeyInfo& k : existing) {
            if (k.label == info.label) {
                Log("refused: a key labelled %s exists", info.label.c_str());
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
        }
    }
    if (!token) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_key_owner_.count(info.label) != 0) {
            Log("refused: a session key labelled %s exists", info.label.c_str());
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // Reserved under the same lock as the check, so two threads cannot both claim a label. It
        // also has to precede the Refresh below, where AddObjectsLocked reads the owner from this
        // map.
        session_key_owner_[info.label] = session;
    }
    std::shared_ptr<orvik::Device> device = GetDevice();
    if (device == nullptr || !list->Add(device.get(), info, blob, &error)) {
        Log("cannot store %s: %s", info.label.c_str(), error.c_str());
        // Gives the reservation back, or the label would stay taken until the session closes.
        if (!token) {
            std::lock_guard<std::mutex> lock(mutex_);
            session_key_owner_.erase(info.label);
        }
        return CKR_DEVICE_ERROR;
    }
    Refresh();
    std::lock_guard<std::mutex> lock(mutex_);
    // This order puts the private or secret handle first. Classes the key does not have are simply
    // not found: an AES key gives one handle, an EC key two.
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_SECRET_KEY, CKO_PUBLIC_KEY}) {
        auto h = handles_.find(Identity{token, info.label, info.id, cls});
        if (h != handles_.end()) handles->push_back(h->second);
    }
    return handles->empty() ? CKR_DEVICE_ERROR : CKR_OK;
}

CK_RV Token::DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle) {
    std::shared_ptr<Object> object = FindObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    std::string error;
    KeyList* list = object->token ? token_keys_.get() : &session_keys_;
    // Destroying either object of a key pair removes the named key, and so
    // both objects.
    if (list == nullptr || !list->Remove(object->info->label, &error)) {
        Log("cannot remove %s: %s", object->info->label.c_str(), error.c_str());
        return CKR_FUNCTION_FAILED;
    }
    if (!object->token) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without this the label would still count as taken in AddKey, and CloseSession would try
        // to remove the key again.
        session_key_owner_.erase(object->info->label);
    }
    Refresh();
    return CKR_OK;
}

}  // namespace orvik_pkcs11
