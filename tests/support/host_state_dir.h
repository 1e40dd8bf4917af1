// State files for host tests (the temporary directory is files.h'): a
// state file with its required mode, and a counter file in the documented
// on-disk format from an independent encoder.
#ifndef TESTS_SUPPORT_HOST_STATE_DIR_H_
#define TESTS_SUPPORT_HOST_STATE_DIR_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "files.h"

namespace testing_support {

// A state file as the platform keeps them: private to the user (mode 0600),
// which it requires before it reads one.
inline void WriteStateFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    WriteFileBytes(path, bytes);
    chmod(path.c_str(), 0600);
}

// Counter file: "GFMC", id, three zero bytes, u32 LE value, first 8 bytes of
// SHA-256 over the first 12 bytes.
inline std::vector<uint8_t> CounterFileBytes(uint8_t id, uint32_t value) {
    std::vector<uint8_t> b = {'G', 'F', 'M', 'C', id, 0, 0, 0};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(b.data(), b.size(), digest);
    b.insert(b.end(), digest, digest + 8);
    return b;
}

inline std::string CounterPath(const std::string& dir, uint8_t id) {
    char name[16];
    snprintf(name, sizeof(name), "counter-%02x", id);
    return dir + "/" + name;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_HOST_STATE_DIR_H_
