// Fixtures for unit tests of symmetric keys and operations: a fake context
// whose key blob is the key material itself, helpers that import a key raw
// and load it back through its factory, hex conversion, and a log capture.
#ifndef TESTS_SUPPORT_SYM_FIXTURE_H_
#define TESTS_SUPPORT_SYM_FIXTURE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <keymaster/authorization_set.h>
#include <keymaster/key.h>
#include <keymaster/key_factory.h>
#include <keymaster/keymaster_context.h>
#include <keymaster/operation.h>

#include "fake_context.h"
#include "log_capture.h"
#include "host_platform.h"

namespace sym_test {

using keymaster::AuthorizationSet;
using keymaster::KeyMaterialBlob;

using FakeContext = testing_support::FakeContext;

inline std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> v(n);
    if (n > 0) RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

// Imports `key` raw under `description` and loads it back through the same
// factory. Returns the first error.
inline keymaster_error_t ImportAndLoad(const keymaster::KeyFactory& factory,
                                       const AuthorizationSet& description,
                                       const std::vector<uint8_t>& key,
                                       std::unique_ptr<keymaster::Key>* loaded) {
    KeyMaterialBlob material(key.data(), key.size());
    KeyMaterialBlob blob;
    AuthorizationSet hw, sw;
    keymaster_error_t error =
        factory.ImportKey(description, KM_KEY_FORMAT_RAW, material, &blob, &hw, &sw);
    if (error != KM_ERROR_OK) return error;
    return factory.LoadKey(blob, AuthorizationSet(), hw, sw, loaded);
}

// Creates an operation for `purpose` through the key's factory and begins it
// with `params`; returns the first error. A failed creation must leave no
// operation, a successful one an operation.
inline keymaster_error_t CreateAndBegin(const keymaster::KeyFactory& factory,
                                        const keymaster::Key& key, keymaster_purpose_t purpose,
                                        const AuthorizationSet& params,
                                        std::unique_ptr<keymaster::Operation>* op,
                                        AuthorizationSet* out_params) {
    const keymaster_error_t error =
        factory.GetOperationFactory(purpose)->CreateOperation(key, params, op);
    if (error != KM_ERROR_OK) {
        EXPECT_EQ(nullptr, op->get());
        return error;
    }
    EXPECT_NE(nullptr, op->get());
    return (*op)->Begin(params, out_params);
}

// Has: some captured line ends with ": " + message.
class LogCapture : public testing_support::LogCapture {
  public:
    bool Has(const std::string& message) const { return EndsWith(": " + message); }
};

}  // namespace sym_test

#endif  // TESTS_SUPPORT_SYM_FIXTURE_H_
