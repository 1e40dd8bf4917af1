// The token's key list.
#include "token_keys.h"

namespace orvik_pkcs11 {

std::unique_ptr<KeyList> OpenTokenKeys(const orvik::DeviceSettings& device) {
    return std::make_unique<MemoryKeys>();
}

}  // namespace orvik_pkcs11
