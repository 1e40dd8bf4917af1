// The daemon's frame reader and in-flight budget on byte strings: frames in
// any split, bodies in and out of the inline area, refusals and waits for
// the budget, and streams that must end.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_reader.h"

namespace {

using kmctl::FrameReader;
using kmctl::InflightBudget;
using kmctl::kFrameOverhead;
using State = FrameReader::State;
using Bytes = std::vector<uint8_t>;

Bytes Frame(uint32_t command, uint32_t capacity, const Bytes& body) {
    return okm::EncodeRequest(command, 0, capacity, body);
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

struct Got {
    uint32_t command;
    Bytes body;
    bool refused;
};

// Feeds `stream` in pieces of at most `piece` bytes (what the reader takes
// at once bounds each), answering every frame as soon as it is whole.
std::vector<Got> Feed(FrameReader* r, const Bytes& stream, size_t piece) {
    std::vector<Got> got;
    size_t at = 0;
    auto collect = [&] {
        while (r->state() == State::kReady || r->state() == State::kRefused) {
            const bool refused = r->state() == State::kRefused;
            Bytes body;
            if (!refused) body.assign(r->body(), r->body() + r->header().size);
            got.push_back({r->header().command, body, refused});
            r->Done();
        }
    };
    while (at < stream.size()) {
        size_t room = 0;
        uint8_t* space = r->Space(&room);
        if (space == nullptr) break;
        const size_t n = std::min({room, piece, stream.size() - at});
        memcpy(space, stream.data() + at, n);
        at += n;
        r->Commit(n);
        collect();
    }
    return got;
}

TEST(DaemonFrameReader, AssemblesFramesFromAnySplit) {
    // Small, empty and larger-than-inline bodies, back to back.
    const Bytes small = Pattern(40, 1), big = Pattern(3 * FrameReader::kInline + 5, 9);
    Bytes stream = Frame(0x2001, 64, small);
    const Bytes empty = Frame(0x2002, 0, {}), large = Frame(0x200C, 4096, big);
    stream.insert(stream.end(), empty.begin(), empty.end());
    stream.insert(stream.end(), large.begin(), large.end());
    stream.insert(stream.end(), empty.begin(), empty.end());
    for (size_t piece : {size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{4096},
                         stream.size()}) {
        SCOPED_TRACE(piece);
        InflightBudget budget(1 << 20);
        {
            FrameReader r(&budget);
            const std::vector<Got> got = Feed(&r, stream, piece);
            ASSERT_EQ(4u, got.size());
            EXPECT_EQ(0x2001u, got[0].command);
            EXPECT_EQ(small, got[0].body);
            EXPECT_EQ(0x2002u, got[1].command);
            EXPECT_TRUE(got[1].body.empty());
            EXPECT_EQ(big, got[2].body);
            EXPECT_EQ(0x2002u, got[3].command);
            EXPECT_FALSE(r.Receiving());
            EXPECT_EQ(0u, budget.in_use());
        }
    }
}

TEST(DaemonFrameReader, HoldsItsFrameInTheBudgetUntilDone) {
    InflightBudget budget(1 << 20);
    FrameReader r(&budget);
    const Bytes f = Frame(0x2001, 1000, Pattern(100, 3));
    size_t room;
    memcpy(r.Space(&room), f.data(), 20);
    EXPECT_EQ(State::kBody, r.Commit(20));
    EXPECT_TRUE(r.Receiving());
    EXPECT_EQ(kFrameOverhead + 100 + 1000, budget.in_use());
    memcpy(r.Space(&room), f.data() + 20, f.size() - 20);
    EXPECT_EQ(State::kReady, r.Commit(f.size() - 20));
    EXPECT_FALSE(r.Receiving());
    EXPECT_EQ(nullptr, r.Space(&room)) << "no bytes taken while a frame waits for its answer";
    EXPECT_EQ(kFrameOverhead + 100 + 1000, budget.in_use());
    EXPECT_EQ(State::kHeader, r.Done());
    EXPECT_EQ(0u, budget.in_use());
}

// Two connections share a small budget: a frame that does not fit what is
// left waits its turn, one larger than the whole budget is dropped and
// refused, and the stream stays in step after both.
TEST(DaemonFrameReader, WaitsForRoomOrRefusesWhatNeverFits) {
    const uint64_t limit = kFrameOverhead + 6000 + 100;
    InflightBudget budget(limit);
    auto a = std::make_unique<FrameReader>(&budget);
    FrameReader b(&budget), c(&budget);
    Bytes first = Frame(1, 100, Pattern(6000, 1));
    first.pop_back();  // the last byte is yet to come
    ASSERT_TRUE(Feed(a.get(), first, 64).empty());
    EXPECT_EQ(State::kBody, a->state());
    const Bytes next = Frame(2, 0, Pattern(10, 2));
    EXPECT_TRUE(Feed(&b, next, 64).empty());
    EXPECT_EQ(State::kWaitBudget, b.state());
    EXPECT_FALSE(b.Receiving()) << "a wait for room is not the peer's delay";
    EXPECT_EQ(State::kWaitBudget, b.Retry());
    // A third frame may not pass the one waiting, even though it would fit.
    (void)Feed(&c, Frame(3, 0, {}), 64);
    EXPECT_EQ(State::kWaitBudget, c.state());
    a.reset();  // the connection ends: its reservation goes with it
    EXPECT_EQ(State::kReady, b.Retry());
    EXPECT_EQ(Pattern(10, 2), Bytes(b.body(), b.body() + 10));
    EXPECT_EQ(State::kReady, c.Retry());

    InflightBudget tiny(kFrameOverhead + 50);
    FrameReader d(&tiny);
    Bytes stream = Frame(4, 0, Pattern(51, 4));
    const Bytes ok = Frame(5, 0, Pattern(50, 5));
    stream.insert(stream.end(), ok.begin(), ok.end());
    const std::vector<Got> got = Feed(&d, stream, 7);
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(got[0].refused);
    EXPECT_FALSE(got[1].refused);
    EXPECT_EQ(Pattern(50, 5), got[1].body);
    EXPECT_EQ(0u, tiny.in_use());
}

TEST(DaemonFrameReader, BreaksOnFramesOverTheLimit) {
    for (const auto& [capacity, size] :
         {std::pair<uint32_t, uint32_t>{(64u << 20) + 1, 0}, {0, (64u << 20) + 1},
          {0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        InflightBudget budget(uint64_t{1} << 40);
        FrameReader r(&budget);
        Bytes header(okm::kRequestHeaderSize);
        okm::EncodeRequestHeader({0x2001, 0, capacity, size}, header.data());
        (void)Feed(&r, header, header.size());
        EXPECT_EQ(State::kBroken, r.state());
        EXPECT_FALSE(r.out_of_memory());
        EXPECT_EQ(0u, budget.in_use());
    }
}

}  // namespace
