// The token's key list: the device's key directory (client/key_store.h),
// read without the TA.
#include "token_keys.h"

#include "key_store.h"

namespace orvik_pkcs11 {
namespace {

// Adapts a key directory to the KeyList interface the token uses. Listing, loading and removing go
// straight to the okm::KeyStore, while adding goes through the device, which is given the store's
// directory. Store statuses are reduced to true or false, with details left in *error.
class StoreKeys : public KeyList {
  public:
    explicit StoreKeys(std::string dir) : store_(std::move(dir)) {}

    bool List(std::vector<KeyInfo>* keys, std::string* error) override {
        // Collected because the store asks for it, then dropped; only the status decides the
        // result.
        std::vector<std::string> problems;
        return store_.List(keys, &problems, error) == okm::KeyStoreStatus::kOk;
    }

    bool Load(const std::string& label, Bytes* blob, std::string* error) override {
        okm::KeyInfo record;
        if (store_.Load(label, &record, error) != okm::KeyStoreStatus::kOk) return false;
        *blob = record.blob;
        return true;
    }

    bool Add(orvik::Device* device, const KeyInfo& info, const Bytes& blob,
             std::string* error) override {
        std::string why;
        // Checked before the device is asked, so a bad label costs no command.
        if (!okm::ValidLabel(info.label, &why)) {
            *error = "'" + info.label + "' is not a key label: " + why;
            return false;
        }
        // Only the label and blob are handed over; the other fields of `info` are not used.
        keymaster_error_t saved = device->SaveKey(store_.dir(), info.label, blob);
        if (saved != KM_ERROR_OK) {
            *error = std::string(okm_error_name(saved)) + " " + device->failure();
            return false;
        }
        return true;
    }

    bool Remove(const std::string& label, std::string* error) override {
        return store_.Remove(label, error) == okm::KeyStoreStatus::kOk;
    }

  private:
    okm::KeyStore store_;
};

}  // namespace

std::unique_ptr<KeyList> OpenTokenKeys(const orvik::DeviceSettings& device) {
    std::string dir = okm::KeyDirFor(device.state_dir);
    // The token then works with session keys only: Refresh skips the missing list and AddKey
    // refuses token keys.
    if (dir.empty()) return nullptr;
    return std::make_unique<StoreKeys>(dir);
}

}  // namespace orvik_pkcs11
