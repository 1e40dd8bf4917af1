// Device over the typed client: an embedded TA driven from its own thread,
// or a daemon's socket.
#include "device.h"

#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <keymaster/android_keymaster_messages.h>

#include "client.h"
#include "host_platform.h"
#include "transport.h"

namespace orvik {
namespace {

using keymaster::AuthorizationSet;

// The thread every embedded TA invocation runs on. Its default library
// context is a private one holding only the default provider, so the TA's
// own fetches and decoders never reach this provider's algorithms, and its
// error-queue reads never disturb the caller's queue. The thread and that
// context live for the rest of the process: the TA keeps fetched
// implementations from it in process-wide caches.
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

    // Runs `job` on the TA thread and waits for it.
    void Run(const std::function<void()>& job) {
        std::lock_guard<std::mutex> one_at_a_time(run_mutex_);
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = &job;
        wake_.notify_all();
        done_.wait(lock, [this] { return job_ == nullptr; });
    }

  private:
    explicit TaThread(OSSL_LIB_CTX* libctx) : libctx_(libctx) {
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
    std::mutex run_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void()>* job_ = nullptr;
};

// Hands every frame to the local TA on the TA thread.
//
// The TA instance ends when its transport is released, or at process exit,
// whichever comes first: at exit it must end before the TA's own static
// objects (its logger) are destroyed, which is before OpenSSL's cleanup
// releases the provider. Frames after that fail.
class EmbeddedTransport : public kmctl::Transport {
  public:
    explicit EmbeddedTransport(TaThread* thread) : thread_(thread) {
        static std::once_flag registered;
        std::call_once(registered, [] { atexit(EndAtExit); });
        thread_->Run([this] { local_.reset(new kmctl::LocalTransport()); });
        std::lock_guard<std::mutex> lock(live_mutex_);
        live_ = this;
    }
    ~EmbeddedTransport() override {
        {
            std::lock_guard<std::mutex> lock(live_mutex_);
            if (live_ == this) live_ = nullptr;
        }
        End();
    }
    gfhost::InvokeResult Invoke(uint32_t command, gfhost::Caller caller,
                                const std::vector<uint8_t>& request,
                                uint32_t capacity) override {
        gfhost::InvokeResult result;
        thread_->Run([&] {
            if (local_ == nullptr) {
                result.result = kmctl::kResultTransportFailed;
                error_ = "the TA has ended: the process is exiting";
                return;
            }
            result = local_->Invoke(command, caller, request, capacity);
        });
        return result;
    }

  private:
    // The TA's destroy entry point wipes its cached device keys.
    void End() {
        thread_->Run([this] { local_.reset(); });
    }
    static void EndAtExit() {
        std::lock_guard<std::mutex> lock(live_mutex_);
        if (live_ != nullptr) live_->End();
        live_ = nullptr;
    }

    static std::mutex live_mutex_;
    static EmbeddedTransport* live_;
    TaThread* thread_;
    std::unique_ptr<kmctl::LocalTransport> local_;
};

std::mutex EmbeddedTransport::live_mutex_;
EmbeddedTransport* EmbeddedTransport::live_ = nullptr;

AuthorizationSet OperationSet(const OperationParams& params) {
    AuthorizationSet set;
    if (params.digest >= 0) set.push_back_enum(KM_TAG_DIGEST, static_cast<uint32_t>(params.digest));
    if (params.padding >= 0) {
        set.push_back_enum(KM_TAG_PADDING, static_cast<uint32_t>(params.padding));
    }
    return set;
}

// Largest input sent in one update.
constexpr size_t kChunk = 64u << 10;

class ClientDevice : public Device {
  public:
    ClientDevice(std::unique_ptr<kmctl::Transport> transport, std::string description)
        : transport_(std::move(transport)), client_(transport_.get()),
          description_(std::move(description)) {}

    keymaster_error_t Characteristics(const Bytes& blob, AuthorizationSet* auths) override {
        std::lock_guard<std::mutex> lock(mutex_);
        keymaster::GetKeyCharacteristicsResponse response;
        keymaster_error_t error = Note(client_.Characteristics(blob, AuthorizationSet(), &response));
        if (error == KM_ERROR_OK) {
            auths->Reinitialize(response.enforced);
            auths->push_back(response.unenforced);
        }
        return error;
    }

    keymaster_error_t ExportPublic(const Bytes& blob, Bytes* spki) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return Note(client_.Export(blob, AuthorizationSet(), KM_KEY_FORMAT_X509, spki));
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
        std::lock_guard<std::mutex> lock(mutex_);
        return Note(client_.Begin(purpose, blob, OperationSet(params), handle, nullptr));
    }

    keymaster_error_t Update(uint64_t handle, const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Bytes ignored;
        while (size > 0) {
            size_t consumed = 0;
            keymaster_error_t error = Note(client_.Update(handle, data, std::min(size, kChunk),
                                                          AuthorizationSet(), &ignored, &consumed));
            if (error == KM_ERROR_OK && consumed == 0) error = KM_ERROR_INVALID_INPUT_LENGTH;
            if (error != KM_ERROR_OK) {
                // A failed update has already ended the operation in the TA.
                return error;
            }
            data += consumed;
            size -= consumed;
        }
        return KM_ERROR_OK;
    }

    keymaster_error_t Finish(uint64_t handle, Bytes* output) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return Note(client_.Finish(handle, Bytes(), AuthorizationSet(), output));
    }

    void Abort(uint64_t handle) override {
        std::lock_guard<std::mutex> lock(mutex_);
        client_.Abort(handle);
    }

    std::string failure() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

    std::string Describe() override { return description_; }

  private:
    keymaster_error_t Note(keymaster_error_t error) {
        failure_ = client_.failure();
        return error;
    }

    std::mutex mutex_;
    std::unique_ptr<kmctl::Transport> transport_;
    kmctl::Client client_;
    std::string description_;
    std::string failure_;
};

}  // namespace

std::shared_ptr<Device> Device::Open(const DeviceSettings& settings, std::string* error) {
    if (!settings.socket.empty()) {
        std::unique_ptr<kmctl::SocketTransport> socket(new (std::nothrow) kmctl::SocketTransport());
        if (socket == nullptr || !socket->Connect(settings.socket)) {
            *error = "cannot reach the daemon at " + settings.socket + ": " +
                     (socket ? socket->error() : std::string("out of memory"));
            return nullptr;
        }
        return std::make_shared<ClientDevice>(std::move(socket), "the daemon at " + settings.socket);
    }

    // One TA instance per process, on one state directory.
    static std::mutex mutex;
    static std::weak_ptr<Device> embedded;
    static std::string configured;
    static bool have_configured = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (have_configured && configured != settings.state_dir) {
        *error = "this process already runs the TA on " +
                 (configured.empty() ? std::string("the default state directory") : configured) +
                 "; one process serves one state directory";
        return nullptr;
    }
    if (std::shared_ptr<Device> device = embedded.lock()) return device;
    TaThread* thread = TaThread::Get(error);
    if (thread == nullptr) return nullptr;
    if (!have_configured) {
        gfhost::Settings host;
        host.state_dir = settings.state_dir;
        bool ok = false;
        thread->Run([&] {
            // The TA's log lines are not the application's output.
            gfhost::SetPrintSink([](const std::string&) {});
            ok = gfhost::Configure(host, error);
        });
        if (!ok) return nullptr;
        configured = settings.state_dir;
        have_configured = true;
    }
    std::string where = "the TA on " + gfhost::StateDir();
    std::shared_ptr<Device> device = std::make_shared<ClientDevice>(
        std::unique_ptr<kmctl::Transport>(new EmbeddedTransport(thread)), where);
    embedded = device;
    return device;
}

const char* KeymasterErrorName(keymaster_error_t error) {
    switch (error) {
        case KM_ERROR_OK: return "KM_ERROR_OK";
        case KM_ERROR_UNSUPPORTED_PURPOSE: return "KM_ERROR_UNSUPPORTED_PURPOSE";
        case KM_ERROR_INCOMPATIBLE_PURPOSE: return "KM_ERROR_INCOMPATIBLE_PURPOSE";
        case KM_ERROR_UNSUPPORTED_ALGORITHM: return "KM_ERROR_UNSUPPORTED_ALGORITHM";
        case KM_ERROR_INCOMPATIBLE_ALGORITHM: return "KM_ERROR_INCOMPATIBLE_ALGORITHM";
        case KM_ERROR_UNSUPPORTED_KEY_SIZE: return "KM_ERROR_UNSUPPORTED_KEY_SIZE";
        case KM_ERROR_UNSUPPORTED_BLOCK_MODE: return "KM_ERROR_UNSUPPORTED_BLOCK_MODE";
        case KM_ERROR_INCOMPATIBLE_BLOCK_MODE: return "KM_ERROR_INCOMPATIBLE_BLOCK_MODE";
        case KM_ERROR_UNSUPPORTED_MAC_LENGTH: return "KM_ERROR_UNSUPPORTED_MAC_LENGTH";
        case KM_ERROR_UNSUPPORTED_PADDING_MODE: return "KM_ERROR_UNSUPPORTED_PADDING_MODE";
        case KM_ERROR_INCOMPATIBLE_PADDING_MODE: return "KM_ERROR_INCOMPATIBLE_PADDING_MODE";
        case KM_ERROR_UNSUPPORTED_DIGEST: return "KM_ERROR_UNSUPPORTED_DIGEST";
        case KM_ERROR_INCOMPATIBLE_DIGEST: return "KM_ERROR_INCOMPATIBLE_DIGEST";
        case KM_ERROR_UNSUPPORTED_KEY_FORMAT: return "KM_ERROR_UNSUPPORTED_KEY_FORMAT";
        case KM_ERROR_INVALID_INPUT_LENGTH: return "KM_ERROR_INVALID_INPUT_LENGTH";
        case KM_ERROR_KEY_NOT_YET_VALID: return "KM_ERROR_KEY_NOT_YET_VALID";
        case KM_ERROR_KEY_EXPIRED: return "KM_ERROR_KEY_EXPIRED";
        case KM_ERROR_KEY_USER_NOT_AUTHENTICATED: return "KM_ERROR_KEY_USER_NOT_AUTHENTICATED";
        case KM_ERROR_OUTPUT_PARAMETER_NULL: return "KM_ERROR_OUTPUT_PARAMETER_NULL";
        case KM_ERROR_INVALID_OPERATION_HANDLE: return "KM_ERROR_INVALID_OPERATION_HANDLE";
        case KM_ERROR_VERIFICATION_FAILED: return "KM_ERROR_VERIFICATION_FAILED";
        case KM_ERROR_TOO_MANY_OPERATIONS: return "KM_ERROR_TOO_MANY_OPERATIONS";
        case KM_ERROR_UNEXPECTED_NULL_POINTER: return "KM_ERROR_UNEXPECTED_NULL_POINTER";
        case KM_ERROR_INVALID_KEY_BLOB: return "KM_ERROR_INVALID_KEY_BLOB";
        case KM_ERROR_INVALID_ARGUMENT: return "KM_ERROR_INVALID_ARGUMENT";
        case KM_ERROR_INVALID_TAG: return "KM_ERROR_INVALID_TAG";
        case KM_ERROR_MEMORY_ALLOCATION_FAILED: return "KM_ERROR_MEMORY_ALLOCATION_FAILED";
        case KM_ERROR_IMPORT_PARAMETER_MISMATCH: return "KM_ERROR_IMPORT_PARAMETER_MISMATCH";
        case KM_ERROR_UNSUPPORTED_EC_FIELD: return "KM_ERROR_UNSUPPORTED_EC_FIELD";
        case KM_ERROR_INVALID_NONCE: return "KM_ERROR_INVALID_NONCE";
        case KM_ERROR_MISSING_MAC_LENGTH: return "KM_ERROR_MISSING_MAC_LENGTH";
        case KM_ERROR_KEY_RATE_LIMIT_EXCEEDED: return "KM_ERROR_KEY_RATE_LIMIT_EXCEEDED";
        case KM_ERROR_CALLER_NONCE_PROHIBITED: return "KM_ERROR_CALLER_NONCE_PROHIBITED";
        case KM_ERROR_KEY_MAX_OPS_EXCEEDED: return "KM_ERROR_KEY_MAX_OPS_EXCEEDED";
        case KM_ERROR_INVALID_MAC_LENGTH: return "KM_ERROR_INVALID_MAC_LENGTH";
        case KM_ERROR_MISSING_MIN_MAC_LENGTH: return "KM_ERROR_MISSING_MIN_MAC_LENGTH";
        case KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH: return "KM_ERROR_UNSUPPORTED_MIN_MAC_LENGTH";
        case KM_ERROR_UNKNOWN_ERROR: return "KM_ERROR_UNKNOWN_ERROR";
        default: return nullptr;
    }
}

}  // namespace orvik
