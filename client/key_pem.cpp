// The TA key file: DER encoding and decoding by hand (a handful of fields,
// definite lengths only), PEM armour through OpenSSL's base64.
#include "key_pem.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>

#include <openssl/evp.h>

namespace okm {
namespace {

// Turns a KeyFile into DER and PEM and back. EncodeKeyFilePem wraps the output of EncodeKeyFileDer
// in base64 lines; DecodeKeyFilePem strips the armour and hands the bytes to DecodeKeyFileDer,
// which checks the structure. PutTlv writes the elements and Reader::Next reads them in one fixed
// order, so a change on one side needs its match on the other. Decoding fills a local KeyFile and
// assigns it last, so a failure leaves the caller's *key as it was.
const uint8_t kRsaOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const uint8_t kEcOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr uint8_t kSequence = 0x30, kInteger = 0x02, kOid = 0x06, kOctets = 0x04;
constexpr uint8_t kStateTag = 0x80, kSocketTag = 0x81;
constexpr size_t kMaxPath = 4096;

// From 0x80 up, a byte of 0x80 plus the count comes first, then the length, high byte first: 300
// is collected as 2c 01 and written as 82 01 2c. Reader::Next refuses anything longer than this
// shortest form.
void PutLength(size_t n, KeyFileBytes* out) {
    if (n < 0x80) {
        out->push_back(static_cast<uint8_t>(n));
        return;
    }
    uint8_t bytes[sizeof(size_t)];
    int count = 0;
    for (size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<uint8_t>(v);
    out->push_back(static_cast<uint8_t>(0x80 | count));
    while (count > 0) out->push_back(bytes[--count]);
}

void PutTlv(uint8_t tag, const uint8_t* data, size_t size, KeyFileBytes* out) {
    out->push_back(tag);
    PutLength(size, out);
    out->insert(out->end(), data, data + size);
}

// A bounded cursor over DER: every read checks what is left.
class Reader {
  public:
    Reader() = default;
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ == end_; }
    // The 0 given at the end matches neither path tag, so ReadPath takes the end of the data as an
    // absent field.
    uint8_t peek() const { return done() ? 0 : *p_; }
    // The next element, which must carry `tag`, in minimal DER; its
    // contents in *inner.
    bool Next(uint8_t tag, Reader* inner) {
        // After false the cursor may stand past the tag or inside the length, so the Reader must
        // not be used again.
        if (done() || *p_ != tag) return false;
        ++p_;
        if (done()) return false;
        size_t length = *p_++;
        if (length >= 0x80) {
            const int count = static_cast<int>(length & 0x7f);
            if (count == 0 || count > 3) return false;  // indefinite, or past any bound here
            length = 0;
            for (int i = 0; i < count; ++i) {
                if (done()) return false;
                length = length << 8 | *p_++;
            }
            // 82 01 2c gives 300, and 300 >> 8 is 1, so it passes; 82 00 c8 has a zero top byte
            // and 81 7f fits the one-byte form, so both fail.
            if (length < 0x80 || (length >> (8 * (count - 1))) == 0) return false;  // not minimal
        }
        if (length > static_cast<size_t>(end_ - p_)) return false;
        *inner = Reader(p_, length);
        p_ += length;
        return true;
    }
    bool Equals(const uint8_t* data, size_t size) const {
        return this->size() == size && memcmp(p_, data, size) == 0;
    }
    std::string Text() const { return std::string(p_, end_); }
    KeyFileBytes Bytes() const { return KeyFileBytes(p_, end_); }
    size_t size() const { return static_cast<size_t>(end_ - p_); }

  private:
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
};

// An optional path field: 1 to kMaxPath bytes, no NUL (it becomes a C string).
bool ReadPath(Reader* outer, uint8_t tag, std::string* path) {
    // An absent field is a success and leaves *path alone. The state field is tried before the
    // socket, so a file with the two reversed leaves 0x80 unread and fails the last done() test in
    // DecodeKeyFileDer.
    if (outer->peek() != tag) return true;
    Reader field;
    if (!outer->Next(tag, &field) || field.size() == 0 || field.size() > kMaxPath) return false;
    *path = field.Text();
    return path->find('\0') == std::string::npos;
}

const std::string kBegin = std::string("-----BEGIN ") + "ORVIK KEY BLOB" + "-----";
const std::string kEnd = std::string("-----END ") + "ORVIK KEY BLOB" + "-----";

}  // namespace

const char kKeyFilePemLabel[] = "ORVIK KEY BLOB";

KeyFileBytes EncodeKeyFileDer(const KeyFile& key) {
    KeyFileBytes body;
    const uint8_t version = 1;
    PutTlv(kInteger, &version, 1, &body);
    if (key.algorithm == KM_ALGORITHM_RSA) {
        PutTlv(kOid, kRsaOid, sizeof(kRsaOid), &body);
    } else {
        PutTlv(kOid, kEcOid, sizeof(kEcOid), &body);
    }
    PutTlv(kOctets, key.blob.data(), key.blob.size(), &body);
    // An empty string writes no element, since ReadPath refuses one of zero length.
    auto put_text = [&](uint8_t tag, const std::string& text) {
        if (!text.empty()) {
            PutTlv(tag, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &body);
        }
    };
    put_text(kStateTag, key.state_dir);
    put_text(kSocketTag, key.socket);
    KeyFileBytes der;
    PutTlv(kSequence, body.data(), body.size(), &der);
    return der;
}

std::string EncodeKeyFilePem(const KeyFile& key) {
    const KeyFileBytes der = EncodeKeyFileDer(key);
    std::string pem = kBegin + "\n";
    for (size_t at = 0; at < der.size(); at += 48) {
        const size_t n = std::min<size_t>(48, der.size() - at);
        // 48 bytes make 64 characters, and EVP_EncodeBlock adds a NUL. As 48 is a multiple of 3,
        // only the last line can carry padding, so the joined lines decode as one text: 100 bytes
        // give lines of 64, 64 and 8.
        char line[65];
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line), der.data() + at, static_cast<int>(n));
        pem += line;
        pem += '\n';
    }
    return pem + kEnd + "\n";
}

bool DecodeKeyFileDer(const uint8_t* der, size_t size, KeyFile* key) {
    if (der == nullptr || size > kMaxKeyFileBytes) return false;
    Reader all(der, size);
    Reader seq, field;
    if (!all.Next(kSequence, &seq) || !all.done()) return false;
    const uint8_t version = 1;
    if (!seq.Next(kInteger, &field) || !field.Equals(&version, 1)) return false;
    if (!seq.Next(kOid, &field)) return false;
    KeyFile out;
    if (field.Equals(kRsaOid, sizeof(kRsaOid))) {
        out.algorithm = KM_ALGORITHM_RSA;
    } else if (field.Equals(kEcOid, sizeof(kEcOid))) {
        out.algorithm = KM_ALGORITHM_EC;
    } else {
        return false;
    }
    if (!seq.Next(kOctets, &field) || field.size() == 0) return false;
    out.blob = field.Bytes();
    if (!ReadPath(&seq, kStateTag, &out.state_dir) || !ReadPath(&seq, kSocketTag, &out.socket) ||
        !seq.done()) {
        return false;
    }
    *key = std::move(out);
    return true;
}

bool DecodeKeyFilePem(const std::string& text, KeyFile* key) {
    const size_t begin = text.find(kBegin);
    if (begin == std::string::npos) return false;
    const size_t body = begin + kBegin.size();
    const size_t end = text.find(kEnd, body);
    // The largest DER, 98304 bytes, takes 131072 characters of base64; twice the DER limit leaves
    // room for line breaks and still fits the int that EVP_DecodeBlock takes.
    if (end == std::string::npos || end - body > kMaxKeyFileBytes * 2) return false;
    std::string b64;
    for (size_t i = body; i < end; ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
        b64 += c;
    }
    if (b64.empty() || b64.size() % 4 != 0) return false;
    // Padding only at the end, at most two characters.
    const size_t pad = b64.find('=');
    if (pad != std::string::npos &&
        (pad + 2 < b64.size() || b64.find_first_not_of('=', pad) != std::string::npos)) {
        return false;
    }
    KeyFileBytes der(b64.size() / 4 * 3);
    const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock returns three bytes for every four characters, counting '=' as zero bits, so
    // the padding comes off here: "QUI=" gives n = 3, padding 1 and two bytes. n is at least 3 and
    // padding at most 2, so the subtraction cannot wrap.
    const size_t padding = pad == std::string::npos ? 0 : b64.size() - pad;
    der.resize(static_cast<size_t>(n) - padding);
    return DecodeKeyFileDer(der.data(), der.size(), key);
}

}  // namespace okm
