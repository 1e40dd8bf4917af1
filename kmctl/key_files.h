// Key file formats kmctl reads and writes, through OpenSSL's PEM and DER
// routines: private keys to import (PEM or DER, re-encoded as PKCS#8 DER for
// the TA) and exported public keys (SubjectPublicKeyInfo, PEM or DER).
#ifndef KMCTL_KEY_FILES_H_
#define KMCTL_KEY_FILES_H_

#include <stdint.h>

#include <string>
#include <vector>

#include <keymaster/authorization_set.h>
#include <keymaster/keymaster_defs.h>

#include "io.h"

namespace kmctl {

// Where the passphrase of an encrypted PEM private key comes from: given
// (from --passin), else a prompt on the terminal when `may_prompt`, else
// nowhere, and the key is refused.
struct PemPassphrase {
    const std::string* given = nullptr;
    bool may_prompt = false;
};

enum class KeyParse { kOk, kNotAKey, kNeedsPassphrase, kWrongPassphrase };

// Parses an RSA or EC private key in PEM ("PRIVATE KEY", "RSA PRIVATE KEY",
// "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY" and encrypted traditional PEM)
// or DER (PKCS#8 or the traditional forms) and returns it as PKCS#8 DER in
// *pkcs8 with its algorithm. Every intermediate copy of the key is wiped.
KeyParse PrivateKeyToPkcs8(const Bytes& file, const PemPassphrase& passphrase,
                           Bytes* pkcs8, keymaster_algorithm_t* algorithm);

// Whether the bytes have the layout of a key blob, as the TA's own parser
// reads it (keymaster::ReadKeyBlobClearLists). Says nothing about whether
// the TA can open it.
bool IsKeyBlob(const Bytes& bytes);

// The two authorization lists a key blob carries in the clear (the
// TA-enforced and the other), for choosing operation defaults without a
// round trip to the TA, through the TA's own parser; false when the bytes
// are not laid out as a blob. The TA checks the blob when it is used.
bool KeyBlobLists(const Bytes& bytes, keymaster::AuthorizationSet* enforced,
                  keymaster::AuthorizationSet* unenforced);

// Why the bytes of a -k file are not a key blob ("it is empty", "it holds a
// PEM private key; ..."); empty when they have the layout of one.
std::string KeyFileProblem(const Bytes& bytes);

// SubjectPublicKeyInfo DER to PEM ("PUBLIC KEY"); false when it does not parse.
bool PublicKeyDerToPem(const Bytes& der, std::string* pem);

}  // namespace kmctl

#endif  // KMCTL_KEY_FILES_H_
