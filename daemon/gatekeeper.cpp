// The simulated Gatekeeper's token minting.
#include "gatekeeper.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "io_util.h"

namespace kmctl {
namespace {

using gfhost::PutU64;

void PutBe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

}  // namespace

bool GatekeeperSim::Mint(uint64_t challenge, uint64_t user_secure_id, uint32_t auth_type,
                         gfhost::SecretBytes* token, std::string* error) {
    // Fetched for every token: a restarted TA has a new key.
    gfhost::InvokeResult key =
        transport_->Invoke(0, gfhost::Caller::kGatekeeper, {}, 0);
    if (key.result != 0 || key.response.empty()) {
        *error = "the TA refused the auth-token key (result " + std::to_string(key.result) + ")";
        return false;
    }
    gfhost::SecretBytes t(okm::kAuthTokenSize, 0);
    t[0] = 0;
    PutU64(&t[1], challenge);
    PutU64(&t[9], user_secure_id);
    PutU64(&t[17], 0);
    PutBe(&t[25], auth_type, 4);
    PutBe(&t[29], gfhost::ClockMs(), 8);
    unsigned int mac_len = 0;
    const bool ok = HMAC(EVP_sha256(), key.response.data(), static_cast<int>(key.response.size()),
                         t.data(), 37, &t[37], &mac_len) != nullptr &&
                    mac_len == 32;
    if (!ok) {
        *error = "HMAC-SHA256 of the token failed";
        return false;
    }
    *token = std::move(t);
    return true;
}

}  // namespace kmctl
