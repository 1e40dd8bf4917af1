// The allocator wrapper of alloc_hooks.h. Every block carries a 16-byte
// header in front of the caller's bytes (its size, the offset back to the
// underlying malloc block and a magic word), so a release knows how many
// bytes to search. The underlying allocator is malloc: under AddressSanitizer
// that is ASan's, so its leak and overflow checks still see every block.
#include "support/alloc_hooks.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>

namespace alloc_hooks {
namespace {

constexpr uint32_t kMagic = 0x48594731;  // block from this wrapper
constexpr uint32_t kDeadMagic = 0xDEADB10C;
constexpr size_t kHeader = 16;
constexpr int kMaxFrames = 32;
constexpr size_t kMaxHits = 2048;
constexpr size_t kMaxTraces = 256;
constexpr size_t kMaxSites = 16384;

struct Header {
    uint64_t size;
    uint32_t offset;  // from the malloc block to the caller's bytes
    uint32_t magic;
};
static_assert(sizeof(Header) == kHeader, "header layout");

struct Needle {
    char name[48];
    size_t size;
    uint8_t bytes[kMaxNeedleBytes];
};

struct RawHit {
    size_t needle;
    size_t block_size;
    int frames;
    void* stack[kMaxFrames];
};

struct RawTrace {
    int frames;
    void* stack[kMaxFrames];
};

// Plain data only: hooks run before static constructors and after static
// destructors.
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
Needle g_needles[kMaxNeedles];
size_t g_needle_count = 0;
std::atomic<bool> g_checking{false};
std::atomic<uint64_t> g_frees_checked{0};
RawHit g_hits[kMaxHits];
size_t g_hits_kept = 0;
std::atomic<uint64_t> g_hit_count{0};
std::atomic<uint64_t> g_excluded{0};
std::atomic<uint64_t> g_exclusion_entries{0};
// The library's functions of the known exclusion, and how deep this thread
// is inside them.
using DecoderFromBio = int (*)(OSSL_DECODER_CTX*, BIO*);
using D2iEcPrivateKey = EC_KEY* (*)(EC_KEY**, const unsigned char**, long);
DecoderFromBio g_decoder_from_bio = nullptr;
D2iEcPrivateKey g_d2i_ec_private_key = nullptr;
thread_local int t_key_decoding = 0;
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_fail_at{0};
std::atomic<bool> g_failed{false};
std::atomic<bool> g_trace_throwing{false};
RawTrace g_traces[kMaxTraces];
size_t g_trace_count = 0;
RawTrace g_failed_trace;  // where the armed failure happened
std::atomic<bool> g_failed_in_openssl{false};
std::atomic<bool> g_record_sites{false};
uint64_t g_sites[kMaxSites];
size_t g_site_count = 0;
bool g_openssl_hooks = false;
thread_local bool t_in_hook = false;

class SpinLock {
  public:
    SpinLock() {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinLock() { g_lock.clear(std::memory_order_release); }
};

// Guards against re-entry from backtrace or the scan itself.
class HookScope {
  public:
    HookScope() : outer_(t_in_hook) { t_in_hook = true; }
    ~HookScope() { t_in_hook = outer_; }
    bool nested() const { return outer_; }

  private:
    bool outer_;
};

// True when this reportable allocation is the one armed to fail.
void RecordSite() {
    HookScope scope;
    if (scope.nested()) return;
    void* stack[kMaxFrames];
    const int frames = backtrace(stack, kMaxFrames);
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the return addresses
    for (int i = 0; i < frames; ++i) {
        h ^= reinterpret_cast<uintptr_t>(stack[i]);
        h *= 1099511628211ull;
    }
    SpinLock lock;
    if (g_site_count < kMaxSites) g_sites[g_site_count++] = h;
}

bool TakeFailure(bool openssl) {
    if (g_record_sites.load()) RecordSite();
    const uint64_t n = g_count.fetch_add(1) + 1;
    const uint64_t at = g_fail_at.load();
    if (at != 0 && n == at) {
        g_failed = true;
        g_failed_in_openssl = openssl;
        HookScope scope;
        g_failed_trace.frames = scope.nested() ? 0 : backtrace(g_failed_trace.stack, kMaxFrames);
        return true;
    }
    return false;
}

void* Allocate(size_t size, size_t align) {
    if (align < kHeader) align = kHeader;
    const size_t total = size + align;
    if (total < size) return nullptr;
    void* base = nullptr;
    if (align == kHeader) {
        base = malloc(total);
    } else if (posix_memalign(&base, align, total) != 0) {
        base = nullptr;
    }
    if (base == nullptr) return nullptr;
    uint8_t* user = static_cast<uint8_t*>(base) + align;
    Header h{size, static_cast<uint32_t>(align), kMagic};
    memcpy(user - kHeader, &h, sizeof(h));
    return user;
}

// Marks this thread as inside the library's key decoding for its lifetime.
class KeyDecodingScope {
  public:
    KeyDecodingScope() {
        ++t_key_decoding;
        g_exclusion_entries.fetch_add(1);
    }
    ~KeyDecodingScope() { --t_key_decoding; }
};

void Scan(const uint8_t* block, size_t size) {
    if (!g_checking.load() || size == 0) return;
    HookScope scope;
    if (scope.nested()) return;
    g_frees_checked.fetch_add(1);
    SpinLock lock;
    for (size_t i = 0; i < g_needle_count; ++i) {
        const Needle& n = g_needles[i];
        if (n.size == 0 || n.size > size) continue;
        if (memmem(block, size, n.bytes, n.size) == nullptr) continue;
        if (t_key_decoding > 0) {
            g_excluded.fetch_add(1);
            continue;
        }
        RawHit h;
        h.needle = i;
        h.block_size = size;
        h.frames = backtrace(h.stack, kMaxFrames);
        g_hit_count.fetch_add(1);
        if (g_hits_kept < kMaxHits) g_hits[g_hits_kept++] = h;
    }
}

void Release(void* p) {
    if (p == nullptr) return;
    uint8_t* user = static_cast<uint8_t*>(p);
    Header h;
    memcpy(&h, user - kHeader, sizeof(h));
    if (h.magic != kMagic) {
        fprintf(stderr, "alloc_hooks: release of a block it did not allocate\n");
        abort();
    }
    Scan(user, static_cast<size_t>(h.size));
    // Released bytes are zeroed here, so a later block that reuses them
    // never shows what an earlier owner left behind: a find is always in
    // the bytes of the block being released.
    memset(user, 0, static_cast<size_t>(h.size));
    h.magic = kDeadMagic;
    memcpy(user - kHeader, &h, sizeof(h));
    free(user - h.offset);
}

void TraceThrowingNew() {
    if (!g_trace_throwing.load()) return;
    HookScope scope;
    if (scope.nested()) return;
    RawTrace t;
    t.frames = backtrace(t.stack, kMaxFrames);
    SpinLock lock;
    if (g_trace_count < kMaxTraces) g_traces[g_trace_count++] = t;
}

void* ThrowingNew(size_t size, size_t align) {
    TraceThrowingNew();
    void* p = Allocate(size, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* NothrowNew(size_t size, size_t align) noexcept {
    if (TakeFailure(false)) return nullptr;
    return Allocate(size, align);
}

// OpenSSL hooks.
void* SslMalloc(size_t num, const char*, int) {
    if (TakeFailure(true)) return nullptr;
    return Allocate(num, kHeader);
}

void* SslRealloc(void* p, size_t num, const char* file, int line) {
    if (p == nullptr) return SslMalloc(num, file, line);
    if (num == 0) {
        Release(p);
        return nullptr;
    }
    // Always moves, so the released old block is searched like any other.
    if (TakeFailure(true)) return nullptr;
    void* q = Allocate(num, kHeader);
    if (q == nullptr) return nullptr;
    Header h;
    memcpy(&h, static_cast<uint8_t*>(p) - kHeader, sizeof(h));
    memcpy(q, p, h.size < num ? static_cast<size_t>(h.size) : num);
    Release(p);
    return q;
}

void SslFree(void* p, const char*, int) { Release(p); }

std::string Demangle(const char* line) {
    // backtrace_symbols form: path(symbol+offset) [address]
    const char* open = strchr(line, '(');
    const char* plus = open != nullptr ? strchr(open, '+') : nullptr;
    if (open == nullptr || plus == nullptr || plus == open + 1) return std::string();
    std::string mangled(open + 1, plus);
    int status = 0;
    char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d != nullptr ? d : mangled;
    free(d);
    return out;
}

std::string Symbolize(void* const* stack, int frames) {
    std::string out;
    char** lines = backtrace_symbols(stack, frames);
    if (lines == nullptr) return out;
    for (int i = 0; i < frames; ++i) {
        const std::string name = Demangle(lines[i]);
        out += "  ";
        out += name.empty() ? lines[i] : name;
        out += "\n";
    }
    free(lines);
    return out;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Nearest caller outside the standard library and this wrapper.
std::string NearestCaller(void* const* stack, int frames) {
    std::string found;
    char** lines = backtrace_symbols(stack, frames);
    if (lines == nullptr) return found;
    for (int i = 1; i < frames && found.empty(); ++i) {
        const std::string name = Demangle(lines[i]);
        if (name.empty() || StartsWith(name, "std::") || StartsWith(name, "__gnu_cxx::") ||
            StartsWith(name, "operator new") || StartsWith(name, "alloc_hooks::") ||
            StartsWith(name, "void std::") || StartsWith(name, "char* std::")) {
            continue;
        }
        found = name;
    }
    free(lines);
    return found;
}

__attribute__((constructor(101))) void InstallOpenSslHooks() {
    // Loads the unwinder now, so that no later backtrace allocates in a hook.
    void* warm[2];
    backtrace(warm, 2);
    g_openssl_hooks = CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree) == 1;
    g_decoder_from_bio =
        reinterpret_cast<DecoderFromBio>(dlsym(RTLD_NEXT, "OSSL_DECODER_from_bio"));
    g_d2i_ec_private_key =
        reinterpret_cast<D2iEcPrivateKey>(dlsym(RTLD_NEXT, "d2i_ECPrivateKey"));
}

}  // namespace

bool OpenSslHooksInstalled() { return g_openssl_hooks; }

bool AddNeedle(const char* name, const uint8_t* data, size_t size) {
    SpinLock lock;
    if (g_needle_count == kMaxNeedles || size == 0 || size > kMaxNeedleBytes) return false;
    Needle& n = g_needles[g_needle_count++];
    snprintf(n.name, sizeof(n.name), "%s", name);
    memcpy(n.bytes, data, size);
    n.size = size;
    return true;
}

void ClearNeedles() {
    SpinLock lock;
    OPENSSL_cleanse(g_needles, sizeof(g_needles));
    g_needle_count = 0;
}

void SetChecking(bool on) { g_checking = on; }
uint64_t FreesChecked() { return g_frees_checked.load(); }
uint64_t HitCount() { return g_hit_count.load(); }

std::vector<Hit> TakeHits() {
    RawHit hits[kMaxHits];
    char names[kMaxHits][48];
    size_t kept = 0;
    {
        SpinLock lock;
        kept = g_hits_kept;
        for (size_t i = 0; i < kept; ++i) {
            hits[i] = g_hits[i];
            memcpy(names[i], g_needles[hits[i].needle].name, sizeof(names[i]));
        }
        g_hits_kept = 0;
    }
    const bool was_checking = g_checking.exchange(false);
    std::vector<Hit> out;
    for (size_t i = 0; i < kept; ++i) {
        out.push_back(Hit{names[i], hits[i].block_size, Symbolize(hits[i].stack, hits[i].frames)});
    }
    g_checking = was_checking;
    return out;
}

uint64_t ExcludedFinds() { return g_excluded.load(); }
bool ExclusionResolved() {
    return g_decoder_from_bio != nullptr && g_d2i_ec_private_key != nullptr;
}
uint64_t ExclusionEntries() { return g_exclusion_entries.load(); }

void FailAt(uint64_t n) {
    g_failed = false;
    if (n != 0) g_failed_trace.frames = 0;
    g_fail_at = n == 0 ? 0 : g_count.load() + n;
}
bool FailureInjected() { return g_failed.load(); }
bool FailureWasInOpenSsl() { return g_failed.load() && g_failed_in_openssl.load(); }
std::string FailedAllocationStack() {
    RawTrace t = g_failed_trace;
    if (t.frames <= 0) return std::string();
    return Symbolize(t.stack, t.frames);
}
void ResetCount() {
    g_count = 0;
    g_fail_at = 0;
    SpinLock lock;
    g_trace_count = 0;
}
uint64_t Count() { return g_count.load(); }

void SetTraceThrowingNew(bool on) { g_trace_throwing = on; }

void SetRecordSites(bool on) {
    if (on) {
        SpinLock lock;
        g_site_count = 0;
    }
    g_record_sites = on;
}

std::vector<uint64_t> Sites() {
    SpinLock lock;
    return std::vector<uint64_t>(g_sites, g_sites + g_site_count);
}

std::vector<std::string> TaThrowingNewStacks() {
    RawTrace traces[kMaxTraces];
    size_t n = 0;
    {
        SpinLock lock;
        n = g_trace_count;
        memcpy(traces, g_traces, n * sizeof(RawTrace));
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        const std::string caller = NearestCaller(traces[i].stack, traces[i].frames);
        if (StartsWith(caller, "keymaster::") || caller == "gf_ta_invoke" ||
            caller == "gf_ta_create" || caller == "gf_ta_destroy") {
            out.push_back(Symbolize(traces[i].stack, traces[i].frames));
        }
    }
    return out;
}

}  // namespace alloc_hooks

// The library functions of the known exclusion, wrapped (see alloc_hooks.h).
// A call before the hooks' constructor resolves the library's function first.
extern "C" int OSSL_DECODER_from_bio(OSSL_DECODER_CTX* ctx, BIO* in) {
    using alloc_hooks::g_decoder_from_bio;
    if (g_decoder_from_bio == nullptr) {
        g_decoder_from_bio = reinterpret_cast<alloc_hooks::DecoderFromBio>(
            dlsym(RTLD_NEXT, "OSSL_DECODER_from_bio"));
    }
    alloc_hooks::KeyDecodingScope scope;
    return g_decoder_from_bio(ctx, in);
}
extern "C" EC_KEY* d2i_ECPrivateKey(EC_KEY** key, const unsigned char** in, long len) {
    using alloc_hooks::g_d2i_ec_private_key;
    if (g_d2i_ec_private_key == nullptr) {
        g_d2i_ec_private_key = reinterpret_cast<alloc_hooks::D2iEcPrivateKey>(
            dlsym(RTLD_NEXT, "d2i_ECPrivateKey"));
    }
    alloc_hooks::KeyDecodingScope scope;
    return g_d2i_ec_private_key(key, in, len);
}

// The global operator new/delete family.
using alloc_hooks::NothrowNew;
using alloc_hooks::Release;
using alloc_hooks::ThrowingNew;

void* operator new(size_t n) { return ThrowingNew(n, 0); }
void* operator new[](size_t n) { return ThrowingNew(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return ThrowingNew(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) {
    return ThrowingNew(n, static_cast<size_t>(a));
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return NothrowNew(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return NothrowNew(n, 0); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return NothrowNew(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return NothrowNew(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
