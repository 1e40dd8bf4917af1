/*
 * Signs and verifies with EC keys through libcrypto's EVP calls. A factory pairs a key with the
 * resolved digest and builds an operation, which is then driven through Begin, Update and Finish
 * in that order. digest_ picks one of two paths for the whole run: with a digest, md_ctx_ carries
 * the hash state from Begin to Finish; with KM_DIGEST_NONE it stays uninitialised, input_buffer_
 * gathers a bounded prefix of the input, and Finish hands that to a fresh key context.
 */
#include "ecdsa_operation.h"

#include <new>

#include <keymaster/km_assert.h>
#include <keymaster/openssl_err.h>

#include "ec_key_factory.h"

namespace keymaster {

namespace {

const keymaster_digest_t kDigests[] = {KM_DIGEST_NONE,      KM_DIGEST_SHA1,
                                       KM_DIGEST_SHA_2_224, KM_DIGEST_SHA_2_256,
                                       KM_DIGEST_SHA_2_384, KM_DIGEST_SHA_2_512};

}  // namespace

// The constructor cannot return an error, so a failed EVP_MD_CTX_new stays as a null md_ctx_ until
// Begin reports it, and then only if a digest needs the context.
EcdsaOperation::EcdsaOperation(keymaster_purpose_t purpose, keymaster_digest_t digest,
                               EVP_PKEY_Ptr key)
    : Operation(purpose), digest_(digest), key_(std::move(key)), md_ctx_(EVP_MD_CTX_new()) {}

keymaster_error_t EcdsaOperation::Begin(const AuthorizationSet&, AuthorizationSet*) {
    if (digest_ == KM_DIGEST_NONE) return KM_ERROR_OK;
    // MD5 is turned away before the lookup because KmDigestToEvpMd also serves the RSA operations,
    // whose digest list includes it.
    digest_algorithm_ = digest_ == KM_DIGEST_MD5 ? nullptr : KmDigestToEvpMd(digest_);
    if (digest_algorithm_ == nullptr) return KM_ERROR_UNSUPPORTED_DIGEST;
    if (md_ctx_ == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    int result = purpose() == KM_PURPOSE_SIGN
                     ? EVP_DigestSignInit(md_ctx_.get(), nullptr, digest_algorithm_, nullptr,
                                          key_.get())
                     : EVP_DigestVerifyInit(md_ctx_.get(), nullptr, digest_algorithm_, nullptr,
                                            key_.get());
    if (result != 1) return TranslateLastOpenSslError();
    // Finish finalises once; without the flag the library finalises a copy
    // of the whole signing context so the original could take more data.
    EVP_MD_CTX_set_flags(md_ctx_.get(), EVP_MD_CTX_FLAG_FINALISE);
    return KM_ERROR_OK;
}

keymaster_error_t EcdsaOperation::Update(const AuthorizationSet&, const Buffer& input,
                                         AuthorizationSet*, Buffer*, size_t* input_consumed) {
    KM_ASSERT(input_consumed != nullptr);
    if (digest_ == KM_DIGEST_NONE) return StoreData(input, input_consumed);
    if (EVP_DigestUpdate(md_ctx_.get(), input.peek_read(), input.available_read()) != 1)
        return TranslateLastOpenSslError();
    *input_consumed = input.available_read();
    return KM_ERROR_OK;
}

// ECDSA uses no more of its input than the group order's length, so nothing
// past the first n bytes is kept.
keymaster_error_t EcdsaOperation::StoreData(const Buffer& input, size_t* input_consumed) {
    // Rounds the order's bit length up to whole bytes: 521 bits give (521 + 7) / 8 = 66, 256 bits
    // give 32.
    const size_t n = (static_cast<size_t>(EVP_PKEY_get_bits(key_.get())) + 7) / 8;
    if (input_buffer_.buffer_size() < n && !input_buffer_.reserve(n))
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    const size_t held = input_buffer_.available_read();
    // The comparison keeps n - held from wrapping. On P-256 with 20 bytes held and 20 arriving,
    // room is 12, so 12 are written but all 20 are reported as consumed; later updates then write
    // nothing and still succeed.
    const size_t room = held < n ? n - held : 0;
    const size_t length = input.available_read();
    if (!input_buffer_.write(input.peek_read(), length < room ? length : room))
        return KM_ERROR_UNKNOWN_ERROR;
    *input_consumed = length;
    return KM_ERROR_OK;
}

keymaster_error_t EcdsaSignOperation::Finish(const AuthorizationSet&, const Buffer&,
                                             AuthorizationSet*, Buffer* output) {
    if (output == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;

    size_t sig_len = 0;
    if (digest_ != KM_DIGEST_NONE) {
        // With a null buffer this reports the largest possible signature. DER drops leading zeros
        // from its integers, so the second call may return a smaller sig_len; a P-256 signature
        // takes up to 72 bytes.
        if (EVP_DigestSignFinal(md_ctx_.get(), nullptr, &sig_len) != 1)
            return TranslateLastOpenSslError();
        if (!output->Reinitialize(sig_len)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        if (EVP_DigestSignFinal(md_ctx_.get(), output->peek_write(), &sig_len) <= 0)
            return TranslateLastOpenSslError();
    } else {
        // Without a digest the held bytes are the value signed.
        EVP_PKEY_CTX_Ptr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
        if (ctx == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        if (EVP_PKEY_sign_init(ctx.get()) <= 0) return TranslateLastOpenSslError();
        // The size is an int that is zero or negative on failure, so it is tested before the cast
        // to size_t.
        int max_len = EVP_PKEY_get_size(key_.get());
        if (max_len <= 0) return TranslateLastOpenSslError();
        if (!output->Reinitialize(static_cast<size_t>(max_len)))
            return KM_ERROR_MEMORY_ALLOCATION_FAILED;
        // sig_len goes in as the capacity and comes back as the length written, which is what
        // advance_write must be given.
        sig_len = output->available_write();
        if (EVP_PKEY_sign(ctx.get(), output->peek_write(), &sig_len, input_buffer_.peek_read(),
                          input_buffer_.available_read()) <= 0)
            return TranslateLastOpenSslError();
    }
    if (!output->advance_write(sig_len)) return KM_ERROR_UNKNOWN_ERROR;
    return KM_ERROR_OK;
}

keymaster_error_t EcdsaVerifyOperation::Finish(const AuthorizationSet&, const Buffer& signature,
                                               AuthorizationSet*, Buffer*) {
    if (digest_ != KM_DIGEST_NONE) {
        // Zero and negative results are folded together here, so this branch does not tell a
        // malformed signature from one that does not match.
        if (EVP_DigestVerifyFinal(md_ctx_.get(), signature.peek_read(),
                                  signature.available_read()) <= 0)
            return KM_ERROR_VERIFICATION_FAILED;
        return KM_ERROR_OK;
    }
    EVP_PKEY_CTX_Ptr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (ctx == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (EVP_PKEY_verify_init(ctx.get()) <= 0) return TranslateLastOpenSslError();
    int result = EVP_PKEY_verify(ctx.get(), signature.peek_read(), signature.available_read(),
                                 input_buffer_.peek_read(), input_buffer_.available_read());
    if (result == 1) return KM_ERROR_OK;
    if (result == 0) return KM_ERROR_VERIFICATION_FAILED;
    // A signature that is not strict DER fails without queueing an error;
    // it is a malformed argument, as a DER parsing error would report.
    return KM_ERROR_INVALID_ARGUMENT;
}

keymaster_error_t EcdsaOperationFactory::CreateOperation(
    const Key& key, const AuthorizationSet& begin_params,
    std::unique_ptr<Operation>* operation) const {
    const EcKey* ec_key = key.AsEcKey();
    EVP_PKEY_Ptr pkey;
    // pkey belongs to this call until it is moved into the operation, so an early return releases
    // it.
    if (ec_key == nullptr || !ec_key->ToEvpKey(&pkey)) return KM_ERROR_UNKNOWN_ERROR;
    keymaster_digest_t digest;
    keymaster_error_t error = KM_ERROR_OK;
    if (!ResolveDigest(begin_params, key, &digest, &error)) return error;
    // The header instantiates this factory for signing and verification only, so the other branch
    // means verify.
    if (purpose() == KM_PURPOSE_SIGN) {
        operation->reset(new (std::nothrow) EcdsaSignOperation(digest, std::move(pkey)));
    } else {
        operation->reset(new (std::nothrow) EcdsaVerifyOperation(digest, std::move(pkey)));
    }
    return *operation != nullptr ? KM_ERROR_OK : KM_ERROR_MEMORY_ALLOCATION_FAILED;
}

const keymaster_digest_t* EcdsaOperationFactory::SupportedDigests(size_t* count) const {
    *count = sizeof(kDigests) / sizeof(kDigests[0]);
    return kDigests;
}

}  // namespace keymaster
