// The C API over the client library's C++ core: handles, lists and buffers
// in C form, errors as values, and no exception past any entry point.
#include "orvik/km_client.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <keymaster/android_keymaster_messages.h>
#include <keymaster/authorization_set.h>

#include "client.h"
#include "device.h"
#include "error_names.h"
#include "key_store.h"
#include "host_platform.h"
#include "operation.h"
#include "secret_bytes.h"

// Turns C calls on opaque handles into commands on the C++ client and brings results back as
// malloc'ed buffers and copied parameter lists. The bodies of device calls run under Guarded or
// GuardedStep, which change exceptions into error codes, and reach the TA through OnDevice, which
// holds the device mutex for the length of the command. Failure text travels beside the error code
// in a per-thread string that okm_failure reads. Named keys take another path: a KeyStore made
// from the device's key_dir handles their files, and the TA is asked just when a key is saved.
struct okm_device {
    // Members are initialized in the order they are declared, so state_dir must stay ahead of
    // key_dir, which is worked out from it, and transport ahead of client, which is built from its
    // raw pointer. Destruction runs the other way, so the client goes while its transport still
    // exists.
    okm_device(std::shared_ptr<okm::Transport> t, bool daemon, std::string state)
        : served(daemon), state_dir(std::move(state)), key_dir(okm::KeyDirFor(state_dir)),
          transport(std::move(t)), client(transport.get()) {}
    const bool served;  // a daemon's, rather than the TA in this process
    // The process that opened it. In a child made by fork() nothing of the
    // device is touched, its mutex included: a thread of the parent that
    // was inside a call at the fork holds it in the child for good.
    const pid_t owner = getpid();
    const std::string state_dir;  // as opened; empty: the default
    std::string key_dir;          // set before the device is shared
    std::mutex mutex;   // one call at a time; guards client
    std::shared_ptr<okm::Transport> transport;
    okm::Client client;
};

// A null pointer stands for an empty list wherever SetOf reads one. The list has no lock of its
// own, so it must not be changed on one thread while another thread reads it or passes it to a
// call.
struct okm_params {
    keymaster::AuthorizationSet set;
};

namespace {

using keymaster::AuthorizationSet;
using okm::Bytes;

// The calling thread's last failure text (see okm_failure).
thread_local std::string t_failure;

// Copying the text can itself throw when memory is short. The Guarded around the caller then
// reports an allocation failure in place of `error`, so this belongs in guarded code and not in a
// catch handler.
keymaster_error_t Fail(keymaster_error_t error, const std::string& why) {
    t_failure = why;
    return error;
}

// Fail for a catch handler, which must not throw in turn: the text is lost
// when there is no memory left for it.
keymaster_error_t Caught(keymaster_error_t error, const char* why) noexcept {
    try {
        t_failure = why;
    } catch (...) {
        // Clearing allocates nothing and cannot throw. An empty text is better than one that
        // describes some other failure.
        t_failure.clear();
    }
    return error;
}

// Runs one entry point's body: clears the thread's failure text first, and
// turns anything thrown into an error value.
template <typename Body>
keymaster_error_t Guarded(Body body) noexcept {
    try {
        // An error returned without a text, such as a null argument, thus leaves okm_failure empty
        // instead of showing the reason of an earlier call.
        t_failure.clear();
        return body();
    } catch (const std::bad_alloc&) {
        return Caught(KM_ERROR_MEMORY_ALLOCATION_FAILED, "out of memory");
    } catch (...) {
        return Caught(KM_ERROR_UNKNOWN_ERROR, "internal error in the client library");
    }
}

// Runs a command on the device, one caller at a time, and carries to this
// thread what the TA's error alone does not say: the client's failure text
// (no answer from the TA), or why the host refused the state directory of
// a TA in this process.
template <typename Command>
keymaster_error_t OnDevice(okm_device* device, Command command) {
    if (device == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
    // This has to come before the lock: a child that waited for a mutex held at the fork would
    // wait forever.
    if (getpid() != device->owner) {
        return Fail(KM_ERROR_UNKNOWN_ERROR, okm::ForkedMessage(device->served ? "the daemon connection"
                                                                              : "the TA in this process"));
    }
    // Held until the return, so the failure text read below belongs to this command and not to
    // another thread's. The mutex is not recursive: a command must work on the client it is given
    // and must not call OnDevice or EndOperation for the same device.
    std::lock_guard<std::mutex> lock(device->mutex);
    keymaster_error_t error = command(device->client);
    if (error == KM_ERROR_OK) return error;
    // The client's own text wins, and the host's reason is fetched just when the client has none.
    // When neither has anything to say, t_failure keeps what the command itself may have put
    // there.
    if (!device->client.failure().empty()) {
        t_failure = device->client.failure();
    } else {
        // The host's reason, from this process or the daemon's.
        std::string state_error = device->transport->TakeHostError();
        if (!state_error.empty()) t_failure = std::move(state_error);
    }
    return error;
}

// Ends an operation whose caller is told it failed, whatever the failure
// was: a step that never reached the TA (out of memory on the way, the
// connection lost) leaves it running there. The TA's answer is ignored (it
// may have ended the operation already), and so is what fails here; this
// thread's failure text stays that of the call that failed.
void EndOperation(okm_device* device, keymaster_operation_handle_t handle) noexcept {
    // Handle 0 is what okm_begin stores before anything has started, so it means there is nothing
    // to end. The process check comes ahead of the lock for the same reason as in OnDevice.
    if (device == nullptr || handle == 0 || getpid() != device->owner) return;
    try {
        std::lock_guard<std::mutex> lock(device->mutex);
        device->client.Abort(handle);
    } catch (...) {
        // Nothing more can be done; the device ends it when closed.
    }
}

// Guarded for update and finish: a failed step ends the operation in the
// TA, which the TA sees to when it answers, and this when the step failed
// in this process (out of memory before the frame went or after the answer
// came).
template <typename Body>
keymaster_error_t GuardedStep(okm_device* device, keymaster_operation_handle_t handle,
                              Body body) noexcept {
    // Errors the body returns as values pass straight through; just exceptions reach the handlers.
    // By then unwinding has released the lock OnDevice held, so EndOperation can take it again
    // without waiting for itself.
    try {
        t_failure.clear();
        return body();
    } catch (const std::bad_alloc&) {
        EndOperation(device, handle);
        return Caught(KM_ERROR_MEMORY_ALLOCATION_FAILED, "out of memory");
    } catch (...) {
        EndOperation(device, handle);
        return Caught(KM_ERROR_UNKNOWN_ERROR, "internal error in the client library");
    }
}

// The empty set is static so that the reference outlives this call. For a real list the reference
// borrows the caller's set, which must stay alive and unchanged while it is used.
const AuthorizationSet& SetOf(const okm_params* params) {
    static const AuthorizationSet kEmpty;
    return params != nullptr ? params->set : kEmpty;
}

// A null pointer is fine here when the size is 0. The entry points refuse a null pointer that
// comes with a size before they get this far.
Bytes Copy(const uint8_t* data, size_t size) {
    return size > 0 ? Bytes(data, data + size) : Bytes();
}

// Copies bytes into a caller's buffer (malloc'ed, so C can own it).
keymaster_error_t Hand(const uint8_t* data, size_t size, okm_buffer* out) {
    // Emptied before the allocation, so a failure leaves a buffer that okm_buffer_free accepts.
    // Empty input stays a null pointer with size 0, because malloc(0) may return either null or a
    // pointer.
    out->data = nullptr;
    out->size = 0;
    if (size == 0) return KM_ERROR_OK;
    auto* copy = static_cast<uint8_t*>(malloc(size));
    if (copy == nullptr) return Fail(KM_ERROR_MEMORY_ALLOCATION_FAILED, "out of memory");
    memcpy(copy, data, size);
    out->data = copy;
    out->size = size;
    return KM_ERROR_OK;
}

keymaster_error_t HandBytes(const Bytes& bytes, okm_buffer* out) {
    return Hand(bytes.data(), bytes.size(), out);
}

// Operation output gathered straight into the caller's malloc'ed buffer
// (its one copy), from the transport's response area. A growth wipes the
// storage it leaves.
class Collector {
  public:
    // Nothing is allocated yet. The expected size is a hint for the first growth and not a limit,
    // so a step without output costs no allocation.
    explicit Collector(size_t expected) : expected_(expected) {}
    // Output that was not handed over is wiped and freed here, which covers a failed step and an
    // exception that leave partial data behind.
    ~Collector() { Release(); }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void Append(const uint8_t* data, size_t size) {
        // Room at least doubles on each growth, and the first one takes the expected size. With
        // 1064 expected, a first piece of 16 bytes gets max(16, max(1064, 0)) = 1064 bytes; if the
        // total later reaches 1100, the room becomes max(1100, max(1064, 2128)) = 2128.
        if (size_ + size > room_) Grow(std::max(size_ + size, std::max(expected_, 2 * room_)));
        memcpy(data_ + size_, data, size);
        size_ += size;
    }
    // The sink keeps a pointer to this collector, so the collector must outlive it. A failed
    // growth throws std::bad_alloc out of the sink and through the running command, up to the
    // entry point's guard.
    okm::Sink sink() {
        return [this](const uint8_t* data, size_t size) { Append(data, size); };
    }
    // Hands the bytes to `out`, which then owns them.
    void HandTo(okm_buffer* out) {
        *out = okm_buffer{size_ > 0 ? data_ : nullptr, size_};
        // With no output the caller gets a null pointer and size 0, the same form Hand gives.
        if (size_ == 0) Release();
        // The block now belongs to the caller. Forgetting it here keeps the destructor from wiping
        // and freeing bytes that are in use elsewhere.
        data_ = nullptr;
        size_ = room_ = 0;
    }

  private:
    // The new block is obtained before the old one is let go, so a failed allocation leaves the
    // gathered bytes in place for the destructor to wipe. realloc would not do, since it may move
    // the data and free the old block unwiped. The room must be at least size_.
    void Grow(size_t room) {
        auto* bigger = static_cast<uint8_t*>(malloc(room));
        if (bigger == nullptr) throw std::bad_alloc();
        if (size_ > 0) memcpy(bigger, data_, size_);
        Release();
        data_ = bigger;
        room_ = room;
    }
    // Wipes size_ bytes, the part that was written, so size_ must still describe the old block
    // when Grow calls this. It leaves size_ and room_ alone: Grow and HandTo set what they need
    // afterwards.
    void Release() {
        if (data_ != nullptr) gfhost::Wipe(data_, size_);
        free(data_);
        data_ = nullptr;
    }

    size_t expected_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    // Bytes allocated at data_; size_ never exceeds it.
    size_t room_ = 0;
};

// Hands out a copy of a parameter list when the caller asked for one.
keymaster_error_t HandParams(const AuthorizationSet& set, okm_params** out) {
    // A null `out` means the caller does not want the list, which is a success and not an error.
    if (out == nullptr) return KM_ERROR_OK;
    auto* params = new (std::nothrow) okm_params;
    // The new list is published only once the copy has succeeded, so on failure the caller's
    // pointer stays as the entry point cleared it. Deleting a null pointer is harmless, which lets
    // one branch serve both failures.
    if (params == nullptr || !params->set.Reinitialize(set)) {
        delete params;
        return Fail(KM_ERROR_MEMORY_ALLOCATION_FAILED, "out of memory");
    }
    *out = params;
    return KM_ERROR_OK;
}

// Hands out a key response: its blob and its characteristics.
template <typename Response>
keymaster_error_t HandKey(const Response& r, okm_buffer* key_blob, okm_params** hw_enforced,
                          okm_params** sw_enforced) {
    // The caller gets the blob and both lists or none of them. Each step runs only if the one
    // before it succeeded, so the first error is the one reported.
    keymaster_error_t error = Hand(r.key_blob.data, r.key_blob.size, key_blob);
    if (error == KM_ERROR_OK) error = HandParams(r.enforced, hw_enforced);
    if (error == KM_ERROR_OK) error = HandParams(r.unenforced, sw_enforced);
    if (error != KM_ERROR_OK) {
        okm_buffer_free(key_blob);
        // sw_enforced needs no such undoing: it is the last thing handed out, so after a failure
        // it is still null.
        if (hw_enforced != nullptr) {
            okm_params_free(*hw_enforced);
            *hw_enforced = nullptr;
        }
    }
    return error;
}

void ClearParamsOut(okm_params** out) {
    if (out != nullptr) *out = nullptr;
}

void ClearBuffer(okm_buffer* out) {
    if (out != nullptr) *out = okm_buffer{nullptr, 0};
}

// Keeps a value from being stored under a tag of another type, where readers would look in the
// wrong member of the union. KM_TAG_PURPOSE, for example, is a KM_ENUM_REP tag:
// okm_params_add_enum takes it, and okm_params_add_uint answers KM_ERROR_INVALID_TAG. These calls
// leave the thread's failure text as it was.
keymaster_error_t AddParam(okm_params* params, keymaster_tag_t tag,
                           std::initializer_list<keymaster_tag_type_t> types,
                           const keymaster_key_param_t& param) {
    if (params == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
    bool typed = false;
    for (keymaster_tag_type_t t : types) typed = typed || keymaster_tag_get_type(tag) == t;
    if (!typed) return KM_ERROR_INVALID_TAG;
    return params->set.push_back(param) ? KM_ERROR_OK : KM_ERROR_MEMORY_ALLOCATION_FAILED;
}

keymaster_error_t SupportedList(okm_device* device, uint32_t command,
                                keymaster_algorithm_t algorithm, keymaster_purpose_t purpose,
                                okm_list* out) {
    return Guarded([&] {
        if (out == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        *out = okm_list{nullptr, 0};
        std::vector<uint32_t> values;
        keymaster_error_t error = OnDevice(device, [&](okm::Client& c) {
            return c.SupportedList(command, algorithm, purpose, &values);
        });
        // An empty answer is a success with a null pointer and a count of 0, which okm_list_free
        // accepts.
        if (error != KM_ERROR_OK || values.empty()) return error;
        auto* copy = static_cast<uint32_t*>(malloc(values.size() * sizeof(uint32_t)));
        if (copy == nullptr) return Fail(KM_ERROR_MEMORY_ALLOCATION_FAILED, "out of memory");
        memcpy(copy, values.data(), values.size() * sizeof(uint32_t));
        *out = okm_list{copy, values.size()};
        return KM_ERROR_OK;
    });
}

// The TA's log goes nowhere until the program asks for it: a library does
// not write to its program's standard error.
std::mutex g_log_mutex;
// True once the program or the first open has set the print sink; guarded by g_log_mutex. A
// handler installed before the first open is therefore kept, and later opens leave the sink alone.
bool g_log_chosen = false;

// The sink is shared by the whole process and not tied to a device. `context` is kept as a bare
// pointer, so it must stay valid while the handler is installed, and the handler must copy the
// line if it wants the text after it returns.
void SetLog(okm_log_handler handler, void* context) {
    if (handler == nullptr) {
        gfhost::SetPrintSink([](const std::string&) {});
    } else {
        gfhost::SetPrintSink([handler, context](const std::string& line) {
            handler(line.c_str(), context);
        });
    }
}

keymaster_error_t Open(const okm::DeviceOptions& options, okm_device** device) {
    if (device == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
    {
        // Settled before OpenDevice, so anything a TA starting in this process prints already
        // meets the chosen sink.
        std::lock_guard<std::mutex> lock(g_log_mutex);
        if (!g_log_chosen) SetLog(nullptr, nullptr);
        g_log_chosen = true;
    }
    *device = nullptr;
    std::string error;
    okm::DeviceRoute route;
    std::shared_ptr<okm::Transport> transport = okm::OpenDevice(options, &error, &route);
    // OpenDevice reports failure by a null transport and puts the reason in `error`. *device was
    // set to null above, so the caller has no handle to close.
    if (!transport) return Fail(KM_ERROR_UNKNOWN_ERROR, error);
    *device = new okm_device(std::move(transport), route.served, options.state_dir);
    return KM_ERROR_OK;
}

// Key store statuses as the C API reports them.
keymaster_error_t StoreError(okm::KeyStoreStatus status, const std::string& why) {
    switch (status) {
        case okm::KeyStoreStatus::kOk: return KM_ERROR_OK;
        case okm::KeyStoreStatus::kNotFound:
        case okm::KeyStoreStatus::kExists:
        case okm::KeyStoreStatus::kInvalid: return Fail(KM_ERROR_INVALID_ARGUMENT, why);
        default: return Fail(KM_ERROR_UNKNOWN_ERROR, why);
    }
}

// Made anew for each call, since a store is no more than its path. It reads key_dir without the
// device mutex, so okm_set_key_dir must not run at the same time.
okm::KeyStore StoreOf(const okm_device* device) { return okm::KeyStore(device->key_dir); }

// Fills a C key from a record; on failure *key holds nothing.
keymaster_error_t HandKeyInfo(const okm::KeyInfo& info, okm_key* key) {
    *key = okm_key{};
    // At most one byte less than the array is copied, and the struct was zeroed above, so the
    // label always ends in a NUL.
    memcpy(key->label, info.label.data(), std::min(info.label.size(), sizeof(key->label) - 1));
    memcpy(key->id, info.id.data(), std::min(info.id.size(), sizeof(key->id)));
    key->algorithm = info.algorithm;
    key->key_size = info.key_size;
    key->origin = info.origin;
    key->flags = (info.user_auth ? OKM_KEY_USER_AUTH : 0u) | (info.app_bound ? OKM_KEY_APP_BOUND : 0u);
    key->created_ms = info.created_ms;
    AuthorizationSet enforced, unenforced;
    // Parsed ahead of the first allocation, so this return leaves nothing to free.
    if (!info.Lists(&enforced, &unenforced)) {
        return Fail(KM_ERROR_UNKNOWN_ERROR, "the key record's lists do not parse");
    }
    keymaster_error_t error = Hand(info.blob.data(), info.blob.size(), &key->key_blob);
    if (error == KM_ERROR_OK) error = Hand(info.public_key.data(), info.public_key.size(), &key->public_key);
    if (error == KM_ERROR_OK) error = HandParams(enforced, &key->hw_enforced);
    if (error == KM_ERROR_OK) error = HandParams(unenforced, &key->sw_enforced);
    // Parts not yet made are still null from the zeroing at the top, and the free functions accept
    // null, so one call undoes any stage of the work.
    if (error != KM_ERROR_OK) okm_key_clear(key);
    return error;
}

}  // namespace

extern "C" {

// Never returns null: a code the table does not know gets a fixed name, so the result can go
// straight into a message.
const char* okm_error_name(keymaster_error_t error) {
    const char* name = okm::KnownErrorName(error);
    return name != nullptr ? name : "KM_ERROR_UNRECOGNIZED";
}

// The pointer leads into the calling thread's own string. It holds until that thread's next call
// that clears or sets the text, so copy it to keep it, and ask on the thread that saw the failure.
const char* okm_failure(void) { return t_failure.c_str(); }

void okm_set_log_handler(okm_log_handler handler, void* context) {
    try {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        SetLog(handler, context);
        // Set after SetLog has succeeded, so the next open does not put the silent sink back over
        // the program's choice. A null handler counts as a choice too: it silences the log.
        g_log_chosen = true;
    } catch (...) {
        // Out of memory for the handler's record: the previous one stays.
    }
}

// A null state_dir leaves the option empty, which selects the default directory.
keymaster_error_t okm_device_open(const char* state_dir, okm_device** device) {
    return Guarded([&] {
        okm::DeviceOptions options;
        if (state_dir != nullptr) options.state_dir = state_dir;
        return Open(options, device);
    });
}

keymaster_error_t okm_device_open_embedded(const char* state_dir, okm_device** device) {
    return Guarded([&] {
        okm::DeviceOptions options;
        if (state_dir != nullptr) options.state_dir = state_dir;
        // The one difference from okm_device_open: the TA is to run in this process.
        options.embedded = true;
        return Open(options, device);
    });
}

keymaster_error_t okm_device_connect(const char* socket_path, okm_device** device) {
    return Guarded([&] {
        // Cleared here as well as in Open, because a failure to find the default socket returns
        // before Open is reached.
        if (device != nullptr) *device = nullptr;
        okm::DeviceOptions options;
        std::string error;
        if (socket_path != nullptr) {
            options.socket = socket_path;
        } else if (!okm::DefaultSocket(&options.socket, &error)) {
            return Fail(KM_ERROR_UNKNOWN_ERROR, error);
        }
        return Open(options, device);
    });
}

int okm_device_is_served(const okm_device* device) {
    return device != nullptr && device->served ? 1 : 0;
}

void okm_device_close(okm_device* device) {
    // In a forked child the handle is only forgotten: releasing it would
    // take its mutex and end the parent's TA or connection, which are not
    // this process's.
    if (device != nullptr && getpid() != device->owner) return;
    // No lock is taken, so no other thread may be inside a call on this device, and none may use
    // the handle afterwards. Deleting null does nothing.
    delete device;
}

// Runs outside Guarded, so it uses the allocation that reports a lack of memory as null instead of
// throwing.
okm_params* okm_params_new(void) { return new (std::nothrow) okm_params; }

void okm_params_free(okm_params* params) { delete params; }

keymaster_error_t okm_params_add_enum(okm_params* params, keymaster_tag_t tag, uint32_t value) {
    return AddParam(params, tag, {KM_ENUM, KM_ENUM_REP}, keymaster::keymaster_param_enum(tag, value));
}

keymaster_error_t okm_params_add_uint(okm_params* params, keymaster_tag_t tag, uint32_t value) {
    return AddParam(params, tag, {KM_UINT, KM_UINT_REP}, keymaster::keymaster_param_int(tag, value));
}

keymaster_error_t okm_params_add_ulong(okm_params* params, keymaster_tag_t tag, uint64_t value) {
    return AddParam(params, tag, {KM_ULONG, KM_ULONG_REP},
                    keymaster::keymaster_param_long(tag, value));
}

keymaster_error_t okm_params_add_date(okm_params* params, keymaster_tag_t tag, uint64_t ms) {
    return AddParam(params, tag, {KM_DATE}, keymaster::keymaster_param_date(tag, ms));
}

keymaster_error_t okm_params_add_bool(okm_params* params, keymaster_tag_t tag) {
    return AddParam(params, tag, {KM_BOOL}, keymaster::keymaster_param_bool(tag));
}

keymaster_error_t okm_params_add_bytes(okm_params* params, keymaster_tag_t tag,
                                       const uint8_t* data, size_t size) {
    // A null pointer with size 0 is allowed and gives an empty value; with a size it would be read
    // from.
    if (data == nullptr && size > 0) return KM_ERROR_UNEXPECTED_NULL_POINTER;
    return AddParam(params, tag, {KM_BYTES, KM_BIGNUM},
                    keymaster::keymaster_param_blob(tag, data, size));
}

size_t okm_params_count(const okm_params* params) {
    return params != nullptr ? params->set.size() : 0;
}

// The copy is shallow. For a KM_BYTES or KM_BIGNUM tag the blob pointer in *param still leads into
// memory the list uses, so it is good only while the list is alive and unchanged, and the caller
// must not free it.
keymaster_error_t okm_params_get(const okm_params* params, size_t index,
                                 keymaster_key_param_t* param) {
    if (params == nullptr || param == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
    if (index >= params->set.size()) return KM_ERROR_INVALID_ARGUMENT;
    *param = params->set.begin()[index];
    return KM_ERROR_OK;
}

// Repeated tags are walked by starting one past the last hit. In a list of purpose, digest,
// purpose, looking for the purpose tag from 0 gives 0, from 1 gives 2 and from 3 gives -1. A start
// beyond the end also gives -1.
long okm_params_find(const okm_params* params, keymaster_tag_t tag, size_t start) {
    if (params == nullptr) return -1;
    for (size_t i = start; i < params->set.size(); ++i) {
        if (params->set.begin()[i].tag == tag) return static_cast<long>(i);
    }
    return -1;
}

void okm_buffer_free(okm_buffer* buffer) {
    if (buffer == nullptr) return;
    if (buffer->data != nullptr) {
        // The wipe trusts the size field, so the caller must leave data and size as they were
        // handed out. The buffer is empty afterwards, which makes a second call harmless.
        gfhost::Wipe(buffer->data, buffer->size);
        free(buffer->data);
    }
    *buffer = okm_buffer{nullptr, 0};
}

void okm_list_free(okm_list* list) {
    if (list == nullptr) return;
    free(list->values);
    *list = okm_list{nullptr, 0};
}

// This query depends on no algorithm or purpose; the two constants only fill the parameters
// SupportedList shares with the other queries. The import and export format queries fill the
// purpose in the same way.
keymaster_error_t okm_get_supported_algorithms(okm_device* device, okm_list* algorithms) {
    return SupportedList(device, keymaster::GET_SUPPORTED_ALGORITHMS, KM_ALGORITHM_RSA,
                         KM_PURPOSE_ENCRYPT, algorithms);
}

keymaster_error_t okm_get_supported_block_modes(okm_device* device,
                                                keymaster_algorithm_t algorithm,
                                                keymaster_purpose_t purpose, okm_list* modes) {
    return SupportedList(device, keymaster::GET_SUPPORTED_BLOCK_MODES, algorithm, purpose, modes);
}

keymaster_error_t okm_get_supported_padding_modes(okm_device* device,
                                                  keymaster_algorithm_t algorithm,
                                                  keymaster_purpose_t purpose,
                                                  okm_list* paddings) {
    return SupportedList(device, keymaster::GET_SUPPORTED_PADDING_MODES, algorithm, purpose,
                         paddings);
}

keymaster_error_t okm_get_supported_digests(okm_device* device, keymaster_algorithm_t algorithm,
                                            keymaster_purpose_t purpose, okm_list* digests) {
    return SupportedList(device, keymaster::GET_SUPPORTED_DIGESTS, algorithm, purpose, digests);
}

keymaster_error_t okm_get_supported_import_formats(okm_device* device,
                                                   keymaster_algorithm_t algorithm,
                                                   okm_list* formats) {
    return SupportedList(device, keymaster::GET_SUPPORTED_IMPORT_FORMATS, algorithm,
                         KM_PURPOSE_ENCRYPT, formats);
}

keymaster_error_t okm_get_supported_export_formats(okm_device* device,
                                                   keymaster_algorithm_t algorithm,
                                                   okm_list* formats) {
    return SupportedList(device, keymaster::GET_SUPPORTED_EXPORT_FORMATS, algorithm,
                         KM_PURPOSE_ENCRYPT, formats);
}

keymaster_error_t okm_add_rng_entropy(okm_device* device, const uint8_t* data, size_t size) {
    return Guarded([&] {
        if (data == nullptr && size > 0) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        const Bytes bytes = Copy(data, size);
        return OnDevice(device, [&](okm::Client& c) { return c.AddEntropy(bytes); });
    });
}

keymaster_error_t okm_generate_key(okm_device* device, const okm_params* description,
                                   okm_buffer* key_blob, okm_params** hw_enforced,
                                   okm_params** sw_enforced) {
    // Outputs are emptied before any check, outside Guarded, so after a failure of whatever kind
    // they hold null or zero and can be passed to the free functions.
    ClearBuffer(key_blob);
    ClearParamsOut(hw_enforced);
    ClearParamsOut(sw_enforced);
    return Guarded([&] {
        // The blob is the one output that cannot be left out: without it the caller could never
        // use the new key, so the call is refused before the TA makes one. Either list may be
        // null.
        if (key_blob == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        keymaster::GenerateKeyResponse r;
        keymaster_error_t error = OnDevice(
            device, [&](okm::Client& c) { return c.Generate(SetOf(description), &r); });
        if (error != KM_ERROR_OK) return error;
        return HandKey(r, key_blob, hw_enforced, sw_enforced);
    });
}

keymaster_error_t okm_import_key(okm_device* device, const okm_params* description,
                                 keymaster_key_format_t format, const uint8_t* key_data,
                                 size_t key_data_size, okm_buffer* key_blob,
                                 okm_params** hw_enforced, okm_params** sw_enforced) {
    ClearBuffer(key_blob);
    ClearParamsOut(hw_enforced);
    ClearParamsOut(sw_enforced);
    return Guarded([&] {
        if (key_blob == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        if (key_data == nullptr && key_data_size > 0) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        // The key material is held in Bytes, which wipes this copy when the body ends, whether the
        // import worked or not.
        Bytes data = Copy(key_data, key_data_size);
        keymaster::ImportKeyResponse r;
        keymaster_error_t error = OnDevice(device, [&](okm::Client& c) {
            return c.Import(SetOf(description), format, data, &r);
        });
        if (error != KM_ERROR_OK) return error;
        return HandKey(r, key_blob, hw_enforced, sw_enforced);
    });
}

keymaster_error_t okm_get_key_characteristics(okm_device* device, const uint8_t* key_blob,
                                              size_t key_blob_size, const okm_params* app,
                                              okm_params** hw_enforced,
                                              okm_params** sw_enforced) {
    ClearParamsOut(hw_enforced);
    ClearParamsOut(sw_enforced);
    return Guarded([&] {
        if (key_blob == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        keymaster::GetKeyCharacteristicsResponse r;
        keymaster_error_t error = OnDevice(device, [&](okm::Client& c) {
            return c.Characteristics(Copy(key_blob, key_blob_size), SetOf(app), &r);
        });
        if (error != KM_ERROR_OK) return error;
        error = HandParams(r.enforced, hw_enforced);
        if (error == KM_ERROR_OK) error = HandParams(r.unenforced, sw_enforced);
        // Only the first list can need undoing: if the second copy fails, sw_enforced was never
        // set.
        if (error != KM_ERROR_OK && hw_enforced != nullptr) {
            okm_params_free(*hw_enforced);
            *hw_enforced = nullptr;
        }
        return error;
    });
}

keymaster_error_t okm_export_key(okm_device* device, keymaster_key_format_t format,
                                 const uint8_t* key_blob, size_t key_blob_size,
                                 const okm_params* app, okm_buffer* key_data) {
    ClearBuffer(key_data);
    return Guarded([&] {
        if (key_data == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        if (key_blob == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        Bytes out;
        keymaster_error_t error = OnDevice(device, [&](okm::Client& c) {
            return c.Export(Copy(key_blob, key_blob_size), SetOf(app), format, &out);
        });
        if (error != KM_ERROR_OK) return error;
        // The exported bytes exist twice for a moment. `out` wipes its copy on return, and the
        // caller's copy is wiped by okm_buffer_free.
        return HandBytes(out, key_data);
    });
}

keymaster_error_t okm_delete_all_keys(okm_device* device) {
    return Guarded([&] { return OnDevice(device, [](okm::Client& c) { return c.DeleteAll(); }); });
}

keymaster_error_t okm_begin(okm_device* device, keymaster_purpose_t purpose,
                            const uint8_t* key_blob, size_t key_blob_size,
                            const okm_params* params, okm_params** out_params,
                            keymaster_operation_handle_t* handle) {
    ClearParamsOut(out_params);
    if (handle != nullptr) *handle = 0;
    return Guarded([&] {
        if (handle == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        if (key_blob == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        AuthorizationSet returned;
        keymaster_error_t error;
        // Begin is given the caller's handle to fill in directly. If an exception comes after
        // that, *handle names the running operation; if it comes before, *handle is still 0 and
        // EndOperation does nothing.
        try {
            error = OnDevice(device, [&](okm::Client& c) {
                return c.Begin(purpose, Copy(key_blob, key_blob_size), SetOf(params), handle,
                               &returned);
            });
        } catch (...) {
            // The TA may have begun it before this process ran out of memory.
            EndOperation(device, *handle);
            *handle = 0;
            // Passed on so that Guarded turns it into the error code and the text.
            throw;
        }
        if (error != KM_ERROR_OK) return error;
        error = HandParams(returned, out_params);
        if (error != KM_ERROR_OK) {
            // The caller never learns of the operation: end it.
            OnDevice(device, [&](okm::Client& c) { return c.Abort(*handle); });
            *handle = 0;
        }
        return error;
    });
}

keymaster_error_t okm_update(okm_device* device, keymaster_operation_handle_t handle,
                             const okm_params* params, const uint8_t* input, size_t input_size,
                             size_t* consumed, okm_buffer* output) {
    ClearBuffer(output);
    if (consumed != nullptr) *consumed = 0;
    keymaster_error_t error = GuardedStep(device, handle, [&] {
        if (consumed == nullptr || output == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        if (input == nullptr && input_size > 0) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        // Output is the input plus what an earlier step held back.
        Collector out(input_size + 64);
        keymaster_error_t error = OnDevice(device, [&](okm::Client& c) {
            okm::OperationDriver driver(c);
            keymaster_error_t e = driver.Update(handle, okm::Span{input, input_size},
                                                SetOf(params), out.sink(), consumed);
            // A step the TA did not answer as it should may have left the
            // operation running: a failed update ends it.
            if (e != KM_ERROR_OK && !driver.failure().empty()) {
                const std::string failure = driver.failure();
                // Aborts through `c` because this runs inside OnDevice with the mutex held;
                // EndOperation would wait for a lock this same thread owns.
                c.Abort(handle);
                t_failure = failure;
            }
            return e;
        });
        // Handed over on success only. After an error the collector wipes what it gathered and the
        // caller's buffer stays empty.
        if (error == KM_ERROR_OK) out.HandTo(output);
        return error;
    });
    return error;
}

keymaster_error_t okm_finish(okm_device* device, keymaster_operation_handle_t handle,
                             const okm_params* params, const uint8_t* signature,
                             size_t signature_size, okm_buffer* output) {
    ClearBuffer(output);
    keymaster_error_t error = GuardedStep(device, handle, [&] {
        if (output == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        if (signature == nullptr && signature_size > 0) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        // No size is guessed here, so the first piece sets the room: 256 bytes of output get a
        // block of exactly 256, and one byte more would grow it to 512.
        Collector out(0);
        keymaster_error_t error = OnDevice(device, [&](okm::Client& c) {
            return c.Finish(handle, okm::Span{signature, signature_size}, SetOf(params),
                            out.sink());
        });
        if (error == KM_ERROR_OK) out.HandTo(output);
        return error;
    });
    return error;
}

keymaster_error_t okm_abort(okm_device* device, keymaster_operation_handle_t handle) {
    return Guarded(
        [&] { return OnDevice(device, [&](okm::Client& c) { return c.Abort(handle); }); });
}

// Works on the two lists alone, with no device and no command to the TA. Either list may be null
// and then counts as empty.
keymaster_error_t okm_plan_auth(const okm_params* hw_enforced, const okm_params* sw_enforced,
                                okm_auth_plan* plan) {
    return Guarded([&] {
        if (plan == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        // PlanAuth reads one array, so the lists are joined to let it see the hardware and the
        // software entries together.
        AuthorizationSet both(SetOf(hw_enforced));
        both.push_back(SetOf(sw_enforced));
        const okm::AuthPlan p = okm::PlanAuth(both.begin(), both.size());
        *plan = okm_auth_plan{p.required ? 1 : 0, p.user_secure_id, p.authenticator_type,
                              p.at_begin ? 1 : 0};
        return KM_ERROR_OK;
    });
}

// The whole operation runs inside one OnDevice call, so no other thread's command on this device
// comes between its steps, and the others wait until it is done. The caller never holds a handle
// and has nothing to abort.
keymaster_error_t okm_run(okm_device* device, keymaster_purpose_t purpose,
                          const uint8_t* key_blob, size_t key_blob_size,
                          const okm_params* params, const okm_auth_plan* auth,
                          const uint8_t* input, size_t input_size, const uint8_t* signature,
                          size_t signature_size, okm_params** out_params, okm_buffer* output) {
    ClearBuffer(output);
    ClearParamsOut(out_params);
    return Guarded([&] {
        if (output == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        if (key_blob == nullptr || (input == nullptr && input_size > 0) ||
            (signature == nullptr && signature_size > 0)) {
            return KM_ERROR_UNEXPECTED_NULL_POINTER;
        }
        okm::OperationSpec spec;
        spec.purpose = purpose;
        // The key blob, the input and the signature are borrowed as spans and not copied here, so
        // the caller must leave that memory alone until the call returns.
        spec.blob = okm::Span{key_blob, key_blob_size};
        if (!spec.begin_params.Reinitialize(SetOf(params))) {
            return Fail(KM_ERROR_MEMORY_ALLOCATION_FAILED, "out of memory");
        }
        spec.signature = okm::Span{signature, signature_size};
        // A null plan, or one that says no authentication is needed, leaves spec.auth at its
        // defaults. Otherwise the fields are carried over as okm_plan_auth filled them in.
        if (auth != nullptr && auth->required) {
            spec.auth.required = true;
            spec.auth.user_secure_id = auth->user_secure_id;
            spec.auth.authenticator_type = auth->authenticator_type;
            spec.auth.at_begin = auth->at_begin != 0;
        }
        AuthorizationSet returned;
        // Output: a signature, or the input's size give or take a block.
        Collector out(purpose == KM_PURPOSE_ENCRYPT || purpose == KM_PURPOSE_DECRYPT
                          ? input_size + 64
                          : 0);
        std::string failure;
        keymaster_error_t error = OnDevice(device, [&](okm::Client& c) {
            okm::OperationDriver driver(c);
            keymaster_error_t e = driver.Run(spec, okm::Span{input, input_size}, out.sink(),
                                             out_params != nullptr ? &returned : nullptr);
            // Copied out because the driver ends with this lambda, while the text is needed after
            // OnDevice has returned.
            failure = driver.failure();
            return e;
        });
        if (error != KM_ERROR_OK) {
            // Done after OnDevice, which may have stored the client's or the host's reason: when
            // the driver has a text of its own, that one is shown.
            if (!failure.empty()) t_failure = failure;
            return error;
        }
        // The list goes first because copying it can fail, and handing over the output cannot. A
        // failure here therefore leaves `output` empty, and the collector wipes the result.
        error = HandParams(returned, out_params);
        if (error == KM_ERROR_OK) out.HandTo(output);
        return error;
    });
}

keymaster_error_t okm_mint_auth_token(okm_device* device, uint64_t challenge,
                                      uint64_t user_secure_id, uint32_t authenticator_type,
                                      okm_buffer* token) {
    ClearBuffer(token);
    return Guarded([&] {
        if (token == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        if (device == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        // Answered here without a command: only a device served by a daemon can mint a token, and
        // the text tells the user how to get one.
        if (!device->served) {
            return Fail(KM_ERROR_UNKNOWN_ERROR,
                        "no simulated Gatekeeper: the TA runs in this process; auth tokens come "
                        "from a daemon started with `kmctl serve --simulate-gatekeeper`");
        }
        Bytes bytes;
        keymaster_error_t error = OnDevice(device, [&](okm::Client& c) {
            // The client reports just success or failure, so an error code is made up for it. The
            // reason reaches the caller through the failure text OnDevice picks up.
            return c.MintAuthToken(challenge, user_secure_id, authenticator_type, &bytes)
                       ? KM_ERROR_OK
                       : KM_ERROR_UNKNOWN_ERROR;
        });
        if (error != KM_ERROR_OK) return error;
        return HandBytes(bytes, token);
    });
}

// Returns 1 with `label` filled in when the reference names a key, 0 when it is a file path, and
// -1 for a null argument, a label that is not valid or a failure in here. The thread's failure
// text is not touched, and `label` is written only when the result is 1.
int okm_key_reference(const char* ref, char label[OKM_LABEL_MAX + 1]) {
    try {
        if (ref == nullptr || label == nullptr) return -1;
        std::string name;
        if (!okm::IsLabelReference(ref, &name)) return 0;
        if (!okm::ValidLabel(name)) return -1;
        // Checking the label first is what bounds this copy, since ValidLabel limits the length.
        // The extra byte is the closing NUL.
        memcpy(label, name.c_str(), name.size() + 1);
        return 1;
    } catch (...) {
        return -1;
    }
}

// The pointer leads into the device and holds until okm_set_key_dir changes the directory or the
// device is closed. A null device gives an empty string, never null.
const char* okm_key_dir(okm_device* device) {
    return device != nullptr ? device->key_dir.c_str() : "";
}

// Null or an empty string goes back to the usual choice, $ORVIK_KEY_DIR or else the state
// directory: a device opened on /s without that variable gets /s/keys. No lock is taken, so call
// this before other threads use the device.
keymaster_error_t okm_set_key_dir(okm_device* device, const char* dir) {
    return Guarded([&] {
        if (device == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        device->key_dir = okm::KeyDirFor(device->state_dir, dir != nullptr ? dir : "");
        return KM_ERROR_OK;
    });
}

keymaster_error_t okm_keys_list(okm_device* device, okm_key** keys, size_t* count) {
    if (keys != nullptr) *keys = nullptr;
    if (count != nullptr) *count = 0;
    return Guarded([&] {
        if (keys == nullptr || count == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        if (device == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        std::vector<okm::KeyInfo> infos;
        std::vector<std::string> problems;
        std::string why;
        // `why` is passed to StoreError by reference and List has finished before StoreError runs,
        // so the text it reads is the one List wrote. Records listed in `problems` are left out of
        // the array and do not make the call fail.
        keymaster_error_t error = StoreError(StoreOf(device).List(&infos, &problems, &why), why);
        // A store without keys is a success with a null array and a count of 0.
        if (error != KM_ERROR_OK || infos.empty()) return error;
        auto* out = static_cast<okm_key*>(calloc(infos.size(), sizeof(okm_key)));
        if (out == nullptr) return Fail(KM_ERROR_MEMORY_ALLOCATION_FAILED, "out of memory");
        for (size_t i = 0; i < infos.size(); ++i) {
            error = HandKeyInfo(infos[i], &out[i]);
            if (error != KM_ERROR_OK) {
                // Exactly the first i entries are complete and need clearing; HandKeyInfo has
                // already released what it made for entry i.
                okm_keys_free(out, i);
                return error;
            }
        }
        *keys = out;
        *count = infos.size();
        return KM_ERROR_OK;
    });
}

// `count` must be the one okm_keys_list gave with this array, since each entry up to it is cleared
// and its key blob wiped before the array itself is freed.
void okm_keys_free(okm_key* keys, size_t count) {
    if (keys == nullptr) return;
    for (size_t i = 0; i < count; ++i) okm_key_clear(&keys[i]);
    free(keys);
}

keymaster_error_t okm_key_get(okm_device* device, const char* label, okm_key* key) {
    if (key != nullptr) *key = okm_key{};
    return Guarded([&] {
        if (key == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
        if (device == nullptr || label == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        okm::KeyInfo info;
        std::string why;
        keymaster_error_t error = StoreError(StoreOf(device).Load(label, &info, &why), why);
        return error == KM_ERROR_OK ? HandKeyInfo(info, key) : error;
    });
}

// Frees what the key owns but not the struct, which may be the caller's own or an element of an
// array. Resetting it to empty makes a second call harmless, and a key that okm_key_get failed to
// fill can be passed too.
void okm_key_clear(okm_key* key) {
    if (key == nullptr) return;
    okm_buffer_free(&key->key_blob);
    okm_buffer_free(&key->public_key);
    okm_params_free(key->hw_enforced);
    okm_params_free(key->sw_enforced);
    *key = okm_key{};
}

keymaster_error_t okm_key_save(okm_device* device, const char* label, const uint8_t* key_blob,
                               size_t key_blob_size, const okm_params* app, int replace) {
    return Guarded([&] {
        if (device == nullptr || label == nullptr || key_blob == nullptr || key_blob_size == 0) {
            return KM_ERROR_UNEXPECTED_NULL_POINTER;
        }
        std::string why;
        // Checked before the TA is asked, so a bad name costs no command and gets a message that
        // quotes it.
        if (!okm::ValidLabel(label, &why)) {
            return Fail(KM_ERROR_INVALID_ARGUMENT, std::string("'") + label + "' is not a key label: " + why);
        }
        okm::KeyInfo info;
        // The record is built from the TA's own description of the blob, not from anything the
        // caller claims, so a blob the TA refuses is never saved. A key bound to an application id
        // or data needs the same values in `app`.
        keymaster_error_t error = OnDevice(device, [&](okm::Client& c) {
            return okm::DescribeKey(&c, label, Copy(key_blob, key_blob_size), SetOf(app), &info,
                                      &why);
        });
        if (error != KM_ERROR_OK) {
            // DescribeKey's text is more exact than what OnDevice may have stored, so it takes its
            // place when there is one.
            if (!why.empty()) t_failure = why;
            return error;
        }
        // Runs after the device mutex is released, so other threads' commands do not wait for the
        // disk. Without `replace`, a label already in use ends in KM_ERROR_INVALID_ARGUMENT and
        // the existing record stays.
        return StoreError(StoreOf(device).Save(info, replace != 0, &why), why);
    });
}

// Works on the key directory alone: no command is sent and the device mutex is not taken. A label
// with no record is an error, KM_ERROR_INVALID_ARGUMENT, and not a silent success.
keymaster_error_t okm_key_remove(okm_device* device, const char* label) {
    return Guarded([&] {
        if (device == nullptr || label == nullptr) return KM_ERROR_UNEXPECTED_NULL_POINTER;
        std::string why;
        return StoreError(StoreOf(device).Remove(label, &why), why);
    });
}

}  // extern "C"
