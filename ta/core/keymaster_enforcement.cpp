/*
 * Decides whether a key may be used for one step of an operation, and remembers past uses so that
 * later begins can be limited. A begin walks the key's authorizations and collects findings, turns
 * them into a verdict, and only then writes to the two tables: one of last access times, one of
 * use counts. Update and finish touch no table and check only the auth token. Both tables keep
 * their entries in a growable array that limits how many each caller may add, and a table that
 * could not be allocated makes the keys that need it fail. The clock, the date checks and the
 * token signature check come from virtual methods.
 */
#include "keymaster_enforcement.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include <openssl/evp.h>

#include <keymaster/logger.h>
#include <keymaster/openssl_owners.h>

#include "openssl_fetch.h"

namespace keymaster {

// Goes from the highest byte down, so bytes[offset] ends up lowest: bytes 01 02 followed by six
// zeros give 0x0201, that is 513. The caller must keep offset + 8 within the token.
uint64_t AuthToken::ReadLe64(size_t offset) const {
    uint64_t v = 0;
    for (size_t i = 8; i > 0; --i) v = (v << 8) | bytes[offset + i - 1];
    return v;
}

// The type starts at byte 25, after the version byte and three 8-byte fields (1 + 24). It is read
// high byte first, unlike those fields: 00 00 00 02 gives 2.
uint32_t AuthToken::authenticator_type() const {
    uint32_t v = 0;
    for (size_t i = 25; i < 29; ++i) v = (v << 8) | bytes[i];
    return v;
}

// Bytes 29 to 36, high byte first; the field ends right where the HMAC starts, at 37.
uint64_t AuthToken::timestamp() const {
    uint64_t v = 0;
    for (size_t i = 29; i < 37; ++i) v = (v << 8) | bytes[i];
    return v;
}

namespace {

// Seconds from `last` to `now`. A last access after the current time (the
// clock read failed and reported 0) counts as an access just now.
uint32_t SecondsSince(uint32_t now, uint32_t last) { return now >= last ? now - last : 0; }

// A key whose set yields no algorithm counts as not public, so it goes through the full checks
// instead of skipping them.
bool IsPublicKeyOperation(const AuthorizationSet& auth_set, keymaster_purpose_t purpose) {
    uint32_t algorithm = 0;
    if (!auth_set.GetTagValueEnum(KM_TAG_ALGORITHM, &algorithm)) return false;
    if (algorithm != KM_ALGORITHM_RSA && algorithm != KM_ALGORITHM_EC) return false;
    return purpose == KM_PURPOSE_ENCRYPT || purpose == KM_PURPOSE_VERIFY;
}

}  // namespace

// The entries of a table, `share` for each of up to kTableCallers callers:
// room for one caller's share at first, grown by as much again when another
// caller needs room, so that a device with one caller holds what it did.
template <typename Entry>
struct Shares {
    // Allocates nothing; Start must succeed before entries is read or Room is called.
    explicit Shares(uint32_t share) : share(share) {}
    ~Shares() { delete[] entries; }
    Shares(const Shares&) = delete;
    Shares& operator=(const Shares&) = delete;

    // Call once only, since a second call would lose the first array. For n of 0 one entry is
    // still allocated while allocated stays 0; with a share of 0, Room then refuses each caller.
    bool Start(uint32_t n) {
        entries = new (std::nothrow) Entry[n == 0 ? 1 : n];
        allocated = n;
        return entries != nullptr;
    }
    // Whether `caller` may add an entry to the `size` there are (growing
    // the array when it is full): false when it holds its share, or every
    // caller's share is taken, or memory is short.
    bool Room(uint32_t size, uint32_t caller) {
        // Worked example with a share of 32: caller 0 holds 32 entries and the array is full.
        // Caller 0 is refused because 32 >= 32. Caller 1 is a newcomer, one of 8 places is taken,
        // so the array grows to min(256, 32 + 32) = 64 and the entry may be added.
        constexpr uint32_t kCallers = KeymasterEnforcement::kTableCallers;
        uint32_t callers[kCallers];
        uint32_t known = 0, mine = 0;
        // One pass counts this caller's entries and gathers the distinct callers. No list of
        // callers is kept elsewhere, so a caller whose last entry is removed gives up its place by
        // itself.
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t c = entries[i].caller;
            mine += c == caller ? 1 : 0;
            // The known < kCallers test keeps the write below inside the callers array.
            if (std::find(callers, callers + known, c) == callers + known && known < kCallers) {
                callers[known++] = c;
            }
        }
        const bool newcomer = std::find(callers, callers + known, caller) == callers + known;
        // A caller already in the table may go on up to its share even when all places are taken;
        // only a newcomer is turned away then.
        if (mine >= share || (newcomer && known >= kCallers)) return false;
        if (size < allocated) return true;
        // Multiplied in 64 bits so that a large share cannot wrap the product.
        const uint64_t most = uint64_t{share} * KeymasterEnforcement::kTableCallers;
        const uint32_t grown = static_cast<uint32_t>(std::min<uint64_t>(most, allocated + share));
        if (grown <= size) return false;
        // The new array is obtained before the old one is released, so running out of memory
        // leaves the present entries intact and only refuses the new one.
        Entry* bigger = new (std::nothrow) Entry[grown];
        if (bigger == nullptr) return false;
        // Moves the entries to a new address, so an Entry pointer or reference obtained earlier
        // must not be used after Room returns true.
        for (uint32_t i = 0; i < size; ++i) bigger[i] = entries[i];
        delete[] entries;
        entries = bigger;
        allocated = grown;
        return true;
    }

    const uint32_t share;
    uint32_t allocated = 0;
    Entry* entries = nullptr;
};

// Rate-limited keys: the time of each key's last begin and its minimum
// spacing.
class KeymasterEnforcement::AccessTimeTable {
  public:
    // The entry carries its own timeout in seconds, so a walk made for one key can expire the
    // entries of other keys without having their authorizations at hand.
    struct Entry {
        km_id_t keyid;
        uint32_t access_time;
        uint32_t timeout;
        uint32_t caller;
    };

    // The unique_ptr frees the half-built table when the array cannot be allocated. On success
    // ownership passes to the caller as a raw pointer.
    static AccessTimeTable* Create(uint32_t capacity) {
        std::unique_ptr<AccessTimeTable> table(new (std::nothrow) AccessTimeTable(capacity));
        if (!table || !table->shares_.Start(capacity)) return nullptr;
        return table.release();
    }

    // The pointer leads into the array and holds only until the next Update, which may shift or
    // reallocate the entries. Null means no use is on record.
    const Entry* Find(km_id_t keyid) const {
        for (uint32_t i = 0; i < size_; ++i) {
            if (shares_.entries[i].keyid == keyid) return &shares_.entries[i];
        }
        return nullptr;
    }

    // Walks from the front: refreshes the entry of keyid, dropping every
    // expired entry passed on the way; appends when absent and there is room.
    bool Update(km_id_t keyid, uint32_t current_time, uint32_t timeout, uint32_t caller) {
        // Example at time 100 with entries A (last 80, timeout 10) and B (last 95, timeout 10): an
        // update of B first drops A, since 20 >= 10, then finds B at index 0 and sets its time to
        // 100. Entries behind B are not looked at.
        uint32_t i = 0;
        while (i < size_) {
            Entry& e = shares_.entries[i];
            // Tested before expiry, so the key's own entry is refreshed in place even when its
            // wait is over. It keeps the timeout and caller it was added with.
            if (e.keyid == keyid) {
                e.access_time = current_time;
                return true;
            }
            if (SecondsSince(current_time, e.access_time) >= e.timeout) {
                // Removal moves the next entry into index i, so the loop continues without
                // advancing; stepping on would skip that entry. Dropping an expired entry also
                // frees a slot in the share of the caller that added it.
                Remove(i);
                continue;
            }
            ++i;
        }
        // Reached only after the whole table was walked, so expired entries are already gone when
        // room is judged.
        if (!shares_.Room(size_, caller)) return false;
        shares_.entries[size_++] = Entry{keyid, current_time, timeout, caller};
        return true;
    }

  private:
    explicit AccessTimeTable(uint32_t capacity) : shares_(capacity) {}

    // Shifts the later entries down by one instead of swapping in the last, which keeps insertion
    // order. The index must be below size_.
    void Remove(uint32_t index) {
        for (uint32_t j = index + 1; j < size_; ++j) shares_.entries[j - 1] = shares_.entries[j];
        --size_;
    }

    // Entries in use, kept here and not in Shares, which is why Room takes the size as an
    // argument. Slots from size_ on hold no live data.
    uint32_t size_ = 0;
    Shares<Entry> shares_;
};

// Use-counted keys: how many begins each key has had since the TA started.
class KeymasterEnforcement::AccessCountTable {
  public:
    // There is no timeout here, and no method removes an entry, so a counted key holds its slot
    // for as long as the table exists.
    struct Entry {
        km_id_t keyid;
        uint64_t access_count;
        uint32_t caller;
    };

    // Works like AccessTimeTable::Create: null when either the table or its array cannot be
    // allocated.
    static AccessCountTable* Create(uint32_t capacity) {
        std::unique_ptr<AccessCountTable> table(new (std::nothrow) AccessCountTable(capacity));
        if (!table || !table->shares_.Start(capacity)) return nullptr;
        return table.release();
    }

    const Entry* Find(km_id_t keyid) const {
        for (uint32_t i = 0; i < size_; ++i) {
            if (shares_.entries[i].keyid == keyid) return &shares_.entries[i];
        }
        return nullptr;
    }

    // The caller matters only when the key is new: a later begin by another caller raises the same
    // count and takes nothing from that caller's share. False means the use was not recorded, and
    // the begin must then be refused.
    bool Increment(km_id_t keyid, uint32_t caller) {
        for (uint32_t i = 0; i < size_; ++i) {
            if (shares_.entries[i].keyid == keyid) {
                if (shares_.entries[i].access_count != UINT64_MAX) ++shares_.entries[i].access_count;
                return true;
            }
        }
        if (!shares_.Room(size_, caller)) return false;
        shares_.entries[size_++] = Entry{keyid, 1, caller};
        return true;
    }

  private:
    explicit AccessCountTable(uint32_t capacity) : shares_(capacity) {}

    uint32_t size_ = 0;
    Shares<Entry> shares_;
};

// A failed Create is not reported here. It leaves a null pointer, which each method that uses the
// table tests first.
KeymasterEnforcement::KeymasterEnforcement(uint32_t max_access_time_map_size,
                                           uint32_t max_access_count_map_size)
    : access_time_map_(AccessTimeTable::Create(max_access_time_map_size)),
      access_count_map_(AccessCountTable::Create(max_access_count_map_size)) {}

// Either pointer may be null, which delete accepts.
KeymasterEnforcement::~KeymasterEnforcement() {
    delete access_time_map_;
    delete access_count_map_;
}

// Only the begin path uses purpose beyond the public-key test, and only it uses keyid; the later
// steps rely on the handle and the token. A public-key operation returns before the tables are
// reached, so its uses are neither limited nor counted.
keymaster_error_t KeymasterEnforcement::AuthorizeOperation(
    keymaster_purpose_t purpose, km_id_t keyid, const AuthorizationSet& auth_set,
    const AuthorizationSet& operation_params, keymaster_operation_handle_t op_handle,
    bool is_begin_operation) {
    // Anyone holding the public key can do these; there is nothing to guard.
    if (IsPublicKeyOperation(auth_set, purpose)) return KM_ERROR_OK;

    if (is_begin_operation) return AuthorizeBegin(purpose, keyid, auth_set, operation_params);
    return AuthorizeUpdateOrFinish(auth_set, operation_params, op_handle);
}

// What the walk over a key's tags at begin found: whether a token must
// match and did, whether the key lets the caller pick the nonce, and which
// use tables the begin must update once every check has passed.
struct KeymasterEnforcement::BeginFindings {
    // Set only for keys that have both a secure id and a timeout. A key with a secure id alone
    // passes begin, and its token is demanded at update and finish.
    bool authentication_required = false;
    bool auth_token_matched = false;
    bool caller_nonce_authorized = false;
    bool update_access_time = false;
    // In seconds. When the tag occurs more than once, each occurrence is checked but the last
    // value is the one stored.
    uint32_t min_ops_timeout = 0;
    bool update_access_count = false;
};

namespace {

// Indices of the last occurrence of the tags that shape the auth-token
// check; -1 for an absent tag. The last occurrence of each tag counts.
struct AuthTagIndices {
    // Signed, because -1 marks absence while 0 is a valid position.
    int auth_timeout = -1;
    int auth_type = -1;
    int no_auth_required = -1;
};

// Runs ahead of the main walk because these tags may stand after the secure id whose check depends
// on them.
AuthTagIndices FindAuthTags(const AuthorizationSet& auth_set) {
    AuthTagIndices found;
    for (size_t pos = 0; pos < auth_set.size(); ++pos) {
        switch (auth_set[static_cast<int>(pos)].tag) {
        case KM_TAG_AUTH_TIMEOUT:
            found.auth_timeout = static_cast<int>(pos);
            break;
        case KM_TAG_USER_AUTH_TYPE:
            found.auth_type = static_cast<int>(pos);
            break;
        case KM_TAG_NO_AUTH_REQUIRED:
            found.no_auth_required = static_cast<int>(pos);
            break;
        default:
            break;
        }
    }
    return found;
}

}  // namespace

keymaster_error_t KeymasterEnforcement::AuthorizeBegin(keymaster_purpose_t purpose,
                                                       km_id_t keyid,
                                                       const AuthorizationSet& auth_set,
                                                       const AuthorizationSet& operation_params) {
    // The cast turns a negative value into a large one, so a single comparison rejects both ends
    // of the range.
    if (static_cast<uint32_t>(purpose) > KM_PURPOSE_VERIFY) return KM_ERROR_UNSUPPORTED_PURPOSE;
    if (!auth_set.Contains(KM_TAG_PURPOSE, purpose)) return KM_ERROR_INCOMPATIBLE_PURPOSE;

    BeginFindings findings;
    // This step and the verdict are const and write only to the local findings, so a refusal from
    // either leaves the tables as they were.
    keymaster_error_t error =
        CheckKeyTagsAtBegin(purpose, keyid, auth_set, operation_params, &findings);
    if (error != KM_ERROR_OK) return error;
    error = CheckBeginVerdict(purpose, operation_params, findings);
    if (error != KM_ERROR_OK) return error;
    // Every check has passed: only now record this use.
    caller_ = CallerKey();
    // The table updates read caller_ rather than taking a parameter, so it has to be set before
    // this call.
    return RecordUse(keyid, findings);
}

// Returns at the first failing tag, so when a key breaks several rules the order of its
// authorizations decides which error is reported. Token and nonce results are only noted here, as
// they depend on the set as a whole.
keymaster_error_t KeymasterEnforcement::CheckKeyTagsAtBegin(
    keymaster_purpose_t purpose, km_id_t keyid, const AuthorizationSet& auth_set,
    const AuthorizationSet& operation_params, BeginFindings* findings) const {
    const AuthTagIndices auth_tags = FindAuthTags(auth_set);
    for (size_t pos = 0; pos < auth_set.size(); ++pos) {
        const keymaster_key_param_t param = auth_set[static_cast<int>(pos)];
        switch (param.tag) {
        // Tags that never belong in a key's own authorizations.
        case KM_TAG_INVALID:
        case KM_TAG_BOOTLOADER_ONLY:
        case KM_TAG_APPLICATION_DATA:
        case KM_TAG_ROOT_OF_TRUST:
        case KM_TAG_AUTH_TOKEN:
            return KM_ERROR_INVALID_KEY_BLOB;

        case KM_TAG_ACTIVE_DATETIME:
            if (!ActivationDateValid(param.date_time)) return KM_ERROR_KEY_NOT_YET_VALID;
            break;

        case KM_TAG_ORIGINATION_EXPIRE_DATETIME:
            // After this date the key makes no new ciphertext or signatures, but can still decrypt
            // and verify existing data until its usage date passes.
            if ((purpose == KM_PURPOSE_ENCRYPT || purpose == KM_PURPOSE_SIGN) &&
                ExpirationDatePassed(param.date_time)) {
                return KM_ERROR_KEY_EXPIRED;
            }
            break;

        case KM_TAG_USAGE_EXPIRE_DATETIME:
            // Verify gets this far only for keys that are not RSA or EC, such as HMAC keys, since
            // public-key verification has already been let through.
            if ((purpose == KM_PURPOSE_DECRYPT || purpose == KM_PURPOSE_VERIFY) &&
                ExpirationDatePassed(param.date_time)) {
                return KM_ERROR_KEY_EXPIRED;
            }
            break;

        case KM_TAG_MIN_SECONDS_BETWEEN_OPS:
            // Noted before the check; on a refusal the findings are simply discarded.
            findings->update_access_time = true;
            findings->min_ops_timeout = param.integer;
            if (!MinTimeBetweenOpsPassed(param.integer, keyid)) {
                return KM_ERROR_KEY_RATE_LIMIT_EXCEEDED;
            }
            break;

        case KM_TAG_MAX_USES_PER_BOOT:
            findings->update_access_count = true;
            // Compares the uses so far, without this one. With a limit of 3, counts 0, 1 and 2
            // pass and a count of 3 is refused.
            if (!MaxUsesPerBootNotExceeded(keyid, param.integer)) {
                return KM_ERROR_KEY_MAX_OPS_EXCEEDED;
            }
            break;

        case KM_TAG_CALLER_NONCE:
            findings->caller_nonce_authorized = true;
            break;

        case KM_TAG_USER_SECURE_ID:
            if (auth_tags.no_auth_required != -1) {
                // A key cannot both need and not need authentication.
                return KM_ERROR_INVALID_KEY_BLOB;
            }
            // Keys without a timeout are checked on every update and finish
            // instead.
            if (auth_tags.auth_timeout != -1) {
                findings->authentication_required = true;
                // A key may list several secure ids and one match is enough. Once matched, the
                // remaining ids skip the token check, while a mismatch on one id does not end the
                // walk.
                if (!findings->auth_token_matched &&
                    AuthTokenMatches(auth_set, operation_params, param.long_integer,
                                     auth_tags.auth_type, auth_tags.auth_timeout,
                                     0 /* op_handle */, true /* is_begin_operation */)) {
                    findings->auth_token_matched = true;
                }
            }
            break;

        default:
            break;
        }
    }
    return KM_ERROR_OK;
}

// Runs after the walk because a matching secure id or the caller-nonce tag may be the last entry
// in the set.
keymaster_error_t KeymasterEnforcement::CheckBeginVerdict(
    keymaster_purpose_t purpose, const AuthorizationSet& operation_params,
    const BeginFindings& findings) const {
    if (findings.authentication_required && !findings.auth_token_matched) {
        LOG_E("Auth required but no matching auth token found");
        return KM_ERROR_KEY_USER_NOT_AUTHENTICATED;
    }
    // Applies only where a nonce would shape new output. For decryption the caller has to supply
    // the nonce used at encryption, so it is not refused here.
    if (!findings.caller_nonce_authorized &&
        (purpose == KM_PURPOSE_ENCRYPT || purpose == KM_PURPOSE_SIGN) &&
        operation_params.contains(KM_TAG_NONCE)) {
        return KM_ERROR_CALLER_NONCE_PROHIBITED;
    }
    return KM_ERROR_OK;
}

// The only place where a begin changes the tables. Keys with neither a rate limit nor a use limit
// pass through untouched.
keymaster_error_t KeymasterEnforcement::RecordUse(km_id_t keyid, const BeginFindings& findings) {
    if (findings.update_access_time) {
        if (access_time_map_ == nullptr) {
            LOG_S("Rate-limited keys table not allocated.  Rate-limited keys disabled");
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        }
        // With no room the begin is refused, because a use that is not recorded could not be held
        // against the next one. Room comes back as other entries expire.
        if (!UpdateKeyAccessTime(keyid, GetCurrentTime(), findings.min_ops_timeout)) {
            LOG_E("Rate-limited keys table full.  Entries will time out.");
            return KM_ERROR_TOO_MANY_OPERATIONS;
        }
    }
    if (findings.update_access_count) {
        if (access_count_map_ == nullptr) {
            LOG_S("Usage-count limited keys tabel not allocated.  Count-limited keys disabled");
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        }
        // Here a refusal lasts, since count entries are not removed. Keys already in the table go
        // on working.
        if (!IncrementKeyAccessCount(keyid)) {
            LOG_E("Usage count-limited keys table full, until reboot.");
            return KM_ERROR_TOO_MANY_OPERATIONS;
        }
    }
    return KM_ERROR_OK;
}

// The first loop settles whether a token is needed at this step, the second looks for a secure id
// that the token satisfies. Nothing from begin is carried over: the key's tags are read afresh
// each time.
keymaster_error_t KeymasterEnforcement::AuthorizeUpdateOrFinish(
    const AuthorizationSet& auth_set, const AuthorizationSet& operation_params,
    keymaster_operation_handle_t op_handle) const {
    int auth_type_index = -1;
    for (size_t pos = 0; pos < auth_set.size(); ++pos) {
        switch (auth_set[static_cast<int>(pos)].tag) {
        case KM_TAG_AUTH_TIMEOUT:
        case KM_TAG_NO_AUTH_REQUIRED:
            // Timed keys were checked at begin; the rest need nothing.
            return KM_ERROR_OK;
        case KM_TAG_USER_AUTH_TYPE:
            auth_type_index = static_cast<int>(pos);
            break;
        default:
            break;
        }
    }

    // An auth type by itself already demands authentication. A key with that tag but no secure id
    // has nothing to match and is refused below.
    bool authentication_required = auth_type_index != -1;
    for (size_t pos = 0; pos < auth_set.size(); ++pos) {
        const keymaster_key_param_t param = auth_set[static_cast<int>(pos)];
        if (param.tag != KM_TAG_USER_SECURE_ID) continue;
        authentication_required = true;
        if (AuthTokenMatches(auth_set, operation_params, param.long_integer, auth_type_index,
                             -1 /* auth_timeout_index */, op_handle,
                             false /* is_begin_operation */)) {
            return KM_ERROR_OK;
        }
    }

    // Reached when no secure id matched. A key with neither a secure id nor an auth type needs no
    // token and passes.
    return authentication_required ? KM_ERROR_KEY_USER_NOT_AUTHENTICATED : KM_ERROR_OK;
}

// The tests run from form to content: presence, length, version and signature come before the ids,
// type and age are compared. Each failure returns false and logs its own reason, as the callers
// report a single error for them all.
bool KeymasterEnforcement::AuthTokenMatches(const AuthorizationSet& auth_set,
                                            const AuthorizationSet& operation_params,
                                            uint64_t user_secure_id, int auth_type_index,
                                            int auth_timeout_index,
                                            keymaster_operation_handle_t op_handle,
                                            bool is_begin_operation) const {
    keymaster_blob_t token_blob{};
    if (!operation_params.GetTagValueBlob(KM_TAG_AUTH_TOKEN, &token_blob)) {
        LOG_E("Authentication required, but auth token not provided");
        return false;
    }

    // The length must be exact, because the copy below reads kSize bytes from the blob whatever
    // its length.
    if (token_blob.data_length != AuthToken::kSize) {
        LOG_E("Bug: Auth token is the wrong size (%d expected, %d found)",
              static_cast<int>(AuthToken::kSize), static_cast<int>(token_blob.data_length));
        return false;
    }

    AuthToken token;
    memcpy(token.bytes, token_blob.data, AuthToken::kSize);
    if (token.version() != AuthToken::kVersion) {
        LOG_E("Bug: Auth token is the version %d (or is not an auth token). Expected %d",
              token.version(), AuthToken::kVersion);
        return false;
    }

    // Checked before the challenge, ids, type or timestamp are used, since those fields mean
    // nothing unless the HMAC holds.
    if (!ValidateTokenSignature(token)) {
        LOG_E("Auth token signature invalid");
        return false;
    }

    // Tokens for keys without a timeout are bound to one operation.
    if (auth_timeout_index == -1 && op_handle != 0 && token.challenge() != op_handle) {
        LOG_E("Auth token has the challenge %llu, need %llu",
              static_cast<unsigned long long>(token.challenge()),
              static_cast<unsigned long long>(op_handle));
        return false;
    }

    // The key may be bound to either id, so one match suffices: a token with user id 5 and
    // authenticator id 9 satisfies a key whose secure id is 5 or 9.
    if (user_secure_id != token.user_id() && user_secure_id != token.authenticator_id()) {
        LOG_I("Auth token SIDs %llu and %llu do not match key SID %llu",
              static_cast<unsigned long long>(token.user_id()),
              static_cast<unsigned long long>(token.authenticator_id()),
              static_cast<unsigned long long>(user_secure_id));
        return false;
    }

    // Besides refusing the key, this keeps -1 from being used as an index into auth_set just
    // below.
    if (auth_type_index < 0) {
        LOG_E("Auth required but no auth type found");
        return false;
    }

    // Both values are bit masks and one shared bit is enough: a key mask of 3 accepts a token type
    // of 2 (3 & 2 = 2), while a key mask of 1 refuses it (1 & 2 = 0).
    const uint32_t key_auth_type_mask = auth_set[auth_type_index].enumerated;
    const uint32_t token_auth_type = token.authenticator_type();
    if ((key_auth_type_mask & token_auth_type) == 0) {
        LOG_E("Key requires match of auth type mask 0%uo, but token contained 0%uo",
              key_auth_type_mask, token_auth_type);
        return false;
    }

    // Age is judged only at begin, so an operation that started in time is not cut off when its
    // token grows old.
    if (auth_timeout_index != -1 && is_begin_operation &&
        AuthTokenTimedOut(token, auth_set[auth_timeout_index].integer)) {
        LOG_E("Auth token has timed out");
        return false;
    }

    return true;
}

// The same blob bytes give the same id, which is how the tables recognise a key across operations.
// On failure keyid is left unwritten, so the result must be checked before it is used.
bool KeymasterEnforcement::CreateKeyId(const keymaster_key_blob_t& key_blob, km_id_t* keyid) {
    // The owner frees the context on each return path below.
    EVP_MD_CTX_Ptr ctx(EVP_MD_CTX_new());
    if (!ctx) return false;

    uint8_t hash[EVP_MAX_MD_SIZE];
    unsigned int hash_len = 0;
    if (EVP_DigestInit_ex(ctx.get(), Prefetched(EVP_sha256()), nullptr) != 1) return false;
    if (EVP_DigestUpdate(ctx.get(), key_blob.key_material, key_blob.key_material_size) != 1) {
        return false;
    }
    if (EVP_DigestFinal_ex(ctx.get(), hash, &hash_len) != 1) return false;
    // SHA-256 yields 32 bytes; the test keeps the copy below within the bytes that were actually
    // written.
    if (hash_len < sizeof(km_id_t)) return false;

    memcpy(keyid, hash, sizeof(km_id_t));
    return true;
}

// Example with a spacing of 10 and a last use at 100: at 105 the begin is refused, at 110 it
// passes. A key without an entry passes too, so dropping an expired entry lifts no wait that is
// still running. Without a table the answer is false, which refuses the key.
bool KeymasterEnforcement::MinTimeBetweenOpsPassed(uint32_t min_time_between,
                                                   km_id_t keyid) const {
    if (access_time_map_ == nullptr) return false;
    const AccessTimeTable::Entry* entry = access_time_map_->Find(keyid);
    if (entry == nullptr) return true;
    return SecondsSince(GetCurrentTime(), entry->access_time) >= min_time_between;
}

// Without a table the use count is unknown, so the answer is false and the key is refused.
bool KeymasterEnforcement::MaxUsesPerBootNotExceeded(km_id_t keyid, uint32_t max_uses) const {
    if (access_count_map_ == nullptr) return false;
    const AccessCountTable::Entry* entry = access_count_map_->Find(keyid);
    // A key not yet in the table has been used 0 times.
    const uint32_t uses = entry == nullptr ? 0 : static_cast<uint32_t>(entry->access_count);
    return uses < max_uses;
}

// RecordUse has already tested for a null table; the test here covers subclasses, which can call
// this method directly. The entry is charged to caller_, as set by the latest begin that passed
// its checks.
bool KeymasterEnforcement::UpdateKeyAccessTime(km_id_t keyid, uint32_t current_time,
                                               uint32_t timeout) {
    if (access_time_map_ == nullptr) return false;
    return access_time_map_->Update(keyid, current_time, timeout, caller_);
}

// Adds the key with a count of 1 on its first use. Call it once per authorized begin, as each call
// counts as one use.
bool KeymasterEnforcement::IncrementKeyAccessCount(km_id_t keyid) {
    if (access_count_map_ == nullptr) return false;
    return access_count_map_->Increment(keyid, caller_);
}

}  // namespace keymaster
