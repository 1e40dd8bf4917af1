// Who the daemon serves and which frames it answers itself: the peer check
// at accept, the frames refused by policy, and the limits on what one client
// may ask of the shared TA.
#ifndef DAEMON_POLICY_H_
#define DAEMON_POLICY_H_

#include <stdint.h>

#include "daemon.h"
#include "frame_reader.h"
#include "ta_runtime.h"

namespace kmctl {
namespace serve {

using gfhost::IsHostControl;

// Whether the peer of a new connection may be served: its uid is this
// daemon's own or root, or is in allow_uids, or its gid or one of its
// groups is in allow_gids. False with a log line naming it (and what would
// let it in) when not.
bool PeerAllowed(int fd, const DaemonOptions& options, uint64_t id);

// Whether the peer of `fd` may change the device (NeedsAdmin): this
// daemon's own uid, root, or one in allow_admin_uids. *uid gets the peer's
// uid (for messages).
bool PeerIsAdmin(int fd, const DaemonOptions& options, uint32_t* uid);

// Frames that change the device for every client: delete-all, the host
// controls, and callers other than the normal world.
bool NeedsAdmin(const FrameHeader& h);

// A frame answered kResultRefused without reaching the TA: an unknown
// caller; another caller than the normal world, or a host control, without
// test controls; a mint without the simulated Gatekeeper or of the wrong
// size.
bool RefusedByPolicy(const FrameHeader& h, const DaemonOptions& options);

// True when `body` is a generate request for an RSA key above max_rsa_bits.
// A request that does not parse is left to the TA (its lines are logged for
// the calling thread's connection).
bool RsaGenerationTooLarge(const uint8_t* body, uint32_t size, uint32_t max_rsa_bits);

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_POLICY_H_
