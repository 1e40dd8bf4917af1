// Named keys: a directory of key records, one file per key, that every
// client of a device (kmctl, the provider, the PKCS#11 module, the Python
// package) reads the same way.
//
// Contract:
//  - A device's key directory is KEY_DIR when one is set (--key-dir,
//    $ORVIK_KEY_DIR), else the directory "keys" inside its state directory.
//    It must belong to the effective uid and not be writable by group or
//    others, checked on the descriptor of what was opened at every call;
//    a missing one holds no keys, and the first Save creates it (and each
//    missing parent) mode 0700.
//  - A key labelled NAME is the file NAME.key in it: a regular file of the
//    effective uid with no permission for group or others, opened without
//    following links and without waiting. It holds the key blob and what a
//    listing needs without the TA: the public key (SubjectPublicKeyInfo
//    DER; none for AES and HMAC), the key's two authorization lists as the
//    TA gave them, the creation time and whether the key needs an
//    application id or data. The label is the file's name, not stored.
//  - Labels are 1 to 64 characters from A-Z a-z 0-9 . _ - + @, beginning
//    with a letter or digit: never a path, never hidden, never a temporary
//    file's name.
//  - A record is written whole or not at all: to a fresh temporary file
//    (".NAME.key.PID.N.tmp", created exclusively, never through a link),
//    synced, then renamed onto NAME.key: without replace only when no
//    NAME.key exists (the check and the rename are one step), with replace
//    only over a regular file. The directory is synced after it. Two
//    savers of one new label: one wins, the other gets kExists.
//  - The id of a key is the SHA-1 of its SubjectPublicKeyInfo DER (the
//    CKA_ID the PKCS#11 module shows), of its key blob for AES and HMAC.
//  - Removing a record removes nothing in the TA (there is nothing to
//    remove there): a copy of the blob kept elsewhere opens until a
//    delete-all.
//  - A KeyStore holds only its path: every call opens and checks the
//    directory again, so one store may be used from many threads and sees
//    what other processes wrote. No call asks the TA anything.
#ifndef CLIENT_KEY_STORE_H_
#define CLIENT_KEY_STORE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include <keymaster/authorization_set.h>

#include "secret_bytes.h"

namespace okm {

// The client's bytes (as in transport.h): wiped when released.
using Bytes = gfhost::SecretBytes;

constexpr size_t kMaxLabelLength = 64;
constexpr size_t kKeyIdBytes = 20;

// Whether `label` may name a key; false with *why (when given) saying what
// is wrong with it.
bool ValidLabel(const std::string& label, std::string* why = nullptr);

// A key reference as kmctl's -k, the provider's URI and the PEM key file
// take it: "label=NAME" is the label NAME; text with a '/' is a file path;
// other text is a file path when such a file exists, else a label. True
// with *label set when it is a label.
bool IsLabelReference(const std::string& ref, std::string* label);

// The key directory of a device: `key_dir` when not empty, else
// $ORVIK_KEY_DIR when set (ignored in set-user-id programs), else
// STATE_DIR/keys (the default state directory when `state_dir` is empty).
// Empty when there is no state directory to put it in.
std::string KeyDirFor(const std::string& state_dir, const std::string& key_dir = "");

// One named key.
struct KeyInfo {
    std::string label;
    Bytes blob;
    Bytes public_key;  // SubjectPublicKeyInfo DER; empty for AES and HMAC
    // The authorization lists the TA returned, serialized; Lists() parses them.
    Bytes enforced, unenforced;
    bool app_bound = false;  // made with an application id or data
    uint64_t created_ms = 0;  // wall clock, ms since the epoch

    // Derived from the above (by FromKey and by reading a record).
    Bytes id;  // kKeyIdBytes
    keymaster_algorithm_t algorithm = KM_ALGORITHM_AES;
    uint32_t key_size = 0;  // bits: RSA modulus, EC curve, AES or HMAC key
    std::vector<uint32_t> purposes, digests, paddings, block_modes;
    keymaster_key_origin_t origin = KM_ORIGIN_GENERATED;
    bool user_auth = false;  // bound to user authentication (a user secure id)
    bool caller_nonce = false;
    uint32_t min_mac_length = 0;  // bits, 0 when the key has none

    // The record of a key the TA just made or described. False with *error
    // when the lists name no algorithm, or the public key does not parse.
    static bool FromKey(const std::string& label, const Bytes& blob, const Bytes& public_key,
                        const keymaster::AuthorizationSet& enforced,
                        const keymaster::AuthorizationSet& unenforced, bool app_bound,
                        KeyInfo* out, std::string* error);
    // Both lists parsed; false when they do not parse.
    bool Lists(keymaster::AuthorizationSet* enforced, keymaster::AuthorizationSet* unenforced) const;
    // "P-256" and the like for an EC key, else "".
    std::string Curve() const;
    bool Allows(const std::vector<uint32_t>& list, uint32_t value) const;
};

enum class KeyStoreStatus {
    kOk,
    kNotFound,  // no key has the label
    kExists,    // a key has the label already (Save without replace)
    kInvalid,   // the label is not valid, or the record does not parse
    kFailed,    // the directory or a file was refused or could not be used
};

class KeyStore {
  public:
    explicit KeyStore(std::string dir) : dir_(std::move(dir)) {}
    const std::string& dir() const { return dir_; }

    // Every key, sorted by label. A record that cannot be read or parsed
    // is left out and named in *problems ("PATH: why"); a missing directory
    // holds no keys. kFailed with *error when the directory is refused.
    KeyStoreStatus List(std::vector<KeyInfo>* keys, std::vector<std::string>* problems,
                        std::string* error) const;
    // The key with this label; *error says why not (naming the path).
    KeyStoreStatus Load(const std::string& label, KeyInfo* key, std::string* error) const;
    // Writes key.label's record (see the contract above).
    KeyStoreStatus Save(const KeyInfo& key, bool replace, std::string* error) const;
    KeyStoreStatus Remove(const std::string& label, std::string* error) const;

    // The path of a label's record.
    std::string PathOf(const std::string& label) const;

  private:
    std::string dir_;
};

class Client;

// The record of `blob` as the TA describes it: its characteristics and,
// for RSA and EC, its public key (two commands; `app` carries the
// application id and data of a key bound to them). The TA's error, or
// KM_ERROR_UNKNOWN_ERROR with *error set when no answer came or the
// answer makes no record.
keymaster_error_t DescribeKey(Client* client, const std::string& label, const Bytes& blob,
                              const keymaster::AuthorizationSet& app, KeyInfo* out,
                              std::string* error);

// The record file's bytes and back (exposed for tests and fuzzing). Parse
// is bounded by the input and fills the derived fields; false on any
// deviation from the layout.
Bytes SerializeKeyRecord(const KeyInfo& key);
bool ParseKeyRecord(const std::string& label, const uint8_t* data, size_t size, KeyInfo* out);

}  // namespace okm

#endif  // CLIENT_KEY_STORE_H_
