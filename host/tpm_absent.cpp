// The TPM back end in a build without tpm2-tss: every TPM operation fails
// with a message that says so, and the other back ends work as usual.
#include <string>

#include "device_store.h"

namespace gfhost {
namespace internal {
namespace {

bool Absent(std::string* error) {
    *error = "this build has no TPM support (tpm2-tss was not found when it was built: install "
             "libtss2-dev and build again)";
    return false;
}

}  // namespace

bool TpmCreate(const std::string&, const uint8_t*, uint32_t, const TpmSealing&, TpmRecord*,
               std::string* error) {
    return Absent(error);
}
bool TpmReseal(const std::string&, const uint8_t*, const TpmSealing&, TpmRecord*,
               std::string* error) {
    return Absent(error);
}
bool TpmUnseal(const std::string&, const TpmRecord&, const std::string*, uint8_t*,
               std::string* error, bool*) {
    return Absent(error);
}
bool TpmCounter(const std::string&, const TpmRecord&, const uint8_t*, bool, uint64_t*,
                std::string* error) {
    return Absent(error);
}
void TpmRemoveCounter(const std::string&, const TpmRecord&, const uint8_t*) {}
bool TpmMixRandom(const std::string&, uint8_t*, size_t) { return false; }

}  // namespace internal

bool TpmSupported() { return false; }

}  // namespace gfhost
