// Device over the client library: a state directory's device (its daemon,
// or a TA embedded in this process, driven from a thread of its own) or a
// daemon's socket.
#include "device.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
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
        thread = new (std::nothrow) TaThread(libctx);
        if (thread == nullptr) *error = "out of memory";
        return thread;
    }

    // Runs `job` on the TA thread and waits for it. False, without running
    // it, in a child of the process that made the thread: fork() copies no
    // threads, and the TA belongs to the parent.
    bool Run(const std::function<void()>& job) {
        if (getpid() != pid_) return false;
        std::lock_guard<std::mutex> one_at_a_time(run_mutex_);
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = &job;
        wake_.notify_all();
        done_.wait(lock, [this] { return job_ == nullptr; });
        return true;
    }

  private:
    explicit TaThread(OSSL_LIB_CTX* libctx) : libctx_(libctx), pid_(getpid()) {
        std::thread([this] { Loop(); }).detach();
    }

    void Loop() {
        OSSL_LIB_CTX_set0_default(libctx_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return job_ != nullptr; });
            (*job_)();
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
    const std::function<void()>* job_ = nullptr;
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
    bool ran = thread->Run([&] {
        const char* dir = settings.state_dir.empty() ? nullptr : settings.state_dir.c_str();
        if (okm_device_open(dir, &device) != KM_ERROR_OK) *error = okm_failure();
    });
    if (!ran) *error = kForked;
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
        return Call(kMayReopen, [&](okm_device* d) {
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
            return okm_begin(d, purpose, blob.data(), blob.size(), set.params, nullptr, handle);
        });
    }

    keymaster_error_t Update(uint64_t handle, const uint8_t* data, size_t size) override {
        return Call(kOnce, [&](okm_device* d) {
            // A failed update has already ended the operation in the TA.
            while (size > 0) {
                size_t consumed = 0;
                BufferOwner ignored;
                keymaster_error_t error = okm_update(
                    d, handle, nullptr, data, std::min(size, kChunk), &consumed, &ignored.buffer);
                if (error == KM_ERROR_OK && consumed == 0) error = KM_ERROR_INVALID_INPUT_LENGTH;
                if (error != KM_ERROR_OK) return error;
                data += consumed;
                size -= consumed;
            }
            return KM_ERROR_OK;
        });
    }

    keymaster_error_t Finish(uint64_t handle, Bytes* output) override {
        return Call(kOnce, [&](okm_device* d) {
            BufferOwner out;
            keymaster_error_t error = okm_finish(d, handle, nullptr, nullptr, 0, &out.buffer);
            out.AppendTo(output);
            return error;
        });
    }

    void Abort(uint64_t handle) override {
        Call(kOnce, [&](okm_device* d) { return okm_abort(d, handle); });
    }

    std::string failure() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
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
            if (!thread_->Run([d] { okm_device_close(d); })) return;  // the parent's
        } else {
            okm_device_close(d);
        }
    }

    // Whether a call that never reached the TA may be made again on a
    // device opened afresh: only calls that start something (a daemon that
    // restarted has forgotten the operations of the old connection).
    enum Retry { kOnce, kMayReopen };

    // One library call, on the TA thread for a state directory's device;
    // keeps the library's failure text of the call.
    template <typename Body>
    keymaster_error_t Call(Retry retry, Body body) {
        std::lock_guard<std::mutex> lock(mutex_);
        keymaster_error_t error = KM_ERROR_UNKNOWN_ERROR;
        auto job = [&] {
            if (device_ == nullptr) {
                failure_ = "the device is closed: the process is exiting";
                return;
            }
            error = body(device_);
            failure_ = okm_failure();
        };
        for (int attempt = 0;; ++attempt) {
            if (thread_ == nullptr) {
                job();
            } else if (!thread_->Run(job)) {
                failure_ = kForked;
                break;
            }
            if (retry == kOnce || attempt > 0 || failure_.empty() || device_ == nullptr) break;
            // The TA did not answer (a daemon that went away): reconnect once.
            std::string why;
            okm_device* fresh = OpenOkm(settings_, thread_, &why);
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
    if (settings.socket.empty() && (thread = TaThread::Get(error)) == nullptr) return nullptr;
    okm_device* device = OpenOkm(settings, thread, error);
    if (device == nullptr) return nullptr;
    std::string where = !settings.socket.empty() ? "the daemon at " + settings.socket
                        : settings.state_dir.empty()
                            ? std::string("the device of the default state directory")
                            : "the device of state directory " + settings.state_dir;
    return std::make_shared<OkmDevice>(device, settings, thread, where);
}

}  // namespace orvik
