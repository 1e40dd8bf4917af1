// kmctl against a fake daemon that begins a response and then stops
// answering without closing the connection: the client gives up and names
// the socket instead of waiting forever. (It waits the whole stall bound,
// about half a minute.)
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/kmctl_cli.h"

namespace {

using testing_support::CliResult;
using testing_support::TempDir;

TEST(KmctlTransport, ADaemonThatStallsMidFrameIsGivenUpNamingTheSocket) {
    TempDir dir;
    const std::string sock = dir.path() + "/km.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // Answers the first request with a header promising 16 bytes and 4 of
    // them, then holds the connection open until the client leaves.
    std::thread fake([listener] {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        if (read(c, buf, sizeof(buf)) > 0) {
            const unsigned char half[] = {0, 0, 0, 0, 16, 0, 0, 0, 'a', 'b', 'c', 'd'};
            (void)!write(c, half, sizeof(half));
            while (read(c, buf, sizeof(buf)) > 0) {
            }
        }
        close(c);
    });
    CliResult r = testing_support::RunCli({"--connect", sock, "info"});
    shutdown(listener, SHUT_RDWR);  // wakes the accept if kmctl never came
    fake.join();
    close(listener);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the daemon on " + sock + " stalled mid-frame"), std::string::npos)
        << r.err;
}

}  // namespace
