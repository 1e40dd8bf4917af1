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

// Copies bytes [at, at + n) of `frame` to where the reader takes them; n.
size_t Copy(FrameReader* r, const Bytes& frame, size_t at, size_t n) {
    size_t room = 0;
    uint8_t* space = r->Space(&room);
    n = std::min(n, room);
    if (n > 0) memcpy(space, frame.data() + at, n);
    return n;
}

// Fills a reader's present room from `frame` at *at; its state after.
State FillRoom(FrameReader* r, const Bytes& frame, size_t* at) {
    size_t room = 0;
    r->Space(&room);
    const size_t n = Copy(r, frame, *at, room);
    *at += n;
    return r->Commit(n);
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
        InflightBudget budget(1 << 20, 1 << 20);
        InflightBudget::Account account;
        {
            // A small first grant: the large body grows twice on the way.
            FrameReader r(&budget, &account, 1024);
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

// A large body holds room as its bytes come, first a grant, then as much
// again each time it is full; a small frame holds none; Done gives it back.
TEST(DaemonFrameReader, HoldsRoomAsTheBodyArrives) {
    InflightBudget budget(1 << 20, 1 << 20);
    InflightBudget::Account account;
    FrameReader r(&budget, &account, FrameReader::kInline);
    const Bytes f = Frame(0x2001, 60000, Pattern(20000, 3));
    size_t at = 0;
    EXPECT_EQ(State::kBody, r.Commit(Copy(&r, f, 0, 16)));
    at = 16;
    EXPECT_EQ(4096u, budget.in_use()) << "the header alone holds the first grant, not 80000";
    EXPECT_EQ(4096u, account.held);
    std::vector<uint64_t> held;
    while (r.state() == State::kBody) {
        FillRoom(&r, f, &at);
        held.push_back(budget.in_use());
    }
    EXPECT_EQ((std::vector<uint64_t>{8192, 16384, 20000, 20000}), held)
        << "as much again each time, up to the body's size";
    EXPECT_EQ(State::kReady, r.state());
    EXPECT_EQ(Pattern(20000, 3), Bytes(r.body(), r.body() + 20000));
    EXPECT_EQ(State::kHeader, r.Done());
    EXPECT_EQ(0u, budget.in_use());
    EXPECT_EQ(0u, account.held);
    (void)Feed(&r, Frame(0x2002, 1 << 16, Pattern(100, 4)), 7);
    EXPECT_EQ(0u, budget.in_use()) << "a frame within the inline area holds nothing";
}

// Room short: frames wait first come, first served; the first in line gets
// an overdraft so that one frame always goes on, and no other frame gets
// one until it is done. A body starts only within its peer's share, and
// one waiting for that holds up no other peer. A frame one uid could never
// hold is dropped and refused with the stream kept in step.
TEST(DaemonFrameReader, WaitsForRoomWithOneOverdraftAndRefusesWhatNeverFits) {
    InflightBudget budget(10000, 9500);
    InflightBudget::Account one, two;
    FrameReader a(&budget, &one, 6000), b(&budget, &two, 6000);
    const Bytes fa = Frame(1, 0, Pattern(9000, 1)), fb = Frame(2, 0, Pattern(9000, 2));
    size_t at_a = 0, at_b = 0;
    EXPECT_EQ(State::kBody, FillRoom(&a, fa, &at_a));  // header and 4080 body bytes
    EXPECT_EQ(6000u, one.held);
    EXPECT_EQ(State::kWaitBudget, FillRoom(&b, fb, &at_b));
    EXPECT_FALSE(b.Receiving()) << "a wait for room is not the peer's delay";
    // a needs more, but b is first in line and gets the overdraft.
    EXPECT_EQ(State::kWaitBudget, FillRoom(&a, fa, &at_a));
    EXPECT_EQ(State::kBody, b.Retry());
    EXPECT_TRUE(b.overdraft());
    EXPECT_EQ(State::kWaitBudget, a.Retry()) << "one overdraft at a time";
    while (b.state() == State::kBody) FillRoom(&b, fb, &at_b);
    ASSERT_EQ(State::kReady, b.state());
    EXPECT_EQ(Pattern(9000, 2), Bytes(b.body(), b.body() + 9000));
    b.Done();
    EXPECT_EQ(State::kBody, a.Retry());
    while (a.state() == State::kBody) FillRoom(&a, fa, &at_a);
    ASSERT_EQ(State::kReady, a.state());
    EXPECT_EQ(Pattern(9000, 1), Bytes(a.body(), a.body() + 9000));

    // `one` holds 9000 of its 9500: its next body waits for its share, and
    // `two`'s, which then waits for the budget, does not wait behind it.
    auto d = std::make_unique<FrameReader>(&budget, &one, 6000);
    auto e = std::make_unique<FrameReader>(&budget, &two, 6000);
    const Bytes fd = Frame(3, 0, Pattern(5000, 3)), fe = Frame(4, 0, Pattern(5000, 4));
    size_t at_d = 0, at_e = 0;
    EXPECT_EQ(State::kWaitBudget, FillRoom(d.get(), fd, &at_d));
    EXPECT_TRUE(d->waits_for_peer());
    EXPECT_EQ(State::kWaitBudget, FillRoom(e.get(), fe, &at_e));
    EXPECT_EQ(State::kWaitBudget, d->Retry(true));
    EXPECT_EQ(State::kBody, e->Retry(d->waits_for_peer()));
    a.Done();
    e.reset();  // a connection that ends gives its room back
    EXPECT_EQ(State::kBody, d->Retry(true));
    d.reset();
    EXPECT_EQ(0u, budget.in_use());
    EXPECT_EQ(0u, one.held + two.held);

    Bytes stream = Frame(5, 9500, Pattern(50, 5));  // 24 + 50 + 9500: over one uid's share
    const Bytes ok = Frame(6, 0, Pattern(50, 6));
    stream.insert(stream.end(), ok.begin(), ok.end());
    for (size_t piece : {size_t{7}, stream.size()}) {  // bytes after the header at once too
        FrameReader f(&budget, &one);
        const std::vector<Got> got = Feed(&f, stream, piece);
        ASSERT_EQ(2u, got.size()) << piece;
        EXPECT_TRUE(got[0].refused);
        EXPECT_FALSE(got[1].refused);
        EXPECT_EQ(Pattern(50, 6), got[1].body);
    }
}

TEST(DaemonFrameReader, BreaksOnFramesOverTheLimit) {
    for (const auto& [capacity, size] :
         {std::pair<uint32_t, uint32_t>{(64u << 20) + 1, 0}, {0, (64u << 20) + 1},
          {0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        InflightBudget budget(uint64_t{1} << 40, uint64_t{1} << 40);
        InflightBudget::Account account;
        FrameReader r(&budget, &account);
        Bytes header(okm::kRequestHeaderSize);
        okm::EncodeRequestHeader({0x2001, 0, capacity, size}, header.data());
        (void)Feed(&r, header, header.size());
        EXPECT_EQ(State::kBroken, r.state());
        EXPECT_FALSE(r.out_of_memory());
        EXPECT_EQ(0u, budget.in_use());
    }
}

}  // namespace
