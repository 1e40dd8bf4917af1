// Named keys in kmctl, and where a command's device is.
#include "named_keys.h"

#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "host_platform.h"
#include "instance_lock.h"
#include "key_files.h"
#include "key_pem.h"
#include "names.h"

namespace kmctl {
namespace {

using keymaster::AuthorizationSet;
using nlohmann::json;

// Resolves, records, lists and removes labelled keys, and reports which device a session uses. The
// commands reach the key directory through SessionKeys, which builds a KeyStore from the session's
// options on each call. A new key passes CheckLabelFree before it is made and SaveNamedKey after,
// both with the same `force`. CmdKeys asks the TA about the stored blobs through Opens, while
// CmdKeysRemove touches only the store. Results go both to the session's JSON result and to its
// text output, and failures are thrown.
std::string OriginWord(uint32_t origin) {
    switch (origin) {
        case KM_ORIGIN_GENERATED: return "generated";
        case KM_ORIGIN_IMPORTED: return "imported";
        default: return std::to_string(origin);
    }
}

// Cuts milliseconds down to whole seconds, so 1500 gives "1970-01-01T00:00:01Z". A time gmtime_r
// cannot represent gives an empty string.
std::string UtcTime(uint64_t ms) {
    const time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm;
    char text[32] = "";
    if (gmtime_r(&secs, &tm) != nullptr) strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::vector<std::string> Words(const std::vector<uint32_t>& values, std::string (*word)(uint32_t)) {
    std::vector<std::string> out;
    for (uint32_t v : values) out.push_back(word(v));
    return out;
}

// An empty list becomes "-", so that a table column is never blank; two words become
// "sign,verify".
std::string Comma(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : ",") + w;
    return s.empty() ? "-" : s;
}

// Names a key by its curve when it has one, else by its size, as in "rsa 2048".
std::string Shape(const KeyInfo& k) {
    const std::string curve = k.Curve();
    return AlgorithmWord(k.algorithm) + " " + (curve.empty() ? std::to_string(k.key_size) : curve);
}

// Whether the TA opens the key now: true, false (the TA refused the blob:
// another device, or a delete-all since), or null when it cannot be told
// (the key needs its application id or data). *why names the refusal.
json Opens(Session& s, const KeyInfo& k, std::string* why) {
    // The request below carries an empty binding, so the TA's answer for a bound key would say
    // nothing about whether the key opens; it is not asked.
    if (k.app_bound) {
        *why = "needs its application id or data to be checked";
        return nullptr;
    }
    keymaster::GetKeyCharacteristicsResponse r;
    const keymaster_error_t error = s.client().Characteristics(k.blob, AuthorizationSet(), &r);
    if (error == KM_ERROR_OK) return true;
    // A failure text means the request itself went wrong, not that the TA refused the blob. It
    // ends the command, because returning false would list a good key as one that no longer opens.
    if (!s.client().failure().empty()) throw RuntimeFailure(s.client().failure());
    *why = ErrorName(error);
    return false;
}

}  // namespace

// Throws when no key directory can be worked out, so callers always get a store with a non-empty
// path.
KeyStore SessionKeys(const Session& s) {
    const std::string dir = KeyDirFor(s.options().state_dir, s.options().key_dir);
    if (dir.empty()) {
        throw RuntimeFailure("no key directory: set HOME or XDG_STATE_HOME, or give --key-dir");
    }
    return KeyStore(dir);
}

Bytes ReadKeyBlob(Session& s, const std::string& ref) {
    std::string label;
    if (IsLabelReference(ref, &label)) {
        KeyInfo key;
        std::string error;
        if (SessionKeys(s).Load(label, &key, &error) != KeyStoreStatus::kOk) {
            throw RuntimeFailure("-k " + ref + ": " + error);
        }
        return key.blob;
    }
    Bytes blob = ReadRegularFileBytes(ref);
    okm::KeyFile pem;  // a PEM key file stands for the blob in it
    // Must precede KeyFileProblem, which refuses PEM data as not being a blob.
    if (okm::DecodeKeyFilePem(std::string(blob.begin(), blob.end()), &pem)) return pem.blob;
    const std::string problem = KeyFileProblem(blob);
    if (!problem.empty()) throw RuntimeFailure("-k " + ref + ": " + problem);
    return blob;
}

void CheckLabelFree(Session& s, const std::string& label, bool force) {
    std::string why;
    if (!ValidLabel(label, &why)) throw UsageError("--label " + label + ": " + why);
    KeyInfo existing;
    const KeyStore store = SessionKeys(s);
    const KeyStoreStatus status = store.Load(label, &existing, &why);
    // With `force` an existing key is no obstacle, and the label counts as free.
    if (status == KeyStoreStatus::kOk && !force) {
        throw RuntimeFailure("refusing to replace the key labelled " + label + " (" +
                             store.PathOf(label) + "): choose another label, or give --force");
    }
    // `force` does not cover this: a store that failed to answer stops the command before a key is
    // made that might not be saved. Any status other than kOk and kFailed lets the label through.
    if (status == KeyStoreStatus::kFailed) throw RuntimeFailure(why);
}

void SaveNamedKey(Session& s, const std::string& label, const Bytes& blob,
                  const AuthorizationSet& enforced, const AuthorizationSet& unenforced,
                  const AuthorizationSet& app, bool force) {
    uint32_t alg = 0;
    Bytes spki;
    // The algorithm may sit in either list, so the second is searched when the first lacks it. For
    // AES and HMAC keys no export is made and `spki` stays empty.
    if ((enforced.GetTagValueEnum(KM_TAG_ALGORITHM, &alg) ||
         unenforced.GetTagValueEnum(KM_TAG_ALGORITHM, &alg)) &&
        (alg == KM_ALGORITHM_RSA || alg == KM_ALGORITHM_EC)) {
        // The public key is in the record so that listing needs no TA. A
        // key bound to an application cannot be exported without its
        // binding, which kmctl still holds at this point.
        s.Check(s.client().Export(blob, app, KM_KEY_FORMAT_X509, &spki), "export");
    }
    KeyInfo key;
    std::string error;
    const bool app_bound =
        app.contains(KM_TAG_APPLICATION_ID) || app.contains(KM_TAG_APPLICATION_DATA);
    if (!KeyInfo::FromKey(label, blob, spki, enforced, unenforced, app_bound, &key, &error)) {
        throw RuntimeFailure("cannot record the key as " + label + ": " + error);
    }
    const KeyStore store = SessionKeys(s);
    if (store.Save(key, force, &error) != KeyStoreStatus::kOk) throw RuntimeFailure(error);
    // Reached only after Save succeeded, so the result never names a key that was not recorded.
    s.result()["label"] = label;
    s.result()["key_id"] = Hex(key.id);
    s.Say("Key saved as %s in %s (id %s)\n", label.c_str(), store.dir().c_str(),
          Hex(key.id).c_str());
}

void CmdKeys(Session& s) {
    const KeyStore store = SessionKeys(s);
    std::vector<KeyInfo> keys;
    std::vector<std::string> problems;
    std::string error;
    if (store.List(&keys, &problems, &error) != KeyStoreStatus::kOk) throw RuntimeFailure(error);
    // Starts as an array so that a directory without keys yields [] and not null.
    json list = json::array();
    if (!keys.empty()) {
        s.Print("%-20s %-10s %-16s %-9s %-20s %-5s %s\n", "LABEL", "KEY", "PURPOSES", "ORIGIN",
                "CREATED", "OPENS", "ID");
    }
    for (const KeyInfo& k : keys) {
        std::string why;
        const json opens = Opens(s, k, &why);
        json entry = {{"label", k.label},
                      {"id", Hex(k.id)},
                      {"algorithm", AlgorithmWord(k.algorithm)},
                      {"key_size", k.key_size},
                      {"purposes", Words(k.purposes, PurposeWord)},
                      {"digests", Words(k.digests, DigestWord)},
                      {"paddings", Words(k.paddings, PaddingWord)},
                      {"block_modes", Words(k.block_modes, BlockModeWord)},
                      {"origin", OriginWord(k.origin)},
                      {"created_ms", k.created_ms},
                      {"created", UtcTime(k.created_ms)},
                      {"user_auth", k.user_auth},
                      {"app_bound", k.app_bound},
                      {"opens", opens},
                      {"path", store.PathOf(k.label)}};
        // The curve, public key and detail fields are left out, not set empty, when a key has
        // none.
        if (!k.Curve().empty()) entry["curve"] = k.Curve();
        if (!k.public_key.empty()) entry["public_key_der_hex"] = Hex(k.public_key);
        if (!why.empty()) entry["opens_detail"] = why;
        list.push_back(entry);
        std::string flags;
        if (k.user_auth) flags += " [user auth]";
        if (k.app_bound) flags += " [app-bound]";
        // Null is tested first because get<bool>() throws on a null JSON value.
        const std::string opens_word = opens.is_null() ? "?" : opens.get<bool>() ? "yes" : "no";
        // The column widths must match the header's above. `flags` brings its own leading space,
        // so it follows the id directly.
        s.Print("%-20s %-10s %-16s %-9s %-20s %-5s %s%s\n", k.label.c_str(), Shape(k).c_str(),
                Comma(Words(k.purposes, PurposeWord)).c_str(), OriginWord(k.origin).c_str(),
                UtcTime(k.created_ms).c_str(), opens_word.c_str(), Hex(k.id).c_str(),
                flags.c_str());
    }
    if (keys.empty()) s.Say("No named keys in %s\n", store.dir().c_str());
    for (const std::string& p : problems) {
        fprintf(stderr, "kmctl keys: warning: %s\n", p.c_str());
        // push_back turns a missing entry into an array, so "warnings" need not be created
        // beforehand. An unreadable record is reported this way without stopping the listing.
        s.result()["warnings"].push_back(p);
    }
    s.result()["key_dir"] = store.dir();
    s.result()["keys"] = list;
}

void CmdKeysRemove(Session& s, const std::string& label) {
    const KeyStore store = SessionKeys(s);
    std::string error;
    if (store.Remove(label, &error) != KeyStoreStatus::kOk) throw RuntimeFailure(error);
    const std::string note =
        "the TA keeps nothing to delete: a copy of this key's blob kept elsewhere still opens "
        "on this device until kmctl delete-all";
    s.result()["removed"] = label;
    s.result()["note"] = note;
    s.Say("Removed the key labelled %s from %s; %s\n", label.c_str(), store.dir().c_str(),
          note.c_str());
}

void ReportDevice(Session& s) {
    // Called for its effect, ahead of the served() and socket() queries that depend on which TA
    // the session uses.
    s.client();
    const std::string asked =
        s.options().state_dir.empty() ? gfhost::DefaultStateDir() : s.options().state_dir;
    // The state directory: the TA's own when it runs here; a daemon's when
    // it was found through the directory or holds it now.
    std::string state_dir;
    json daemon = nullptr;
    if (!s.served()) {
        state_dir = gfhost::StateDir();
    } else {
        daemon = {{"socket", s.socket()}};
        gfhost::InstanceHolder holder;
        // The directory counts as the daemon's only if its holder listens on the very socket this
        // session uses. Otherwise another daemon may hold it, and state_dir stays empty: null in
        // the JSON, "not known here" in the text.
        if (!asked.empty() && gfhost::FindInstanceHolder(asked, &holder) &&
            holder.socket == s.socket()) {
            state_dir = asked;
            // A pid of 0 means the holder's process is not known, so the field is omitted and the
            // text below shows the socket alone.
            if (holder.pid != 0) daemon["pid"] = holder.pid;
        }
    }
    // Uses KeyDirFor and not SessionKeys, so that a missing key directory is reported as empty
    // instead of failing the report.
    const std::string key_dir = KeyDirFor(s.options().state_dir, s.options().key_dir);
    s.result()["state_dir"] = state_dir.empty() ? json(nullptr) : json(state_dir);
    s.result()["daemon"] = daemon;
    s.result()["key_dir"] = key_dir;
    s.Print("state directory  %s\n",
            state_dir.empty() ? "the daemon's (not known here)" : state_dir.c_str());
    if (daemon.is_null()) {
        s.Print("daemon           none: the TA runs in this kmctl process\n");
    } else if (daemon.contains("pid")) {
        s.Print("daemon           %s (pid %d)\n", s.socket().c_str(), daemon["pid"].get<int>());
    } else {
        s.Print("daemon           %s\n", s.socket().c_str());
    }
    s.Print("key directory    %s\n", key_dir.c_str());
}

}  // namespace kmctl
