// Whole-buffer I/O on descriptors and little-endian integer packing, shared by
// the platform's state files and kmctl's frames.
#ifndef HOST_IO_UTIL_H_
#define HOST_IO_UTIL_H_

#include <stddef.h>
#include <stdint.h>

namespace gfhost {

// Reads until n bytes arrived or input ended, retrying interrupted reads.
// Returns the bytes read (n when complete, fewer at end of input), -1 on a
// read error.
long ReadFull(int fd, uint8_t* p, size_t n);
// Writes all n bytes, retrying interrupted and partial writes; false on an
// error. On a socket a vanished peer is an error, not SIGPIPE.
bool WriteFull(int fd, const uint8_t* p, size_t n);

uint32_t GetU32(const uint8_t* p);
void PutU32(uint8_t* p, uint32_t v);
uint64_t GetU64(const uint8_t* p);
void PutU64(uint8_t* p, uint64_t v);

}  // namespace gfhost

#endif  // HOST_IO_UTIL_H_
