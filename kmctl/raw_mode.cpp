// kmctl raw: framed requests on one descriptor, responses on another.
#include <signal.h>
#include <stdio.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "instance_lock.h"
#include "io_util.h"
#include "batch_runner.h"
#include "protocol.h"
#include "raw_mode.h"
#include "ta_runtime.h"

namespace kmctl {
namespace {

int Fail(const char* message) {
    fprintf(stderr, "kmctl raw: %s\n", message);
    return 1;
}

int Serve(int in_fd, int out_fd) {
    gfhost::TaRuntime runtime;
    for (;;) {
        uint8_t header[okm::kRequestHeaderSize];
        long got = gfhost::ReadFull(in_fd, header, sizeof(header));
        if (got < 0) return Fail("cannot read standard input");
        if (got == 0) return 0;  // clean end of input
        if (static_cast<size_t>(got) < sizeof(header)) {
            return Fail("truncated frame header at end of input");
        }
        const okm::RequestHeader h = okm::DecodeRequestHeader(header);
        const uint32_t caller = h.caller;
        const uint32_t capacity = h.capacity;
        const uint32_t n = h.size;
        if (!okm::WithinLimits(h)) {
            fprintf(stderr,
                    "kmctl raw: frame too large (request %u bytes, response capacity %u bytes; "
                    "limit %u)\n",
                    n, capacity, okm::kMaxFrameBytes);
            return 1;
        }
        gfhost::SecretBytes request(n);
        got = gfhost::ReadFull(in_fd, request.data(), n);
        if (got < 0) return Fail("cannot read standard input");
        if (static_cast<size_t>(got) < n) return Fail("truncated frame body at end of input");

        gfhost::InvokeResult result;
        if (caller > static_cast<uint32_t>(gfhost::Caller::kOtherTa)) {
            // Refused before the TA: there is no such caller identity.
            fprintf(stderr, "kmctl raw: unknown caller %u\n", caller);
            result.result = okm::kResultBadRequest;
        } else if (h.command == okm::kCmdBatch) {
            // The steps run as the daemon runs them; the answer is written
            // straight into the response.
            result.response.resize(capacity);
            uint32_t size = 0;
            uint64_t touched = 0;
            result.result = okm::RunBatch(runtime, static_cast<gfhost::Caller>(caller),
                                          request.data(), request.size(), result.response.data(),
                                          capacity, &size, &touched);
            result.response.resize(size);
        } else {
            result = runtime.Invoke(h.command, static_cast<gfhost::Caller>(caller), request,
                                    capacity);
        }
        if (!okm::WriteResponseFrame(out_fd, result.result, result.response)) {
            return Fail("cannot write standard output");
        }
    }
}

}  // namespace

bool ConfigureHost(const HostOptions& options, std::string* error) {
    gfhost::Settings settings;
    settings.state_dir = options.state_dir;
    settings.gvb_file = options.gvb_file;
    return gfhost::Configure(settings, error);
}

int RunRaw(int in_fd, int out_fd) {
    // A reader that goes away is reported as a write error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    // Held until the TA instance is gone: Serve destroys it before returning.
    std::string error;
    std::unique_ptr<gfhost::InstanceLock> instance = gfhost::InstanceLock::Acquire(
        gfhost::StateDir(), gfhost::InstanceRole::kRaw, 0, &error);
    if (!instance) return Fail(error.c_str());
    try {
        return Serve(in_fd, out_fd);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    }
}

}  // namespace kmctl
