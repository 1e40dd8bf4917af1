// Key records from authorizations, and the keys held in memory.
#include "key_list.h"

#include <algorithm>

#include <openssl/crypto.h>

namespace orvik_pkcs11 {

bool InfoFromAuthorizations(const std::string& label, const orvik::Authorizations& auths,
                            const Bytes& spki, const Bytes& blob, KeyInfo* info) {
    keymaster::AuthorizationSet enforced, none;
    for (const keymaster_key_param_t& p : auths.params) enforced.push_back(p);
    // The record wants a valid label; a key still to be named gets one here.
    std::string error;
    // All the authorizations go in through the first list and the second stays empty. When the
    // record is refused, the error text is dropped and the caller sees only false.
    if (!KeyInfo::FromKey(label.empty() ? "unnamed" : label, blob, spki, enforced, none, false,
                          info, &error)) {
        return false;
    }
    // Puts the caller's own label back, so an empty one comes out empty and not as "unnamed".
    info->label = label;
    return true;
}

MemoryKeys::~MemoryKeys() {
    // Key blobs are overwritten before the vector releases their memory.
    for (Entry& e : entries_) OPENSSL_cleanse(e.blob.data(), e.blob.size());
}

bool MemoryKeys::List(std::vector<KeyInfo>* keys, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys->clear();
    for (const Entry& e : entries_) keys->push_back(e.info);
    return true;
}

// Hands out a copy made under the lock, so the caller's blob stays usable after another thread
// removes the key.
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

// The search and the insertion share one lock, so two threads cannot both add the same label. The
// device is not used.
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
            // Wiped while the entry still owns the bytes, since erase invalidates the iterator.
            // Add keeps labels unique, so the first match is the only one.
            OPENSSL_cleanse(it->blob.data(), it->blob.size());
            entries_.erase(it);
            return true;
        }
    }
    *error = "no session key " + label;
    return false;
}

}  // namespace orvik_pkcs11
