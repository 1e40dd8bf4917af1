// DECODER and ENCODER for the PEM key file kmctl writes (client/key_pem.h):
// programs that read a PEM key file (PEM_read_bio_PrivateKey,
// SSL_CTX_use_PrivateKey_file, OSSL_DECODER, `openssl pkey -in`) load a TA
// key from it, and printing such a key shows its public part only.
//
// Decoding runs in two steps, as OpenSSL's own PEM decoding does: PEM to
// DER of one "ORVIK KEY BLOB" block (any other block is left to the other
// decoders), then that DER, by its data structure, to a key of this
// provider's key management. The second step alone serves DER input.
#include <string.h>

#include <new>

#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/params.h>

#include "key_pem.h"
#include "orvik.h"

namespace orvik {
namespace {

const char kStructure[] = "OrvikKeyBlob";
const char kBeginLine[] = "-----BEGIN ";
const char kEndLine[] = "-----END ";

void* NewCtx(void* provctx) { return provctx; }
void FreeCtx(void* ctx) {}

// Reads one PEM block from `in`: the lines from the first BEGIN line to its
// END line, no more (the next decoding attempt starts after it). Empty when
// there is none within the bound.
std::string ReadPemBlock(ProvCtx* prov, OSSL_CORE_BIO* in) {
    std::string block;
    if (prov->bio_gets == nullptr) return block;
    char line[256];
    bool at_line_start = true, inside = false;
    size_t total = 0;
    while (total < 2 * okm::kMaxKeyFileBytes) {
        int n = prov->bio_gets(in, line, sizeof(line));
        if (n <= 0) return inside ? std::string() : block;
        total += static_cast<size_t>(n);
        const bool starts_line = at_line_start;
        at_line_start = line[n - 1] == '\n';
        if (!inside) {
            if (!starts_line || strncmp(line, kBeginLine, sizeof(kBeginLine) - 1) != 0) continue;
            inside = true;
        }
        block.append(line, static_cast<size_t>(n));
        if (starts_line && strncmp(line, kEndLine, sizeof(kEndLine) - 1) == 0) return block;
    }
    return std::string();
}

// Reads all of `in`, up to one byte past the bound.
bool ReadAll(ProvCtx* prov, OSSL_CORE_BIO* in, Bytes* out) {
    if (prov->bio_read_ex == nullptr) return false;
    uint8_t chunk[4096];
    while (out->size() <= okm::kMaxKeyFileBytes) {
        size_t got = 0;
        if (!prov->bio_read_ex(in, chunk, sizeof(chunk), &got) || got == 0) break;
        out->insert(out->end(), chunk, chunk + got);
    }
    return out->size() <= okm::kMaxKeyFileBytes;
}

const char* TypeName(keymaster_algorithm_t algorithm) {
    return algorithm == KM_ALGORITHM_RSA ? "RSA" : "EC";
}

// PEM to DER: one block under our label, handed on with its structure and
// key type; any other block, empty-handed.
int PemDecode(void* vctx, OSSL_CORE_BIO* in, int selection, OSSL_CALLBACK* data_cb,
              void* data_cbarg, OSSL_PASSPHRASE_CALLBACK* pw_cb, void* pw_cbarg) {
    ProvCtx* prov = static_cast<ProvCtx*>(vctx);
    return Guarded(prov, 0, [&] {
        const std::string block = ReadPemBlock(prov, in);
        const std::string label = std::string(kBeginLine) + okm::kKeyFilePemLabel + "-----";
        if (block.compare(0, label.size(), label) != 0) return 1;
        okm::KeyFile file;
        if (!okm::DecodeKeyFilePem(block, &file)) {
            RaiseError(prov, kReasonKeyFile, "the %s block of the key file does not decode",
                       okm::kKeyFilePemLabel);
            return 0;
        }
        Bytes der = okm::EncodeKeyFileDer(file);
        int object_type = OSSL_OBJECT_PKEY;
        OSSL_PARAM params[] = {
            OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &object_type),
            OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE,
                                             const_cast<char*>(TypeName(file.algorithm)), 0),
            OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA_STRUCTURE,
                                             const_cast<char*>(kStructure), 0),
            OSSL_PARAM_construct_octet_string(OSSL_OBJECT_PARAM_DATA, der.data(), der.size()),
            OSSL_PARAM_END,
        };
        return data_cb(params, data_cbarg);
    });
}

// DER of our structure to a key of type kAlgorithm, loaded through the TA;
// other DER, or a key of the other type, empty-handed.
template <keymaster_algorithm_t kAlgorithm>
int DerDecode(void* vctx, OSSL_CORE_BIO* in, int selection, OSSL_CALLBACK* data_cb,
              void* data_cbarg, OSSL_PASSPHRASE_CALLBACK* pw_cb, void* pw_cbarg) {
    ProvCtx* prov = static_cast<ProvCtx*>(vctx);
    return Guarded(prov, 0, [&] {
        Bytes der;
        okm::KeyFile file;
        if (!ReadAll(prov, in, &der) || !okm::DecodeKeyFileDer(der.data(), der.size(), &file) ||
            file.algorithm != kAlgorithm) {
            return 1;
        }
        DeviceSettings where;
        where.state_dir = file.state_dir;
        where.socket = file.socket;
        const std::string name = "the key of an " + std::string(okm::kKeyFilePemLabel) + " file";
        Key* key = LoadKeyBlob(prov, std::move(file.blob), name, &where);
        if (key == nullptr) return 0;
        // Asked for a public key alone: hand out the public part.
        if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0 && selection != 0) {
            key->blob.clear();
            key->device.reset();
        }
        return HandOverKey(key, data_cb, data_cbarg);
    });
}

// --- TEXT encoder: what the key shows, the public part alone ---------------

int EncoderDoesSelection(void* provctx, int selection) {
    return (selection & OSSL_KEYMGMT_SELECT_ALL) != 0;
}

int TextEncode(void* vctx, OSSL_CORE_BIO* out, const void* obj_raw,
               const OSSL_PARAM obj_abstract[], int selection, OSSL_PASSPHRASE_CALLBACK* cb,
               void* cbarg) {
    ProvCtx* prov = static_cast<ProvCtx*>(vctx);
    const Key* key = static_cast<const Key*>(obj_raw);
    if (key == nullptr || key->pub == nullptr || prov->bio_write_ex == nullptr) return 0;
    BIO* text = BIO_new(BIO_s_mem());
    if (text == nullptr) return 0;
    int ok = BIO_printf(text, "%s key held by the Orvik keymaster TA%s; its private part never "
                              "leaves the TA.\n",
                        key->type == EVP_PKEY_RSA ? "RSA" : "EC",
                        key->has_private() ? "" : " (public part only)") > 0 &&
             EVP_PKEY_print_public(text, key->pub, 0, nullptr) == 1;
    char* data = nullptr;
    const long size = BIO_get_mem_data(text, &data);
    size_t written = 0;
    ok = ok && size > 0 &&
         prov->bio_write_ex(out, data, static_cast<size_t>(size), &written) == 1 &&
         written == static_cast<size_t>(size);
    BIO_free(text);
    return ok ? 1 : 0;
}

}  // namespace

const OSSL_DISPATCH kPemDecoderFunctions[] = {
    ORVIK_FN(OSSL_FUNC_DECODER_NEWCTX, NewCtx),
    ORVIK_FN(OSSL_FUNC_DECODER_FREECTX, FreeCtx),
    ORVIK_FN(OSSL_FUNC_DECODER_DECODE, PemDecode),
    {0, nullptr},
};

const OSSL_DISPATCH kRsaDerDecoderFunctions[] = {
    ORVIK_FN(OSSL_FUNC_DECODER_NEWCTX, NewCtx),
    ORVIK_FN(OSSL_FUNC_DECODER_FREECTX, FreeCtx),
    ORVIK_FN(OSSL_FUNC_DECODER_DECODE, DerDecode<KM_ALGORITHM_RSA>),
    {0, nullptr},
};

const OSSL_DISPATCH kEcDerDecoderFunctions[] = {
    ORVIK_FN(OSSL_FUNC_DECODER_NEWCTX, NewCtx),
    ORVIK_FN(OSSL_FUNC_DECODER_FREECTX, FreeCtx),
    ORVIK_FN(OSSL_FUNC_DECODER_DECODE, DerDecode<KM_ALGORITHM_EC>),
    {0, nullptr},
};

const OSSL_DISPATCH kTextEncoderFunctions[] = {
    ORVIK_FN(OSSL_FUNC_ENCODER_NEWCTX, NewCtx),
    ORVIK_FN(OSSL_FUNC_ENCODER_FREECTX, FreeCtx),
    ORVIK_FN(OSSL_FUNC_ENCODER_DOES_SELECTION, EncoderDoesSelection),
    ORVIK_FN(OSSL_FUNC_ENCODER_ENCODE, TextEncode),
    {0, nullptr},
};

}  // namespace orvik
