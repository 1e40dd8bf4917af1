// One raw connection to `kmctl serve` speaking its frames (protocol.h), for
// tests that talk to the daemon below the client library.
// Every read is bounded by a 30 s receive timeout, so a daemon that stops
// answering fails the test instead of hanging it until ctest's timeout; a
// read that times out fails like one whose connection was closed. Frames
// built here are wiped once sent: imports carry the tests' keys. One
// connection serves one thread at a time.
#ifndef TESTS_SUPPORT_DAEMON_FRAMES_H_
#define TESTS_SUPPORT_DAEMON_FRAMES_H_

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "io_util.h"
#include "protocol.h"

namespace testing_support {

// A request header alone, announcing `size` body bytes, which a test may
// then send in part, slowly, or never.
inline std::vector<uint8_t> FrameHeaderBytes(uint32_t command, uint32_t caller,
                                             uint32_t capacity, uint32_t size) {
    std::vector<uint8_t> f(okm::kRequestHeaderSize);
    okm::EncodeRequestHeader({command, caller, capacity, size}, f.data());
    return f;
}

class FrameClient {
  public:
    static constexpr int kReadTimeoutSeconds = 30;
    static constexpr uint32_t kDefaultCapacity = 1u << 20;

    // Connects at once; connected() says whether that worked. A path too
    // long for a socket address is not cut short (that would name another
    // socket): the client is then simply not connected.
    explicit FrameClient(const std::string& path) {
        sockaddr_un addr;
        if (!gfhost::UnixSocketAddress(path, &addr)) return;
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            Close();
            return;
        }
        timeval tv{kReadTimeoutSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~FrameClient() { Close(); }
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // All n bytes, whatever they are (part of a frame, garbage); false when
    // the connection took fewer.
    bool Send(const uint8_t* p, size_t n) { return gfhost::SendFull(fd_, p, n); }
    bool Send(const std::vector<uint8_t>& b) { return Send(b.data(), b.size()); }

    // Exactly n bytes. 1: got them; 0: the daemon closed the connection
    // before the first byte; -1: closed part way, timed out or failed.
    int Recv(uint8_t* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = recv(fd_, p + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0 && got == 0) return 0;
            if (r <= 0) return -1;
            got += static_cast<size_t>(r);
        }
        return 1;
    }

    // Sends one frame and reads its response; false when no whole response
    // came (the daemon closed the connection, or the read timed out).
    bool Frame(uint32_t command, uint32_t caller, const std::vector<uint8_t>& body,
               int32_t* result, std::vector<uint8_t>* response,
               uint32_t capacity = kDefaultCapacity) {
        std::vector<uint8_t> f = okm::EncodeRequest(command, caller, capacity, body);
        const bool sent = Send(f);
        OPENSSL_cleanse(f.data(), f.size());
        return sent && Receive(result, response);
    }

    // The response frame to a request already sent; *result is set once
    // the header has come, even if the body then does not.
    bool Receive(int32_t* result, std::vector<uint8_t>* response) {
        uint8_t header[okm::kResponseHeaderSize];
        if (Recv(header, sizeof(header)) != 1) return false;
        const okm::ResponseHeader h = okm::DecodeResponseHeader(header);
        *result = h.result;
        response->assign(h.size, 0);
        return response->empty() || Recv(response->data(), response->size()) == 1;
    }

    // True when the daemon has closed its end (a read gives end of input or
    // an error) within timeout_ms; false when it stays open, or sends a
    // byte instead, which is consumed.
    // A daemon that closes a connection first says why, in a
    // kResultClosing frame: that frame is read (goodbye() then holds its
    // reason) and the close still awaited.
    bool ClosedByPeer(int timeout_ms = 10000) {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        uint8_t header[okm::kResponseHeaderSize];
        const ssize_t n = recv(fd_, header, sizeof(header), MSG_PEEK);
        if (n == static_cast<ssize_t>(sizeof(header)) &&
            (okm::DecodeResponseHeader(header).result == okm::kResultClosing ||
             okm::DecodeResponseHeader(header).result == okm::kResultClosedIdle)) {
            int32_t result;
            std::vector<uint8_t> reason;
            if (!Receive(&result, &reason)) return true;
            goodbye_.assign(reason.begin(), reason.end());
            if (poll(&p, 1, timeout_ms) != 1) return false;
        }
        uint8_t c;
        return recv(fd_, &c, 1, 0) <= 0;
    }
    // The reason of the last kResultClosing frame read by ClosedByPeer.
    const std::string& goodbye() const { return goodbye_; }

  private:
    int fd_ = -1;
    std::string goodbye_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_DAEMON_FRAMES_H_
