// KeymasterEnforcement: the authorization rules checked at every begin,
// update and finish of an operation, and the two in-memory tables behind
// rate limits (access times) and per-boot use limits (access counts).
//
// Contract:
//  - AuthorizeOperation returns exactly one keymaster error per refusal and
//    changes nothing on refusal, except that a begin which passes every check
//    records its access time and use count before the operation starts; those
//    records stay even if the operation later fails.
//  - RSA and EC encrypt and verify are public-key operations and pass without
//    any check.
//  - The clock, date policy and auth-token checks come from a subclass.
//
// Invariants of the tables: each holds at most its capacity of entries for
// each caller (CallerKey(): the caller whose begin added the entry), for at
// most kTableCallers callers, in insertion order, with at most one entry per
// key id whoever added it (a key's uses count once, by every caller). So one
// caller's keys never fill another's share. Access-time entries leave only
// when a later UpdateKeyAccessTime walk finds them expired; count entries
// never leave.
#ifndef TA_KEYMASTER_ENFORCEMENT_H_
#define TA_KEYMASTER_ENFORCEMENT_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/authorization_set.h>
#include <keymaster/keymaster_defs.h>
#include <keymaster/operation.h>

namespace keymaster {

// The 69-byte user-authentication token carried as KM_TAG_AUTH_TOKEN.
// Layout: version (1), challenge (8, LE), user id (8, LE), authenticator id
// (8, LE), authenticator type (4, BE), timestamp in ms (8, BE), HMAC-SHA256 of
// the first 37 bytes (32). The accessors decode each field's byte order.
struct AuthToken {
    static constexpr size_t kSize = 69;
    static constexpr size_t kSignedSize = 37;  // bytes covered by the HMAC
    static constexpr size_t kHmacOffset = 37;
    static constexpr size_t kHmacSize = 32;
    static constexpr uint8_t kVersion = 0;

    uint8_t bytes[kSize];

    uint8_t version() const { return bytes[0]; }
    uint64_t challenge() const { return ReadLe64(1); }
    uint64_t user_id() const { return ReadLe64(9); }
    uint64_t authenticator_id() const { return ReadLe64(17); }
    uint32_t authenticator_type() const;  // big-endian on the wire
    uint64_t timestamp() const;           // big-endian on the wire
    const uint8_t* hmac() const { return bytes + kHmacOffset; }

  private:
    uint64_t ReadLe64(size_t offset) const;
};

class KeymasterEnforcement {
  public:
    // Callers with a share of each table.
    static constexpr uint32_t kTableCallers = 8;

    // Creates both tables with the given capacities (the device uses 32 and
    // 32). A table whose allocation fails stays absent; the rules then refuse
    // keys that need it.
    KeymasterEnforcement(uint32_t max_access_time_map_size, uint32_t max_access_count_map_size);
    virtual ~KeymasterEnforcement();
    KeymasterEnforcement(const KeymasterEnforcement&) = delete;
    KeymasterEnforcement& operator=(const KeymasterEnforcement&) = delete;

    // Checks one step of an operation. Begin passes handle 0 and is_begin
    // true; update and finish pass the operation's handle and false.
    keymaster_error_t AuthorizeOperation(keymaster_purpose_t purpose, km_id_t keyid,
                                         const AuthorizationSet& auth_set,
                                         const AuthorizationSet& operation_params,
                                         keymaster_operation_handle_t op_handle,
                                         bool is_begin_operation);

    // The key id of a blob: the first 8 bytes (memory order) of SHA-256 over
    // its bytes. False when the digest fails.
    static bool CreateKeyId(const keymaster_key_blob_t& key_blob, km_id_t* keyid);

    // Device policy, implemented by the subclass.
    virtual bool ActivationDateValid(uint64_t activation_date) const = 0;
    virtual bool ExpirationDatePassed(uint64_t expiration_date) const = 0;
    virtual bool AuthTokenTimedOut(const AuthToken& token, uint32_t timeout_seconds) const = 0;
    virtual uint32_t GetCurrentTime() const = 0;  // seconds since boot
    virtual bool ValidateTokenSignature(const AuthToken& token) const = 0;
    // Who the current command's caller is, as a number the tables keep for
    // each entry; callers the platform does not tell apart share one.
    virtual uint32_t CallerKey() const { return 0; }

  protected:
    // Begin: the purpose, then every tag of the key in order (the first
    // failing check decides), then the token and caller-nonce verdict, and
    // only then the use is recorded in the rate-limit and use-count tables.
    keymaster_error_t AuthorizeBegin(keymaster_purpose_t purpose, km_id_t keyid,
                                     const AuthorizationSet& auth_set,
                                     const AuthorizationSet& operation_params);
    keymaster_error_t AuthorizeUpdateOrFinish(const AuthorizationSet& auth_set,
                                              const AuthorizationSet& operation_params,
                                              keymaster_operation_handle_t op_handle) const;

    // True when operation_params carry a valid token for secure_user_id.
    // An index of -1 means absent; a present index points into auth_set at an
    // element with that tag.
    bool AuthTokenMatches(const AuthorizationSet& auth_set,
                          const AuthorizationSet& operation_params, uint64_t user_secure_id,
                          int auth_type_index, int auth_timeout_index,
                          keymaster_operation_handle_t op_handle, bool is_begin_operation) const;

    bool MinTimeBetweenOpsPassed(uint32_t min_time_between, km_id_t keyid) const;
    bool MaxUsesPerBootNotExceeded(km_id_t keyid, uint32_t max_uses) const;
    bool UpdateKeyAccessTime(km_id_t keyid, uint32_t current_time, uint32_t timeout);
    bool IncrementKeyAccessCount(km_id_t keyid);

  private:
    class AccessTimeTable;
    class AccessCountTable;
    struct BeginFindings;

    // The steps of AuthorizeBegin.
    keymaster_error_t CheckKeyTagsAtBegin(keymaster_purpose_t purpose, km_id_t keyid,
                                          const AuthorizationSet& auth_set,
                                          const AuthorizationSet& operation_params,
                                          BeginFindings* findings) const;
    keymaster_error_t CheckBeginVerdict(keymaster_purpose_t purpose,
                                        const AuthorizationSet& operation_params,
                                        const BeginFindings& findings) const;
    keymaster_error_t RecordUse(km_id_t keyid, const BeginFindings& findings);

    uint32_t caller_ = 0;                 // CallerKey() of the begin under way
    AccessTimeTable* access_time_map_;    // owned; null when allocation failed
    AccessCountTable* access_count_map_;  // owned; null when allocation failed
};

}  // namespace keymaster

#endif  // TA_KEYMASTER_ENFORCEMENT_H_
