// Every request message type (and the responses a client parses), in message
// versions 0 to 2. The first byte picks the type, the second the version.
// Whatever parses must serialize to exactly SerializedSize() bytes, and that
// form must parse again and serialize to the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <keymaster/android_keymaster_messages.h>

#include "host_platform.h"

using namespace keymaster;

namespace {

// The type byte is reduced modulo 26, so byte 30 gives 30 % 26 = 4, a GenerateKeyRequest. Cases 0
// to 13 are requests and 14 to 25 responses, the default standing for 25. The modulus must grow
// with the list, or a new case 26 could not be reached. The seed maker writes these numbers into
// its files, so renumbering changes which type a seed exercises.
std::unique_ptr<Serializable> NewMessage(uint8_t type, int32_t ver) {
    switch (type % 26) {
    case 0: return std::make_unique<SupportedAlgorithmsRequest>(ver);
    case 1: return std::make_unique<SupportedModesRequest>(ver);
    case 2: return std::make_unique<SupportedFormatsRequest>(ver);
    case 3: return std::make_unique<AddEntropyRequest>(ver);
    case 4: return std::make_unique<GenerateKeyRequest>(ver);
    case 5: return std::make_unique<GetKeyCharacteristicsRequest>(ver);
    case 6: return std::make_unique<ImportKeyRequest>(ver);
    case 7: return std::make_unique<ExportKeyRequest>(ver);
    case 8: return std::make_unique<DeleteKeyRequest>(ver);
    case 9: return std::make_unique<DeleteAllKeysRequest>(ver);
    case 10: return std::make_unique<BeginOperationRequest>(ver);
    case 11: return std::make_unique<UpdateOperationRequest>(ver);
    case 12: return std::make_unique<FinishOperationRequest>(ver);
    case 13: return std::make_unique<AbortOperationRequest>(ver);
    case 14: return std::make_unique<SupportedListResponse>(ver);
    case 15: return std::make_unique<AddEntropyResponse>(ver);
    case 16: return std::make_unique<GenerateKeyResponse>(ver);
    case 17: return std::make_unique<GetKeyCharacteristicsResponse>(ver);
    case 18: return std::make_unique<ImportKeyResponse>(ver);
    case 19: return std::make_unique<ExportKeyResponse>(ver);
    case 20: return std::make_unique<DeleteKeyResponse>(ver);
    case 21: return std::make_unique<DeleteAllKeysResponse>(ver);
    case 22: return std::make_unique<BeginOperationResponse>(ver);
    case 23: return std::make_unique<UpdateOperationResponse>(ver);
    case 24: return std::make_unique<FinishOperationResponse>(ver);
    default: return std::make_unique<AbortOperationResponse>(ver);
    }
}

// Serialize must end exactly at the size that SerializedSize() promised; stopping short or
// returning null aborts.
std::vector<uint8_t> Write(const Serializable& msg) {
    std::vector<uint8_t> out(msg.SerializedSize());
    if (msg.Serialize(out.data(), out.data() + out.size()) != out.data() + out.size()) abort();
    return out;
}

}  // namespace

// Parse failures are logged through the platform; keep the fuzzer's output
// readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gfhost::SetPrintSink([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both selector bytes must exist before they are read. An input of exactly two bytes goes on
    // with an empty body.
    if (size < 2) return 0;
    const uint8_t type = data[0];
    const int32_t ver = data[1] % 3;
    std::unique_ptr<Serializable> msg = NewMessage(type, ver);
    const uint8_t* pos = data + 2;
    const uint8_t* end = data + size;
    // Rejecting arbitrary bytes is a normal outcome, so this ends the run without an abort.
    if (!msg->Deserialize(&pos, end)) return 0;
    // The cursor must stay inside the input, but it may stop before the end: trailing bytes are
    // accepted here.
    if (pos < data + 2 || pos > end) abort();

    std::vector<uint8_t> first = Write(*msg);
    // A fresh object of the same type and version, so nothing left in msg can hide a field that
    // was not written.
    std::unique_ptr<Serializable> again = NewMessage(type, ver);
    const uint8_t* p2 = first.data();
    // These bytes came from Write, so unlike the first parse a failure here is an error, and so
    // are leftover bytes.
    if (!again->Deserialize(&p2, first.data() + first.size())) abort();
    if (p2 != first.data() + first.size()) abort();
    // The comparison is with the first serialized form, not the input, which may carry trailing
    // bytes.
    if (Write(*again) != first) abort();
    return 0;
}
