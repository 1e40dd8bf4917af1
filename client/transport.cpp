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
#include <new>

#include "batch_runner.h"
#include "host_platform.h"
#include "io_util.h"
#include "polling.h"
#include "secret_bytes.h"

namespace okm {

uint8_t* ReusedArea::Room(size_t n) {
    if (n == 0) n = 1;
    if (n <= size_) return bytes_.get();
    Release();
    // Room to grow into: a stream whose frames grow a little at a time
    // reallocates a few times, not at every frame.
    const size_t size = n < (size_t{1} << 30) ? n + n / 4 : n;
    bytes_.reset(new (std::nothrow) uint8_t[size]);
    size_ = bytes_ ? size : 0;
    return bytes_.get();
}

void ReusedArea::Release() {
    if (bytes_) gfhost::Wipe(bytes_.get(), used_);
    bytes_.reset();
    size_ = used_ = 0;
}

gfhost::InvokeResult Transport::Invoke(uint32_t command, gfhost::Caller caller,
                                       const Bytes& request, uint32_t capacity) {
    const Span part{request.data(), request.size()};
    Span response;
    gfhost::InvokeResult r;
    r.result = Deliver(command, caller, &part, request.empty() ? 0 : 1, capacity, &response);
    r.response.assign(response.data, response.data + response.size);
    return r;
}

int32_t Transport::Post(uint32_t, gfhost::Caller, const Span*, size_t, uint32_t) {
    error_ = "this transport sends one frame at a time";
    return kResultTransportFailed;
}

int32_t Transport::Collect(Span* response) {
    *response = Span{};
    error_ = "no frame was posted";
    return kResultTransportFailed;
}

std::string LocalTransport::TakeHostError() { return gfhost::TakeStateError(); }

int32_t LocalTransport::Deliver(uint32_t command, gfhost::Caller caller, const Span* parts,
                                size_t count, uint32_t capacity, Span* response) {
    *response = Span{};
    // Only a daemon started with --simulate-gatekeeper mints tokens.
    if (command == kCmdMintAuthToken) return kResultRefused;
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) size += parts[i].size;
    uint8_t* out = response_.Room(capacity);
    if (size > gfhost::kMaxFrameBytes || capacity > gfhost::kMaxFrameBytes) {
        return GF_INVOKE_BAD_REQUEST;
    }
    const uint8_t* in = count == 1 ? parts[0].data : nullptr;
    uint8_t* gathered = nullptr;
    if (count > 1 || command == kCmdBatch) {
        // A part filled in place stays valid only while the area does not grow.
        for (size_t i = 0; i < count; ++i) {
            if (request_.Holds(parts[i].data) && size > request_.size()) return GF_INVOKE_BAD_REQUEST;
        }
        gathered = request_.Room(size);
        if (gathered == nullptr) return GF_INVOKE_BAD_REQUEST;
        for (size_t i = 0, at = 0; i < count; at += parts[i].size, ++i) {
            if (parts[i].size > 0 && parts[i].data != gathered + at) {
                memmove(gathered + at, parts[i].data, parts[i].size);
            }
        }
        request_.Used(size);
        in = gathered;
    }
    if (out == nullptr) return GF_INVOKE_BAD_REQUEST;
    if (command == 0 || gfhost::IsHostControl(command)) {
        // Small answers made apart from the response area (command 0's
        // inline result, the clock).
        // Command 0's key comes whatever the capacity.
        const gfhost::InvokeResult r = runtime_.Invoke(command, caller, in, size, capacity);
        const size_t n = r.response.size();
        out = response_.Room(n);
        if (out != nullptr && n > 0) memcpy(out, r.response.data(), n);
        response_.Used(n);
        if (out == nullptr) return GF_INVOKE_BAD_REQUEST;
        *response = Span{out, n};
        return r.result;
    }
    uint32_t n = 0;
    uint64_t touched = 0;
    const int32_t result =
        command == kCmdBatch
            ? RunBatch(runtime_, caller, gathered, size, out, capacity, &n, &touched)
            : runtime_.InvokeInPlace(command, caller, in, size, out, capacity, &n, &touched);
    response_.Used(static_cast<size_t>(touched));
    *response = Span{out, n};
    return result;
}

std::string ForkedMessage(const std::string& what) {
    return "this process was forked from the one that opened " + what +
           ", which belongs to that process: open the device again in this process";
}

SocketTransport::~SocketTransport() {
    if (fd_ >= 0) close(fd_);
}

bool SocketTransport::Connect(const std::string& path) {
    sockaddr_un addr;
    if (!gfhost::UnixSocketAddress(path, &addr)) {
        // An empty one would name an abstract socket that anyone can bind.
        error_ = path.empty() ? "an empty socket path: name the daemon's socket"
                              : "socket path too long: " + path;
        return false;
    }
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
    posted_count_ = 0;
    unsent_count_ = 0;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSocketSendBuffer, sizeof(kSocketSendBuffer));
    path_ = path;
    closed_why_.clear();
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

// Drops the first n bytes of the vectors at *iov (*count of them).
void Advance(iovec** iov, int* count, size_t n) {
    while (*count > 0 && n >= (*iov)->iov_len) {
        n -= (*iov)->iov_len;
        ++*iov;
        --*count;
    }
    if (*count > 0) {
        (*iov)->iov_base = static_cast<uint8_t*>((*iov)->iov_base) + n;
        (*iov)->iov_len -= n;
    }
}

// Sends the vectors, in one call where the socket takes them: every byte
// (waiting at most kRequestStallWaitMs each time the socket takes nothing),
// or with `at_once` what the socket takes without waiting, *iov and
// *count left naming the rest.
Sent SendVectors(int fd, iovec** iov, int* count, bool at_once) {
    while (*count > 0) {
        msghdr msg{};
        msg.msg_iov = *iov;
        msg.msg_iovlen = static_cast<size_t>(*count);
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (at_once) return Sent::kAll;
            if (!Ready(fd, POLLOUT, kRequestStallWaitMs)) return Sent::kStalled;
            continue;
        }
        if (n <= 0) return Sent::kClosed;
        Advance(iov, count, static_cast<size_t>(n));
    }
    return Sent::kAll;
}

// Response bytes taken with the header in the first read.
constexpr size_t kFirstRead = 16u << 10;

}  // namespace

int32_t SocketTransport::Abandon(const std::string& why) {
    error_ = "the daemon on " + path_ + " " + why + "; the connection is closed";
    close(fd_);
    fd_ = -1;
    posted_count_ = 0;
    unsent_count_ = 0;
    return kResultTransportFailed;
}

int32_t SocketTransport::Closed() {
    error_ = "the daemon closed the connection";
    uint8_t frame[kResponseHeaderSize + kMaxReasonBytes];
    if (recv(fd_, frame, kResponseHeaderSize, MSG_DONTWAIT | MSG_PEEK) !=
        static_cast<ssize_t>(kResponseHeaderSize)) {
        return kResultTransportFailed;
    }
    const ResponseHeader h = DecodeResponseHeader(frame);
    if ((h.result != kResultClosing && h.result != kResultClosedIdle) ||
        h.size > kMaxReasonBytes) {
        return kResultTransportFailed;
    }
    const size_t whole = kResponseHeaderSize + h.size;
    if (recv(fd_, frame, whole, MSG_DONTWAIT) != static_cast<ssize_t>(whole)) {
        return kResultTransportFailed;
    }
    return SaidGoodbye(h.result, frame + kResponseHeaderSize, h.size);
}

int32_t SocketTransport::SaidGoodbye(int32_t result, const uint8_t* reason, size_t size) {
    error_ = "the daemon on " + path_ + " closed the connection" +
             (size == 0 ? std::string() : ": " + ReasonText(reason, size));
    closed_idle_ = result == kResultClosedIdle;
    closed_why_ = error_;
    close(fd_);
    fd_ = -1;
    posted_count_ = 0;
    unsent_count_ = 0;
    return kResultTransportFailed;
}

int32_t SocketTransport::Deliver(uint32_t command, gfhost::Caller caller, const Span* parts,
                                 size_t count, uint32_t capacity, Span* response) {
    const int32_t result = DeliverOnce(command, caller, parts, count, capacity, response);
    if (!closed_idle_) return result;
    closed_idle_ = false;
    // Closed while no operation was open on it, and the frame was not run:
    // a new connection serves it as the old one would have.
    const std::string path = path_;
    if (!Connect(path)) return result;
    return DeliverOnce(command, caller, parts, count, capacity, response);
}

std::string SocketTransport::TakeHostError() {
    if (fd_ < 0 || getpid() != owner_) return "";
    Span answer;
    const int32_t result = DeliverOnce(kCmdTakeHostError, gfhost::Caller::kNormalWorld, nullptr,
                                       0, static_cast<uint32_t>(kMaxReasonBytes), &answer);
    // A daemon that does not know the command gives another result.
    return result == kResultOk ? ReasonText(answer.data, answer.size) : "";
}

bool SocketTransport::Usable() {
    if (fd_ < 0) {
        error_ = closed_why_.empty() ? "not connected" : closed_why_;
        return false;
    }
    if (getpid() != owner_) {
        error_ = ForkedMessage("the connection to " + path_);
        return false;
    }
    return true;
}

int32_t SocketTransport::DeliverOnce(uint32_t command, gfhost::Caller caller, const Span* parts,
                                     size_t count, uint32_t capacity, Span* response) {
    *response = Span{};
    if (!Usable()) return kResultTransportFailed;
    if (Drain() != kResultOk) return kResultTransportFailed;
    const int32_t sent = Send(command, caller, parts, count, capacity, false);
    if (sent != kResultOk) return sent;
    return ReadResponse(capacity, response);
}

int32_t SocketTransport::Post(uint32_t command, gfhost::Caller caller, const Span* parts,
                              size_t count, uint32_t capacity) {
    if (!Usable()) return kResultTransportFailed;
    if (posted_count_ == kMaxPosted) {
        error_ = "too many frames posted";
        return kResultTransportFailed;
    }
    const int32_t sent = Send(command, caller, parts, count, capacity, posted_count_ > 0);
    if (sent == kResultOk) posted_[posted_count_++] = capacity;
    return sent;
}

int32_t SocketTransport::Collect(Span* response) {
    *response = Span{};
    if (posted_count_ == 0) return Transport::Collect(response);
    if (!Usable()) return kResultTransportFailed;
    const uint32_t capacity = posted_[0];
    std::copy(posted_ + 1, posted_ + posted_count_, posted_);
    --posted_count_;
    const int32_t result = ReadResponse(capacity, response);
    if (fd_ < 0) {
        posted_count_ = 0;
        unsent_count_ = 0;
        return result;
    }
    if (unsent_count_ > 0) {
        // The next frame's rest: its response cannot come before it is whole.
        iovec* rest = unsent_;
        // A close shows when that frame's response is read.
        const Sent sent = SendVectors(fd_, &rest, &unsent_count_, false);
        unsent_count_ = 0;
        if (sent == Sent::kStalled) return Abandon("stopped reading the request for 30 s");
    }
    return result;
}

int32_t SocketTransport::Drain() {
    while (posted_count_ > 0) {
        Span ignored;
        if (Collect(&ignored) == kResultTransportFailed && fd_ < 0) return kResultTransportFailed;
    }
    return kResultOk;
}

int32_t SocketTransport::Send(uint32_t command, gfhost::Caller caller, const Span* parts,
                              size_t count, uint32_t capacity, bool at_once) {
    if (count > BatchRequest::kMaxParts) {
        error_ = "too many request parts";
        return kResultTransportFailed;
    }
    // The response's room before the request goes: a response that could
    // not be read would be taken for the next frame's.
    if (response_.Room(capacity) == nullptr) {
        error_ = "out of memory for a response";
        return kResultTransportFailed;
    }
    unsent_[0] = {unsent_head_, sizeof(unsent_head_)};
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) {
        unsent_[1 + i] = {const_cast<uint8_t*>(parts[i].data), parts[i].size};
        size += parts[i].size;
    }
    EncodeRequestHeader({command, static_cast<uint32_t>(caller), capacity,
                         static_cast<uint32_t>(size)},
                        unsent_head_);
    iovec* rest = unsent_;
    int left = static_cast<int>(1 + count);
    const Sent sent = SendVectors(fd_, &rest, &left, at_once);
    if (sent == Sent::kStalled) return Abandon("stopped reading the request for 30 s");
    // A daemon that closed the connection may have said why: the response
    // read tells (Closed), so a frame it never took still reads as sent.
    if (left > 0 && rest != unsent_) std::copy(rest, rest + left, unsent_);
    unsent_count_ = sent == Sent::kAll ? left : 0;
    return kResultOk;
}

int32_t SocketTransport::ReadResponse(uint32_t capacity, Span* response) {
    uint8_t* area = response_.Room(capacity);
    if (area == nullptr) {
        error_ = "out of memory for a response";
        return kResultTransportFailed;
    }
    // The header, then as much of the response as a first read may hold:
    // a small response arrives in one read, straight into its place. With
    // a frame still outstanding behind this one, its response may follow
    // at once: the header alone then, and no byte past this response.
    uint8_t header[kResponseHeaderSize] = {};
    const size_t first = posted_count_ > 0 ? 0 : std::min<size_t>(capacity, kFirstRead);
    size_t got = 0;
    bool ok = true;
    while (ok && got < sizeof(header)) {
        if (!Ready(fd_, POLLIN, got == 0 ? kResponseStartWaitMs : kResponseStallWaitMs)) {
            response_.Used(first);
            return Abandon(got == 0 ? "sent no response in 15 minutes" : "stalled mid-frame");
        }
        iovec in[2] = {{header + got, sizeof(header) - got}, {area, first}};
        ssize_t n = readv(fd_, in, 2);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        ok = n > 0;
        if (ok) got += static_cast<size_t>(n);
    }
    response_.Used(got > sizeof(header) ? got - sizeof(header) : 0);
    if (!ok && got == 0) return Closed();
    if (!ok) {
        error_ = "the daemon closed the connection";
        return kResultTransportFailed;
    }
    const ResponseHeader answer = DecodeResponseHeader(header);
    const uint32_t m = answer.size;
    const size_t have = got - sizeof(header);
    const bool goodbye = answer.result == kResultClosing || answer.result == kResultClosedIdle;
    // What came of its reason with the header is enough: the connection
    // closes anyway.
    if (goodbye) return SaidGoodbye(answer.result, area, std::min<size_t>(have, m));
    if (m > capacity || have > m) {
        error_ = "the daemon sent a malformed frame";
        return kResultTransportFailed;
    }
    response_.Used(m);
    for (size_t at = have; at < m;) {
        const bool readable = Ready(fd_, POLLIN, kResponseStallWaitMs);
        ssize_t n = readable ? read(fd_, area + at, m - at) : 0;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            if (!readable) return Abandon("stalled mid-frame");
            error_ = "the daemon closed the connection mid-frame";
            return kResultTransportFailed;
        }
        at += static_cast<size_t>(n);
    }
    *response = Span{area, m};
    return answer.result;
}

}  // namespace okm
