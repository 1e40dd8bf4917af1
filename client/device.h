// Devices: where a client's frames go. A socket names a daemon directly. A
// state directory is one device: the daemon that serves it (found through
// the directory's holder record) when there is one, else a TA embedded in
// this process under the directory's instance lock.
//
// The embedded TA is process-wide (the TA keeps process-wide state, and the
// host platform's settings are process-wide): while one is open, opening the
// same state directory again shares it, and opening another (not served by
// a daemon) is refused. The TA is destroyed, then its instance lock
// released, when the last transport to it is released. Nothing else in the
// process may run a TaRuntime meanwhile.
#ifndef CLIENT_DEVICE_H_
#define CLIENT_DEVICE_H_

#include <memory>
#include <string>

#include "instance_lock.h"
#include "transport.h"

namespace okm {

struct DeviceOptions {
    std::string socket;     // a daemon's socket; empty: the state directory's device
    std::string state_dir;  // empty: the default state directory
    std::string gvb_file;   // the embedded TA's verified-boot block; empty: built-in
    // What the holder record says runs the embedded TA.
    gfhost::InstanceRole role = gfhost::InstanceRole::kClient;
    // Run the TA in this process rather than start a daemon when none
    // serves the directory (also $ORVIK_EMBEDDED, daemon_start.h).
    bool embedded = false;
};

// Where an open's frames go.
struct DeviceRoute {
    bool served = false;   // to a daemon, rather than a TA in this process
    std::string socket;    // the daemon's socket
    bool started = false;  // this open started that daemon
};

// The daemon socket used when none is given, as kmctl finds it: $KMCTL_SOCKET,
// else where the daemon serving the default state directory listens (its
// holder record, or the default place). False with *error when there is
// none.
bool DefaultSocket(std::string* path, std::string* error);

// Opens the device; nullptr with *error set (naming the path and the fix)
// when it cannot be used. A state directory held by another process that
// serves no socket (a command, kmctl raw, a daemon still starting) is waited
// for a few seconds. A state directory nobody holds gets a daemon started
// on demand (daemon_start.h), unless the embedded TA is asked for; the
// systemd user socket of the default state directory
// ($XDG_RUNTIME_DIR/orvik-keymaster/kmctl.sock) is used first when it is
// there. *route (when given) says where the frames go. The transport is thread-safe when embedded (the runtime
// serializes invocations); a socket transport serves one caller at a time.
std::shared_ptr<Transport> OpenDevice(const DeviceOptions& options, std::string* error,
                                      DeviceRoute* route = nullptr);

}  // namespace okm

#endif  // CLIENT_DEVICE_H_
