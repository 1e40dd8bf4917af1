// Hand-built wire byte strings for tests: an independent little-endian
// encoder, so tests do not check the serializers against themselves.
#ifndef TESTS_SUPPORT_WIRE_WRITER_H_
#define TESTS_SUPPORT_WIRE_WRITER_H_

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace testing_support {

class WireWriter {
  public:
    WireWriter& u8(uint8_t v) {
        b_.push_back(v);
        return *this;
    }
    WireWriter& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    WireWriter& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    WireWriter& raw(const std::string& s) {
        b_.insert(b_.end(), s.begin(), s.end());
        return *this;
    }
    // u32 length then the bytes.
    WireWriter& blob(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
    WireWriter& append(const std::vector<uint8_t>& v) {
        b_.insert(b_.end(), v.begin(), v.end());
        return *this;
    }
    const std::vector<uint8_t>& vec() const { return b_; }
    operator const std::vector<uint8_t>&() const { return b_; }

  private:
    std::vector<uint8_t> b_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_WIRE_WRITER_H_
