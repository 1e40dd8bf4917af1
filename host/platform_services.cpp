// The host's platform services besides the counter and key derivation:
// clock, verified-boot block, caller identity, signer keys, thread id, debug
// print, bounded copy, and the test controls (faults, caller, clock offset,
// print sink).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "gf_identities.h"
#include "gf_platform.h"
#include "host_internal.h"

namespace gfhost {
namespace {

// Provides the platform calls of the TA code on an ordinary host, with switches that let tests
// change what those calls report. The gfhost setters write process-wide state, and the extern "C"
// functions read it when they are called. Functions that can fail on purpose ask FaultActive after
// checking their arguments, so a rejected argument uses up no scheduled failure. Simple switches
// are atomics, while the failure schedule and the print sink each have a mutex.
constexpr size_t kGvbSize = 2052;
constexpr uint32_t kMaxGvbRequest = 4096;
constexpr uint32_t kBootStateUnlocked = 0x4F524745;
// Identifier of the "another TA" caller.
constexpr char kOtherTaUuid[] = "4f52564b-4f54-4845-5254-413030303031";
constexpr char kNilUuid[] = "00000000-0000-0000-0000-000000000000";

// One bit per Fault value, set and cleared by SetFault; a set bit makes the fault permanent until
// it is cleared. Fault values must stay below 64.
std::atomic<uint64_t> g_faults{0};
std::atomic<uint32_t> g_caller{static_cast<uint32_t>(Caller::kNormalWorld)};
std::atomic<int64_t> g_client{-1};  // SetClientIdentity
std::atomic<uint64_t> g_clock_offset_ms{0};

// Scheduled failures (ScheduleFault), consulted only while any is set.
struct FaultSchedule {
    // With after 2 and times 1, the first two calls succeed, the third fails and later ones
    // succeed again.
    uint32_t after = 0;  // calls that still succeed first
    uint32_t times = 0;  // failing calls left; kFaultForever: no end
};
std::mutex g_schedule_mutex;
FaultSchedule g_schedule[kFaultKinds];
// Lets FaultActive skip the mutex while nothing is scheduled. It stays true after a schedule has
// run out, until ScheduleFault or ClearFaults works it out again.
std::atomic<bool> g_any_scheduled{false};

std::mutex g_sink_mutex;
std::shared_ptr<std::function<void(const std::string&)>> g_sink;

// CLOCK_BOOTTIME also counts time spent suspended, and setting the wall clock does not move it.
uint64_t BootTimeMs() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// A signer public key: 256 fixed bytes expanded from a label. Public data,
// only ever compared.
void SignerKey(const char* label, uint8_t out[GF_TA_PUBLIC_KEY_SIZE]) {
    // Block i is the SHA-256 of the label followed by the byte i, so 256 bytes take eight blocks
    // and the same label gives the same key each time.
    for (uint8_t block = 0; block < GF_TA_PUBLIC_KEY_SIZE / 32; ++block) {
        std::string input = std::string(label) + static_cast<char>(block);
        unsigned int len = 0;
        EVP_Digest(input.data(), input.size(), out + 32 * block, &len, EVP_sha256(), nullptr);
    }
}
constexpr char kOwnSigner[] = "orvik signer: keymaster and gatekeeper";
constexpr char kOtherSigner[] = "orvik signer: someone else";

// The built-in verified-boot block: boot state "unlocked", nothing after it
// (an unlocked boot state is never parsed further).
std::vector<uint8_t> DefaultGvb() {
    std::vector<uint8_t> block(kGvbSize, 0);
    // Least significant byte first, whatever the machine's byte order: block[0] gets 0x45 and
    // block[3] gets 0x4F.
    for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(kBootStateUnlocked >> (8 * i));
    return block;
}

}  // namespace

void SetCaller(Caller caller) { g_caller = static_cast<uint32_t>(caller); }

void SetClientIdentity(int64_t uid) { g_client = uid; }

bool AdvanceClockMs(uint64_t ms) {
    uint64_t offset = g_clock_offset_ms.load();
    for (;;) {
        const uint64_t boot = BootTimeMs();
        // The first test keeps the subtraction in the second from wrapping. On false the offset is
        // unchanged. A failed exchange reloads offset, so advances made by two threads at once
        // both count.
        if (ms > UINT64_MAX - boot || offset > UINT64_MAX - boot - ms) return false;
        if (g_clock_offset_ms.compare_exchange_weak(offset, offset + ms)) return true;
    }
}
uint64_t ClockMs() { return BootTimeMs() + g_clock_offset_ms.load(); }

void SetFault(Fault fault, bool on) {
    uint64_t bit = uint64_t{1} << static_cast<uint32_t>(fault);
    if (on) {
        g_faults |= bit;
    } else {
        g_faults &= ~bit;
    }
}
// Replaces the earlier schedule of this fault, and a times of 0 removes it. The flag is worked out
// over all kinds, since another fault may still be scheduled.
void ScheduleFault(Fault fault, uint32_t after, uint32_t times) {
    const uint32_t kind = static_cast<uint32_t>(fault);
    if (kind >= kFaultKinds) return;
    std::lock_guard<std::mutex> lock(g_schedule_mutex);
    g_schedule[kind] = FaultSchedule{after, times};
    bool any = false;
    for (const FaultSchedule& s : g_schedule) any = any || s.times != 0;
    g_any_scheduled = any;
}

void ClearFaults() {
    g_faults = 0;
    std::lock_guard<std::mutex> lock(g_schedule_mutex);
    for (FaultSchedule& s : g_schedule) s = FaultSchedule{};
    g_any_scheduled = false;
}

// An empty function removes the sink, and gf_print goes back to standard error. A gf_print already
// under way holds its own reference, so the old sink can still be called shortly after this
// returns.
void SetPrintSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = sink ? std::make_shared<std::function<void(const std::string&)>>(std::move(sink))
                  : nullptr;
}

namespace internal {
// Asking has a side effect: each call counts against the schedule, so a caller should ask once per
// operation. A permanent fault answers first and leaves the schedule untouched.
bool FaultActive(Fault fault) {
    const uint32_t kind = static_cast<uint32_t>(fault);
    if ((g_faults.load() >> kind) & 1u) return true;
    if (!g_any_scheduled.load() || kind >= kFaultKinds) return false;
    std::lock_guard<std::mutex> lock(g_schedule_mutex);
    FaultSchedule& s = g_schedule[kind];
    if (s.times == 0) return false;
    if (s.after > 0) {
        --s.after;
        return false;
    }
    if (s.times != kFaultForever) --s.times;
    return true;
}
Caller CurrentCaller() { return static_cast<Caller>(g_caller.load()); }
}  // namespace internal
}  // namespace gfhost

using gfhost::Caller;
using gfhost::Fault;
using gfhost::internal::CurrentCaller;
using gfhost::internal::FaultActive;

extern "C" int32_t gf_psta_get_timestamp(uint64_t* ms) {
    if (ms == nullptr) return gfhost::kStatusBadArgument;
    if (FaultActive(Fault::kTimestamp)) return gfhost::kStatusInjected;
    *ms = gfhost::ClockMs();
    return 0;
}

extern "C" int32_t gf_get_gvb(uint8_t* buf, uint32_t requested, uint32_t* returned) {
    if (buf == nullptr || returned == nullptr || requested > gfhost::kMaxGvbRequest) {
        return gfhost::kStatusBadArgument;
    }
    std::vector<uint8_t> block = gfhost::internal::CurrentGvbFile();
    if (block.empty()) block = gfhost::DefaultGvb();
    // A test fault: a block one byte short, which the TA must refuse.
    if (FaultActive(Fault::kGvbWrongSize)) block.pop_back();
    // A shorter request gets the start of the block and still succeeds; asking for 4096 bytes of
    // the built-in block returns 2052, or 2051 under the fault.
    uint32_t n = block.size() < requested ? static_cast<uint32_t>(block.size()) : requested;
    memcpy(buf, block.data(), n);
    *returned = n;
    return 0;
}

extern "C" int32_t gf_get_caller_info(gf_caller_info_t* info) {
    if (info == nullptr) return gfhost::kStatusBadArgument;
    if (FaultActive(Fault::kCallerInfo)) return gfhost::kStatusInjected;
    // Anything but a known TA identity is the normal world.
    const char* id = gfhost::kNilUuid;
    uint32_t is_ta = 0;
    // Both gatekeeper callers report the same identifier; they differ only in the key that
    // gf_ta_get_caller_public_key returns.
    switch (CurrentCaller()) {
        case Caller::kGatekeeper:
        case Caller::kGatekeeperOtherSigner:
            id = GF_GATEKEEPER_TA_UUID;
            is_ta = 1;
            break;
        case Caller::kOtherTa:
            id = gfhost::kOtherTaUuid;
            is_ta = 1;
            break;
        default:
            break;
    }
    memset(info, 0, sizeof(*info));
    memcpy(info->caller_id, id, GF_CALLER_ID_LENGTH);
    const int64_t client = gfhost::g_client.load();
    if (is_ta == 0 && client >= 0) {
        // The low 48 bits of the client identity become the last twelve hex digits: 1000 gives
        // 00000000-0000-0000-8000-0000000003e8. The 8000 group keeps client 0 apart from the nil
        // identifier used when no client is set. A TA caller ignores the client identity.
        snprintf(info->caller_id, sizeof(info->caller_id), "00000000-0000-0000-8000-%012llx",
                 static_cast<unsigned long long>(client) & 0xFFFFFFFFFFFFull);
    }
    info->is_ta = is_ta;
    return 0;
}

extern "C" int32_t gf_ta_get_public_key(uint8_t out[GF_TA_PUBLIC_KEY_SIZE]) {
    if (out == nullptr) return gfhost::kStatusBadArgument;
    if (FaultActive(Fault::kTaPublicKey)) return gfhost::kStatusInjected;
    gfhost::SignerKey(gfhost::kOwnSigner, out);
    return 0;
}

extern "C" int32_t gf_ta_get_caller_public_key(uint8_t out[GF_TA_PUBLIC_KEY_SIZE]) {
    if (out == nullptr) return gfhost::kStatusBadArgument;
    if (FaultActive(Fault::kCallerPublicKey)) return gfhost::kStatusInjected;
    switch (CurrentCaller()) {
        case Caller::kGatekeeper:
        case Caller::kOtherTa:
            gfhost::SignerKey(gfhost::kOwnSigner, out);
            return 0;
        case Caller::kGatekeeperOtherSigner:
            gfhost::SignerKey(gfhost::kOtherSigner, out);
            return 0;
        default:
            return gfhost::kStatusNotTa;
    }
}

extern "C" int32_t gf_gettid(uint32_t* tid) {
    if (tid == nullptr) return gfhost::kStatusBadArgument;
    if (FaultActive(Fault::kGettid)) return gfhost::kStatusInjected;
    *tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return 0;
}

extern "C" void gf_print(const char* fmt, ...) {
    char line[1024];  // at most 1023 characters and the terminator
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    if (n < 0) return;
    // Measured from the buffer, because n is the length the full text would have had and exceeds
    // the buffer when the line was cut.
    size_t len = strnlen(line, sizeof(line) - 1);
    // One line: drop trailing line breaks, turn inner ones into spaces.
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    for (size_t i = 0; i < len; ++i) {
        if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    }
    std::shared_ptr<std::function<void(const std::string&)>> sink;
    {
        // The lock covers just the copy of the pointer. The sink runs without it, so it may call
        // SetPrintSink itself, and several threads may be inside it at once.
        std::lock_guard<std::mutex> lock(gfhost::g_sink_mutex);
        sink = gfhost::g_sink;
    }
    if (sink) {
        (*sink)(std::string(line, len));
        return;
    }
    // Write the line and its newline in one call so concurrent lines do
    // not interleave.
    std::string out(line, len);
    out.push_back('\n');
    ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
}

// Nothing is written on a refusal. A count of 0 succeeds even with null pointers, and memmove
// allows the two ranges to overlap.
extern "C" int32_t gf_memcpy_s(void* dst, size_t dst_size, const void* src, size_t count) {
    if (count > dst_size) return -1;
    if (count == 0) return 0;
    if (dst == nullptr || src == nullptr) return -1;
    memmove(dst, src, count);
    return 0;
}
