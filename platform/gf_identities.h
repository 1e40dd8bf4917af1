// Identifiers of the trusted applications this TA deals with, as 36-character
// UUID text. They are not secrets; the platform reports a caller's identifier
// in this form (gf_caller_info_t.caller_id).
#ifndef PLATFORM_GF_IDENTITIES_H_
#define PLATFORM_GF_IDENTITIES_H_

// The Gatekeeper TA: the only caller that may fetch the auth-token key.
#define GF_GATEKEEPER_TA_UUID "4f52564b-4741-5445-4b45-455045525441"
// This keymaster TA.
#define GF_KEYMASTER_TA_UUID "4f52564b-4b45-594d-4153-544552544131"

#endif  // PLATFORM_GF_IDENTITIES_H_
