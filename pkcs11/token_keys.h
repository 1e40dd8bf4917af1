// The token's own key list: the named keys of its device.
#ifndef PKCS11_TOKEN_KEYS_H_
#define PKCS11_TOKEN_KEYS_H_

#include <memory>

#include "provider/device.h"
#include "key_list.h"

namespace orvik_pkcs11 {

// The named keys of the device these settings reach; null when there is no
// key list to use (logged by the caller as keys that cannot be stored).
std::unique_ptr<KeyList> OpenTokenKeys(const orvik::DeviceSettings& device);

}  // namespace orvik_pkcs11

#endif  // PKCS11_TOKEN_KEYS_H_
