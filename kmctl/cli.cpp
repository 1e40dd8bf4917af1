// kmctl's subcommands: option parsing with CLI11, one handler per command.
#include "cli.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "daemon.h"
#include "daemon_control.h"
#include "daemon_start.h"
#include "demo.h"
#include "device_commands.h"
#include "key_files.h"
#include "key_pem.h"
#include "host_platform.h"
#include "instance_lock.h"
#include "named_keys.h"
#include "names.h"
#include "operation_runner.h"
#include "raw_mode.h"
#include "session.h"

namespace kmctl {
namespace {

using keymaster::AuthorizationSet;
using nlohmann::json;

// A keymaster error with the likely causes spelled out.
struct HintedFailure : KeymasterFailure {
    // Slices the original failure into the base, so the error code and what() stay as thrown and
    // only the hint is new. RunCommand catches this type ahead of KeymasterFailure; in the other
    // order the base handler would take it and the hint would be lost.
    HintedFailure(const KeymasterFailure& e, std::string h) : KeymasterFailure(e), hint(std::move(h)) {}
    std::string hint;
};

// ---- options ---------------------------------------------------------------

struct KeyOptions {
    // Required on generate only. Import may leave it empty when the file is an RSA or EC private
    // key, since PrivateKeyToPkcs8 then reports the algorithm.
    std::string algorithm;
    std::string profile;
    // An empty list means the option was not given, and PushKeyShape then fills in a default. A
    // list that was given replaces the default whole; the two are not merged.
    std::vector<std::string> purposes, digests, paddings, modes;
    // Unset differs from a number here: generate replaces an unset size or exponent with a
    // default, while import leaves the tag out of the description.
    std::optional<uint32_t> size;
    std::optional<uint64_t> exponent;
    bool caller_nonce = false;
    std::optional<uint32_t> min_mac_length;
    // PushKeyAccess writes one tag per id. Giving at least one id also brings in a default
    // authenticator type when --auth-type is absent.
    std::vector<uint64_t> user_secure_ids;
    std::string auth_type;
    std::optional<uint32_t> auth_timeout;
    bool no_auth_required = false;
    std::optional<uint32_t> max_uses_per_boot;
    std::optional<uint32_t> min_seconds_between_ops;
    std::optional<uint64_t> active, origination_expire, usage_expire;
    std::optional<uint32_t> user_id;
    bool all_users = false, all_applications = false;
};

// The application binding. The -file forms keep the values off the
// command line, where every local user can read them.
struct AppOptions {
    // Engaged means the value was given, even when it is empty: an empty --app-id-file still
    // engages app_id, and PushApp then sends a zero-length application id.
    std::optional<std::string> app_id, app_data;
    std::string app_id_file, app_data_file;

    // The deleted copy constructor suppresses the implicit default one, so it is spelled out.
    // Copies are refused because each would be one more place holding the binding values that the
    // destructor has to wipe.
    AppOptions() = default;
    AppOptions(const AppOptions&) = delete;
    AppOptions& operator=(const AppOptions&) = delete;
    ~AppOptions() {
        if (app_id) WipeString(&*app_id);
        if (app_data) WipeString(&*app_data);
    }
    // Reads the -file forms into app_id and app_data.
    void LoadFiles() {
        // An empty path means the -file option was not used, so a value given directly stays as it
        // is. RunCommand calls LoadFiles before Dispatch, which lets the handlers and PushApp look
        // at app_id and app_data alone.
        auto load = [](const std::string& path, std::optional<std::string>* value) {
            if (path.empty()) return;
            Bytes b = ReadFileBytes(path);
            value->emplace(b.begin(), b.end());
        };
        load(app_id_file, &app_id);
        load(app_data_file, &app_data);
    }
};

// One set of options serves sign, verify, encrypt and decrypt. A field whose option the chosen
// command does not register keeps the default written here, so the defaults must suit all four
// commands.
struct OpOptions {
    std::string key, in = "-", out = "-";
    std::string digest, padding, block_mode;
    std::optional<uint32_t> mac_length;
    std::string nonce_hex;
    // Optional, so that a missing --aad can be told from a given one; aad_file uses the empty
    // string for "not given". AttachAad looks at aad first and then at aad_file.
    std::optional<std::string> aad;
    std::string aad_file;
    std::string signature_file, signature_hex;
    bool authenticate = false;
    bool force = false;  // replace a protected output file
    bool hex = false;    // sign: the signature as hex
    std::optional<uint64_t> auth_sid;
    std::string auth_kind;
};

std::string Join(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : ", ") + w;
    return s;
}

// The job an RSA or EC key is made for, and what that job's programs need
// of it, filling the lists the options leave out: one key, one use, and it
// works with those programs on the first try.
//  - tls-server, tls-client: TLS 1.3 signs RSA-PSS with a salt as long as
//    the digest, which the provider encodes itself for the TA's raw
//    private operation (padding and digest NONE); TLS 1.2 signs PKCS#1 or
//    ECDSA over SHA-256 to SHA-512, in the TA or of a hash made outside.
//  - code-signing: PSS and PKCS#1 v1.5 over SHA-2, also of a hash made by
//    the signing tool (digest NONE), and no raw operation.
//  - ssh: PKCS#1 v1.5 (rsa-sha2-256 and -512) and ECDSA, of hashes made by
//    ssh or a PKCS#11 caller (digest NONE).
//  - encryption: RSA OAEP (SHA-1 as OpenSSL's default, or SHA-256) and
//    PKCS#1 v1.5 decryption.
// Digest and padding NONE come last: kmctl's own operations take the first
// the key lists.
struct Profile {
    // Two fields carry more than defaults. PushKeyShape reads purposes[0] to tell a signing
    // profile from an encrypting one, so purposes must not be empty, and ChooseProfile takes an
    // empty ec_digests to mean that EC keys cannot use the profile.
    const char* name;
    std::vector<std::string> purposes, ec_digests, rsa_digests, rsa_paddings;
};
// Order within a list matters, because ChooseDigest takes a key's first digest when --digest is
// absent. With the encryption profile that first entry is sha1, so OAEP runs with SHA-1 unless the
// user names another digest; the signing profiles begin with sha256.
const Profile kProfiles[] = {
    {"tls-server", {"sign", "verify"}, {"sha256", "sha384", "sha512", "none"},
     {"sha256", "sha384", "sha512", "none"}, {"pss", "pkcs1-sign", "none"}},
    {"tls-client", {"sign", "verify"}, {"sha256", "sha384", "sha512", "none"},
     {"sha256", "sha384", "sha512", "none"}, {"pss", "pkcs1-sign", "none"}},
    {"code-signing", {"sign", "verify"}, {"sha256", "sha384", "sha512", "none"},
     {"sha256", "sha384", "sha512", "none"}, {"pss", "pkcs1-sign"}},
    {"ssh", {"sign", "verify"}, {"sha256", "sha384", "sha512", "none"},
     {"sha256", "sha512", "none"}, {"pkcs1-sign"}},
    {"encryption", {"encrypt", "decrypt"}, {}, {"sha1", "sha256"}, {"oaep", "pkcs1-encrypt"}},
};
// An RSA or EC key without --profile is made as a TLS server's.
const char kDefaultProfile[] = "tls-server";

// Built from the table for both the --profile help and the unknown-profile error, so a new row
// shows up in each without further edits.
std::string ProfileNames() {
    std::string names;
    for (const Profile& p : kProfiles) names += (names.empty() ? "" : ", ") + std::string(p.name);
    return names;
}

// The profile of an RSA or EC key; null for AES and HMAC keys, whose
// defaults are their own (AES takes `encryption`, meaning just that).
const Profile* ChooseProfile(const KeyOptions& o, keymaster_algorithm_t alg) {
    // The outcomes differ by algorithm. RSA or EC without --profile gets tls-server; AES or HMAC
    // without it gets null. AES or HMAC with "encryption" passes the checks below yet still
    // returns null, so their own defaults apply. EC with "encryption" is refused.
    const bool asymmetric = alg == KM_ALGORITHM_RSA || alg == KM_ALGORITHM_EC;
    const std::string name = o.profile.empty() && asymmetric ? kDefaultProfile : o.profile;
    if (name.empty()) return nullptr;
    const Profile* found = nullptr;
    // The scan runs on after a match and would keep the last one, which is harmless while the
    // names in the table are unique.
    for (const Profile& p : kProfiles) found = name == p.name ? &p : found;
    if (found == nullptr) {
        throw UsageError("unknown profile '" + name + "' (profiles: " + ProfileNames() + ")");
    }
    const std::string a = "-a " + AlgorithmWord(alg);
    if (!asymmetric && std::string(found->name) != "encryption") {
        throw UsageError("--profile " + name + " is for RSA and EC keys, not " + a);
    }
    if (alg == KM_ALGORITHM_EC && found->ec_digests.empty()) {
        throw UsageError("--profile " + name + " is for RSA and AES keys, not " + a +
                         " (the TA's EC keys sign)");
    }
    return asymmetric ? found : nullptr;
}

// CLI11 keeps pointers to the fields of *o and writes them during parsing, so *o must outlive
// app.parse. The comma delimiter lets --digest sha256,none fill two entries. The generate flag
// only decides whether -a is required.
void AddKeyOptions(CLI::App* app, KeyOptions* o, bool generate) {
    app->add_option("-a,--algorithm", o->algorithm, "rsa, ec, aes or hmac")
        ->required(generate);
    app->add_option("--profile", o->profile,
                    "the job an RSA or EC key is for, which sets its purposes, digests and "
                    "paddings: " + ProfileNames() + " (default " + kDefaultProfile + ")");
    app->add_option("--purpose", o->purposes, "purposes: " + Join(PurposeWords()))
        ->delimiter(',');
    app->add_option("--size", o->size, "key size in bits (EC: 224, 256, 384, 521)");
    app->add_option("--exponent", o->exponent, "RSA public exponent (default 65537)");
    app->add_option("--digest", o->digests, "digests: " + Join(DigestWords()))->delimiter(',');
    app->add_option("--padding", o->paddings, "paddings: " + Join(PaddingWords()))
        ->delimiter(',');
    app->add_option("--block-mode", o->modes, "AES block modes: " + Join(BlockModeWords()))
        ->delimiter(',');
    app->add_flag("--caller-nonce", o->caller_nonce, "allow the caller to choose IVs");
    app->add_option("--min-mac-length", o->min_mac_length,
                    "minimum MAC/tag length in bits (HMAC, AES-GCM)");
    // Held in a variable because later options refer to it: --auth-type and --auth-timeout need an
    // id, and --no-auth-required excludes one. CLI11 enforces this while parsing, so PushKeyAccess
    // does not check these combinations again.
    CLI::Option* sid = app->add_option("--user-secure-id", o->user_secure_ids,
                                       "user secure id that must authenticate (repeatable)");
    app->add_option("--auth-type", o->auth_type, "password, fingerprint, any or a mask")
        ->needs(sid);
    app->add_option("--auth-timeout", o->auth_timeout,
                    "seconds an authentication stays valid (none: a token per operation)")
        ->needs(sid);
    app->add_flag("--no-auth-required", o->no_auth_required, "no user authentication")
        ->excludes(sid);
    app->add_option("--max-uses-per-boot", o->max_uses_per_boot, "uses allowed per boot");
    app->add_option("--min-seconds-between-ops", o->min_seconds_between_ops,
                    "rate limit between operations");
    app->add_option("--active-datetime", o->active, "valid from (ms since the epoch)");
    app->add_option("--origination-expire-datetime", o->origination_expire,
                    "no encrypting or signing after (ms since the epoch)");
    app->add_option("--usage-expire-datetime", o->usage_expire,
                    "no decrypting or verifying after (ms since the epoch)");
    CLI::Option* user = app->add_option("--user-id", o->user_id, "Android user id");
    app->add_flag("--all-users", o->all_users, "usable by every user")->excludes(user);
    app->add_flag("--all-applications", o->all_applications, "usable by every application");
}

// On generate and import, after AddKeyOptions: binding a key to one
// application contradicts --all-applications.
void AddAppOptions(CLI::App* app, AppOptions* o) {
    CLI::Option* id = app->add_option("--app-id", o->app_id, "application id the key is bound to");
    CLI::Option* id_file = app->add_option("--app-id-file", o->app_id_file,
                                           "application id, read from a file")
                               ->excludes(id);
    app->add_option("--app-data-file", o->app_data_file, "application data, read from a file")
        ->excludes(app->add_option("--app-data", o->app_data,
                                   "application data the key is bound to"));
    // Commands such as show and sign have no --all-applications, and the lookup then gives null.
    // The same would happen on generate if this ran before AddKeyOptions: the exclusion would be
    // left out without any error.
    if (CLI::Option* all = app->get_option_no_throw("--all-applications")) {
        all->excludes(id)->excludes(id_file);
    }
}

// signs is true for sign and verify, false for encrypt and decrypt. It decides whether
// --block-mode exists and which meaning of --mac-length the help text gives.
void AddOpOptions(CLI::App* app, OpOptions* o, bool signs) {
    app->add_option("-k,--key", o->key, "key blob file or label")->required();
    app->add_option("-i,--in", o->in, "input file (default: standard input)");
    app->add_option("--digest", o->digest, "digest (default: the key's only or first one)");
    app->add_option("--padding", o->padding, "padding (default: from the key)");
    if (!signs) {
        app->add_option("--block-mode", o->block_mode, "AES block mode (default: from the key)");
    }
    // verify writes no output file, so it has nothing to force.
    if (app->get_name() != "verify") {
        app->add_flag("--force", o->force, "replace the -k file or another key blob with the output");
    }
    app->add_option("--mac-length", o->mac_length,
                    signs ? "HMAC length in bits (default: the digest's)"
                          : "GCM tag length in bits (default 128)");
    app->add_flag("--authenticate", o->authenticate,
                  "get auth tokens from the daemon's simulated Gatekeeper");
    app->add_option("--auth-sid", o->auth_sid,
                    "user secure id to authenticate (default: the key's first)");
    app->add_option("--auth-kind", o->auth_kind,
                    "authenticator type of the token (default: the key's, else password)");
}

// T is deduced from the parser passed in, so one template serves purposes, digests, paddings and
// the other word lists. value starts uninitialized and is returned only after the parser has
// reported success.
template <typename T>
T ParseWord(const std::string& word, bool (*parse)(const std::string&, T*), const char* what) {
    T value;
    if (!parse(word, &value)) throw UsageError(std::string("unknown ") + what + " '" + word + "'");
    return value;
}

// Used for key descriptions as well as for operation parameters, so a key is bound and later
// opened with the same tags. Nothing is pushed for a value that was not given.
void PushApp(const AppOptions& app, AuthorizationSet* set) {
    if (app.app_id) set->push_back_blob(KM_TAG_APPLICATION_ID, app.app_id->data(), app.app_id->size());
    if (app.app_data) {
        set->push_back_blob(KM_TAG_APPLICATION_DATA, app.app_data->data(), app.app_data->size());
    }
}

// The application binding as operation parameters (a set cannot be
// assigned, so callers hold the returned object).
struct AppParams : AuthorizationSet {
    explicit AppParams(const AppOptions& app) { PushApp(app, this); }
};

// Verify counts as signing. Where later code has a flag called sign, it therefore means "sign or
// verify", and its negation means "encrypt or decrypt".
bool IsSignPurpose(keymaster_purpose_t p) {
    return p == KM_PURPOSE_SIGN || p == KM_PURPOSE_VERIFY;
}

// Values that contradict the algorithm are usage errors naming both.
void CheckOptionsFitAlgorithm(const KeyOptions& o, keymaster_algorithm_t alg) {
    // Only contradictions with the algorithm are caught here. An AES key with --min-mac-length
    // passes whatever its block modes are, since this function does not look at which modes were
    // chosen.
    const std::string a = "-a " + AlgorithmWord(alg);
    if (o.exponent && alg != KM_ALGORITHM_RSA) {
        throw UsageError("--exponent is for RSA keys, not " + a);
    }
    if (!o.modes.empty() && alg != KM_ALGORITHM_AES) {
        throw UsageError("--block-mode is for AES keys, not " + a);
    }
    if (o.caller_nonce && alg != KM_ALGORITHM_AES) {
        throw UsageError("--caller-nonce is for AES keys, not " + a);
    }
    if (o.min_mac_length && (alg == KM_ALGORITHM_RSA || alg == KM_ALGORITHM_EC)) {
        throw UsageError("--min-mac-length is for HMAC and AES-GCM keys, not " + a);
    }
}

// Purposes, when none are given: the profile's, else one key, one use.
std::vector<std::string> DefaultPurposes(keymaster_algorithm_t alg, const Profile* profile) {
    // ChooseProfile gives null only for AES and HMAC, so once the AES case is out of the way the
    // last line is the HMAC default.
    if (profile != nullptr) return profile->purposes;
    if (alg == KM_ALGORITHM_AES) return {"encrypt", "decrypt"};
    return {"sign", "verify"};
}

// What the key does: purposes, size, digests, paddings, modes, MAC length.
void PushKeyShape(const KeyOptions& o, keymaster_algorithm_t alg, bool generate,
                  AuthorizationSet* d) {
    // The generate flag affects two tags only, key size and RSA exponent. On import they are left
    // out unless given, because the key data settles them, while purposes, digests, paddings,
    // modes and MAC length get the same defaults in both commands.
    d->push_back_enum(KM_TAG_ALGORITHM, alg);
    const Profile* profile = ChooseProfile(o, alg);
    const std::vector<std::string> purposes =
        o.purposes.empty() ? DefaultPurposes(alg, profile) : o.purposes;
    // Both can end up true, for example with --purpose sign,decrypt, and the choice of RSA
    // paddings below then has to cover both kinds of use.
    bool signs = false, encrypts = false;
    for (const std::string& w : purposes) {
        keymaster_purpose_t p = ParseWord(w, ParsePurpose, "purpose");
        (IsSignPurpose(p) ? signs : encrypts) = true;
        d->push_back_enum(KM_TAG_PURPOSE, p);
    }
    std::optional<uint32_t> size = o.size;
    if (!size && generate) {
        // 2048 bits for RSA, 128 for AES, and 256 for both EC and HMAC.
        size = alg == KM_ALGORITHM_RSA ? 2048 : alg == KM_ALGORITHM_AES ? 128 : 256;
    }
    if (size) d->push_back_int(KM_TAG_KEY_SIZE, *size);
    // An exponent given on import is passed on as well. Without one, import adds no tag, while
    // generate falls back to 65537.
    if (alg == KM_ALGORITHM_RSA && (o.exponent || generate)) {
        d->push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, o.exponent.value_or(65537));
    }
    std::vector<std::string> digests = o.digests;
    if (digests.empty() && profile != nullptr) {
        digests = alg == KM_ALGORITHM_RSA ? profile->rsa_digests : profile->ec_digests;
    }
    // In practice this is the HMAC default. The profiles an RSA key can have all list RSA digests,
    // and ChooseProfile has already refused an EC key whose profile has no EC digests.
    if (digests.empty() && alg != KM_ALGORITHM_AES) digests = {"sha256"};
    for (const std::string& w : digests) {
        d->push_back_enum(KM_TAG_DIGEST, ParseWord(w, ParseDigest, "digest"));
    }
    std::vector<std::string> paddings = o.paddings;
    // ChooseProfile does not return null for RSA, so the uses of profile in this block need no
    // check. EC and HMAC keys pass by and get no padding tag unless --padding was given.
    if (paddings.empty() && alg == KM_ALGORITHM_RSA) {
        // The profile's for the purposes it is about, else the usual one.
        const bool profile_signs = profile->purposes[0] == "sign";
        const std::vector<std::string> own = profile->rsa_paddings;
        // Explicit purposes may go against the profile. With tls-server and --purpose sign,decrypt
        // this line takes pss, pkcs1-sign and none, and the next step adds oaep. With the
        // encryption profile and --purpose sign the result is just pss.
        if (signs) paddings = profile_signs ? own : std::vector<std::string>{"pss"};
        // Appends rather than assigns, so that paddings chosen for signing survive. With
        // tls-server and --purpose decrypt alone, nothing was chosen before and the list becomes
        // oaep only.
        if (encrypts) {
            if (profile_signs) paddings.push_back("oaep");
            else paddings.insert(paddings.end(), own.begin(), own.end());
        }
    }
    // A CBC or ECB key made without --padding thus authorizes no padding but NONE, and a later
    // operation cannot fall back to PKCS7: its input has to be whole 16-byte blocks.
    if (paddings.empty() && alg == KM_ALGORITHM_AES) paddings = {"none"};
    for (const std::string& w : paddings) {
        d->push_back_enum(KM_TAG_PADDING, ParseWord(w, ParsePadding, "padding"));
    }
    std::vector<std::string> modes = o.modes;
    // Applied to imports too. An AES key therefore has at least one block mode by the time the
    // loop below looks for GCM.
    if (alg == KM_ALGORITHM_AES && modes.empty()) modes = {"gcm"};
    bool gcm = false;
    for (const std::string& w : modes) {
        keymaster_block_mode_t m = ParseWord(w, ParseBlockMode, "block mode");
        gcm = gcm || m == KM_MODE_GCM;
        d->push_back_enum(KM_TAG_BLOCK_MODE, m);
    }
    if (o.caller_nonce) d->push_back_bool(KM_TAG_CALLER_NONCE);
    std::optional<uint32_t> min_mac = o.min_mac_length;
    // GCM and HMAC keys need a minimum, so 128 bits is filled in. One GCM entry is enough: modes
    // cbc,gcm get the tag, cbc alone does not.
    if (!min_mac && (alg == KM_ALGORITHM_HMAC || gcm)) min_mac = 128;
    if (min_mac) d->push_back_int(KM_TAG_MIN_MAC_LENGTH, *min_mac);
}

// Who may use the key, when and how often.
void PushKeyAccess(const KeyOptions& o, const AppOptions& app, AuthorizationSet* d) {
    // Each id becomes a tag of its own. PlanAuth later picks the first of them when --auth-sid is
    // not given.
    for (uint64_t sid : o.user_secure_ids) d->push_back_long(KM_TAG_USER_SECURE_ID, sid);
    if (!o.auth_type.empty()) {
        d->push_back_enum(KM_TAG_USER_AUTH_TYPE, ParseWord(o.auth_type, ParseAuthType, "auth type"));
    } else if (!o.user_secure_ids.empty()) {
        // An id without --auth-type means password. With neither of them no authenticator type is
        // written, and --no-auth-required has to be asked for; it is not added on its own.
        d->push_back_enum(KM_TAG_USER_AUTH_TYPE, HW_AUTH_PASSWORD);
    }
    if (o.auth_timeout) d->push_back_int(KM_TAG_AUTH_TIMEOUT, *o.auth_timeout);
    if (o.no_auth_required) d->push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    if (o.max_uses_per_boot) d->push_back_int(KM_TAG_MAX_USES_PER_BOOT, *o.max_uses_per_boot);
    if (o.min_seconds_between_ops) {
        d->push_back_int(KM_TAG_MIN_SECONDS_BETWEEN_OPS, *o.min_seconds_between_ops);
    }
    if (o.active) d->push_back_date(KM_TAG_ACTIVE_DATETIME, *o.active);
    if (o.origination_expire) {
        d->push_back_date(KM_TAG_ORIGINATION_EXPIRE_DATETIME, *o.origination_expire);
    }
    if (o.usage_expire) d->push_back_date(KM_TAG_USAGE_EXPIRE_DATETIME, *o.usage_expire);
    if (o.user_id) d->push_back_int(KM_TAG_USER_ID, *o.user_id);
    if (o.all_users) d->push_back_bool(KM_TAG_ALL_USERS);
    if (o.all_applications) d->push_back_bool(KM_TAG_ALL_APPLICATIONS);
    PushApp(app, d);
}

// The key description of generate and import. Defaults fill what the user
// left out (for generate only, where the TA cannot take them from key data).
void KeyDescription(const KeyOptions& o, keymaster_algorithm_t alg, bool generate,
                    const AppOptions& app, AuthorizationSet* out) {
    // The contradiction check comes first so that the user reads about the option typed rather
    // than about a default derived from it. The two push steps append to *out, which callers pass
    // in empty.
    CheckOptionsFitAlgorithm(o, alg);
    PushKeyShape(o, alg, generate, out);
    PushKeyAccess(o, app, out);
}

// ---- warnings ------------------------------------------------------------------

// A weak choice: a line on standard error, and in --json the "warnings" list.
void Warn(Session& s, const std::string& text) {
    fprintf(stderr, "kmctl: warning: %s\n", text.c_str());
    // The first call finds no "warnings" entry; operator[] creates a null and push_back turns it
    // into an array. The text itself goes to standard error, so it cannot break a JSON document on
    // standard output.
    s.result()["warnings"].push_back(text);
}

// Digest NONE is not weak here: the hash was then made outside, and kmctl cannot tell which one it
// was.
bool WeakSignatureDigest(uint32_t digest) {
    return digest == KM_DIGEST_MD5 || digest == KM_DIGEST_SHA1;
}

// Expects a digest that WeakSignatureDigest accepted. Anything other than MD5 would be announced
// as SHA-1, so callers test first.
void WarnWeakDigest(Session& s, uint32_t digest) {
    Warn(s, (digest == KM_DIGEST_MD5 ? "MD5" : "SHA-1") +
                std::string(" signatures can be forged; prefer --digest sha256"));
}

void WarnEcb(Session& s) {
    Warn(s, "ECB mode shows which plaintext blocks repeat; prefer --block-mode gcm");
}

// Weak choices in a new key's characteristics.
void WarnWeakKey(Session& s, const AuthorizationSet& enforced, const AuthorizationSet& unenforced) {
    // The two lists are merged because a tag may sit in either one, and a check of the enforced
    // list alone could miss it.
    AuthorizationSet all(enforced);
    all.push_back(unenforced);
    uint32_t alg = 0, bits = 0;
    all.GetTagValueEnum(KM_TAG_ALGORITHM, &alg);
    // The bound is exclusive: a 2048-bit key passes in silence, a 1024-bit one is reported with
    // its size.
    if (alg == KM_ALGORITHM_RSA && all.GetTagValueInt(KM_TAG_KEY_SIZE, &bits) && bits < 2048) {
        Warn(s, "RSA keys below 2048 bits are weak (this one has " + std::to_string(bits) +
                    "); prefer --size 2048 or more");
    }
    // Digests matter here only for keys that make or check signatures. An encryption-profile RSA
    // key lists sha1 for OAEP and must not draw the forgery warning; HMAC keys are exempt in the
    // loop below for the same reason.
    const bool signs = all.Contains(KM_TAG_PURPOSE, KM_PURPOSE_SIGN) ||
                       all.Contains(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    // There is one warning per weak entry, so a signing key that lists both MD5 and SHA-1 gets
    // two.
    for (const keymaster_key_param_t& p : all) {
        if (p.tag == KM_TAG_DIGEST && signs && alg != KM_ALGORITHM_HMAC &&
            WeakSignatureDigest(p.enumerated)) {
            WarnWeakDigest(s, p.enumerated);
        }
        if (p.tag == KM_TAG_BLOCK_MODE && p.enumerated == KM_MODE_ECB) WarnEcb(s);
    }
}

// ---- key characteristics -----------------------------------------------------

// Both lists of a key, for choosing defaults.
struct KeyView {
    // Filled in place by LoadKeyView, enforced entries first and unenforced ones after them. That
    // order decides what "the key's first value" means wherever defaults are chosen.
    AuthorizationSet all;
    keymaster_algorithm_t algorithm = KM_ALGORITHM_AES;

    // Reads the enumerated member of each parameter, so it suits enum tags such as purpose,
    // digest, padding and block mode. For a tag holding a long, a date or a blob it would read the
    // wrong union member.
    std::vector<uint32_t> Values(keymaster_tag_t tag) const {
        std::vector<uint32_t> out;
        for (const keymaster_key_param_t& p : all) {
            if (p.tag == tag) out.push_back(p.enumerated);
        }
        return out;
    }
    bool Has(keymaster_tag_t tag) const { return all.contains(tag); }
};

// From the lists the blob carries: no command to the TA, which checks the
// blob when the operation begins.
void LoadKeyView(const Bytes& blob, KeyView* v) {
    // The view must be fresh, since the lists are appended to it. A blob without an algorithm is
    // refused here, so code after Prepare's first step can rely on v->algorithm coming from the
    // key and not from the field's default.
    AuthorizationSet enforced, unenforced;
    if (!KeyBlobLists(blob, &enforced, &unenforced)) {
        throw RuntimeFailure("the key blob's authorization lists do not parse");
    }
    v->all.push_back(enforced);
    v->all.push_back(unenforced);
    uint32_t alg = 0;
    if (!v->all.GetTagValueEnum(KM_TAG_ALGORITHM, &alg)) {
        throw RuntimeFailure("the key blob names no algorithm");
    }
    v->algorithm = static_cast<keymaster_algorithm_t>(alg);
}

// The first value of `preferred` that the key authorizes for `tag`; with
// an empty preference, the key's first value.
std::optional<uint32_t> FirstAllowed(const KeyView& v, keymaster_tag_t tag,
                                     const std::vector<uint32_t>& preferred) {
    // The two forms differ in whose order wins. With an empty preference the key's own first value
    // is returned; otherwise the caller's order decides. The result is nullopt when the key lists
    // nothing for the tag or nothing that was asked for.
    const std::vector<uint32_t> values = v.Values(tag);
    if (preferred.empty()) {
        if (values.empty()) return std::nullopt;
        return values.front();
    }
    // The preference is the outer loop. If the caller prefers PSS, then PKCS#1, then NONE, and the
    // key lists PKCS#1 before PSS, the answer is PSS.
    for (uint32_t p : preferred) {
        for (uint32_t value : values) {
            if (p == value) return value;
        }
    }
    return std::nullopt;
}

// spec holds Spans into buffers owned by the command handler: the blob, the signature and the
// associated data. Those buffers must stay alive and unchanged until RunOperation returns.
struct PreparedOp {
    OperationSpec spec;
    KeyView key;
    // Set for AES keys only. For other keys the ECB default keeps later tests simple: AttachAad
    // refuses associated data for them, and CmdDecrypt does not hold their plaintext back as it
    // does for GCM.
    keymaster_block_mode_t mode = KM_MODE_ECB;
    std::optional<uint32_t> padding;
    // Stays 0 unless the operation is AES-GCM or an HMAC signature. CmdDecrypt uses it to allow
    // for the tag when it judges the input's length.
    uint32_t mac_bits = 0;
};

// The padding, and for AES the block mode and tag length: from the
// options, else from the key's own lists.
void ChoosePaddingAndMode(const OpOptions& o, bool sign, PreparedOp* op) {
    // Writes its choices twice: into begin_params for the TA, and into op for the steps that
    // follow. ChooseDigest reads op->padding, so this has to run before it.
    const KeyView& k = op->key;
    AuthorizationSet& p = op->spec.begin_params;
    std::optional<uint32_t> padding;
    if (!o.padding.empty()) {
        // A padding named by the user is taken as it is and not compared with the key's list here,
        // unlike the defaults below, which come out of that list.
        padding = ParseWord(o.padding, ParsePadding, "padding");
    } else if (k.algorithm == KM_ALGORITHM_RSA) {
        // PSS is preferred for signatures and OAEP for encryption, with PKCS#1 v1.5 next. NONE
        // comes last, so the raw operation is picked only for a key that offers nothing else. If
        // no value matches, no padding tag is sent.
        padding = sign ? FirstAllowed(k, KM_TAG_PADDING, {KM_PAD_RSA_PSS, KM_PAD_RSA_PKCS1_1_5_SIGN, KM_PAD_NONE})
                       : FirstAllowed(k, KM_TAG_PADDING, {KM_PAD_RSA_OAEP, KM_PAD_RSA_PKCS1_1_5_ENCRYPT, KM_PAD_NONE});
    }
    if (k.algorithm == KM_ALGORITHM_AES) {
        // The order is --block-mode, then the key's first mode, then GCM for a key that lists
        // none.
        op->mode = !o.block_mode.empty()
                       ? ParseWord(o.block_mode, ParseBlockMode, "block mode")
                       : static_cast<keymaster_block_mode_t>(
                             FirstAllowed(k, KM_TAG_BLOCK_MODE, {}).value_or(KM_MODE_GCM));
        p.push_back_enum(KM_TAG_BLOCK_MODE, op->mode);
        // ECB and CBC work on whole blocks, so PKCS7 is taken where the key allows it and input of
        // any length works. The other modes act as stream ciphers and need no padding, hence NONE
        // without a look at the key.
        if (!padding) {
            padding = (op->mode == KM_MODE_ECB || op->mode == KM_MODE_CBC)
                          ? FirstAllowed(k, KM_TAG_PADDING, {KM_PAD_PKCS7, KM_PAD_NONE})
                          : std::optional<uint32_t>(KM_PAD_NONE);
        }
        if (op->mode == KM_MODE_GCM) {
            // The tag length is not stored with the ciphertext. Data encrypted with --mac-length
            // 96 must be decrypted with the same option, or the default of 128 bits splits
            // ciphertext and tag at the wrong place.
            op->mac_bits = o.mac_length.value_or(128);
            p.push_back_int(KM_TAG_MAC_LENGTH, op->mac_bits);
        }
    }
    // May still be empty for EC and HMAC keys, or for a key whose list offers none of the
    // preferred values. The operation then begins without a padding tag.
    if (padding) {
        op->padding = *padding;
        p.push_back_enum(KM_TAG_PADDING, *padding);
    }
}

// The digest (RSA, EC) and the HMAC length. Returns the digest chosen for
// an RSA or EC signature, else nullopt.
std::optional<uint32_t> ChooseDigest(const OpOptions& o, keymaster_purpose_t purpose,
                                     PreparedOp* op) {
    const KeyView& k = op->key;
    AuthorizationSet& p = op->spec.begin_params;
    const bool sign = IsSignPurpose(purpose);
    // EC needs a digest throughout. RSA needs one to sign or verify, and for OAEP when encrypting
    // or decrypting; PKCS#1 v1.5 encryption and the raw operation take none.
    const bool wants_digest = k.algorithm == KM_ALGORITHM_EC ||
                              (k.algorithm == KM_ALGORITHM_RSA &&
                               (sign || op->padding == std::optional<uint32_t>(KM_PAD_RSA_OAEP)));
    std::optional<uint32_t> digest;
    // --digest is sent for any algorithm when given. Left out, an HMAC or AES operation carries no
    // digest tag from here.
    if (!o.digest.empty()) {
        digest = ParseWord(o.digest, ParseDigest, "digest");
    } else if (wants_digest) {
        digest = FirstAllowed(k, KM_TAG_DIGEST, {});
    }
    if (digest) p.push_back_enum(KM_TAG_DIGEST, *digest);
    // Only signing has to say how long the MAC should be, so verify gets no length tag.
    if (k.algorithm == KM_ALGORITHM_HMAC && purpose == KM_PURPOSE_SIGN) {
        std::optional<uint32_t> d = FirstAllowed(k, KM_TAG_DIGEST, {});
        // DigestBytes counts bytes and the tag wants bits: a SHA-256 key gives 8 * 32 = 256.
        // SHA-256 is also assumed when the key lists no digest.
        op->mac_bits = o.mac_length.value_or(8 * DigestBytes(d.value_or(KM_DIGEST_SHA_2_256)));
        p.push_back_int(KM_TAG_MAC_LENGTH, op->mac_bits);
    }
    const bool signature = sign && (k.algorithm == KM_ALGORITHM_RSA || k.algorithm == KM_ALGORITHM_EC);
    // Prepare uses the result only to warn about MD5 and SHA-1 signatures. An OAEP or HMAC digest
    // is therefore reported as nullopt although it may have been sent.
    return signature ? digest : std::nullopt;
}

// Tokens from the daemon's simulated Gatekeeper, with --authenticate.
void PlanAuth(Session& s, const OpOptions& o, PreparedOp* op) {
    const KeyView& k = op->key;
    AuthPlan& auth = op->spec.auth;
    auth.required = o.authenticate;
    // Without --authenticate the rest is skipped, so an ordinary operation makes no demand for a
    // daemon here.
    if (!auth.required) return;
    // Tokens come from a daemon: the one --connect names, or the one that
    // serves the state directory, which the session finds by itself.
    s.client();
    // Valid only after the client() call above, which settles whether this session talks to a
    // daemon or runs a TA itself.
    if (!s.served()) {
        throw UsageError("--authenticate needs a daemon started with --simulate-gatekeeper: "
                         "serve the state directory with kmctl serve --simulate-gatekeeper, "
                         "or give --connect PATH");
    }
    uint64_t sid = 0;
    // --auth-sid wins over the key's own ids, and a key with several ids uses its first. A key
    // with none and no option is refused, since a token has to name some user.
    if (o.auth_sid) {
        auth.user_secure_id = *o.auth_sid;
    } else if (k.all.GetTagValueLong(KM_TAG_USER_SECURE_ID, &sid)) {
        auth.user_secure_id = sid;
    } else {
        throw UsageError("the key names no user secure id; give --auth-sid");
    }
    // The authenticator by the client library's rule unless named.
    auth.authenticator_type =
        !o.auth_kind.empty() ? ParseWord(o.auth_kind, ParseAuthType, "auth kind")
                             : okm::PlanAuth(k.all.begin(), k.all.size()).authenticator_type;
    // With a timeout a token only has to be recent, so it can be fetched before begin and sent
    // along with it. Without one the token answers to a single operation, whose handle does not
    // exist until begin has returned.
    auth.at_begin = k.Has(KM_TAG_AUTH_TIMEOUT);
}

// Fills begin parameters from the options and the key's own authorizations.
void Prepare(Session& s, const OpOptions& o, const AppOptions& app, keymaster_purpose_t purpose,
             const Bytes& blob, PreparedOp* op) {
    // The view comes first because every later choice reads the key's lists; then the impossible
    // purposes are refused, padding is chosen before digest, and the warnings come last, so a
    // command refused along the way does not warn as well.
    LoadKeyView(blob, &op->key);
    const KeyView& k = op->key;
    PushApp(app, &op->spec.begin_params);
    op->spec.purpose = purpose;
    // Borrows the caller's buffer instead of copying it, so blob must not be a temporary.
    op->spec.blob = Span{blob.data(), blob.size()};
    const bool sign = IsSignPurpose(purpose);
    if (sign && k.algorithm == KM_ALGORITHM_AES) {
        throw UsageError("AES keys encrypt and decrypt; they do not sign");
    }
    if (!sign && (k.algorithm == KM_ALGORITHM_EC || k.algorithm == KM_ALGORITHM_HMAC)) {
        throw UsageError(AlgorithmWord(k.algorithm) + " keys sign and verify; they do not encrypt");
    }
    // The TA runs an RSA key's public operation whatever its purposes (anyone
    // can, with the public key), so kmctl asks for the purpose itself: a
    // signing key whose paddings include NONE would otherwise encrypt
    // without padding.
    if (purpose == KM_PURPOSE_ENCRYPT && k.algorithm == KM_ALGORITHM_RSA) {
        const std::vector<uint32_t> purposes = k.Values(KM_TAG_PURPOSE);
        if (std::find(purposes.begin(), purposes.end(), KM_PURPOSE_ENCRYPT) == purposes.end()) {
            // Raised with the keymaster error code, so that the user gets the same kind of report
            // as for a refusal by the TA, though begin was not sent. "encrypt" is the step shown
            // in the "(at ...)" part of the message.
            throw KeymasterFailure(KM_ERROR_INCOMPATIBLE_PURPOSE, "encrypt");
        }
    }
    ChoosePaddingAndMode(o, sign, op);
    std::optional<uint32_t> signature_digest = ChooseDigest(o, purpose, op);
    PlanAuth(s, o, op);
    if (signature_digest && WeakSignatureDigest(*signature_digest)) {
        WarnWeakDigest(s, *signature_digest);
    }
    if (k.algorithm == KM_ALGORITHM_AES && op->mode == KM_MODE_ECB) WarnEcb(s);
}

// ---- commands ----------------------------------------------------------------

void CmdInfo(Session& s) {
    ReportDevice(s);
    okm::Client& c = s.client();
    std::vector<uint32_t> algorithms;
    s.Check(c.SupportedList(keymaster::GET_SUPPORTED_ALGORITHMS, KM_ALGORITHM_AES,
                            KM_PURPOSE_ENCRYPT, &algorithms),
            "list algorithms");
    json all = json::array();
    auto words = [](const std::vector<uint32_t>& values, std::string (*word)(uint32_t)) {
        std::vector<std::string> w;
        for (uint32_t v : values) w.push_back(word(v));
        return w;
    };
    for (uint32_t a : algorithms) {
        auto alg = static_cast<keymaster_algorithm_t>(a);
        json entry = {{"algorithm", AlgorithmWord(a)}};
        s.Print("%s\n", AlgorithmWord(a).c_str());
        struct {
            uint32_t command;
            const char* name;
            std::string (*word)(uint32_t);
        } const kFormats[] = {
            {keymaster::GET_SUPPORTED_IMPORT_FORMATS, "import_formats", FormatWord},
            {keymaster::GET_SUPPORTED_EXPORT_FORMATS, "export_formats", FormatWord},
        };
        for (const auto& f : kFormats) {
            std::vector<uint32_t> v;
            keymaster_error_t e = c.SupportedList(f.command, alg, KM_PURPOSE_ENCRYPT, &v);
            // A failed query does not end the listing: the error's name takes the place of the
            // values. An empty list is printed as "-" but stays an empty array in the JSON.
            std::vector<std::string> w = e == KM_ERROR_OK ? words(v, f.word)
                                                          : std::vector<std::string>{ErrorName(e)};
            entry[f.name] = w;
            s.Print("  %-16s %s\n", f.name, w.empty() ? "-" : Join(w).c_str());
        }
        json purposes = json::object();
        // Counts through the enum, which works because encrypt, decrypt, sign and verify are the
        // consecutive values 0 to 3.
        for (uint32_t p = KM_PURPOSE_ENCRYPT; p <= KM_PURPOSE_VERIFY; ++p) {
            auto purpose = static_cast<keymaster_purpose_t>(p);
            struct {
                uint32_t command;
                const char* name;
                std::string (*word)(uint32_t);
            } const kModes[] = {
                {keymaster::GET_SUPPORTED_BLOCK_MODES, "block_modes", BlockModeWord},
                {keymaster::GET_SUPPORTED_PADDING_MODES, "paddings", PaddingWord},
                {keymaster::GET_SUPPORTED_DIGESTS, "digests", DigestWord},
            };
            json pj = json::object();
            std::string line;
            bool supported = true;
            for (const auto& m : kModes) {
                std::vector<uint32_t> v;
                keymaster_error_t e = c.SupportedList(m.command, alg, purpose, &v);
                // An unsupported purpose is an expected answer, for instance encryption with HMAC.
                // The whole purpose is then dropped, including what earlier queries put into pj
                // and line; any other error is listed in place of the values.
                if (e == KM_ERROR_UNSUPPORTED_PURPOSE) {
                    supported = false;
                    break;
                }
                std::vector<std::string> w = e == KM_ERROR_OK ? words(v, m.word)
                                                              : std::vector<std::string>{ErrorName(e)};
                pj[m.name] = w;
                line += std::string("  ") + m.name + ": " + (w.empty() ? "-" : Join(w));
            }
            if (!supported) continue;
            purposes[PurposeWord(p)] = pj;
            s.Print("  %-16s%s\n", PurposeWord(p).c_str(), line.c_str());
        }
        entry["purposes"] = purposes;
        all.push_back(entry);
    }
    s.result()["algorithms"] = all;
    ShowDevice(s);
}

// A new key blob never replaces an existing file unless forced.
OutputRules NewKeyRules(bool force) {
    OutputRules rules;
    rules.force = force;
    rules.refuse_existing = true;
    return rules;
}

// Outputs of operations on the -k blob never replace it, or another blob.
OutputRules OpOutputRules(const OpOptions& o) {
    OutputRules rules;
    rules.force = o.force;
    rules.key_file = o.key;
    return rules;
}

// Where a new key goes: a blob file (-o), a label (--label), or both.
struct NewKeyPlace {
    // An empty string means the place was not asked for. OpenNewKeyPlaces insists on at least one
    // of the two, so ReportKey does not have to consider a key that goes nowhere.
    std::string path, label;
    bool force = false;
    bool pem = false;  // the file is a PEM key file rather than the bare blob
};

// Checks a new key's places before the TA makes it; the output file, when
// there is one, is opened at once.
void OpenNewKeyPlaces(Session& s, const NewKeyPlace& place, std::optional<OutputFile>* out) {
    // A key exists only once in the TA's answer. Finding out afterwards that the label is taken or
    // the file cannot be written would throw it away, so both are checked before generate or
    // import is sent.
    if (place.path.empty() && place.label.empty()) {
        throw UsageError("give -o FILE for the key blob, --label NAME for a named key, or both");
    }
    if (place.pem && place.path.empty()) throw UsageError("--pem writes the -o file: give -o FILE");
    if (!place.label.empty()) CheckLabelFree(s, place.label, place.force);
    // *out stays empty when only a label was given, and ReportKey uses that to skip the file.
    if (!place.path.empty()) out->emplace(place.path, NewKeyRules(place.force));
}

// An absolute form of a path given relative to the working directory.
std::string AbsolutePath(const std::string& path) {
    // Only prefixes the working directory: "dev" under /srv becomes /srv/dev, while ".." and
    // symbolic links are left alone. An empty path stays empty, and if getcwd fails the path is
    // returned unchanged. getcwd allocates the buffer here, so it has to be freed.
    if (path.empty() || path[0] == '/') return path;
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string absolute = std::string(cwd) + "/" + path;
    free(cwd);
    return absolute;
}

// Looks at the enforced list first and falls back to the unenforced one. If neither names an
// algorithm the answer is AES, which KeyFilePem refuses, so a key of unknown kind does not end up
// in a PEM file.
keymaster_algorithm_t AlgorithmOf(const AuthorizationSet& enforced,
                                  const AuthorizationSet& unenforced) {
    uint32_t alg = KM_ALGORITHM_AES;
    if (!enforced.GetTagValueEnum(KM_TAG_ALGORITHM, &alg)) {
        unenforced.GetTagValueEnum(KM_TAG_ALGORITHM, &alg);
    }
    return static_cast<keymaster_algorithm_t>(alg);
}

// The PEM key file of a blob, naming the device it opens on: this command's
// state directory, and the socket of the daemon the command went through
// (which a forking server's children can reach, unlike a TA in its parent).
Bytes KeyFilePem(Session& s, keymaster_algorithm_t alg, const uint8_t* blob, size_t size) {
    // Checked here so that generate, import and pem share the refusal. AES and HMAC blobs can
    // still be written in the bare form.
    if (alg != KM_ALGORITHM_RSA && alg != KM_ALGORITHM_EC) {
        throw UsageError("a PEM key file holds an RSA or EC key, not " + AlgorithmWord(alg) +
                         ": OpenSSL programs use only those");
    }
    okm::KeyFile file;
    file.algorithm = alg;
    file.blob.assign(blob, blob + size);
    s.client();  // settles the state directory
    file.state_dir =
        AbsolutePath(s.options().state_dir.empty() ? gfhost::StateDir() : s.options().state_dir);
    // Left empty when no daemon served the command. Both paths are made absolute because the
    // program that later reads the file may run from another directory.
    if (s.served()) file.socket = AbsolutePath(s.socket());
    const std::string pem = okm::EncodeKeyFilePem(file);
    return Bytes(pem.begin(), pem.end());
}

void ReportKey(Session& s, std::optional<OutputFile>& out, const NewKeyPlace& place,
               const AppOptions& app, const keymaster::MessageBlob& blob,
               const AuthorizationSet& enforced, const AuthorizationSet& unenforced) {
    // The label is stored before the file is committed. If saving it throws, Commit is not reached
    // and the output file does not take its final name.
    if (!place.label.empty()) {
        SaveNamedKey(s, place.label, Bytes(blob.data, blob.data + blob.size), enforced, unenforced,
                     AppParams(app), place.force);
    }
    if (out && place.pem) {
        out->Write(KeyFilePem(s, AlgorithmOf(enforced, unenforced), blob.data, blob.size));
        out->Commit();
        s.result()["key_file"] = place.path;
        s.result()["format"] = "pem";
        s.Say("Key file written to %s (PEM, a %zu-byte blob)\n", place.path.c_str(), blob.size);
    } else if (out) {
        out->Write(blob.data, blob.size);
        out->Commit();
        s.result()["key_file"] = place.path;
        s.Say("Key blob written to %s (%zu bytes)\n", place.path.c_str(), blob.size);
    }
    // Reported for both places, so a key kept only under a label still gets its size and
    // characteristics shown. The weakness check uses the lists the TA returned, which also covers
    // imported keys whose size was not given as an option.
    s.result()["blob_bytes"] = blob.size;
    s.result()["enforced"] = AuthSetJson(enforced);
    s.result()["unenforced"] = AuthSetJson(unenforced);
    WarnWeakKey(s, enforced, unenforced);
    PrintAuthSet(s, "Enforced by the TA:", enforced, true);
    PrintAuthSet(s, "Not enforced by the TA:", unenforced, true);
}

// Use counts and rate limits last for one boot, and a boot on this host is
// the life of one TA instance: with no daemon serving the state directory,
// every kmctl command is a boot of its own.
void WarnPerBootLimits(Session& s, const KeyOptions& o, const char* command) {
    // served() has to be settled already, so generate and import call this after their TA command.
    // The warning is also skipped when neither limit was asked for.
    if (s.served() || (!o.max_uses_per_boot && !o.min_seconds_between_ops)) return;
    const std::string text =
        std::string(o.max_uses_per_boot ? (o.min_seconds_between_ops
                                               ? "--max-uses-per-boot (and --min-seconds-between-ops)"
                                               : "--max-uses-per-boot")
                                        : "--min-seconds-between-ops") +
        " holds within one boot, and a boot is the life of one TA instance; no daemon serves " +
        gfhost::StateDir() +
        ", so every kmctl command starts a new one. Keep one running with `kmctl serve`";
    fprintf(stderr, "kmctl %s: warning: %s\n", command, text.c_str());
    s.result()["warnings"].push_back(text);
}

void CmdGenerate(Session& s, const KeyOptions& o, const AppOptions& app, const NewKeyPlace& place) {
    // Usage errors come out before anything is touched: the options are turned into a description
    // first, then the places are opened, and only then is the TA asked for a key.
    auto alg = ParseWord(o.algorithm, ParseAlgorithm, "algorithm");
    AuthorizationSet d;
    KeyDescription(o, alg, true, app, &d);
    std::optional<OutputFile> out;
    OpenNewKeyPlaces(s, place, &out);
    keymaster::GenerateKeyResponse r;
    s.Check(s.client().Generate(d, &r), "generate");
    WarnPerBootLimits(s, o, "generate");
    ReportKey(s, out, place, app, r.key_blob, r.enforced, r.unenforced);
}

// The passphrase of an encrypted PEM key: from --passin, else asked on the
// terminal; with no terminal (or the key itself on standard input) the key
// is refused instead.
struct Passphrase {
    // Holds the secret itself, while source points at it. The object must therefore outlive the
    // call to PrivateKeyToPkcs8, and copying is deleted below because a copy's pointer would still
    // lead to the original's text.
    std::string text;
    PemPassphrase source;
    Passphrase(const std::optional<std::string>& passin, const std::string& in) {
        if (passin) {
            // Standard input can be read only once: whichever of the passphrase and the key came
            // second would find nothing left.
            if (*passin == "stdin" && in == "-") {
                throw UsageError("--passin stdin and -i - both read standard input");
            }
            text = ReadPassin(*passin);
            source.given = &text;
        }
        // Prompting needs all three: no --passin, a key that comes from a file, and a terminal on
        // standard input. Otherwise an encrypted key makes PrivateKeyToPkcs8 return
        // kNeedsPassphrase and CmdImport explains the options.
        source.may_prompt = !passin && in != "-" && isatty(0) == 1;
    }
    ~Passphrase() { WipeString(&text); }
    Passphrase(const Passphrase&) = delete;
    Passphrase& operator=(const Passphrase&) = delete;
};

void CmdImport(Session& s, const KeyOptions& o, const AppOptions& app, const std::string& in,
               const std::optional<std::string>& passin, const NewKeyPlace& place) {
    std::optional<OutputFile> out;
    // The output is claimed before the key file is read, so a taken name is reported without first
    // asking for a passphrase.
    OpenNewKeyPlaces(s, place, &out);
    Passphrase passphrase(passin, in);
    const Bytes file = ReadFileBytes(in);
    Bytes data;
    keymaster_algorithm_t alg;
    keymaster_key_format_t format;
    // The result sorts the file into four cases: encrypted without a passphrase, encrypted with a
    // wrong one, a readable RSA or EC private key, or none of these. The last is not yet an error,
    // since raw AES and HMAC bytes do not parse as a key file either.
    const KeyParse parsed = PrivateKeyToPkcs8(file, passphrase.source, &data, &alg);
    if (parsed == KeyParse::kNeedsPassphrase) {
        throw UsageError(in + " is encrypted; give --passin pass:TEXT, env:VAR, file:PATH, fd:N "
                              "or stdin (no terminal to ask on)");
    }
    if (parsed == KeyParse::kWrongPassphrase) {
        throw RuntimeFailure("the passphrase does not open " + in);
    }
    if (parsed == KeyParse::kOk) {
        format = KM_KEY_FORMAT_PKCS8;
        // For a file that parses, -a is a cross-check and not a choice: the file's own algorithm
        // is used, and a differing option is refused.
        if (!o.algorithm.empty() && ParseWord(o.algorithm, ParseAlgorithm, "algorithm") != alg) {
            throw UsageError("the key file holds a " + AlgorithmWord(alg) + " key, not " + o.algorithm);
        }
    } else {
        if (o.algorithm.empty()) {
            throw UsageError("not an RSA or EC private key (PEM or DER); raw AES or HMAC key "
                             "bytes need --algorithm");
        }
        alg = ParseWord(o.algorithm, ParseAlgorithm, "algorithm");
        // Guards against a damaged RSA or EC file being imported as raw bytes. Only AES and HMAC
        // have a raw form here, so -a rsa with an unreadable file stops at this point.
        if (alg != KM_ALGORITHM_AES && alg != KM_ALGORITHM_HMAC) {
            throw UsageError("the file is not a PEM or DER " + o.algorithm + " private key");
        }
        format = KM_KEY_FORMAT_RAW;
        data = file;
    }
    AuthorizationSet d;
    // The false stands for import: key size and RSA exponent are sent only when the user gave
    // them, and otherwise follow from the key data.
    KeyDescription(o, alg, false, app, &d);
    keymaster::ImportKeyResponse r;
    s.Check(s.client().Import(d, format, data, &r), "import");
    WarnPerBootLimits(s, o, "import");
    ReportKey(s, out, place, app, r.key_blob, r.enforced, r.unenforced);
}

void CmdShow(Session& s, const std::string& key, const AppOptions& app) {
    Bytes blob = ReadKeyBlob(s, key);
    keymaster::GetKeyCharacteristicsResponse r;
    // The binding goes along because a key made with an application id or data opens only when the
    // same values are given again.
    s.Check(s.client().Characteristics(blob, AppParams(app), &r), "show");
    s.result()["enforced"] = AuthSetJson(r.enforced);
    s.result()["unenforced"] = AuthSetJson(r.unenforced);
    PrintAuthSet(s, "Enforced by the TA:", r.enforced);
    PrintAuthSet(s, "Not enforced by the TA:", r.unenforced);
}

// Wraps an existing blob (or named key) in a PEM key file, once the TA has
// opened it here.
void CmdPem(Session& s, const std::string& key, const std::string& path, bool force) {
    Bytes blob = ReadKeyBlob(s, key);
    keymaster::GetKeyCharacteristicsResponse r;
    // Sent with no application id or data, so a blob bound to either fails here and no PEM file is
    // written for it. The returned lists also supply the algorithm that KeyFilePem needs.
    s.Check(s.client().Characteristics(blob, AuthorizationSet(), &r), "pem");
    OutputRules rules = NewKeyRules(force);
    rules.key_file = key;
    WriteFileBytes(path, KeyFilePem(s, AlgorithmOf(r.enforced, r.unenforced), blob.data(), blob.size()),
                   rules);
    s.result()["key_file"] = path;
    s.result()["format"] = "pem";
    s.Say("Key file written to %s (PEM, a %zu-byte blob)\n", path.c_str(), blob.size());
}

void CmdExport(Session& s, const std::string& key, const AppOptions& app, bool der,
               const std::string& out, bool force) {
    Bytes blob = ReadKeyBlob(s, key);
    Bytes spki;
    s.Check(s.client().Export(blob, AppParams(app), KM_KEY_FORMAT_X509, &spki), "export");
    std::string pem;
    // Runs even when --der was given: the conversion doubles as a check that the exported bytes
    // really are a public key before they are written.
    if (!PublicKeyDerToPem(spki, &pem)) throw RuntimeFailure("the exported key does not parse");
    // With --json and no -o the key goes into the document in both forms, and --der makes no
    // difference. Writing it to standard output as well would spoil the JSON.
    if (s.json() && out == "-") {
        s.result()["der_hex"] = Hex(spki);
        s.result()["pem"] = pem;
        return;
    }
    OutputRules rules;
    rules.force = force;
    rules.key_file = key;
    WriteFileBytes(out, der ? spki : Bytes(pem.begin(), pem.end()), rules);
    s.result()["out"] = out;
    s.result()["format"] = der ? "der" : "pem";
    if (out != "-") s.Say("Public key written to %s (%s)\n", out.c_str(), der ? "DER" : "PEM");
}

// The returned function keeps a reference to in, so the InputFile must outlive the operation that
// reads through it. Reading starts wherever the file stands, which lets CmdDecrypt take the IV off
// the front first.
Reader FileReader(InputFile& in) {
    return [&in](uint8_t* buf, size_t max) { return in.ReadInto(buf, max); };
}

// The signature goes out binary, as `openssl pkeyutl` writes it, or as one
// line of hex with --hex. Under --json without -o it is in the JSON only.
void CmdSign(Session& s, const OpOptions& o, const AppOptions& app) {
    Bytes blob = ReadKeyBlob(s, o.key);
    PreparedOp op;
    Prepare(s, o, app, KM_PURPOSE_SIGN, blob, &op);
    InputFile in(o.in);
    std::optional<OutputFile> out;
    // Opened before the TA is asked to sign, so an output that is refused does not cost a use of
    // the key. It stays empty when the signature goes into the JSON only.
    if (!(s.json() && o.out == "-")) out.emplace(o.out, OpOutputRules(o));
    Bytes signature;
    // The signature is collected in memory and written after the operation has succeeded, so a
    // failed one leaves no partial signature behind. Hex output needs it whole in any case.
    RunOperation(s, op.spec, FileReader(in), in.size(),
                 [&](const uint8_t* b, size_t n) { signature.insert(signature.end(), b, b + n); },
                 nullptr);
    s.result()["signature"] = Hex(signature);
    if (!out) return;
    if (o.hex) {
        const std::string line = Hex(signature) + "\n";
        out->Write(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    } else {
        out->Write(signature);
    }
    out->Commit();
    // With the signature itself on standard output there is no file to name, and a message would
    // mix with the data.
    if (o.out == "-") return;
    s.result()["out"] = o.out;
    s.Say("Signature written to %s (%zu bytes%s)\n", o.out.c_str(), signature.size(),
          o.hex ? ", as hex" : "");
}

void CmdVerify(Session& s, const OpOptions& o, const AppOptions& app) {
    Bytes signature;
    // Checked before the blob is read, so a missing signature is reported first. CLI11 already
    // refuses both options together, which is why the order of the two tests does not matter.
    if (!o.signature_hex.empty()) signature = ParseHex(o.signature_hex, "--signature-hex");
    else if (!o.signature_file.empty()) signature = ReadFileBytes(o.signature_file);
    else throw UsageError("give --signature FILE or --signature-hex HEX");
    Bytes blob = ReadKeyBlob(s, o.key);
    PreparedOp op;
    Prepare(s, o, app, KM_PURPOSE_VERIFY, blob, &op);
    op.spec.signature = Span{signature.data(), signature.size()};
    InputFile in(o.in);
    // Verification produces no data, hence the empty sink. A signature that does not match has to
    // arrive as an exception from here, because "verified" is set for any return.
    RunOperation(s, op.spec, FileReader(in), in.size(), [](const uint8_t*, size_t) {}, nullptr);
    s.result()["verified"] = true;
    s.Say("Signature verified\n");
}

// The length that encrypt writes in front of the ciphertext and decrypt takes off again, so both
// must use this function: 12 bytes for GCM, 16 for the other AES modes with an IV, and 0 for ECB
// and for keys other than AES.
uint32_t IvBytes(const PreparedOp& op) {
    if (op.key.algorithm != KM_ALGORITHM_AES || op.mode == KM_MODE_ECB) return 0;
    return op.mode == KM_MODE_GCM ? 12 : 16;
}

// Loads the associated data given with --aad or --aad-file into *aad and
// attaches it to the operation; only GCM takes associated data.
void AttachAad(const OpOptions& o, PreparedOp* op, Bytes* aad) {
    // The caller provides the buffer because spec.aad only points into it; a local one would be
    // gone before the operation runs. Call this after Prepare, which settles op->mode.
    if (!o.aad && o.aad_file.empty()) return;
    *aad = o.aad ? Bytes(o.aad->begin(), o.aad->end()) : ReadFileBytes(o.aad_file);
    if (op->mode != KM_MODE_GCM) throw UsageError("--aad needs the GCM block mode");
    op->spec.aad = Span{aad->data(), aad->size()};
}

// In JSON mode standard output carries the JSON document only.
void RequireOutFileForJson(Session& s, const OpOptions& o) {
    // Needed by encrypt and decrypt only. Sign and export can place their short result inside the
    // JSON document, but data of any length cannot go there.
    if (s.json() && o.out == "-") throw UsageError("--json needs --out FILE for the data");
}

void CmdEncrypt(Session& s, const OpOptions& o, const AppOptions& app) {
    RequireOutFileForJson(s, o);
    Bytes blob = ReadKeyBlob(s, o.key);
    PreparedOp op;
    Prepare(s, o, app, KM_PURPOSE_ENCRYPT, blob, &op);
    Bytes aad;
    AttachAad(o, &op, &aad);
    // A chosen nonce is only a request to begin. The one put in front of the ciphertext is in
    // either case the one begin reports back.
    if (!o.nonce_hex.empty()) {
        Bytes nonce = ParseHex(o.nonce_hex, "--nonce");
        op.spec.begin_params.push_back_blob(KM_TAG_NONCE, nonce.data(), nonce.size());
    }
    InputFile in(o.in);
    OutputFile out(o.out, OpOutputRules(o));
    // True from the start for ECB and RSA, which have no IV, so write_iv then does nothing.
    bool iv_written = IvBytes(op) == 0;
    AuthorizationSet begin_out;
    long long written = 0;
    // The IV or nonce goes in front of the ciphertext; begin reports it.
    auto write_iv = [&] {
        if (iv_written) return;
        keymaster_blob_t iv{};
        // The length has to be exact: decrypt takes precisely IvBytes off the front, and any other
        // length would shift the ciphertext that follows it.
        if (!begin_out.GetTagValueBlob(KM_TAG_NONCE, &iv) || iv.data_length != IvBytes(op)) {
            throw RuntimeFailure("begin returned no IV of the mode's length");
        }
        out.Write(iv.data, iv.data_length);
        s.result()["iv"] = Hex(iv.data, iv.data_length);
        // The count includes the IV. Under GCM with a 128-bit tag, 100 bytes of plaintext give 12
        // + 100 + 16 = 128 bytes.
        written += static_cast<long long>(iv.data_length);
        iv_written = true;
    };
    RunOperation(s, op.spec, FileReader(in), in.size(),
                 [&](const uint8_t* b, size_t n) {
                     // begin_out is filled by the time output arrives, so the first piece of
                     // ciphertext is the moment to put the IV ahead of it. Later calls return at
                     // once.
                     write_iv();
                     out.Write(b, n);
                     written += static_cast<long long>(n);
                 },
                 &begin_out);
    // Covers an operation that gave no output, such as CTR over empty input: the file must still
    // begin with its IV for decrypt to accept it.
    write_iv();
    out.Commit();
    s.result()["out"] = o.out;
    s.result()["output_bytes"] = written;
    if (!out.is_stdout()) s.Say("Ciphertext written to %s (%lld bytes)\n", o.out.c_str(), written);
}

// Most GCM plaintext held back for an output that cannot be withdrawn.
constexpr size_t kHeldPlaintextBytes = 64u << 20;

// One text for two refusals: the early one, when the input's length is known, and the one in the
// middle of the operation, when it is not.
std::string HoldRefusal(const std::string& out) {
    return "GCM plaintext for " + std::string(out == "-" ? "standard output" : out) +
           " is released only after its tag verifies, and at most 64 MiB is held until then; "
           "give -o FILE (withdrawn if the tag fails)";
}

void CmdDecrypt(Session& s, const OpOptions& o, const AppOptions& app) {
    RequireOutFileForJson(s, o);
    Bytes blob = ReadKeyBlob(s, o.key);
    PreparedOp op;
    Prepare(s, o, app, KM_PURPOSE_DECRYPT, blob, &op);
    Bytes aad;
    AttachAad(o, &op, &aad);
    InputFile in(o.in);
    const uint32_t iv_bytes = IvBytes(op);
    if (iv_bytes > 0) {
        Bytes iv;
        // Taken from the same InputFile that FileReader continues with, so the operation sees only
        // what follows the IV. A short read means the input ended early.
        in.Read(iv_bytes, &iv);
        if (iv.size() != iv_bytes) {
            throw RuntimeFailure("the input is shorter than its " + std::to_string(iv_bytes) +
                                 "-byte IV");
        }
        op.spec.begin_params.push_back_blob(KM_TAG_NONCE, iv.data(), iv.size());
    }
    OutputFile out(o.out, OpOutputRules(o));
    // A negative size means the length is not known, as with a pipe, and -1 passes that on.
    // Otherwise the IV is subtracted, since it has been read already: a 128-byte GCM file leaves
    // 116 bytes for the operation.
    const long long input_bytes = in.size() >= 0 ? in.size() - iv_bytes : -1;
    // GCM plaintext is not authentic until finish checks the tag. A file's
    // temporary name is withdrawn on failure; what cannot be withdrawn
    // (standard output, a device, a FIFO) is held in memory until then.
    const bool hold = op.mode == KM_MODE_GCM && !out.withdrawable();
    // Refuses before any decryption when the length already shows that the plaintext cannot fit.
    // The tag is part of the input but not of the plaintext, so with a 128-bit tag the limit is
    // 67108864 + 16 bytes. An unknown length of -1 passes and is caught in the sink.
    if (hold && input_bytes > static_cast<long long>(kHeldPlaintextBytes) + op.mac_bits / 8) {
        throw RuntimeFailure(HoldRefusal(o.out));
    }
    Bytes held;
    long long written = 0;
    try {
        RunOperation(s, op.spec, FileReader(in), input_bytes,
                     [&](const uint8_t* b, size_t n) {
                         written += static_cast<long long>(n);
                         // Also the path for GCM into a file that can be withdrawn: the data goes
                         // out as it comes, and only Commit, which a failed tag prevents, gives
                         // the file its name.
                         if (!hold) {
                             out.Write(b, n);
                             return;
                         }
                         // The only bound for input of unknown length. Throwing from the sink ends
                         // the operation, and nothing held so far has reached the output.
                         if (held.size() + n > kHeldPlaintextBytes) {
                             throw RuntimeFailure(HoldRefusal(o.out));
                         }
                         if (held.capacity() - held.size() < n) {  // never past the bound
                             // Grows by doubling, so that repeated appends do not copy each time,
                             // but stops at the bound: with 40 MiB held and 1 MiB to add it
                             // reserves 64 MiB, not 82. The check above ensures that the smaller
                             // figure still has room for n.
                             held.reserve(std::min(kHeldPlaintextBytes, 2 * (held.size() + n)));
                         }
                         held.insert(held.end(), b, b + n);
                     },
                     nullptr);
    } catch (const KeymasterFailure& e) {
        // The MGF1 explanation fits RSA-OAEP alone. The bare throw passes other failures on
        // unchanged, so RunCommand can still attach its hint for a blob that does not open.
        if (op.key.algorithm != KM_ALGORITHM_RSA || op.padding != std::optional<uint32_t>(KM_PAD_RSA_OAEP)) {
            throw;
        }
        throw HintedFailure(e, "RSA-OAEP here uses MGF1 with SHA-1 whatever the OAEP digest; a "
                               "ciphertext made with MGF1 over another digest (openssl's "
                               "-pkeyopt rsa_mgf1_md:sha256, say) does not decrypt");
    }
    // Reached only when the operation, including the tag check, succeeded. When nothing was held
    // back this is empty and adds nothing to what the sink already wrote.
    out.Write(held);
    out.Commit();
    s.result()["out"] = o.out;
    s.result()["output_bytes"] = written;
    if (!out.is_stdout()) s.Say("Plaintext written to %s (%lld bytes)\n", o.out.c_str(), written);
}

void CmdDeleteAll(Session& s, bool yes) {
    if (!yes) {
        // Without a terminal nobody can answer, and input from a pipe must not pass for consent,
        // so a script has to give --yes.
        if (!isatty(0)) throw UsageError("delete-all asks for confirmation; give --yes");
        fprintf(stderr, "Delete all keys? Every key blob issued so far stops working. "
                        "Type 'yes' to go on: ");
        char line[16] = "";
        // Needs the whole word and its newline: "y", "YES", an answer cut off by the buffer and
        // end of input all count as no.
        if (fgets(line, sizeof(line), stdin) == nullptr || strcmp(line, "yes\n") != 0) {
            throw RuntimeFailure("delete-all not confirmed; nothing deleted");
        }
    }
    s.Check(s.client().DeleteAll(), "delete-all");
    s.result()["deleted_all"] = true;
    s.Say("All keys deleted: every key blob issued before now is invalid\n");
    // The counter moved on (the delete-all is in force) but its directory
    // did not sync: said, not reported as a failure. A daemon keeps it as
    // the host's word on the command, given when asked.
    const std::string doubt =
        s.served() ? s.transport()->TakeHostError() : gfhost::TakeStateWarning();
    // Empty means there is nothing to tell. The command still ends with success, since the keys
    // are already invalid at this point.
    if (!doubt.empty()) {
        fprintf(stderr, "kmctl delete-all: warning: %s\n", doubt.c_str());
        s.result()["warnings"].push_back(doubt);
    }
}

void CmdAddEntropy(Session& s, const std::string& in, const std::string& hex) {
    // With neither option, in still has its default "-", and the bytes come from standard input.
    const Bytes data = !hex.empty() ? ParseHex(hex, "--hex") : ReadFileBytes(in);
    s.Check(s.client().AddEntropy(data), "add-entropy");
    s.result()["bytes"] = data.size();
    s.Say("Added %zu bytes of entropy\n", data.size());
}

// ---- errors and exit status ----------------------------------------------------

const char kBlobHint[] =
    "the TA did not open the key blob; likely causes: it was made on another device or with "
    "another state directory (--state), delete-all has run since it was made, or it is bound to "
    "an application id or data that was not given or differs (--app-id, --app-data)";

// Returns status unchanged, so callers can report and return in one statement. JSON goes to
// standard output, where a program expects the document, and plain text to standard error.
int ReportError(bool as_json, const std::string& command, const std::string& name, int code,
                const std::string& meaning, const std::string& hint, int status) {
    if (as_json) {
        json j = {{"ok", false},
                  {"command", command.empty() ? json(nullptr) : json(command)},
                  {"error", {{"name", name}, {"meaning", meaning}}}};
        // Usage errors and kmctl's own failures pass code 0, which is not a keymaster error, so
        // the field is left out for them. The text form drops the number in the same way.
        if (status == kExitFailure && code != 0) j["error"]["code"] = code;
        if (!hint.empty()) j["error"]["hint"] = hint;
        printf("%s\n", j.dump(2).c_str());
        return status;
    }
    const std::string who = command.empty() ? "kmctl" : "kmctl " + command;
    if (code != 0) {
        fprintf(stderr, "%s: %s (%d): %s\n", who.c_str(), name.c_str(), code, meaning.c_str());
    } else {
        fprintf(stderr, "%s: %s\n", who.c_str(), meaning.c_str());
    }
    if (!hint.empty()) fprintf(stderr, "%s: %s\n", who.c_str(), hint.c_str());
    return status;
}

// ---- the command line ------------------------------------------------------------

struct CliOptions {
    // CLI11 holds pointers into this object, so it has to stay in place from the time options are
    // added until parsing is done. One command runs per process, which is why several commands can
    // share fields such as out, in and force.
    GlobalOptions g;
    bool log = false;
    KeyOptions key;
    AppOptions app;
    OpOptions op;
    std::string out = "-", in = "-", key_file, hex, label, remove_label;
    std::string new_key_out;  // generate and import: no standard output default
    bool background = false;  // serve --background
    bool der = false, yes = false, force = false, pem = false;
    std::optional<std::string> passin;
    DaemonOptions daemon;
    // Kept apart from the global pair because raw accepts --state and --gvb after its own name;
    // RunOwnTa merges the two and refuses values that differ.
    HostOptions raw;  // `kmctl raw --state DIR`, the form programs use
    DeviceCommandOptions device;
};

void AddGlobalOptions(CLI::App& app, CliOptions* o) {
    // Has to run before CommandWord, which asks app which of these options take a value. A global
    // option missing at that time would have its value mistaken for the command.
    app.set_version_flag("--version", std::string("kmctl ") + KMCTL_VERSION);
    app.add_option("--state", o->g.state_dir, "state directory of the local TA");
    app.add_option("--gvb", o->g.gvb_file, "verified-boot block file of the local TA");
    app.add_option("--connect", o->g.connect, "talk to `kmctl serve` on this socket");
    app.add_option("--key-dir", o->g.key_dir,
                   "directory of named keys (default: keys in the state directory)");
    app.add_flag("--embedded", o->g.embedded,
                 "run the TA in this process when no daemon serves the state directory, instead "
                 "of starting one (also ORVIK_EMBEDDED=1)");
    app.add_flag("--json", o->g.json, "machine-readable output on standard output");
    app.add_flag("--log", o->log, "show the TA's log lines on standard error");
    AddDeviceAccessOptions(app, &o->device);
}

// Every command is added, so that help and "did you mean" list them all,
// but building a command's options is a tenth of a one-shot signature's
// time: when argv names a command (`only`), only that one gets its options.
// Adds the command and returns it when its options are to be built,
// nullptr otherwise.
CLI::App* Command(CLI::App& app, const std::string& only, const char* name,
                  const std::string& description) {
    CLI::App* command = app.add_subcommand(name, description);
    // An empty only, as with kmctl --help, builds the options of every command. A misspelled word
    // matches none, and parsing then fails and goes to DidYouMean.
    return only.empty() || only == name ? command : nullptr;
}

// The command word of argv: the first word that is neither a global option
// nor the value of one; "" when there is none.
std::string CommandWord(const CLI::App& app, int argc, char** argv) {
    // Runs before the real parse. For "--state dir sign" it skips dir and returns sign. An empty
    // answer is harmless: it only means that all options get built.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] != '-') return arg;
        if (arg == "--") return "";
        const CLI::Option* global = app.get_option_no_throw(arg);
        // Flags expect no items and do not skip. The form --state=dir matches no option name, so
        // nothing is skipped there either, which is right because its value is part of the same
        // word.
        if (global != nullptr && global->get_items_expected_min() > 0) ++i;
    }
    return "";
}

const char kPemHelp[] =
    "write -o as a PEM key file (ORVIK KEY BLOB) that OpenSSL programs read through the orvik "
    "provider, instead of the bare blob";

// info, generate, import, show, export.
void AddKeyCommands(CLI::App& app, const std::string& only, CliOptions* o) {
    Command(app, only, "info", "supported algorithms, modes, paddings, digests and formats");
    if (CLI::App* gen = Command(app, only, "generate", "generate a key; writes its blob")) {
        // This order matters: AddAppOptions looks for the --all-applications option that
        // AddKeyOptions adds.
        AddKeyOptions(gen, &o->key, true);
        AddAppOptions(gen, &o->app);
        // Goes to new_key_out and not to out, whose default "-" would count as a chosen place and
        // hide the error for a key with nowhere to go.
        gen->add_option("-o,--out", o->new_key_out, "key blob file (an existing file needs --force)");
        gen->add_option("--label", o->label, "also (or only) keep the key under this name");
        gen->add_flag("--force", o->force, "replace an existing output file or label");
        gen->add_flag("--pem", o->pem, kPemHelp);
    }
    if (CLI::App* imp = Command(app, only, "import",
                                "import a key: PKCS#8 (PEM or DER) for RSA and EC, raw bytes "
                                "for AES and HMAC")) {
        AddKeyOptions(imp, &o->key, false);
        AddAppOptions(imp, &o->app);
        imp->add_option("-i,--in", o->in, "key file")->required();
        imp->add_option("-o,--out", o->new_key_out, "key blob file (an existing file needs --force)");
        imp->add_option("--label", o->label, "also (or only) keep the key under this name");
        imp->add_flag("--force", o->force, "replace an existing output file or label");
        imp->add_flag("--pem", o->pem, kPemHelp);
        imp->add_option("--passin", o->passin,
                        "passphrase of an encrypted PEM key: pass:TEXT, env:VAR, file:PATH, fd:N, "
                        "stdin");
    }
    if (CLI::App* keys = Command(app, only, "keys", "the named keys, and whether each opens")) {
        CLI::App* rm = keys->add_subcommand("rm", "remove a named key");
        // A non-empty remove_label is how Dispatch tells "keys rm" from plain "keys", so the label
        // has to be required.
        rm->add_option("LABEL", o->remove_label, "the key's label")->required();
    }
    if (CLI::App* show = Command(app, only, "show", "a key blob's characteristics")) {
        show->add_option("-k,--key", o->key_file, "key blob file or label")->required();
        AddAppOptions(show, &o->app);
    }
    if (CLI::App* pem = Command(app, only, "pem",
                                "wrap a key blob in a PEM key file for OpenSSL programs")) {
        pem->add_option("-k,--key", o->key_file, "key blob file or label")->required();
        pem->add_option("-o,--out", o->out, "PEM key file (an existing file needs --force)")
            ->required();
        pem->add_flag("--force", o->force, "replace an existing output file");
    }
    if (CLI::App* exp = Command(app, only, "export", "the public key (PEM, or DER with --der)")) {
        exp->add_option("-k,--key", o->key_file, "key blob file or label")->required();
        exp->add_option("-o,--out", o->out, "output file (default: standard output)");
        exp->add_flag("--der", o->der, "DER instead of PEM");
        exp->add_flag("--force", o->force, "replace the -k file or another key blob with the output");
        AddAppOptions(exp, &o->app);
    }
}

// sign, verify, encrypt, decrypt.
void AddOperationCommands(CLI::App& app, const std::string& only, CliOptions* o) {
    // The four commands write into the same OpOptions, which is fine because only one of them is
    // parsed in a run.
    OpOptions& op = o->op;
    if (CLI::App* sign = Command(app, only, "sign", "sign or MAC the input")) {
        AddOpOptions(sign, &op, true);
        AddAppOptions(sign, &o->app);
        sign->add_option("-o,--out", op.out, "signature file (default: standard output)");
        sign->add_flag("--hex", op.hex, "the signature as a line of hex instead of binary");
    }
    if (CLI::App* verify = Command(app, only, "verify", "verify a signature or MAC of the input")) {
        AddOpOptions(verify, &op, true);
        AddAppOptions(verify, &o->app);
        verify->add_option("--signature-hex", op.signature_hex, "signature as hex")
            ->excludes(verify->add_option("-s,--signature", op.signature_file, "signature file"));
    }
    for (const char* name : {"encrypt", "decrypt"}) {
        const bool enc = name[0] == 'e';
        CLI::App* c = Command(app, only, name,
                              enc ? "encrypt the input; the IV or nonce goes first"
                                  : "decrypt what encrypt wrote");
        // The subcommand exists by now but is not the one asked for, so the loop moves on without
        // building its options.
        if (c == nullptr) continue;
        AddOpOptions(c, &op, false);
        AddAppOptions(c, &o->app);
        c->add_option("-o,--out", op.out, "output file (default: standard output)");
        if (enc) {
            c->add_option("--nonce", op.nonce_hex,
                          "caller-chosen IV or nonce, hex (--caller-nonce keys)");
        }
        c->add_option("--aad-file", op.aad_file, "GCM associated data (file)")
            ->excludes(c->add_option("--aad", op.aad, "GCM associated data (text)"));
    }
}

// delete-all, add-entropy, init, passwd, move-to-tpm, reseal, serve, demo, raw.
void AddServiceCommands(CLI::App& app, const std::string& only, CliOptions* o) {
    if (CLI::App* del =
            Command(app, only, "delete-all", "invalidate every key blob issued so far")) {
        del->add_flag("-y,--yes", o->yes, "do not ask for confirmation");
    }
    if (CLI::App* ent =
            Command(app, only, "add-entropy", "mix bytes into the TA's random generator")) {
        ent->add_option("--hex", o->hex, "entropy bytes as hex")
            ->excludes(ent->add_option("-i,--in", o->in, "file of entropy bytes"));
    }
    if (CLI::App* init = Command(app, only, "init",
                                 "make the device of a state directory on a back end: tpm, "
                                 "passphrase or file")) {
        AddInitOptions(init, &o->device);
    }
    if (CLI::App* passwd =
            Command(app, only, "passwd", "change the passphrase of a passphrase device")) {
        AddPasswdOptions(passwd, &o->device);
    }
    if (CLI::App* move = Command(app, only, "move-to-tpm",
                                 "seal a file or passphrase device's secret by the TPM and move "
                                 "its counter there; every key blob keeps opening")) {
        AddSealingOptions(move, &o->device);
    }
    if (CLI::App* reseal = Command(app, only, "reseal",
                                   "seal a TPM device again to the PCRs as they are now (after "
                                   "a boot-chain change), or bind or unbind it with --pcrs")) {
        AddSealingOptions(reseal, &o->device);
    }
    if (CLI::App* serve =
            Command(app, only, "serve", "serve one TA to clients of a Unix socket")) {
        AddDaemonOptions(serve, &o->daemon);
        serve->add_flag("--background", o->background,
                        "detach once listening; the log goes to serve.log in the state directory");
    }
    // stop and demo have no options of their own, so the pointer that Command returns is not
    // needed.
    Command(app, only, "stop", "stop the daemon serving the state directory");
    Command(app, only, "demo", "a narrated walk-through on the local TA");
    if (CLI::App* raw = Command(app, only, "raw",
                                "the framed interface for programs: request frames on standard "
                                "input, response frames on standard output (see the README)")) {
        raw->add_option("--state", o->raw.state_dir, "as the global --state");
        raw->add_option("--gvb", o->raw.gvb_file, "as the global --gvb");
    }
}

// ---- "did you mean" ----------------------------------------------------------------

size_t EditDistance(const std::string& a, const std::string& b) {
    // Counts the insertions, deletions and substitutions between the two words, keeping one row of
    // the table in place of all of them. There is no swap step: "sgin" is two substitutions away
    // from "sign".
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the value of the previous round. It is saved before being
            // overwritten because the next column needs it as its diagonal.
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The closest candidate when it is close enough to be a typo; else "".
std::string Closest(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // One more than the largest distance accepted, since the comparison below is strict. Words of
    // up to 8 letters allow 2 changes and a 12-letter word allows 4. Between equally close
    // candidates the earlier one stays.
    size_t best_distance = std::max<size_t>(2, word.size() / 3) + 1;
    for (const std::string& c : candidates) {
        const size_t d = EditDistance(word, c);
        if (d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

// Short options are left out: a one-letter name is within two changes of any other, so a guess
// would say nothing.
std::vector<std::string> LongOptionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* opt : app.get_options()) {
        for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
    }
    return names;
}

// A suggestion for the first unknown command word or option of argv.
std::string DidYouMean(CLI::App& app, int argc, char** argv) {
    // Runs after CLI11 has refused the line and walks argv again to find the first word that does
    // not fit. An empty result means that the trouble lies elsewhere, and RunCli then gives its
    // general hint.
    std::vector<std::string> commands;
    // The empty filter asks CLI11 for all defined subcommands, whereas the call without an
    // argument returns only those it parsed.
    for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
    CLI::App* command = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-", 0) == 0) {
            const std::string name = arg.substr(0, arg.find('='));
            const CLI::App& scope = command != nullptr ? *command : app;
            if (name.rfind("--", 0) != 0 || scope.get_option_no_throw(name) != nullptr ||
                app.get_option_no_throw(name) != nullptr) {
                // Before the command word, the value of one of these options would look like a
                // command: in "--state dir sgin" the word dir must be stepped over so that sgin is
                // the one questioned. After the command, stray words are ignored anyway.
                const bool takes_value =
                    command == nullptr && (name == "--state" || name == "--gvb" ||
                                           name == "--connect" || name == "--tcti" ||
                                           name == "--device-passin");
                if (takes_value && arg.find('=') == std::string::npos) ++i;
                continue;
            }
            std::vector<std::string> options = LongOptionNames(scope);
            // Global options are accepted after the command too, so they are candidates along with
            // the command's own.
            if (command != nullptr) {
                std::vector<std::string> global = LongOptionNames(app);
                options.insert(options.end(), global.begin(), global.end());
            }
            const std::string guess = Closest(name, options);
            return guess.empty() ? "" : "did you mean " + guess + "?";
        }
        if (command != nullptr) continue;  // an option's value or a stray word
        command = std::find(commands.begin(), commands.end(), arg) != commands.end()
                      ? app.get_subcommand(arg)
                      : nullptr;
        if (command == nullptr) {
            const std::string guess = Closest(arg, commands);
            std::string all;
            for (const std::string& c : commands) all += (all.empty() ? "" : ", ") + c;
            // RunCli recognises this text by its first words, "unknown command", and makes it the
            // main message, so the two places have to change together. The full list of commands
            // appears only when no name is close.
            return "unknown command " + arg + "; " +
                   (guess.empty() ? "the commands are " + all : "did you mean " + guess + "?");
        }
    }
    return "";
}

// ---- running a command -----------------------------------------------------------

// serve, demo and raw run their own TA (or none) rather than a session's.
int RunOwnTa(const std::string& name, CliOptions& o) {
    // KMCTL_SOCKET cannot trigger this, because RunCommand does not read it for these three
    // commands. Only a --connect on the command line does.
    if (!o.g.connect.empty()) throw UsageError(name + " runs its own TA; drop --connect");
    if (name == "demo") {
        // The demo acts as the Gatekeeper on a TA of its own, which a daemon
        // serving the directory does not allow.
        gfhost::InstanceHolder holder;
        // Only a holder in the role "serve" stops the demo here. With no state directory named
        // there is nothing to look up.
        if (!o.g.state_dir.empty() && gfhost::FindInstanceHolder(o.g.state_dir, &holder) &&
            holder.role == "serve") {
            throw RuntimeFailure(gfhost::HeldMessage(o.g.state_dir, holder));
        }
        return RunDemo(o.g);
    }
    HostOptions host{o.g.state_dir, o.g.gvb_file};
    if (name == "raw") {
        // Each pair holds the value given after "raw" and the place of the global one. Equal
        // values pass, a lone one is used wherever it stood, and two that differ are refused.
        for (auto [given, global] : {std::pair{o.raw.state_dir, &host.state_dir},
                                     std::pair{o.raw.gvb_file, &host.gvb_file}}) {
            if (given.empty()) continue;
            if (!global->empty() && *global != given) {
                throw UsageError("raw: two different --state or --gvb values; give each once");
            }
            *global = given;
        }
        if (o.g.json) throw UsageError("raw answers in frames; drop --json");
    }
    std::string error;
    char cwd[PATH_MAX];
    // Has to happen before ConfigureHost takes the path and before the process detaches; a
    // relative path would then be looked up from another directory.
    if (o.background && !host.state_dir.empty() && host.state_dir[0] != '/' &&
        getcwd(cwd, sizeof(cwd)) != nullptr) {
        host.state_dir = std::string(cwd) + "/" + host.state_dir;  // it serves from /
    }
    if (!ConfigureHost(host, &error)) throw RuntimeFailure(error);
    if (name == "raw") return RunRaw(STDIN_FILENO, STDOUT_FILENO);
    o.daemon.json = o.g.json;
    if (o.background) {
        // Returns in two processes. The parent gets a value of 0 or more, which is its exit
        // status; the detached child gets a negative one and goes on to open its log and serve.
        const int parent = okm::DetachForServe();
        if (parent >= 0) return parent;
        // The detached daemon: its log is its standard error, and its
        // "listening" line on standard output tells the parent it serves.
        if (!okm::OpenDaemonLog(gfhost::StateDir(), &error)) throw RuntimeFailure(error);
        okm::StopWhenStateDirGoes(gfhost::StateDir());
        // Set after the assignment from --json above, so a background daemon announces itself in
        // the JSON form whatever the user asked for.
        o.daemon.json = true;
    }
    return RunDaemon(o.daemon);
}

void Dispatch(Session& s, const std::string& name, CliOptions& o) {
    // Filled for every command, but only generate and import use it. They are also the only ones
    // that set new_key_out, label and pem.
    const NewKeyPlace place{o.new_key_out, o.label, o.force, o.pem};
    if (name == "info") CmdInfo(s);
    else if (name == "generate") CmdGenerate(s, o.key, o.app, place);
    else if (name == "import") CmdImport(s, o.key, o.app, o.in, o.passin, place);
    else if (name == "keys" && !o.remove_label.empty()) CmdKeysRemove(s, o.remove_label);
    else if (name == "keys") CmdKeys(s);
    else if (name == "pem") CmdPem(s, o.key_file, o.out, o.force);
    else if (name == "stop") CmdStop(s);
    else if (name == "show") CmdShow(s, o.key_file, o.app);
    else if (name == "export") CmdExport(s, o.key_file, o.app, o.der, o.out, o.force);
    else if (name == "sign") CmdSign(s, o.op, o.app);
    else if (name == "verify") CmdVerify(s, o.op, o.app);
    else if (name == "encrypt") CmdEncrypt(s, o.op, o.app);
    else if (name == "decrypt") CmdDecrypt(s, o.op, o.app);
    else if (name == "delete-all") CmdDeleteAll(s, o.yes);
    else if (name == "add-entropy") CmdAddEntropy(s, o.in, o.hex);
}

// Decides only whether an invalid-blob error gets kBlobHint. It names the commands that take no
// blob, so a new command counts as taking one until it is added here.
bool TakesKeyBlob(const std::string& name) {
    return name != "info" && name != "generate" && name != "import" && name != "delete-all" &&
           name != "add-entropy" && name != "keys" && name != "stop";
}

// Runs the parsed command; every failure becomes its report and exit status.
int RunCommand(const std::string& name, CliOptions& o) {
    const bool json_out = o.g.json;
    // ORVIK_STATE names the state directory when --state does not, as for
    // the provider and the client library; KMCTL_SOCKET the daemon when
    // --connect does not.
    if (o.g.state_dir.empty() && o.raw.state_dir.empty()) {
        // Skipped when raw was given its own --state: filling the global one from the environment
        // as well could make RunOwnTa see two different directories and refuse.
        o.g.state_dir = gfhost::Environment("ORVIK_STATE");
    }
    if (o.g.connect.empty() && name != "serve" && name != "demo" && name != "raw" &&
        name != "stop" && !IsDeviceCommand(name)) {
        o.g.connect = gfhost::Environment("KMCTL_SOCKET");
    }
    // How to reach the device (its TPM, its passphrase) was given to this
    // process, not to a daemon it would start: it runs the TA itself, as
    // the commands that make or change the device do.
    if (!o.device.tcti.empty() || o.device.device_passin || IsDeviceCommand(name)) {
        o.g.embedded = true;
    }
    // Takes the global options, so the environment and the embedded choice above must be settled
    // first. It stands outside the try block because the JSON result is still read from it
    // afterwards.
    Session s(o.g);
    try {
        ApplyDeviceAccess(o.device);
        // These three return their own exit status and skip the closing JSON document, which would
        // not belong after a stream of frames or a daemon's output.
        if (name == "serve" || name == "demo" || name == "raw") return RunOwnTa(name, o);
        if (IsDeviceCommand(name)) {
            RunDeviceCommand(s, name, o.device);
        } else {
            o.app.LoadFiles();
            Dispatch(s, name, o);
        }
    } catch (const HintedFailure& e) {
        // The handlers go from derived to base: a HintedFailure is also a KeymasterFailure, and
        // the first handler that fits is the one that runs.
        return ReportError(json_out, name, ErrorName(e.error), e.error,
                           ErrorMeaning(e.error) + " (at " + e.what() + ")", e.hint, kExitFailure);
    } catch (const KeymasterFailure& e) {
        // The TA's error gives no cause, so the likely ones are listed, and only for commands that
        // were handed a blob.
        const std::string hint =
            e.error == KM_ERROR_INVALID_KEY_BLOB && TakesKeyBlob(name) ? kBlobHint : "";
        return ReportError(json_out, name, ErrorName(e.error), e.error,
                           ErrorMeaning(e.error) + " (at " + e.what() + ")", hint, kExitFailure);
    } catch (const UsageError& e) {
        return ReportError(json_out, name, "usage", 0, e.what(), "", kExitUsage);
    } catch (const RuntimeFailure& e) {
        return ReportError(json_out, name, "failure", 0, e.what(), "", kExitFailure);
    }
    // The document is printed once, at the very end, so a command that fails half way prints only
    // its error document and not a partial result.
    if (json_out) {
        json& r = s.result();
        r["ok"] = true;
        r["command"] = name;
        printf("%s\n", r.dump(2).c_str());
    }
    return kExitOk;
}

// Used when parsing failed, at which point the option object may not have been filled in yet. It
// looks at the raw words so that a program that asked for JSON gets its error in JSON too.
bool WantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

}  // namespace

// Builds the command line, parses it and hands over to RunCommand. A line that does not parse is
// reported here, with a guess at what was meant, and does not reach a session or the TA.
int RunCli(int argc, char** argv) {
    // A daemon started on demand is this very program.
    char self[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. If the
    // link cannot be read, no program path is set and the command goes on.
    const ssize_t self_length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (self_length > 0) okm::SetDaemonProgram(std::string(self, static_cast<size_t>(self_length)));
    CLI::App app{"kmctl: generate, hold and use keys through the keymaster TA", "kmctl"};
    // Exactly one command has to be present, which is what makes front() valid after a successful
    // parse.
    app.require_subcommand(1);
    // Lets global options such as --json follow the command word. Subcommands inherit the setting
    // when they are created, so it has to be made before any command is added.
    app.fallthrough();
    CliOptions o;
    AddGlobalOptions(app, &o);
    const std::string only = CommandWord(app, argc, argv);
    AddKeyCommands(app, only, &o);
    AddOperationCommands(app, only, &o);
    AddServiceCommands(app, only, &o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests arrive as exceptions derived from ParseError, so they are
        // caught ahead of it; otherwise --help would be reported as a usage error. app.exit prints
        // the text and returns the status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string meaning = e.what(), hint = DidYouMean(app, argc, argv);
        // For a misspelled command the guess says more than CLI11's own message, so the two trade
        // places and the library's text becomes the hint.
        if (hint.rfind("unknown command", 0) == 0) meaning.swap(hint);
        if (hint.empty()) hint = "see kmctl --help, or kmctl COMMAND --help";
        // Parsing may have failed before any command was recognised, and front() on an empty list
        // would be undefined.
        const std::string command =
            app.get_subcommands().empty() ? "" : app.get_subcommands().front()->get_name();
        return ReportError(WantsJson(argc, argv), command, "usage", 0, meaning, hint, kExitUsage);
    }
    const std::string name = app.get_subcommands().front()->get_name();
    // The TA's debug log is for developers; the daemon keeps it as its log,
    // raw as its standard error.
    if (!o.log && name != "serve" && name != "raw") gfhost::SetPrintSink([](const std::string&) {});
    return RunCommand(name, o);
}

}  // namespace kmctl
