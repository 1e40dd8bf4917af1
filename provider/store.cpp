// STORE for `orvik:PATH` and `orvik:LABEL`: PATH names a key blob file,
// LABEL a named key of the device (as kmctl's -k: "label=NAME" always a
// label, text with a '/' always a path, other text a file when one exists,
// else a label); loading it yields one private key whose operations run in
// the TA.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/params.h>
#include <openssl/store.h>
#include <openssl/x509.h>

#include "key_pem.h"
#include "orvik.h"

namespace orvik {
namespace {

const char kScheme[] = "orvik:";
// Key blobs are a few hundred bytes to a few kilobytes; a PEM key file
// holding one is a third larger.
constexpr off_t kMaxBlobBytes = 2 * okm::kMaxKeyFileBytes;

// Returns true only when blob holds as many bytes as fstat reported; otherwise an error is raised,
// and blob may be left partly filled.
bool ReadBlob(ProvCtx* prov, const std::string& path, Bytes* blob) {
    // Without waiting on a FIFO put where a blob was expected: it is refused
    // below as not a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        RaiseError(prov, kReasonKeyFile, "cannot open the key blob %s: %s", path.c_str(),
                   strerror(errno));
        return false;
    }
    struct stat st;
    // The check uses the open descriptor, so it describes the very file that is read below. A size
    // of 65536 passes; 0 and 65537 are refused.
    bool ok =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxBlobBytes;
    if (!ok) {
        RaiseError(prov, kReasonKeyFile,
                   "%s is not a key blob: expected a regular file of 1 to %d bytes", path.c_str(),
                   static_cast<int>(kMaxBlobBytes));
    } else {
        blob->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < blob->size()) {
            // A read may return less than asked, so each pass continues at got: with 3000 bytes
            // expected and 1000 read, the next asks for 2000 at offset 1000. End of file before
            // that total, as when the file shrinks, leaves got short and fails below.
            ssize_t n = read(fd, blob->data() + got, blob->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == blob->size();
        if (!ok) RaiseError(prov, kReasonKeyFile, "cannot read the key blob %s", path.c_str());
    }
    close(fd);
    return ok;
}

struct StoreCtx {
    ProvCtx* prov = nullptr;
    std::string uri;
    std::string path;
    int expect = 0;  // OSSL_STORE_INFO_* the caller wants, 0 for any
    bool done = false;
};

void* StoreOpen(void* provctx, const char* uri) {
    ProvCtx* prov = static_cast<ProvCtx*>(provctx);
    if (uri == nullptr || strncasecmp(uri, kScheme, sizeof(kScheme) - 1) != 0) return nullptr;
    const char* path = uri + sizeof(kScheme) - 1;
    if (*path == 0) {
        RaiseError(prov, kReasonKeyFile, "%s names no key: use orvik:/path/to/key.blob or orvik:LABEL", uri);
        return nullptr;
    }
    return Guarded(prov, static_cast<void*>(nullptr), [&]() -> void* {
        auto ctx = std::make_unique<StoreCtx>();
        ctx->prov = prov;
        ctx->uri = uri;
        ctx->path = path;
        return ctx.release();
    });
}

const OSSL_PARAM* StoreSettableParams(void* provctx) {
    // Static, because the caller uses the array after this function returns.
    static const OSSL_PARAM kSettable[] = {
        OSSL_PARAM_int(OSSL_STORE_PARAM_EXPECT, nullptr),
        OSSL_PARAM_END,
    };
    return kSettable;
}

int StoreSetParams(void* loaderctx, const OSSL_PARAM params[]) {
    StoreCtx* ctx = static_cast<StoreCtx*>(loaderctx);
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_STORE_PARAM_EXPECT);
    if (p != nullptr && !OSSL_PARAM_get_int(p, &ctx->expect)) return 0;
    return 1;
}

int StoreLoad(void* loaderctx, OSSL_CALLBACK* object_cb, void* object_cbarg,
              OSSL_PASSPHRASE_CALLBACK* pw_cb, void* pw_cbarg) {
    StoreCtx* ctx = static_cast<StoreCtx*>(loaderctx);
    if (ctx->done) return 0;
    ctx->done = true;
    if (ctx->expect != 0 && ctx->expect != OSSL_STORE_INFO_PKEY &&
        ctx->expect != OSSL_STORE_INFO_PUBKEY) {
        return 0;  // nothing of that kind here
    }
    Key* key = Guarded(ctx->prov, static_cast<Key*>(nullptr),
                       [&] { return LoadKey(ctx->prov, ctx->path, ctx->uri); });
    if (key == nullptr) return 0;
    // Asked for a public key: hand out the public part alone, which OpenSSL
    // then files as one.
    if (ctx->expect == OSSL_STORE_INFO_PUBKEY) {
        key->blob.clear();
        key->device.reset();
    }
    return HandOverKey(key, object_cb, object_cbarg);
}

int StoreEof(void* loaderctx) { return static_cast<StoreCtx*>(loaderctx)->done ? 1 : 0; }

int StoreClose(void* loaderctx) {
    delete static_cast<StoreCtx*>(loaderctx);
    return 1;
}

}  // namespace

Key::~Key() { EVP_PKEY_free(pub); }

int HandOverKey(Key* key, OSSL_CALLBACK* object_cb, void* object_cbarg) {
    int object_type = OSSL_OBJECT_PKEY;
    const char* data_type = key->type == EVP_PKEY_RSA ? "RSA" : "EC";
    // The keymgmt's load takes the key out of the reference; whatever is
    // still there afterwards was not taken and is freed here.
    KeyReference reference;
    reference.key = key;
    OSSL_PARAM params[] = {
        OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &object_type),
        OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, const_cast<char*>(data_type),
                                         0),
        OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &reference, sizeof(reference)),
        OSSL_PARAM_END,
    };
    int ok = object_cb(params, object_cbarg);
    delete reference.key;
    return ok;
}

Key* LoadKey(ProvCtx* prov, const std::string& path, const std::string& uri) {
    Bytes blob;
    char label[OKM_LABEL_MAX + 1];
    const int named = okm_key_reference(path.c_str(), label);
    if (named < 0) {
        RaiseError(prov, kReasonKeyFile,
                   "%s names no key blob file and no valid key label (1 to %d letters, digits "
                   "and . _ - + @)", uri.c_str(), OKM_LABEL_MAX);
        return nullptr;
    }
    if (named == 0) {
        if (!ReadBlob(prov, path, &blob)) return nullptr;
        // A PEM key file stands for the blob in it, on the device it names.
        okm::KeyFile file;
        if (okm::DecodeKeyFilePem(std::string(blob.begin(), blob.end()), &file)) {
            DeviceSettings where;
            where.state_dir = file.state_dir;
            where.socket = file.socket;
            return LoadKeyBlob(prov, std::move(file.blob), uri, &where);
        }
        return LoadKeyBlob(prov, std::move(blob), uri, nullptr);
    }
    std::shared_ptr<Device> device = prov->GetDevice(nullptr);
    if (device == nullptr) return nullptr;
    const keymaster_error_t error = device->NamedKey(label, &blob);
    if (error != KM_ERROR_OK) {
        RaiseError(prov, kReasonKeyFile, "%s: %s", uri.c_str(), device->failure().c_str());
        return nullptr;
    }
    return LoadKeyBlob(prov, std::move(blob), uri, nullptr);
}

Key* LoadKeyBlob(ProvCtx* prov, Bytes blob, const std::string& uri, const DeviceSettings* where) {
    std::shared_ptr<Device> device = prov->GetDevice(where);
    if (device == nullptr) return nullptr;
    auto key = std::make_unique<Key>();
    key->prov = prov;
    key->uri = uri;
    key->device = device;
    keymaster_error_t error = device->Characteristics(blob, &key->auths);
    if (error != KM_ERROR_OK) {
        RaiseKeymaster(prov, device.get(), error, "read the key " + uri);
        return nullptr;
    }
    uint32_t algorithm = 0;
    key->auths.GetEnum(KM_TAG_ALGORITHM, &algorithm);
    if (algorithm == KM_ALGORITHM_RSA) {
        key->type = EVP_PKEY_RSA;
    } else if (algorithm == KM_ALGORITHM_EC) {
        key->type = EVP_PKEY_EC;
    } else {
        RaiseError(prov, kReasonKeyFile,
                   "%s holds a symmetric key; OpenSSL programs can use RSA and EC keys",
                   uri.c_str());
        return nullptr;
    }
    Bytes spki;
    error = device->ExportPublic(blob, &spki);
    const unsigned char* p = spki.data();
    if (error == KM_ERROR_OK) {
        key->pub =
            d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(spki.size()), prov->libctx, nullptr);
    }
    if (key->pub == nullptr) {
        if (error == KM_ERROR_OK) {
            RaiseError(prov, kReasonInternal, "the public key of %s does not parse", uri.c_str());
        } else {
            RaiseKeymaster(prov, device.get(), error, "export the public key of " + uri);
        }
        return nullptr;
    }
    key->blob = std::move(blob);
    return key.release();
}

const OSSL_DISPATCH kStoreFunctions[] = {
    ORVIK_FN(OSSL_FUNC_STORE_OPEN, StoreOpen),
    ORVIK_FN(OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS, StoreSettableParams),
    ORVIK_FN(OSSL_FUNC_STORE_SET_CTX_PARAMS, StoreSetParams),
    ORVIK_FN(OSSL_FUNC_STORE_LOAD, StoreLoad),
    ORVIK_FN(OSSL_FUNC_STORE_EOF, StoreEof),
    ORVIK_FN(OSSL_FUNC_STORE_CLOSE, StoreClose),
    {0, nullptr},
};

}  // namespace orvik
