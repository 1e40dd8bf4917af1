// The key file of an RSA or EC key held by the TA: its key blob and where
// the TA that opens it runs, as DER and as PEM under a label of our own,
// which kmctl writes and the OpenSSL provider reads (so that programs that
// take a PEM key file use a TA key).
//
//   OrvikKeyBlob ::= SEQUENCE {
//       version         INTEGER (1),
//       keyType         OBJECT IDENTIFIER,   -- rsaEncryption or id-ecPublicKey
//       blob            OCTET STRING,        -- the key blob, as the TA made it
//       stateDirectory  [0] IMPLICIT UTF8String OPTIONAL,
//       socket          [1] IMPLICIT UTF8String OPTIONAL }
//
// The file is as safe to leak as the blob in it: the blob opens only on its
// device, and the device's place is no secret. Decoding is bounded and
// total: any input gives a KeyFile or false, and no more than
// kMaxKeyFileBytes of DER are looked at.
#ifndef CLIENT_KEY_PEM_H_
#define CLIENT_KEY_PEM_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <keymaster/keymaster_defs.h>

#include "secret_bytes.h"

namespace okm {

// In the host's wiped byte type, as every blob the client library holds.
using KeyFileBytes = gfhost::SecretBytes;

struct KeyFile {
    keymaster_algorithm_t algorithm = KM_ALGORITHM_EC;  // KM_ALGORITHM_RSA or KM_ALGORITHM_EC
    KeyFileBytes blob;
    std::string state_dir;  // absolute; empty when not recorded
    std::string socket;     // a daemon's socket; empty when not recorded
};

// The PEM label: "-----BEGIN ORVIK KEY BLOB-----".
extern const char kKeyFilePemLabel[];
// Key blobs are a few hundred bytes to a few kilobytes; paths at most 4096.
constexpr size_t kMaxKeyFileBytes = 96 * 1024;

KeyFileBytes EncodeKeyFileDer(const KeyFile& key);
// The PEM block, base64 in lines of 64, ending in a newline.
std::string EncodeKeyFilePem(const KeyFile& key);

// Exactly one OrvikKeyBlob, nothing after it; false for anything else.
bool DecodeKeyFileDer(const uint8_t* der, size_t size, KeyFile* key);
// The first block under our label in `text` (text around it is ignored);
// false when there is none or it does not decode.
bool DecodeKeyFilePem(const std::string& text, KeyFile* key);

}  // namespace okm

#endif  // CLIENT_KEY_PEM_H_
