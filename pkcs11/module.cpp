// The Cryptoki entry points: argument checks, the module's life cycle, and
// the calls into the token.
//
// Contract with the program that loads the module:
//  - Nothing here aborts, exits, or writes to the program's streams; no C++
//    exception leaves an entry point (out of memory is CKR_HOST_MEMORY).
//  - Bad pointers and lengths give CKR_ARGUMENTS_BAD, every call before
//    C_Initialize CKR_CRYPTOKI_NOT_INITIALIZED.
//  - Threads: the module locks with the operating system's primitives
//    (CKF_OS_LOCKING_OK); callers' own mutex functions are not needed.
//  - fork(): the child inherits a module it must not use (its device and
//    locks are the parent's). Until it calls C_Initialize, every call in it
//    is CKR_CRYPTOKI_NOT_INITIALIZED; C_Initialize there starts afresh,
//    leaving the parent's state untouched.
//  - Output buffers follow the two-call convention: a null buffer asks the
//    size, a short one gets CKR_BUFFER_TOO_SMALL and the size, and the
//    operation stays so that the call can be repeated.
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "cryptoki.h"
#include "keygen.h"
#include "mechanisms.h"
#include "objects.h"
#include "operations.h"
#include "token.h"

using namespace orvik_pkcs11;

namespace {

// Holds the process's one Token and carries Cryptoki calls to it. Session calls go through
// WithSession, which gets the token from Active, looks up the session, locks it and runs the body
// with exceptions turned into return codes. Init puts an Operation in the session's slot for its
// kind; the update, single-part and final helpers drive it there and empty the slot when it ends.
// C_Initialize and C_Finalize set and remove the token under g_mutex. Programs reach the entry
// points through the function table at the end.
std::mutex g_mutex;
// Null before C_Initialize and after C_Finalize. Calls work on their own copy of the pointer, so a
// token removed here lives on until the last running call lets go of it.
std::shared_ptr<Token> g_token;
// The process that created g_token. A different getpid() means the token was inherited through
// fork() and must not be used. It is written together with g_token, under g_mutex.
pid_t g_pid = 0;

// fork() copies g_mutex as it is: taken around the fork, it is free in the
// child.
void RegisterForkHandlers() {
    // Handlers registered with pthread_atfork add up, so a second registration would make the
    // forking thread lock g_mutex twice. The flag keeps it to one, however often the module is
    // initialized.
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork([] { g_mutex.lock(); }, [] { g_mutex.unlock(); },
                       [] { g_mutex.unlock(); });
    });
}

// Gives the token if this process initialized the module, otherwise null. The lock is released on
// return, so the caller does its work without blocking others on g_mutex, and the returned
// reference keeps the token alive even if C_Finalize runs meanwhile.
std::shared_ptr<Token> Active() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_token == nullptr || g_pid != getpid()) return nullptr;
    return g_token;
}

// Runs the body and turns an exception into a return code, because none may cross into the calling
// program. bad_alloc has its own handler ahead of the general one so that lack of memory can be
// told from other failures.
template <typename Body>
CK_RV Guard(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Runs `body(token, session)` with the session's lock held.
template <typename Body>
CK_RV WithSession(CK_SESSION_HANDLE handle, Body body) noexcept {
    return Guard([&]() -> CK_RV {
        std::shared_ptr<Token> token = Active();
        // The order of the checks fixes which error the caller sees: a missing token is reported
        // before a bad session handle.
        if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
        std::shared_ptr<Session> session = token->FindSession(handle);
        if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
        // Calls on one session run one at a time, while different sessions can run in parallel.
        // The mutex is not recursive, so a body must not call WithSession for the same session.
        // The lock is declared after the session pointer and is thus released first, before the
        // mutex could be destroyed with a session closed in the meantime.
        std::lock_guard<std::mutex> lock(session->mutex);
        return body(*token, *session);
    });
}

// A fixed-size text field: space-padded, never NUL-terminated.
void Pad(CK_UTF8CHAR* field, size_t size, const std::string& text) {
    // The field is filled with spaces first, then as much of the text as fits is laid over it.
    // "Orvik" in a 32-byte field becomes five letters and 27 spaces; a text longer than the field
    // is cut.
    memset(field, ' ', size);
    std::copy_n(text.begin(), std::min(size, text.size()), field);
}

// Hands out a finished result under the two-call convention. *len comes in as the buffer's size
// and goes out as the result's size, also when the buffer is too short. With 64 bytes of data and
// a buffer of 40, nothing is copied, *len becomes 64 and the caller gets CKR_BUFFER_TOO_SMALL.
CK_RV Output(const Bytes& data, CK_BYTE_PTR out, CK_ULONG_PTR len) {
    if (out == nullptr) {
        *len = data.size();
        return CKR_OK;
    }
    if (*len < data.size()) {
        *len = data.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!data.empty()) memcpy(out, data.data(), data.size());
    *len = data.size();
    return CKR_OK;
}

// Checks the shape of a template so that later code can read a value of non-zero length without
// testing its pointer. A null array is accepted only with a count of 0.
bool TemplateValid(const CK_ATTRIBUTE* t, CK_ULONG count) {
    if (count > 0 && t == nullptr) return false;
    // Bounds the walk over the caller's array: 4096 attributes, and below 1 MiB (1048576 bytes)
    // for a single value.
    if (count > 4096) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (t[i].ulValueLen > 0 && t[i].pValue == nullptr) return false;
        if (t[i].ulValueLen > (1u << 20)) return false;
    }
    return true;
}

// A null pointer is fine for empty input, as callers may pass null with length 0.
bool InputValid(const void* data, CK_ULONG len) { return data != nullptr || len == 0; }

// Finds the session's place for an operation of this kind. The four kinds have separate slots, so
// a session can sign and encrypt at the same time but cannot run two signatures at once. Callers
// must hold the session's lock, and an empty slot means that no operation is active.
std::unique_ptr<Operation>* Slot(Session& s, OpKind kind) {
    switch (kind) {
    case OpKind::kSign:
        return &s.sign;
    case OpKind::kVerify:
        return &s.verify;
    case OpKind::kEncrypt:
        return &s.encrypt;
    default:
        return &s.decrypt;
    }
}

// Shared by the four C_*Init calls for signing, verifying, encrypting and decrypting. It checks
// that the slot is free and the key exists, then leaves the mechanism and the making of the
// operation to NewOperation, which receives the slot to fill.
CK_RV Init(CK_SESSION_HANDLE h, OpKind kind, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return WithSession(h, [&](Token& token, Session& s) -> CK_RV {
        std::unique_ptr<Operation>* slot = Slot(s, kind);
        if (m == nullptr) {
            // A null mechanism ends the operation (PKCS#11 3.0; harmless here).
            if (*slot == nullptr) return CKR_ARGUMENTS_BAD;
            // Dropping the Operation is all it takes to cancel; the slot is then free for another
            // Init.
            slot->reset();
            return CKR_OK;
        }
        // An unfinished operation is not replaced silently. The caller has to end or cancel it
        // first.
        if (*slot != nullptr) return CKR_OPERATION_ACTIVE;
        std::shared_ptr<Object> object = token.FindObject(key);
        if (object == nullptr) return CKR_KEY_HANDLE_INVALID;
        return NewOperation(&token, kind, m, object, slot);
    });
}

// The end of a single-part or final call that produces output: runs the
// operation once (`run`), then hands the result out under the two-call
// convention, keeping it while the caller's buffer is too small.
template <typename Run>
CK_RV Finish(std::unique_ptr<Operation>* slot, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
             size_t input, Run run) {
    Operation* op = slot->get();
    // Once finished, the operation is not run again: a repeated call goes straight to handing out
    // the stored result.
    if (!op->finished) {
        // A size query on an operation that has not run yet is answered from MaxOutput, without
        // consuming the input, so the caller can repeat the call with a buffer.
        if (out == nullptr) {
            *out_len = op->MaxOutput(input, true);
            return CKR_OK;
        }
        Bytes result;
        CK_RV rv = run(op, &result);
        if (rv != CKR_OK) {
            // A failed run ends the operation, and the caller must start again with an Init call.
            slot->reset();
            return rv;
        }
        // The result is stored before the buffer's size is looked at. If the buffer is too short,
        // the finished output waits here for the repeated call instead of being computed twice.
        op->result.swap(result);
        op->finished = true;
    }
    CK_RV rv = Output(op->result, out, out_len);
    // Only a real delivery ends the operation. A size query also returns CKR_OK, hence the test of
    // `out`. The stored copy may be decrypted plaintext, so it is wiped before it is freed.
    if (rv == CKR_OK && out != nullptr) {
        OPENSSL_cleanse(op->result.data(), op->result.size());
        slot->reset();
    }
    return rv;
}

// The body of C_Sign, C_Encrypt and C_Decrypt: the whole input in one call, with the output going
// through Finish.
CK_RV SingleOut(CK_SESSION_HANDLE h, OpKind kind, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len) {
    if (!InputValid(data, len) || out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token&, Session& s) -> CK_RV {
        std::unique_ptr<Operation>* slot = Slot(s, kind);
        if (*slot == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        // Once data has been fed in by an update call, the single-part call is refused and the
        // operation stays active, to be completed by its Final call.
        if ((*slot)->multi_part) return CKR_OPERATION_ACTIVE;
        return Finish(slot, out, out_len, len, [&](Operation* op, Bytes* result) {
            return op->OneShot(data, len, nullptr, result);
        });
    });
}

// The update step for signing and verifying, which give no output until the end, hence the null
// output pointer passed to Update.
CK_RV UpdateIn(CK_SESSION_HANDLE h, OpKind kind, CK_BYTE_PTR data, CK_ULONG len) {
    if (!InputValid(data, len)) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token&, Session& s) -> CK_RV {
        std::unique_ptr<Operation>* slot = Slot(s, kind);
        if (*slot == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        (*slot)->multi_part = true;
        CK_RV rv = (*slot)->Update(data, len, nullptr);
        // After a failed update the operation is dropped, so a later Final cannot go on from a
        // half-processed message.
        if (rv != CKR_OK) slot->reset();
        return rv;
    });
}

// The update step for encryption and decryption, which may produce output on each call. Since
// input can be consumed before the buffer proves too short, output not yet delivered is kept in
// op->result and has to leave before new input is taken.
CK_RV UpdateOut(CK_SESSION_HANDLE h, OpKind kind, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len) {
    if (!InputValid(data, len) || out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token&, Session& s) -> CK_RV {
        std::unique_ptr<Operation>* slot = Slot(s, kind);
        Operation* op = slot->get();
        if (op == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        op->multi_part = true;
        // Output a short buffer could not take is handed out by the call
        // that repeats this one (with the same input).
        if (!op->result.empty()) {
            // The input of this call is not processed, because the earlier call has already
            // consumed it. Say an update produced 32 bytes for a 16-byte buffer: it returned
            // CKR_BUFFER_TOO_SMALL with the length set to 32, and the repeat with a 32-byte buffer
            // collects those bytes here.
            CK_RV rv = Output(op->result, out, out_len);
            // A size query leaves the kept output in place for the call that brings a buffer.
            if (rv == CKR_OK && out != nullptr) op->result.clear();
            return rv;
        }
        // Answers the size query before Update is called, so the input is not consumed.
        if (out == nullptr) {
            *out_len = op->MaxOutput(len, false);
            return CKR_OK;
        }
        Bytes produced;
        CK_RV rv = op->Update(data, len, &produced);
        if (rv != CKR_OK) {
            slot->reset();
            return rv;
        }
        rv = Output(produced, out, out_len);
        // The input has gone into the operation and cannot be fed in again, so its output is kept
        // for the repeat.
        if (rv == CKR_BUFFER_TOO_SMALL) op->result.swap(produced);
        return rv;
    });
}

// The body of the Final calls that produce output. It goes through Finish with no input, so a
// buffer that is too short can be followed by a second try.
CK_RV FinalOut(CK_SESSION_HANDLE h, OpKind kind, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token&, Session& s) -> CK_RV {
        std::unique_ptr<Operation>* slot = Slot(s, kind);
        if (*slot == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        // Output left over from an update whose buffer was too short must be collected first,
        // since Finish would replace op->result and lose those bytes. In a finished operation a
        // non-empty result is the final output itself, which Finish may hand out.
        if (!(*slot)->finished && !(*slot)->result.empty()) return CKR_OPERATION_ACTIVE;
        return Finish(slot, out, out_len, 0,
                      [&](Operation* op, Bytes* result) { return op->Final(nullptr, result); });
    });
}

// Ends a verification, either in one call with the data (`single`) or after updates. The signature
// is input here, so there is no size query and no repeat.
CK_RV VerifyEnd(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, bool single,
                CK_BYTE_PTR sig, CK_ULONG sig_len) {
    if (!InputValid(data, len) || !InputValid(sig, sig_len)) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token&, Session& s) -> CK_RV {
        // Taking the operation out of the slot ends it whatever the outcome, including a wrong
        // signature or an exception, because the local pointer destroys it on return.
        std::unique_ptr<Operation> op = std::move(s.verify);
        if (op == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        if (single && op->multi_part) {
            // A single-part call in the middle of a multi-part verification is an error of order.
            // The operation goes back into its slot so that C_VerifyFinal can still complete it.
            s.verify = std::move(op);
            return CKR_OPERATION_ACTIVE;
        }
        Bytes signature(sig, sig + sig_len);
        Bytes ignored;
        return single ? op->OneShot(data, len, &signature, &ignored)
                      : op->Final(&signature, &ignored);
    });
}

}  // namespace

extern "C" {

// Declared ahead because the function table names it, while its definition has to follow that
// table.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// Creates the token for this process. Null arguments are accepted and leave out the checks on
// locking; a second call in the same process is refused.
CK_RV C_Initialize(CK_VOID_PTR init_args) {
    return Guard([&]() -> CK_RV {
        if (init_args != nullptr) {
            const CK_C_INITIALIZE_ARGS* a = static_cast<const CK_C_INITIALIZE_ARGS*>(init_args);
            if (a->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
            // The four mutex functions come as a set: all given or none, so counting them shows a
            // partial set.
            const int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) +
                              (a->LockMutex != nullptr) + (a->UnlockMutex != nullptr);
            if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
            // The module locks with the system's primitives only.
            if (given == 4 && (a->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
            // CKF_LIBRARY_CANT_CREATE_OS_THREADS (GnuTLS sets it) holds: the
            // module makes no threads; the TA runs on the caller's.
        }
        // Done before a token exists and before g_mutex is taken, so that later forks find the
        // handlers in place.
        RegisterForkHandlers();
        // Read outside the lock. If the module turns out to be initialized already, these settings
        // are simply thrown away.
        TokenSettings settings = SettingsFromEnvironment();
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_token != nullptr) {
            if (g_pid == getpid()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
            // The parent's module, inherited by fork(): left as it is, never
            // used nor destroyed here (its locks may be held by threads that
            // did not come along).
            new std::shared_ptr<Token>(std::move(g_token));
        }
        // The token is built in full before it is assigned. If that throws, g_token is still null,
        // the module stays uninitialized and Guard returns the error.
        g_token = std::make_shared<Token>(std::move(settings));
        g_pid = getpid();
        return CKR_OK;
    });
}

// Takes the token away first and cleans up afterwards. Calls that start later get
// CKR_CRYPTOKI_NOT_INITIALIZED, while those already running keep their own reference. In a forked
// child the parent's token is not touched.
CK_RV C_Finalize(CK_VOID_PTR reserved) {
    return Guard([&]() -> CK_RV {
        if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
        std::shared_ptr<Token> token;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_token == nullptr || g_pid != getpid()) return CKR_CRYPTOKI_NOT_INITIALIZED;
            // The swap empties g_token under the lock, and the sessions are closed only after it
            // is released, so that other threads are not held up in Active meanwhile.
            token.swap(g_token);
        }
        token->CloseAllSessions();
        return CKR_OK;
    });
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
    if (Active() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    // Cleared first, so that fields not set below, such as the flags, read as zero.
    memset(info, 0, sizeof(*info));
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    Pad(info->manufacturerID, sizeof(info->manufacturerID), "Orvik");
    Pad(info->libraryDescription, sizeof(info->libraryDescription), "Orvik Keymaster TA keys");
    info->libraryVersion.major = ORVIK_VERSION_MAJOR;
    info->libraryVersion.minor = ORVIK_VERSION_MINOR;
    return CKR_OK;
}

// There is a single slot and C_GetSlotInfo reports its token as present, so token_present makes no
// difference to the list.
CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (Active() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    if (list == nullptr) {
        *count = 1;
        return CKR_OK;
    }
    // With one slot, only a count of 0 is too small.
    if (*count < 1) {
        *count = 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    list[0] = kSlotId;
    *count = 1;
    return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    if (Active() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot != kSlotId) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    memset(info, 0, sizeof(*info));
    Pad(info->slotDescription, sizeof(info->slotDescription), "Orvik Keymaster TA");
    Pad(info->manufacturerID, sizeof(info->manufacturerID), "Orvik");
    // CKF_REMOVABLE_DEVICE is left out, as the token is not presented as something that comes and
    // goes.
    info->flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT;
    return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return Guard([&]() -> CK_RV {
        std::shared_ptr<Token> token = Active();
        if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (slot != kSlotId) return CKR_SLOT_ID_INVALID;
        if (info == nullptr) return CKR_ARGUMENTS_BAD;
        // The clearing also covers the time field, which is not set because CKF_TOKEN_INITIALIZED
        // and CKF_RNG are the only flags and no clock is claimed.
        memset(info, 0, sizeof(*info));
        Pad(info->label, sizeof(info->label), token->settings().label);
        Pad(info->manufacturerID, sizeof(info->manufacturerID), "Orvik");
        Pad(info->model, sizeof(info->model), "Keymaster TA");
        Pad(info->serialNumber, sizeof(info->serialNumber), token->settings().serial);
        info->flags = CKF_RNG | CKF_TOKEN_INITIALIZED;
        info->ulMaxSessionCount = 1024;
        info->ulSessionCount = token->SessionCount();
        info->ulMaxRwSessionCount = 1024;
        info->ulRwSessionCount = token->RwSessionCount();
        // Both PIN lengths are 0, and CKF_LOGIN_REQUIRED is not among the flags above.
        info->ulMaxPinLen = 0;
        info->ulMinPinLen = 0;
        // The token gives no memory figures; this value is how Cryptoki marks them as unknown.
        info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->firmwareVersion.major = ORVIK_VERSION_MAJOR;
        info->firmwareVersion.minor = ORVIK_VERSION_MINOR;
        return CKR_OK;
    });
}

// Lists the types in table order under the two-call convention. Here *count is a number of
// mechanisms, not of bytes.
CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    if (Active() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot != kSlotId) return CKR_SLOT_ID_INVALID;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    size_t n = 0;
    const MechanismInfo* all = Mechanisms(&n);
    if (list == nullptr) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < n; ++i) list[i] = all[i].type;
    *count = n;
    return CKR_OK;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    if (Active() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot != kSlotId) return CKR_SLOT_ID_INVALID;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const MechanismInfo* m = FindMechanism(type);
    if (m == nullptr) return CKR_MECHANISM_INVALID;
    // The sizes go out in the table's units, bits or bytes depending on the mechanism.
    info->ulMinKeySize = m->min_key;
    info->ulMaxKeySize = m->max_key;
    info->flags = m->flags;
    return CKR_OK;
}

// Setting up the token or its PINs is not offered through Cryptoki. The module's state is still
// checked first, so an uninitialized module gives its usual error; the next two functions do the
// same.
CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return Active() == nullptr ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return Active() == nullptr ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return Active() == nullptr ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_FUNCTION_NOT_SUPPORTED;
}

// The notification callback and its argument are accepted but unused. No session exists yet, so
// this goes through Guard rather than WithSession.
CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR session) {
    return Guard([&]() -> CK_RV {
        std::shared_ptr<Token> token = Active();
        if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (slot != kSlotId) return CKR_SLOT_ID_INVALID;
        if (session == nullptr) return CKR_ARGUMENTS_BAD;
        // Cryptoki requires this flag on every open; without it the caller would be asking for the
        // parallel sessions of old versions.
        if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        return token->OpenSession(flags, session);
    });
}

// Works on the token without taking the session's lock. A call still running in that session holds
// its own reference, so the Session object is not freed under it.
CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
    return Guard([&]() -> CK_RV {
        std::shared_ptr<Token> token = Active();
        if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
        return token->CloseSession(session);
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
    return Guard([&]() -> CK_RV {
        std::shared_ptr<Token> token = Active();
        if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (slot != kSlotId) return CKR_SLOT_ID_INVALID;
        token->CloseAllSessions();
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token& token, Session& s) -> CK_RV {
        // The state combines two facts: whether this session may write, and whether the user is
        // logged in. The login belongs to the token, so it shows in all its sessions. A read-only
        // session after login gives CKS_RO_USER_FUNCTIONS.
        const bool rw = (s.flags & CKF_RW_SESSION) != 0;
        const bool user = token.logged_in();
        info->slotID = kSlotId;
        info->flags = s.flags;
        info->ulDeviceError = 0;
        info->state = rw ? (user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION)
                         : (user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
        return CKR_OK;
    });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                          CK_OBJECT_HANDLE) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Only the user type is passed on to the token; the PIN argument is checked for its shape alone,
// which fits the PIN lengths of 0 in C_GetTokenInfo.
CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
    if (!InputValid(pin, pin_len)) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token& token, Session&) { return token.Login(user); });
}

CK_RV C_Logout(CK_SESSION_HANDLE h) {
    return WithSession(h, [&](Token& token, Session&) { return token.Logout(); });
}

CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                   CK_OBJECT_HANDLE_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
    return WithSession(h, [&](Token& token, Session& s) -> CK_RV {
        std::shared_ptr<Object> o = token.FindObject(object);
        if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        // A read-only session may destroy session objects but not token objects, which outlive it.
        // The unknown handle is ruled out first because this line reads the object.
        if (o->token && (s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
        return token.DestroyObject(h, object);
    });
}

// No size is worked out; a valid handle gets Cryptoki's mark for an unknown size.
CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token& token, Session&) -> CK_RV {
        if (token.FindObject(object) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        *size = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                          CK_ULONG count) {
    // TemplateValid would be wrong here: a null pValue with any length is a legal size query in
    // this call.
    if (count > 0 && templ == nullptr) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token& token, Session&) -> CK_RV {
        std::shared_ptr<Object> o = token.FindObject(object);
        if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        // A failing attribute does not stop the loop, so the others are still filled in. Only one
        // code can be returned, and the last failure wins: an unreadable attribute followed by a
        // short buffer gives CKR_BUFFER_TOO_SMALL.
        CK_RV result = CKR_OK;
        for (CK_ULONG i = 0; i < count; ++i) {
            Bytes value;
            CK_RV rv = AttributeValue(*o, templ[i].type, &value);
            if (rv != CKR_OK) {
                // Marks this entry as the one that failed, which the caller needs since the return
                // code does not say which it was.
                templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = rv;
            } else if (templ[i].pValue == nullptr) {
                // A null buffer asks for the size and does not count as a failure.
                templ[i].ulValueLen = value.size();
            } else if (templ[i].ulValueLen < value.size()) {
                templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_BUFFER_TOO_SMALL;
            } else {
                if (!value.empty()) memcpy(templ[i].pValue, value.data(), value.size());
                templ[i].ulValueLen = value.size();
            }
        }
        return result;
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR,
                          CK_ULONG) {
    return WithSession(h, [&](Token& token, Session&) -> CK_RV {
        if (token.FindObject(object) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        // The objects' attributes are fixed. A known object gets this answer whatever the template
        // holds, an unknown handle its own error.
        return CKR_ACTION_PROHIBITED;
    });
}

// Runs the whole search now and stores the matching handles in the session, so C_FindObjects only
// pages through that list. A count of 0 means a search without conditions.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    if (!TemplateValid(templ, count)) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token& token, Session& s) -> CK_RV {
        if (s.find != nullptr) return CKR_OPERATION_ACTIVE;
        auto find = std::make_unique<FindState>();
        CK_RV rv = token.Find(templ, count, &find->found);
        // The search becomes active only if it succeeded; after an error the session can start
        // another at once.
        if (rv == CKR_OK) s.find = std::move(find);
        return rv;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                    CK_ULONG_PTR count) {
    if (count == nullptr || (objects == nullptr && max > 0)) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token&, Session& s) -> CK_RV {
        if (s.find == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        // f.next remembers the position between calls. With five handles found and max 2,
        // successive calls give 2, 2, 1 and then 0, and the 0 tells the caller that the list is
        // used up.
        FindState& f = *s.find;
        CK_ULONG n = 0;
        while (n < max && f.next < f.found.size()) objects[n++] = f.found[f.next++];
        *count = n;
        return CKR_OK;
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
    return WithSession(h, [&](Token&, Session& s) -> CK_RV {
        if (s.find == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        // Needed even after the last handle was read, because C_FindObjectsInit refuses to start
        // while a search state is there.
        s.find.reset();
        return CKR_OK;
    });
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Init(h, OpKind::kEncrypt, m, key);
}
CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len) {
    return SingleOut(h, OpKind::kEncrypt, data, len, out, out_len);
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_len) {
    return UpdateOut(h, OpKind::kEncrypt, data, len, out, out_len);
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return FinalOut(h, OpKind::kEncrypt, out, out_len);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Init(h, OpKind::kDecrypt, m, key);
}
CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len) {
    return SingleOut(h, OpKind::kDecrypt, data, len, out, out_len);
}
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_len) {
    return UpdateOut(h, OpKind::kDecrypt, data, len, out, out_len);
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return FinalOut(h, OpKind::kDecrypt, out, out_len);
}

// Hashing is not offered, so no digest operation can ever start. That is why the calls after it
// answer CKR_OPERATION_NOT_INITIALIZED.
CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) {
    return WithSession(h, [](Token&, Session&) { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE) {
    return WithSession(h, [](Token&, Session&) { return CKR_OPERATION_NOT_INITIALIZED; });
}
CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_OPERATION_NOT_INITIALIZED; });
}

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Init(h, OpKind::kSign, m, key);
}
CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
             CK_ULONG_PTR sig_len) {
    return SingleOut(h, OpKind::kSign, data, len, sig, sig_len);
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    return UpdateIn(h, OpKind::kSign, data, len);
}
CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
    return FinalOut(h, OpKind::kSign, sig, sig_len);
}
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_OPERATION_NOT_INITIALIZED; });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Init(h, OpKind::kVerify, m, key);
}
CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
               CK_ULONG sig_len) {
    return VerifyEnd(h, data, len, true, sig, sig_len);
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    return UpdateIn(h, OpKind::kVerify, data, len);
}
// The data has already arrived through C_VerifyUpdate, so only the signature is passed on;
// `single` false selects Final.
CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sig_len) {
    return VerifyEnd(h, nullptr, 0, false, sig, sig_len);
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_OPERATION_NOT_INITIALIZED; });
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                            CK_ULONG_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                            CK_ULONG_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                          CK_ULONG_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                            CK_ULONG_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR templ,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    // These checks are what lets GenerateKey read the mechanism and the attribute values without
    // testing pointers.
    if (m == nullptr || key == nullptr || !TemplateValid(templ, count) ||
        (m->ulParameterLen > 0 && m->pParameter == nullptr)) {
        return CKR_ARGUMENTS_BAD;
    }
    return WithSession(h, [&](Token& token, Session& s) -> CK_RV {
        Template t{templ, count};
        CK_BBOOL on_token = CK_FALSE;
        for (CK_ULONG i = 0; i < count; ++i) {
            if (templ[i].type == CKA_TOKEN && templ[i].ulValueLen == sizeof(CK_BBOOL)) {
                on_token = *static_cast<CK_BBOOL*>(templ[i].pValue);
            }
        }
        if (on_token && (s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
        return GenerateKey(&token, h, m, t, key);
    });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub_templ,
                        CK_ULONG pub_count, CK_ATTRIBUTE_PTR priv_templ, CK_ULONG priv_count,
                        CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) {
    // Both templates are checked before the session is even looked up, so GenerateKeyPair can read
    // their values directly.
    if (m == nullptr || pub == nullptr || priv == nullptr ||
        !TemplateValid(pub_templ, pub_count) || !TemplateValid(priv_templ, priv_count) ||
        (m->ulParameterLen > 0 && m->pParameter == nullptr)) {
        return CKR_ARGUMENTS_BAD;
    }
    return WithSession(h, [&](Token& token, Session& s) -> CK_RV {
        // A read-only session may not create token objects. The private template is enough to look
        // at: a public one that asks for the token alone disagrees with it and is refused in
        // GenerateKeyPair.
        for (CK_ULONG i = 0; i < priv_count; ++i) {
            if (priv_templ[i].type == CKA_TOKEN && priv_templ[i].ulValueLen == sizeof(CK_BBOOL) &&
                *static_cast<CK_BBOOL*>(priv_templ[i].pValue) && (s.flags & CKF_RW_SESSION) == 0) {
                return CKR_SESSION_READ_ONLY;
            }
        }
        return GenerateKeyPair(&token, h, m, Template{pub_templ, pub_count},
                               Template{priv_templ, priv_count}, pub, priv);
    });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                CK_BYTE_PTR, CK_ULONG_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Passes the caller's seed on to the device as added entropy. A length of 0 still needs the device
// but sends nothing.
CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG len) {
    if (!InputValid(seed, len)) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token& token, Session&) -> CK_RV {
        std::shared_ptr<orvik::Device> device = token.GetDevice();
        if (device == nullptr) return CKR_DEVICE_ERROR;
        // The TA takes entropy in pieces of at most 2 KiB.
        constexpr CK_ULONG kPiece = 2048;
        // A seed of 5000 bytes goes out as 2048, 2048 and 904. If a piece fails, those before it
        // have already been added.
        for (CK_ULONG at = 0; at < len; at += kPiece) {
            keymaster_error_t error = device->AddEntropy(seed + at, std::min(kPiece, len - at));
            if (error != KM_ERROR_OK) return FromKeymaster(error, OpKind::kSign);
        }
        return CKR_OK;
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
    if (!InputValid(out, len)) return CKR_ARGUMENTS_BAD;
    return WithSession(h, [&](Token&, Session&) -> CK_RV {
        for (CK_ULONG at = 0; at < len;) {
            // RAND_bytes takes its count as an int, so a request is cut into pieces of at most 1
            // GiB; 3 GiB takes three rounds.
            const int n = static_cast<int>(std::min<CK_ULONG>(len - at, 1u << 30));
            // On failure the buffer may already be partly filled, so the caller must not use it
            // unless the call returns CKR_OK.
            if (RAND_bytes(out + at, n) != 1) return CKR_FUNCTION_FAILED;
            at += static_cast<CK_ULONG>(n);
        }
        return CKR_OK;
    });
}

// Left from the parallel calls of old Cryptoki versions. This answer says that no function is
// running in parallel, and C_CancelFunction gives the same.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE h) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_PARALLEL; });
}
CK_RV C_CancelFunction(CK_SESSION_HANDLE h) {
    return WithSession(h, [](Token&, Session&) { return CKR_FUNCTION_NOT_PARALLEL; });
}

// The one slot is always reported with its token present, and waiting for a change in it is not
// supported.
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
    return Active() == nullptr ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"

namespace {

// The entries are matched by position, so they must keep the order of CK_FUNCTION_LIST. Swapping
// two with the same signature, such as C_Sign and C_SignRecover, would compile and send callers to
// the wrong function. The version must agree with the one in C_GetInfo.
CK_FUNCTION_LIST g_functions = {
    {2, 40},
    C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo,
    C_GetTokenInfo, C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN,
    C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState,
    C_SetOperationState, C_Login, C_Logout, C_CreateObject, C_CopyObject, C_DestroyObject,
    C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit, C_FindObjects,
    C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate, C_EncryptFinal, C_DecryptInit,
    C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest, C_DigestUpdate,
    C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit,
    C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit,
    C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
    C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
    C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
};

}  // namespace

// Works before C_Initialize, since programs usually get C_Initialize itself from this table. The
// pointer refers to static storage, which the caller does not free.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &g_functions;
    return CKR_OK;
}
