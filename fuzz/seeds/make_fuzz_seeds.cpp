// Writes the seed corpora of the fuzz targets from valid messages built here:
//   make_fuzz_seeds OUT_DIR
// creates OUT_DIR/<target>/seed-NN for every target. Key blobs are made by a
// TA instance under the same device secret the blob fuzzer uses.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <keymaster/android_keymaster_messages.h>

#include "fuzz_state_dir.h"
#include "host_platform.h"
#include "orvik_keymaster_utils.h"
#include "support/boot_block.h"
#include "support/ta_client.h"
#include "ta_runtime.h"

using namespace keymaster;
using Bytes = std::vector<uint8_t>;

namespace {

// Root of every path Write builds; main sets it before the first call.
std::string g_out;

// Creates or overwrites one numbered seed, so n must be unique within a target: n = 3 gives
// seed-03. The result of mkdir is ignored because the directory already exists from the second
// seed on; if it could not be made, fopen fails and the program exits with 1.
void Write(const std::string& target, int n, const Bytes& bytes) {
    std::string dir = g_out + "/" + target;
    mkdir(dir.c_str(), 0700);
    char name[32];
    snprintf(name, sizeof(name), "/seed-%02d", n);
    FILE* f = fopen((dir + name).c_str(), "wb");
    if (f == nullptr) {
        perror("fopen");
        exit(1);
    }
    // An empty vector may have a null data(), so the write is skipped, but the empty file is still
    // created.
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Low byte first; bits above 16 are dropped. 4096 is 0x1000 and becomes 00 10.
void AppendU16(Bytes* b, uint32_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}

// One frame of the command-path fuzzer.
void Frame(Bytes* out, uint8_t selector, uint8_t caller, const Bytes& request) {
    // The header is six bytes: selector, caller, then capacity and request length as 16-bit
    // values. The request follows directly, so it must stay below 65536 bytes for its length to
    // fit.
    out->push_back(selector);
    out->push_back(caller);
    // The field counts units of 16 bytes: 4096 * 16 = 65536.
    AppendU16(out, 4096);  // capacity 64 KiB
    AppendU16(out, static_cast<uint32_t>(request.size()));
    out->insert(out->end(), request.begin(), request.end());
}

// Builds the description used both as a seed in its own right and to generate the real keys in
// main. It has to permit what main's begin step asks for (purpose, mode, digest, padding, MAC
// length), so change the two together. An algorithm outside the switch gets only the two common
// tags.
AuthorizationSet KeyDescription(keymaster_algorithm_t algorithm) {
    AuthorizationSet d;
    d.push_back_enum(KM_TAG_ALGORITHM, algorithm);
    // Lets the begin step run without an authentication token, which main does not supply.
    d.push_back_bool(KM_TAG_NO_AUTH_REQUIRED);
    switch (algorithm) {
    case KM_ALGORITHM_AES:
        d.push_back_int(KM_TAG_KEY_SIZE, 128);
        d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_ENCRYPT);
        d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
        d.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
        d.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_CBC);
        d.push_back_enum(KM_TAG_PADDING, KM_PAD_PKCS7);
        d.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
        // In bits; main's GCM begin asks for a MAC length of 128, exactly this minimum.
        d.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
        break;
    case KM_ALGORITHM_HMAC:
        d.push_back_int(KM_TAG_KEY_SIZE, 256);
        d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
        d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
        d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256);
        d.push_back_int(KM_TAG_MIN_MAC_LENGTH, 128);
        break;
    case KM_ALGORITHM_RSA:
        d.push_back_int(KM_TAG_KEY_SIZE, 512);
        d.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
        d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
        d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_DECRYPT);
        d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
        d.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
        break;
    case KM_ALGORITHM_EC:
        d.push_back_int(KM_TAG_KEY_SIZE, 256);
        d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
        d.push_back_enum(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
        d.push_back_enum(KM_TAG_DIGEST, KM_DIGEST_NONE);
        break;
    }
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_fuzz_seeds OUT_DIR\n");
        return 2;
    }
    g_out = argv[1];
    // Creates only the last path component, so the parent must exist. An existing directory is
    // fine, since the result is ignored.
    mkdir(g_out.c_str(), 0700);

    // The order fixes the seed numbers of the loops below.
    const keymaster_algorithm_t kAlgorithms[] = {KM_ALGORITHM_AES, KM_ALGORITHM_HMAC,
                                                 KM_ALGORITHM_RSA, KM_ALGORITHM_EC};
    // Authorization sets: empty, each key description, one with blobs.
    int n = 0;
    // Numbering here: 00 is the empty set, 01 to 04 the algorithms in order, 05 the set with
    // blobs.
    Write("fuzz_authorization_set", n++, testing_support::SerializeMessage(AuthorizationSet()));
    for (keymaster_algorithm_t a : kAlgorithms)
        Write("fuzz_authorization_set", n++, testing_support::SerializeMessage(KeyDescription(a)));
    {
        // Adds blob and date tags, which none of the key descriptions contain.
        AuthorizationSet s;
        s.push_back_blob(KM_TAG_APPLICATION_ID, "app", 3);
        s.push_back_blob(KM_TAG_APPLICATION_DATA, "data", 4);
        s.push_back_date(KM_TAG_ACTIVE_DATETIME, 1234);
        s.push_back_long(KM_TAG_USER_SECURE_ID, 42);
        Write("fuzz_authorization_set", n++, testing_support::SerializeMessage(s));
    }

    // Messages: type byte, version byte, then a request of that type.
    {
        // Numbers are per target directory, so the count starts again.
        n = 0;
        // Writes the message once for each version byte 0 to 2. The body is serialized from the
        // same object each time, so the three files differ only in their second byte. The type
        // numbers passed in must match the cases of NewMessage in the message fuzzer. Six messages
        // give 18 seeds, 00 to 17.
        auto emit = [&](uint8_t type, const Serializable& msg) {
            for (uint8_t ver = 0; ver < 3; ++ver) {
                Bytes b = {type, ver};
                Bytes body = testing_support::SerializeMessage(msg);
                b.insert(b.end(), body.begin(), body.end());
                Write("fuzz_messages", n++, b);
            }
        };
        SupportedModesRequest modes;
        modes.algorithm = KM_ALGORITHM_AES;
        emit(1, modes);
        GenerateKeyRequest gen;
        gen.key_description.Reinitialize(KeyDescription(KM_ALGORITHM_AES));
        emit(4, gen);
        ImportKeyRequest imp;
        imp.key_description.Reinitialize(KeyDescription(KM_ALGORITHM_HMAC));
        imp.key_format = KM_KEY_FORMAT_RAW;
        // 32 characters, matching the 256-bit key size in the HMAC description.
        imp.key_data.Set(reinterpret_cast<const uint8_t*>("0123456789abcdef0123456789abcdef"), 32);
        emit(6, imp);
        BeginOperationRequest begin;
        // Placeholder bytes are enough, as the message fuzzer parses the field but does not open
        // the blob. The handle 7 below is equally arbitrary.
        begin.key_blob.Set(reinterpret_cast<const uint8_t*>("blob"), 4);
        begin.additional_params.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
        emit(10, begin);
        UpdateOperationRequest update;
        update.op_handle = 7;
        update.input.Reinitialize("input", 5);
        emit(11, update);
        FinishOperationRequest finish;
        finish.op_handle = 7;
        finish.signature.Reinitialize("sig", 3);
        emit(12, finish);
    }

    // Verified-boot blocks: the host's built-in block (boot state word only)
    // and a block around a real certificate under a state word that is
    // parsed.
    {
        Write("fuzz_boot_block", 0, boot_block::Gvb(0x4F524745, {}));
        Bytes modulus;
        const Bytes cert = boot_block::RealCertificate(&modulus);
        // An empty result means the certificate could not be made. Seeds written so far stay in
        // place.
        if (cert.empty()) {
            fprintf(stderr, "could not make the seed certificate\n");
            return 1;
        }
        Write("fuzz_boot_block", 1,
              boot_block::Gvb(0x4E455247, boot_block::Pad2048(boot_block::BuildSignatureBlock(cert))));
    }

    // Key blobs of every algorithm, and command sequences that use them.
    gfhost::Settings settings;
    settings.state_dir = fuzz_support::MakeStateDir("km-seeds");
    // Must equal the secret in the blob fuzzer: blob keys are derived from it, so under another
    // secret the unmodified blobs would fail their tag check. 64 hex digits make 32 bytes.
    settings.device_secret_hex = std::string(64, 'b');
    std::string error;
    // Has to come before the first key derivation, because the device secret is cached once
    // loaded.
    if (!gfhost::Configure(settings, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    gfhost::SetPrintSink([](const std::string&) {});
    gfhost::TaRuntime rt;
    // n numbers the blob seeds, two per algorithm, and m the command sequences, one per algorithm.
    n = 0;
    int m = 0;
    for (keymaster_algorithm_t a : kAlgorithms) {
        GenerateKeyRequest gen;
        gen.key_description.Reinitialize(KeyDescription(a));
        GenerateKeyResponse resp;
        // One failing algorithm does not stop the others, and the exit status remains 0. The
        // counters do not advance, so later seeds move down: without RSA, EC takes blob seeds 04
        // and 05 instead of 06 and 07.
        if (testing_support::Call(rt, GENERATE_KEY, gen, &resp) != 0 || resp.error != KM_ERROR_OK) {
            fprintf(stderr, "could not generate a seed key of algorithm %u\n", a);
            continue;
        }
        // As it is (flags 0), and without its tag for the fuzzer to re-tag
        // (flags 1).
        const uint8_t* kb = resp.key_blob.data;
        const size_t kb_size = resp.key_blob.size;
        // Flags 0 also mean no application id, which fits because the key description has none,
        // and purpose 0.
        Bytes as_is = {0x00};
        as_is.insert(as_is.end(), kb, kb + kb_size);
        Write("fuzz_key_blob", n++, as_is);
        Bytes untagged = {0x01};
        // The tag is the last kBlobTagSize bytes. It must be cut off, since the fuzzer appends a
        // new one after whatever it is given.
        untagged.insert(untagged.end(), kb, kb + kb_size - kBlobTagSize);
        Write("fuzz_key_blob", n++, untagged);

        // generate, begin from the blob (0x40), update and finish with the
        // handle (0x80), plus the supported-value queries.
        Bytes seq;
        // An empty request leaves just the header: 01 00 00 10 00 00.
        Frame(&seq, 1, 0, {});
        // Must precede the 0x40 frame, which begins an operation on the blob this one generates.
        Frame(&seq, 8, 0, testing_support::SerializeMessage(gen));
        AuthorizationSet params;
        const bool sym = a == KM_ALGORITHM_AES || a == KM_ALGORITHM_HMAC;
        if (a == KM_ALGORITHM_AES) {
            params.push_back_enum(KM_TAG_BLOCK_MODE, KM_MODE_GCM);
            params.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
            params.push_back_int(KM_TAG_MAC_LENGTH, 128);
        } else {
            // AES took the other branch, so sym here singles out HMAC.
            params.push_back_enum(KM_TAG_DIGEST, sym ? KM_DIGEST_SHA_2_256 : KM_DIGEST_NONE);
            if (a == KM_ALGORITHM_RSA) params.push_back_enum(KM_TAG_PADDING, KM_PAD_NONE);
            // 256 bits is the full SHA-256 output, above the description's minimum of 128.
            if (a == KM_ALGORITHM_HMAC) params.push_back_int(KM_TAG_MAC_LENGTH, 256);
        }
        // The purpose as a 32-bit little-endian value: 0 is encrypt for AES, 2 is sign for the
        // rest. Only the parameters follow; the key blob is left out of the body because the 0x40
        // selector stands for it.
        Bytes begin = {static_cast<uint8_t>(a == KM_ALGORITHM_AES ? 0 : 2), 0, 0, 0};
        Bytes ps = testing_support::SerializeMessage(params);
        begin.insert(begin.end(), ps.begin(), ps.end());
        Frame(&seq, 0x40, 0, begin);
        UpdateOperationRequest update;
        update.input.Reinitialize("0123456789abcdef", 16);
        Bytes up = testing_support::SerializeMessage(update);
        // The first 8 bytes are the serialized op_handle. They are dropped because the handle is
        // known only once begin has run; the 0x80 bit asks for it to be filled in. The selector
        // byte is 0x80 | 15 = 0x8F.
        Frame(&seq, 0x80 | 15, 0, Bytes(up.begin() + 8, up.end()));
        FinishOperationRequest finish;
        Bytes fin = testing_support::SerializeMessage(finish);
        // Same cut as for update; finish then carries no input or signature of its own.
        Frame(&seq, 0x80 | 16, 0, Bytes(fin.begin() + 8, fin.end()));
        Frame(&seq, 0, 1, {});
        // All frames go into one file, so that generate, begin, update and finish replay in this
        // order.
        Write("fuzz_command_path", m++, seq);
    }
    return 0;
}
