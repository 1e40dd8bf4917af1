// GatekeeperSim: a stand-in for the Gatekeeper TA. It fetches the auth-token
// key with command 0 under the Gatekeeper caller identity, signs one token
// and wipes the key again; the key never leaves this object.
//
// Token (69 bytes): u8 version 0; u64 LE challenge (the operation handle, 0
// for keys with an auth timeout); u64 LE user id; u64 LE authenticator id
// (0); u32 BE authenticator type; u64 BE timestamp (platform clock, ms);
// HMAC-SHA256 of bytes 0-36 under the auth-token key.
#ifndef DAEMON_GATEKEEPER_H_
#define DAEMON_GATEKEEPER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "protocol.h"
#include "transport.h"

namespace kmctl {

class GatekeeperSim {
  public:
    // The transport must deliver frames with the Gatekeeper caller to the TA
    // (a local transport, or the daemon's own runtime).
    explicit GatekeeperSim(okm::Transport* transport) : transport_(transport) {}

    // False with *error when the TA does not hand over the key.
    bool Mint(uint64_t challenge, uint64_t user_secure_id, uint32_t auth_type,
              gfhost::SecretBytes* token, std::string* error);

  private:
    okm::Transport* transport_;
};

}  // namespace kmctl

#endif  // DAEMON_GATEKEEPER_H_
