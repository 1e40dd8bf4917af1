// The host's atomic replacement and socket address helpers on a real
// directory: what a replacement may go over and what it refuses, a new file
// that never writes through a planted name, and socket paths that fit.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "io_util.h"
#include "support/host_state_dir.h"

namespace {

using gfhost::Placed;

// Each test gets a temporary directory of its own and a descriptor open on it. The gfhost calls
// take names relative to that descriptor, while the checks go through full paths from Path().
class PlaceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd_, 0);
    }
    void TearDown() override { close(dir_fd_); }
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    // Gives "" for whatever cannot be read as a file: O_NOFOLLOW makes a link fail to open,
    // O_NONBLOCK keeps a FIFO without a writer from hanging the test, and read() fails on a
    // directory. An empty file gives "" as well.
    std::string Read(const std::string& name) const {
        char buf[64];
        const int fd = open(Path(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        const ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf)) : -1;
        if (fd >= 0) close(fd);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    bool WriteTmp(const std::string& text) {
        return gfhost::WriteNewFile(dir_fd_, "t.tmp", reinterpret_cast<const uint8_t*>(text.data()),
                                    text.size());
    }

    testing_support::TempDir dir_;
    int dir_fd_ = -1;
};

TEST_F(PlaceFileTest, ReplacesOnlyWhatItMayAndNamesWhyNot) {
    const struct {
        const char* what;
        void (*make)(const std::string& target);  // what sits at the name first
        bool replace;
        Placed expected;
        const char* content;  // of the name afterwards ("" for not a file)
    } cases[] = {
        {"nothing, replacing", [](const std::string&) {}, true, Placed::kPlaced, "new"},
        {"nothing, not replacing", [](const std::string&) {}, false, Placed::kPlaced, "new"},
        {"a file, replacing",
         [](const std::string& t) { close(open(t.c_str(), O_CREAT | O_WRONLY, 0600)); }, true,
         Placed::kPlaced, "new"},
        {"a file, not replacing",
         [](const std::string& t) { close(open(t.c_str(), O_CREAT | O_WRONLY, 0600)); }, false,
         Placed::kExists, ""},
        {"a directory", [](const std::string& t) { mkdir(t.c_str(), 0700); }, true,
         Placed::kNotRegular, ""},
        {"a FIFO", [](const std::string& t) { mkfifo(t.c_str(), 0600); }, true,
         Placed::kNotRegular, ""},
        {"a planted link", [](const std::string& t) { (void)!symlink("/etc/passwd", t.c_str()); },
         true, Placed::kNotRegular, ""},
    };
    for (const auto& c : cases) {
        // The case index makes the name, so the third case uses "f-2". Directories, FIFOs and
        // links left by one case never sit in the way of another.
        const std::string name = std::string("f-") + std::to_string(&c - cases);
        c.make(Path(name));
        ASSERT_TRUE(WriteTmp("new")) << c.what;
        EXPECT_EQ(c.expected, gfhost::PlaceFile(dir_fd_, "t.tmp", name, c.replace)) << c.what;
        // In the "a file, not replacing" case the existing file is empty, so "" here means that
        // "new" did not reach it.
        EXPECT_EQ(c.content, Read(name)) << c.what;
        struct stat st;
        // A successful placement must use up the temporary name; a refused one must leave it
        // there.
        EXPECT_EQ(c.expected == Placed::kPlaced, lstat(Path("t.tmp").c_str(), &st) != 0) << c.what;
        // After a refusal t.tmp still exists, and the next case needs the name free.
        unlink(Path("t.tmp").c_str());
    }
}

TEST_F(PlaceFileTest, ANewFileIsNeverWrittenThroughAPlantedName) {
    // The link dangles: victim does not exist, so a write that followed the link would create it
    // and the stat below would succeed.
    ASSERT_EQ(0, symlink(Path("victim").c_str(), Path("t.tmp").c_str()));
    EXPECT_FALSE(WriteTmp("new"));
    struct stat st;
    EXPECT_NE(0, stat(Path("victim").c_str(), &st));
    unlink(Path("t.tmp").c_str());
    const mode_t old = umask(0777);  // would leave the file mode 0000
    ASSERT_TRUE(WriteTmp("new"));
    umask(old);
    ASSERT_EQ(0, lstat(Path("t.tmp").c_str(), &st));
    // Creation alone would give 0600 & ~0777 = 0, so finding 0600 shows the mode is set
    // independently of the umask.
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(UnixSocketAddress, TakesPathsThatFitWholeAndNoOthers) {
    const std::string longest(gfhost::kMaxSocketPath, 'a');
    for (const auto& [path, fits] : {std::pair<std::string, bool>{"/run/s", true},
                                     {longest, true},
                                     {longest + "a", false},
                                     {"", false}}) {
        sockaddr_un addr;
        ASSERT_EQ(fits, gfhost::UnixSocketAddress(path, &addr)) << path.size();
        // A refused path leaves nothing to compare, and addr was never initialised here.
        if (!fits) continue;
        EXPECT_EQ(AF_UNIX, addr.sun_family);
        // Building the string stops at the first NUL, so equality also shows that the longest path
        // is terminated and not cut short.
        EXPECT_EQ(path, std::string(addr.sun_path));
    }
}

}  // namespace
