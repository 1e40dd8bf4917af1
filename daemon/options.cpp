// The options of `kmctl serve`, each bounded and validated as it is parsed.
#include <math.h>
#include <stdlib.h>

#include <string>

#include <CLI/CLI.hpp>

#include "daemon.h"

namespace kmctl {

namespace {

// Seconds: a finite number from kMinSeconds to kMaxSeconds. Larger values
// would overflow the millisecond arithmetic of the timers, and NaN compares
// false with every bound.
constexpr double kMinSeconds = 0.001;
// 604800 s is 604,800,000 ms, which still fits a 32-bit int.
constexpr double kMaxSeconds = 7 * 24 * 3600;

// Builds a check in the form CLI11 expects: an empty string accepts the value, any other text is
// the error shown to the user. It sees the raw argument, before the conversion to a double.
CLI::Validator Seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            // strtod stops at the first character it cannot use, so "5s" leaves end at the "s" and
            // is refused, while "1e3" is read whole as 1000. "nan" and "inf" are read whole too,
            // which is why isfinite is needed.
            const double v = strtod(text.c_str(), &end);
            if (text.empty() || end == nullptr || *end != '\0' || !isfinite(v) ||
                v < kMinSeconds || v > kMaxSeconds) {
                return "a number of seconds from 0.001 to 604800 (a week) is needed, not '" +
                       text + "'";
            }
            return "";
        },
        "SECONDS in [0.001, 604800]");
}

}  // namespace

// Binds each option to a field of *options, which must outlive the parse, since CLI11 writes
// through these references later. Set the defaults before the call: capture_default_str copies the
// fields' values into the help text as they are now.
void AddDaemonOptions(CLI::App* serve, DaemonOptions* options) {
    serve->add_option("--socket", options->socket_path,
                      "socket path (created 0600; default: kmctl.sock in the state directory)");
    // Lifts two refusals in FrameRefusal, for other callers and for host controls. NeedsAdmin
    // still counts both as admin frames.
    serve->add_flag("--test-controls", options->test_controls,
                    "accept other callers and the host control commands");
    serve->add_flag("--simulate-gatekeeper", options->simulate_gatekeeper,
                    "mint auth tokens for --authenticate");
    // The upper bound of 2^20 MiB is 2^40 bytes (1 TiB), so the amount in bytes still fits 64
    // bits. Zero is refused.
    serve->add_option("--max-inflight-mib", options->max_inflight_mib,
                      "request and response bytes in flight over all connections (MiB)")
        ->capture_default_str()
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 20));
    serve->add_option("--max-inflight-mib-per-uid", options->max_inflight_mib_per_uid,
                      "what one uid's connections may hold of those bytes (MiB)")
        ->capture_default_str()
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 20));
    // A vector option would otherwise take several values in a row; expected(1) limits each use to
    // one, and TakeAll keeps those of every use: --allow-uid 1000 --allow-uid 1001 gives both.
    serve->add_option("--allow-uid", options->allow_uids, "also serve this uid (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    serve->add_option("--allow-gid", options->allow_gids,
                      "also serve peers of this group (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Read by PeerIsAdmin; PeerRefusal, which decides who may connect, looks at allow_uids and
    // allow_gids instead.
    serve->add_option("--allow-admin-uid", options->allow_admin_uids,
                      "also let this uid delete all keys and use the test controls (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    serve->add_option("--read-timeout", options->read_timeout_s,
                      "seconds a started frame may take to arrive")
        ->capture_default_str()
        ->check(Seconds());
    serve->add_option("--write-timeout", options->write_timeout_s,
                      "seconds a client may take to read a response")
        ->capture_default_str()
        ->check(Seconds());
    serve->add_option("--idle-timeout", options->idle_timeout_s,
                      "seconds a connection without open operations may stay silent")
        ->capture_default_str()
        ->check(Seconds());
    serve->add_option("--max-ops-per-client", options->max_ops_per_client,
                      "open operations one connection may hold")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 16));
    serve->add_option("--op-slot-wait", options->op_slot_wait_s,
                      "seconds a begin waits for a slot in the TA's full operation table")
        ->capture_default_str()
        ->check(Seconds());
    // The cast gives both bounds the same type, which the Range template needs to deduce it.
    serve->add_option("--max-connections-per-uid", options->max_connections_per_uid,
                      "connections one uid may hold")
        ->capture_default_str()
        ->check(CLI::Range(1, static_cast<int>(kMaxClients)));
    serve->add_option("--max-rsa-bits", options->max_rsa_bits,
                      "largest RSA key a client may generate")
        ->capture_default_str()
        ->check(CLI::Range(256, 1 << 16));
}

}  // namespace kmctl
