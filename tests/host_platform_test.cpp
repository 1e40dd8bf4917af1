// The Linux platform services, called directly as the TA calls them.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gf_identities.h"
#include "gf_platform.h"
#include "host_platform.h"
#include "instance_lock.h"
#include "support/host_state_dir.h"

namespace {

using testing_support::CounterFileBytes;
using testing_support::CounterPath;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;
using testing_support::WriteStateFileBytes;

// Drives the gf_ services against state files in a temporary directory and checks status codes,
// output values and the bytes left on disk. The fixture points the process-wide settings at its
// own directory before a test and resets faults, caller and print sink after it. Work that needs a
// second process, the instance lock or a redirected stderr runs in a forked child, whose exit code
// names the step that failed. Counter tests plant raw files and read them back, so they check the
// file format as well as the calls. The tests at the end use no fixture, and those on the address
// map empty that shared map before and after.
constexpr uint8_t kId = 0x4B;

class HostPlatform : public ::testing::Test {
  protected:
    void SetUp() override { Reconfigure(gfhost::Settings()); }
    // These three are process state, not fixture members, so they would carry over into the next
    // test. A print sink may also hold references to a test's local variables, which are gone by
    // now.
    void TearDown() override {
        gfhost::ClearFaults();
        gfhost::SetCaller(gfhost::Caller::kNormalWorld);
        gfhost::SetPrintSink(nullptr);
    }
    // Applies `s` with this test's state directory (a fresh load of every
    // file: nothing cached survives).
    void Reconfigure(gfhost::Settings s) {
        // Whatever directory the caller put in `s` is overwritten, so tests pass only the settings
        // they care about. The caller's own copy stays without a directory.
        s.state_dir = dir_.path();
        std::string error;
        ASSERT_TRUE(gfhost::Configure(s, &error)) << error;
    }
    // Uses EXPECT because a fatal gtest assertion needs a function returning void. After a failed
    // call the returned buffer is therefore still compared by the caller.
    std::vector<uint8_t> Derive(uint8_t kind) {
        std::vector<uint8_t> key(GF_DERIVED_KEY_SIZE);
        EXPECT_EQ(0, gf_derive_key(kind, key.data()));
        return key;
    }
    // gtest builds a new fixture object for each test, so no test sees the counters or the device
    // secret of another.
    TempDir dir_;
};

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A missing
// file gives 0, which cannot match an expected 0600 or 0700.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs `fn` in a child process; returns its exit status.
template <typename Fn>
int InChild(Fn fn) {
    pid_t pid = fork();
    // _exit skips exit handlers and stdio buffers inherited from the parent, which would otherwise
    // run or be flushed twice. Only the low eight bits of the result reach the parent, so `fn`
    // must return a small non-negative code.
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 marks a child that did not exit normally, such as one killed by a signal. It lies above
    // the codes the callbacks here return, so the two cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(HostPlatform, CounterCreateGetIncrementAndPersistence) {
    // Starts at a value no step expects, so the 0 seen after creation must have been written by
    // the call.
    uint32_t v = 99;
    EXPECT_EQ(gfhost::kStatusNotFound, gf_get_monotonic_counter(kId, &v));
    EXPECT_EQ(gfhost::kStatusNotFound, gf_inc_get_monotonic_counter(kId, &v));
    ASSERT_EQ(0, gf_create_monotonic_counter(kId, &v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(GF_ERR_COUNTER_EXISTS, gf_create_monotonic_counter(kId, &v));
    for (uint32_t want = 1; want <= 3; ++want) {
        ASSERT_EQ(0, gf_inc_get_monotonic_counter(kId, &v));
        EXPECT_EQ(want, v);
    }
    // Counters are independent per id.
    EXPECT_EQ(gfhost::kStatusNotFound, gf_get_monotonic_counter(kId + 1, &v));

    // Another process with the same state directory sees the value and
    // continues from it.
    EXPECT_EQ(0, InChild([] {
        // The child inherits the settings through fork and needs no Configure. Exit code 1 means
        // the parent's value 3 was not seen, 2 that the step to 4 failed.
        uint32_t c = 0;
        if (gf_get_monotonic_counter(kId, &c) != 0 || c != 3) return 1;
        return gf_inc_get_monotonic_counter(kId, &c) == 0 && c == 4 ? 0 : 2;
    }));
    // Drops anything this process holds in memory, so the 4 read next can only be what the child
    // stored in the file.
    Reconfigure(gfhost::Settings());
    ASSERT_EQ(0, gf_get_monotonic_counter(kId, &v));
    EXPECT_EQ(4u, v);
    EXPECT_EQ(CounterFileBytes(kId, 4), ReadFileBytes(CounterPath(dir_.path(), kId)));
    EXPECT_EQ(0600u, ModeOf(CounterPath(dir_.path(), kId)));
}

TEST_F(HostPlatform, CounterReadsTheDocumentedFileFormat) {
    // The counter is never created through the API here: a well-formed file under the right name
    // is enough for both reading and incrementing.
    WriteStateFileBytes(CounterPath(dir_.path(), kId), CounterFileBytes(kId, 41));
    uint32_t v = 0;
    ASSERT_EQ(0, gf_get_monotonic_counter(kId, &v));
    EXPECT_EQ(41u, v);
    ASSERT_EQ(0, gf_inc_get_monotonic_counter(kId, &v));
    EXPECT_EQ(42u, v);
}

TEST_F(HostPlatform, CorruptCounterFileIsReportedAndNeverReset) {
    const std::vector<uint8_t> good = CounterFileBytes(kId, 7);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The edits below pick entries by index, so the order of this list matters. "other counter id"
    // needs no edit: it is a well-formed file for id 0x4C stored under the name of 0x4B.
    std::vector<Case> cases = {
        {"empty", {}},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"extra byte", good},
        {"value changed", good},
        {"checksum changed", good},
        {"magic changed", good},
        {"other counter id", CounterFileBytes(kId + 1, 7)},
        {"reserved byte set", good},
    };
    cases[2].bytes.push_back(0);
    // One flipped bit in the value, with the checksum left as it was, must be enough for the file
    // to be rejected. The next line does the reverse and damages only the checksum.
    cases[3].bytes[8] ^= 0x01;
    cases[4].bytes[19] ^= 0x80;
    cases[5].bytes[0] = 'X';
    cases[7].bytes[6] = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = CounterPath(dir_.path(), kId);
        WriteStateFileBytes(path, c.bytes);
        uint32_t v = 1234;
        EXPECT_EQ(gfhost::kStatusCorrupt, gf_get_monotonic_counter(kId, &v));
        EXPECT_EQ(gfhost::kStatusCorrupt, gf_inc_get_monotonic_counter(kId, &v));
        // Creation must treat a damaged file as an existing counter. If it made a new one, the
        // count would restart at 0 and the damage would be hidden.
        EXPECT_EQ(GF_ERR_COUNTER_EXISTS, gf_create_monotonic_counter(kId, &v));
        // The output still holds its starting value, so none of the three failing calls wrote to
        // it.
        EXPECT_EQ(1234u, v);
        EXPECT_EQ(c.bytes, ReadFileBytes(path));
    }
}

TEST_F(HostPlatform, CounterStopsAtItsMaximum) {
    WriteStateFileBytes(CounterPath(dir_.path(), kId), CounterFileBytes(kId, UINT32_MAX));
    uint32_t v = 0;
    // At UINT32_MAX the next step would wrap to 0 and make the counter go backwards, so the
    // increment is refused and the stored value stays.
    EXPECT_EQ(gfhost::kStatusOverflow, gf_inc_get_monotonic_counter(kId, &v));
    ASSERT_EQ(0, gf_get_monotonic_counter(kId, &v));
    EXPECT_EQ(UINT32_MAX, v);
}

TEST_F(HostPlatform, LeftoverTemporaryFileFromACrashIsHarmless) {
    uint32_t v = 0;
    ASSERT_EQ(0, gf_create_monotonic_counter(kId, &v));
    ASSERT_EQ(0, gf_inc_get_monotonic_counter(kId, &v));
    // A crash between writing the temporary file and renaming it.
    WriteFileBytes(CounterPath(dir_.path(), kId) + ".tmp", {'j', 'u', 'n', 'k'});
    ASSERT_EQ(0, gf_get_monotonic_counter(kId, &v));
    EXPECT_EQ(1u, v);
    // This increment has to succeed although the temporary name is already taken by junk, and it
    // must continue from 1, the value in the real file.
    ASSERT_EQ(0, gf_inc_get_monotonic_counter(kId, &v));
    EXPECT_EQ(2u, v);
}

// While this process holds the instance lock, no other process changes the
// counter, so reads and creates answer from the value last read or written
// (a one-shot command reads the file once); increments still read the file.
// The kept value serves only the hold and the directory that kept it. Runs in
// a child: taking the lock makes the process undumpable.
TEST_F(HostPlatform, CounterIsKeptOnlyWithinOneInstanceHoldOfItsDirectory) {
    TempDir other;
    const std::string path = CounterPath(dir_.path(), kId);
    const std::string dir = dir_.path();
    // The exit codes 1 to 12 follow the order of the steps, so a failing status points at the
    // check that broke.
    EXPECT_EQ(0, InChild([&] {
        std::string error;
        auto hold = gfhost::InstanceLock::Acquire(dir, gfhost::InstanceRole::kClient, 0, &error);
        if (!hold) return 1;
        uint32_t v = 0;
        WriteStateFileBytes(path, CounterFileBytes(kId, 5));
        // The refused creation is also the first read under this hold: the 5 it finds in the file
        // is the value kept for the steps below.
        if (gf_create_monotonic_counter(kId, &v) != GF_ERR_COUNTER_EXISTS) return 2;
        WriteStateFileBytes(path, {'x'});  // what no other process can do now
        // The file is unreadable as a counter now, so getting 5 proves the answer came from
        // memory.
        if (gf_get_monotonic_counter(kId, &v) != 0 || v != 5) return 3;
        if (gf_create_monotonic_counter(kId, &v) != GF_ERR_COUNTER_EXISTS) return 4;
        // An increment starts from the file, not from the kept 5, so it meets the junk and fails
        // instead of writing 6 over it.
        if (gf_inc_get_monotonic_counter(kId, &v) != gfhost::kStatusCorrupt) return 5;
        WriteStateFileBytes(path, CounterFileBytes(kId, 8));
        // 8 from the file becomes 9, and 9 replaces the kept 5, as the next read shows.
        if (gf_inc_get_monotonic_counter(kId, &v) != 0 || v != 9) return 6;
        if (gf_get_monotonic_counter(kId, &v) != 0 || v != 9) return 7;
        // Another directory in the settings is read from its own file.
        gfhost::Settings s;
        s.state_dir = other.path();
        if (!gfhost::Configure(s, &error)) return 8;
        WriteStateFileBytes(CounterPath(other.path(), kId), CounterFileBytes(kId, 2));
        // The lock is still held, but for `dir`. The kept 9 belongs to that directory and must not
        // answer for this one, whose file says 2.
        if (gf_get_monotonic_counter(kId, &v) != 0 || v != 2) return 9;
        s.state_dir = dir;
        if (!gfhost::Configure(s, &error)) return 10;
        // Once the hold ends, every read goes to the file again.
        hold.reset();
        WriteStateFileBytes(path, CounterFileBytes(kId, 20));
        if (gf_get_monotonic_counter(kId, &v) != 0 || v != 20) return 11;
        // A second hold must begin with nothing kept. The file changes from 20 to 21 after the
        // lock is taken, and a value left from before would show as 20 or 9.
        hold = gfhost::InstanceLock::Acquire(dir, gfhost::InstanceRole::kClient, 0, &error);
        WriteStateFileBytes(path, CounterFileBytes(kId, 21));
        if (!hold || gf_get_monotonic_counter(kId, &v) != 0 || v != 21) return 12;
        return 0;
    }));
}

// The holder record is rewritten in place: a longer record left by an
// earlier holder leaves no line behind (a stale socket line would send
// clients to a daemon that is gone), a record with another link is replaced
// rather than written through, and one that is not a regular file is
// refused. Each case runs in a child, which takes the lock.
TEST_F(HostPlatform, HolderRecordIsRewrittenWholeAndNeverThroughALink) {
    const std::string record = dir_.path() + "/instance", elsewhere = dir_.path() + "/elsewhere";
    // This text is 230 bytes long, while a new record such as "pid 12345\nrole cli\n" takes 19. A
    // rewrite that did not cut the file would leave most of the old text, socket line included,
    // behind the new one.
    const std::string stale = "pid 1\nrole serve\nsocket /tmp/" + std::string(200, 's') + "\n";
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture and get both paths and the
        // text as arguments.
        void (*plant)(const std::string& record, const std::string& elsewhere,
                      const std::string& stale);
        bool refused;
    };
    const Case cases[] = {
        {"none", [](const std::string&, const std::string&, const std::string&) {}, false},
        {"longer record",
         [](const std::string& r, const std::string&, const std::string& text) {
             WriteFileBytes(r, std::vector<uint8_t>(text.begin(), text.end()));
         },
         false},
        {"hard link",
         [](const std::string& r, const std::string& e, const std::string& text) {
             WriteStateFileBytes(e, std::vector<uint8_t>(text.begin(), text.end()));
             ASSERT_EQ(0, link(e.c_str(), r.c_str()));
         },
         false},
        {"symbolic link",
         [](const std::string& r, const std::string& e, const std::string& text) {
             WriteStateFileBytes(e, std::vector<uint8_t>(text.begin(), text.end()));
             ASSERT_EQ(0, symlink(e.c_str(), r.c_str()));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case planted. The results are ignored because either file may
        // not exist.
        unlink(record.c_str());
        unlink(elsewhere.c_str());
        c.plant(record, elsewhere, stale);
        const std::string dir = dir_.path();
        const int status = InChild([&] {
            std::string error;
            auto hold = gfhost::InstanceLock::Acquire(dir, gfhost::InstanceRole::kCli, 0, &error);
            // Only a refusal for the expected reason gives 10. Any other failure to take the lock
            // gives 1, so the symbolic link case cannot pass by accident.
            if (!hold) return error.find("not a regular file") != std::string::npos ? 10 : 1;
            gfhost::InstanceHolder holder;
            if (!gfhost::FindInstanceHolder(dir, &holder)) return 2;
            // The record is looked up while the lock is held, so it must name this child. An empty
            // socket shows that the planted socket line is not picked up.
            if (holder.pid != getpid() || holder.role != "cli" || !holder.socket.empty()) return 3;
            const std::string want = "pid " + std::to_string(getpid()) + "\nrole cli\n";
            const std::vector<uint8_t> got = ReadFileBytes(dir + "/instance");
            if (std::string(got.begin(), got.end()) != want) return 4;
            return ModeOf(dir + "/instance") == 0600 ? 0 : 5;
        });
        EXPECT_EQ(c.refused ? 10 : 0, status);
        // The first letter selects "hard link" and "symbolic link", the two cases that plant a
        // second file. That file must still hold the old text, whether the lock was granted or
        // refused.
        if (c.name[0] == 'h' || c.name[0] == 's') {
            EXPECT_EQ(std::vector<uint8_t>(stale.begin(), stale.end()), ReadFileBytes(elsewhere));
        }
    }
}

// Files that appear after the settings were checked are checked again on
// the descriptor each open returns: a FIFO is refused without waiting on it,
// a counter under a link is never followed, and the reason is kept for the
// host to show.
TEST_F(HostPlatform, StateFilesPlantedAfterConfigureAreRefusedWhenOpened) {
    const std::string secret = dir_.path() + "/device_secret";
    // With no writer, a plain blocking open for reading would wait here for ever, so a regression
    // shows up as a hanging test.
    ASSERT_EQ(0, mkfifo(secret.c_str(), 0600));
    uint8_t key[GF_DERIVED_KEY_SIZE];
    EXPECT_EQ(gfhost::kStatusIo, gf_derive_key(1, key));
    EXPECT_NE(std::string::npos, gfhost::TakeStateError().find(secret + " is a FIFO"));
    // Taking the reason also clears it, so an old message cannot be shown for a later failure.
    EXPECT_EQ("", gfhost::TakeStateError()) << "taken once";

    // The link target is a valid counter file on purpose: if the link were followed, the read
    // would succeed with 9 instead of failing.
    WriteStateFileBytes(dir_.path() + "/elsewhere", CounterFileBytes(kId, 9));
    // The target is relative, so it resolves in the directory that holds the link.
    ASSERT_EQ(0, symlink("elsewhere", CounterPath(dir_.path(), kId).c_str()));
    uint32_t v = 0;
    EXPECT_EQ(gfhost::kStatusIo, gf_get_monotonic_counter(kId, &v));
    EXPECT_EQ(gfhost::kStatusIo, gf_inc_get_monotonic_counter(kId, &v));
    EXPECT_NE(std::string::npos, gfhost::TakeStateError().find("is a symbolic link"));
    EXPECT_EQ(CounterFileBytes(kId, 9), ReadFileBytes(dir_.path() + "/elsewhere"));
}

TEST_F(HostPlatform, DerivedKeysAreStableAcrossProcessesAndDifferPerKind) {
    std::set<std::vector<uint8_t>> keys;
    std::vector<std::vector<uint8_t>> first;
    for (uint8_t kind = 1; kind <= 7; ++kind) {
        first.push_back(Derive(kind));
        keys.insert(first.back());
    }
    // A set drops duplicates, so seven entries for seven kinds means that no two keys are equal.
    EXPECT_EQ(7u, keys.size());
    const std::string secret_path = dir_.path() + "/device_secret";
    EXPECT_EQ(0600u, ModeOf(secret_path));
    EXPECT_EQ(32u, ReadFileBytes(secret_path).size());

    // A new process reloads the secret from the state directory.
    const std::vector<uint8_t> kind3 = first[2];
    EXPECT_EQ(0, InChild([&] {
        gfhost::Settings s;
        s.state_dir = dir_.path();
        std::string error;
        // The forked child starts with the parent's state in memory. Configuring again forces a
        // load from disk, without which an equal key would prove nothing about the file.
        if (!gfhost::Configure(s, &error)) return 1;
        uint8_t key[GF_DERIVED_KEY_SIZE];
        if (gf_derive_key(3, key) != 0) return 2;
        return memcmp(key, kind3.data(), sizeof(key)) == 0 ? 0 : 3;
    }));

    // Another state directory means another device.
    TempDir other;
    gfhost::Settings s;
    s.state_dir = other.path();
    ASSERT_TRUE(gfhost::Configure(s, nullptr));
    EXPECT_NE(kind3, Derive(3));
}

TEST_F(HostPlatform, DeriveKeyRejectsKindsOutsideOneToSeven) {
    uint8_t key[GF_DERIVED_KEY_SIZE];
    // 0 and 8 lie just outside the range on either side, and 255 is the largest value the type can
    // hold.
    for (uint8_t kind : {0, 8, 255}) {
        EXPECT_NE(0, gf_derive_key(kind, key)) << int(kind);
    }
    EXPECT_NE(0, gf_derive_key(1, nullptr));
}

TEST_F(HostPlatform, DeviceSecretFromSettings) {
    gfhost::Settings s;
    // 64 hex digits make a 32-byte secret, the same size as the file in the state directory.
    s.device_secret_hex = std::string(64, 'a');
    Reconfigure(s);
    const std::vector<uint8_t> a = Derive(1);
    s.device_secret_hex[0] = 'b';
    Reconfigure(s);
    const std::vector<uint8_t> b = Derive(1);
    EXPECT_NE(a, b);
    s.device_secret_hex[0] = 'A';  // hex digits in either case
    Reconfigure(s);
    EXPECT_EQ(a, Derive(1));
    // The state directory's secret is neither made nor used.
    EXPECT_TRUE(ReadFileBytes(dir_.path() + "/device_secret").empty());

    // In turn: one digit short, one byte too long, and the right length with two characters that
    // are not hex digits.
    for (const std::string& bad : {std::string(63, 'a'), std::string(66, 'a'),
                                   std::string(62, 'a') + "zz"}) {
        gfhost::Settings bs;
        bs.state_dir = dir_.path();
        bs.device_secret_hex = bad;
        std::string error;
        EXPECT_FALSE(gfhost::Configure(bs, &error));
        EXPECT_EQ(std::string::npos, error.find(bad)) << "the secret must not be echoed";
    }
}

TEST_F(HostPlatform, CorruptDeviceSecretFileFailsAndIsKept) {
    const std::string path = dir_.path() + "/device_secret";
    // One byte short of the 32 a secret file holds.
    const std::vector<uint8_t> short_secret(31, 0x5A);
    WriteStateFileBytes(path, short_secret);
    // Configuring is expected to succeed with the damaged file in place; the damage is reported
    // only when a key is derived.
    Reconfigure(gfhost::Settings());
    uint8_t key[GF_DERIVED_KEY_SIZE];
    EXPECT_EQ(gfhost::kStatusCorrupt, gf_derive_key(1, key));
    // Replacing the file would silently change every key derived from it, so the bad bytes have to
    // stay as they were.
    EXPECT_EQ(short_secret, ReadFileBytes(path));
}

TEST_F(HostPlatform, DefaultStateDirectoryUnderXdgStateHome) {
    TempDir xdg;
    const char* old = getenv("XDG_STATE_HOME");
    // Copied because the later setenv may invalidate the pointer getenv returned.
    std::string saved = old != nullptr ? old : "";
    const std::string base = xdg.path() + "/nested";
    setenv("XDG_STATE_HOME", base.c_str(), 1);
    std::string error;
    bool ok = gfhost::Configure(gfhost::Settings(), &error);
    // The environment is restored before the first assertion, since a fatal one leaves the test at
    // once. A variable that was unset is unset again rather than left empty.
    if (old != nullptr) {
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(base + "/orvik-keymaster", gfhost::StateDir());
    EXPECT_EQ(0700u, ModeOf(gfhost::StateDir()));
    // `base` did not exist either, so the parent directory made on the way must be just as private
    // as the last one.
    EXPECT_EQ(0700u, ModeOf(base));
}

TEST_F(HostPlatform, CallerIdentities) {
    uint8_t own[GF_TA_PUBLIC_KEY_SIZE];
    ASSERT_EQ(0, gf_ta_get_public_key(own));
    struct Case {
        gfhost::Caller caller;
        uint32_t is_ta;
        std::string id;        // empty: not checked
        bool same_signer;
    };
    const Case cases[] = {
        {gfhost::Caller::kNormalWorld, 0, "", false},
        {gfhost::Caller::kGatekeeper, 1, GF_GATEKEEPER_TA_UUID, true},
        {gfhost::Caller::kGatekeeperOtherSigner, 1, GF_GATEKEEPER_TA_UUID, false},
        {gfhost::Caller::kOtherTa, 1, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.caller));
        gfhost::SetCaller(c.caller);
        gf_caller_info_t info;
        // A nonzero fill means the terminator checked below must have been written by the call and
        // cannot be left over from the buffer.
        memset(&info, 0xEE, sizeof(info));
        ASSERT_EQ(0, gf_get_caller_info(&info));
        EXPECT_EQ(c.is_ta, info.is_ta);
        EXPECT_EQ('\0', info.caller_id[GF_CALLER_ID_LENGTH]);
        EXPECT_EQ(size_t{GF_CALLER_ID_LENGTH}, strlen(info.caller_id));
        if (!c.id.empty()) {
            EXPECT_EQ(c.id, info.caller_id);
        }
        if (c.caller == gfhost::Caller::kOtherTa) {
            EXPECT_STRNE(GF_GATEKEEPER_TA_UUID, info.caller_id);
        }
        uint8_t theirs[GF_TA_PUBLIC_KEY_SIZE];
        int32_t rc = gf_ta_get_caller_public_key(theirs);
        // A normal world caller is not a TA and has no signer key, so the call must fail and
        // `theirs` is left out of the comparison.
        if (c.is_ta == 0) {
            EXPECT_NE(0, rc);
        } else {
            ASSERT_EQ(0, rc);
            EXPECT_EQ(c.same_signer, memcmp(own, theirs, sizeof(own)) == 0);
        }
    }
    // Pins the size of the structure, so a change to its fields or padding does not go unnoticed.
    EXPECT_EQ(44u, sizeof(gf_caller_info_t));
}

TEST_F(HostPlatform, ClockIsBootTimePlusTestOffset) {
    uint64_t before = 0, after = 0;
    ASSERT_EQ(0, gf_psta_get_timestamp(&before));
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const uint64_t boot_ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    // One hour, 3,600,000 ms. Both earlier readings are taken before this step, so each gives a
    // lower bound for `after`; no exact value can be checked because time keeps running.
    gfhost::AdvanceClockMs(3600 * 1000);
    ASSERT_EQ(0, gf_psta_get_timestamp(&after));
    EXPECT_GE(after, before + 3600 * 1000);
    EXPECT_GE(after, boot_ms + 3600 * 1000);
    EXPECT_GE(gfhost::ClockMs(), after);
}

TEST_F(HostPlatform, VerifiedBootBlock) {
    std::vector<uint8_t> buf(4096, 0xCC);
    uint32_t n = 0;
    ASSERT_EQ(0, gf_get_gvb(buf.data(), 2052, &n));
    ASSERT_EQ(2052u, n);
    EXPECT_EQ((std::vector<uint8_t>{0x45, 0x47, 0x52, 0x4F}),
              std::vector<uint8_t>(buf.begin(), buf.begin() + 4));  // unlocked
    // The buffer is larger than the request, so its first byte past the block must still have the
    // fill value.
    EXPECT_EQ(0xCC, buf[2052]) << "wrote past the block";
    ASSERT_EQ(0, gf_get_gvb(buf.data(), 100, &n));
    EXPECT_EQ(100u, n);
    // One byte more than `buf` holds. The request has to be refused, because filling it would
    // overrun the buffer.
    EXPECT_NE(0, gf_get_gvb(buf.data(), 4097, &n));

    // A block from a file, returned as it is.
    std::vector<uint8_t> block(2052);
    // Stepping by 7 modulo 256 repeats only after 256 bytes, so a shifted or misplaced copy would
    // not compare equal. For example, byte 37 is 259 - 256 = 3.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    const std::string path = dir_.path() + "/gvb.bin";
    WriteFileBytes(path, block);
    gfhost::Settings s;
    s.gvb_file = path;
    Reconfigure(s);
    ASSERT_EQ(0, gf_get_gvb(buf.data(), 2052, &n));
    EXPECT_EQ(block, std::vector<uint8_t>(buf.begin(), buf.begin() + n));

    // This fault does not make the call fail: it still returns 0 but reports another size, so a
    // caller has to check `n` itself.
    gfhost::SetFault(gfhost::Fault::kGvbWrongSize, true);
    ASSERT_EQ(0, gf_get_gvb(buf.data(), 2052, &n));
    EXPECT_NE(2052u, n);

    std::string error;
    // Reconfigure set the directory only in its own copy, so it must be filled in here before
    // Configure is called directly.
    s.state_dir = dir_.path();
    s.gvb_file = dir_.path() + "/missing";
    EXPECT_FALSE(gfhost::Configure(s, &error));
    s.gvb_file = path;
    // Empty, one byte short, one byte long and far too long: only exactly 2052 bytes are accepted,
    // and the error has to name that size.
    for (size_t size : {0, 2051, 2053, 4097}) {
        WriteFileBytes(path, std::vector<uint8_t>(size));
        EXPECT_FALSE(gfhost::Configure(s, &error)) << size;
        EXPECT_NE(std::string::npos, error.find("2052")) << error;
    }
}

TEST_F(HostPlatform, InjectedFaultsFailEachService) {
    struct Case {
        gfhost::Fault fault;
        int32_t (*call)();
    };
    uint32_t v;
    ASSERT_EQ(0, gf_create_monotonic_counter(kId, &v));
    // A normal world caller has no public key, so kCallerPublicKey would fail even without its
    // fault.
    gfhost::SetCaller(gfhost::Caller::kGatekeeper);
    const Case cases[] = {
        // Creating an existing counter is a success for this purpose.
        {gfhost::Fault::kCounterCreate, [] {
             uint32_t x;
             int32_t rc = gf_create_monotonic_counter(kId + 1, &x);
             return rc == GF_ERR_COUNTER_EXISTS ? 0 : rc;
         }},
        {gfhost::Fault::kCounterRead, [] { uint32_t x; return gf_get_monotonic_counter(kId, &x); }},
        {gfhost::Fault::kCounterIncrement, [] { uint32_t x; return gf_inc_get_monotonic_counter(kId, &x); }},
        {gfhost::Fault::kDeriveKey, [] { uint8_t k[32]; return gf_derive_key(1, k); }},
        {gfhost::Fault::kTimestamp, [] { uint64_t t; return gf_psta_get_timestamp(&t); }},
        {gfhost::Fault::kGettid, [] { uint32_t t; return gf_gettid(&t); }},
        {gfhost::Fault::kCallerInfo, [] { gf_caller_info_t i; return gf_get_caller_info(&i); }},
        {gfhost::Fault::kTaPublicKey, [] { uint8_t k[256]; return gf_ta_get_public_key(k); }},
        {gfhost::Fault::kCallerPublicKey, [] { uint8_t k[256]; return gf_ta_get_caller_public_key(k); }},
        {gfhost::Fault::kEntropy, [] { uint8_t b[32]; return gf_get_entropy(b, sizeof(b)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // Each service must work before the fault, fail with the injected status during it and
        // work again after it, so the failure can only come from that one fault.
        ASSERT_EQ(0, c.call());
        gfhost::SetFault(c.fault, true);
        EXPECT_EQ(gfhost::kStatusInjected, c.call());
        gfhost::SetFault(c.fault, false);
        EXPECT_EQ(0, c.call());
    }
    gfhost::SetFault(gfhost::Fault::kTimestamp, true);
    gfhost::SetFault(gfhost::Fault::kGettid, true);
    gfhost::ClearFaults();
    uint64_t t;
    EXPECT_EQ(0, gf_psta_get_timestamp(&t));
    // The failed increment did not move the counter.
    ASSERT_EQ(0, gf_get_monotonic_counter(kId, &v));
    // The increment ran three times in the loop. The first and last counted and the faulted one
    // did not, which gives 2.
    EXPECT_EQ(2u, v);
}

TEST_F(HostPlatform, EntropyFillsWhatIsAskedUpToItsBound) {
    uint8_t a[GF_ENTROPY_MAX + 1], b[GF_ENTROPY_MAX];
    memset(a, 0, sizeof(a));
    ASSERT_EQ(0, gf_get_entropy(a, GF_ENTROPY_MAX));
    ASSERT_EQ(0, gf_get_entropy(b, GF_ENTROPY_MAX));
    EXPECT_NE(0, memcmp(a, b, GF_ENTROPY_MAX));
    // `a` is one byte longer than the request and was zeroed, so a nonzero last byte would mean an
    // overrun.
    EXPECT_EQ(0, a[GF_ENTROPY_MAX]) << "wrote past the request";
    // A null buffer is accepted when nothing is asked for, but refused below as soon as one byte
    // is.
    EXPECT_EQ(0, gf_get_entropy(nullptr, 0));
    EXPECT_EQ(gfhost::kStatusBadArgument, gf_get_entropy(a, GF_ENTROPY_MAX + 1));
    EXPECT_EQ(gfhost::kStatusBadArgument, gf_get_entropy(nullptr, 1));
}

TEST_F(HostPlatform, ThreadIdIsTheCallingThreads) {
    uint32_t here = 0, there = 0;
    ASSERT_EQ(0, gf_gettid(&here));
    EXPECT_EQ(static_cast<uint32_t>(syscall(SYS_gettid)), here);
    // The join makes `there` readable without a race. The calling thread stays alive throughout,
    // so the system cannot give its id to the new thread.
    std::thread([&] { gf_gettid(&there); }).join();
    EXPECT_NE(here, there);
}

TEST_F(HostPlatform, PrintWritesOneBoundedLine) {
    std::vector<std::string> lines;
    // The sink refers to the local `lines`, so it must not outlive this test; TearDown removes it.
    gfhost::SetPrintSink([&](const std::string& l) { lines.push_back(l); });
    gf_print("init_keymaster1 failed:%x\n", 3);
    gf_print("%s", "two\nlines");
    gf_print("%s", std::string(5000, 'x').c_str());
    ASSERT_EQ(3u, lines.size());
    // The sink gets the text without its final newline. A newline inside the text becomes a space,
    // and 5000 characters are cut to 1023, so one call gives one line of limited length.
    EXPECT_EQ("init_keymaster1 failed:3", lines[0]);
    EXPECT_EQ("two lines", lines[1]);
    EXPECT_EQ(std::string(1023, 'x'), lines[2]);
}

TEST_F(HostPlatform, PrintGoesToStandardErrorWithoutASink) {
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    // Redirecting stderr in a child leaves the test's own stderr alone.
    int status = InChild([&] {
        dup2(pipefd[1], STDERR_FILENO);
        gf_print("hello %d\n", 7);
        return 0;
    });
    // Without closing the last write end, the read below would block for ever if the child had
    // printed nothing.
    close(pipefd[1]);
    char buf[64] = {};
    ssize_t n = read(pipefd[0], buf, sizeof(buf) - 1);
    close(pipefd[0]);
    EXPECT_EQ(0, status);
    // A failed read returns -1, which as a string length would become a huge number, so it is
    // turned into 0.
    EXPECT_EQ("hello 7\n", std::string(buf, n > 0 ? n : 0));
}

TEST(HostMemcpy, BoundedCopy) {
    uint8_t dst[4] = {9, 9, 9, 9};
    const uint8_t src[5] = {1, 2, 3, 4, 5};
    // Five bytes do not fit in four. The copy is refused as a whole, and the next check shows that
    // not even the first four bytes were written.
    EXPECT_EQ(-1, gf_memcpy_s(dst, sizeof(dst), src, 5));
    EXPECT_EQ((std::vector<uint8_t>{9, 9, 9, 9}), std::vector<uint8_t>(dst, dst + 4));
    EXPECT_EQ(0, gf_memcpy_s(dst, sizeof(dst), src, 4));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), std::vector<uint8_t>(dst, dst + 4));
    EXPECT_EQ(0, gf_memcpy_s(dst, 0, nullptr, 0));
}

TEST(HostAddressMap, ResolvesOnlyMappedBytes) {
    gfhost::UnmapAll();
    std::vector<uint8_t> a(100), b(10);
    const uint32_t addr_a = gfhost::MapBuffer(a.data(), a.size());
    const uint32_t addr_b = gfhost::MapBuffer(b.data(), b.size());
    ASSERT_NE(0u, addr_a);
    ASSERT_NE(0u, addr_b);
    EXPECT_EQ(a.data(), gf_resolve_address(addr_a, 100));
    // 40 + 60 ends exactly at the buffer's 100 bytes and is allowed; 40 + 61 below goes one byte
    // past and is not.
    EXPECT_EQ(a.data() + 40, gf_resolve_address(addr_a + 40, 60));
    EXPECT_EQ(nullptr, gf_resolve_address(addr_a, 101));
    EXPECT_EQ(nullptr, gf_resolve_address(addr_a + 40, 61));
    EXPECT_EQ(nullptr, gf_resolve_address(addr_a + 101, 0));
    EXPECT_EQ(b.data(), gf_resolve_address(addr_b, 10));
    // Adding this size to the address would wrap round to a small end value, so a simple check of
    // address plus size against the end would let it through.
    EXPECT_EQ(nullptr, gf_resolve_address(addr_b, UINT64_MAX));
    // Address 0 never resolves, which lets MapBuffer return 0 for a buffer it did not map.
    EXPECT_EQ(nullptr, gf_resolve_address(0, 0));
    EXPECT_EQ(0u, gfhost::MapBuffer(nullptr, 0));
    gfhost::UnmapAll();
    EXPECT_EQ(nullptr, gf_resolve_address(addr_a, 1));
    EXPECT_EQ(nullptr, gf_resolve_address(addr_b, 1));
}

// A response buffer comes to the TA uninitialized: the TA must see only
// zeroes or its own writes, and bytes it never reached must stay untouched
// (zeroing a whole large capacity per call is what this saves).
TEST(HostAddressMap, ZeroesOnlyWhatTheTaReaches) {
    gfhost::UnmapAll();
    std::vector<uint8_t> stale(64, 0xAA), plain(8, 0xBB);
    const uint32_t addr = gfhost::MapBuffer(stale.data(), stale.size(), /*zero_on_touch=*/true);
    const uint32_t addr_plain = gfhost::MapBuffer(plain.data(), plain.size());
    EXPECT_EQ(0u, gfhost::TouchedSize(addr));
    uint8_t* p = static_cast<uint8_t*>(gf_resolve_address(addr, 10));
    ASSERT_EQ(stale.data(), p);
    p[3] = 0x77;  // the TA's own write survives later resolutions
    // This range covers bytes 4 to 23, but bytes 0 to 9 were zeroed by the first call. Only 10 to
    // 23 may be zeroed now, or the 0x77 at byte 3 and later writes like it would be at risk.
    EXPECT_EQ(stale.data() + 4, gf_resolve_address(addr + 4, 20));
    EXPECT_EQ(stale.data(), gf_resolve_address(addr, 5));
    // The touched size is the furthest end reached, 4 + 20 = 24. The later, shorter request for 5
    // bytes does not lower it.
    EXPECT_EQ(24u, gfhost::TouchedSize(addr));
    std::vector<uint8_t> want(24, 0);
    want[3] = 0x77;
    // Bytes 24 to 63 were never resolved, so they keep their old 0xAA.
    want.resize(64, 0xAA);
    EXPECT_EQ(want, stale);
    EXPECT_EQ(nullptr, gf_resolve_address(addr, 65));
    EXPECT_EQ(want, stale) << "a refused resolution zeroes nothing";
    ASSERT_EQ(plain.data(), gf_resolve_address(addr_plain, 8));
    // Without zero_on_touch the contents stay as they are, and no touched size is recorded even
    // after a full resolution.
    EXPECT_EQ(std::vector<uint8_t>(8, 0xBB), plain);
    EXPECT_EQ(0u, gfhost::TouchedSize(addr_plain));
    gfhost::UnmapAll();
    EXPECT_EQ(0u, gfhost::TouchedSize(addr));
}

}  // namespace
