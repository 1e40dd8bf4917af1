// Named keys: records in the key directory, checked opens and atomic writes.
#include "key_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <keymaster/byte_reader.h>

#include "client.h"
#include "host_internal.h"
#include "host_platform.h"
#include "io_util.h"

namespace okm {
namespace {

using keymaster::AuthorizationSet;

// Keeps each key as one record file, named after its label, in a directory that must belong to the
// effective uid and be closed to writing by others. DescribeKey asks the client for a key's lists
// and public key and gives them to KeyInfo::FromKey; Save then serializes the result and puts it
// in place through a temporary file. List and Load come back through ReadRecord and
// ParseKeyRecord. Both directions pass through Derive, which works out the id, algorithm and usage
// fields, so the record does not store them. Files are reached relative to the descriptor that
// OpenKeyDir checked.
constexpr char kMagic[8] = {'O', 'K', 'M', 'K', 'E', 'Y', 0, 1};
constexpr char kSuffix[] = ".key";
// sizeof counts the closing NUL, so this is 4.
constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;
// Far above any record (an RSA-16384 blob is about 10 KiB).
constexpr size_t kMaxRecordBytes = 1 << 20;
// ParseKeyRecord refuses a record with any other flag bit set, so a reader that does not know a
// new flag rejects the record instead of ignoring the flag.
constexpr uint32_t kFlagAppBound = 1;

std::string Octal(unsigned mode) {
    char text[8];
    // The mask drops the file type bits: a directory's 040775 prints as 0775. Four digits and the
    // NUL fit in the buffer.
    snprintf(text, sizeof(text), "%04o", mode & 07777);
    return text;
}

// Plain ranges keep the answer independent of the locale. The punctuation is barred from the first
// place, which keeps labels apart from Save's temporary names, as those begin with a dot.
bool LabelChar(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return !first && (c == '.' || c == '_' || c == '-' || c == '+' || c == '@');
}

// The key directory opened and checked: the effective uid's, not writable
// by group or others. -1 with *missing when it does not exist, -1 with
// *error when it is refused.
int OpenKeyDir(const std::string& dir, bool* missing, std::string* error) {
    *missing = false;
    if (dir.empty()) {
        *error = "no key directory: set ORVIK_KEY_DIR or HOME, or give one with --key-dir";
        return -1;
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // *error is filled for a missing directory too. List clears it, Load and Remove put their
        // own message in its place, and Save creates the directory.
        if (errno == ENOENT) *missing = true;
        *error = errno == ENOTDIR ? "the key directory " + dir + " is not a directory"
                                  : "cannot open the key directory " + dir + ": " + strerror(errno);
        return -1;
    }
    // The checks look at the open descriptor, not at the path again, so they hold for the very
    // directory the caller goes on to use, even if the path is renamed in between.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = "cannot examine the key directory " + dir + ": " + strerror(errno);
    } else if (st.st_uid != geteuid()) {
        *error = "the key directory " + dir + " belongs to uid " + std::to_string(st.st_uid) +
                 ", not to you (uid " + std::to_string(geteuid()) +
                 "), so its keys may be someone else's: remove it, or give a directory of your "
                 "own with --key-dir";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = "the key directory " + dir + " is writable by group or others (mode " +
                 Octal(st.st_mode) + "): fix it with chmod go-w " + dir;
    } else {
        // The caller owns the descriptor from here and must close it; the refusals fall through to
        // the close below.
        return fd;
    }
    close(fd);
    return -1;
}

// mkdir -p, each new directory mode 0700 whatever the umask.
bool MakeKeyDir(const std::string& dir, std::string* error) {
    // Starting at 1 skips the leading slash of an absolute path: "/a/b" is made as "/a" at pos 2,
    // then "/a/b" at pos 4, where pos equals the size.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) == 0) {
            // The umask can take bits away from mkdir's mode (0277 would leave 0500), so the mode
            // is set again. O_NOFOLLOW and the owner test come before fchmod so that it does not
            // change a link's target or another user's directory put there since. A part that
            // already existed keeps its mode; Save checks the final directory by opening it again.
            const int fd = open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            const bool ok = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                            fchmod(fd, 0700) == 0;
            if (fd >= 0) close(fd);
            if (!ok) {
                *error = "cannot set the mode of the new directory " + part + ": " + strerror(errno);
                return false;
            }
        } else if (errno != EEXIST) {
            *error = "cannot create the key directory " + part + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// Reads the record at `name` in the directory, refusing what is not a
// regular file of ours closed to others.
KeyStoreStatus ReadRecord(int dir_fd, const std::string& name, const std::string& path,
                          Bytes* out, std::string* error) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the
    // checks on the open file come too late to prevent. O_NOFOLLOW makes a symbolic link fail with
    // ELOOP.
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // *error is left unset here, since the callers treat a missing record differently: List
        // skips it and Load words its own message.
        if (errno == ENOENT) return KeyStoreStatus::kNotFound;
        *error = errno == ELOOP ? path + " is a symbolic link, not a regular file: remove it"
                                : "cannot open " + path + ": " + strerror(errno);
        return KeyStoreStatus::kFailed;
    }
    struct stat st;
    KeyStoreStatus status = KeyStoreStatus::kFailed;
    if (fstat(fd, &st) != 0) {
        *error = "cannot examine " + path + ": " + strerror(errno);
    } else if (gfhost::internal::StateFileAcceptable(st, path, error)) {
        // One byte more than the limit, so that a file over it shows as got > kMaxRecordBytes
        // instead of being cut to a length that looks allowed.
        Bytes buf(kMaxRecordBytes + 1);
        const long got = gfhost::ReadFull(fd, buf.data(), buf.size());
        if (got < 0) {
            *error = "cannot read " + path + ": " + strerror(errno);
        } else if (static_cast<size_t>(got) > kMaxRecordBytes) {
            *error = path + " is larger than any key record: it is not one";
            status = KeyStoreStatus::kInvalid;
        } else {
            buf.resize(static_cast<size_t>(got));
            out->swap(buf);
            status = KeyStoreStatus::kOk;
        }
    }
    close(fd);
    return status;
}

// A name unique among this process's and others' temporary files (pid and
// a counter); the exclusive create refuses any clash all the same.
std::string TempSuffix() {
    // The atomic add gives each thread its own number: process 4121 makes 4121.0, then 4121.1.
    static std::atomic<uint64_t> counter{0};
    char text[48];
    snprintf(text, sizeof(text), "%ld.%llu", static_cast<long>(getpid()),
             static_cast<unsigned long long>(counter.fetch_add(1)));
    return text;
}

void PutBytes(Bytes* out, const Bytes& bytes) {
    // A four-byte length, then the bytes; GetBytes reads the pair back. The size must fit in 32
    // bits.
    uint8_t n[4];
    gfhost::PutU32(n, static_cast<uint32_t>(bytes.size()));
    out->insert(out->end(), n, n + 4);
    out->insert(out->end(), bytes.begin(), bytes.end());
}

bool GetBytes(keymaster::ByteReader* in, Bytes* out) {
    keymaster::ByteReader view;
    if (!in->ReadLengthPrefixed(&view)) return false;
    // view only points into the record buffer, so the bytes are copied for *out to outlive it.
    out->assign(view.current(), view.current() + view.length());
    return true;
}

Bytes SerializeSet(const AuthorizationSet& set) {
    Bytes out(set.SerializedSize());
    set.Serialize(out.data(), out.data() + out.size());
    return out;
}

bool ParseSet(const Bytes& bytes, AuthorizationSet* set) {
    const uint8_t* p = bytes.data();
    // Deserialize moves p past what it used. The second test refuses bytes left over after a list
    // that otherwise parses.
    return set->Deserialize(&p, bytes.data() + bytes.size()) && p == bytes.data() + bytes.size();
}

// The derived fields, from the lists and the public key.
bool Derive(KeyInfo* key, std::string* error) {
    // Everything below is recomputed from the stored bytes. A failure can leave *key half filled,
    // so FromKey and ParseKeyRecord call this on a local KeyInfo and hand it out only on success.
    AuthorizationSet enforced, unenforced;
    if (!key->Lists(&enforced, &unenforced)) {
        *error = "its authorization lists do not parse";
        return false;
    }
    // The two lists are joined because the fields below do not depend on which of them carries a
    // tag.
    AuthorizationSet all(enforced);
    all.push_back(unenforced);
    uint32_t alg = 0;
    if (!all.GetTagValueEnum(KM_TAG_ALGORITHM, &alg)) {
        *error = "its authorizations name no algorithm";
        return false;
    }
    key->algorithm = static_cast<keymaster_algorithm_t>(alg);
    const bool asymmetric = alg == KM_ALGORITHM_RSA || alg == KM_ALGORITHM_EC;
    if (asymmetric) {
        // d2i_PUBKEY moves p to the end of what it parsed, so comparing p with the end of the
        // buffer refuses trailing bytes. They would otherwise enter the hash below and give one
        // public key several ids.
        const unsigned char* p = key->public_key.data();
        EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(key->public_key.size()));
        const bool fits =
            pkey != nullptr && p == key->public_key.data() + key->public_key.size() &&
            EVP_PKEY_get_base_id(pkey) == (alg == KM_ALGORITHM_RSA ? EVP_PKEY_RSA : EVP_PKEY_EC);
        EVP_PKEY_free(pkey);
        if (!fits) {
            *error = "its public key is not a SubjectPublicKeyInfo of its algorithm";
            return false;
        }
    } else if (!key->public_key.empty()) {
        *error = "it holds a public key for a symmetric key";
        return false;
    }
    // A key pair is identified by its public key, so its id stays the same if the blob is wrapped
    // anew. A symmetric key has no public part and is identified by its blob, so a different blob
    // means a different id.
    const Bytes& hashed = asymmetric ? key->public_key : key->blob;
    key->id.resize(kKeyIdBytes);
    // SHA1 writes 20 bytes, so kKeyIdBytes must not be smaller.
    SHA1(hashed.data(), hashed.size(), key->id.data());
    key->key_size = 0;
    all.GetTagValueInt(KM_TAG_KEY_SIZE, &key->key_size);
    // The loop below appends, so the lists are emptied first; otherwise a second call would double
    // their entries.
    key->purposes.clear();
    key->digests.clear();
    key->paddings.clear();
    key->block_modes.clear();
    key->min_mac_length = 0;
    // This value stands when the lists carry no origin tag.
    uint32_t origin = KM_ORIGIN_GENERATED;
    all.GetTagValueEnum(KM_TAG_ORIGIN, &origin);
    key->origin = static_cast<keymaster_key_origin_t>(origin);
    // Purposes, digests, paddings and block modes may repeat, so each occurrence is kept, in list
    // order with the enforced ones first. A minimum MAC length keeps the last value met.
    for (const keymaster_key_param_t& p : all) {
        switch (p.tag) {
            case KM_TAG_PURPOSE: key->purposes.push_back(p.enumerated); break;
            case KM_TAG_DIGEST: key->digests.push_back(p.enumerated); break;
            case KM_TAG_PADDING: key->paddings.push_back(p.enumerated); break;
            case KM_TAG_BLOCK_MODE: key->block_modes.push_back(p.enumerated); break;
            case KM_TAG_MIN_MAC_LENGTH: key->min_mac_length = p.integer; break;
            default: break;
        }
    }
    // A secure user id counts only without NO_AUTH_REQUIRED; if both are present, user_auth is
    // false.
    key->user_auth = all.contains(KM_TAG_USER_SECURE_ID) && !all.contains(KM_TAG_NO_AUTH_REQUIRED);
    key->caller_nonce = all.contains(KM_TAG_CALLER_NONCE);
    return true;
}

}  // namespace

bool ValidLabel(const std::string& label, std::string* why) {
    std::string ignored;
    // With no place for the reason, it goes to a local string, so the code below can write *why
    // without testing it.
    if (why == nullptr) why = &ignored;
    if (label.empty() || label.size() > kMaxLabelLength) {
        *why = "a label has 1 to " + std::to_string(kMaxLabelLength) + " characters";
        return false;
    }
    // With '/' barred everywhere and '.' barred at the start, a label stays a single name inside
    // the key directory: "a/b" and ".." both fail.
    for (size_t i = 0; i < label.size(); ++i) {
        if (!LabelChar(label[i], i == 0)) {
            *why = "a label begins with a letter or digit and holds only letters, digits and "
                   ". _ - + @";
            return false;
        }
    }
    return true;
}

bool IsLabelReference(const std::string& ref, std::string* label) {
    static const char kPrefix[] = "label=";
    // The prefix is tested before the file system, so "label=mail" means the key mail even where a
    // file of that name exists. What follows the prefix is not checked here; Load, Save and Remove
    // validate the label.
    if (ref.rfind(kPrefix, 0) == 0) {
        *label = ref.substr(sizeof(kPrefix) - 1);
        return true;
    }
    // A slash marks a path, so "./mail" is a way to name a file without asking whether it exists.
    if (ref.empty() || ref.find('/') != std::string::npos) return false;
    struct stat st;
    // A bare name that exists in the working directory is taken as a file. lstat does not follow
    // links, so a dangling link counts as existing too.
    if (lstat(ref.c_str(), &st) == 0) return false;
    *label = ref;
    return true;
}

std::string KeyDirFor(const std::string& state_dir, const std::string& key_dir) {
    // An explicit directory wins over ORVIK_KEY_DIR, which wins over "keys" under the state
    // directory.
    if (!key_dir.empty()) return key_dir;
    const std::string env = gfhost::Environment("ORVIK_KEY_DIR");
    if (!env.empty()) return env;
    const std::string state = state_dir.empty() ? gfhost::DefaultStateDir() : state_dir;
    // The empty string is passed on, and OpenKeyDir turns it into the message on how to name a
    // directory.
    if (state.empty()) return std::string();
    // Trailing slashes are dropped first: "/srv/okm//" gives "/srv/okm/keys".
    std::string dir = state;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/keys";
}

bool KeyInfo::FromKey(const std::string& label, const Bytes& blob, const Bytes& public_key,
                      const AuthorizationSet& enforced, const AuthorizationSet& unenforced,
                      bool app_bound, KeyInfo* out, std::string* error) {
    if (!ValidLabel(label, error)) return false;
    KeyInfo key;
    key.label = label;
    key.blob = blob;
    key.public_key = public_key;
    // The lists are kept as serialized bytes, the form the record holds, and Derive parses them
    // back from there. A new key thus passes the same checks as one read from disk.
    key.enforced = SerializeSet(enforced);
    key.unenforced = SerializeSet(unenforced);
    key.app_bound = app_bound;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Milliseconds since the epoch: 5 s and 250000000 ns give 5000 + 250 = 5250.
    key.created_ms = static_cast<uint64_t>(now.tv_sec) * 1000 +
                     static_cast<uint64_t>(now.tv_nsec) / 1000000;
    if (!Derive(&key, error)) return false;
    *out = std::move(key);
    return true;
}

bool KeyInfo::Lists(AuthorizationSet* enforced_set, AuthorizationSet* unenforced_set) const {
    // If the second list fails, the first is already filled, so neither output should be used
    // after false.
    return ParseSet(enforced, enforced_set) && ParseSet(unenforced, unenforced_set);
}

std::string KeyInfo::Curve() const {
    if (algorithm != KM_ALGORITHM_EC) return "";
    // The name comes from the key size alone; a size not listed, including 0 for a missing size
    // tag, gives an empty string.
    switch (key_size) {
        case 224: return "P-224";
        case 256: return "P-256";
        case 384: return "P-384";
        case 521: return "P-521";
        default: return "";
    }
}

bool KeyInfo::Allows(const std::vector<uint32_t>& list, uint32_t value) const {
    // Exact match, so an empty list allows nothing.
    return std::find(list.begin(), list.end(), value) != list.end();
}

Bytes SerializeKeyRecord(const KeyInfo& key) {
    // The layout is 8 bytes of magic, 4 of flags and 8 of time, then four length-prefixed fields,
    // in the order ParseKeyRecord reads them. A 100-byte blob has its length at offset 20 and its
    // data at 24, and the public key's length follows at 124. The label is not in the record: the
    // file name carries it, so renaming the file renames the key.
    Bytes out(kMagic, kMagic + sizeof(kMagic));
    uint8_t fixed[12];
    gfhost::PutU32(fixed, key.app_bound ? kFlagAppBound : 0);
    gfhost::PutU64(fixed + 4, key.created_ms);
    out.insert(out.end(), fixed, fixed + sizeof(fixed));
    PutBytes(&out, key.blob);
    PutBytes(&out, key.public_key);
    PutBytes(&out, key.enforced);
    PutBytes(&out, key.unenforced);
    return out;
}

bool ParseKeyRecord(const std::string& label, const uint8_t* data, size_t size, KeyInfo* out) {
    keymaster::ByteReader in(data, size);
    char magic[sizeof(kMagic)];
    uint32_t flags = 0;
    KeyInfo key;
    key.label = label;
    // The reads consume the input from left to right, so the order of these terms is the record
    // format. Flags of 3 leave 2 after the mask and are refused. The whole input must be used up,
    // and the blob must not be empty; the public key may be, as for a symmetric key.
    if (!in.ReadBytes(magic, sizeof(magic)) || memcmp(magic, kMagic, sizeof(kMagic)) != 0 ||
        !in.ReadU32(&flags) || (flags & ~kFlagAppBound) != 0 || !in.ReadU64(&key.created_ms) ||
        !GetBytes(&in, &key.blob) || !GetBytes(&in, &key.public_key) ||
        !GetBytes(&in, &key.enforced) || !GetBytes(&in, &key.unenforced) || in.remaining() != 0 ||
        key.blob.empty()) {
        return false;
    }
    key.app_bound = (flags & kFlagAppBound) != 0;
    // The reason is dropped, since the callers report just that the file is not a key record.
    std::string ignored;
    if (!Derive(&key, &ignored)) return false;
    *out = std::move(key);
    return true;
}

std::string KeyStore::PathOf(const std::string& label) const {
    // The store opens, places and removes files by name relative to the directory's descriptor;
    // this full path is for messages and for StateFileAcceptable.
    return dir_ + "/" + label + kSuffix;
}

KeyStoreStatus KeyStore::List(std::vector<KeyInfo>* keys, std::vector<std::string>* problems,
                              std::string* error) const {
    keys->clear();
    problems->clear();
    bool missing = false;
    const int dir_fd = OpenKeyDir(dir_, &missing, error);
    if (dir_fd < 0) {
        // A directory that does not exist yet is an empty store, not an error, so the message
        // OpenKeyDir left is cleared.
        if (!missing) return KeyStoreStatus::kFailed;
        error->clear();
        return KeyStoreStatus::kOk;
    }
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate goes
    // there, so dir_fd stays open for ReadRecord and is closed on its own.
    const int list_fd = dup(dir_fd);
    DIR* list = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (list == nullptr) {
        if (list_fd >= 0) close(list_fd);
        *error = "cannot list the key directory " + dir_ + ": " + strerror(errno);
        close(dir_fd);
        return KeyStoreStatus::kFailed;
    }
    while (const dirent* entry = readdir(list)) {
        const std::string name = entry->d_name;
        // A bare ".key" is skipped as it has no label. Save's temporary files end in ".tmp", so
        // they fail the suffix test.
        if (name.size() <= kSuffixLength ||
            name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) != 0) {
            continue;
        }
        const std::string label = name.substr(0, name.size() - kSuffixLength);
        if (!ValidLabel(label)) continue;  // not a name this store writes
        const std::string path = PathOf(label);
        Bytes bytes;
        std::string why;
        const KeyStoreStatus read = ReadRecord(dir_fd, name, path, &bytes, &why);
        if (read == KeyStoreStatus::kNotFound) continue;  // removed meanwhile
        KeyInfo key;
        // A bad record goes to *problems and the loop carries on, so one damaged file does not
        // hide the other keys.
        if (read != KeyStoreStatus::kOk) {
            problems->push_back(why);
        } else if (!ParseKeyRecord(label, bytes.data(), bytes.size(), &key)) {
            problems->push_back(path + ": not a key record");
        } else {
            keys->push_back(std::move(key));
        }
    }
    closedir(list);
    close(dir_fd);
    // readdir gives no particular order, so sorting keeps the listing steady.
    std::sort(keys->begin(), keys->end(),
              [](const KeyInfo& a, const KeyInfo& b) { return a.label < b.label; });
    return KeyStoreStatus::kOk;
}

KeyStoreStatus KeyStore::Load(const std::string& label, KeyInfo* key, std::string* error) const {
    std::string why;
    if (!ValidLabel(label, &why)) {
        *error = "'" + label + "' is not a key label: " + why;
        return KeyStoreStatus::kInvalid;
    }
    bool missing = false;
    const int dir_fd = OpenKeyDir(dir_, &missing, error);
    const std::string not_found =
        "no key labelled " + label + " in " + dir_ + " (kmctl keys lists them)";
    if (dir_fd < 0) {
        if (!missing) return KeyStoreStatus::kFailed;
        *error = not_found;
        return KeyStoreStatus::kNotFound;
    }
    Bytes bytes;
    const std::string path = PathOf(label);
    // *key is assigned only when the whole record parses, so it keeps its old value on every other
    // status.
    KeyStoreStatus status = ReadRecord(dir_fd, label + kSuffix, path, &bytes, error);
    close(dir_fd);
    // ReadRecord says nothing for a missing file, so the message is set here; its other failures
    // already have theirs.
    if (status == KeyStoreStatus::kNotFound) {
        *error = not_found;
    } else if (status == KeyStoreStatus::kOk && !ParseKeyRecord(label, bytes.data(), bytes.size(), key)) {
        *error = path + " is not a key record";
        status = KeyStoreStatus::kInvalid;
    }
    return status;
}

KeyStoreStatus KeyStore::Save(const KeyInfo& key, bool replace, std::string* error) const {
    std::string why;
    if (!ValidLabel(key.label, &why)) {
        *error = "'" + key.label + "' is not a key label: " + why;
        return KeyStoreStatus::kInvalid;
    }
    bool missing = false;
    int dir_fd = OpenKeyDir(dir_, &missing, error);
    if (dir_fd < 0 && missing) {
        if (!MakeKeyDir(dir_, error)) return KeyStoreStatus::kFailed;
        // The directory just made goes through the same owner and mode checks as one that was
        // there before.
        dir_fd = OpenKeyDir(dir_, &missing, error);
    }
    if (dir_fd < 0) return KeyStoreStatus::kFailed;
    const std::string name = key.label + kSuffix;
    const std::string path = PathOf(key.label);
    // Written in the key directory itself, so placing it stays within one file system. The leading
    // dot and the ".tmp" ending keep List from taking it for a record.
    const std::string tmp = "." + name + "." + TempSuffix() + ".tmp";
    const Bytes record = SerializeKeyRecord(key);
    KeyStoreStatus status = KeyStoreStatus::kFailed;
    // The whole record is written under the temporary name first, so a failed write does not touch
    // a record already stored under the label.
    if (!gfhost::WriteNewFile(dir_fd, tmp, record.data(), record.size())) {
        *error = "cannot write " + path + " in the key directory " + dir_ + ": " + strerror(errno);
        close(dir_fd);
        return status;
    }
    switch (gfhost::PlaceFile(dir_fd, tmp, name, replace)) {
        case gfhost::Placed::kPlaced:
            status = KeyStoreStatus::kOk;
            break;
        case gfhost::Placed::kNotRegular:
            *error = path + " is not a regular file: remove it";
            break;
        case gfhost::Placed::kExists:
            *error = "a key labelled " + key.label + " exists (" + path +
                     "): choose another label, or remove it first with kmctl keys rm " + key.label;
            // Its own status lets a caller tell a taken label from a failed write.
            status = KeyStoreStatus::kExists;
            break;
        case gfhost::Placed::kFailed:
            *error = "cannot write " + path + ": " + strerror(errno);
            break;
    }
    unlinkat(dir_fd, tmp.c_str(), 0);  // gone once placed; a leftover otherwise
    // The sync makes the new directory entry last through a crash. If it fails, the status is
    // kFailed although the record may already stand under its label.
    if (status == KeyStoreStatus::kOk && fsync(dir_fd) != 0) {
        *error = "cannot sync the key directory " + dir_ + ": " + strerror(errno);
        status = KeyStoreStatus::kFailed;
    }
    close(dir_fd);
    return status;
}

KeyStoreStatus KeyStore::Remove(const std::string& label, std::string* error) const {
    std::string why;
    if (!ValidLabel(label, &why)) {
        *error = "'" + label + "' is not a key label: " + why;
        return KeyStoreStatus::kInvalid;
    }
    bool missing = false;
    const int dir_fd = OpenKeyDir(dir_, &missing, error);
    const std::string not_found = "no key labelled " + label + " in " + dir_;
    if (dir_fd < 0) {
        // With no directory there is no such key, so this is kNotFound, unlike List, which reports
        // success with no keys.
        if (!missing) return KeyStoreStatus::kFailed;
        *error = not_found;
        return KeyStoreStatus::kNotFound;
    }
    KeyStoreStatus status = KeyStoreStatus::kOk;
    const std::string name = label + kSuffix;
    // Whatever the name holds goes (a link is removed, not followed).
    if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
        // errno is saved at once, as building the message may change it.
        const int saved = errno;
        status = saved == ENOENT ? KeyStoreStatus::kNotFound : KeyStoreStatus::kFailed;
        *error = saved == ENOENT ? not_found
                                 : "cannot remove " + PathOf(label) + ": " + strerror(saved);
    } else {
        fsync(dir_fd);
    }
    close(dir_fd);
    return status;
}

keymaster_error_t DescribeKey(Client* client, const std::string& label, const Bytes& blob,
                              const AuthorizationSet& app, KeyInfo* out, std::string* error) {
    keymaster::GetKeyCharacteristicsResponse r;
    keymaster_error_t result = client->Characteristics(blob, app, &r);
    if (result != KM_ERROR_OK) {
        *error = client->failure();
        return result;
    }
    uint32_t alg = 0;
    // Stays empty for a symmetric key, and Derive insists on that.
    Bytes spki;
    // The enforced list is asked first and the unenforced one only if it names no algorithm. With
    // no algorithm in either, the export is skipped and Derive refuses the key.
    if ((r.enforced.GetTagValueEnum(KM_TAG_ALGORITHM, &alg) ||
         r.unenforced.GetTagValueEnum(KM_TAG_ALGORITHM, &alg)) &&
        (alg == KM_ALGORITHM_RSA || alg == KM_ALGORITHM_EC)) {
        result = client->Export(blob, app, KM_KEY_FORMAT_X509, &spki);
        if (result != KM_ERROR_OK) {
            *error = client->failure();
            return result;
        }
    }
    // Records only that the key needs an application id or data to be used; the values themselves
    // are not stored, so the user must supply them again.
    const bool app_bound =
        app.contains(KM_TAG_APPLICATION_ID) || app.contains(KM_TAG_APPLICATION_DATA);
    // FromKey also checks the label, so a bad one is refused only after the client calls above.
    // Its reason is kept and gets a prefix.
    if (!KeyInfo::FromKey(label, blob, spki, r.enforced, r.unenforced, app_bound, out, error)) {
        *error = "the key cannot be recorded: " + *error;
        return KM_ERROR_UNKNOWN_ERROR;
    }
    return KM_ERROR_OK;
}

}  // namespace okm
