// SecretBytes: the host's one type for bytes that may be secret (key
// material, plaintext, requests and responses that carry either, the
// auth-token key). It is a std::vector whose allocator wipes every block it
// gives back, so a buffer is wiped when it is destroyed, when it grows (the
// old block), and when shrink_to_fit or a move-assignment drops it; no
// caller wipes by hand. Bytes cleared or resized away inside a block that
// is kept stay there until the block goes.
#ifndef HOST_SECRET_BYTES_H_
#define HOST_SECRET_BYTES_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

namespace gfhost {

// Clears `n` bytes at `p` in a way the compiler may not drop: the one wipe
// of the host's buffers. glibc's explicit_bzero clears with the machine's
// widest stores; OPENSSL_cleanse's word loop took five times as long over
// the 1 MiB areas of a bulk frame on the measured machine.
inline void Wipe(void* p, size_t n) {
    if (n != 0) explicit_bzero(p, n);
}

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        Wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
};
template <class T, class U>
bool operator==(const WipingAllocator<T>&, const WipingAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const WipingAllocator<T>&, const WipingAllocator<U>&) noexcept {
    return false;
}

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

}  // namespace gfhost

#endif  // HOST_SECRET_BYTES_H_
