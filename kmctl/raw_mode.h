// kmctl raw: the host runtime's framed interface for programs and tests.
//
// Request frame: u32 command, u32 caller, u32 response capacity, u32 N, then
// N request bytes. Response frame: i32 result, u32 M, then M bytes. All
// integers little-endian; one response per request, flushed after each.
#ifndef KMCTL_RAW_MODE_H_
#define KMCTL_RAW_MODE_H_

#include <string>

namespace kmctl {

struct HostOptions {
    std::string state_dir;  // empty: the default state directory
    std::string gvb_file;   // empty: the built-in verified-boot block
};

// Applies the host options to the platform; false with a message on error.
bool ConfigureHost(const HostOptions& options, std::string* error);

// Serves frames from in_fd until end of input, answering on out_fd.
// Returns the process exit status: 0 on a clean end of input, 1 on a
// truncated or oversized frame (after a message on standard error).
int RunRaw(int in_fd, int out_fd);

}  // namespace kmctl

#endif  // KMCTL_RAW_MODE_H_
