// The daemon's frame reader and in-flight budget, as its connections use
// them: bytes arriving in any split on two connections that share a small
// budget, frames answered or left waiting, connections hanging up at any
// point. Every frame that comes out must be the next frame of what that
// connection was sent (refused exactly when it alone passes a peer's
// share), the budget must hold exactly the room of bodies under way (the
// budget passed only by the one frame holding the overdraft, each peer's
// share only by bodies it started within it), and nothing may be left
// reserved once every connection has gone.
//
// Input: u8 budget (in units of 64 bytes beyond the frame overhead; each of
// the two connections is a peer with three quarters of it), then
// steps of u8 op, u8 length, length bytes:
//   op % 4 == 0: those bytes arrive on connection (op >> 2) & 1
//   op % 4 == 1: that connection's ready frame is answered (Done)
//   op % 4 == 2: that connection asks the budget again (Retry)
//   op % 4 == 3: that connection hangs up; a new one takes its place
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "frame_reader.h"
#include "io_util.h"
#include "ta_runtime.h"

using kmctl::FrameReader;
using kmctl::InflightBudget;
using State = FrameReader::State;

namespace {

// One connection and what it was sent, parsed independently of the reader.
struct Conn {
    explicit Conn(InflightBudget* budget) : budget(budget) { Reset(); }
    void Reset() {
        reader.reset();  // gives its room back before a new one takes any
        reader.reset(new FrameReader(budget, &account, kFirstGrant));
        sent.clear();
        next = 0;
    }
    static constexpr size_t kFirstGrant = 256;
    InflightBudget* budget;
    InflightBudget::Account account;
    std::unique_ptr<FrameReader> reader;
    std::vector<uint8_t> sent;  // every byte given to the reader
    size_t next = 0;            // where the next expected frame starts in `sent`
};

void Check(bool ok) {
    if (!ok) abort();
}

// A frame came out: it must be the next one of the stream.
void Expect(Conn* c, uint64_t limit) {
    const uint8_t* at = c->sent.data() + c->next;
    Check(c->sent.size() - c->next >= 16);
    const uint32_t capacity = gfhost::GetU32(at + 8), size = gfhost::GetU32(at + 12);
    const kmctl::FrameHeader& h = c->reader->header();
    Check(h.command == gfhost::GetU32(at) && h.caller == gfhost::GetU32(at + 4) &&
          h.capacity == capacity && h.size == size);
    Check(c->sent.size() - c->next - 16 >= size);
    const bool refused = kmctl::kFrameOverhead + size + capacity > limit * 3 / 4;
    Check(refused == (c->reader->state() == State::kRefused));
    if (!refused) Check(memcmp(c->reader->body(), at + 16, size) == 0);
    c->next += 16 + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint64_t limit = kmctl::kFrameOverhead + 64u * data[0];
    InflightBudget budget(limit, limit * 3 / 4);
    std::vector<std::unique_ptr<Conn>> conns;
    conns.emplace_back(new Conn(&budget));
    conns.emplace_back(new Conn(&budget));
    size_t at = 1;
    while (size - at >= 2) {
        const uint8_t op = data[at];
        size_t len = data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        Conn& c = *conns[(op >> 2) & 1];
        switch (op % 4) {
            case 0:
                for (size_t fed = 0; fed < len;) {
                    size_t room = 0;
                    uint8_t* space = c.reader->Space(&room);
                    if (space == nullptr) break;
                    Check(room > 0);
                    const size_t n = std::min(room, len - fed);
                    memcpy(space, data + at + fed, n);
                    c.sent.insert(c.sent.end(), data + at + fed, data + at + fed + n);
                    fed += n;
                    c.reader->Commit(n);
                }
                break;
            case 1:
                if (c.reader->state() == State::kReady || c.reader->state() == State::kRefused) {
                    Expect(&c, limit);
                    c.reader->Done();
                }
                break;
            case 2:
                c.reader->Retry();
                break;
            default:
                c.Reset();
        }
        at += len;
        if (c.reader->state() == State::kBroken) {
            // Only an oversized header breaks the stream (memory is there).
            Check(!c.reader->out_of_memory());
            const uint8_t* h = c.sent.data() + c.next;
            Check(gfhost::GetU32(h + 8) > gfhost::kMaxFrameBytes ||
                  gfhost::GetU32(h + 12) > gfhost::kMaxFrameBytes);
            c.Reset();
        }
        const FrameReader& r0 = *conns[0]->reader;
        const FrameReader& r1 = *conns[1]->reader;
        Check(budget.in_use() == r0.reserved() + r1.reserved());
        Check(!(r0.overdraft() && r1.overdraft()));
        const uint64_t over = r0.overdraft() ? r0.reserved() : r1.overdraft() ? r1.reserved() : 0;
        Check(budget.in_use() <= limit + over);
        for (const auto& conn : conns) {
            // A started body is within the share plus what it grew by.
            Check(conn->account.held == conn->reader->reserved());
        }
    }
    conns.clear();
    Check(budget.in_use() == 0);
    return 0;
}
