// The commands on the device itself, which run no TA: init (make a device on
// a back end), passwd (change a passphrase device's passphrase), move-to-tpm
// and reseal (seal a TPM device again, to the PCRs of now); the device line of info; and the global options that say how
// the device's secret is reached (--tcti, --device-passin).
#ifndef KMCTL_DEVICE_COMMANDS_H_
#define KMCTL_DEVICE_COMMANDS_H_

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "session.h"

namespace kmctl {

struct DeviceCommandOptions {
    std::string backend;                       // init --backend
    std::string tcti;                          // --tcti
    std::optional<std::string> device_passin;  // --device-passin
    std::optional<std::string> new_passin;     // passwd --new-passin
    std::string pcrs;                          // init, move-to-tpm, reseal --pcrs
    std::optional<std::string> recovery_passin;  // their --recovery-passin
};

// --tcti and --device-passin, on the whole command line.
void AddDeviceAccessOptions(CLI::App& app, DeviceCommandOptions* o);
// Options of init, passwd, and of move-to-tpm and reseal (`command` is
// the subcommand being built).
void AddInitOptions(CLI::App* command, DeviceCommandOptions* o);
void AddPasswdOptions(CLI::App* command, DeviceCommandOptions* o);
void AddSealingOptions(CLI::App* command, DeviceCommandOptions* o);
// Hands --tcti and --device-passin to the host platform.
void ApplyDeviceAccess(const DeviceCommandOptions& o);

bool IsDeviceCommand(const std::string& name);
// Runs init, passwd, move-to-tpm or reseal; throws UsageError or RuntimeFailure.
void RunDeviceCommand(Session& s, const std::string& name, const DeviceCommandOptions& o);
// The device's back end for `kmctl info`, printed and put in the JSON
// result; nothing when the commands go to a daemon named by --connect.
void ShowDevice(Session& s);

}  // namespace kmctl

#endif  // KMCTL_DEVICE_COMMANDS_H_
