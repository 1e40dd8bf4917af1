// Local and socket transports.
#include "transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/crypto.h>

#include "host_platform.h"
#include "polling.h"

namespace okm {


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

std::string LocalTransport::TakeHostError() { return gfhost::TakeStateError(); }

std::string ForkedMessage(const std::string& what) {
    return "this process was forked from the one that opened " + what +
           ", which belongs to that process: open the device again in this process";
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
    // Connected blocking (a full backlog makes a non-blocking connect fail
    // at once), then non-blocking: every wait on the daemon is a bounded poll.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
        error_ = "cannot connect to " + path + ": " + strerror(errno);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return false;
    }
    owner_ = getpid();
    path_ = path;
    // Requests carry key material: only a daemon of this user or root may
    // have them. Anyone able to write to the socket's directory could have
    // put a listener of their own there.
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer)) {
        error_ = "cannot tell who listens on " + path + ": " + strerror(errno);
    } else if (peer.uid != geteuid() && peer.uid != 0) {
        error_ = "refusing " + path + ": it is served by uid " + std::to_string(peer.uid) +
                 " (pid " + std::to_string(peer.pid) + "), neither you (uid " +
                 std::to_string(geteuid()) +
                 ") nor root; someone else's socket may stand in its place: check the path "
                 "and the directory's owner";
    } else {
        return true;
    }
    close(fd_);
    fd_ = -1;
    return false;
}

namespace {

// Whether `fd` is ready for `events` (or has an error or the end, which the
// next call then reports) within `wait_ms`, polled without sleeping for the
// first SpinNs().
bool Ready(int fd, short events, int wait_ms) {
    pollfd p{fd, events, 0};
    int n;
    const int64_t start = MonotonicNs();
    for (int64_t now = start; now < start + SpinNs();) {
        if ((n = poll(&p, 1, 0)) != 0 && !(n < 0 && errno == EINTR)) return true;
        for (const int64_t next = NextPollNs(start, now); (now = MonotonicNs()) < next;) {
        }
    }
    while ((n = poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    return n != 0;
}

enum class Sent { kAll, kClosed, kStalled };

// Sends every byte of the vectors, in one call where the socket takes them;
// waits at most kRequestStallWaitMs each time the socket takes nothing.
Sent SendAll(int fd, iovec* iov, int count) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Ready(fd, POLLOUT, kRequestStallWaitMs)) return Sent::kStalled;
            continue;
        }
        if (n <= 0) return Sent::kClosed;
        while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
            n -= static_cast<ssize_t>(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + n;
            iov->iov_len -= static_cast<size_t>(n);
        }
    }
    return Sent::kAll;
}

// Response bytes taken with the header in the first read.
constexpr size_t kFirstRead = 16u << 10;

}  // namespace

gfhost::InvokeResult SocketTransport::Abandon(const std::string& why,
                                              const gfhost::InvokeResult& failed) {
    error_ = "the daemon on " + path_ + " " + why + "; the connection is closed";
    close(fd_);
    fd_ = -1;
    return failed;
}

gfhost::InvokeResult SocketTransport::Closed(gfhost::InvokeResult failed) {
    OPENSSL_cleanse(failed.response.data(), failed.response.size());
    failed.response.clear();
    error_ = "the daemon closed the connection";
    uint8_t header[okm::kResponseHeaderSize];
    if (recv(fd_, header, sizeof(header), MSG_DONTWAIT | MSG_PEEK) != sizeof(header)) {
        return failed;
    }
    const okm::ResponseHeader h = okm::DecodeResponseHeader(header);
    if ((h.result != okm::kResultClosing && h.result != okm::kResultClosedIdle) ||
        h.size > okm::kMaxReasonBytes) {
        return failed;
    }
    uint8_t frame[okm::kResponseHeaderSize + okm::kMaxReasonBytes];
    const size_t whole = sizeof(header) + h.size;
    if (recv(fd_, frame, whole, MSG_DONTWAIT) != static_cast<ssize_t>(whole)) return failed;
    SaidGoodbye(h.result, std::vector<uint8_t>(frame + sizeof(header), frame + whole));
    return failed;
}

gfhost::InvokeResult SocketTransport::SaidGoodbye(int32_t result,
                                                  const std::vector<uint8_t>& reason) {
    error_ = "the daemon on " + path_ + " closed the connection" +
             (reason.empty() ? std::string() : ": " + okm::ReasonText(reason));
    closed_idle_ = result == okm::kResultClosedIdle;
    closed_why_ = error_;
    close(fd_);
    fd_ = -1;
    gfhost::InvokeResult failed;
    failed.result = kResultTransportFailed;
    return failed;
}

gfhost::InvokeResult SocketTransport::Invoke(uint32_t command, gfhost::Caller caller,
                                             const std::vector<uint8_t>& request,
                                             uint32_t capacity) {
    gfhost::InvokeResult r = InvokeOnce(command, caller, request, capacity);
    if (!closed_idle_) return r;
    closed_idle_ = false;
    // Closed while no operation was open, and the frame was not run: a new
    // connection serves it as the old one would have.
    const std::string path = path_;
    if (!Connect(path)) return r;
    return InvokeOnce(command, caller, request, capacity);
}

std::string SocketTransport::TakeHostError() {
    if (fd_ < 0 || getpid() != owner_) return "";
    const gfhost::InvokeResult r =
        InvokeOnce(okm::kCmdTakeHostError, gfhost::Caller::kNormalWorld, {},
                   static_cast<uint32_t>(okm::kMaxReasonBytes));
    // A daemon that does not know the command gives another result.
    return r.result == okm::kResultOk ? okm::ReasonText(r.response) : "";
}

gfhost::InvokeResult SocketTransport::InvokeOnce(uint32_t command, gfhost::Caller caller,
                                                 const std::vector<uint8_t>& request,
                                                 uint32_t capacity) {
    gfhost::InvokeResult r;
    r.result = kResultTransportFailed;
    if (fd_ < 0) {
        error_ = closed_why_.empty() ? "not connected" : closed_why_;
        return r;
    }
    if (getpid() != owner_) {
        error_ = ForkedMessage("the connection to " + path_);
        return r;
    }
    uint8_t head[kRequestHeaderSize];
    EncodeRequestHeader({command, static_cast<uint32_t>(caller), capacity,
                              static_cast<uint32_t>(request.size())},
                             head);
    iovec out[2] = {{head, sizeof(head)},
                    {const_cast<uint8_t*>(request.data()), request.size()}};
    // The header, then as much of the response as a first read may hold:
    // a small response arrives in one read, straight into its place.
    uint8_t header[kResponseHeaderSize];
    r.response.resize(std::min<size_t>(capacity, kFirstRead));
    size_t got = 0;
    const Sent sent = SendAll(fd_, out, request.empty() ? 1 : 2);
    if (sent == Sent::kStalled) {
        r.response.clear();
        return Abandon("stopped reading the request for 30 s", r);
    }
    bool ok = sent == Sent::kAll;
    while (ok && got < sizeof(header)) {
        if (!Ready(fd_, POLLIN, got == 0 ? kResponseStartWaitMs : kResponseStallWaitMs)) {
            OPENSSL_cleanse(r.response.data(), r.response.size());
            r.response.clear();
            return Abandon(got == 0 ? "sent no response in 15 minutes" : "stalled mid-frame", r);
        }
        iovec in[2] = {{header + got, sizeof(header) - got},
                       {r.response.data(), r.response.size()}};
        ssize_t n = readv(fd_, in, 2);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        ok = n > 0;
        if (ok) got += static_cast<size_t>(n);
    }
    if (!ok && got == 0) return Closed(r);
    if (!ok) {
        error_ = "the daemon closed the connection";
        r.response.clear();
        return r;
    }
    const ResponseHeader response = DecodeResponseHeader(header);
    const uint32_t m = response.size;
    const size_t have = got - sizeof(header);
    if (m > kMaxFrameBytes || have > m) {
        OPENSSL_cleanse(r.response.data(), r.response.size());
        r.response.clear();
        error_ = "the daemon sent a malformed frame";
        return r;
    }
    if (m < r.response.size()) OPENSSL_cleanse(r.response.data() + m, r.response.size() - m);
    r.response.resize(m);
    for (size_t at = have; at < m;) {
        const bool readable = Ready(fd_, POLLIN, kResponseStallWaitMs);
        ssize_t n = readable ? read(fd_, r.response.data() + at, m - at) : 0;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            OPENSSL_cleanse(r.response.data(), r.response.size());
            r.response.clear();
            if (!readable) return Abandon("stalled mid-frame", r);
            error_ = "the daemon closed the connection mid-frame";
            return r;
        }
        at += static_cast<size_t>(n);
    }
    if (response.result == okm::kResultClosing || response.result == okm::kResultClosedIdle) {
        return SaidGoodbye(response.result, r.response);
    }
    r.result = response.result;
    return r;
}

}  // namespace okm
