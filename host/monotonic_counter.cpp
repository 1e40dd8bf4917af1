// Monotonic counters kept in the state directory.
//
// Counter `id` lives in the file "counter-<id as two hex digits>", 20 bytes:
//   0  4  magic "GFMC"
//   4  1  counter id
//   5  3  zero
//   8  4  value, little-endian
//  12  8  first 8 bytes of SHA-256 over bytes 0..11
// A file that fails any of these checks is reported as corrupt, never reset.
// Every change is written to a temporary file, synced, renamed over the old
// file and the directory synced, all under the state lock, so a crash at any
// point leaves either the old or the new value and an increment is durable
// before it returns.
//
// While this process holds the directory's instance lock, the value it last
// read or wrote is kept and a read or create answers from it without the
// state lock or the file: no other process can change the counter then, so
// the kept value is exact, and a one-shot command reads the file once
// (opening a key blob reads the counter for each device key it derives). A
// kept value is used only within the hold that kept it, for the directory
// the settings name now, and only while that path is still the held
// directory and passes the state directory's trust rule. An increment
// always reads and writes the file, so a corrupt file is still reported.
//
// On a TPM device the TA's counter is the device's NV counter instead
// (device_store.h): its value is the NV value less the record's base, read
// from the TPM and advanced there, one NV increment per delete-all. While
// this process holds the directory's instance lock the value it last read
// or wrote is kept, as for files: only the holder of the device secret can
// advance the NV counter, so an instance reads the TPM once. The counter files of such a device are never
// read. The NV counter has 64 bits; the platform counter has 32, and when
// the difference reaches 2^32 - 1 the counter is exhausted: an increment
// is refused without touching the TPM.
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "gf_platform.h"
#include "device_store.h"
#include "host_internal.h"
#include "io_util.h"

namespace gfhost {
namespace {

constexpr size_t kFileSize = 20;
constexpr size_t kCheckedSize = 12;
constexpr uint8_t kMagic[4] = {'G', 'F', 'M', 'C'};

bool Checksum(const uint8_t* data, uint8_t out[8]) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data, kCheckedSize, digest, &len, EVP_sha256(), nullptr) != 1) return false;
    memcpy(out, digest, 8);
    return true;
}

bool Encode(uint8_t id, uint32_t value, uint8_t out[kFileSize]) {
    memset(out, 0, kFileSize);
    memcpy(out, kMagic, sizeof(kMagic));
    out[4] = id;
    PutU32(out + 8, value);
    return Checksum(out, out + kCheckedSize);
}

int32_t Decode(uint8_t id, const std::vector<uint8_t>& bytes, uint32_t* value) {
    if (bytes.size() != kFileSize) return kStatusCorrupt;
    const uint8_t* p = bytes.data();
    uint8_t sum[8];
    if (memcmp(p, kMagic, sizeof(kMagic)) != 0 || p[4] != id || p[5] != 0 || p[6] != 0 ||
        p[7] != 0 || !Checksum(p, sum) || memcmp(sum, p + kCheckedSize, sizeof(sum)) != 0) {
        return kStatusCorrupt;
    }
    *value = GetU32(p + 8);
    return 0;
}

// The kept values: one hold on one directory, a value per counter id.
struct Kept {
    uint64_t token = 0;  // the hold (0: nothing kept)
    std::string dir;
    dev_t dev = 0;
    ino_t ino = 0;
    bool known[256] = {};
    uint32_t value[256] = {};
};
std::mutex g_kept_mutex;
Kept g_kept;

// The kept value of counter id, when it may be used now (see the top).
bool KeptValue(uint8_t id, uint32_t* value) {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    if (g_kept.token == 0 || !g_kept.known[id]) return false;
    if (internal::HeldInstanceToken(g_kept.dev, g_kept.ino) != g_kept.token) {
        g_kept = Kept();
        return false;
    }
    struct stat st;
    if (!internal::EnsureConfigured() || internal::CurrentStateDir() != g_kept.dir ||
        stat(g_kept.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != g_kept.dev ||
        st.st_ino != g_kept.ino || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    *value = g_kept.value[id];
    return true;
}

// Keeps what the file under `state` now holds for counter id (or, with
// known false, forgets it). Called under the state lock, so that the order
// of kept values is the order of the file's contents.
void Keep(const internal::StateLock& state, uint8_t id, bool known, uint32_t value) {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    struct stat st;
    const uint64_t token = fstat(state.dir_fd(), &st) == 0
                               ? internal::HeldInstanceToken(st.st_dev, st.st_ino)
                               : 0;
    if (token == 0) {
        if (g_kept.token != 0 && g_kept.dir == state.dir()) g_kept.known[id] = false;
        return;
    }
    if (g_kept.token != token || g_kept.dev != st.st_dev || g_kept.ino != st.st_ino ||
        g_kept.dir != state.dir()) {
        g_kept = Kept();
        g_kept.token = token;
        g_kept.dir = state.dir();
        g_kept.dev = st.st_dev;
        g_kept.ino = st.st_ino;
    }
    g_kept.known[id] = known;
    g_kept.value[id] = known ? value : 0;
}

// Reads the counter under the state lock.
int32_t ReadLocked(const internal::StateLock& state, uint8_t id, uint32_t* value) {
    std::vector<uint8_t> bytes;
    int32_t rc = internal::ReadStateFile(state, internal::CounterFileName(id), kFileSize, &bytes);
    if (rc == 0) rc = Decode(id, bytes, value);
    Keep(state, id, rc == 0, rc == 0 ? *value : 0);
    if (rc == kStatusCorrupt) {
        internal::RecordStateError(state.dir() + "/" + internal::CounterFileName(id) +
                                   " is corrupt; it is kept as it is, never reset");
    }
    return rc;
}

int32_t WriteLocked(const internal::StateLock& state, uint8_t id, uint32_t value) {
    uint8_t bytes[kFileSize];
    if (!Encode(id, value, bytes)) return kStatusIo;
    const int32_t rc =
        internal::WriteStateFile(state, internal::CounterFileName(id), bytes, sizeof(bytes));
    // A failed replacement may have left either value.
    Keep(state, id, rc == 0, value);
    return rc;
}

// The TPM device's counter (see the top): 0 with *served false when the
// device is not on a TPM (the files then hold the counter).
// The TPM counter's kept value: one hold, one value.
struct TpmKept {
    uint64_t token = 0;
    uint32_t value = 0;
};
TpmKept g_tpm_kept;  // under g_kept_mutex

// The token of this process's hold on the configured state directory, 0
// when it holds none.
uint64_t CurrentHold() {
    struct stat st;
    const std::string dir = internal::CurrentStateDir();
    if (dir.empty() || stat(dir.c_str(), &st) != 0) return 0;
    return internal::HeldInstanceToken(st.st_dev, st.st_ino);
}

void KeepTpm(uint64_t token, uint32_t value) {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    g_tpm_kept.token = token;
    g_tpm_kept.value = value;
}

enum class Op { kCreate, kRead, kIncrement };
int32_t TpmCounterCall(uint8_t id, Op op, uint32_t* value, bool* served) {
    *served = false;
    bool is_tpm = false;
    internal::TpmRecord record;
    internal::DeviceSecret secret;
    int32_t rc = internal::LoadedTpmDevice(&is_tpm, &record, secret.bytes);
    if (rc != 0 || !is_tpm) return rc;
    *served = true;
    const std::string where = internal::CurrentStateDir() + "/" + internal::kTpmRecord;
    if (id != record.counter_id) {
        internal::RecordStateError(where + ": a TPM device has one counter, id " +
                                   std::to_string(record.counter_id) + ", not " +
                                   std::to_string(id));
        return kStatusBadArgument;
    }
    if (op == Op::kCreate) return GF_ERR_COUNTER_EXISTS;
    const bool increment = op == Op::kIncrement;
    const uint64_t hold = CurrentHold();
    bool kept = false;
    uint64_t current = 0;
    {
        std::lock_guard<std::mutex> lock(g_kept_mutex);
        kept = hold != 0 && g_tpm_kept.token == hold;
        current = g_tpm_kept.value;
        // An increment that fails may or may not have advanced the TPM:
        // nothing is kept until a read says.
        if (increment) g_tpm_kept = TpmKept();
    }
    if (kept && !increment) {
        *value = static_cast<uint32_t>(current);
        return 0;
    }
    const std::string tcti = internal::TctiFor(record);
    std::string error;
    uint64_t nv = 0;
    // The value before an increment, for the exhaustion check: the kept one
    // (a delete-all reads the counter first), else the TPM's.
    if (!kept) {
        if (!internal::TpmCounter(tcti, record, secret.bytes, false, &nv, &error)) {
            internal::RecordStateError(where + ": " + error);
            return kStatusIo;
        }
        current = nv - record.base;
    }
    if (current >= UINT32_MAX && (increment || current > UINT32_MAX)) {
        internal::RecordStateError(where + ": the device's TPM counter is exhausted (it reached " +
                                   std::to_string(current) +
                                   "); delete-all cannot revoke again: make a new device");
        return kStatusOverflow;
    }
    if (increment) {
        if (!internal::TpmCounter(tcti, record, secret.bytes, true, &nv, &error)) {
            internal::RecordStateError(where + ": " + error);
            return kStatusIo;
        }
        current = nv - record.base;
        if (current > UINT32_MAX) {  // someone else advanced it meanwhile
            internal::RecordStateError(where + ": the device's TPM counter is exhausted");
            return kStatusOverflow;
        }
    }
    *value = static_cast<uint32_t>(current);
    KeepTpm(hold, *value);
    return 0;
}

// What every entry point does first: refuse a null output, report an
// injected fault, take the state lock; then runs body under the lock.
template <typename Body>
int32_t Locked(const uint32_t* value, bool injected, Body body) {
    if (value == nullptr) return kStatusBadArgument;
    if (injected) return kStatusInjected;
    internal::StateLock lock;
    if (!lock.ok()) return kStatusIo;
    return body(lock);
}

}  // namespace

namespace internal {

std::string CounterFileName(uint8_t id) {
    char name[16];
    snprintf(name, sizeof(name), "counter-%02x", id);
    return name;
}

int32_t ReadFileCounter(const StateLock& state, uint8_t id, uint32_t* value) {
    return ReadLocked(state, id, value);
}

void ForgetKeptCounters() {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    g_kept = Kept();
    g_tpm_kept = TpmKept();
}

}  // namespace internal
}  // namespace gfhost

extern "C" int32_t gf_create_monotonic_counter(uint8_t counter_id, uint32_t* value) {
    using namespace gfhost;
    uint32_t kept = 0;
    const bool injected = value != nullptr && internal::FaultActive(Fault::kCounterCreate);
    if (value != nullptr && !injected && KeptValue(counter_id, &kept)) {
        return GF_ERR_COUNTER_EXISTS;
    }
    // A TPM device's counter was made with it.
    bool served = false;
    if (value != nullptr && !injected) {
        const int32_t rc = TpmCounterCall(counter_id, Op::kCreate, &kept, &served);
        if (served || rc != 0) return rc;
    }
    return Locked(value, injected, [&](const internal::StateLock& state) -> int32_t {
        uint32_t existing = 0;
        int32_t rc = ReadLocked(state, counter_id, &existing);
        // Any file, even a corrupt one, means the counter exists: recreating
        // it would reset it.
        if (rc != kStatusNotFound)
            return rc == 0 || rc == kStatusCorrupt ? GF_ERR_COUNTER_EXISTS : rc;
        rc = WriteLocked(state, counter_id, 0);
        if (rc == 0) *value = 0;
        return rc;
    });
}

extern "C" int32_t gf_get_monotonic_counter(uint8_t counter_id, uint32_t* value) {
    using namespace gfhost;
    const bool injected = value != nullptr && internal::FaultActive(Fault::kCounterRead);
    if (value != nullptr && !injected && KeptValue(counter_id, value)) return 0;
    bool served = false;
    if (value != nullptr && !injected) {
        const int32_t rc = TpmCounterCall(counter_id, Op::kRead, value, &served);
        if (served || rc != 0) return rc;
    }
    return Locked(value, injected, [&](const internal::StateLock& state) -> int32_t {
        return ReadLocked(state, counter_id, value);
    });
}

extern "C" int32_t gf_inc_get_monotonic_counter(uint8_t counter_id, uint32_t* value) {
    using namespace gfhost;
    const bool injected = value != nullptr && internal::FaultActive(Fault::kCounterIncrement);
    bool served = false;
    if (value != nullptr && !injected) {
        const int32_t rc = TpmCounterCall(counter_id, Op::kIncrement, value, &served);
        if (served || rc != 0) return rc;
    }
    return Locked(value, injected, [&](const internal::StateLock& state) -> int32_t {
        uint32_t current = 0;
        int32_t rc = ReadLocked(state, counter_id, &current);
        if (rc != 0) return rc;
        if (current == UINT32_MAX) return kStatusOverflow;
        rc = WriteLocked(state, counter_id, current + 1);
        if (rc == 0) *value = current + 1;
        return rc;
    });
}
