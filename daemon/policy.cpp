// The daemon's peer check and the frames it answers by policy.
#include "policy.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <keymaster/android_keymaster_messages.h>

#include "ta_runtime.h"
#include "protocol.h"

namespace kmctl {
namespace serve {

bool PeerAllowed(int fd, const DaemonOptions& options, uint64_t id) {
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer)) {
        fprintf(stderr, "kmctl serve: client %llu: refused: its credentials cannot be read: %s\n",
                static_cast<unsigned long long>(id), strerror(errno));
        return false;
    }
    auto listed = [](const std::vector<uint32_t>& list, uint32_t v) {
        return std::find(list.begin(), list.end(), v) != list.end();
    };
    if (peer.uid == geteuid() || peer.uid == 0 || listed(options.allow_uids, peer.uid) ||
        listed(options.allow_gids, peer.gid)) {
        return true;
    }
    if (!options.allow_gids.empty()) {
        // Supplementary groups count too (Linux 4.13 and later).
        gid_t groups[256];
        socklen_t size = sizeof(groups);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) == 0) {
            for (size_t i = 0; i < size / sizeof(gid_t); ++i) {
                if (listed(options.allow_gids, groups[i])) return true;
            }
        }
    }
    fprintf(stderr,
            "kmctl serve: client %llu: refused pid %d uid %u gid %u: this daemon serves uid %u "
            "and root; to serve it, start the daemon with --allow-uid %u or --allow-gid %u\n",
            static_cast<unsigned long long>(id), static_cast<int>(peer.pid), peer.uid, peer.gid,
            static_cast<unsigned>(geteuid()), peer.uid, peer.gid);
    return false;
}

bool PeerIsAdmin(int fd, const DaemonOptions& options, uint32_t* uid) {
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer)) {
        return false;
    }
    *uid = peer.uid;
    return peer.uid == geteuid() || peer.uid == 0 ||
           std::find(options.allow_admin_uids.begin(), options.allow_admin_uids.end(), peer.uid) !=
               options.allow_admin_uids.end();
}

bool NeedsAdmin(const FrameHeader& h) {
    return h.command == keymaster::DELETE_ALL_KEYS || IsHostControl(h.command) ||
           h.caller != static_cast<uint32_t>(gfhost::Caller::kNormalWorld);
}

bool RefusedByPolicy(const FrameHeader& h, const DaemonOptions& options) {
    const bool other_caller = h.caller != static_cast<uint32_t>(gfhost::Caller::kNormalWorld);
    return h.caller > static_cast<uint32_t>(gfhost::Caller::kOtherTa) ||
           ((other_caller || IsHostControl(h.command)) && !options.test_controls) ||
           (h.command == okm::kCmdMintAuthToken &&
            (!options.simulate_gatekeeper || h.size != okm::kMintRequestSize));
}

bool RsaGenerationTooLarge(const uint8_t* body, uint32_t size, uint32_t max_rsa_bits) {
    keymaster::GenerateKeyRequest request;
    const uint8_t* p = body;
    if (!request.Deserialize(&p, p + size) ||
        !request.key_description.Contains(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA)) {
        return false;  // the TA gives its own answer
    }
    for (size_t i = 0; i < request.key_description.size(); ++i) {
        const keymaster_key_param_t& param = request.key_description[i];
        if (param.tag == KM_TAG_KEY_SIZE && param.integer > max_rsa_bits) return true;
    }
    return false;
}

}  // namespace serve
}  // namespace kmctl
