// Key records from authorizations, and the keys held in memory.
#include "key_list.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace orvik_pkcs11 {

bool KeyInfo::Has(const std::vector<uint32_t>& list, uint32_t value) const {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool InfoFromAuthorizations(const std::string& label, const orvik::Authorizations& auths,
                            const Bytes& spki, const Bytes& blob, KeyInfo* info) {
    KeyInfo made;
    made.label = label;
    bool algorithm = false;
    for (const keymaster_key_param_t& p : auths.params) {
        switch (p.tag) {
        case KM_TAG_ALGORITHM:
            made.algorithm = static_cast<keymaster_algorithm_t>(p.enumerated);
            algorithm = true;
            break;
        case KM_TAG_KEY_SIZE:
            made.key_size = p.integer;
            break;
        case KM_TAG_PURPOSE:
            made.purposes.push_back(p.enumerated);
            break;
        case KM_TAG_DIGEST:
            made.digests.push_back(p.enumerated);
            break;
        case KM_TAG_PADDING:
            made.paddings.push_back(p.enumerated);
            break;
        case KM_TAG_BLOCK_MODE:
            made.block_modes.push_back(p.enumerated);
            break;
        case KM_TAG_ORIGIN:
            made.origin = static_cast<keymaster_key_origin_t>(p.enumerated);
            break;
        case KM_TAG_CREATION_DATETIME:
            made.created_ms = p.date_time;
            break;
        case KM_TAG_USER_SECURE_ID:
            made.user_auth = true;
            break;
        case KM_TAG_CALLER_NONCE:
            made.caller_nonce = true;
            break;
        case KM_TAG_MIN_MAC_LENGTH:
            made.min_mac_length = p.integer;
            break;
        default:
            break;
        }
    }
    if (!algorithm) return false;
    made.spki = spki;
    const Bytes& of = made.asymmetric() ? spki : blob;
    if (of.empty()) return false;
    made.id.resize(SHA_DIGEST_LENGTH);
    SHA1(of.data(), of.size(), made.id.data());
    *info = std::move(made);
    return true;
}

MemoryKeys::~MemoryKeys() {
    for (Entry& e : entries_) OPENSSL_cleanse(e.blob.data(), e.blob.size());
}

bool MemoryKeys::List(std::vector<KeyInfo>* keys, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys->clear();
    for (const Entry& e : entries_) keys->push_back(e.info);
    return true;
}

bool MemoryKeys::Load(const std::string& label, Bytes* blob, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.info.label == label) {
            *blob = e.blob;
            return true;
        }
    }
    *error = "no session key " + label;
    return false;
}

bool MemoryKeys::Add(orvik::Device*, const KeyInfo& info, const Bytes& blob, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.info.label == info.label) {
            *error = "a session key " + info.label + " exists";
            return false;
        }
    }
    entries_.push_back(Entry{info, blob});
    return true;
}

bool MemoryKeys::Remove(const std::string& label, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->info.label == label) {
            OPENSSL_cleanse(it->blob.data(), it->blob.size());
            entries_.erase(it);
            return true;
        }
    }
    *error = "no session key " + label;
    return false;
}

}  // namespace orvik_pkcs11
