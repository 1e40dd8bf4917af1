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

// What a key is and may do, as its authorizations said when it was made.
struct KeyInfo {
    std::string label;
    Bytes id;  // SHA-1 of the public key's SubjectPublicKeyInfo; of the blob for a secret key
    keymaster_algorithm_t algorithm = KM_ALGORITHM_EC;
    uint32_t key_size = 0;  // bits: RSA modulus, EC field, AES or HMAC key
    std::vector<uint32_t> purposes;
    std::vector<uint32_t> digests;
    std::vector<uint32_t> paddings;
    std::vector<uint32_t> block_modes;
    keymaster_key_origin_t origin = KM_ORIGIN_GENERATED;
    uint64_t created_ms = 0;
    Bytes spki;  // the public key (SubjectPublicKeyInfo DER); empty for AES and HMAC
    bool user_auth = false;   // bound to user authentication
    bool app_bound = false;   // bound to an application id or data
    bool caller_nonce = false;
    uint32_t min_mac_length = 0;  // bits; AES-GCM and HMAC

    bool Has(const std::vector<uint32_t>& list, uint32_t value) const;
    bool Purpose(keymaster_purpose_t p) const { return Has(purposes, p); }
    bool Digest(keymaster_digest_t d) const { return Has(digests, d); }
    bool Padding(keymaster_padding_t p) const { return Has(paddings, p); }
    bool BlockMode(keymaster_block_mode_t m) const { return Has(block_modes, m); }
    bool asymmetric() const {
        return algorithm == KM_ALGORITHM_RSA || algorithm == KM_ALGORITHM_EC;
    }
};

// The record of a key from the authorizations the TA gave it and its public
// key (empty for AES and HMAC); false for a key the module cannot show.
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
