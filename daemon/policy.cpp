// The daemon's peer check and the frames it answers by policy.
#include "policy.h"

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <keymaster/android_keymaster_messages.h>

#include "ta_runtime.h"
#include "protocol.h"

namespace kmctl {
namespace serve {

// Decides who may connect and which frames are refused by policy. The credentials read here are
// what PeerRefusal and PeerIsAdmin judge; NeedsAdmin and FrameRefusal need just the frame's
// header, and RsaGenerationTooLarge parses the body. The refusal functions return the reason as
// text, empty when there is none. No state is kept between calls.
bool ReadPeerCredentials(int fd, PeerCredentials* peer) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        return false;
    }
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    peer->gid = cred.gid;
    return true;
}

// Tests the uid and primary gid first, and asks the kernel for more groups only when allow_gids
// has entries. Refusal is the fall-through, so a failed group lookup does not let the peer in.
std::string PeerRefusal(int fd, const PeerCredentials& peer, const DaemonOptions& options) {
    auto listed = [](const std::vector<uint32_t>& list, uint32_t v) {
        return std::find(list.begin(), list.end(), v) != list.end();
    };
    if (peer.uid == geteuid() || peer.uid == 0 || listed(options.allow_uids, peer.uid) ||
        listed(options.allow_gids, peer.gid)) {
        return "";
    }
    if (!options.allow_gids.empty()) {
        // Supplementary groups count too (Linux 4.13 and later).
        gid_t groups[256];
        socklen_t size = sizeof(groups);
        // On success size holds the bytes filled in, so 12 means three 4-byte gids. More than 256
        // groups make the call fail with ERANGE.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) == 0) {
            for (size_t i = 0; i < size / sizeof(gid_t); ++i) {
                if (listed(options.allow_gids, groups[i])) return "";
            }
        }
    }
    char text[256];
    snprintf(text, sizeof(text),
             "refused pid %d uid %u gid %u: this daemon serves uid %u and root; to serve it, "
             "start the daemon with --allow-uid %u or --allow-gid %u",
             static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
             static_cast<unsigned>(peer.gid), static_cast<unsigned>(geteuid()),
             static_cast<unsigned>(peer.uid), static_cast<unsigned>(peer.gid));
    return text;
}

// Being in allow_uids or allow_gids does not make a peer an admin.
bool PeerIsAdmin(const PeerCredentials& peer, const DaemonOptions& options) {
    return peer.uid == geteuid() || peer.uid == 0 ||
           std::find(options.allow_admin_uids.begin(), options.allow_admin_uids.end(), peer.uid) !=
               options.allow_admin_uids.end();
}

bool NeedsAdmin(const FrameHeader& h) {
    return h.command == keymaster::DELETE_ALL_KEYS || IsHostControl(h.command) ||
           h.caller != static_cast<uint32_t>(gfhost::Caller::kNormalWorld);
}

std::string FrameRefusal(const FrameHeader& h, const DaemonOptions& options) {
    // Comes first, so that the later checks and the cast to gfhost::Caller see only values up to
    // kOtherTa.
    if (h.caller > static_cast<uint32_t>(gfhost::Caller::kOtherTa)) {
        return "unknown caller " + std::to_string(h.caller) + " (0 is the normal world)";
    }
    if (h.caller != static_cast<uint32_t>(gfhost::Caller::kNormalWorld) &&
        !options.test_controls) {
        return "callers other than the normal world (0) are served only by a daemon started "
               "with --test-controls";
    }
    if (IsHostControl(h.command) && !options.test_controls) {
        return "host control commands are served only by a daemon started with --test-controls";
    }
    if (h.command == okm::kCmdMintAuthToken && !options.simulate_gatekeeper) {
        return "auth tokens are minted only by a daemon started with --simulate-gatekeeper";
    }
    // TaWorker::Dispatch passes the body to DecodeMintRequest without its size, so the exact
    // length has to be settled here.
    if (h.command == okm::kCmdMintAuthToken && h.size != okm::kMintRequestSize) {
        return "a mint request is " + std::to_string(okm::kMintRequestSize) + " bytes, not " +
               std::to_string(h.size);
    }
    return "";
}

// Compares every key size in the request with the limit, which is itself allowed: at 4096, a
// request for 4096 passes and one for 8192 does not. Without a key size the result is false.
bool RsaGenerationTooLarge(const uint8_t* body, uint32_t size, uint32_t max_rsa_bits) {
    keymaster::GenerateKeyRequest request;
    const uint8_t* p = body;
    if (!request.Deserialize(&p, p + size) ||
        !request.key_description.Contains(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA)) {
        return false;  // the TA gives its own answer
    }
    // Does not stop at the first key size, so a repeated tag cannot hide a larger value behind a
    // smaller one.
    for (size_t i = 0; i < request.key_description.size(); ++i) {
        const keymaster_key_param_t& param = request.key_description[i];
        if (param.tag == KM_TAG_KEY_SIZE && param.integer > max_rsa_bits) return true;
    }
    return false;
}

}  // namespace serve
}  // namespace kmctl
