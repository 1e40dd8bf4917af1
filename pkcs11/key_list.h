// The keys a token shows: what the module knows of each without asking the
// TA (the record kept beside its blob), and the blob itself when a key is
// used.
//
// Contract:
//  - List costs no TA call; a key is named by its label, unique in a list.
//  - Add fails when the label is taken; Remove of an absent label fails.
//  - Calls may come from any thread; an implementation serialises its own.
//  - No call throws except std::bad_alloc.
#ifndef PKCS11_KEY_LIST_H_
#define PKCS11_KEY_LIST_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <orvik/km_client.h>

#include "key_store.h"
#include "provider/device.h"

namespace orvik_pkcs11 {

using orvik::Bytes;

// Elements of a key description or operation parameters; a byte string
// points into memory that must outlive the list.
inline keymaster_key_param_t EnumParam(keymaster_tag_t tag, uint32_t v) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.enumerated = v;
    return p;
}
inline keymaster_key_param_t UintParam(keymaster_tag_t tag, uint32_t v) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.integer = v;
    return p;
}
inline keymaster_key_param_t UlongParam(keymaster_tag_t tag, uint64_t v) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.long_integer = v;
    return p;
}
inline keymaster_key_param_t BoolParam(keymaster_tag_t tag) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.boolean = true;
    return p;
}
inline keymaster_key_param_t BytesParam(keymaster_tag_t tag, const uint8_t* data, size_t size) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.blob.data = data;
    p.blob.data_length = size;
    return p;
}

// What a key is and may do, as its authorizations said when it was made:
// the key directory's record (key_store.h), for session keys too.
using KeyInfo = okm::KeyInfo;

inline bool Purpose(const KeyInfo& k, keymaster_purpose_t p) { return k.Allows(k.purposes, p); }
inline bool Digest(const KeyInfo& k, keymaster_digest_t d) { return k.Allows(k.digests, d); }
inline bool Padding(const KeyInfo& k, keymaster_padding_t p) { return k.Allows(k.paddings, p); }
inline bool BlockMode(const KeyInfo& k, keymaster_block_mode_t m) {
    return k.Allows(k.block_modes, m);
}
inline bool Asymmetric(const KeyInfo& k) {
    return k.algorithm == KM_ALGORITHM_RSA || k.algorithm == KM_ALGORITHM_EC;
}

// The record of a key the TA just made, from the authorizations it gave
// and its public key (empty for AES and HMAC); false for a key the module
// cannot show. An empty label is left empty (the caller names the key by
// its id).
bool InfoFromAuthorizations(const std::string& label, const orvik::Authorizations& auths,
                            const Bytes& spki, const Bytes& blob, KeyInfo* info);

class KeyList {
  public:
    virtual ~KeyList() = default;
    virtual bool List(std::vector<KeyInfo>* keys, std::string* error) = 0;
    virtual bool Load(const std::string& label, Bytes* blob, std::string* error) = 0;
    // `device` holds the key (it describes it for the record).
    virtual bool Add(orvik::Device* device, const KeyInfo& info, const Bytes& blob,
                     std::string* error) = 0;
    virtual bool Remove(const std::string& label, std::string* error) = 0;
};

// Keys held in memory for the life of the module: PKCS#11 session objects.
class MemoryKeys : public KeyList {
  public:
    ~MemoryKeys() override;
    bool List(std::vector<KeyInfo>* keys, std::string* error) override;
    bool Load(const std::string& label, Bytes* blob, std::string* error) override;
    bool Add(orvik::Device* device, const KeyInfo& info, const Bytes& blob,
             std::string* error) override;
    bool Remove(const std::string& label, std::string* error) override;

  private:
    struct Entry {
        KeyInfo info;
        Bytes blob;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace orvik_pkcs11

#endif  // PKCS11_KEY_LIST_H_
