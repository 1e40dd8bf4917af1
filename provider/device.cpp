// Device over the client library: a state directory's device (its daemon,
// or a TA embedded in this process, driven from a thread of its own) or a
// daemon's socket.
#include "device.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace orvik {
namespace {

// The thread every call to a state directory's device runs on. Its default
// library context is a private one holding only the default provider, so an
// embedded TA's own fetches and decoders never reach this provider's
// algorithms, and its error-queue reads never disturb the caller's queue.
// The thread and that context live for the rest of the process: the TA
// keeps fetched implementations from it in process-wide caches.
class TaThread {
  public:
    static TaThread* Get(std::string* error) {
        static std::mutex mutex;
        static TaThread* thread = nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        if (thread != nullptr) return thread;
        OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
        if (libctx == nullptr || OSSL_PROVIDER_load(libctx, "default") == nullptr) {
            *error = "cannot make a library context with the default provider";
            OSSL_LIB_CTX_free(libctx);
            return nullptr;
        }
        auto made = std::unique_ptr<TaThread>(new (std::nothrow) TaThread(libctx));
        if (made == nullptr || !made->Start()) {
            *error = made == nullptr ? "out of memory" : "cannot start the TA's thread";
            // Without a thread nothing uses the context; a TaThread that
            // never started owns nothing else.
            OSSL_LIB_CTX_free(libctx);
            return nullptr;
        }
        thread = made.release();
        return thread;
    }

    // Runs `job()` on the TA thread and waits for it; the job must not
    // throw. Nothing is allocated, so this cannot fail for want of memory.
    // False, without running it, in a child of the process that made the
    // thread: fork() copies no threads, and the TA belongs to the parent.
    template <typename Job>
    bool Run(Job& job) {
        if (getpid() != pid_) return false;
        std::lock_guard<std::mutex> one_at_a_time(run_mutex_);
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = &job;
        call_ = [](void* j) { (*static_cast<Job*>(j))(); };
        wake_.notify_all();
        done_.wait(lock, [this] { return job_ == nullptr; });
        return true;
    }

  private:
    explicit TaThread(OSSL_LIB_CTX* libctx) : libctx_(libctx), pid_(getpid()) {}

    bool Start() {
        try {
            std::thread([this] { Loop(); }).detach();
            return true;
        } catch (...) {  // std::system_error: no thread to be had
            return false;
        }
    }

    void Loop() {
        OSSL_LIB_CTX_set0_default(libctx_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return job_ != nullptr; });
            call_(job_);
            job_ = nullptr;
            done_.notify_all();
        }
    }

    OSSL_LIB_CTX* libctx_;
    pid_t pid_;
    std::mutex run_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    void* job_ = nullptr;
    void (*call_)(void*) = nullptr;
};

// Largest input sent in one update.
constexpr size_t kChunk = 64u << 10;

struct ParamsOwner {
    okm_params* params = okm_params_new();
    ~ParamsOwner() { okm_params_free(params); }
};

struct BufferOwner {
    okm_buffer buffer{nullptr, 0};
    ~BufferOwner() { okm_buffer_free(&buffer); }
    void AppendTo(Bytes* out) const {
        out->insert(out->end(), buffer.data, buffer.data + buffer.size);
    }
};

void AddParams(const okm_params* from, Authorizations* to) {
    size_t n = okm_params_count(from);
    for (size_t i = 0; i < n; ++i) {
        keymaster_key_param_t param;
        if (okm_params_get(from, i, &param) != KM_ERROR_OK) continue;
        if (keymaster_tag_get_type(param.tag) == KM_BYTES ||
            keymaster_tag_get_type(param.tag) == KM_BIGNUM) {
            continue;
        }
        to->params.push_back(param);
    }
}

const char kForked[] =
    "this process was forked from the one that loaded the provider, whose TA it cannot use: "
    "load keys after fork(), or use a daemon's socket";

// Opens the library's device for `settings`: a daemon's socket directly, a
// state directory's device on `thread`. Null with *error set on failure.
okm_device* OpenOkm(const DeviceSettings& settings, TaThread* thread, std::string* error) {
    okm_device* device = nullptr;
    if (thread == nullptr) {
        if (okm_device_connect(settings.socket.c_str(), &device) != KM_ERROR_OK) {
            *error = "cannot reach the daemon at " + settings.socket + ": " + okm_failure();
        }
        return device;
    }
    bool out_of_memory = false;
    auto open = [&]() noexcept {
        const char* dir = settings.state_dir.empty() ? nullptr : settings.state_dir.c_str();
        if (okm_device_open(dir, &device) == KM_ERROR_OK) return;
        try {
            *error = okm_failure();
        } catch (...) {
            out_of_memory = true;
        }
    };
    if (!thread->Run(open)) {
        *error = kForked;
    } else if (out_of_memory) {
        throw std::bad_alloc();
    }
    return device;
}

class OkmDevice : public Device {
  public:
    // `thread` runs the calls of a state directory's device; null for a socket.
    OkmDevice(okm_device* device, const DeviceSettings& settings, TaThread* thread,
              std::string description)
        : device_(device),
          settings_(settings),
          thread_(thread),
          description_(std::move(description)) {
        if (thread_ != nullptr) Registry().Add(this);
    }
    ~OkmDevice() override {
        if (thread_ != nullptr) Registry().Remove(this);
        Close();
    }

    keymaster_error_t Characteristics(const Bytes& blob, Authorizations* auths) override {
        return Call(kMayReopen, [&](okm_device* d) {
            okm_params* hw = nullptr;
            okm_params* sw = nullptr;
            keymaster_error_t error =
                okm_get_key_characteristics(d, blob.data(), blob.size(), nullptr, &hw, &sw);
            if (error == KM_ERROR_OK) {
                AddParams(hw, auths);
                AddParams(sw, auths);
            }
            okm_params_free(hw);
            okm_params_free(sw);
            return error;
        });
    }

    keymaster_error_t NamedKey(const std::string& label, Bytes* blob) override {
        return Call(kOnce, [&](okm_device* d) {
            okm_key key{};
            keymaster_error_t error = okm_key_get(d, label.c_str(), &key);
            if (error == KM_ERROR_OK) blob->assign(key.key_blob.data, key.key_blob.data + key.key_blob.size);
            okm_key_clear(&key);
            return error;
        });
    }

    keymaster_error_t ExportPublic(const Bytes& blob, Bytes* spki) override {
        return Call(kMayReopen, [&](okm_device* d) {
            BufferOwner out;
            keymaster_error_t error = okm_export_key(d, KM_KEY_FORMAT_X509, blob.data(),
                                                     blob.size(), nullptr, &out.buffer);
            out.AppendTo(spki);
            return error;
        });
    }

    keymaster_error_t Run(keymaster_purpose_t purpose, const Bytes& blob,
                          const OperationParams& params, const Bytes& input,
                          Bytes* output) override {
        uint64_t handle = 0;
        keymaster_error_t error = Begin(purpose, blob, params, &handle);
        if (error == KM_ERROR_OK) error = Update(handle, input.data(), input.size());
        if (error == KM_ERROR_OK) error = Finish(handle, output);
        return error;
    }

    keymaster_error_t Begin(keymaster_purpose_t purpose, const Bytes& blob,
                            const OperationParams& params, uint64_t* handle) override {
        const UserAuth& auth = params.auth;
        if (auth.required) {
            std::lock_guard<std::mutex> lock(mutex_);
            auth_failure_.clear();
        }
        keymaster_error_t error = Call(kMayReopen, [&](okm_device* d) {
            ParamsOwner set;
            if (set.params == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
            if (params.digest >= 0) {
                okm_params_add_enum(set.params, KM_TAG_DIGEST,
                                    static_cast<uint32_t>(params.digest));
            }
            if (params.padding >= 0) {
                okm_params_add_enum(set.params, KM_TAG_PADDING,
                                    static_cast<uint32_t>(params.padding));
            }
            if (auth.required && auth.at_begin) {
                Token token;
                if (MintLocked(d, 0, auth, &token)) {
                    okm_params_add_bytes(set.params, KM_TAG_AUTH_TOKEN, token.bytes.data(),
                                         token.bytes.size());
                }
            }
            // The begin comes last, so the library's failure text is its own.
            return okm_begin(d, purpose, blob.data(), blob.size(), set.params, nullptr, handle);
        });
        if (error != KM_ERROR_OK || !auth.required || auth.at_begin) return error;
        // The token of a key without a timeout names the operation.
        Call(kOnce, [&](okm_device* d) {
            auto token = std::make_unique<Token>();
            if (MintLocked(d, *handle, auth, token.get())) tokens_[*handle] = std::move(token);
            return KM_ERROR_OK;
        });
        return error;
    }

    keymaster_error_t Update(uint64_t handle, const uint8_t* data, size_t size) override {
        return Call(kOnce, [&](okm_device* d) {
            ParamsOwner set;
            if (!StepParams(handle, &set)) {
                // The caller takes a failed update as the operation's end.
                tokens_.erase(handle);
                okm_abort(d, handle);
                return KM_ERROR_MEMORY_ALLOCATION_FAILED;
            }
            // A failed update has already ended the operation in the TA.
            while (size > 0) {
                size_t consumed = 0;
                BufferOwner ignored;
                keymaster_error_t error = okm_update(d, handle, set.params, data,
                                                     std::min(size, kChunk), &consumed,
                                                     &ignored.buffer);
                if (error == KM_ERROR_OK && consumed == 0) error = KM_ERROR_INVALID_INPUT_LENGTH;
                if (error != KM_ERROR_OK) {
                    tokens_.erase(handle);
                    return error;
                }
                data += consumed;
                size -= consumed;
            }
            return KM_ERROR_OK;
        });
    }

    keymaster_error_t Finish(uint64_t handle, Bytes* output) override {
        return Call(kOnce, [&](okm_device* d) {
            ParamsOwner set;
            keymaster_error_t error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
            if (StepParams(handle, &set)) {
                BufferOwner out;
                error = okm_finish(d, handle, set.params, nullptr, 0, &out.buffer);
                tokens_.erase(handle);
                out.AppendTo(output);
            } else {
                tokens_.erase(handle);
                okm_abort(d, handle);
            }
            return error;
        });
    }

    void Abort(uint64_t handle) override {
        Call(kOnce, [&](okm_device* d) {
            tokens_.erase(handle);
            return okm_abort(d, handle);
        });
    }

    std::string failure() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

    std::string auth_failure() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return auth_failure_;
    }

    std::string Describe() override { return description_; }

  private:
    // Live state-directory devices, closed at process exit before the
    // TA's own static objects (its logger) are destroyed, which is before
    // OpenSSL's cleanup releases this provider.
    struct LiveDevices {
        std::mutex mutex;
        std::set<OkmDevice*> devices;
        void Add(OkmDevice* d) {
            static std::once_flag registered;
            std::call_once(registered, [] { atexit([] { Registry().CloseAll(); }); });
            std::lock_guard<std::mutex> lock(mutex);
            devices.insert(d);
        }
        void Remove(OkmDevice* d) {
            std::lock_guard<std::mutex> lock(mutex);
            devices.erase(d);
        }
        void CloseAll() {
            std::lock_guard<std::mutex> lock(mutex);
            for (OkmDevice* d : devices) d->Close();
        }
    };
    static LiveDevices& Registry() {
        static LiveDevices* live = new LiveDevices();  // used at exit: never destroyed
        return *live;
    }

    // Closing the last handle to an embedded TA destroys it, which wipes its
    // cached device keys, and releases the state directory's instance lock.
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        CloseLocked();
    }
    void CloseLocked() {
        if (device_ == nullptr) return;
        okm_device* d = device_;
        device_ = nullptr;
        if (thread_ != nullptr) {
            auto close = [d]() noexcept { okm_device_close(d); };
            if (!thread_->Run(close)) return;  // the parent's
        } else {
            okm_device_close(d);
        }
    }

    // Whether a call that never reached the TA may be made again on a
    // device opened afresh: only calls that start something (a daemon that
    // restarted has forgotten the operations of the old connection).
    enum Retry { kOnce, kMayReopen };

    // An auth token, wiped when released.
    struct Token {
        Bytes bytes;
        ~Token() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    };

    // Asks the device's Gatekeeper for a token (inside a Call); false with
    // auth_failure_ saying why.
    bool MintLocked(okm_device* d, uint64_t challenge, const UserAuth& auth, Token* token) {
        BufferOwner out;
        if (okm_mint_auth_token(d, challenge, auth.user_secure_id, auth.authenticator_type,
                                &out.buffer) != KM_ERROR_OK) {
            auth_failure_ = okm_failure();
            return false;
        }
        out.AppendTo(&token->bytes);
        return true;
    }

    // The parameters of an update or finish (inside a Call): the
    // operation's auth token, if it has one. False when out of memory.
    bool StepParams(uint64_t handle, ParamsOwner* set) {
        auto token = tokens_.find(handle);
        if (token == tokens_.end()) return true;
        const Bytes& bytes = token->second->bytes;
        return set->params != nullptr &&
               okm_params_add_bytes(set->params, KM_TAG_AUTH_TOKEN, bytes.data(), bytes.size()) ==
                   KM_ERROR_OK;
    }

    // One library call, on the TA thread for a state directory's device;
    // keeps the library's failure text of the call. Never throws: running
    // out of memory on the way is KM_ERROR_MEMORY_ALLOCATION_FAILED.
    template <typename Body>
    keymaster_error_t Call(Retry retry, Body body) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
        auto job = [&]() noexcept {
            try {
                if (device_ == nullptr) {
                    failure_ = "the device is closed: the process is exiting";
                    return;
                }
                error = body(device_);
                failure_ = okm_failure();
            } catch (...) {
                // Short enough for the string's own room: assigning it
                // allocates nothing.
                failure_.clear();
                error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
            }
        };
        for (int attempt = 0;; ++attempt) {
            if (thread_ == nullptr) {
                job();
            } else if (!thread_->Run(job)) {
                try {
                    failure_ = kForked;
                } catch (...) {
                    failure_.clear();
                }
                break;
            }
            if (retry == kOnce || attempt > 0 || failure_.empty() || device_ == nullptr) break;
            // The TA did not answer (a daemon that went away, or a
            // connection this process inherited): connect afresh, once.
            okm_device* fresh = nullptr;
            try {
                std::string why;
                fresh = OpenOkm(settings_, thread_, &why);
            } catch (...) {
                fresh = nullptr;
            }
            if (fresh == nullptr) break;
            CloseLocked();
            device_ = fresh;
        }
        return error;
    }

    std::mutex mutex_;
    okm_device* device_;
    DeviceSettings settings_;
    TaThread* thread_;
    std::string description_;
    std::string failure_;
    std::string auth_failure_;
    // Auth tokens of running operations whose every step needs one.
    std::map<uint64_t, std::unique_ptr<Token>> tokens_;
};

}  // namespace

bool Authorizations::Contains(keymaster_tag_t tag, uint32_t value) const {
    for (const keymaster_key_param_t& p : params) {
        if (p.tag == tag && p.enumerated == value) return true;
    }
    return false;
}

bool Authorizations::GetEnum(keymaster_tag_t tag, uint32_t* value) const {
    for (const keymaster_key_param_t& p : params) {
        if (p.tag == tag) {
            *value = p.enumerated;
            return true;
        }
    }
    return false;
}

UserAuth Authorizations::Auth() const {
    UserAuth auth;
    bool sid = false;
    bool none = false;
    uint32_t types = HW_AUTH_ANY;
    for (const keymaster_key_param_t& p : params) {
        if (p.tag == KM_TAG_USER_SECURE_ID && !sid) {
            sid = true;
            auth.user_secure_id = p.long_integer;
        } else if (p.tag == KM_TAG_NO_AUTH_REQUIRED) {
            none = true;
        } else if (p.tag == KM_TAG_AUTH_TIMEOUT) {
            auth.at_begin = true;
        } else if (p.tag == KM_TAG_USER_AUTH_TYPE) {
            types = p.enumerated;
        }
    }
    auth.required = sid && !none;
    // The token names one way of authenticating; any the key accepts will
    // do (a key without a type accepts none, and the TA says so).
    auth.authenticator_type =
        types == HW_AUTH_ANY || types == 0 ? HW_AUTH_PASSWORD : types & (~types + 1);
    return auth;
}

std::shared_ptr<Device> Device::Open(const DeviceSettings& settings, std::string* error) {
    TaThread* thread = nullptr;
    if (settings.socket.empty() && (thread = TaThread::Get(error)) == nullptr) return nullptr;
    okm_device* device = OpenOkm(settings, thread, error);
    if (device == nullptr) return nullptr;
    try {
        std::string where = !settings.socket.empty() ? "the daemon at " + settings.socket
                            : settings.state_dir.empty()
                                ? std::string("the device of the default state directory")
                                : "the device of state directory " + settings.state_dir;
        return std::make_shared<OkmDevice>(device, settings, thread, where);
    } catch (...) {
        // Nobody holds the device: close it (an embedded TA would keep its
        // state directory locked), then let the caller report.
        auto close = [device]() noexcept { okm_device_close(device); };
        if (thread == nullptr || !thread->Run(close)) close();
        throw;
    }
}

}  // namespace orvik
