// Key: a key taken out of its key blob, holding all of its authorizations
// (the hardware-enforced list followed by the software-enforced list) and
// the algorithm's own key material. Created only by its factory's LoadKey and
// owned by the caller that asked for it.
#ifndef KEYMASTER_KEY_H_
#define KEYMASTER_KEY_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/authorization_set.h>
#include <keymaster/keymaster_defs.h>

namespace keymaster {

class RsaKey;
class EcKey;

class Key {
  public:
    virtual ~Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // Exports the key in `format`. On success *material is a new[] array the
    // caller owns and *size its length.
    virtual keymaster_error_t ExportKeyMaterial(keymaster_key_format_t format,
                                                uint8_t** material, size_t* size) const = 0;

    const AuthorizationSet& authorizations() const { return authorizations_; }

    // Typed access for the operation factories of an algorithm: this key as
    // an RsaKey or EcKey, or null when it is another kind. (The TA builds
    // without run-time type information, so there is no dynamic_cast.)
    virtual const RsaKey* AsRsaKey() const { return nullptr; }
    virtual const EcKey* AsEcKey() const { return nullptr; }

  protected:
    // Concatenates hw_enforced then sw_enforced. *error (mandatory) is
    // KM_ERROR_MEMORY_ALLOCATION_FAILED when the list could not be built, else
    // KM_ERROR_OK; subclasses stop at a non-OK error.
    Key(const AuthorizationSet& hw_enforced, const AuthorizationSet& sw_enforced,
        keymaster_error_t* error);

  private:
    AuthorizationSet authorizations_;
};

}  // namespace keymaster

#endif  // KEYMASTER_KEY_H_
