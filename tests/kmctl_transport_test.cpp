// kmctl against a fake daemon that stops answering, or stops reading,
// without closing the connection: the client gives up and names the socket
// instead of waiting forever. (Each case waits the whole stall bound, about
// half a minute; the two run in parallel under ctest.)
#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "io_util.h"
#include "support/kmctl_cli.h"

namespace {

using testing_support::CliResult;
using testing_support::TempDir;

// A listener on <dir>/km.sock whose one connection `serve` handles, then
// holds open until the client leaves.
class FakeDaemon {
  public:
    template <typename Serve>
    FakeDaemon(const std::string& sock, Serve serve) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        if (gfhost::UnixSocketAddress(sock, &addr)) {
            bound_ = listener_ >= 0 &&
                     bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                     listen(listener_, 1) == 0;
        }
        thread_ = std::thread([this, serve] {
            int c = accept(listener_, nullptr, nullptr);
            if (c < 0) return;
            serve(c);
            shutdown(c, SHUT_WR);
            char buf[4096];
            while (read(c, buf, sizeof(buf)) > 0) {
            }
            close(c);
        });
    }
    ~FakeDaemon() {
        shutdown(listener_, SHUT_RDWR);  // wakes the accept if kmctl never came
        thread_.join();
        close(listener_);
    }
    bool bound() const { return bound_; }

  private:
    int listener_ = -1;
    bool bound_ = false;
    std::thread thread_;
};

TEST(KmctlTransport, ADaemonThatStallsMidFrameIsGivenUpNamingTheSocket) {
    TempDir dir;
    const std::string sock = dir.path() + "/km.sock";
    CliResult r;
    {
        // Answers the first request with a header promising 16 bytes and 4
        // of them.
        FakeDaemon fake(sock, [](int c) {
            char buf[4096];
            if (read(c, buf, sizeof(buf)) > 0) {
                const unsigned char half[] = {0, 0, 0, 0, 16, 0, 0, 0, 'a', 'b', 'c', 'd'};
                (void)!write(c, half, sizeof(half));
                while (read(c, buf, sizeof(buf)) > 0) {
                }
            }
        });
        ASSERT_TRUE(fake.bound());
        r = testing_support::RunCli({"--connect", sock, "info"});
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the daemon on " + sock + " stalled mid-frame"), std::string::npos)
        << r.err;
}

TEST(KmctlTransport, ADaemonThatStopsReadingARequestIsGivenUpNamingTheSocket) {
    TempDir dir;
    const std::string sock = dir.path() + "/km.sock";
    // A request far larger than the socket's buffers.
    const std::string entropy = dir.path() + "/entropy";
    testing_support::WriteFileBytes(entropy, std::vector<uint8_t>(8u << 20, 'e'));
    CliResult r;
    {
        // Reads nothing until the client has given up and gone.
        FakeDaemon fake(sock, [](int c) {
            pollfd p{c, POLLRDHUP, 0};
            while (poll(&p, 1, 60 * 1000) == 0) {
            }
        });
        ASSERT_TRUE(fake.bound());
        r = testing_support::RunCli({"--connect", sock, "add-entropy", "-i", entropy});
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the daemon on " + sock + " stopped reading the request for 30 s"),
              std::string::npos)
        << r.err;
}

}  // namespace
