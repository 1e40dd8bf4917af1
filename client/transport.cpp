// Local and socket transports, and the frame I/O they share with the daemon.
#include "transport.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/crypto.h>

namespace kmctl {

bool WriteResponseFrame(int fd, int32_t result, std::vector<uint8_t>* bytes) {
    std::vector<uint8_t> frame(8 + bytes->size());
    PutU32(frame.data(), static_cast<uint32_t>(result));
    PutU32(frame.data() + 4, static_cast<uint32_t>(bytes->size()));
    std::copy(bytes->begin(), bytes->end(), frame.begin() + 8);
    bool ok = WriteFull(fd, frame.data(), frame.size());
    // Responses carry plaintext and, for command 0, the auth-token key.
    OPENSSL_cleanse(frame.data(), frame.size());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return ok;
}

gfhost::InvokeResult LocalTransport::Invoke(uint32_t command, gfhost::Caller caller,
                                            const std::vector<uint8_t>& request,
                                            uint32_t capacity) {
    if (command == kCmdMintAuthToken) {
        // Only a daemon started with --simulate-gatekeeper mints tokens.
        gfhost::InvokeResult refused;
        refused.result = kResultRefused;
        return refused;
    }
    return runtime_.Invoke(command, caller, request, capacity);
}

SocketTransport::~SocketTransport() {
    if (fd_ >= 0) close(fd_);
}

bool SocketTransport::Connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        error_ = "socket path too long: " + path;
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        error_ = "cannot connect to " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

gfhost::InvokeResult SocketTransport::Invoke(uint32_t command, gfhost::Caller caller,
                                             const std::vector<uint8_t>& request,
                                             uint32_t capacity) {
    gfhost::InvokeResult r;
    r.result = kResultTransportFailed;
    if (fd_ < 0) {
        error_ = "not connected";
        return r;
    }
    std::vector<uint8_t> frame(16 + request.size());
    PutU32(frame.data(), command);
    PutU32(frame.data() + 4, static_cast<uint32_t>(caller));
    PutU32(frame.data() + 8, capacity);
    PutU32(frame.data() + 12, static_cast<uint32_t>(request.size()));
    std::copy(request.begin(), request.end(), frame.begin() + 16);
    bool sent = WriteFull(fd_, frame.data(), frame.size());
    OPENSSL_cleanse(frame.data(), frame.size());
    uint8_t header[8];
    if (!sent || ReadFull(fd_, header, sizeof(header)) != static_cast<long>(sizeof(header))) {
        error_ = "the daemon closed the connection";
        return r;
    }
    const uint32_t m = GetU32(header + 4);
    if (m > gfhost::kMaxFrameBytes) {
        error_ = "the daemon sent an oversized frame";
        return r;
    }
    r.response.resize(m);
    if (ReadFull(fd_, r.response.data(), m) != static_cast<long>(m)) {
        OPENSSL_cleanse(r.response.data(), r.response.size());
        r.response.clear();
        error_ = "the daemon closed the connection mid-frame";
        return r;
    }
    r.result = static_cast<int32_t>(GetU32(header));
    return r;
}

}  // namespace kmctl
