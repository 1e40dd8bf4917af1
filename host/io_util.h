// Whole-buffer I/O on descriptors, Unix socket addresses and little-endian
// integer packing, shared by the platform's state files, the client, the
// daemon and kmctl.
#ifndef HOST_IO_UTIL_H_
#define HOST_IO_UTIL_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/un.h>

#include <string>

namespace gfhost {

// Reads until n bytes arrived or input ended, retrying interrupted reads.
// Returns the bytes read (n when complete, fewer at end of input), -1 on a
// read error.
long ReadFull(int fd, uint8_t* p, size_t n);
// Writes all n bytes, retrying interrupted and partial writes; false on an
// error. For files and pipes; a socket takes SendFull.
bool WriteFull(int fd, const uint8_t* p, size_t n);
// The same on a socket, where a vanished peer is an error, not SIGPIPE.
bool SendFull(int fd, const uint8_t* p, size_t n);

// Atomic replacement, in two steps within one directory (`dir_fd`):
//
// WriteNewFile creates `tmp` exclusively (never through a link: a name
// someone planted fails the call), mode 0600 whatever the umask, writes the
// n bytes and syncs them; false with errno set, `tmp` then removed.
bool WriteNewFile(int dir_fd, const std::string& tmp, const uint8_t* p, size_t n);
// PlaceFile gives the file `tmp` the name `name`. With `replace`, what has
// that name is replaced only when it is a regular file: anything else (a
// directory, a FIFO, a link someone planted) gives kNotRegular. Without,
// an existing name gives kExists (a rename that does not replace, or a
// hard link where the file system has none). On kFailed errno says why.
// `tmp` is gone after kPlaced and left to the caller otherwise; the
// directory is not synced.
enum class Placed { kPlaced, kNotRegular, kExists, kFailed };
Placed PlaceFile(int dir_fd, const std::string& tmp, const std::string& name, bool replace);

// The longest path a Unix socket address holds (its terminator aside).
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
// Fills *addr with the Unix socket address of `path`; false, naming no
// socket, when the path is empty or longer than kMaxSocketPath (cut short,
// it would name another socket).
bool UnixSocketAddress(const std::string& path, sockaddr_un* addr);

uint32_t GetU32(const uint8_t* p);
void PutU32(uint8_t* p, uint32_t v);
uint64_t GetU64(const uint8_t* p);
void PutU64(uint8_t* p, uint64_t v);

}  // namespace gfhost

#endif  // HOST_IO_UTIL_H_
