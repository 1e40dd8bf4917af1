// The PKCS#11 module driven by sequences of calls with hostile arguments:
// wrong and stale handles, null pointers, lengths that disagree with their
// buffers' use, templates and mechanism parameters of any bytes, outputs
// too small, operations left open, sessions and objects closed under other
// calls' feet. Every call must return some CKR value; the module must
// never crash, leak or hand out bytes past a buffer it was given.
//
// Input: a sequence of calls, each
//   u8 function, u8 session pick, u8 object pick, u8 mechanism pick,
//   u8 flags, u16 length, `length` bytes (the call's data)
// Picks choose among the handles the module gave out (or, with the top bit,
// take the byte as a raw handle). Memory the module is given is always as
// large as the length it is told, so anything it reads past that is its
// own fault; a null pointer with a non-zero length must be refused.
//
// One module instance serves the whole run (its TA embedded, its state
// directory on tmpfs); key pair generation makes EC keys, and RSA keys of
// 1024 bits only and once between resets, so an execution stays cheap. Every 256 inputs the module
// is finalized and initialized again, which ends every session.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cryptoki.h"
#include "fuzz_state_dir.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

namespace {

CK_FUNCTION_LIST* f = nullptr;
std::vector<CK_SESSION_HANDLE> sessions;
std::vector<CK_OBJECT_HANDLE> objects;
size_t inputs = 0;
// RSA generation (tens of milliseconds even at 1024 bits) happens at most
// once between resets; EC generation is cheap and free.
bool rsa_made = false;

const CK_MECHANISM_TYPE kMechanisms[] = {
    CKM_ECDSA, CKM_ECDSA_SHA256, CKM_ECDSA_SHA512, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS,
    CKM_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_RSA_PKCS_OAEP, CKM_RSA_X_509,
    CKM_SHA256_HMAC, CKM_SHA_1_HMAC, CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD, CKM_AES_CTR,
    CKM_AES_GCM, CKM_EC_KEY_PAIR_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_AES_KEY_GEN,
    CKM_GENERIC_SECRET_KEY_GEN, CKM_SHA256, 0x80001234};
const CK_ATTRIBUTE_TYPE kAttributes[] = {
    CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_ID, CKA_KEY_TYPE, CKA_SIGN, CKA_VERIFY, CKA_ENCRYPT,
    CKA_DECRYPT, CKA_DERIVE, CKA_EXTRACTABLE, CKA_SENSITIVE, CKA_VALUE, CKA_VALUE_LEN,
    CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT,
    CKA_ALLOWED_MECHANISMS, CKA_PUBLIC_KEY_INFO, CKA_PRIVATE_EXPONENT, 0x7fffffff};
const uint8_t kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t U8() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    // `len` bytes of the input (fewer at its end), owned by `out`.
    void Take(size_t len, std::vector<uint8_t>* out) {
        len = len < n ? len : n;
        out->assign(p, p + len);
        p += len;
        n -= len;
    }
};

CK_SESSION_HANDLE PickSession(uint8_t b) {
    if ((b & 0x80) != 0 || sessions.empty()) return b & 0x7f;
    return sessions[b % sessions.size()];
}
CK_OBJECT_HANDLE PickObject(uint8_t b) {
    if ((b & 0x80) != 0 || objects.empty()) return b & 0x7f;
    return objects[b % objects.size()];
}
void Remember(CK_OBJECT_HANDLE h) {
    if (objects.size() < 64) objects.push_back(h);
}

// A template from the data: attribute types from the table, values from the
// bytes (CK_ULONG-sized for some, any length for others); the values live
// in `store`, which outlives the call.
std::vector<CK_ATTRIBUTE> MakeTemplate(const std::vector<uint8_t>& data, bool rsa,
                                       std::vector<std::vector<uint8_t>>* store) {
    std::vector<CK_ATTRIBUTE> t;
    size_t at = 0;
    while (at + 2 <= data.size() && t.size() < 8) {
        CK_ATTRIBUTE_TYPE type = kAttributes[data[at] % (sizeof(kAttributes) / sizeof(kAttributes[0]))];
        size_t len = data[at + 1] % 24;
        at += 2;
        if (at + len > data.size()) len = data.size() - at;
        store->emplace_back(data.begin() + at, data.begin() + at + len);
        at += len;
        std::vector<uint8_t>& v = store->back();
        // RSA generation stays at 1024 bits, the least the module makes.
        if (type == CKA_MODULUS_BITS && rsa) {
            CK_ULONG bits = 1024;
            v.assign(reinterpret_cast<uint8_t*>(&bits), reinterpret_cast<uint8_t*>(&bits) + sizeof(bits));
        }
        if (type == CKA_EC_PARAMS && len == 1) v.assign(kP256, kP256 + sizeof(kP256));
        t.push_back({type, v.empty() ? nullptr : v.data(), v.size()});
    }
    return t;
}

// Mechanism parameters of the right size for the type (with fuzzed
// content), or of the data's size.
void MakeMechanism(CK_MECHANISM_TYPE type, uint8_t flags, const std::vector<uint8_t>& data,
                   std::vector<uint8_t>* param, CK_MECHANISM* m) {
    size_t size = data.size();
    if ((flags & 0x04) != 0) {
        switch (type) {
        case CKM_RSA_PKCS_PSS:
        case CKM_SHA384_RSA_PKCS_PSS:
            size = sizeof(CK_RSA_PKCS_PSS_PARAMS);
            break;
        case CKM_RSA_PKCS_OAEP:
            size = sizeof(CK_RSA_PKCS_OAEP_PARAMS);
            break;
        case CKM_AES_CTR:
            size = sizeof(CK_AES_CTR_PARAMS);
            break;
        case CKM_AES_GCM:
            size = sizeof(CK_GCM_PARAMS);
            break;
        case CKM_AES_CBC:
        case CKM_AES_CBC_PAD:
            size = 16;
            break;
        default:
            size = 0;
        }
    }
    param->assign(size, 0);
    if (!param->empty() && !data.empty()) memcpy(param->data(), data.data(), std::min(size, data.size()));
    // Pointers inside parameters must point at memory of their stated size:
    // the GCM IV and AAD, and the OAEP label, point into the data.
    static std::vector<uint8_t> pointee;
    pointee = data;
    pointee.resize(64);
    if (type == CKM_AES_GCM && size == sizeof(CK_GCM_PARAMS)) {
        CK_GCM_PARAMS g;
        memcpy(&g, param->data(), sizeof(g));
        g.pIv = (flags & 0x08) != 0 ? nullptr : pointee.data();
        g.ulIvLen %= 65;
        g.pAAD = (flags & 0x10) != 0 ? nullptr : pointee.data();
        g.ulAADLen %= 65;
        memcpy(param->data(), &g, sizeof(g));
    }
    if (type == CKM_RSA_PKCS_OAEP && size == sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
        CK_RSA_PKCS_OAEP_PARAMS o;
        memcpy(&o, param->data(), sizeof(o));
        o.pSourceData = (flags & 0x08) != 0 ? nullptr : pointee.data();
        o.ulSourceDataLen %= 65;
        memcpy(param->data(), &o, sizeof(o));
    }
    m->mechanism = type;
    m->pParameter = (flags & 0x20) != 0 || param->empty() ? nullptr : param->data();
    m->ulParameterLen = param->size();
}

// Ends every session and forgets the named keys made so far, so that the
// key directory stays small.
void Reset() {
    f->C_Finalize(nullptr);
    sessions.clear();
    objects.clear();
    rsa_made = false;
    const std::string keys = fuzz_support::StateDirPath() + "/keys";
    nftw(keys.c_str(), fuzz_support::RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    f->C_Initialize(nullptr);
}

void Call(uint8_t function, Reader* r) {
    const CK_SESSION_HANDLE s = PickSession(r->U8());
    const CK_OBJECT_HANDLE o = PickObject(r->U8());
    const CK_MECHANISM_TYPE type = kMechanisms[r->U8() % (sizeof(kMechanisms) / sizeof(kMechanisms[0]))];
    const uint8_t flags = r->U8();
    std::vector<uint8_t> data;
    r->Take(r->U16() % 4096, &data);
    // The input for data calls: null (with its length) when flags say so.
    CK_BYTE_PTR in = (flags & 0x01) != 0 || data.empty() ? nullptr : data.data();
    const CK_ULONG in_len = data.size();
    // An output buffer of the size the module is told, or none.
    std::vector<uint8_t> out(flags >> 6 == 0 ? 0 : (flags >> 6 == 1 ? 8 : 600));
    CK_ULONG out_len = out.size();
    CK_BYTE_PTR out_ptr = out.empty() ? nullptr : out.data();
    CK_ULONG_PTR out_len_ptr = (flags & 0x02) != 0 ? nullptr : &out_len;
    std::vector<uint8_t> param;
    CK_MECHANISM m;
    MakeMechanism(type, flags, data, &param, &m);
    CK_MECHANISM_PTR mp = (flags & 0x08) != 0 && (flags & 0x10) != 0 ? nullptr : &m;
    std::vector<std::vector<uint8_t>> store;

    switch (function % 24) {
    case 0: {
        CK_SESSION_HANDLE h;
        CK_FLAGS fl = CKF_SERIAL_SESSION | ((flags & 0x01) != 0 ? CKF_RW_SESSION : 0);
        if (f->C_OpenSession(0, fl, nullptr, nullptr, &h) == CKR_OK && sessions.size() < 16) {
            sessions.push_back(h);
        }
        break;
    }
    case 1:
        f->C_CloseSession(s);
        break;
    case 2: {
        std::vector<CK_ATTRIBUTE> t = MakeTemplate(data, false, &store);
        if (f->C_FindObjectsInit(s, t.data(), t.size()) == CKR_OK) {
            CK_OBJECT_HANDLE found[8];
            CK_ULONG n = 0;
            if (f->C_FindObjects(s, found, flags % 9, &n) == CKR_OK) {
                for (CK_ULONG i = 0; i < n; ++i) Remember(found[i]);
            }
            if ((flags & 0x02) == 0) f->C_FindObjectsFinal(s);
        }
        break;
    }
    case 3: {
        // Attribute reads with null values (sizes), short buffers and full ones.
        std::vector<CK_ATTRIBUTE> t;
        std::vector<std::vector<uint8_t>> values;
        for (size_t i = 0; i < data.size() && i < 6; ++i) {
            values.emplace_back((data[i] & 0x80) != 0 ? 0 : data[i] % 300);
        }
        for (size_t i = 0; i < values.size(); ++i) {
            t.push_back({kAttributes[data[i] % (sizeof(kAttributes) / sizeof(kAttributes[0]))],
                         values[i].empty() ? nullptr : values[i].data(), values[i].size()});
        }
        f->C_GetAttributeValue(s, o, t.empty() ? nullptr : t.data(), t.size());
        break;
    }
    case 4:
        f->C_SignInit(s, mp, o);
        break;
    case 5:
        f->C_Sign(s, in, in_len, out_ptr, out_len_ptr);
        break;
    case 6:
        f->C_SignUpdate(s, in, in_len);
        break;
    case 7:
        f->C_SignFinal(s, out_ptr, out_len_ptr);
        break;
    case 8:
        f->C_VerifyInit(s, mp, o);
        break;
    case 9:
        f->C_Verify(s, in, in_len, out_ptr, out.size());
        break;
    case 10:
        f->C_VerifyUpdate(s, in, in_len);
        break;
    case 11:
        f->C_VerifyFinal(s, in, in_len);
        break;
    case 12:
        f->C_EncryptInit(s, mp, o);
        break;
    case 13:
        f->C_Encrypt(s, in, in_len, out_ptr, out_len_ptr);
        break;
    case 14:
        f->C_EncryptUpdate(s, in, in_len, out_ptr, out_len_ptr);
        break;
    case 15:
        f->C_EncryptFinal(s, out_ptr, out_len_ptr);
        break;
    case 16:
        f->C_DecryptInit(s, mp, o);
        break;
    case 17:
        f->C_Decrypt(s, in, in_len, out_ptr, out_len_ptr);
        break;
    case 18:
        f->C_DecryptUpdate(s, in, in_len, out_ptr, out_len_ptr);
        break;
    case 19:
        f->C_DecryptFinal(s, out_ptr, out_len_ptr);
        break;
    case 20: {
        std::vector<CK_ATTRIBUTE> pub = MakeTemplate(data, type == CKM_RSA_PKCS_KEY_PAIR_GEN, &store);
        std::vector<CK_ATTRIBUTE> priv = MakeTemplate(
            std::vector<uint8_t>(data.rbegin(), data.rend()), type == CKM_RSA_PKCS_KEY_PAIR_GEN,
            &store);
        // RSA needs its size in the template to be made at all.
        CK_ULONG bits = 1024;
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN) pub.push_back({CKA_MODULUS_BITS, &bits, sizeof(bits)});
        if (type == CKM_EC_KEY_PAIR_GEN && (flags & 0x04) != 0) {
            pub.push_back({CKA_EC_PARAMS, (void*)kP256, sizeof(kP256)});
        }
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN) {
            if (rsa_made) break;
            rsa_made = true;
        }
        CK_OBJECT_HANDLE a = 0, b = 0;
        CK_MECHANISM gen{type, nullptr, 0};
        if (f->C_GenerateKeyPair(s, &gen, pub.data(), pub.size(), priv.data(), priv.size(), &a,
                                 &b) == CKR_OK) {
            Remember(a);
            Remember(b);
        }
        break;
    }
    case 21: {
        std::vector<CK_ATTRIBUTE> t = MakeTemplate(data, false, &store);
        CK_ULONG len = 16 + (flags & 0x10);
        t.push_back({CKA_VALUE_LEN, &len, sizeof(len)});
        CK_OBJECT_HANDLE h = 0;
        CK_MECHANISM gen{type, nullptr, 0};
        if (f->C_GenerateKey(s, &gen, t.data(), t.size(), &h) == CKR_OK) Remember(h);
        break;
    }
    case 22:
        f->C_DestroyObject(s, o);
        break;
    default:
        if ((flags & 0x01) != 0) {
            f->C_GenerateRandom(s, out_ptr, out.size());
        } else {
            CK_SESSION_INFO info;
            f->C_GetSessionInfo(s, (flags & 0x02) != 0 ? nullptr : &info);
        }
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("ORVIK_STATE", fuzz_support::MakeStateDir("fuzz-pkcs11").c_str(), 1);
    setenv("ORVIK_EMBEDDED", "1", 1);  // no daemon started on demand
    unsetenv("KMCTL_SOCKET");
    unsetenv("ORVIK_KEY_DIR");
    unsetenv("ORVIK_PKCS11_LOG");
    C_GetFunctionList(&f);
    f->C_Initialize(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (++inputs % 256 == 0) Reset();
    Reader r{data, size};
    for (int calls = 0; r.n > 0 && calls < 32; ++calls) Call(r.U8(), &r);
    return 0;
}
