/*
 * Runs RSA signing, verification, encryption and decryption on top of libcrypto. CreateOperation
 * resolves the padding and, where needed, the digest, then builds the operation for its purpose,
 * which goes through Begin, Update and Finish in that order. Signatures with a digest stream their
 * input into md_ctx_. Everything else gathers input in input_buffer_, with the true total in
 * held_length_, and does the RSA work in Finish on a new key context. The modulus length k governs
 * both how much input is kept and how large the outputs are.
 */
#include "rsa_operation.h"

#include <string.h>

#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <keymaster/km_assert.h>
#include <keymaster/logger.h>
#include <keymaster/openssl_err.h>

#include "rsa_evp_boring.h"
#include "rsa_key_factory.h"

namespace keymaster {

namespace {

const keymaster_digest_t kDigests[] = {
    KM_DIGEST_NONE,      KM_DIGEST_MD5,       KM_DIGEST_SHA1,      KM_DIGEST_SHA_2_224,
    KM_DIGEST_SHA_2_256, KM_DIGEST_SHA_2_384, KM_DIGEST_SHA_2_512,
};
const keymaster_padding_t kSignaturePaddings[] = {KM_PAD_NONE, KM_PAD_RSA_PKCS1_1_5_SIGN,
                                                  KM_PAD_RSA_PSS};
const keymaster_padding_t kCipherPaddings[] = {KM_PAD_NONE, KM_PAD_RSA_OAEP,
                                               KM_PAD_RSA_PKCS1_1_5_ENCRYPT};

// N is deduced from the array itself, so the count follows the list when entries are added or
// removed; kCipherPaddings gives 3.
template <typename T, size_t N>
const T* ListOf(const T (&list)[N], size_t* count) {
    *count = N;
    return list;
}

// held_length_ has 32 bits, and a total that wrapped could look short enough to pass the length
// checks in Finish. Adding 256 to 0xFFFFFFFF therefore stays at 0xFFFFFFFF.
uint32_t SaturatingAdd(uint64_t a, uint64_t b) {
    uint64_t sum = a + b;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// Destination of padded_len bytes: zeros, then the source's unread bytes.
keymaster_error_t zero_pad_left(Buffer* dest, size_t padded_len, Buffer* src) {
    // RSA reads its input as a big-endian number, so zeros on the left leave the value unchanged:
    // 3 bytes padded to 256 become 253 zeros and then the 3 bytes. Reading drains src, so the same
    // data cannot be fetched again.
    size_t len = src->available_read();
    KM_ASSERT(padded_len > len);
    if (!dest->Reinitialize(padded_len)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    size_t pad = padded_len - len;
    memset(dest->peek_write(), 0, pad);
    // The order matters: peek_write() moves past the zeros only after the first advance_write, and
    // the short-circuit keeps the read from running before it.
    if (!dest->advance_write(pad) || !src->read(dest->peek_write(), len) ||
        !dest->advance_write(len))
        return KM_ERROR_UNKNOWN_ERROR;
    return KM_ERROR_OK;
}

// A new key context for `key` prepared by `init` (sign, verify-recover,
// encrypt or decrypt initialiser).
keymaster_error_t NewKeyContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*),
                                EVP_PKEY_CTX_Ptr* ctx) {
    ctx->reset(EVP_PKEY_CTX_new(key, nullptr));
    if (*ctx == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    // EVP initialisers return 0 or a negative value on failure, so testing for 0 alone would miss
    // errors such as an unsupported operation.
    if (init(ctx->get()) <= 0) return TranslateLastOpenSslError();
    return KM_ERROR_OK;
}

}  // namespace

// ---- RsaOperation ----

RsaOperation::RsaOperation(keymaster_purpose_t purpose, keymaster_digest_t digest,
                           keymaster_padding_t padding, EVP_PKEY_Ptr key)
    : Operation(purpose), key_(std::move(key)), padding_(padding), digest_(digest) {}

// RsaSignatureOperation overrides this to set up its digest context as well; here nothing but the
// digest choice is settled before data arrives.
keymaster_error_t RsaOperation::Begin(const AuthorizationSet&, AuthorizationSet*) {
    return SelectDigest();
}

keymaster_error_t RsaOperation::Update(const AuthorizationSet&, const Buffer& input,
                                       AuthorizationSet*, Buffer*, size_t* input_consumed) {
    return StoreData(input, input_consumed);
}

// A failed size lookup becomes 0, which makes StoreData refuse any non-empty input instead of
// working with a huge unsigned length.
size_t RsaOperation::key_len() const {
    int size = EVP_PKEY_get_size(key_.get());
    return size > 0 ? static_cast<size_t>(size) : 0;
}

keymaster_error_t RsaOperation::SelectDigest() {
    // no
    if (digest_ == KM_DIGEST_NONE)
        return RequiresDigest() ? KM_ERROR_INCOMPATIBLE_DIGEST : KM_ERROR_OK;
    digest_algorithm_ = KmDigestToEvpMd(digest_);
    return digest_algorithm_ != nullptr ? KM_ERROR_OK : KM_ERROR_UNSUPPORTED_DIGEST;
}

// An update may add up to k bytes. Everything past the first k + 1 bytes is
// counted but not kept: any held length over k fails every finish, and the
// library sees k + 1 bytes, which it refuses just as it would the whole.
keymaster_error_t RsaOperation::StoreData(const Buffer& input, size_t* input_consumed) {
    // A single update longer than k is refused before anything is stored. A total that passes k
    // over several updates is still accepted here and fails in Finish.
    KM_ASSERT(input_consumed != nullptr);
    size_t k = key_len();
    size_t keep = k + 1;
    if (input_buffer_.buffer_size() < keep && !input_buffer_.reserve(keep))
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    size_t length = input.available_read();
    if (length > k) {
        LOG_E("Input too long: cannot operate on %u bytes of data with %u-byte RSA key",
              SaturatingAdd(length, held_length_), static_cast<unsigned>(k));
        return KM_ERROR_INVALID_INPUT_LENGTH;
    }
    size_t held = input_buffer_.available_read();
    // held never exceeds keep, because each append is cut to the space left, so the subtraction
    // cannot wrap. With k = 256, two updates of 200 bytes store 200 and then 57, while
    // held_length_ reaches 400.
    size_t append = length < keep - held ? length : keep - held;
    if (!input_buffer_.write(input.peek_read(), append)) return KM_ERROR_UNKNOWN_ERROR;
    held_length_ = SaturatingAdd(held_length_, length);
    *input_consumed = length;
    return KM_ERROR_OK;
}

keymaster_error_t RsaOperation::ApplyPadding(EVP_PKEY_CTX* ctx) const {
    keymaster_error_t error;
    // Failure is signalled through error, not through the returned mode, so error must be tested
    // before mode is used.
    int mode = LibraryPaddingMode(&error);
    if (error != KM_ERROR_OK) return error;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, mode) <= 0) return TranslateLastOpenSslError();
    return KM_ERROR_OK;
}

// Padding applies only below k bytes. Data of k or k + 1 bytes is copied as it is, so an overlong
// input keeps its extra byte and the library can refuse it. The padded path drains input_buffer_,
// which makes this a call for Finish alone.
keymaster_error_t RsaOperation::HeldData(bool pad_to_k, Buffer* data) {
    size_t k = key_len();
    if (pad_to_k && input_buffer_.available_read() < k)
        return zero_pad_left(data, k, &input_buffer_);
    if (!data->Reinitialize(input_buffer_.peek_read(), input_buffer_.available_read()))
        return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    return KM_ERROR_OK;
}

// ---- RsaSignatureOperation ----

RsaSignatureOperation::RsaSignatureOperation(keymaster_purpose_t purpose,
                                             keymaster_digest_t digest,
                                             keymaster_padding_t padding, EVP_PKEY_Ptr key)
    : RsaOperation(purpose, digest, padding, std::move(key)), md_ctx_(EVP_MD_CTX_new()) {}

int RsaSignatureOperation::LibraryPaddingMode(keymaster_error_t* error) const {
    *error = KM_ERROR_OK;
    switch (padding_) {
    case KM_PAD_NONE:
        return RSA_NO_PADDING;
    case KM_PAD_RSA_PKCS1_1_5_SIGN:
        return RSA_PKCS1_PADDING;
    case KM_PAD_RSA_PSS: {
        // digest_algorithm_ is set by this point: Begin returns before ApplyPadding when there is
        // no digest, and the raw paths choose their mode without calling this method.
        const int digest_len = EVP_MD_get_size(digest_algorithm_);
        const int key_bytes = static_cast<int>(key_len());
        // A 512-bit key has 64 bytes: SHA-256 needs 32 + 22 = 54 and passes, while SHA-512 needs
        // 64 + 22 = 86 and is refused.
        if (key_bytes < digest_len + 22) {
            LOG_E("Input too long: %d-byte digest cannot be used with %d-byte RSA key in PSS "
                  "padding mode",
                  digest_len, key_bytes);
            *error = KM_ERROR_INCOMPATIBLE_DIGEST;
            return -1;
        }
        return RSA_PKCS1_PSS_PADDING;
    }
    default:
        *error = KM_ERROR_UNSUPPORTED_PADDING_MODE;
        return -1;
    }
}

keymaster_error_t RsaSignatureOperation::Begin(const AuthorizationSet&, AuthorizationSet*) {
    keymaster_error_t error = SelectDigest();
    // Without a digest md_ctx_ is never initialised, and the padding is not examined until SignRaw
    // or VerifyRaw runs.
    if (error != KM_ERROR_OK || digest_ == KM_DIGEST_NONE) return error;
    if (md_ctx_ == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    EVP_PKEY_CTX* pkey_ctx = nullptr;  // owned by md_ctx_
    int result = purpose() == KM_PURPOSE_SIGN
                     ? EVP_DigestSignInit(md_ctx_.get(), &pkey_ctx, digest_algorithm_, nullptr,
                                          key_.get())
                     : EVP_DigestVerifyInit(md_ctx_.get(), &pkey_ctx, digest_algorithm_,
                                            nullptr, key_.get());
    if (result != 1) return TranslateLastOpenSslError();
    // Finish finalises once; without the flag the library finalises a copy
    // of the whole signing context so the original could take more data.
    EVP_MD_CTX_set_flags(md_ctx_.get(), EVP_MD_CTX_FLAG_FINALISE);
    // Padding can be set only now, since the init call creates pkey_ctx. A PSS digest too large
    // for the key is therefore reported by Begin, before any data is taken.
    return ApplyPadding(pkey_ctx);
}

keymaster_error_t RsaSignatureOperation::Update(const AuthorizationSet&, const Buffer& input,
                                                AuthorizationSet*, Buffer*,
                                                size_t* input_consumed) {
    KM_ASSERT(input_consumed != nullptr);
    if (digest_ == KM_DIGEST_NONE) return StoreData(input, input_consumed);
    if (EVP_DigestUpdate(md_ctx_.get(), input.peek_read(), input.available_read()) != 1)
        return TranslateLastOpenSslError();
    *input_consumed = input.available_read();
    return KM_ERROR_OK;
}

// ---- RsaSignOperation ----

keymaster_error_t RsaSignOperation::Finish(const AuthorizationSet&, const Buffer&,
                                           AuthorizationSet*, Buffer* output) {
    if (output == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
    return digest_ == KM_DIGEST_NONE ? SignRaw(output) : SignWithDigest(output);
}

// Signs the held bytes themselves. The length checks use held_length_, not the buffer's size,
// because the buffer stops growing at k + 1 bytes.
keymaster_error_t RsaSignOperation::SignRaw(Buffer* output) {
    const size_t k = key_len();
    if (!output->Reinitialize(k)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    int mode;
    switch (padding_) {
    case KM_PAD_NONE:
        if (held_length_ > k) return KM_ERROR_INVALID_INPUT_LENGTH;
        mode = RSA_NO_PADDING;
        break;
    case KM_PAD_RSA_PKCS1_1_5_SIGN:
        // PKCS#1 v1.5 needs at least 11 bytes of the block for itself, so a 256-byte key signs at
        // most 245. The sum is done in 64 bits because a saturated held_length_ plus 11 would wrap
        // to 10 in 32 bits and pass.
        if (static_cast<uint64_t>(held_length_) + 11 > k) {
            LOG_E("Input too long: cannot sign %u-byte message with PKCS1 padding with %u-bit key",
                  held_length_, static_cast<unsigned>(k * 8));
            return KM_ERROR_INVALID_INPUT_LENGTH;
        }
        mode = RSA_PKCS1_PADDING;
        break;
    // PSS also ends here, as it has no form without a digest in this code.
    default:
        return KM_ERROR_UNSUPPORTED_PADDING_MODE;
    }

    Buffer data;
    // With RSA_NO_PADDING the library wants exactly k bytes, hence the zeros on the left. For
    // PKCS#1 it builds the block itself, and added zeros would become part of the signed message.
    keymaster_error_t error = HeldData(mode == RSA_NO_PADDING, &data);
    if (error != KM_ERROR_OK) return error;

    // Without a digest the library signs the input itself: the raw RSA value
    // for no padding, a type-1 block without DigestInfo for PKCS#1.
    EVP_PKEY_CTX_Ptr ctx;
    error = NewKeyContext(key_.get(), EVP_PKEY_sign_init, &ctx);
    if (error != KM_ERROR_OK) return error;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), mode) <= 0) return TranslateLastOpenSslError();
    size_t sig_len = output->available_write();
    if (EVP_PKEY_sign(ctx.get(), output->peek_write(), &sig_len, data.peek_read(),
                      data.available_read()) <= 0)
        return TranslateLastOpenSslError();
    if (!output->advance_write(sig_len)) return KM_ERROR_UNKNOWN_ERROR;
    return KM_ERROR_OK;
}

keymaster_error_t RsaSignOperation::SignWithDigest(Buffer* output) {
    size_t sig_len = 0;
    // The first call asks for the size and the second writes the signature; sig_len then holds the
    // length actually produced.
    if (EVP_DigestSignFinal(md_ctx_.get(), nullptr, &sig_len) != 1)
        return TranslateLastOpenSslError();
    if (!output->Reinitialize(sig_len)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    if (EVP_DigestSignFinal(md_ctx_.get(), output->peek_write(), &sig_len) <= 0)
        return TranslateLastOpenSslError();
    if (!output->advance_write(sig_len)) return KM_ERROR_UNKNOWN_ERROR;
    return KM_ERROR_OK;
}

// ---- RsaVerifyOperation ----

keymaster_error_t RsaVerifyOperation::Finish(const AuthorizationSet&, const Buffer& signature,
                                             AuthorizationSet*, Buffer*) {
    return digest_ == KM_DIGEST_NONE ? VerifyRaw(signature) : VerifyWithDigest(signature);
}

// Applies the public key to the signature to recover the signed block, then compares that with the
// held message. Input that could not have been signed gives a length error, whereas a bad
// signature gives KM_ERROR_VERIFICATION_FAILED.
keymaster_error_t RsaVerifyOperation::VerifyRaw(const Buffer& signature) {
    const size_t k = key_len();
    int mode;
    switch (padding_) {
    case KM_PAD_NONE:
        if (held_length_ > k) return KM_ERROR_INVALID_INPUT_LENGTH;
        // A raw signature must fill the modulus exactly, so a shorter one is refused even if zeros
        // on the left would give the same number.
        if (signature.available_read() != k) return KM_ERROR_VERIFICATION_FAILED;
        mode = RSA_NO_PADDING;
        break;
    case KM_PAD_RSA_PKCS1_1_5_SIGN:
        if (static_cast<uint64_t>(held_length_) + 11 > k) {
            LOG_E("Input too long: cannot verify %u-byte message with PKCS1 padding && %u-bit "
                  "key",
                  held_length_, static_cast<unsigned>(k * 8));
            return KM_ERROR_INVALID_INPUT_LENGTH;
        }
        mode = RSA_PKCS1_PADDING;
        break;
    default:
        return KM_ERROR_UNSUPPORTED_PADDING_MODE;
    }

    // The buffer's constructor returns no status, so a failed allocation shows up as too little
    // room. The write position is never advanced, which is why the recovered block is later read
    // through peek_write().
    Buffer recovered(k);
    if (recovered.available_write() < k) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    EVP_PKEY_CTX_Ptr ctx;
    keymaster_error_t error = NewKeyContext(key_.get(), EVP_PKEY_verify_recover_init, &ctx);
    if (error != KM_ERROR_OK) return error;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), mode) <= 0) return TranslateLastOpenSslError();
    size_t recovered_len = k;
    // Any failure here, such as broken PKCS#1 padding, means the signature does not fit the key,
    // so it is reported as a failed verification and not as a library error.
    if (EVP_PKEY_verify_recover(ctx.get(), recovered.peek_write(), &recovered_len,
                                signature.peek_read(), signature.available_read()) <= 0)
        return KM_ERROR_VERIFICATION_FAILED;

    // Lengths are public; the bytes are compared without branching on them.
    const uint8_t* block = recovered.peek_write();
    const uint8_t* data = input_buffer_.peek_read();
    // This equals the number of bytes in input_buffer_: the checks above limit it to k, and
    // nothing is dropped until the total passes k + 1.
    const size_t data_len = held_length_;
    // Raw mode allows a message shorter than the block, with the difference made up of zeros;
    // PKCS#1 recovers the message alone, so its length must match exactly. Either way the block is
    // at least as long as the message, as RawBlockMatches requires.
    if (mode == RSA_NO_PADDING) {
        if (recovered_len != k) return KM_ERROR_VERIFICATION_FAILED;
    } else if (recovered_len != data_len) {
        return KM_ERROR_VERIFICATION_FAILED;
    }
    return RawBlockMatches(block, recovered_len, data, data_len) ? KM_ERROR_OK
                                                                 : KM_ERROR_VERIFICATION_FAILED;
}

// Needs block_length >= message_length, or lead wraps. The message is matched against the end of
// the block and all bytes before it must be zero: block 00 00 07 matches message 07, while 01 00
// 07 leaves diff at 1 and does not. An empty message matches only a block of zeros.
bool RawBlockMatches(const uint8_t* block, size_t block_length, const uint8_t* message,
                     size_t message_length) {
    const size_t lead = block_length - message_length;
    uint8_t diff = 0;
    for (size_t i = 0; i < lead; ++i) diff |= block[i];
    // The bitwise | evaluates both sides whatever their values, where || would stop early
    // depending on the data.
    return (CRYPTO_memcmp(block + lead, message, message_length) | diff) == 0;
}

keymaster_error_t RsaVerifyOperation::VerifyWithDigest(const Buffer& signature) {
    if (EVP_DigestVerifyFinal(md_ctx_.get(), signature.peek_read(), signature.available_read()) !=
        1)
        return KM_ERROR_VERIFICATION_FAILED;
    return KM_ERROR_OK;
}

// ---- RsaCipherOperation ----

int RsaCipherOperation::LibraryPaddingMode(keymaster_error_t* error) const {
    *error = KM_ERROR_OK;
    switch (padding_) {
    case KM_PAD_NONE:
        return RSA_NO_PADDING;
    case KM_PAD_RSA_PKCS1_1_5_ENCRYPT:
        return RSA_PKCS1_PADDING;
    case KM_PAD_RSA_OAEP:
        return RSA_PKCS1_OAEP_PADDING;
    default:
        *error = KM_ERROR_UNSUPPORTED_PADDING_MODE;
        return -1;
    }
}

keymaster_error_t RsaCipherOperation::SetOaepDigestIfRequired(EVP_PKEY_CTX* ctx) const {
    if (padding_ != KM_PAD_RSA_OAEP) return KM_ERROR_OK;
    // Holds because CreateOperation refuses OAEP without a digest, and SelectDigest in Begin fails
    // if the digest has no library counterpart.
    KM_ASSERT(digest_algorithm_ != nullptr);
    // The library's MGF1 default would follow the OAEP digest; MGF1 is SHA-1.
    if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, digest_algorithm_) <= 0 ||
        rsa_pkey_set_mgf1_md(ctx, EVP_PKEY_CTRL_RSA_MGF1_MD, EVP_sha1()) <= 0)
        return TranslateLastOpenSslError();
    return KM_ERROR_OK;
}

// Shared by encryption and decryption, which differ only in init and run. run is called twice on
// the same context, first for the size and then for the data.
keymaster_error_t RsaCipherOperation::CipherFinish(int (*init)(EVP_PKEY_CTX*), CipherFn run,
                                                   Buffer* output) {
    if (output == nullptr) return KM_ERROR_OUTPUT_PARAMETER_NULL;
    EVP_PKEY_CTX_Ptr ctx;
    keymaster_error_t error = NewKeyContext(key_.get(), init, &ctx);
    if (error != KM_ERROR_OK) return error;
    error = ApplyPadding(ctx.get());
    if (error != KM_ERROR_OK) return error;
    // Must follow ApplyPadding: rsa_pkey_set_mgf1_md reads the padding from the context and
    // refuses it unless it is PSS or OAEP.
    error = SetOaepDigestIfRequired(ctx.get());
    if (error != KM_ERROR_OK) return error;

    size_t out_len = 0;
    // The null output makes run answer with k without touching any data. out_len then serves as
    // the capacity for the second call, which refuses anything below k.
    if (run(ctx.get(), nullptr, &out_len, nullptr, 0) <= 0) return TranslateLastOpenSslError();
    if (!output->Reinitialize(out_len)) return KM_ERROR_MEMORY_ALLOCATION_FAILED;

    Buffer data;
    // No check of held_length_ is made here. With k = 256, a 300-byte input spread over two
    // updates arrives as 257 bytes, and the library refuses it as too long.
    error = HeldData(padding_ == KM_PAD_NONE, &data);
    if (error != KM_ERROR_OK) return error;
    if (run(ctx.get(), output->peek_write(), &out_len, data.peek_read(), data.available_read()) <=
        0)
        return TranslateLastOpenSslError();
    // After decryption out_len may be far below k, so only the recovered message becomes readable
    // in output.
    if (!output->advance_write(out_len)) return KM_ERROR_UNKNOWN_ERROR;
    return KM_ERROR_OK;
}

keymaster_error_t RsaEncryptOperation::Finish(const AuthorizationSet&, const Buffer&,
                                              AuthorizationSet*, Buffer* output) {
    return CipherFinish(EVP_PKEY_encrypt_init, rsa_pkey_encrypt, output);
}

keymaster_error_t RsaDecryptOperation::Finish(const AuthorizationSet&, const Buffer&,
                                              AuthorizationSet*, Buffer* output) {
    return CipherFinish(EVP_PKEY_decrypt_init, rsa_pkey_decrypt, output);
}

// ---- Factories ----

const keymaster_digest_t* RsaOperationFactory::SupportedDigests(size_t* count) const {
    return ListOf(kDigests, count);
}

const keymaster_padding_t* RsaSignatureOperationFactory::SupportedPaddingModes(
    size_t* count) const {
    return ListOf(kSignaturePaddings, count);
}

const keymaster_padding_t* RsaCipherOperationFactory::SupportedPaddingModes(size_t* count) const {
    return ListOf(kCipherPaddings, count);
}

keymaster_error_t RsaOperationFactory::CreateOperation(
    const Key& key, const AuthorizationSet& begin_params,
    std::unique_ptr<Operation>* operation) const {
    keymaster_error_t error = KM_ERROR_OK;
    keymaster_padding_t padding;
    // Padding comes first because whether encryption and decryption need a digest depends on it.
    if (!ResolvePadding(begin_params, key, &padding, &error)) return error;

    keymaster_digest_t digest = KM_DIGEST_NONE;
    // For encryption or decryption without OAEP the digest parameters are not looked at, and
    // digest stays KM_DIGEST_NONE.
    bool needs_digest = purpose() == KM_PURPOSE_SIGN || purpose() == KM_PURPOSE_VERIFY ||
                        padding == KM_PAD_RSA_OAEP;
    if (needs_digest && !ResolveDigest(begin_params, key, &digest, &error)) return error;

    const RsaKey* rsa_key = key.AsRsaKey();
    EVP_PKEY_Ptr pkey;
    if (rsa_key == nullptr || !rsa_key->ToEvpKey(&pkey)) return KM_ERROR_UNKNOWN_ERROR;
    // op keeps ownership until the last check has passed; a refusal below destroys it and leaves
    // *operation as it was.
    std::unique_ptr<RsaOperation> op(NewRsaOperation(digest, padding, std::move(pkey)));
    if (op == nullptr) return KM_ERROR_MEMORY_ALLOCATION_FAILED;
    // Only the cipher family admits OAEP.
    if (padding == KM_PAD_RSA_OAEP && digest == KM_DIGEST_NONE) return KM_ERROR_INCOMPATIBLE_DIGEST;
    *operation = std::move(op);
    return KM_ERROR_OK;
}

// The caller owns the returned object. A null result is reported by CreateOperation as a failed
// allocation, and key is released with this call's parameter.
RsaOperation* RsaOperationFactory::NewRsaOperation(keymaster_digest_t digest,
                                                   keymaster_padding_t padding,
                                                   EVP_PKEY_Ptr key) const {
    switch (purpose()) {
    case KM_PURPOSE_SIGN:
        return new (std::nothrow) RsaSignOperation(digest, padding, std::move(key));
    case KM_PURPOSE_VERIFY:
        return new (std::nothrow) RsaVerifyOperation(digest, padding, std::move(key));
    case KM_PURPOSE_ENCRYPT:
        return new (std::nothrow) RsaEncryptOperation(digest, padding, std::move(key));
    case KM_PURPOSE_DECRYPT:
        return new (std::nothrow) RsaDecryptOperation(digest, padding, std::move(key));
    }
    KM_UNREACHABLE("an RSA factory of no purpose");
    return nullptr;
}

}  // namespace keymaster
