// Who the daemon serves and which frames it answers itself: the peer check
// at accept, the frames refused by policy, and the limits on what one client
// may ask of the shared TA.
#ifndef DAEMON_POLICY_H_
#define DAEMON_POLICY_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "daemon.h"
#include "frame_reader.h"
#include "ta_runtime.h"

namespace kmctl {
namespace serve {

using gfhost::IsHostControl;

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// The peer of a connected socket (SO_PEERCRED); false when they cannot be
// read.
bool ReadPeerCredentials(int fd, PeerCredentials* peer);

// Why the peer of a new connection may not be served, empty when it may:
// served are this daemon's own uid and root, the uids in allow_uids, and
// peers whose gid or one of whose groups is in allow_gids. The text names
// the peer and the option that would let it in.
std::string PeerRefusal(int fd, const PeerCredentials& peer, const DaemonOptions& options);

// Whether the peer may change the device (NeedsAdmin): this daemon's own
// uid, root, or one in allow_admin_uids.
bool PeerIsAdmin(const PeerCredentials& peer, const DaemonOptions& options);

// Frames that change the device for every client: delete-all, the host
// controls, and callers other than the normal world.
bool NeedsAdmin(const FrameHeader& h);

// Why a frame is answered kResultRefused without reaching the TA, empty
// when it is not: an unknown caller; another caller than the normal world,
// or a host control, without test controls; a mint without the simulated
// Gatekeeper or of the wrong size.
std::string FrameRefusal(const FrameHeader& h, const DaemonOptions& options);

// True when `body` is a generate request for an RSA key above max_rsa_bits.
// A request that does not parse is left to the TA (its lines are logged for
// the calling thread's connection).
bool RsaGenerationTooLarge(const uint8_t* body, uint32_t size, uint32_t max_rsa_bits);

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_POLICY_H_
