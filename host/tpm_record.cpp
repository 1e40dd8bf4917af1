// The record of a TPM device, "device_secret.tpm" in the state directory:
//   0  4  magic "GFTP"
//   4  1  version: 1 for an unbound device, 2 for one bound to PCRs
//   5  1  the platform counter id the NV counter serves
//   6  1  TCTI length L (1 to 255), then L bytes of TCTI text
//   .  4  NV counter index, little-endian
//   .  8  base, little-endian: the counter's value is NV value - base
//   .  1  NV name length N (at most 66), then N bytes of name
//   .  2  sealed object's TPM2B_PUBLIC length P (at most 1024), then P bytes
//   .  2  sealed object's TPM2B_PRIVATE length Q (at most 1024), then Q bytes
// version 2 only:
//   .  2  PCR bank, a TPM_ALG_ID (sha1, sha256, sha384, sha512), little-endian
//   .  4  PCRs, bit n for PCR n (0 to 23, at least one), little-endian
//   . 32  the sealed object's PCR branch: PolicyPCR's digest
// both:
//   . 32  HMAC-SHA256 over every byte before it, under
//         HMAC-SHA256(device secret, "orvik-keymaster tpm record")
// Nothing else follows. The TPM itself refuses a changed sealed object; the
// MAC covers what it would not notice, so that a record edited on disk
// cannot point the device at another counter or shift its base back, and
// a bound device's record cannot be made to look unbound (the TPM would
// refuse to unseal it without the policy anyway).
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <keymaster/byte_reader.h>

#include "device_store.h"
#include "io_util.h"

namespace gfhost {
namespace internal {
namespace {

constexpr uint8_t kMagic[4] = {'G', 'F', 'T', 'P'};
constexpr uint8_t kUnbound = 1;
constexpr uint8_t kBound = 2;
constexpr uint32_t kPcrMask = 0xFFFFFF;  // PCRs 0 to 23

struct Bank {
    uint16_t id;
    const char* name;
};
constexpr Bank kBanks[] = {
    {0x0004, "sha1"}, {0x000B, "sha256"}, {0x000C, "sha384"}, {0x000D, "sha512"}};

const char* BankName(uint16_t id) {
    for (const Bank& b : kBanks) {
        if (b.id == id) return b.name;
    }
    return nullptr;
}
constexpr size_t kMaxName = 66;
constexpr size_t kMaxBlob = 1024;
constexpr char kRecordLabel[] = "orvik-keymaster tpm record";
constexpr char kAuthLabel[] = "orvik-keymaster tpm counter auth";
constexpr char kRecoveryLabel[] = "orvik-keymaster tpm recovery auth";

// HMAC-SHA256 under key over data; out gets 32 bytes.
void Hmac(const uint8_t* key, size_t key_size, const void* data, size_t size, uint8_t out[32]) {
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key, static_cast<int>(key_size), static_cast<const uint8_t*>(data), size,
             out, &len) == nullptr ||
        len != 32) {
        memset(out, 0, 32);
    }
}

void Mac(const std::vector<uint8_t>& body, const uint8_t secret[kDeviceSecretSize],
         uint8_t out[32]) {
    uint8_t key[32];
    Hmac(secret, kDeviceSecretSize, kRecordLabel, sizeof(kRecordLabel) - 1, key);
    Hmac(key, sizeof(key), body.data(), body.size(), out);
    OPENSSL_cleanse(key, sizeof(key));
}

void PutBlob16(std::vector<uint8_t>* out, const std::vector<uint8_t>& blob) {
    out->push_back(static_cast<uint8_t>(blob.size()));
    out->push_back(static_cast<uint8_t>(blob.size() >> 8));
    out->insert(out->end(), blob.begin(), blob.end());
}

std::vector<uint8_t> Body(const TpmRecord& r) {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof(kMagic));
    out.push_back(r.pcrs.empty() ? kUnbound : kBound);
    out.push_back(r.counter_id);
    out.push_back(static_cast<uint8_t>(r.tcti.size()));
    out.insert(out.end(), r.tcti.begin(), r.tcti.end());
    uint8_t word[8];
    PutU32(word, r.nv_index);
    out.insert(out.end(), word, word + 4);
    PutU64(word, r.base);
    out.insert(out.end(), word, word + 8);
    out.push_back(static_cast<uint8_t>(r.nv_name.size()));
    out.insert(out.end(), r.nv_name.begin(), r.nv_name.end());
    PutBlob16(&out, r.sealed_public);
    PutBlob16(&out, r.sealed_private);
    if (!r.pcrs.empty()) {
        out.push_back(static_cast<uint8_t>(r.pcrs.bank));
        out.push_back(static_cast<uint8_t>(r.pcrs.bank >> 8));
        PutU32(word, r.pcrs.mask);
        out.insert(out.end(), word, word + 4);
        out.insert(out.end(), r.pcr_policy, r.pcr_policy + sizeof(r.pcr_policy));
    }
    return out;
}

bool ReadBlob(keymaster::ByteReader* in, size_t length_bytes, size_t max,
              std::vector<uint8_t>* out) {
    uint64_t n = 0;
    uint8_t lo = 0, hi = 0;
    if (length_bytes == 1) {
        if (!in->ReadU8(&lo)) return false;
        n = lo;
    } else {
        if (!in->ReadU8(&lo) || !in->ReadU8(&hi)) return false;
        n = static_cast<uint64_t>(lo) | static_cast<uint64_t>(hi) << 8;
    }
    if (n > max || n > in->remaining()) return false;
    out->assign(in->current(), in->current() + n);
    return in->Skip(static_cast<size_t>(n));
}

}  // namespace

std::vector<uint8_t> EncodeTpmRecord(TpmRecord* record, const uint8_t secret[kDeviceSecretSize]) {
    std::vector<uint8_t> out = Body(*record);
    Mac(out, secret, record->mac);
    out.insert(out.end(), record->mac, record->mac + sizeof(record->mac));
    return out;
}

bool ParseTpmRecord(const std::vector<uint8_t>& bytes, TpmRecord* record) {
    keymaster::ByteReader in(bytes.data(), bytes.size());
    uint8_t magic[4], version = 0;
    std::vector<uint8_t> tcti;
    TpmRecord r;
    if (!in.ReadBytes(magic, sizeof(magic)) || memcmp(magic, kMagic, sizeof(kMagic)) != 0 ||
        !in.ReadU8(&version) || (version != kUnbound && version != kBound) ||
        !in.ReadU8(&r.counter_id) || !ReadBlob(&in, 1, 255, &tcti) || tcti.empty() ||
        !in.ReadU32(&r.nv_index) || !in.ReadU64(&r.base) ||
        !ReadBlob(&in, 1, kMaxName, &r.nv_name) || !ReadBlob(&in, 2, kMaxBlob, &r.sealed_public) ||
        !ReadBlob(&in, 2, kMaxBlob, &r.sealed_private)) {
        return false;
    }
    if (version == kBound) {
        uint8_t lo = 0, hi = 0;
        if (!in.ReadU8(&lo) || !in.ReadU8(&hi) || !in.ReadU32(&r.pcrs.mask) ||
            !in.ReadBytes(r.pcr_policy, sizeof(r.pcr_policy))) {
            return false;
        }
        r.pcrs.bank = static_cast<uint16_t>(lo | hi << 8);
        if (BankName(r.pcrs.bank) == nullptr || r.pcrs.empty() || (r.pcrs.mask & ~kPcrMask) != 0) {
            return false;
        }
    }
    if (!in.ReadBytes(r.mac, sizeof(r.mac)) || in.remaining() != 0) return false;
    r.tcti.assign(tcti.begin(), tcti.end());
    *record = r;
    return true;
}

bool TpmRecordAuthentic(const TpmRecord& record, const uint8_t secret[kDeviceSecretSize]) {
    uint8_t expected[32];
    Mac(Body(record), secret, expected);
    const bool same = CRYPTO_memcmp(expected, record.mac, sizeof(expected)) == 0;
    OPENSSL_cleanse(expected, sizeof(expected));
    return same;
}

void TpmCounterAuth(const uint8_t secret[kDeviceSecretSize], uint8_t auth[32]) {
    Hmac(secret, kDeviceSecretSize, kAuthLabel, sizeof(kAuthLabel) - 1, auth);
}

void TpmRecoveryAuth(const std::string& passphrase, uint8_t auth[32]) {
    Hmac(reinterpret_cast<const uint8_t*>(kRecoveryLabel), sizeof(kRecoveryLabel) - 1,
         passphrase.data(), passphrase.size(), auth);
}

std::string NvIndexText(uint32_t index) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", index);
    return text;
}

bool TctiAcceptable(const std::string& tcti, std::string* error) {
    const std::string name = tcti.substr(0, tcti.find(':'));
    bool printable = tcti.size() <= 255;
    for (char c : tcti) printable = printable && c >= 0x20 && c < 0x7f;
    bool plain = printable && !name.empty() && name.size() <= 32;
    for (char c : name) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!plain) {
        *error = "the TCTI " + (printable ? "\"" + tcti + "\"" : std::string("given")) +
                 " is not of the form NAME or NAME:CONFIG with NAME a tpm2-tss module such as "
                 "device, swtpm, mssim or tabrmd (for example " + kDefaultTcti + ")";
    }
    return plain;
}

}  // namespace internal

bool ParsePcrSelection(const std::string& text, PcrSelection* out, std::string* error) {
    *out = PcrSelection();
    if (text == "none") return true;
    const size_t colon = text.find(':');
    const std::string bank = text.substr(0, colon);
    for (const internal::Bank& b : internal::kBanks) {
        if (bank == b.name) out->bank = b.id;
    }
    bool ok = out->bank != 0 && colon != std::string::npos && colon + 1 < text.size();
    size_t at = colon + 1;
    while (ok && at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string number = text.substr(at, comma - at);
        ok = !number.empty() && number.size() <= 2 &&
             number.find_first_not_of("0123456789") == std::string::npos;
        const unsigned pcr = ok ? static_cast<unsigned>(std::stoul(number)) : 0;
        ok = ok && pcr <= 23 && (out->mask & (1u << pcr)) == 0;
        if (ok) out->mask |= 1u << pcr;
        at = comma + 1;
    }
    if (!ok) {
        *out = PcrSelection();
        *error = "--pcrs " + text + ": give a bank and PCRs 0 to 23, each once, as in "
                 "sha256:0,2,4,7 (banks sha1, sha256, sha384, sha512), or none";
    }
    return ok;
}

std::string PcrSelectionText(const PcrSelection& selection) {
    const char* bank = internal::BankName(selection.bank);
    if (selection.empty() || bank == nullptr) return "none";
    std::string text = std::string(bank) + ":";
    for (unsigned pcr = 0; pcr < 24; ++pcr) {
        if ((selection.mask & (1u << pcr)) == 0) continue;
        if (text.back() != ':') text += ',';
        text += std::to_string(pcr);
    }
    return text;
}

}  // namespace gfhost
