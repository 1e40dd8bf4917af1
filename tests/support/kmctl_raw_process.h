// One `kmctl raw` process ($KMCTL, set by the test runner) on pipes, driven frame by frame, for
// tests whose next request depends on the last response.
#ifndef TESTS_SUPPORT_KMCTL_RAW_PROCESS_H_
#define TESTS_SUPPORT_KMCTL_RAW_PROCESS_H_

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol.h"

namespace testing_support {

// Starts a kmctl child on two pipes and exchanges one request and one response at a time with it.
// Send writes a whole encoded request, then reads the fixed-size header and as many bytes as it
// announces. Check started() before the first Send; Finish ends the conversation and gives the
// exit status, while the destructor cleans up whatever is still open. A result of -1 in a RawFrame
// also stands for an exchange that broke off.
struct RawFrame {
    int32_t result = -1;
    std::vector<uint8_t> bytes;
};

// One `kmctl raw` process with its standard input and output as pipes.
class RawProcess {
  public:
    explicit RawProcess(const std::string& state_dir) {
        const char* kmctl = getenv("KMCTL");
        if (kmctl == nullptr) return;
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            // If the child kept this write end, its own standard input would never reach end of
            // file.
            close(in[1]);
            close(out[0]);
            execl(kmctl, kmctl, "raw", "--state", state_dir.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy closed, a read returns 0 once the child is gone instead of
        // blocking forever.
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~RawProcess() {
        // Input is closed before the wait, so a child reading until end of file can exit.
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

    RawFrame Send(uint32_t command, uint32_t caller, const std::vector<uint8_t>& request,
               uint32_t capacity = 1u << 16) {
        RawFrame f;
        if (!WriteAll(okm::EncodeRequest(command, caller, capacity, request))) return f;
        uint8_t header[okm::kResponseHeaderSize];
        if (!ReadAll(header, sizeof(header))) return f;
        const okm::ResponseHeader h = okm::DecodeResponseHeader(header);
        f.result = h.result;
        f.bytes.resize(h.size);
        // A body cut short turns the result back to -1, whatever the header said.
        if (!ReadAll(f.bytes.data(), f.bytes.size())) f.result = -1;
        return f;
    }
    // Closes standard input and returns the exit status.
    int Finish() {
        close(to_);
        // Marks the descriptor as closed, so the destructor does not close a number that may since
        // have been reused.
        to_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // An exit by signal gives -1; a failed execl shows up as 127.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    bool WriteAll(const std::vector<uint8_t>& b) {
        size_t done = 0;
        while (done < b.size()) {
            // A pipe may take only part of the buffer, so the loop resumes after the bytes already
            // written.
            ssize_t n = write(to_, b.data() + done, b.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool ReadAll(uint8_t* p, size_t len) {
        size_t done = 0;
        while (done < len) {
            ssize_t n = read(from_, p + done, len - done);
            // Zero is end of file: the child closed its output before `len` bytes arrived.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_KMCTL_RAW_PROCESS_H_
