// The provider's entry point: settings, the algorithm tables and errors.
//
// Settings, first match wins: the provider's section in openssl.cnf
// (`state = DIR`, `socket = PATH`), then the environment (ORVIK_STATE,
// KMCTL_SOCKET; ignored in set-user-id programs), then an embedded TA on the
// host's default state directory. A socket means the daemon serving it.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <exception>
#include <new>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include "host_platform.h"
#include "orvik.h"

namespace orvik {
namespace {

const char kProviderName[] = "Orvik keymaster provider";
const char kVersion[] = ORVIK_VERSION;

// The ids must match the Reason codes given to vset_error, as libcrypto finds the text by that
// number. A new Reason needs a row here, before the zero entry that ends the list.
const OSSL_ITEM kReasonStrings[] = {
    {kReasonKeymaster, const_cast<char*>("keymaster error")},
    {kReasonDevice, const_cast<char*>("TA not reachable")},
    {kReasonKeyFile, const_cast<char*>("key file not usable")},
    {kReasonUnsupported, const_cast<char*>("not allowed by the key")},
    {kReasonInternal, const_cast<char*>("internal error")},
    {kReasonRequest, const_cast<char*>("request not supported")},
    {0, nullptr},
};

// Key management names as the default provider gives them, so that programs
// asking EVP_PKEY_is_a(key, "RSA") and the like see our keys as what they
// are, and so that a certificate's key (the default provider's) and ours
// compare.
const char kRsaNames[] = "RSA:rsaEncryption:1.2.840.113549.1.1.1";
const char kEcNames[] = "EC:id-ecPublicKey:1.2.840.10045.2.1";
// Every algorithm below carries this property, so a fetch with the query "provider=orvik" selects
// these implementations over those of other providers.
const char kProperties[] = "provider=orvik";

// This provider answers only for its own keys. OpenSSL 3.0 picks, for a
// fetch without properties, the first implementation its method store holds
// under a name, and implementations enter the store in the order in which
// their providers were first asked for an operation, which is the order in
// which the program loaded them. So:
//  - Signatures and decryption carry names of their own, which only our key
//    management names (OSSL_FUNC_keymgmt_query_operation_name) when an
//    operation begins on one of our keys. No fetch by a standard name
//    ("RSA", "ECDSA") can find them.
//  - Key management must carry the standard names, so before ours enters
//    the store, the other providers' RSA and EC key management is made to
//    enter it first (QueryOperation). A fetch by name then finds theirs;
//    OpenSSL reaches ours only from our own key objects and through
//    fetches aimed at this provider (loading a key from our store or
//    decoder, beginning an operation on one of our keys).
const char kRsaSignatureNames[] = "ORVIK-RSA-SIGNATURE";
const char kEcdsaNames[] = "ORVIK-ECDSA";
const char kRsaCipherNames[] = "ORVIK-RSA-CIPHER";

const OSSL_ALGORITHM kStores[] = {
    {"orvik", kProperties, kStoreFunctions, "keys held by the Orvik keymaster TA"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kKeymgmts[] = {
    {kRsaNames, kProperties, kRsaKeymgmtFunctions, "RSA key in the TA"},
    {kEcNames, kProperties, kEcKeymgmtFunctions, "EC key in the TA"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kSignatures[] = {
    {kRsaSignatureNames, kProperties, kRsaSignatureFunctions, "RSA signatures in the TA"},
    {kEcdsaNames, kProperties, kEcdsaSignatureFunctions, "ECDSA signatures in the TA"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kCiphers[] = {
    {kRsaCipherNames, kProperties, kRsaCipherFunctions, "RSA decryption in the TA"},
    {nullptr, nullptr, nullptr, nullptr},
};
// The key file: PEM to DER of our structure, that DER to a key of ours; and
// the text of a key (its public part). Named by what they produce, as
// OpenSSL's own decoders and encoders are.
const OSSL_ALGORITHM kDecoders[] = {
    {"DER", "provider=orvik,input=pem", kPemDecoderFunctions, "ORVIK KEY BLOB PEM to DER"},
    {kRsaNames, "provider=orvik,input=der,structure=OrvikKeyBlob", kRsaDerDecoderFunctions,
     "RSA key file of the TA"},
    {kEcNames, "provider=orvik,input=der,structure=OrvikKeyBlob", kEcDerDecoderFunctions,
     "EC key file of the TA"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kEncoders[] = {
    {kRsaNames, "provider=orvik,output=text", kTextEncoderFunctions, "RSA key in the TA, as text"},
    {kEcNames, "provider=orvik,output=text", kTextEncoderFunctions, "EC key in the TA, as text"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Fetches RSA and EC key management by name in the program's library
// context and drops it: the other providers' implementations are then in
// the store. Errors of a fetch that finds nothing (no other provider has
// them) stay off the caller's queue. While it runs, this provider offers no
// key management (`seeding`): ours must not enter the store through the
// fetch made to put theirs ahead.
thread_local bool seeding = false;
void FetchOthersKeymgmt(OSSL_LIB_CTX* libctx) {
    seeding = true;
    ERR_set_mark();
    for (const char* name : {"RSA", "EC"}) EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(libctx, name, nullptr));
    ERR_pop_to_mark();
    seeding = false;
}

const OSSL_ALGORITHM* QueryOperation(void* provctx, int operation_id, int* no_cache) {
    *no_cache = 0;
    switch (operation_id) {
        case OSSL_OP_STORE:
            return kStores;
        case OSSL_OP_KEYMGMT:
            if (seeding) {
                // Asked again from inside FetchOthersKeymgmt: nothing now,
                // and nothing remembered, so that OpenSSL asks once more.
                *no_cache = 1;
                return nullptr;
            }
            FetchOthersKeymgmt(static_cast<ProvCtx*>(provctx)->app_libctx);
            return kKeymgmts;
        case OSSL_OP_SIGNATURE:
            return kSignatures;
        case OSSL_OP_ASYM_CIPHER:
            return kCiphers;
        case OSSL_OP_DECODER:
            return kDecoders;
        case OSSL_OP_ENCODER:
            return kEncoders;
        default:
            return nullptr;
    }
}

// Lists what GetParams can answer; a parameter added to one belongs in the other too.
const OSSL_PARAM* GettableParams(void* provctx) {
    static const OSSL_PARAM kGettable[] = {
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
        OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
        OSSL_PARAM_END,
    };
    return kGettable;
}

int GetParams(void* provctx, OSSL_PARAM params[]) {
    // Locate returns null for a parameter the caller did not ask for, which is skipped and is no
    // error. The strings are handed out as pointers, not copies, so they must be static.
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, kProviderName)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, kVersion)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, kVersion)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
    if (p != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
    return 1;
}

const OSSL_ITEM* GetReasonStrings(void* provctx) { return kReasonStrings; }

// Undoes OSSL_provider_init in reverse: the default provider is unloaded before the context it was
// loaded into is freed, and the ProvCtx holding both pointers goes last. Deleting it also drops
// its share of the device.
void Teardown(void* provctx) {
    ProvCtx* prov = static_cast<ProvCtx*>(provctx);
    OSSL_PROVIDER_unload(prov->default_provider);
    OSSL_LIB_CTX_free(prov->libctx);
    delete prov;
}

const OSSL_DISPATCH kProviderFunctions[] = {
    ORVIK_FN(OSSL_FUNC_PROVIDER_TEARDOWN, Teardown),
    ORVIK_FN(OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, GettableParams),
    ORVIK_FN(OSSL_FUNC_PROVIDER_GET_PARAMS, GetParams),
    ORVIK_FN(OSSL_FUNC_PROVIDER_QUERY_OPERATION, QueryOperation),
    ORVIK_FN(OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, GetReasonStrings),
    {0, nullptr},
};

// Asks the core for the provider's configuration value first and falls back to the environment. An
// empty configuration value counts as unset, and the result is empty when neither source has one.
// Building the string can throw, so the caller must catch.
std::string Setting(const OSSL_CORE_HANDLE* handle, OSSL_FUNC_core_get_params_fn* get_params,
                    const char* name, const char* env) {
    char* value = nullptr;
    // The core stores a pointer to its own string in value; returning it as std::string makes a
    // copy.
    OSSL_PARAM request[] = {OSSL_PARAM_utf8_ptr(name, &value, 0), OSSL_PARAM_END};
    if (get_params != nullptr && get_params(handle, request) && value != nullptr && *value != 0) {
        return value;
    }
    // secure_getenv returns null in a set-user-id program, which leaves the setting empty.
    const char* from_env = secure_getenv(env);
    return from_env != nullptr ? from_env : "";
}

// The device `settings` name, the default state directory spelled out.
std::string Where(const DeviceSettings& settings) {
    if (!settings.socket.empty()) return "the daemon at " + settings.socket;
    return "the state directory " +
           (settings.state_dir.empty() ? gfhost::DefaultStateDir() : settings.state_dir);
}

}  // namespace

std::shared_ptr<Device> ProvCtx::GetDevice(const DeviceSettings* key_file) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool configured = !settings.state_dir.empty() || !settings.socket.empty();
    const DeviceSettings& wanted = configured || key_file == nullptr ? settings : *key_file;
    if (device_ == nullptr) {
        std::string error;
        device_ = Device::Open(wanted, &error);
        // A key file names the daemon it was made through and its state
        // directory: with the daemon gone, the TA runs here on that directory.
        if (device_ == nullptr && &wanted == key_file && !wanted.socket.empty() &&
            !wanted.state_dir.empty()) {
            DeviceSettings local;
            local.state_dir = wanted.state_dir;
            device_ = Device::Open(local, &error);
        }
        if (device_ == nullptr) RaiseError(this, kReasonDevice, "%s", error.c_str());
        device_settings_ = wanted;
    } else if (Where(wanted) != Where(device_settings_)) {
        RaiseError(this, kReasonDevice,
                   "the key file names %s, and this process already uses %s: one process uses "
                   "one device (set state or socket in the provider's section to choose one)",
                   Where(wanted).c_str(), device_->Describe().c_str());
        return nullptr;
    }
    return device_;
}

void RaiseErrorAt(const char* file, int line, const char* func, ProvCtx* prov, int reason,
                  const char* format, ...) {
    // Without these two callbacks no error can be recorded, so it is dropped silently; the source
    // location is optional.
    if (prov == nullptr || prov->new_error == nullptr || prov->vset_error == nullptr) return;
    // Has to come first: it starts the new error record that the next two calls fill in.
    prov->new_error(prov->handle);
    if (prov->set_error_debug != nullptr) prov->set_error_debug(prov->handle, file, line, func);
    va_list args;
    va_start(args, format);
    prov->vset_error(prov->handle, static_cast<uint32_t>(reason), format, args);
    va_end(args);
}

void RaiseCaught(ProvCtx* prov) noexcept {
    try {
        // Rethrows the exception being handled, to sort it by type. This works only when called
        // from inside a catch block, as Guarded does; with no exception in flight it would end the
        // process.
        throw;
    } catch (const std::bad_alloc&) {
        // Comes before std::exception, its base class, which would otherwise catch it. The fixed
        // text needs no string to be built here.
        RaiseError(prov, kReasonInternal, "out of memory");
    } catch (const std::exception& e) {
        RaiseError(prov, kReasonInternal, "%s", e.what());
    } catch (...) {
        RaiseError(prov, kReasonInternal, "unexpected failure");
    }
}

void RaiseKeymasterAt(const char* file, int line, const char* func, ProvCtx* prov, Device* device,
                      keymaster_error_t error, const std::string& what) {
    // The device keeps this text for its most recent call only, so raise the error before calling
    // the device again. When it is not empty the TA never answered, and the error code is left out
    // of the message.
    std::string failure = device != nullptr ? device->failure() : std::string();
    if (!failure.empty()) {
        RaiseErrorAt(file, line, func, prov, kReasonDevice, "cannot %s: %s (%s)", what.c_str(),
                     failure.c_str(), device->Describe().c_str());
        return;
    }
    // Asked only for this error, as the reason for a missing token would mislead beside any other
    // refusal.
    std::string no_token = error == KM_ERROR_KEY_USER_NOT_AUTHENTICATED && device != nullptr
                               ? device->auth_failure()
                               : std::string();
    RaiseErrorAt(file, line, func, prov, kReasonKeymaster, "%s (%d): cannot %s%s%s",
                 okm_error_name(error), static_cast<int>(error), what.c_str(),
                 no_token.empty() ? "" : ": the key needs user authentication and no token "
                                         "was to be had: ",
                 no_token.c_str());
}

}  // namespace orvik

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(
    const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
    void** provctx) {
    using namespace orvik;
    ProvCtx* prov = new (std::nothrow) ProvCtx();
    if (prov == nullptr) return 0;
    prov->handle = handle;
    OSSL_FUNC_core_get_params_fn* get_params = nullptr;
    OSSL_FUNC_core_get_libctx_fn* get_libctx = nullptr;
    for (; in->function_id != 0; ++in) {
        switch (in->function_id) {
            case OSSL_FUNC_CORE_GET_PARAMS:
                get_params = OSSL_FUNC_core_get_params(in);
                break;
            case OSSL_FUNC_CORE_GET_LIBCTX:
                get_libctx = OSSL_FUNC_core_get_libctx(in);
                break;
            case OSSL_FUNC_CORE_NEW_ERROR:
                prov->new_error = OSSL_FUNC_core_new_error(in);
                break;
            case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
                prov->set_error_debug = OSSL_FUNC_core_set_error_debug(in);
                break;
            case OSSL_FUNC_CORE_VSET_ERROR:
                prov->vset_error = OSSL_FUNC_core_vset_error(in);
                break;
            case OSSL_FUNC_BIO_GETS:
                prov->bio_gets = OSSL_FUNC_BIO_gets(in);
                break;
            case OSSL_FUNC_BIO_READ_EX:
                prov->bio_read_ex = OSSL_FUNC_BIO_read_ex(in);
                break;
            case OSSL_FUNC_BIO_WRITE_EX:
                prov->bio_write_ex = OSSL_FUNC_BIO_write_ex(in);
                break;
            default:
                break;
        }
    }
    try {
        prov->settings.state_dir = Setting(handle, get_params, "state", "ORVIK_STATE");
        prov->settings.socket = Setting(handle, get_params, "socket", "KMCTL_SOCKET");
    } catch (...) {  // out of memory: no provider
        delete prov;
        return 0;
    }
    // The core's context is the program's library context (null for the
    // default one): this module runs on the libcrypto of the program that
    // loaded it.
    if (get_libctx != nullptr)
        prov->app_libctx = reinterpret_cast<OSSL_LIB_CTX*>(get_libctx(handle));
    prov->libctx = OSSL_LIB_CTX_new();
    if (prov->libctx != nullptr)
        prov->default_provider = OSSL_PROVIDER_load(prov->libctx, "default");
    if (prov->default_provider == nullptr) {
        OSSL_LIB_CTX_free(prov->libctx);
        delete prov;
        return 0;
    }
    *out = kProviderFunctions;
    *provctx = prov;
    return 1;
}
