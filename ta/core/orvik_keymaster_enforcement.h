// DeviceEnforcement: the device's enforcement policy. It supplies the clock
// (the platform's millisecond timestamp), leaves activation and expiration
// dates unenforced, judges token age and verifies token HMACs with the
// auth-token key of the device keys.
//
// Constructor (the context embeds one instance, 32 and 32 entries):
//   DeviceEnforcement(max_access_time_map_size, max_access_count_map_size,
//                     DeviceKeys* keys)
// The keys are not owned and must outlive this object; they are only used
// to fetch the auth-token key through DeviceKeys::GetAuthTokenKey.
//
// Clock failure policy: a failed platform clock read makes GetCurrentTime 0
// and makes every token count as timed out (a token from the future, on a
// working clock, never times out).
#ifndef TA_ORVIK_KEYMASTER_ENFORCEMENT_H_
#define TA_ORVIK_KEYMASTER_ENFORCEMENT_H_

#include <stdint.h>

#include "keymaster_enforcement.h"

namespace keymaster {

class DeviceKeys;

// Whether a token's MAC equals the one computed over it; constant time in the
// bytes of both. computed_length is public: only 32 bytes can match, and
// computed must hold at least 32 bytes.
bool TokenMacMatches(const uint8_t* computed, size_t computed_length, const uint8_t* token_mac);

class DeviceEnforcement : public KeymasterEnforcement {
  public:
    DeviceEnforcement(uint32_t max_access_time_map_size, uint32_t max_access_count_map_size,
                      DeviceKeys* keys)
        : KeymasterEnforcement(max_access_time_map_size, max_access_count_map_size),
          keys_(keys) {}
    ~DeviceEnforcement() override = default;

    bool ActivationDateValid(uint64_t activation_date) const override;
    bool ExpirationDatePassed(uint64_t expiration_date) const override;
    bool AuthTokenTimedOut(const AuthToken& token, uint32_t timeout_seconds) const override;
    uint32_t GetCurrentTime() const override;
    bool ValidateTokenSignature(const AuthToken& token) const override;
    // A hash of the platform's caller identifier; 0 when it cannot be read.
    uint32_t CallerKey() const override;

  private:
    // Milliseconds since boot into *ms; on a failed read logs, sets 0 and
    // returns false.
    static bool ReadUptimeMs(uint64_t* ms);

    DeviceKeys* keys_;  // not owned
};

}  // namespace keymaster

#endif  // TA_ORVIK_KEYMASTER_ENFORCEMENT_H_
