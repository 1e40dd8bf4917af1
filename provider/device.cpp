// Device over the client library: a state directory's device (its daemon,
// or a TA embedded in this process, driven from a thread of its own) or a
// daemon's socket.
#include "device.h"

#include <pthread.h>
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
        // A child made by fork() calls this to open a device of its own:
        // the mutex starts unlocked there, whichever thread of the parent
        // held it at the fork.
        static std::mutex mutex;
        static const bool reset_in_child =
            pthread_atfork(nullptr, nullptr, [] { new (&mutex) std::mutex(); }) == 0;
        (void)reset_in_child;
        static TaThread* thread = nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        // A child made by fork() has a copy of the parent's object but not
        // its thread: it gets a thread of its own, the copy is left alone.
        if (thread != nullptr && thread->pid_ == getpid()) return thread;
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

// A key's two lists into *auths, with its user authentication planned by
// the client library's rule; false when out of memory.
bool AddLists(const okm_params* hw, const okm_params* sw, Authorizations* auths) {
    okm_auth_plan plan{};
    if (okm_plan_auth(hw, sw, &plan) != KM_ERROR_OK) return false;
    AddParams(hw, auths);
    AddParams(sw, auths);
    auths->user_auth.required = plan.required != 0;
    auths->user_auth.user_secure_id = plan.user_secure_id;
    auths->user_auth.authenticator_type = plan.authenticator_type;
    auths->user_auth.at_begin = plan.at_begin != 0;
    return true;
}

// Adds every parameter to the list; false when out of memory.
bool AddAll(const std::vector<keymaster_key_param_t>& from, okm_params* to) {
    for (const keymaster_key_param_t& p : from) {
        keymaster_error_t error = KM_ERROR_INVALID_TAG;
        switch (keymaster_tag_get_type(p.tag)) {
        case KM_ENUM:
        case KM_ENUM_REP:
            error = okm_params_add_enum(to, p.tag, p.enumerated);
            break;
        case KM_UINT:
        case KM_UINT_REP:
            error = okm_params_add_uint(to, p.tag, p.integer);
            break;
        case KM_ULONG:
        case KM_ULONG_REP:
            error = okm_params_add_ulong(to, p.tag, p.long_integer);
            break;
        case KM_DATE:
            error = okm_params_add_date(to, p.tag, p.date_time);
            break;
        case KM_BOOL:
            error = okm_params_add_bool(to, p.tag);
            break;
        case KM_BIGNUM:
        case KM_BYTES:
            error = okm_params_add_bytes(to, p.tag, p.blob.data, p.blob.data_length);
            break;
        default:
            break;
        }
        // A tag of no known type is the caller's mistake; the TA names it.
        if (error == KM_ERROR_MEMORY_ALLOCATION_FAILED) return false;
    }
    return true;
}

// The begin parameters of an operation: its digest, padding and the rest;
// false when out of memory.
bool BeginParams(const OperationParams& params, ParamsOwner* set) {
    if (set->params == nullptr) return false;
    keymaster_error_t error = KM_ERROR_OK;
    if (params.digest >= 0) {
        error = okm_params_add_enum(set->params, KM_TAG_DIGEST, static_cast<uint32_t>(params.digest));
    }
    if (error == KM_ERROR_OK && params.padding >= 0) {
        error = okm_params_add_enum(set->params, KM_TAG_PADDING,
                                    static_cast<uint32_t>(params.padding));
    }
    return error == KM_ERROR_OK && AddAll(params.extra, set->params);
}

const char kForked[] =
    "this process was forked from the one that loaded the provider, whose TA it cannot use: "
    "load keys after fork(), or use a daemon's socket";

// Opens the library's device for `settings`: a daemon's socket directly, a
// state directory's device on `thread`. Null with *error set on failure.
okm_device* OpenOkm(const DeviceSettings& settings, TaThread* thread, std::string* error) {
    okm_device* device = nullptr;
    if (!settings.socket.empty()) {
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
    if (thread == nullptr) {
        open();
    } else if (!thread->Run(open)) {
        *error = kForked;
    }
    if (out_of_memory) {
        throw std::bad_alloc();
    }
    return device;
}

class OkmDevice : public Device {
  public:
    // `thread` runs the calls of a state directory's device; null for a
    // socket, or to run them on the caller's thread.
    OkmDevice(okm_device* device, const DeviceSettings& settings, TaThread* thread,
              std::string description)
        : device_(device),
          served_(okm_device_is_served(device) != 0),
          settings_(settings),
          thread_(thread),
          description_(std::move(description)) {
        Registry().Add(this);
    }
    ~OkmDevice() override {
        Registry().Remove(this);
        Close();
    }

    keymaster_error_t Characteristics(const Bytes& blob, Authorizations* auths) override {
        return Call(kMayReopen, [&](okm_device* d) {
            okm_params* hw = nullptr;
            okm_params* sw = nullptr;
            keymaster_error_t error =
                okm_get_key_characteristics(d, blob.data(), blob.size(), nullptr, &hw, &sw);
            if (error == KM_ERROR_OK && !AddLists(hw, sw, auths)) {
                error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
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

    keymaster_error_t Generate(const std::vector<keymaster_key_param_t>& description,
                               Bytes* blob, Authorizations* auths) override {
        return Call(kMayReopen, [&](okm_device* d) {
            ParamsOwner set;
            if (set.params == nullptr || !AddAll(description, set.params)) {
                return KM_ERROR_MEMORY_ALLOCATION_FAILED;
            }
            BufferOwner out;
            okm_params* hw = nullptr;
            okm_params* sw = nullptr;
            keymaster_error_t error = okm_generate_key(d, set.params, &out.buffer,
                                                       auths != nullptr ? &hw : nullptr,
                                                       auths != nullptr ? &sw : nullptr);
            if (error == KM_ERROR_OK) {
                out.AppendTo(blob);
                if (auths != nullptr && !AddLists(hw, sw, auths)) {
                    error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
                }
            }
            okm_params_free(hw);
            okm_params_free(sw);
            return error;
        });
    }

    keymaster_error_t AddEntropy(const uint8_t* data, size_t size) override {
        return Call(kMayReopen, [&](okm_device* d) { return okm_add_rng_entropy(d, data, size); });
    }

    keymaster_error_t SaveKey(const std::string& key_dir, const std::string& label,
                              const Bytes& blob) override {
        return Call(kMayReopen, [&](okm_device* d) {
            keymaster_error_t error = okm_set_key_dir(d, key_dir.c_str());
            if (error == KM_ERROR_OK) {
                error = okm_key_save(d, label.c_str(), blob.data(), blob.size(), nullptr, 0);
            }
            // The device's own directory again for whoever uses it next.
            okm_set_key_dir(d, nullptr);
            return error;
        });
    }

    keymaster_error_t Run(keymaster_purpose_t purpose, const Bytes& blob,
                          const OperationParams& params, const Bytes& input,
                          Bytes* output) override {
        if (!params.auth.required) {
            return Call(kMayReopen, [&](okm_device* d) {
                ParamsOwner set;
                if (!BeginParams(params, &set)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
                BufferOwner out;
                keymaster_error_t error =
                    okm_run(d, purpose, blob.data(), blob.size(), set.params, nullptr,
                            input.data(), input.size(), nullptr, 0, nullptr, &out.buffer);
                out.AppendTo(output);
                return error;
            });
        }
        // The steps one by one: the token of a key without a timeout names
        // the operation, and a device that mints none still runs it (the TA
        // then says the user is not authenticated).
        uint64_t handle = 0;
        keymaster_error_t error = Begin(purpose, blob, params, &handle, nullptr);
        if (error == KM_ERROR_OK) error = Update(handle, input.data(), input.size(), nullptr, nullptr);
        if (error == KM_ERROR_OK) error = Finish(handle, output, nullptr);
        return error;
    }

    keymaster_error_t Begin(keymaster_purpose_t purpose, const Bytes& blob,
                            const OperationParams& params, uint64_t* handle,
                            Bytes* nonce) override {
        const UserAuth& auth = params.auth;
        if (auth.required) {
            std::lock_guard<std::mutex> lock(mutex_);
            auth_failure_.clear();
        }
        keymaster_error_t error = Call(kMayReopen, [&](okm_device* d) {
            ParamsOwner set;
            if (!BeginParams(params, &set)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
            if (auth.required && auth.at_begin) {
                Token token;
                if (MintLocked(d, 0, auth, &token)) {
                    okm_params_add_bytes(set.params, KM_TAG_AUTH_TOKEN, token.bytes.data(),
                                         token.bytes.size());
                }
            }
            // The begin comes last, so the library's failure text is its own.
            okm_params* out = nullptr;
            keymaster_error_t begun = okm_begin(d, purpose, blob.data(), blob.size(), set.params,
                                                nonce != nullptr ? &out : nullptr, handle);
            long at = out != nullptr ? okm_params_find(out, KM_TAG_NONCE, 0) : -1;
            keymaster_key_param_t made;
            if (at >= 0 && okm_params_get(out, static_cast<size_t>(at), &made) == KM_ERROR_OK) {
                nonce->assign(made.blob.data, made.blob.data + made.blob.data_length);
            }
            okm_params_free(out);
            return begun;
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

    keymaster_error_t Update(uint64_t handle, const uint8_t* data, size_t size, Bytes* output,
                             const std::vector<keymaster_key_param_t>* params) override {
        return Call(kOnce, [&](okm_device* d) {
            // The update also carries `params` (associated data), and is
            // sent even for no input when there are any; the library sends
            // the input in frames of its one chunk size.
            const bool extra = params != nullptr && !params->empty();
            ParamsOwner set;
            if (set.params == nullptr || !StepParams(handle, &set) ||
                (extra && !AddAll(*params, set.params))) {
                // The caller takes a failed update as the operation's end.
                tokens_.erase(handle);
                okm_abort(d, handle);
                return KM_ERROR_MEMORY_ALLOCATION_FAILED;
            }
            if (size == 0 && !extra) return KM_ERROR_OK;
            // A failed update has already ended the operation in the TA.
            size_t consumed = 0;
            BufferOwner produced;
            keymaster_error_t error =
                okm_update(d, handle, set.params, data, size, &consumed, &produced.buffer);
            if (error == KM_ERROR_OK && consumed != size) {
                okm_abort(d, handle);
                error = KM_ERROR_INVALID_INPUT_LENGTH;
            }
            if (error != KM_ERROR_OK) {
                tokens_.erase(handle);
                return error;
            }
            if (output != nullptr) produced.AppendTo(output);
            return KM_ERROR_OK;
        });
    }

    keymaster_error_t Finish(uint64_t handle, Bytes* output, const Bytes* signature) override {
        return Call(kOnce, [&](okm_device* d) {
            ParamsOwner set;
            keymaster_error_t error = KM_ERROR_MEMORY_ALLOCATION_FAILED;
            if (StepParams(handle, &set)) {
                BufferOwner out;
                error = okm_finish(d, handle, set.params,
                                   signature != nullptr ? signature->data() : nullptr,
                                   signature != nullptr ? signature->size() : 0, &out.buffer);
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
    // Live devices, closed at process exit before the TA's own static
    // objects (its logger) are destroyed, which is before OpenSSL's cleanup
    // releases this provider. In a child made by fork() every device's
    // mutex, and this one's, start unlocked again: a thread of the parent
    // that was inside a call holds them there for good, and the child's
    // calls (which fail naming the fork, or connect afresh to a daemon)
    // and its exit would wait on them forever. What they guard is only
    // changed between library calls, not while one waits.
    struct LiveDevices {
        std::mutex mutex;
        std::set<OkmDevice*> devices;
        void Add(OkmDevice* d) {
            static std::once_flag registered;
            std::call_once(registered, [] {
                atexit([] { Registry().CloseAll(); });
                pthread_atfork(nullptr, nullptr, [] { Registry().UnlockAllInChild(); });
            });
            std::lock_guard<std::mutex> lock(mutex);
            devices.insert(d);
        }
        void UnlockAllInChild() {
            new (&mutex) std::mutex();
            for (OkmDevice* d : devices) new (&d->mutex_) std::mutex();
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

    // An auth token (wiped when released, as all Bytes are).
    struct Token {
        Bytes bytes;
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
            bool forked = false;
            if (thread_ == nullptr) {
                job();
            } else if (!thread_->Run(job)) {
                forked = true;
                try {
                    failure_ = kForked;
                } catch (...) {
                    failure_.clear();
                }
                // A state directory a daemon serves opens again in the
                // child, on a TA thread of its own; an embedded TA stays
                // the parent's.
                if (!served_) break;
            }
            if (retry == kOnce || attempt > 0 || failure_.empty() || device_ == nullptr) break;
            // The TA did not answer (a daemon that went away, or a
            // connection this process inherited): connect afresh, once.
            okm_device* fresh = nullptr;
            TaThread* thread = thread_;
            try {
                std::string why;
                if (forked) thread = TaThread::Get(&why);
                if (thread != nullptr || !forked) fresh = OpenOkm(settings_, thread, &why);
            } catch (...) {
                fresh = nullptr;
            }
            if (fresh == nullptr) break;
            CloseLocked();  // in a child, leaves the parent's device alone
            device_ = fresh;
            served_ = okm_device_is_served(fresh) != 0;
            thread_ = thread;
        }
        return error;
    }

    std::mutex mutex_;
    okm_device* device_;
    bool served_;  // device_ goes to a daemon, not a TA in this process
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

std::shared_ptr<Device> Device::Open(const DeviceSettings& settings, std::string* error) {
    TaThread* thread = nullptr;
    if (settings.socket.empty() && settings.ta_thread && (thread = TaThread::Get(error)) == nullptr) {
        return nullptr;
    }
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
