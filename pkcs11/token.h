// The one slot and token of the module: its device, its objects and its
// sessions.
//
// Invariants:
//  - Each named key gives two objects (private and public key, for RSA and
//    EC) or one (secret key, AES and HMAC) that share CKA_ID and CKA_LABEL.
//    An object's handle stays the same while its key (label and id) stays.
//  - Objects come from the token's key list (token objects) and from keys
//    made with CKA_TOKEN false (session objects, kept in memory and removed
//    when the session that made them closes).
//  - Token::mutex_ guards the session and object tables; a Session's own
//    mutex guards its operations. TA calls are made holding only the
//    session's mutex, never the token's.
//  - Nothing here throws but std::bad_alloc; the entry points turn it into
//    CKR_HOST_MEMORY.
#ifndef PKCS11_TOKEN_H_
#define PKCS11_TOKEN_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "cryptoki.h"
#include "provider/device.h"
#include "key_list.h"

namespace orvik_pkcs11 {

constexpr CK_SLOT_ID kSlotId = 0;

// Where the token's TA and keys are, from the environment.
struct TokenSettings {
    orvik::DeviceSettings device;
    std::string label;   // the token label, at most 32 bytes
    std::string serial;  // at most 16 characters
    std::string log_path;  // ORVIK_PKCS11_LOG: refusals are explained there
};
TokenSettings SettingsFromEnvironment();

struct Object {
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    bool token = true;               // false: a session object
    CK_SESSION_HANDLE owner = 0;     // the session that made a session object
    std::shared_ptr<const KeyInfo> info;
    // The public key, parsed from the record; null for AES and HMAC.
    std::shared_ptr<EVP_PKEY> pub;
};

class Operation;
struct FindState {
    std::vector<CK_OBJECT_HANDLE> found;
    size_t next = 0;
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_FLAGS flags = 0;
    std::mutex mutex;
    std::unique_ptr<FindState> find;
    std::unique_ptr<Operation> sign, verify, encrypt, decrypt;
    Session();
    ~Session();
};

class Token {
  public:
    explicit Token(TokenSettings settings);
    ~Token();

    const TokenSettings& settings() const { return settings_; }

    // The device, opened on first use; null when it cannot be (logged).
    std::shared_ptr<orvik::Device> GetDevice();

    CK_RV OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE* handle);
    CK_RV CloseSession(CK_SESSION_HANDLE handle);
    void CloseAllSessions();
    std::shared_ptr<Session> FindSession(CK_SESSION_HANDLE handle);
    size_t SessionCount();
    size_t RwSessionCount();
    bool logged_in();
    CK_RV Login(CK_USER_TYPE user);
    CK_RV Logout();

    // Reads the key lists again and brings the object table up to date.
    void Refresh();
    std::shared_ptr<Object> FindObject(CK_OBJECT_HANDLE handle);
    // Handles of every object matching the template, after a refresh.
    CK_RV Find(const CK_ATTRIBUTE* templ, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>* found);

    // The blob of an object's key (its record carries it); false (logged)
    // when it cannot be read.
    bool LoadBlob(const Object& object, Bytes* blob);

    // Writes a new key to the token's list (token) or to memory (a session
    // object of `session`); the handles of its objects, private (or
    // secret) first. CKR_ATTRIBUTE_VALUE_INVALID when the label is taken.
    CK_RV AddKey(bool token, CK_SESSION_HANDLE session, const KeyInfo& info, const Bytes& blob,
                 std::vector<CK_OBJECT_HANDLE>* handles);
    CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle);

    // A line in the log file, when there is one; never to the program's
    // streams.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  private:
    struct Identity {
        bool token;
        std::string label;
        Bytes id;
        CK_OBJECT_CLASS cls;
        bool operator<(const Identity& o) const;
    };
    void RefreshLocked(const std::vector<KeyInfo>& token_keys,
                       const std::vector<KeyInfo>& session_keys);
    void AddObjectsLocked(bool token, const std::shared_ptr<const KeyInfo>& info,
                          std::vector<CK_OBJECT_HANDLE>* handles);

    TokenSettings settings_;
    std::unique_ptr<KeyList> token_keys_;
    MemoryKeys session_keys_;
    std::map<std::string, CK_SESSION_HANDLE> session_key_owner_;

    std::mutex device_mutex_;
    std::shared_ptr<orvik::Device> device_;

    std::mutex mutex_;
    std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions_;
    CK_SESSION_HANDLE next_session_ = 1;
    bool logged_in_ = false;
    std::map<CK_OBJECT_HANDLE, std::shared_ptr<Object>> objects_;
    std::map<Identity, CK_OBJECT_HANDLE> handles_;
    CK_OBJECT_HANDLE next_object_ = 1;

    std::mutex log_mutex_;
};

}  // namespace orvik_pkcs11

#endif  // PKCS11_TOKEN_H_
