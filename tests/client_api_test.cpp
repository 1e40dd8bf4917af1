// The client library's C API, through the shared library only: keys made in
// the TA and checked with OpenSSL directly, large operation data, the
// parameter builder, errors as values, the one embedded TA per process,
// threads sharing a device, a daemon reached through its socket, its
// simulated Gatekeeper's tokens, and devices in a forked child.
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <orvik/km_client.h>

#include "support/host_state_dir.h"
#include "support/kmctl_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

// Scoped owners for what the library hands out.
struct Device {
    // Null until an open or connect succeeds. The destructor passes whatever is here to
    // okm_device_close, so a test that closes the handle early must set this back to null or it
    // would be closed a second time.
    okm_device* dev = nullptr;
    ~Device() { okm_device_close(dev); }
};
struct Params {
    // Each Params creates its own list at construction and frees it at the end of its scope, so a
    // list passed to the library has to stay in scope for the whole call.
    okm_params* p = okm_params_new();
    ~Params() { okm_params_free(p); }
};
struct Buffer {
    // Starts as null and zero, so a Buffer that was never filled frees nothing of its own and
    // bytes() yields an empty vector.
    okm_buffer b{nullptr, 0};
    ~Buffer() { okm_buffer_free(&b); }
    // Copies the contents out, so the result outlives the library's memory, which goes when this
    // Buffer does.
    Bytes bytes() const { return Bytes(b.data, b.data + b.size); }
};

// Describes a 256-bit EC key that can both sign and verify with SHA-256. The purpose tag is added
// twice because a list may repeat a tag, one entry per value. With KM_TAG_NO_AUTH_REQUIRED set,
// operations on the key need no auth token.
Params EcSigningKey() {
    Params d;
    okm_params_add_enum(d.p, KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    okm_params_add_uint(d.p, KM_TAG_KEY_SIZE, 256);
    okm_params_add_enum(d.p, KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    okm_params_add_enum(d.p, KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
    okm_params_add_enum(d.p, KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    okm_params_add_bool(d.p, KM_TAG_NO_AUTH_REQUIRED);
    return d;
}

// Returns the new key's blob and asks for no characteristics, hence the two null outputs. It uses
// EXPECT because gtest's ASSERT macros return void and cannot stand in a function that returns a
// value; a failure is recorded and the test goes on with whatever the buffer holds.
Bytes Generate(okm_device* dev, const Params& description) {
    Buffer blob;
    EXPECT_EQ(okm_generate_key(dev, description.p, &blob.b, nullptr, nullptr), KM_ERROR_OK)
        << okm_failure();
    return blob.bytes();
}

// begin, one update with all of `input`, finish; the output of both steps.
keymaster_error_t RunOperation(okm_device* dev, keymaster_purpose_t purpose, const Bytes& blob,
                               const Params& params, const Bytes& input, Bytes* output,
                               const Bytes& signature = {}) {
    // Filled in by begin and passed to each later step; it is what ties update and finish to this
    // operation.
    keymaster_operation_handle_t op = 0;
    keymaster_error_t e = okm_begin(dev, purpose, blob.data(), blob.size(), params.p, nullptr, &op);
    if (e != KM_ERROR_OK) return e;
    size_t done = 0;
    // An update may take less than it was offered, so the loop offers the rest again from `done`.
    // If 100 bytes are offered and 60 consumed, the next round starts at byte 60 with 40 left.
    // Empty input skips update and goes straight to finish.
    while (done < input.size()) {
        Buffer part;
        size_t consumed = 0;
        e = okm_update(dev, op, nullptr, input.data() + done, input.size() - done, &consumed,
                       &part.b);
        if (e != KM_ERROR_OK) return e;
        // An update that succeeds but takes nothing would make this loop run forever, so it is
        // turned into an error.
        if (consumed == 0) return KM_ERROR_UNKNOWN_ERROR;
        done += consumed;
        // Output is appended piece by piece, so the caller must pass an empty vector to get just
        // this operation's output. A step that returns nothing adds an empty range.
        output->insert(output->end(), part.b.data, part.b.data + part.b.size);
    }
    Buffer last;
    // Only verification passes a signature here; for other purposes the default argument gives a
    // size of zero. The result of finish is returned after its output is appended, so a failed
    // check such as KM_ERROR_VERIFICATION_FAILED reaches the caller unchanged.
    e = okm_finish(dev, op, nullptr, signature.data(), signature.size(), &last.b);
    output->insert(output->end(), last.b.data, last.b.data + last.b.size);
    return e;
}

// Operation parameters that name just the digest, enough for the EC operations; the RSA test adds
// its padding to the same list.
Params Digest(keymaster_digest_t digest) {
    Params p;
    okm_params_add_enum(p.p, KM_TAG_DIGEST, digest);
    return p;
}

// Exports the public half as X.509 and lets OpenSSL parse it. The caller owns the result and must
// free it with EVP_PKEY_free; it is null when the bytes do not parse, so callers check it first.
EVP_PKEY* PublicKey(okm_device* dev, const Bytes& blob) {
    Buffer spki;
    EXPECT_EQ(okm_export_key(dev, KM_KEY_FORMAT_X509, blob.data(), blob.size(), nullptr, &spki.b),
              KM_ERROR_OK);
    // d2i_PUBKEY moves the pointer it is given past what it parsed, so it gets a copy; spki.b.data
    // has to keep its value for the Buffer to free.
    const uint8_t* p = spki.b.data;
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.b.size));
}

// Signs one message twice, by separate steps and by okm_run, and has OpenSSL check both against
// the exported key. ECDSA signatures of the same message can differ, so the two are verified
// rather than compared.
TEST(ClientApi, EcKeyFromTheTaSignsWhatOpenSslVerifies) {
    TempDir state;
    Device d;
    ASSERT_EQ(okm_device_open(state.path().c_str(), &d.dev), KM_ERROR_OK) << okm_failure();
    EXPECT_EQ(okm_device_is_served(d.dev), 0) << "the TA of this process";
    EXPECT_EQ(okm_device_is_served(nullptr), 0);

    okm_list algorithms{nullptr, 0};
    ASSERT_EQ(okm_get_supported_algorithms(d.dev, &algorithms), KM_ERROR_OK);
    // The values are copied out before okm_list_free releases the array they point into. The
    // comparison below is between vectors, so it fixes the order of the algorithms as well as the
    // set.
    std::vector<uint32_t> got(algorithms.values, algorithms.values + algorithms.count);
    okm_list_free(&algorithms);
    EXPECT_EQ(got, (std::vector<uint32_t>{KM_ALGORITHM_RSA, KM_ALGORITHM_EC, KM_ALGORITHM_AES,
                                          KM_ALGORITHM_HMAC}));

    Buffer blob;
    okm_params* hw = nullptr;
    okm_params* sw = nullptr;
    // The temporary description lives until the end of this whole statement, so its list is still
    // valid while the call runs.
    ASSERT_EQ(okm_generate_key(d.dev, EcSigningKey().p, &blob.b, &hw, &sw), KM_ERROR_OK);
    okm_params* all[] = {hw, sw};
    bool has_ec = false;
    // The algorithm may be reported as hardware or software enforced, and either will do. The flag
    // is combined with || so that a list without the tag cannot undo a match in the other.
    for (okm_params* list : all) {
        long i = okm_params_find(list, KM_TAG_ALGORITHM, 0);
        keymaster_key_param_t param;
        // A negative index means the tag was not found, so it is tested before the cast to size_t,
        // which would turn -1 into a huge index.
        if (i >= 0 && okm_params_get(list, static_cast<size_t>(i), &param) == KM_ERROR_OK) {
            has_ec = has_ec || param.enumerated == KM_ALGORITHM_EC;
        }
    }
    EXPECT_TRUE(has_ec);
    okm_params_free(hw);
    okm_params_free(sw);

    const Bytes message = {'t', 'a', ' ', 'k', 'e', 'y'};
    Bytes signature;
    ASSERT_EQ(RunOperation(d.dev, KM_PURPOSE_SIGN, blob.bytes(), Digest(KM_DIGEST_SHA_2_256),
                           message, &signature),
              KM_ERROR_OK);
    Buffer one_shot;
    // The whole operation in one call. The null after the parameters is the auth plan, which this
    // key does not need.
    ASSERT_EQ(okm_run(d.dev, KM_PURPOSE_SIGN, blob.b.data, blob.b.size,
                      Digest(KM_DIGEST_SHA_2_256).p, nullptr, message.data(), message.size(),
                      nullptr, 0, nullptr, &one_shot.b),
              KM_ERROR_OK)
        << okm_failure();
    EVP_PKEY* pub = PublicKey(d.dev, blob.bytes());
    ASSERT_NE(pub, nullptr);
    for (const Bytes& sig : {signature, one_shot.bytes()}) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Each signature gets a fresh context, since a digest context carries the state of one
        // verification.
        ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub), 1);
        EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()),
                  1);
        EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(pub);
}

// Operation data well past the old fixed response room, through update and
// finish: a caller-nonce AES-GCM encryption in the TA that OpenSSL decrypts,
// and the ciphertext decrypted back in the TA in one update.
TEST(ClientApi, AesGcmStreamsMegabytesBothWays) {
    TempDir state;
    Device d;
    ASSERT_EQ(okm_device_open(state.path().c_str(), &d.dev), KM_ERROR_OK) << okm_failure();
    // 3u << 20 is 3,145,728 bytes. The key's 16 bytes match the 128 bits declared below, and 12
    // bytes is the nonce length OpenSSL's GCM expects by default, so the decryption sets no IV
    // length.
    Bytes key(16), nonce(12), plain(3u << 20);
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));

    Params desc;
    okm_params_add_enum(desc.p, KM_TAG_ALGORITHM, KM_ALGORITHM_AES);
    okm_params_add_uint(desc.p, KM_TAG_KEY_SIZE, 128);
    okm_params_add_enum(desc.p, KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
    okm_params_add_enum(desc.p, KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
    okm_params_add_enum(desc.p, KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    okm_params_add_enum(desc.p, KM_TAG_PADDING, KM_PAD_NONE);
    okm_params_add_uint(desc.p, KM_TAG_MIN_MAC_LENGTH, 128);
    // Lets the encryption take its nonce from the operation parameters. The test needs that,
    // because OpenSSL has to be given the same nonce to decrypt.
    okm_params_add_bool(desc.p, KM_TAG_CALLER_NONCE);
    okm_params_add_bool(desc.p, KM_TAG_NO_AUTH_REQUIRED);
    Buffer blob;
    // The key is imported rather than generated so that the test knows its bytes and can hand them
    // to OpenSSL.
    ASSERT_EQ(okm_import_key(d.dev, desc.p, KM_KEY_FORMAT_RAW, key.data(), key.size(), &blob.b,
                             nullptr, nullptr),
              KM_ERROR_OK)
        << okm_failure();

    // One list serves both directions: decryption has to see the same nonce and tag length as
    // encryption. The 128-bit tag meets the minimum in the key's description.
    Params op;
    okm_params_add_enum(op.p, KM_TAG_BLOCK_MODE, KM_MODE_GCM);
    okm_params_add_enum(op.p, KM_TAG_PADDING, KM_PAD_NONE);
    okm_params_add_uint(op.p, KM_TAG_MAC_LENGTH, 128);
    okm_params_add_bytes(op.p, KM_TAG_NONCE, nonce.data(), nonce.size());
    Bytes sealed;
    ASSERT_EQ(RunOperation(d.dev, KM_PURPOSE_ENCRYPT, blob.bytes(), op, plain, &sealed),
              KM_ERROR_OK)
        << okm_failure();
    // GCM ciphertext is as long as the plaintext, and the 128-bit tag follows it: 3,145,728 + 16 =
    // 3,145,744 bytes.
    ASSERT_EQ(sealed.size(), plain.size() + 16);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes opened(plain.size());
    int n = 0, m = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
    // Only the ciphertext goes in here. The last 16 bytes are the tag, and feeding them as data
    // would decrypt them as text and overrun `opened`.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, opened.data(), &n, sealed.data(),
                                static_cast<int>(plain.size())),
              1);
    // The tag must be set before the final call, which compares it with the computed one and
    // returns 1 only on a match.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + plain.size()), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, opened.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(opened == plain);

    Bytes back;
    // Here the tag stays attached to the input, so the TA has to split off the last 16 bytes
    // itself; the result must have the plaintext's length again.
    ASSERT_EQ(RunOperation(d.dev, KM_PURPOSE_DECRYPT, blob.bytes(), op, sealed, &back),
              KM_ERROR_OK)
        << okm_failure();
    EXPECT_TRUE(back == plain);
}

// The RSA decryption's whole output comes at finish, from input update held.
TEST(ClientApi, RsaOaepCiphertextFromOpenSslDecryptsInTheTa) {
    TempDir state;
    Device d;
    ASSERT_EQ(okm_device_open(state.path().c_str(), &d.dev), KM_ERROR_OK) << okm_failure();
    Params desc;
    okm_params_add_enum(desc.p, KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    okm_params_add_uint(desc.p, KM_TAG_KEY_SIZE, 2048);
    okm_params_add_ulong(desc.p, KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    // Decryption is the only purpose, because the encryption is done outside the TA with the
    // exported public key.
    okm_params_add_enum(desc.p, KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
    okm_params_add_enum(desc.p, KM_TAG_PADDING, KM_PAD_RSA_OAEP);
    okm_params_add_enum(desc.p, KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    okm_params_add_bool(desc.p, KM_TAG_NO_AUTH_REQUIRED);
    const Bytes blob = Generate(d.dev, desc);

    EVP_PKEY* pub = PublicKey(d.dev, blob);
    ASSERT_NE(pub, nullptr);
    const Bytes secret = {'s', 'e', 's', 's', 'i', 'o', 'n'};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()), 1);
    // Left unset, OpenSSL would use the OAEP digest, SHA-256, for MGF1 too, and the padding would
    // not come out right in the TA.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()), 1);  // the TA's MGF1
    // An RSA ciphertext is as long as the modulus, 2048 / 8 = 256 bytes. `len` goes in as the room
    // available and comes back as the bytes written.
    Bytes sealed(256);
    size_t len = sealed.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, sealed.data(), &len, secret.data(), secret.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);

    // The operation has to name both digest and padding, matching what the key's description
    // allows.
    Params op = Digest(KM_DIGEST_SHA_2_256);
    okm_params_add_enum(op.p, KM_TAG_PADDING, KM_PAD_RSA_OAEP);
    Bytes opened;
    ASSERT_EQ(RunOperation(d.dev, KM_PURPOSE_DECRYPT, blob, op, sealed, &opened), KM_ERROR_OK)
        << okm_failure();
    EXPECT_EQ(opened, secret);
}

// Refused additions come first and must leave the list empty; the valid entries added afterwards
// then have known indexes.
TEST(ClientApi, ParameterBuilderChecksTagTypesAndOwnsItsBytes) {
    Params p;
    struct Case {
        // Each case pairs one add function with a tag of another type; ulong and date are crossed
        // with each other, so two 64-bit types must still be told apart. The lambdas capture
        // nothing, which lets them convert to the plain function pointer below.
        const char* what;
        keymaster_error_t (*add)(okm_params*, keymaster_tag_t);
        keymaster_tag_t wrong_tag;
    } cases[] = {
        {"enum", [](okm_params* q, keymaster_tag_t t) { return okm_params_add_enum(q, t, 1); },
         KM_TAG_KEY_SIZE},
        {"uint", [](okm_params* q, keymaster_tag_t t) { return okm_params_add_uint(q, t, 1); },
         KM_TAG_PURPOSE},
        {"ulong", [](okm_params* q, keymaster_tag_t t) { return okm_params_add_ulong(q, t, 1); },
         KM_TAG_ACTIVE_DATETIME},
        {"date", [](okm_params* q, keymaster_tag_t t) { return okm_params_add_date(q, t, 1); },
         KM_TAG_RSA_PUBLIC_EXPONENT},
        {"bool", [](okm_params* q, keymaster_tag_t t) { return okm_params_add_bool(q, t); },
         KM_TAG_NONCE},
        {"bytes",
         [](okm_params* q, keymaster_tag_t t) {
             return okm_params_add_bytes(q, t, reinterpret_cast<const uint8_t*>("x"), 1);
         },
         KM_TAG_NO_AUTH_REQUIRED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.add(p.p, c.wrong_tag), KM_ERROR_INVALID_TAG) << c.what;
        // The tag is still wrong here, yet the answer is the null pointer error, so the list is
        // checked before the tag.
        EXPECT_EQ(c.add(nullptr, c.wrong_tag), KM_ERROR_UNEXPECTED_NULL_POINTER) << c.what;
    }
    EXPECT_EQ(okm_params_count(p.p), 0u);

    uint8_t id[] = {1, 2, 3};
    ASSERT_EQ(okm_params_add_enum(p.p, KM_TAG_PURPOSE, KM_PURPOSE_SIGN), KM_ERROR_OK);
    ASSERT_EQ(okm_params_add_bytes(p.p, KM_TAG_APPLICATION_ID, id, sizeof(id)), KM_ERROR_OK);
    ASSERT_EQ(okm_params_add_enum(p.p, KM_TAG_PURPOSE, KM_PURPOSE_VERIFY), KM_ERROR_OK);
    id[0] = 9;  // the list holds its own copy
    keymaster_key_param_t param;
    // Index 1 is the application ID, since entries keep the order in which they were added:
    // purpose, application ID, purpose.
    ASSERT_EQ(okm_params_get(p.p, 1, &param), KM_ERROR_OK);
    ASSERT_EQ(param.blob.data_length, 3u);
    EXPECT_EQ(param.blob.data[0], 1);
    // The search starts at the given index and includes it: from 1 it passes the application ID
    // and finds the second purpose at 2. Starting at 3, the count, finds nothing and gives -1.
    EXPECT_EQ(okm_params_find(p.p, KM_TAG_PURPOSE, 1), 2);
    EXPECT_EQ(okm_params_find(p.p, KM_TAG_PURPOSE, 3), -1);
    EXPECT_EQ(okm_params_get(p.p, 3, &param), KM_ERROR_INVALID_ARGUMENT);
    // Null bytes with a length of 4 are refused instead of being read or stored as empty.
    EXPECT_EQ(okm_params_add_bytes(p.p, KM_TAG_NONCE, nullptr, 4), KM_ERROR_UNEXPECTED_NULL_POINTER);
}

TEST(ClientApi, ErrorsAreValuesWithNamesAndFailureText) {
    EXPECT_STREQ(okm_error_name(KM_ERROR_INVALID_KEY_BLOB), "KM_ERROR_INVALID_KEY_BLOB");
    EXPECT_STREQ(okm_error_name(KM_ERROR_OK), "KM_ERROR_OK");
    // A code outside the known set still gets a printable name, so callers can put the result in a
    // message without checking it.
    EXPECT_STREQ(okm_error_name(static_cast<keymaster_error_t>(-9999)), "KM_ERROR_UNRECOGNIZED");

    TempDir state;
    Device d;
    ASSERT_EQ(okm_device_open(state.path().c_str(), &d.dev), KM_ERROR_OK) << okm_failure();
    // The TA's own error: no failure text, outputs left empty.
    const uint8_t junk[40] = {7};
    // The outputs start with values that are plainly not empty, so the checks below show that the
    // failed call cleared them rather than left them alone.
    keymaster_operation_handle_t op = 99;
    // Any non-null address serves here; the test never reads through it and only looks for it to
    // become null.
    okm_params* out = reinterpret_cast<okm_params*>(&op);
    EXPECT_EQ(okm_begin(d.dev, KM_PURPOSE_SIGN, junk, sizeof(junk), nullptr, &out, &op),
              KM_ERROR_INVALID_KEY_BLOB);
    // Empty text marks an error answered by the TA itself, as opposed to one raised by the
    // library, which comes with an explanation.
    EXPECT_STREQ(okm_failure(), "");
    EXPECT_EQ(op, 0u);
    EXPECT_EQ(out, nullptr);
    Buffer exported;
    exported.b.size = 5;
    EXPECT_EQ(okm_export_key(d.dev, KM_KEY_FORMAT_X509, junk, sizeof(junk), nullptr,
                             &exported.b),
              KM_ERROR_INVALID_KEY_BLOB);
    EXPECT_EQ(exported.b.data, nullptr);
    EXPECT_EQ(exported.b.size, 0u);
    Buffer ignored;
    size_t consumed = 1;
    // No begin in this test returned this handle. `consumed` starts at 1 so that its reset to zero
    // on failure can be seen.
    EXPECT_EQ(okm_update(d.dev, 12345, nullptr, junk, sizeof(junk), &consumed, &ignored.b),
              KM_ERROR_INVALID_OPERATION_HANDLE);
    EXPECT_EQ(consumed, 0u);
    // Both arguments are null and the output error wins, so outputs are checked before the device;
    // the next call supplies a list and gets the device's error.
    EXPECT_EQ(okm_get_supported_algorithms(nullptr, nullptr), KM_ERROR_OUTPUT_PARAMETER_NULL);
    okm_list list;
    EXPECT_EQ(okm_get_supported_algorithms(nullptr, &list), KM_ERROR_UNEXPECTED_NULL_POINTER);

    // No answer at all: the library's error, with a text naming the socket.
    Device none;
    const std::string missing = state.path() + "/no.sock";
    EXPECT_EQ(okm_device_connect(missing.c_str(), &none.dev), KM_ERROR_UNKNOWN_ERROR);
    EXPECT_EQ(none.dev, nullptr);
    EXPECT_NE(std::string(okm_failure()).find(missing), std::string::npos) << okm_failure();
}

TEST(ClientApi, AStateDirectoryOpenToOthersIsRefusedByName) {
    TempDir state;
    // Mode 0777 lets the group and others write to the directory, which is what makes the open
    // below fail.
    ASSERT_EQ(chmod(state.path().c_str(), 0777), 0);
    Device d;
    EXPECT_EQ(okm_device_open(state.path().c_str(), &d.dev), KM_ERROR_UNKNOWN_ERROR);
    EXPECT_EQ(d.dev, nullptr);
    EXPECT_NE(std::string(okm_failure()).find(state.path()), std::string::npos) << okm_failure();
}

// Follows the process's single TA through its life: shared by two handles, refused to a second
// directory, then released by the last close so that another directory can be opened.
TEST(ClientApi, OneEmbeddedTaPerProcessSharedByItsHandles) {
    TempDir a, b;
    Device first, second, other;
    ASSERT_EQ(okm_device_open(a.path().c_str(), &first.dev), KM_ERROR_OK) << okm_failure();
    // The same directory spelled with a trailing slash. It has to be recognised as the one already
    // open; otherwise it would be refused as a second directory.
    const std::string again = a.path() + "/";
    ASSERT_EQ(okm_device_open(again.c_str(), &second.dev), KM_ERROR_OK) << okm_failure();
    // One TA behind both handles: a key from one works on the other.
    const Bytes blob = Generate(first.dev, EcSigningKey());
    Bytes signature;
    EXPECT_EQ(RunOperation(second.dev, KM_PURPOSE_SIGN, blob, Digest(KM_DIGEST_SHA_2_256),
                           {1, 2, 3}, &signature),
              KM_ERROR_OK);

    // Refused because the TA for the first directory is still in use, and the text names that
    // directory rather than the one asked for.
    EXPECT_EQ(okm_device_open(b.path().c_str(), &other.dev), KM_ERROR_UNKNOWN_ERROR);
    EXPECT_NE(std::string(okm_failure()).find(a.path()), std::string::npos) << okm_failure();

    // Other processes learn who holds the directory, and what to do.
    testing_support::Outcome held = testing_support::RunKmctl({"--state", a.path()}, {});
    EXPECT_NE(held.status, 0);
    // The process ID in the message is this test's own, as it is the one holding the directory.
    EXPECT_NE(held.err.find("client library (pid " + std::to_string(getpid())), std::string::npos)
        << held.err;

    // Both handles have to be closed before the other directory can be opened. Each is set to null
    // so that its Device does not close it again at the end of the test.
    okm_device_close(first.dev);
    first.dev = nullptr;
    okm_device_close(second.dev);
    second.dev = nullptr;
    ASSERT_EQ(okm_device_open(b.path().c_str(), &other.dev), KM_ERROR_OK) << okm_failure();
    // Another state directory is another device: the old blob does not open.
    Bytes none;
    EXPECT_EQ(RunOperation(other.dev, KM_PURPOSE_SIGN, blob, Digest(KM_DIGEST_SHA_2_256),
                           {1, 2, 3}, &none),
              KM_ERROR_INVALID_KEY_BLOB);
    okm_device_close(other.dev);
    other.dev = nullptr;

    // The default directory is the same device whether named or not.
    TempDir home;
    // The final 1 replaces a value already in the environment. The setting stays for the rest of
    // the process, so a later test that relies on the default directory must set its own.
    setenv("XDG_STATE_HOME", home.path().c_str(), 1);
    const std::string named = home.path() + "/orvik-keymaster";
    Device by_default, by_name;
    ASSERT_EQ(okm_device_open(named.c_str(), &by_name.dev), KM_ERROR_OK) << okm_failure();
    // by_name is still open, and a different directory would be refused under the one-TA rule, so
    // success here shows that null means the named directory.
    EXPECT_EQ(okm_device_open(nullptr, &by_default.dev), KM_ERROR_OK) << okm_failure();
}

// A library keeps off its program's standard error: the TA's log lines go
// to a handler when one is set, else nowhere.
TEST(ClientApi, TaLogGoesToTheHandlerOrNowhere) {
    TempDir state;
    const std::string err_file = state.path() + "/stderr";
    // Flushes text already buffered, so that it goes to the real stderr and is not counted as
    // output of the library.
    fflush(stderr);
    // Keeps a second descriptor for the real stderr, needed to put it back after the capture.
    const int saved = dup(2);
    FILE* capture = fopen(err_file.c_str(), "w");
    ASSERT_NE(capture, nullptr);
    // Replaces descriptor 2 itself, so direct writes to it are caught as well as those made
    // through stdio.
    dup2(fileno(capture), 2);
    {
        // The inner scope closes the device before the capture ends, so anything logged while
        // closing is covered too. This first run has no handler set; the second repeats the same
        // work with one.
        Device d;
        ASSERT_EQ(okm_device_open(state.path().c_str(), &d.dev), KM_ERROR_OK);
        Generate(d.dev, EcSigningKey());
    }
    std::vector<std::string> lines;
    // A C callback cannot carry captures, so the vector travels through the context pointer and is
    // cast back inside.
    okm_set_log_handler(
        [](const char* line, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(line);
        },
        &lines);
    {
        Device d;
        ASSERT_EQ(okm_device_open(state.path().c_str(), &d.dev), KM_ERROR_OK);
        Generate(d.dev, EcSigningKey());
    }
    // Removes the handler while `lines` still exists; left set, it would keep a pointer to a
    // vector that ends with this test.
    okm_set_log_handler(nullptr, nullptr);
    // Pushes out buffered stderr text while descriptor 2 still points at the file; after the
    // restore it would escape the check.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(capture);
    // Covers both runs: nothing may reach stderr with a handler or without one.
    EXPECT_EQ(testing_support::ReadFileBytes(err_file).size(), 0u);
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(ClientApi, ThreadsShareOneDevice) {
    TempDir state;
    Device d;
    ASSERT_EQ(okm_device_open(state.path().c_str(), &d.dev), KM_ERROR_OK) << okm_failure();
    const Bytes blob = Generate(d.dev, EcSigningKey());
    constexpr int kThreads = 8, kRounds = 20;
    // One slot per thread, and each thread writes only its own, so no lock is needed. The slots
    // are read after the joins.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The message differs for every thread and round, so an answer delivered to the
                // wrong thread would fail verification instead of passing unnoticed.
                const Bytes message = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                Bytes signature, nothing;
                if (RunOperation(d.dev, KM_PURPOSE_SIGN, blob, Digest(KM_DIGEST_SHA_2_256),
                                 message, &signature) == KM_ERROR_OK &&
                    RunOperation(d.dev, KM_PURPOSE_VERIFY, blob, Digest(KM_DIGEST_SHA_2_256),
                                 message, &nothing, signature) == KM_ERROR_OK) {
                    ++good[t];
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRounds) << "thread " << t;
}

// Tells whether something accepts connections at the path, by making a real connection and
// dropping it at once. It is false while the socket file does not exist or nobody listens on it,
// which lets callers poll for a daemon's start.
bool CanConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

TEST(ClientApi, ReachesADaemonThroughItsSocket) {
    TempDir home, run;
    // The daemon serves what is the default state directory for this test.
    setenv("XDG_STATE_HOME", home.path().c_str(), 1);
    unsetenv("KMCTL_SOCKET");
    const std::string state = home.path() + "/orvik-keymaster";
    // The directory is created with access for its owner alone; one open to others is refused.
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    const std::string sock = run.path() + "/km.sock";
    pid_t pid = testing_support::SpawnKmctl({"--state", state, "serve", "--socket", sock}, "",
                                            run.path() + "/out", run.path() + "/err");
    // Polls every 10 ms, at most 1000 times, so about ten seconds of sleeping. If the daemon never
    // comes up the loop just ends and the connect below reports the failure.
    for (int i = 0; i < 1000 && !CanConnect(sock); ++i) usleep(10000);
    Device d, by_dir, by_default;
    ASSERT_EQ(okm_device_connect(sock.c_str(), &d.dev), KM_ERROR_OK) << okm_failure();
    const Bytes blob = Generate(d.dev, EcSigningKey());
    // The daemon holds the state directory, so opening the directory reaches
    // it rather than a TA of this process; so does the default socket.
    ASSERT_EQ(okm_device_open(state.c_str(), &by_dir.dev), KM_ERROR_OK) << okm_failure();
    ASSERT_EQ(okm_device_connect(nullptr, &by_default.dev), KM_ERROR_OK) << okm_failure();
    for (okm_device* served : {d.dev, by_dir.dev, by_default.dev}) {
        EXPECT_EQ(okm_device_is_served(served), 1);
    }
    Bytes signature, nothing;
    // The key was generated through the first device, is used to sign through the second and
    // verified through the third, which works only if all three reach the same TA.
    EXPECT_EQ(RunOperation(by_dir.dev, KM_PURPOSE_SIGN, blob, Digest(KM_DIGEST_SHA_2_256), {4, 5},
                           &signature),
              KM_ERROR_OK);
    EXPECT_EQ(RunOperation(by_default.dev, KM_PURPOSE_VERIFY, blob, Digest(KM_DIGEST_SHA_2_256),
                           {4, 5}, &nothing, signature),
              KM_ERROR_OK);
    // The signature is over {4, 5}, so checking it against {4, 6} must fail as a TA result, not as
    // a broken connection.
    EXPECT_EQ(RunOperation(d.dev, KM_PURPOSE_VERIFY, blob, Digest(KM_DIGEST_SHA_2_256), {4, 6},
                           &nothing, signature),
              KM_ERROR_VERIFICATION_FAILED);
    // The same jobs in one round trip each, mixed with the steps above.
    const uint8_t message[] = {4, 5};
    Buffer one_shot, none;
    EXPECT_EQ(okm_run(d.dev, KM_PURPOSE_SIGN, blob.data(), blob.size(),
                      Digest(KM_DIGEST_SHA_2_256).p, nullptr, message, sizeof(message), nullptr,
                      0, nullptr, &one_shot.b),
              KM_ERROR_OK)
        << okm_failure();
    EXPECT_EQ(RunOperation(d.dev, KM_PURPOSE_VERIFY, blob, Digest(KM_DIGEST_SHA_2_256), {4, 5},
                           &nothing, one_shot.bytes()),
              KM_ERROR_OK);
    // With 5 the bytes are the signed message {4, 5} and okm_run succeeds; with 6 they differ and
    // it must report the failed verification.
    for (const uint8_t last : {5, 6}) {
        const uint8_t changed[] = {4, last};
        EXPECT_EQ(okm_run(d.dev, KM_PURPOSE_VERIFY, blob.data(), blob.size(),
                          Digest(KM_DIGEST_SHA_2_256).p, nullptr, changed, sizeof(changed),
                          signature.data(), signature.size(), nullptr, &none.b),
                  last == 5 ? KM_ERROR_OK : KM_ERROR_VERIFICATION_FAILED);
    }

    // The daemon gone: the library's error and a text, not a crash.
    kill(pid, SIGTERM);
    // Waits until the process has ended, so the next call cannot still be answered by it.
    testing_support::WaitStatus(pid);
    okm_list list{nullptr, 0};
    EXPECT_EQ(okm_get_supported_algorithms(d.dev, &list), KM_ERROR_UNKNOWN_ERROR);
    EXPECT_STRNE(okm_failure(), "");
}

// A daemon on a state directory of its own, stopped at the end.
struct Daemon {
    // Declared before `sock`, whose initialiser uses its path. The destructor's body runs before
    // the members are destroyed, so the daemon has stopped by the time the directory object goes.
    TempDir dir;
    std::string sock = dir.path() + "/km.sock";
    pid_t pid = -1;
    explicit Daemon(std::vector<std::string> options = {}) {
        const std::string state = dir.path() + "/state";
        mkdir(state.c_str(), 0700);
        std::vector<std::string> args = {"--state", state, "serve", "--socket", sock};
        // The extra options go after `serve` and its socket, so they are arguments to that
        // command.
        args.insert(args.end(), options.begin(), options.end());
        pid = testing_support::SpawnKmctl(args, "", dir.path() + "/out", dir.path() + "/err");
        // The constructor returns even if the daemon never answers within about ten seconds; the
        // test's first connect then fails and shows it.
        for (int i = 0; i < 1000 && !CanConnect(sock); ++i) usleep(10000);
    }
    ~Daemon() {
        kill(pid, SIGTERM);
        testing_support::WaitStatus(pid);
    }
};

// A device on a daemon outlives the daemon's idle timeout: the connection
// the daemon closed for being idle is made again for the next call, while
// one with an operation open is not closed at all.
TEST(ClientApi, ADaemonsDeviceOutlivesItsIdleTimeout) {
    // The timeout is 0.2 s and each pause below 0.8 s, four times as long, so the limit is well
    // passed even with some delay in scheduling.
    Daemon daemon({"--idle-timeout", "0.2"});
    Device d;
    ASSERT_EQ(okm_device_connect(daemon.sock.c_str(), &d.dev), KM_ERROR_OK) << okm_failure();
    const Bytes blob = Generate(d.dev, EcSigningKey());
    usleep(800 * 1000);
    Bytes signature;
    ASSERT_EQ(RunOperation(d.dev, KM_PURPOSE_SIGN, blob, Digest(KM_DIGEST_SHA_2_256), {1, 2},
                           &signature),
              KM_ERROR_OK)
        << okm_failure();
    keymaster_operation_handle_t op = 0;
    // From here an operation is open. Its state could not be recreated on a new connection, so the
    // finish after the pause works only if this connection was kept.
    ASSERT_EQ(okm_begin(d.dev, KM_PURPOSE_SIGN, blob.data(), blob.size(),
                        Digest(KM_DIGEST_SHA_2_256).p, nullptr, &op),
              KM_ERROR_OK);
    usleep(800 * 1000);
    Buffer last;
    // No update was made, so this signs the empty message, which is enough to show that the
    // operation survived.
    EXPECT_EQ(okm_finish(d.dev, op, nullptr, nullptr, 0, &last.b), KM_ERROR_OK) << okm_failure();
}

TEST(ClientApi, TokensOfTheSimulatedGatekeeperAuthenticateTheKeysUser) {
    Daemon daemon({"--simulate-gatekeeper"});
    Device d;
    ASSERT_EQ(okm_device_connect(daemon.sock.c_str(), &d.dev), KM_ERROR_OK) << okm_failure();
    Params description;
    okm_params_add_enum(description.p, KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    okm_params_add_uint(description.p, KM_TAG_KEY_SIZE, 256);
    okm_params_add_enum(description.p, KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
    okm_params_add_enum(description.p, KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
    // Binds the key to user 42 with password authentication. KM_TAG_NO_AUTH_REQUIRED is left out,
    // so using the key depends on a token.
    okm_params_add_ulong(description.p, KM_TAG_USER_SECURE_ID, 42);
    okm_params_add_enum(description.p, KM_TAG_USER_AUTH_TYPE, HW_AUTH_PASSWORD);
    const Bytes blob = Generate(d.dev, description);

    // A token for this operation and this user signs; one for another
    // operation, another user or no token at all does not.
    struct Case {
        const char* what;
        bool mint;
        // Added to the operation handle to form the token's challenge: 0 gives a token for this
        // operation, 1 a token for a different one.
        uint64_t challenge_delta;
        uint64_t user;
        keymaster_error_t expected;
    } cases[] = {
        {"the operation's token", true, 0, 42, KM_ERROR_OK},
        {"no token", false, 0, 42, KM_ERROR_KEY_USER_NOT_AUTHENTICATED},
        {"another operation's token", true, 1, 42, KM_ERROR_KEY_USER_NOT_AUTHENTICATED},
        {"another user's token", true, 0, 43, KM_ERROR_KEY_USER_NOT_AUTHENTICATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keymaster_operation_handle_t op = 0;
        Params digest = Digest(KM_DIGEST_SHA_2_256);
        // Begin succeeds in every case, even the one without a token; the token is judged at
        // finish. The handle it returns is needed first, as it is the challenge to mint for.
        ASSERT_EQ(okm_begin(d.dev, KM_PURPOSE_SIGN, blob.data(), blob.size(), digest.p, nullptr, &op),
                  KM_ERROR_OK);
        Params step;
        if (c.mint) {
            Buffer token;
            ASSERT_EQ(okm_mint_auth_token(d.dev, op + c.challenge_delta, c.user, HW_AUTH_PASSWORD,
                                          &token.b),
                      KM_ERROR_OK)
                << okm_failure();
            EXPECT_EQ(token.b.size, 69u);
            okm_params_add_bytes(step.p, KM_TAG_AUTH_TOKEN, token.b.data, token.b.size);
        }
        Buffer signature;
        // `step` is empty when no token was minted, so the same call covers all four cases.
        EXPECT_EQ(okm_finish(d.dev, op, step.p, nullptr, 0, &signature.b), c.expected);
    }

    // okm_run plans and mints the tokens itself: the key's lists name its
    // user and (one bit of) its authenticator.
    okm_params* hw = nullptr;
    okm_params* sw = nullptr;
    ASSERT_EQ(okm_get_key_characteristics(d.dev, blob.data(), blob.size(), nullptr, &hw, &sw),
              KM_ERROR_OK);
    okm_auth_plan plan{};
    // The plan is worked out from the two lists alone, which are freed right afterwards; the plan
    // keeps the values okm_run needs.
    ASSERT_EQ(okm_plan_auth(hw, sw, &plan), KM_ERROR_OK);
    okm_params_free(hw);
    okm_params_free(sw);
    // The key asks for a token per operation, so the plan places it after begin, once the handle
    // that serves as its challenge exists.
    EXPECT_TRUE(plan.required && !plan.at_begin && plan.user_secure_id == 42 &&
                plan.authenticator_type == HW_AUTH_PASSWORD);
    const uint8_t message[] = {1, 2, 3};
    {
        Buffer signature;
        EXPECT_EQ(okm_run(d.dev, KM_PURPOSE_SIGN, blob.data(), blob.size(),
                          Digest(KM_DIGEST_SHA_2_256).p, &plan, message, sizeof(message), nullptr,
                          0, nullptr, &signature.b),
                  KM_ERROR_OK)
            << okm_failure();
        EXPECT_GT(signature.b.size, 0u);
    }

    // Devices that mint none say so, and hand out nothing.
    Daemon plain;
    TempDir state;
    Device without, embedded;
    ASSERT_EQ(okm_device_connect(plain.sock.c_str(), &without.dev), KM_ERROR_OK);
    ASSERT_EQ(okm_device_open(state.path().c_str(), &embedded.dev), KM_ERROR_OK);
    // Neither the daemon started without the option nor the TA of this process can mint; both must
    // give the library's error, name the option in the text and leave the buffer empty.
    for (okm_device* dev : {without.dev, embedded.dev}) {
        Buffer token;
        EXPECT_EQ(okm_mint_auth_token(dev, 1, 42, HW_AUTH_PASSWORD, &token.b),
                  KM_ERROR_UNKNOWN_ERROR);
        EXPECT_NE(strstr(okm_failure(), "--simulate-gatekeeper"), nullptr) << okm_failure();
        EXPECT_EQ(token.b.data, nullptr);
    }
    // (A token at begin: asked for before the blob of another device is.)
    Buffer unsigned_output;
    // A copy of the plan, changed to want its token at begin. This blob belongs to another daemon,
    // so had begin run first the error would have been about the key blob; the minting error shows
    // the order.
    okm_auth_plan at_begin = plan;
    at_begin.at_begin = 1;
    EXPECT_EQ(okm_run(without.dev, KM_PURPOSE_SIGN, blob.data(), blob.size(),
                      Digest(KM_DIGEST_SHA_2_256).p, &at_begin, message, sizeof(message), nullptr,
                      0, nullptr, &unsigned_output.b),
              KM_ERROR_UNKNOWN_ERROR);
    EXPECT_NE(strstr(okm_failure(), "--simulate-gatekeeper"), nullptr) << okm_failure();
}

// What a forked child gets from a device its parent opened: exit status 0
// when the call fails naming the fork, closing it returns, and a device of
// its own works.
int ChildUses(okm_device* inherited, const std::string& own_socket) {
    pid_t child = fork();
    if (child == 0) {
        // A call that hangs in the child is ended by SIGALRM after 30 seconds, so the parent's
        // wait ends too. Alarms are not inherited across fork, so it is set here, in the child.
        alarm(30);
        okm_list list{nullptr, 0};
        bool refused = okm_get_supported_algorithms(inherited, &list) == KM_ERROR_UNKNOWN_ERROR &&
                       strstr(okm_failure(), "forked") != nullptr;
        // There is no result to check: what matters is that the close returns, and a hang here is
        // ended by the alarm.
        okm_device_close(inherited);
        okm_device* own = nullptr;
        bool works = okm_device_connect(own_socket.c_str(), &own) == KM_ERROR_OK &&
                     okm_get_supported_algorithms(own, &list) == KM_ERROR_OK;
        // _exit ends the child on the spot. Returning would carry on with the child's copy of the
        // test, whose Daemon destructor would stop the parent's daemon, and a normal exit could
        // write out stdio buffers copied from the parent.
        _exit(refused && works ? 0 : 1);
    }
    return testing_support::WaitStatus(child);
}

TEST(ClientApi, AForkedChildGetsAClearFailureFromItsParentsDevice) {
    Daemon daemon;
    TempDir state;
    Device connected, embedded;
    ASSERT_EQ(okm_device_connect(daemon.sock.c_str(), &connected.dev), KM_ERROR_OK);
    ASSERT_EQ(okm_device_open(state.path().c_str(), &embedded.dev), KM_ERROR_OK);
    // Both kinds of device are tried, one on a daemon's socket and one on the TA of this process;
    // each child makes its own device through the running daemon.
    for (okm_device* dev : {connected.dev, embedded.dev}) {
        EXPECT_EQ(ChildUses(dev, daemon.sock), 0);
        // The parent's device is untouched by the child.
        okm_list list{nullptr, 0};
        EXPECT_EQ(okm_get_supported_algorithms(dev, &list), KM_ERROR_OK) << okm_failure();
        okm_list_free(&list);
    }
}

// A fork while another thread waits inside a call on the device (its
// daemon stopped) does not leave the child stuck behind that call: the
// child's calls on it fail at once, as for any inherited device.
TEST(ClientApi, AForkDuringACallDoesNotHangTheChild) {
    // Two daemons, because the first will be paused and cannot answer; the child needs the second
    // for a device of its own.
    Daemon stopped, own;
    Device connected;
    ASSERT_EQ(okm_device_connect(stopped.sock.c_str(), &connected.dev), KM_ERROR_OK);
    // A stopped process keeps its socket open but does not reply, so the thread's call blocks
    // instead of failing.
    ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);
    // Starts as an error, so the final check passes only if the call really returned success. The
    // thread writes it and the test reads it after the join, so it needs no lock.
    keymaster_error_t waited = KM_ERROR_UNKNOWN_ERROR;
    std::thread inside([&] {
        okm_list list{nullptr, 0};
        waited = okm_get_supported_algorithms(connected.dev, &list);
        okm_list_free(&list);
    });
    usleep(200 * 1000);  // the thread is inside its call, holding the device
    EXPECT_EQ(ChildUses(connected.dev, own.sock), 0);
    // Must come before the join, since the thread's call cannot return until its daemon runs
    // again.
    kill(stopped.pid, SIGCONT);
    inside.join();
    EXPECT_EQ(waited, KM_ERROR_OK) << "the parent's call, once its daemon went on";
}

// Named keys through the C API: a saved key lists without the TA, with
// the id of its public key; labels are checked; a taken label, an absent
// one and another key directory behave as documented.
TEST(ClientApi, NamedKeysSaveListGetAndRemove) {
    TempDir state;
    Device d;
    ASSERT_EQ(okm_device_open(state.path().c_str(), &d.dev), KM_ERROR_OK) << okm_failure();
    EXPECT_EQ(std::string(okm_key_dir(d.dev)), state.path() + "/keys");
    const Bytes blob = Generate(d.dev, EcSigningKey());
    ASSERT_EQ(okm_key_save(d.dev, "signer", blob.data(), blob.size(), nullptr, 0), KM_ERROR_OK)
        << okm_failure();
    EXPECT_EQ(okm_key_save(d.dev, "signer", blob.data(), blob.size(), nullptr, 0),
              KM_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(okm_failure()).find("a key labelled signer exists"), std::string::npos);
    // A label that would lead out of the key directory is refused as an argument.
    EXPECT_EQ(okm_key_save(d.dev, "../signer", blob.data(), blob.size(), nullptr, 0),
              KM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(okm_key_save(d.dev, "x", nullptr, 0, nullptr, 0), KM_ERROR_UNEXPECTED_NULL_POINTER);

    okm_key* keys = nullptr;
    size_t count = 0;
    ASSERT_EQ(okm_keys_list(d.dev, &keys, &count), KM_ERROR_OK) << okm_failure();
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(keys[0].label, "signer");
    EXPECT_EQ(keys[0].algorithm, KM_ALGORITHM_EC);
    EXPECT_EQ(keys[0].key_size, 256u);
    EXPECT_EQ(keys[0].flags, 0u);
    // The stored blob comes back byte for byte, so a listed key can be used directly in
    // operations.
    EXPECT_EQ(Bytes(keys[0].key_blob.data, keys[0].key_blob.data + keys[0].key_blob.size), blob);
    Buffer spki;
    ASSERT_EQ(okm_export_key(d.dev, KM_KEY_FORMAT_X509, blob.data(), blob.size(), nullptr, &spki.b),
              KM_ERROR_OK);
    EXPECT_EQ(Bytes(keys[0].public_key.data, keys[0].public_key.data + keys[0].public_key.size),
              spki.bytes());
    uint8_t id[SHA_DIGEST_LENGTH];
    // The id is the SHA-1 of the whole exported X.509 structure, not just of the key bits inside
    // it.
    SHA1(spki.b.data, spki.b.size, id);
    EXPECT_EQ(memcmp(keys[0].id, id, sizeof(id)), 0);
    EXPECT_TRUE(okm_params_find(keys[0].hw_enforced, KM_TAG_PURPOSE, 0) >= 0 ||
                okm_params_find(keys[0].sw_enforced, KM_TAG_PURPOSE, 0) >= 0);
    okm_keys_free(keys, count);

    okm_key key{};
    ASSERT_EQ(okm_key_get(d.dev, "signer", &key), KM_ERROR_OK);
    EXPECT_EQ(key.key_blob.size, blob.size());
    // Releases what the structure holds but not the structure itself, which is a local variable
    // and is used again below.
    okm_key_clear(&key);
    EXPECT_EQ(key.key_blob.data, nullptr);

    ASSERT_EQ(okm_key_remove(d.dev, "signer"), KM_ERROR_OK);
    EXPECT_EQ(okm_key_get(d.dev, "signer", &key), KM_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(okm_failure()).find("no key labelled signer"), std::string::npos);
    EXPECT_EQ(okm_key_remove(d.dev, "signer"), KM_ERROR_INVALID_ARGUMENT);

    TempDir other;
    // The test does not create this directory, so the save that follows also shows that it is made
    // when needed.
    ASSERT_EQ(okm_set_key_dir(d.dev, (other.path() + "/k").c_str()), KM_ERROR_OK);
    ASSERT_EQ(okm_key_save(d.dev, "there", blob.data(), blob.size(), nullptr, 0), KM_ERROR_OK);
    ASSERT_EQ(okm_keys_list(d.dev, &keys, &count), KM_ERROR_OK);
    // The count is one: just the key saved here, since the listing follows the directory now set
    // on the device.
    EXPECT_EQ(count, 1u);
    okm_keys_free(keys, count);
    ASSERT_EQ(chmod((other.path() + "/k").c_str(), 0777), 0);
    // The mode is checked again on each use of the directory, so it is refused now although the
    // same call worked a moment ago. The earlier array was already freed, so nothing is lost by
    // reusing `keys`.
    EXPECT_EQ(okm_keys_list(d.dev, &keys, &count), KM_ERROR_UNKNOWN_ERROR);
    EXPECT_NE(std::string(okm_failure()).find("writable by group or others"), std::string::npos);
    // The directory is still open to others, yet the answer concerns the null output, so arguments
    // are checked before the directory is looked at.
    EXPECT_EQ(okm_keys_list(d.dev, nullptr, &count), KM_ERROR_OUTPUT_PARAMETER_NULL);
}

}  // namespace
