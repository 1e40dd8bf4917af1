#include <keymaster/key.h>

#include <keymaster/km_assert.h>

namespace keymaster {

Key::Key(const AuthorizationSet& hw_enforced, const AuthorizationSet& sw_enforced,
         keymaster_error_t* error) {
    KM_ASSERT(error != nullptr);
    // The enforced list comes first so that enforcement sees hardware entries
    // before software ones.
    authorizations_.push_back(hw_enforced);
    authorizations_.push_back(sw_enforced);
    *error = authorizations_.state() == AuthorizationSet::Valid
                 ? KM_ERROR_OK
                 : KM_ERROR_MEMORY_ALLOCATION_FAILED;
}

}  // namespace keymaster
