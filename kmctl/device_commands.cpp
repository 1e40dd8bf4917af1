// init, passwd, move-to-tpm, reseal and info's device line.
#include "device_commands.h"

#include <sys/auxv.h>

#include <memory>
#include <string>

#include "host_platform.h"
#include "instance_lock.h"
#include "io.h"
#include "raw_mode.h"

namespace kmctl {
namespace {

// Runs the commands that change the keymaster device of a state directory, and hands the platform
// the means to reach that device's secret. RunDeviceCommand picks the handler. Each handler
// configures the host, collects the passphrases it needs, makes one changing gfhost call, wipes
// its own copies and only then acts on the outcome. Init, MoveToTpm and Reseal hold the instance
// lock until they return. Failures leave as UsageError or RuntimeFailure; successes go to both the
// printed text and the JSON result.
const char kPassinForms[] = "pass:TEXT, env:VAR, file:PATH, fd:N, stdin";

// The passphrase named by `spec` (one of kPassinForms), or typed twice.
std::string NewPassphrase(const std::optional<std::string>& spec, const std::string& what) {
    // A spec is read once, with no second entry to confirm it. Its prefix picks the source, so
    // pass:abc gives abc.
    if (spec) return ReadPassin(*spec);
    std::string out, error;
    if (!gfhost::AskNewPassphrase(what, &out, &error)) throw UsageError(error);
    return out;
}

// The state directory configured and its instance lock taken: no TA runs
// on it while its device changes.
std::unique_ptr<gfhost::InstanceLock> HoldStateDir(const Session& s) {
    std::string error;
    // The host has to be configured first: StateDir() below names the directory to lock.
    if (!ConfigureHost(HostOptions{s.options().state_dir, s.options().gvb_file}, &error)) {
        throw RuntimeFailure(error);
    }
    std::unique_ptr<gfhost::InstanceLock> lock = gfhost::InstanceLock::Acquire(
        gfhost::StateDir(), gfhost::InstanceRole::kCli, 0, &error);
    if (!lock) throw RuntimeFailure(error);
    // The lock object lives as long as the returned pointer, so a caller must keep it in a local
    // variable until its device change is done; a discarded result would be destroyed at once.
    return lock;
}

// The recovery passphrase of the device in `dir`: from --recovery-passin,
// else typed on the terminal (twice when it is a new one).
std::string Recovery(const DeviceCommandOptions& o, const std::string& dir, bool is_new) {
    const std::string what = "re-sealing the keymaster device in " + dir;
    std::string out, error;
    // The option wins for new and existing passphrases alike; is_new matters only on the terminal.
    if (o.recovery_passin) {
        out = ReadPassin(*o.recovery_passin);
    } else if (is_new) {
        // nullopt forces the typed-twice branch, since the option is known to be absent here.
        out = NewPassphrase(std::nullopt, what);
    } else if (!gfhost::AskPassphraseOnTerminal(what, &out, &error)) {
        throw UsageError(error);
    }
    // An empty one would be refused by the TPM as a wrong guess, counted
    // against its lockout.
    if (out.empty()) throw UsageError("--recovery-passin: the recovery passphrase is empty");
    return out;
}

// Turns the parser's false and message into a UsageError, so callers only ever see a selection
// that parsed. It may still be empty, which they take to mean unbound.
gfhost::PcrSelection ParsePcrs(const std::string& text) {
    gfhost::PcrSelection pcrs;
    std::string error;
    if (!gfhost::ParsePcrSelection(text, &pcrs, &error)) throw UsageError(error);
    return pcrs;
}

// The sealing of a new TPM device: --pcrs (unbound without it), and a new
// recovery passphrase when bound.
gfhost::TpmSealing NewSealing(const DeviceCommandOptions& o, const std::string& dir) {
    gfhost::TpmSealing sealing;
    if (!o.pcrs.empty()) sealing.pcrs = ParsePcrs(o.pcrs);
    // The parsed selection is tested, not the option text: a --pcrs value that parses to no PCRs
    // is handled like a missing --pcrs, so no recovery passphrase is asked for and a given one is
    // refused.
    if (!sealing.pcrs.empty()) {
        sealing.recovery = Recovery(o, dir, true);
    } else if (o.recovery_passin) {
        throw UsageError("--recovery-passin goes with --pcrs: an unbound device has no recovery "
                         "passphrase");
    }
    return sealing;
}

// Accepts exactly the words BackendName gives for these three back ends. kNone is left out because
// it stands for no device. A new back end has to be added to both the list and the error text.
gfhost::Backend ParseBackend(const std::string& word) {
    for (gfhost::Backend b :
         {gfhost::Backend::kFile, gfhost::Backend::kPassphrase, gfhost::Backend::kTpm}) {
        if (word == gfhost::BackendName(b)) return b;
    }
    throw UsageError("--backend " + word + ": give tpm, passphrase or file");
}

void Init(Session& s, const DeviceCommandOptions& o) {
    const gfhost::Backend backend = ParseBackend(o.backend);
    // Option and build checks come before the lock and the prompts, so a bad combination such as
    // --backend file with --pcrs sha256:0 fails before anything is typed or the state directory is
    // configured.
    if (backend != gfhost::Backend::kTpm && (!o.pcrs.empty() || o.recovery_passin)) {
        throw UsageError("--pcrs and --recovery-passin go with --backend tpm");
    }
    if (backend == gfhost::Backend::kTpm && !gfhost::TpmSupported()) {
        throw RuntimeFailure("this kmctl was built without TPM support (tpm2-tss was not found "
                             "when it was built): install libtss2-dev and build again");
    }
    std::unique_ptr<gfhost::InstanceLock> lock = HoldStateDir(s);
    const std::string dir = gfhost::StateDir();
    std::string passphrase, error;
    // For the other two back ends the passphrase stays empty and --device-passin is not read here.
    if (backend == gfhost::Backend::kPassphrase) {
        passphrase = NewPassphrase(o.device_passin, "the keymaster device in " + dir);
    }
    // For file and passphrase this returns an empty sealing without asking anything, because the
    // check above has already refused --pcrs and --recovery-passin.
    gfhost::TpmSealing sealing = NewSealing(o, dir);
    const bool ok = gfhost::CreateDevice(backend, passphrase, sealing, &error);
    // Both secrets are wiped before ok is tested; after the throw below, these lines would not
    // run.
    WipeString(&passphrase);
    WipeString(&sealing.recovery);
    if (!ok) throw RuntimeFailure(error);
    s.Say("A new device on the %s back end is in %s\n", gfhost::BackendName(backend), dir.c_str());
    s.result()["backend"] = gfhost::BackendName(backend);
    s.result()["state_dir"] = dir;
}

void Passwd(Session& s, const DeviceCommandOptions& o) {
    std::string error;
    if (!ConfigureHost(HostOptions{s.options().state_dir, s.options().gvb_file}, &error)) {
        throw RuntimeFailure(error);
    }
    const std::string dir = gfhost::StateDir();
    gfhost::Backend backend = gfhost::Backend::kNone;
    std::string detail;
    // The device is looked at before the new passphrase is asked for, so nobody types one for a
    // device that cannot take it.
    if (!gfhost::DescribeDevice(&backend, &detail, &error)) throw RuntimeFailure(error);
    // A directory without a device is a successful description with kNone, so it needs its own
    // test besides the false return.
    if (backend == gfhost::Backend::kNone) {
        throw RuntimeFailure("the state directory " + dir + " holds no device yet: make one with "
                             "kmctl --state " + dir + " init --backend passphrase");
    }
    if (backend != gfhost::Backend::kPassphrase) {
        throw RuntimeFailure("the device in " + dir + " is on the " +
                             gfhost::BackendName(backend) +
                             " back end, which has no passphrase (kmctl init --backend "
                             "passphrase makes one that has)");
    }
    std::string passphrase = NewPassphrase(o.new_passin, "the keymaster device in " + dir);
    // Only the new passphrase is an argument; the current one is not passed here.
    const bool ok = gfhost::ChangePassphrase(passphrase, &error);
    WipeString(&passphrase);
    if (!ok) throw RuntimeFailure(error);
    s.Say("The passphrase of the device in %s is changed\n", dir.c_str());
    s.result()["state_dir"] = dir;
}

// Called ahead of HoldStateDir, so a build without TPM support stops before it configures the host
// or takes the lock.
void RequireTpm() {
    if (!gfhost::TpmSupported()) {
        throw RuntimeFailure("this kmctl was built without TPM support: install libtss2-dev and "
                             "build again");
    }
}

void MoveToTpm(Session& s, const DeviceCommandOptions& o) {
    RequireTpm();
    std::unique_ptr<gfhost::InstanceLock> lock = HoldStateDir(s);
    std::string error, detail;
    // Any recovery passphrase here is a new one, typed twice if it comes from the terminal, and it
    // is needed only when --pcrs selects something.
    gfhost::TpmSealing sealing = NewSealing(o, gfhost::StateDir());
    const bool ok = gfhost::MoveDeviceToTpm(sealing, &error);
    WipeString(&sealing.recovery);
    if (!ok) throw RuntimeFailure(error);
    // Described after the move, so the report comes from the device rather than from the options.
    gfhost::Backend backend = gfhost::Backend::kNone;
    gfhost::DescribeDevice(&backend, &detail, &error);
    s.Say("The device in %s is on the TPM now: %s. Every key blob made on it still opens.\n",
          gfhost::StateDir().c_str(), detail.c_str());
    s.result()["backend"] = gfhost::BackendName(backend);
    s.result()["detail"] = detail;
}

// Seals a TPM device again to the PCRs of now: its own selection, or the
// one --pcrs gives ("none" unbinds it). A bound device is unsealed under
// its recovery passphrase, which the new seal keeps; an unbound one being
// bound gets a new one.
void Reseal(Session& s, const DeviceCommandOptions& o) {
    RequireTpm();
    std::unique_ptr<gfhost::InstanceLock> lock = HoldStateDir(s);
    const std::string dir = gfhost::StateDir();
    gfhost::PcrSelection bound;
    std::string error, detail;
    // The present binding is read first because it supplies the default selection and decides
    // whether the recovery passphrase is an existing or a new one.
    if (!gfhost::TpmDeviceBinding(&bound, &error)) throw RuntimeFailure(error);
    gfhost::TpmSealing sealing;
    // With a device bound to sha256:0,7 and no --pcrs, the same two PCRs are selected again; a
    // given --pcrs replaces the whole selection and is not merged with the old one.
    sealing.pcrs = o.pcrs.empty() ? bound : ParsePcrs(o.pcrs);
    // A passphrase is needed if either the old or the new state is bound. Bound to bound and bound
    // to unbound ask for the existing one, once; unbound to bound asks for a new one, twice.
    // Unbound to unbound asks for none and refuses the option.
    if (!bound.empty() || !sealing.pcrs.empty()) {
        sealing.recovery = Recovery(o, dir, bound.empty());
    } else if (o.recovery_passin) {
        throw UsageError("--recovery-passin: the device is not bound to PCRs (bind it with "
                         "--pcrs)");
    }
    const bool ok = gfhost::ResealDevice(sealing, &error);
    WipeString(&sealing.recovery);
    if (!ok) throw RuntimeFailure(error);
    gfhost::Backend backend = gfhost::Backend::kNone;
    gfhost::DescribeDevice(&backend, &detail, &error);
    s.Say("The device in %s is sealed again: %s\n", dir.c_str(), detail.c_str());
    // Reports the selection in effect, including one carried over from the device.
    s.result()["pcrs"] = gfhost::PcrSelectionText(sealing.pcrs);
    s.result()["detail"] = detail;
}

}  // namespace

void AddDeviceAccessOptions(CLI::App& app, DeviceCommandOptions* o) {
    // CLI11 keeps a reference to each field and fills it during parsing, so *o must outlive the
    // parse and holds the user's values only afterwards.
    app.add_option("--tcti", o->tcti,
                   "the TPM of a TPM device, in tpm2-tss form (default: the one it was made on; "
                   "for init " + std::string(gfhost::kDefaultTcti) + ")");
    app.add_option("--device-passin", o->device_passin,
                   "passphrase of a passphrase device: " + std::string(kPassinForms) +
                       " (default: asked on the terminal)");
}

void AddInitOptions(CLI::App* command, DeviceCommandOptions* o) {
    // CLI11 only enforces that the option is present; ParseBackend checks the word when the
    // command runs.
    command->add_option("--backend", o->backend, "where the device secret is kept: tpm, "
                                                 "passphrase or file")
        ->required();
    AddSealingOptions(command, o);
}

// Shared by init, move-to-tpm and reseal. The values are only collected here; which combinations
// are allowed depends on the back end and the present binding, so the handlers decide that.
void AddSealingOptions(CLI::App* command, DeviceCommandOptions* o) {
    command->add_option("--pcrs", o->pcrs,
                        "bind the TPM device to these PCRs, as in sha256:0,2,4,7 (none: unbound); "
                        "a changed boot chain then locks it until kmctl reseal");
    command->add_option("--recovery-passin", o->recovery_passin,
                        "the recovery passphrase of a device bound to PCRs, which authorizes "
                        "kmctl reseal: " + std::string(kPassinForms) +
                            " (default: asked on the terminal)");
}

void AddPasswdOptions(CLI::App* command, DeviceCommandOptions* o) {
    command->add_option("--new-passin", o->new_passin,
                        "the new passphrase: " + std::string(kPassinForms) +
                            " (default: typed twice on the terminal)");
}

void ApplyDeviceAccess(const DeviceCommandOptions& o) {
    // A TCTI names a device to open and write: a set-user-id kmctl's caller
    // may not choose one (the recorded one, or the kernel's, is used).
    if (!o.tcti.empty() && getauxval(AT_SECURE) != 0) {
        throw UsageError("--tcti is not accepted by a set-user-id or set-group-id kmctl");
    }
    gfhost::DeviceAccess access;
    access.tcti = o.tcti;
    if (o.device_passin) {
        // The spec is copied into the callback, which may run after o is gone. ReadPassin runs
        // only when the platform asks, so a bad spec surfaces then, and a command that needs no
        // passphrase never reads the source.
        const std::string spec = *o.device_passin;
        // Called by the platform inside a TA call: reports, never throws.
        access.passphrase = [spec](std::string* out, std::string* error) {
            try {
                *out = ReadPassin(spec);
                return true;
            } catch (const std::exception& e) {
                *error = std::string("--device-passin: ") + e.what();
                return false;
            }
        };
    }
    gfhost::SetDeviceAccess(access);
}

// Keep these names in step with the dispatch in RunDeviceCommand.
bool IsDeviceCommand(const std::string& name) {
    return name == "init" || name == "passwd" || name == "move-to-tpm" || name == "reseal";
}

// The name must already have passed IsDeviceCommand: the last branch does not test it, so any
// other word would run Reseal.
void RunDeviceCommand(Session& s, const std::string& name, const DeviceCommandOptions& o) {
    if (!s.options().connect.empty()) throw UsageError(name + " works on the state directory; drop --connect");
    if (name == "init") Init(s, o);
    else if (name == "passwd") Passwd(s, o);
    else if (name == "move-to-tpm") MoveToTpm(s, o);
    else Reseal(s, o);
}

// Takes no lock and configures nothing, so the host must already point at the state directory.
// Unlike Passwd, it reports a directory without a device instead of failing.
void ShowDevice(Session& s) {
    if (!s.options().connect.empty()) return;
    gfhost::Backend backend = gfhost::Backend::kNone;
    std::string detail, error;
    if (!gfhost::DescribeDevice(&backend, &detail, &error)) throw RuntimeFailure(error);
    s.Print("device: %s (%s)\n", gfhost::BackendName(backend), detail.c_str());
    s.result()["device"] = {{"backend", gfhost::BackendName(backend)}, {"detail", detail}};
}

}  // namespace kmctl
