// Request and response messages: byte layouts in versions 0, 1 and 2 against
// hand-built strings, error responses, truncation and bad lengths.
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <keymaster/android_keymaster_messages.h>

#include "host_platform.h"
#include "support/wire_writer.h"

using namespace keymaster;
using testing_support::WireWriter;

namespace {

// Works through the Serializable base, so one helper serves all messages. The end check catches a
// SerializedSize() that disagrees with what Serialize writes for the same version and error code.
std::vector<uint8_t> Serialize(const Serializable& msg) {
    std::vector<uint8_t> out(msg.SerializedSize());
    uint8_t* end = msg.Serialize(out.data(), out.data() + out.size());
    EXPECT_EQ(out.data() + out.size(), end);
    return out;
}

// On success the message has to consume exactly `len` bytes, so a layout that forgets a field at
// its end fails here. On failure the cursor is not looked at. The test with trailing bytes calls
// Deserialize itself for this reason.
bool Parse(const std::vector<uint8_t>& in, Serializable* msg, size_t len) {
    const uint8_t* pos = in.data();
    const bool ok = msg->Deserialize(&pos, in.data() + len);
    if (ok) {
        EXPECT_EQ(in.data() + len, pos);
    }
    return ok;
}

// Gives string literals the type the blob setters take. Callers pass the length separately, so the
// literal's terminator is not part of the data.
const uint8_t* U8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Hand-built sets used inside the messages.
std::vector<uint8_t> EmptySet() { return WireWriter().u32(0).u32(0).u32(0); }
// One integer element: 4 bytes of tag and 4 of value, hence the elements size 8. The whole set is
// 12 + 8 = 20 bytes.
std::vector<uint8_t> KeySizeSet(uint32_t bits) {
    return WireWriter().u32(0).u32(1).u32(8).u32(KM_TAG_KEY_SIZE).u32(bits);
}
// The only blob starts at offset 0, and its length appears twice: before the indirect data and
// inside the element. A nonce of n bytes makes a set of 24 + n bytes.
std::vector<uint8_t> NonceSet(const std::string& nonce) {
    return WireWriter().blob(nonce).u32(1).u32(12).u32(KM_TAG_NONCE)
        .u32(static_cast<uint32_t>(nonce.size())).u32(0);
}

// A message factory plus the bytes its filled-in instance must produce.
struct Layout {
    const char* what;
    // With `fill` false it returns an untouched message of the same version, used as the target
    // for reading. The version has to match on both sides, because it is not part of the bytes and
    // decides which fields are expected.
    std::function<std::unique_ptr<Serializable>(int32_t ver, bool fill)> make;
    std::function<std::vector<uint8_t>(int32_t ver)> bytes;
};

// The version-dependent rows append their later fields at the end, so an older layout is a prefix
// of a newer one. Rows whose byte builder ignores its argument have the same layout in versions 0,
// 1 and 2. A message added here is picked up by both the round-trip and the truncation test.
std::vector<Layout> Layouts() {
    return {
        {"SupportedModesRequest",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<SupportedModesRequest>(v);
             if (fill) {
                 m->algorithm = KM_ALGORITHM_AES;
                 m->purpose = KM_PURPOSE_DECRYPT;
             }
             return m;
         },
         [](int32_t) { return WireWriter().u32(KM_ALGORITHM_AES).u32(KM_PURPOSE_DECRYPT).vec(); }},
        {"AddEntropyRequest",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<AddEntropyRequest>(v);
             if (fill) m->random_data.Reinitialize(U8("entropy"), 7);
             return m;
         },
         [](int32_t) { return WireWriter().blob("entropy").vec(); }},
        {"GetKeyCharacteristicsRequest",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<GetKeyCharacteristicsRequest>(v);
             if (fill) {
                 m->key_blob.Set(U8("BLOB"), 4);
                 // The tag has to be the one NonceSet writes; the value is arbitrary.
                 m->additional_params.push_back_blob(KM_TAG_NONCE, "id", 2);
             }
             return m;
         },
         [](int32_t) { return WireWriter().blob("BLOB").append(NonceSet("id")).vec(); }},
        {"ImportKeyRequest",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<ImportKeyRequest>(v);
             if (fill) {
                 m->key_description.push_back_int(KM_TAG_KEY_SIZE, 128);
                 m->key_format = KM_KEY_FORMAT_RAW;
                 m->key_data.Set(U8("0123456789abcdef"), 16);
             }
             return m;
         },
         [](int32_t) {
             // The description set comes first, then the format as a u32, then the key bytes
             // behind their length.
             return WireWriter().append(KeySizeSet(128)).u32(KM_KEY_FORMAT_RAW)
                 .blob("0123456789abcdef").vec();
         }},
        {"ExportKeyRequest",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<ExportKeyRequest>(v);
             if (fill) {
                 m->additional_params.push_back_blob(KM_TAG_NONCE, "n", 1);
                 m->key_format = KM_KEY_FORMAT_X509;
                 m->key_blob.Set(U8("kb"), 2);
             }
             return m;
         },
         [](int32_t) {
             // Here the parameters lead and the key blob comes last, the reverse of
             // GetKeyCharacteristicsRequest.
             return WireWriter().append(NonceSet("n")).u32(KM_KEY_FORMAT_X509).blob("kb").vec();
         }},
        {"BeginOperationRequest",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<BeginOperationRequest>(v);
             if (fill) {
                 m->purpose = KM_PURPOSE_SIGN;
                 m->key_blob.Set(U8("key-blob"), 8);
                 m->additional_params.push_back_int(KM_TAG_KEY_SIZE, 256);
             }
             return m;
         },
         [](int32_t) {
             return WireWriter().u32(KM_PURPOSE_SIGN).blob("key-blob").append(KeySizeSet(256)).vec();
         }},
        {"UpdateOperationRequest",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<UpdateOperationRequest>(v);
             if (fill) {
                 // All eight bytes differ, so a handle with swapped or missing bytes cannot
                 // compare equal.
                 m->op_handle = 0x1122334455667788ull;
                 m->input.Reinitialize(U8("data"), 4);
                 // Filled in for version 0 as well, where the expected bytes lack it: the
                 // serializer has to drop the field, not merely find it empty.
                 m->additional_params.push_back_blob(KM_TAG_NONCE, "ad", 2);
             }
             return m;
         },
         [](int32_t v) {
             WireWriter b;
             b.u64(0x1122334455667788ull).blob("data");
             if (v >= 1) b.append(NonceSet("ad"));
             return b.vec();
         }},
        {"FinishOperationRequest",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<FinishOperationRequest>(v);
             if (fill) {
                 m->op_handle = 42;
                 m->signature.Reinitialize(U8("sig"), 3);
                 m->additional_params.push_back_int(KM_TAG_KEY_SIZE, 1);
             }
             return m;
         },
         [](int32_t v) {
             WireWriter b;
             b.u64(42).blob("sig");
             // Version 0 ends after the signature at 8 + 4 + 3 = 15 bytes; from version 1 the
             // 20-byte set makes it 35.
             if (v >= 1) b.append(KeySizeSet(1));
             return b.vec();
         }},
        {"AbortOperationRequest",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<AbortOperationRequest>(v);
             // Both 32-bit halves are non-zero, so a handle cut to 32 bits would show.
             if (fill) m->op_handle = 0xFFFFFFFF00000001ull;
             return m;
         },
         [](int32_t) { return WireWriter().u64(0xFFFFFFFF00000001ull).vec(); }},
        {"SupportedListResponse",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<SupportedListResponse>(v);
             const uint32_t algs[] = {KM_ALGORITHM_RSA, KM_ALGORITHM_EC, KM_ALGORITHM_AES};
             // SetResults also sets the error to KM_ERROR_OK, which is why this row does not
             // assign it as the other responses do.
             if (fill) m->SetResults(algs, 3);
             return m;
         },
         [](int32_t) { return WireWriter().u32(0).u32(3).u32(1).u32(3).u32(32).vec(); }},
        {"GenerateKeyResponse",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<GenerateKeyResponse>(v);
             if (fill) {
                 // A response starts out as an unknown error, and an error response serializes to
                 // its code alone. Without this line the fields below would not reach the bytes.
                 m->error = KM_ERROR_OK;
                 m->key_blob.Set(U8("blob"), 4);
                 m->enforced.push_back_int(KM_TAG_KEY_SIZE, 2048);
                 m->unenforced.push_back_blob(KM_TAG_NONCE, "u", 1);
             }
             return m;
         },
         [](int32_t) {
             return WireWriter().u32(0).blob("blob").append(KeySizeSet(2048)).append(NonceSet("u"))
                 .vec();
         }},
        {"GetKeyCharacteristicsResponse",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<GetKeyCharacteristicsResponse>(v);
             if (fill) {
                 m->error = KM_ERROR_OK;
                 m->enforced.push_back_blob(KM_TAG_NONCE, "e", 1);
                 m->unenforced.push_back_int(KM_TAG_KEY_SIZE, 7);
             }
             return m;
         },
         [](int32_t) { return WireWriter().u32(0).append(NonceSet("e")).append(KeySizeSet(7)).vec(); }},
        {"ImportKeyResponse",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<ImportKeyResponse>(v);
             if (fill) {
                 m->error = KM_ERROR_OK;
                 m->key_blob.Set(U8("imported"), 8);
                 m->unenforced.push_back_int(KM_TAG_KEY_SIZE, 3);
             }
             return m;
         },
         [](int32_t) {
             // The enforced set was never filled but still takes its 12 zero bytes; leaving it out
             // would make a reader take the unenforced set for it.
             return WireWriter().u32(0).blob("imported").append(EmptySet()).append(KeySizeSet(3)).vec();
         }},
        {"ExportKeyResponse",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<ExportKeyResponse>(v);
             if (fill) {
                 m->error = KM_ERROR_OK;
                 m->key_data.Set(U8("spki"), 4);
             }
             return m;
         },
         [](int32_t) { return WireWriter().u32(0).blob("spki").vec(); }},
        {"BeginOperationResponse",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<BeginOperationResponse>(v);
             if (fill) {
                 m->error = KM_ERROR_OK;
                 m->op_handle = 7;
                 m->output_params.push_back_blob(KM_TAG_NONCE, "iv", 2);
             }
             return m;
         },
         [](int32_t v) {
             WireWriter b;
             b.u32(0).u64(7);
             // Version 0 is just error and handle, 12 bytes. The parameters arrive in version 1
             // here, whereas the update and finish responses gain theirs in version 2.
             if (v >= 1) b.append(NonceSet("iv"));
             return b.vec();
         }},
        {"UpdateOperationResponse",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<UpdateOperationResponse>(v);
             if (fill) {
                 m->error = KM_ERROR_OK;
                 m->output.Reinitialize(U8("out"), 3);
                 m->input_consumed = 16;
                 m->output_params.push_back_int(KM_TAG_KEY_SIZE, 9);
             }
             return m;
         },
         [](int32_t v) {
             WireWriter b;
             b.u32(0).blob("out");
             // This response changes in both steps: 4 + 4 + 3 = 11 bytes in version 0, 15 once the
             // consumed count is added, and 35 with the 20-byte parameter set.
             if (v >= 1) b.u32(16);
             if (v >= 2) b.append(KeySizeSet(9));
             return b.vec();
         }},
        {"FinishOperationResponse",
         [](int32_t v, bool fill) {
             auto m = std::make_unique<FinishOperationResponse>(v);
             if (fill) {
                 m->error = KM_ERROR_OK;
                 m->output.Reinitialize(U8("final"), 5);
                 m->output_params.push_back_int(KM_TAG_KEY_SIZE, 5);
             }
             return m;
         },
         [](int32_t v) {
             WireWriter b;
             b.u32(0).blob("final");
             // Versions 0 and 1 are the same here, so parameters set on a version 1 response are
             // not transmitted.
             if (v >= 2) b.append(KeySizeSet(5));
             return b.vec();
         }},
    };
}

class MessagesWire : public ::testing::Test {
  protected:
    // Truncated sets log their refusal; keep those lines out of the output.
    void SetUp() override { gfhost::SetPrintSink([](const std::string&) {}); }
    // The sink belongs to the process, not to the fixture, so it has to be reset or later tests
    // would lose their prints too.
    void TearDown() override { gfhost::SetPrintSink(nullptr); }
};

// Every message, in every version: serializes to its hand-built bytes, and
// the bytes read back into a fresh message re-serialize identically.
TEST_F(MessagesWire, LayoutsAndRoundTripsAcrossVersions) {
    for (const Layout& l : Layouts()) {
        for (int32_t ver : {0, 1, 2}) {
            SCOPED_TRACE(std::string(l.what) + " v" + std::to_string(ver));
            const std::vector<uint8_t> want = l.bytes(ver);
            auto sent = l.make(ver, true);
            // Checked with ASSERT so that a wrong size stops the case before the bytes are
            // compared.
            ASSERT_EQ(want.size(), sent->SerializedSize());
            EXPECT_EQ(want, Serialize(*sent));
            auto got = l.make(ver, false);
            ASSERT_TRUE(Parse(want, got.get(), want.size()));
            // Comparing the re-serialized bytes stands in for a field-by-field comparison, which
            // would need code for each message type.
            EXPECT_EQ(want, Serialize(*got));
        }
    }
}

// Every proper prefix of a message fails to deserialize, without reading
// past it (the sanitizers check the reads).
TEST_F(MessagesWire, TruncatedMessagesAreRefused) {
    for (const Layout& l : Layouts()) {
        for (int32_t ver : {0, 2}) {
            SCOPED_TRACE(std::string(l.what) + " v" + std::to_string(ver));
            const std::vector<uint8_t> full = l.bytes(ver);
            // The full length is left out because it has to succeed. The filled responses carry
            // KM_ERROR_OK, so even the 4-byte prefix holding a whole error code is incomplete;
            // with another code those 4 bytes would be a valid message.
            for (size_t len = 0; len < full.size(); ++len) {
                // Exactly the bytes of the prefix, so ASan sees any over-read.
                std::vector<uint8_t> prefix(full.begin(), full.begin() + len);
                // A fresh message for each length keeps fields read from one prefix out of the
                // next attempt.
                auto msg = l.make(ver, false);
                const uint8_t* pos = prefix.data();
                EXPECT_FALSE(msg->Deserialize(&pos, prefix.data() + len)) << "length " << len;
            }
        }
    }
}

TEST_F(MessagesWire, TrailingBytesAfterARequestAreLeftUnread) {
    std::vector<uint8_t> in = WireWriter().u64(5).raw("trailing");
    AbortOperationRequest req;
    const uint8_t* pos = in.data();
    ASSERT_TRUE(req.Deserialize(&pos, in.data() + in.size()));
    // The handle ends at byte 8 and the cursor stays there, so refusing or using what follows is
    // up to the caller.
    EXPECT_EQ(in.data() + 8, pos);
    EXPECT_EQ(5u, req.op_handle);
}

TEST_F(MessagesWire, ErrorResponsesCarryOnlyTheErrorCode) {
    GenerateKeyResponse rsp;
    rsp.key_blob.Set(U8("blob"), 4);
    rsp.enforced.push_back_int(KM_TAG_KEY_SIZE, 256);
    // Assigned after the body was filled, to show that the error code decides what is written: the
    // blob and the set are still in the object but not in the bytes.
    rsp.error = KM_ERROR_INVALID_KEY_BLOB;
    // Error codes are negative and travel as their two's complement u32, so -33 is written as
    // 0xFFFFFFDF.
    EXPECT_EQ(WireWriter().u32(static_cast<uint32_t>(-33)).vec(), Serialize(rsp));

    // Read back from exactly 4 bytes; the body stays empty.
    const std::vector<uint8_t> in = WireWriter().u32(static_cast<uint32_t>(-1000));
    GenerateKeyResponse back;
    ASSERT_TRUE(Parse(in, &back, in.size()));
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, back.error);
    EXPECT_EQ(0u, back.key_blob.size);
    EXPECT_EQ(nullptr, back.key_blob.data);
    EXPECT_EQ(0u, back.enforced.size());

    // A response starts out as an unknown error.
    EXPECT_EQ(KM_ERROR_UNKNOWN_ERROR, UpdateOperationResponse().error);
}

TEST_F(MessagesWire, DesignSizeExamples) {
    SupportedListResponse none;
    // A null pointer with a count of 0 is a valid empty list. The result is a success with a zero
    // count, 8 bytes in all, not an error response.
    none.SetResults(static_cast<const uint32_t*>(nullptr), 0);
    EXPECT_EQ(KM_ERROR_OK, none.error);
    EXPECT_EQ(WireWriter().u32(0).u32(0).vec(), Serialize(none));

    BeginOperationResponse begin(2);
    begin.error = KM_ERROR_OK;
    // Error 4, handle 8 and an empty parameter set 12 make 24.
    EXPECT_EQ(24u, begin.SerializedSize());

    UpdateOperationResponse update(2);
    update.error = KM_ERROR_OK;
    update.output.Reinitialize(U8("12345"), 5);
    update.input_consumed = 16;
    EXPECT_EQ(WireWriter().u32(0).blob("12345").u32(16).append(EmptySet()).vec(), Serialize(update));
    // Error 4, output 4 + 5, consumed count 4 and an empty set 12 make 29.
    EXPECT_EQ(29u, update.SerializedSize());
}

TEST_F(MessagesWire, LengthFieldsPastTheEndAreRefused) {
    // Key data claims more bytes than follow.
    const std::vector<uint8_t> import =
        WireWriter().append(EmptySet()).u32(KM_KEY_FORMAT_RAW).u32(17).raw("0123456789abcdef");
    ImportKeyRequest req;
    // The length says 17 but only 16 bytes follow, so a bound that is off by one would accept it.
    EXPECT_FALSE(Parse(import, &req, import.size()));

    // A supported list of 0x3FFFFFFF values.
    const std::vector<uint8_t> list = WireWriter().u32(0).u32(0x3FFFFFFF).u32(1).u32(2);
    // At 4 bytes each the claimed values need 0xFFFFFFFC bytes, which still fits in 32 bits
    // without wrapping, so the refusal has to come from comparing with the 8 bytes present.
    SupportedListResponse rsp;
    EXPECT_FALSE(Parse(list, &rsp, list.size()));
    // The claimed count must not be left behind, or a caller would walk results that were never
    // read.
    EXPECT_EQ(0u, rsp.results_length);
}

TEST_F(MessagesWire, DeserializingABlobFieldReplacesItsBytes) {
    const std::vector<uint8_t> first = WireWriter().blob("a much longer first blob");
    const std::vector<uint8_t> second = WireWriter().blob("ab");
    const std::vector<uint8_t> bad = WireWriter().u32(9).raw("ab");
    DeleteKeyRequest req;
    ASSERT_TRUE(Parse(first, &req, first.size()));
    ASSERT_TRUE(Parse(second, &req, second.size()));
    // The same request object is reused: the size drops from 24 to 2, so nothing of the longer
    // blob remains visible.
    EXPECT_EQ(2u, req.key_blob.size);
    EXPECT_EQ(0, memcmp(req.key_blob.data, "ab", 2));
    EXPECT_FALSE(Parse(bad, &req, bad.size()));
    // A failed read empties the field instead of keeping "ab", so the earlier key blob cannot be
    // relied on after a refusal.
    EXPECT_EQ(0u, req.key_blob.size);
}

TEST(MessagesWireDeathTest, ImpossibleVersionsStopTheProcess) {
    // EXPECT_DEATH runs the statement in a child process and matches the pattern against its
    // standard error, so the text of the failed condition is part of the expectation. The two
    // lines cover both ends of the accepted range, 0 to 2.
    EXPECT_DEATH(SupportedAlgorithmsRequest(-1), "ver >= 0");
    EXPECT_DEATH(UpdateOperationResponse(3), "ver <= 2");
}

// The failed condition leaves through the platform's debug print (here a
// sink that marks its lines), not the TA's own standard error, before the
// platform stops the TA.
TEST(MessagesWireDeathTest, AssertionFailuresReportThroughThePlatformPrint) {
    // The sink is installed inside the statement, so it exists only in the child process and the
    // parent needs no cleanup.
    EXPECT_DEATH(
        {
            gfhost::SetPrintSink([](const std::string& line) {
                // The prefix proves the route: an assertion message written straight to standard
                // error would lack it and the pattern would not match.
                fprintf(stderr, "platform print: %s\n", line.c_str());
            });
            SupportedAlgorithmsRequest request(-1);
        },
        "platform print: .*Assertion `ver >= 0' failed");
}

}  // namespace
