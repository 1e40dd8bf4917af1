// Named keys in kmctl: -k takes a label as well as a file, generate and
// import name what they make with --label, `kmctl keys` lists and removes
// them, and `kmctl info` says which device a command used.
//
// The key directory is the session's (--key-dir, $ORVIK_KEY_DIR, else
// "keys" in the state directory; see key_store.h). Failures throw
// UsageError (a label that is not valid) or RuntimeFailure (naming the
// path and the fix).
#ifndef KMCTL_NAMED_KEYS_H_
#define KMCTL_NAMED_KEYS_H_

#include <string>

#include <keymaster/authorization_set.h>

#include "key_store.h"
#include "session.h"

namespace kmctl {

using okm::IsLabelReference;
using okm::KeyDirFor;
using okm::KeyInfo;
using okm::KeyStore;
using okm::KeyStoreStatus;
using okm::ValidLabel;

KeyStore SessionKeys(const Session& s);

// The key blob a -k value names: a label's (see IsLabelReference), else
// the file's, refused before the TA is asked when it cannot be a blob.
Bytes ReadKeyBlob(Session& s, const std::string& ref);

// Before a key is made for `label`: the label is valid, and free unless
// `force` lets the new key replace the one that has it.
void CheckLabelFree(Session& s, const std::string& label, bool force);

// Records a key the TA just made as `label`, asking for its public key
// with `app` (the application binding it was made with).
void SaveNamedKey(Session& s, const std::string& label, const Bytes& blob,
                  const keymaster::AuthorizationSet& enforced,
                  const keymaster::AuthorizationSet& unenforced,
                  const keymaster::AuthorizationSet& app, bool force);

// kmctl keys: every named key, and whether it still opens on this device.
void CmdKeys(Session& s);
// kmctl keys rm LABEL.
void CmdKeysRemove(Session& s, const std::string& label);

// The state directory, daemon and key directory the session uses, as lines
// and as "state_dir", "daemon" and "key_dir" in the JSON result.
void ReportDevice(Session& s);

}  // namespace kmctl

#endif  // KMCTL_NAMED_KEYS_H_
