// Address table for InvokeParams slots on a 64-bit host.
//
// Each mapped buffer gets a range of the 32-bit address space of its own
// size, separated from the next by an unmapped gap, so an address names at
// most one buffer. gf_resolve_address accepts an address inside a range
// when the requested length still fits in that buffer.
#include <string.h>

#include <mutex>
#include <vector>

#include "gf_platform.h"
#include "host_platform.h"

namespace gfhost {
namespace {

constexpr uint64_t kFirstAddress = 0x00010000;
constexpr uint64_t kGap = 0x1000;

struct Mapping {
    uint64_t base;
    uint64_t size;
    uint8_t* data;
    bool zero_on_touch;
    uint64_t touched;  // length of the prefix zeroed so far
};

std::mutex g_mutex;
std::vector<Mapping> g_maps;
uint64_t g_next = kFirstAddress;

}  // namespace

uint32_t MapBuffer(void* data, uint64_t size, bool zero_on_touch) {
    if (data == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    uint64_t base = g_next;
    uint64_t span = (size + kGap - 1) / kGap * kGap + kGap;
    if (size > UINT32_MAX || base + span > UINT32_MAX) return 0;
    g_maps.push_back({base, size, static_cast<uint8_t*>(data), zero_on_touch, 0});
    g_next = base + span;
    return static_cast<uint32_t>(base);
}

uint64_t TouchedSize(uint32_t address) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Mapping& m : g_maps) {
        if (m.base == address) return m.zero_on_touch ? m.touched : 0;
    }
    return 0;
}

void UnmapAll() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_maps.clear();
    g_next = kFirstAddress;
}

}  // namespace gfhost

extern "C" void* gf_resolve_address(uint32_t address, uint64_t length) {
    using namespace gfhost;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Mapping& m : g_maps) {
        if (address < m.base || address - m.base > m.size) continue;
        uint64_t offset = address - m.base;
        if (length > m.size - offset) return nullptr;
        const uint64_t end = offset + length;
        if (m.zero_on_touch && end > m.touched) {
            memset(m.data + m.touched, 0, static_cast<size_t>(end - m.touched));
            m.touched = end;
        }
        return m.data + offset;
    }
    return nullptr;
}
