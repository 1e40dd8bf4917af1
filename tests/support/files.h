// Files for tests: a private temporary directory removed with its contents,
// and whole-file reads and writes.
#ifndef TESTS_SUPPORT_FILES_H_
#define TESTS_SUPPORT_FILES_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory (mode 0700) under $TMPDIR, else /tmp, removed with
// everything in it at destruction; path() is empty when none could be made.
class TempDir {
  public:
    TempDir() {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                           "/km-test-XXXXXX";
        if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        const std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `name` in the directory and returns its path.
    std::string Write(const std::string& name, const std::vector<uint8_t>& data) const {
        const std::string p = path_ + "/" + name;
        WriteFileBytes(p, data);
        return p;
    }

  private:
    std::string path_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FILES_H_
