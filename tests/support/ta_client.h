// Test client for the TA's command interface: serializes a request message,
// runs it through the host runtime (the real entry points and wire format)
// and deserializes the response.
#ifndef TESTS_SUPPORT_TA_CLIENT_H_
#define TESTS_SUPPORT_TA_CLIENT_H_

#include <stdint.h>

#include <vector>

#include <keymaster/android_keymaster_messages.h>

#include "ta_runtime.h"

namespace testing_support {

inline std::vector<uint8_t> SerializeMessage(const keymaster::Serializable& msg) {
    std::vector<uint8_t> bytes(msg.SerializedSize());
    msg.Serialize(bytes.data(), bytes.data() + bytes.size());
    return bytes;
}

// Runs command `cmd` with `request`; on result 0 fills *response from the
// response bytes. Returns the TA's result code (0: a response was written;
// the keymaster error is then response->error).
inline int32_t Call(gfhost::TaRuntime& runtime, uint32_t cmd,
                    const keymaster::Serializable& request, keymaster::Serializable* response,
                    gfhost::Caller caller = gfhost::Caller::kNormalWorld,
                    uint32_t capacity = 1u << 20) {
    gfhost::InvokeResult r = runtime.Invoke(cmd, caller, SerializeMessage(request), capacity);
    if (r.result == 0 && response != nullptr) {
        const uint8_t* p = r.response.data();
        if (!response->Deserialize(&p, p + r.response.size())) return -9999;
    }
    return r.result;
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TA_CLIENT_H_
