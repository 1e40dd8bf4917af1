// Durability of the monotonic counter: a process that increments in a loop is
// killed at random points, many times. Every value an increment returned
// must still be there afterwards, the counter never goes backwards and its
// file always parses.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "gf_platform.h"
#include "host_platform.h"
#include "support/host_state_dir.h"

namespace {

constexpr uint8_t kId = 0x2A;
constexpr int kRounds = 300;

// Child: increments until killed, reporting each value after the increment
// returned (that is, after it is meant to be durable).
[[noreturn]] void IncrementForever(int report_fd) {
    for (;;) {
        uint32_t v = 0;
        if (gf_inc_get_monotonic_counter(kId, &v) != 0) _exit(3);
        if (write(report_fd, &v, sizeof(v)) != sizeof(v)) _exit(4);
    }
}

TEST(HostCounterDurability, RandomKillsNeverLoseOrCorruptTheCounter) {
    testing_support::TempDir dir;
    gfhost::Settings settings;
    settings.state_dir = dir.path();
    ASSERT_TRUE(gfhost::Configure(settings, nullptr));
    uint32_t value = 0;
    ASSERT_EQ(0, gf_create_monotonic_counter(kId, &value));

    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    uint32_t previous = 0;
    for (int round = 0; round < kRounds; ++round) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            IncrementForever(fds[1]);
        }
        close(fds[1]);
        // The kill lands at a random point of a later increment.
        uint32_t first = 0;
        ASSERT_EQ(static_cast<ssize_t>(sizeof(first)), read(fds[0], &first, sizeof(first)));
        EXPECT_EQ(previous + 1, first);
        usleep(static_cast<useconds_t>(delay_us(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "child failed with " << WEXITSTATUS(status);

        uint32_t last_reported = first, v = 0;
        while (read(fds[0], &v, sizeof(v)) == sizeof(v)) {
            EXPECT_EQ(last_reported + 1, v);
            last_reported = v;
        }
        close(fds[0]);

        ASSERT_EQ(0, gf_get_monotonic_counter(kId, &value)) << "round " << round;
        // At most one increment finished after its last report.
        EXPECT_GE(value, last_reported) << "round " << round;
        EXPECT_LE(value, last_reported + 1) << "round " << round;
        EXPECT_GE(value, previous);
        previous = value;
    }
    RecordProperty("increments", static_cast<int>(previous));
    // The survivor keeps counting from where the killed processes stopped.
    ASSERT_EQ(0, gf_inc_get_monotonic_counter(kId, &value));
    EXPECT_EQ(previous + 1, value);
}

}  // namespace
