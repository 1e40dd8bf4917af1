// RSA and EC keys and their factories: generation and import checks, the two
// key-material forms, export, and the operation-factory registry.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "ec_key_factory.h"
#include "rsa_key_factory.h"
#include "support/asym_fixture.h"
#include "support/bn_u64.h"

using namespace keymaster;
using namespace asym_test;

namespace {

// Generates, imports, loads and exports RSA and EC keys and checks what each step records or
// refuses. A description goes to a factory, which returns a key blob and a set of tags; the blob
// is loaded into a Key, whose exported public key is compared with what OpenSSL makes of the same
// material. The fixture gives every test its own context and factories and fills in outputs a test
// does not ask for. Refusals are checked by error code and, where a message is listed, by the
// captured log, which also shows which of two checks ran first.
AuthorizationSet RsaDescription(uint32_t size, uint64_t exponent) {
    AuthorizationSet set;
    set.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    set.push_back_int(KM_TAG_KEY_SIZE, size);
    set.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, exponent);
    return set;
}

// The size alone picks the curve here: 224, 256, 384 and 521 each generate a key, while 512 is
// refused.
AuthorizationSet EcDescription(uint32_t size) {
    AuthorizationSet set;
    set.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    set.push_back_int(KM_TAG_KEY_SIZE, size);
    return set;
}

class AsymKeyTest : public ::testing::Test {
  protected:
    // Outputs left null are replaced by locals, so the factory gets valid pointers whatever the
    // test asks for. The tests of null outputs therefore call GenerateKey directly.
    keymaster_error_t Generate(const KeyFactory& factory, const AuthorizationSet& desc,
                               KeyMaterialBlob* blob = nullptr, AuthorizationSet* hw = nullptr) {
        KeyMaterialBlob local_blob;
        AuthorizationSet local_hw, sw;
        return factory.GenerateKey(desc, blob ? blob : &local_blob, hw ? hw : &local_hw, &sw);
    }
    keymaster_error_t Import(const KeyFactory& factory, const AuthorizationSet& desc,
                             const Bytes& der, AuthorizationSet* hw = nullptr,
                             KeyMaterialBlob* blob = nullptr,
                             keymaster_key_format_t format = KM_KEY_FORMAT_PKCS8) {
        KeyMaterialBlob material(der.data(), der.size());
        KeyMaterialBlob local_blob;
        AuthorizationSet local_hw, sw;
        return factory.ImportKey(desc, format, material, blob ? blob : &local_blob,
                                 hw ? hw : &local_hw, &sw);
    }

    // Must stay ahead of the factories: members are initialised in declaration order and both
    // factories are handed its address.
    FakeContext context_;
    RsaKeyFactory rsa_{&context_};
    EcKeyFactory ec_{&context_};
};

// Reads the exponent from the key itself rather than from recorded tags. OpenSSL allocates e
// because it starts null, so it is freed here; an exponent that does not convert to 64 bits is
// recorded as a failure.
uint64_t PublicExponent(EVP_PKEY* pkey) {
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    uint64_t value = 0;
    EXPECT_TRUE(BnToU64(e, &value));
    BN_free(e);
    return value;
}

TEST_F(AsymKeyTest, RsaGenerationStoresTraditionalDerAndExportsItsPublicKey) {
    KeyMaterialBlob blob;
    AuthorizationSet hw;
    ASSERT_EQ(KM_ERROR_OK, Generate(rsa_, RsaDescription(1024, 65537), &blob, &hw));
    uint64_t exponent = 0;
    uint32_t size = 0;
    EXPECT_TRUE(hw.GetTagValueLong(KM_TAG_RSA_PUBLIC_EXPONENT, &exponent));
    EXPECT_TRUE(hw.GetTagValueInt(KM_TAG_KEY_SIZE, &size));
    EXPECT_EQ(65537u, exponent);
    EXPECT_EQ(1024u, size);

    // The stored material is a PKCS#1 RSAPrivateKey, not PKCS#8.
    const unsigned char* p = blob.data();
    // d2i advances p past what it has read, so p is set back to the start of the blob before the
    // second parse.
    EVP_PKEY_Ptr parsed(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(blob.size())));
    ASSERT_NE(nullptr, parsed);
    p = blob.data();
    // Both forms begin with a SEQUENCE and a version number, but PKCS#8 continues with an
    // algorithm identifier where PKCS#1 has the modulus, so this parse must fail. The free below
    // accepts null and also releases the object should the parse succeed.
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(blob.size()));
    EXPECT_EQ(nullptr, p8);
    PKCS8_PRIV_KEY_INFO_free(p8);

    std::unique_ptr<Key> key;
    ASSERT_EQ(KM_ERROR_OK, Load(rsa_, Bytes(blob.data(), blob.data() + blob.size()), hw, &key));
    EVP_PKEY_Ptr pub = PublicKeyOf(*key);
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(1024, EVP_PKEY_get_bits(pub.get()));
    EXPECT_EQ(65537u, PublicExponent(pub.get()));
    // EVP_PKEY_eq returns 1 for a match and 0 or a negative value otherwise. The expression folds
    // every other result into 1, so the check passes only on a true match.
    EXPECT_EQ(0, EVP_PKEY_eq(pub.get(), parsed.get()) == 1 ? 0 : 1);
}

// Each row breaks one rule, apart from the one with neither property, whose exponent error shows
// that the exponent is looked up before the size. 2047 is not a multiple of 8, and 16392 is 8
// above 16384.
TEST_F(AsymKeyTest, RsaGenerationChecks) {
    struct Case {
        const char* name;
        AuthorizationSet desc;
        keymaster_error_t error;
        // Null means that no message is checked for the row, not that none may be logged.
        const char* log;
    };
    AuthorizationSet no_exponent;
    no_exponent.push_back_int(KM_TAG_KEY_SIZE, 1024);
    AuthorizationSet no_size;
    no_size.push_back_long(KM_TAG_RSA_PUBLIC_EXPONENT, 65537);
    AuthorizationSet neither;
    neither.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    Case cases[] = {
        {"no exponent", AuthorizationSet(no_exponent), KM_ERROR_INVALID_ARGUMENT,
         "No public exponent specified for RSA key generation"},
        {"no size", AuthorizationSet(no_size), KM_ERROR_UNSUPPORTED_KEY_SIZE,
         "No key size specified for RSA key generation"},
        {"neither: exponent first", AuthorizationSet(neither), KM_ERROR_INVALID_ARGUMENT,
         "No public exponent specified for RSA key generation"},
        {"2047 bits", RsaDescription(2047, 65537), KM_ERROR_UNSUPPORTED_KEY_SIZE,
         "Invalid key size of 2047 bits specified for RSA key generation"},
        {"16392 bits", RsaDescription(16392, 65537), KM_ERROR_UNSUPPORTED_KEY_SIZE,
         "Invalid key size of 16392 bits specified for RSA key generation"},
        // The library refuses these at once; no search for primes starts.
        {"256 bits", RsaDescription(256, 65537), KM_ERROR_INCOMPATIBLE_PADDING_MODE,
         "RSA key is too small to use with selected padding/digest"},
        {"exponent 0", RsaDescription(1024, 0), KM_ERROR_UNKNOWN_ERROR, nullptr},
        {"exponent 1", RsaDescription(1024, 1), KM_ERROR_UNKNOWN_ERROR, nullptr},
        {"exponent 65536", RsaDescription(1024, 65536), KM_ERROR_UNKNOWN_ERROR, nullptr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture per row, so a message logged by an earlier row cannot satisfy this one.
        LogCapture log;
        EXPECT_EQ(c.error, Generate(rsa_, c.desc));
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Has(c.log));
        }
    }
    KeyMaterialBlob blob;
    AuthorizationSet hw;
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL,
              rsa_.GenerateKey(RsaDescription(1024, 65537), &blob, &hw, nullptr));
}

// (1 << 32) + 3 is 4294967299 and (1 << 33) + 1 is 8589934593; both are odd, as RSA needs. A
// conversion through 32 bits would leave 3 and 1.
TEST_F(AsymKeyTest, RsaGenerationUsesTheFullExponent) {
    // Exponents above 32 bits do not fit what import accepts, nor an
    // unsigned long on 32-bit targets; generation takes them whole, and the
    // recorded exponent is the key's.
    for (uint64_t e : {65537ull, (1ull << 32) + 3, (1ull << 33) + 1}) {
        SCOPED_TRACE(e);
        KeyMaterialBlob blob;
        AuthorizationSet hw;
        ASSERT_EQ(KM_ERROR_OK, Generate(rsa_, RsaDescription(512, e), &blob, &hw));
        uint64_t recorded = 0;
        EXPECT_TRUE(hw.GetTagValueLong(KM_TAG_RSA_PUBLIC_EXPONENT, &recorded));
        EXPECT_EQ(e, recorded);
        std::unique_ptr<Key> key;
        ASSERT_EQ(KM_ERROR_OK, Load(rsa_, Bytes(blob.data(), blob.data() + blob.size()), hw, &key));
        // Compares with the key as loaded, not just with the tag. The temporary returned by
        // PublicKeyOf lives to the end of the full expression, so get() stays valid during the
        // call.
        EXPECT_EQ(e, PublicExponent(PublicKeyOf(*key).get()));
    }
}

TEST_F(AsymKeyTest, RsaImportExtendsTheDescriptionInOrderAndKeepsTheBytes) {
    Bytes der = PemToDer(kRsa1024Pem);
    AuthorizationSet hw;
    KeyMaterialBlob blob;
    ASSERT_EQ(KM_ERROR_OK, Import(rsa_, AuthorizationSet(), der, &hw, &blob));
    // Stops before the indexing below if an entry is missing. The description was empty, so these
    // four come from the import itself and their positions are fixed by the order in which it adds
    // them.
    ASSERT_EQ(4u, hw.size());
    EXPECT_EQ(KM_TAG_RSA_PUBLIC_EXPONENT, hw[0].tag);
    EXPECT_EQ(65537u, hw[0].long_integer);
    EXPECT_EQ(KM_TAG_KEY_SIZE, hw[1].tag);
    EXPECT_EQ(1024u, hw[1].integer);
    EXPECT_EQ(KM_TAG_ALGORITHM, hw[2].tag);
    EXPECT_EQ(static_cast<uint32_t>(KM_ALGORITHM_RSA), hw[2].enumerated);
    EXPECT_EQ(KM_TAG_ORIGIN, hw[3].tag);
    EXPECT_EQ(static_cast<uint32_t>(KM_ORIGIN_IMPORTED), hw[3].enumerated);
    // Import keeps the PKCS#8 bytes unchanged, whereas generation stores the traditional form.
    // Loading therefore has to accept both.
    EXPECT_EQ(der, Bytes(blob.data(), blob.data() + blob.size()));
}

// In the row on check order both values are wrong, 1024 against 2048 bits and 3 against 65537, and
// the exponent message proves which comparison comes first. The first row matches the exponent so
// that the size check is reached.
TEST_F(AsymKeyTest, RsaImportChecks) {
    Bytes rsa2048 = PemToDer(kRsa2048Pem);
    AuthorizationSet wrong_algorithm;
    wrong_algorithm.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
    struct Case {
        const char* name;
        AuthorizationSet desc;
        Bytes der;
        keymaster_error_t error;
        // The EC key row expects OpenSSL's own type numbers in the message, 408 for EC and 6 for
        // RSA.
        const char* log;
        keymaster_key_format_t format;
    };
    Case cases[] = {
        {"size mismatch", RsaDescription(1024, 65537), rsa2048, KM_ERROR_IMPORT_PARAMETER_MISMATCH,
         "Imported key size (2048 bits) does not match specified key size (1024 bits)",
         KM_KEY_FORMAT_PKCS8},
        {"exponent checked before size", RsaDescription(1024, 3), rsa2048,
         KM_ERROR_IMPORT_PARAMETER_MISMATCH,
         "Imported public exponent (65537) does not match specified public exponent (3)",
         KM_KEY_FORMAT_PKCS8},
        {"algorithm mismatch", AuthorizationSet(wrong_algorithm), rsa2048,
         KM_ERROR_IMPORT_PARAMETER_MISMATCH, nullptr, KM_KEY_FORMAT_PKCS8},
        {"raw format", AuthorizationSet(), rsa2048, KM_ERROR_UNSUPPORTED_KEY_FORMAT, nullptr,
         KM_KEY_FORMAT_RAW},
        {"empty material", AuthorizationSet(), Bytes(), KM_ERROR_INVALID_KEY_BLOB, nullptr,
         KM_KEY_FORMAT_PKCS8},
        {"EC key", AuthorizationSet(), PemToDer(kEcP384Pem), KM_ERROR_INVALID_KEY_BLOB,
         "EVP key algorithm was 408, not the expected 6", KM_KEY_FORMAT_PKCS8},
        {"65-bit exponent", AuthorizationSet(), PemToDer(kRsa3072E65Pem),
         KM_ERROR_INVALID_KEY_BLOB, nullptr, KM_KEY_FORMAT_PKCS8},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(c.error, Import(rsa_, c.desc, c.der, nullptr, nullptr, c.format));
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Has(c.log));
        }
    }
}

TEST_F(AsymKeyTest, BothMaterialFormsLoadAndExportTheSameKey) {
    EVP_PKEY_Ptr rsa = PemToPkey(kRsa1024Pem);
    EVP_PKEY_Ptr ec = PemToPkey(kEcP384Pem);
    struct Case {
        const AsymmetricKeyFactory* factory;
        const char* pem;
        EVP_PKEY* pkey;
    } cases[] = {{&rsa_, kRsa1024Pem, rsa.get()}, {&ec_, kEcP384Pem, ec.get()}};
    for (const Case& c : cases) {
        std::unique_ptr<Key> from_pkcs8, from_traditional;
        ASSERT_EQ(KM_ERROR_OK, Load(*c.factory, PemToDer(c.pem), AuthorizationSet(), &from_pkcs8));
        ASSERT_EQ(KM_ERROR_OK,
                  Load(*c.factory, TraditionalDer(c.pkey), AuthorizationSet(), &from_traditional));
        Bytes spki = ExportSpki(*from_pkcs8);
        EXPECT_FALSE(spki.empty());
        EXPECT_EQ(spki, ExportSpki(*from_traditional));
        // Independent oracle: OpenSSL's own SubjectPublicKeyInfo of the key.
        int len = i2d_PUBKEY(c.pkey, nullptr);
        // The usual two i2d calls: with null the function returns only the length, then it writes.
        // p is a copy because the second call moves it to the end.
        Bytes expected(len);
        unsigned char* p = expected.data();
        i2d_PUBKEY(c.pkey, &p);
        EXPECT_EQ(expected, spki);
    }
}

// The code depends on how far parsing gets. PKCS#8 names its algorithm, so a foreign key is
// recognised and refused as KM_ERROR_INVALID_KEY_BLOB; bytes that parse in neither form end in
// KM_ERROR_INVALID_ARGUMENT.
TEST_F(AsymKeyTest, LoadRefusesMaterialOfTheOtherAlgorithm) {
    EVP_PKEY_Ptr rsa = PemToPkey(kRsa1024Pem);
    EVP_PKEY_Ptr ec = PemToPkey(kEcP384Pem);
    std::unique_ptr<Key> key;
    // PKCS#8 of the other algorithm: a valid key of the wrong type.
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Load(ec_, PemToDer(kRsa1024Pem), {}, &key));
    EXPECT_EQ(KM_ERROR_INVALID_KEY_BLOB, Load(rsa_, PemToDer(kEcP384Pem), {}, &key));
    // Traditional DER of the other algorithm and garbage do not parse.
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, Load(ec_, TraditionalDer(rsa.get()), {}, &key));
    EXPECT_EQ(KM_ERROR_INVALID_ARGUMENT, Load(rsa_, Bytes(40, 0x5a), {}, &key));
    EXPECT_EQ(nullptr, key);
}

TEST_F(AsymKeyTest, ExportOffersOnlyThePublicKey) {
    std::unique_ptr<Key> key;
    ASSERT_EQ(KM_ERROR_OK, Load(rsa_, PemToDer(kRsa512Pem), AuthorizationSet(), &key));
    uint8_t* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_FORMAT,
              key->ExportKeyMaterial(KM_KEY_FORMAT_PKCS8, &data, &size));
    // Null outputs with an unsupported format give the format error, so the format is checked
    // before the pointers.
    EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_FORMAT,
              key->ExportKeyMaterial(KM_KEY_FORMAT_RAW, nullptr, nullptr));
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL,
              key->ExportKeyMaterial(KM_KEY_FORMAT_X509, &data, nullptr));
    // The refused calls must leave data untouched, or a caller might free a pointer it never
    // received.
    EXPECT_EQ(nullptr, data);

    size_t count = 0;
    EXPECT_EQ(KM_KEY_FORMAT_PKCS8, rsa_.SupportedImportFormats(&count)[0]);
    EXPECT_EQ(1u, count);
    EXPECT_EQ(KM_KEY_FORMAT_X509, ec_.SupportedExportFormats(&count)[0]);
    EXPECT_EQ(1u, count);
}

TEST_F(AsymKeyTest, EcGenerationOnEachCurveGivesNamedCurveAndUncompressedPoint) {
    struct Case {
        uint32_t size;
        int nid;
        // One format byte plus two coordinates, each rounded up to whole bytes: 1 + 2 * 28 = 57
        // for 224 bits, and for 521 bits 66 bytes per coordinate, 1 + 2 * 66 = 133.
        size_t point_len;
    } cases[] = {{224, NID_secp224r1, 57},
                 {256, NID_X9_62_prime256v1, 65},
                 {384, NID_secp384r1, 97},
                 {521, NID_secp521r1, 133}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        KeyMaterialBlob blob;
        AuthorizationSet hw;
        ASSERT_EQ(KM_ERROR_OK, Generate(ec_, EcDescription(c.size), &blob, &hw));
        std::unique_ptr<Key> key;
        ASSERT_EQ(KM_ERROR_OK, Load(ec_, Bytes(blob.data(), blob.data() + blob.size()), hw, &key));
        Bytes spki = ExportSpki(*key);
        const unsigned char* p = spki.data();
        X509_PUBKEY* xpub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
        ASSERT_NE(nullptr, xpub);
        const unsigned char* point = nullptr;
        int point_len = 0;
        X509_ALGOR* alg = nullptr;
        // get0 returns pointers into xpub, so they are used before it is freed at the end of the
        // loop body.
        ASSERT_EQ(1, X509_PUBKEY_get0_param(nullptr, &point, &point_len, &alg, xpub));
        int param_type = 0;
        const void* param = nullptr;
        X509_ALGOR_get0(nullptr, &param_type, &param, alg);
        // The parameters are the curve's OID, not explicit parameters.
        ASSERT_EQ(V_ASN1_OBJECT, param_type);
        EXPECT_EQ(c.nid, OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)));
        EXPECT_EQ(c.point_len, static_cast<size_t>(point_len));
        EXPECT_EQ(0x04, point[0]);
        X509_PUBKEY_free(xpub);
    }
}

TEST_F(AsymKeyTest, EcGenerationChecks) {
    {
        LogCapture log;
        EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_SIZE, Generate(ec_, EcDescription(512)));
        EXPECT_TRUE(log.Has("Unable to get EC group for key of size 512"));
    }
    {
        LogCapture log;
        AuthorizationSet no_size;
        no_size.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
        EXPECT_EQ(KM_ERROR_UNSUPPORTED_KEY_SIZE, Generate(ec_, no_size));
        EXPECT_TRUE(log.Has("No key size specified for EC key generation"));
    }
    KeyMaterialBlob blob;
    EXPECT_EQ(KM_ERROR_OUTPUT_PARAMETER_NULL,
              ec_.GenerateKey(EcDescription(256), &blob, nullptr, nullptr));
}

// The check run on every generated key passes a real key pair on each
// curve and refuses a private scalar that does not give the public point,
// or a key checked against another curve.
TEST_F(AsymKeyTest, EcKeyPairCheck) {
    const struct {
        const char* name;
        int nid;
    } curves[] = {{"P-224", NID_secp224r1},
                  {"P-256", NID_X9_62_prime256v1},
                  {"P-384", NID_secp384r1},
                  {"P-521", NID_secp521r1}};
    for (const auto& curve : curves) {
        SCOPED_TRACE(curve.name);
        // Two independent pairs on one curve, so that a scalar and a point can be combined that
        // are each valid but do not belong together.
        EVP_PKEY_Ptr a(EVP_EC_gen(curve.name)), b(EVP_EC_gen(curve.name));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(KM_ERROR_OK, EcKeyFactory::CheckKeyPair(a.get(), curve.nid));

        // a's private scalar with b's public point.
        BIGNUM* priv = nullptr;
        // Room for the largest point, P-521: 1 + 2 * 66 = 133 bytes. pub_len then carries the real
        // length for the smaller curves.
        uint8_t pub[1 + 2 * 66];
        size_t pub_len = 0;
        ASSERT_EQ(1, EVP_PKEY_get_bn_param(a.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv));
        ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(b.get(), OSSL_PKEY_PARAM_PUB_KEY, pub,
                                                     sizeof(pub), &pub_len));
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve.name, 0);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
        // The builder refers to priv and pub until this call copies them into params, so neither
        // may be released earlier.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY* mixed = nullptr;
        ASSERT_EQ(1, EVP_PKEY_fromdata_init(ctx));
        // OpenSSL assembles the key without comparing scalar and point, which the ASSERT relies
        // on; the mismatch is left for CheckKeyPair to find.
        ASSERT_EQ(1, EVP_PKEY_fromdata(ctx, &mixed, EVP_PKEY_KEYPAIR, params));
        EVP_PKEY_Ptr mixed_key(mixed);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_clear_free(priv);
        EXPECT_NE(KM_ERROR_OK, EcKeyFactory::CheckKeyPair(mixed_key.get(), curve.nid));
    }
    // A valid pair on the wrong curve: only the curve comparison can refuse it.
    EVP_PKEY_Ptr p256(EVP_EC_gen("P-256"));
    EXPECT_NE(KM_ERROR_OK, EcKeyFactory::CheckKeyPair(p256.get(), NID_secp384r1));
}

TEST_F(AsymKeyTest, EcImportExtendsTheDescriptionInOrder) {
    AuthorizationSet hw;
    ASSERT_EQ(KM_ERROR_OK, Import(ec_, AuthorizationSet(), PemToDer(kEcP384Pem), &hw));
    // RSA gets four entries; EC has no exponent, which leaves three. The last is counted here but
    // not looked at.
    ASSERT_EQ(3u, hw.size());
    EXPECT_EQ(KM_TAG_KEY_SIZE, hw[0].tag);
    EXPECT_EQ(384u, hw[0].integer);
    EXPECT_EQ(KM_TAG_ALGORITHM, hw[1].tag);
    EXPECT_EQ(static_cast<uint32_t>(KM_ALGORITHM_EC), hw[1].enumerated);
}

// secp256k1 has the same 256-bit size as P-256, so the curve must be told by its identity and not
// by its size. Explicit parameters are refused even when they describe P-256, because they carry
// no curve name.
TEST_F(AsymKeyTest, EcImportChecks) {
    AuthorizationSet rsa_algorithm;
    rsa_algorithm.push_back_enum(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
    struct Case {
        const char* name;
        AuthorizationSet desc;
        Bytes der;
        keymaster_error_t error;
    } cases[] = {
        {"size mismatch", EcDescription(256), PemToDer(kEcP384Pem),
         KM_ERROR_IMPORT_PARAMETER_MISMATCH},
        {"algorithm mismatch", AuthorizationSet(rsa_algorithm), PemToDer(kEcP384Pem),
         KM_ERROR_IMPORT_PARAMETER_MISMATCH},
        {"secp256k1", AuthorizationSet(), PemToDer(kEcSecp256k1Pem), KM_ERROR_UNSUPPORTED_EC_FIELD},
        {"explicit P-256 parameters", AuthorizationSet(), PemToDer(kEcP256ExplicitPem),
         KM_ERROR_UNSUPPORTED_EC_FIELD},
        {"RSA key", AuthorizationSet(), PemToDer(kRsa512Pem), KM_ERROR_INVALID_KEY_BLOB},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(c.error, Import(ec_, c.desc, c.der));
        // Unlike an RSA size or exponent mismatch, an EC mismatch is refused without a log line.
        if (c.error == KM_ERROR_IMPORT_PARAMETER_MISMATCH) {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST_F(AsymKeyTest, OperationFactoriesByPurpose) {
    for (keymaster_purpose_t purpose :
         {KM_PURPOSE_ENCRYPT, KM_PURPOSE_DECRYPT, KM_PURPOSE_SIGN, KM_PURPOSE_VERIFY}) {
        const OperationFactory* factory = rsa_.GetOperationFactory(purpose);
        ASSERT_NE(nullptr, factory);
        EXPECT_EQ(KM_ALGORITHM_RSA, factory->kind().algorithm);
        EXPECT_EQ(purpose, factory->kind().purpose);
        size_t count = 0;
        factory->SupportedDigests(&count);
        EXPECT_EQ(7u, count);
        EXPECT_EQ(nullptr, factory->SupportedBlockModes(&count));
    }
    size_t count = 0;
    const keymaster_padding_t* sign = rsa_.GetOperationFactory(KM_PURPOSE_SIGN)
                                          ->SupportedPaddingModes(&count);
    // Builds a vector from pointer and count, so the order of the modes is compared too. It has to
    // happen before count is overwritten by the next query.
    EXPECT_EQ((std::vector<keymaster_padding_t>{KM_PAD_NONE, KM_PAD_RSA_PKCS1_1_5_SIGN,
                                                KM_PAD_RSA_PSS}),
              std::vector<keymaster_padding_t>(sign, sign + count));
    const keymaster_padding_t* cipher = rsa_.GetOperationFactory(KM_PURPOSE_DECRYPT)
                                            ->SupportedPaddingModes(&count);
    EXPECT_EQ((std::vector<keymaster_padding_t>{KM_PAD_NONE, KM_PAD_RSA_OAEP,
                                                KM_PAD_RSA_PKCS1_1_5_ENCRYPT}),
              std::vector<keymaster_padding_t>(cipher, cipher + count));

    // EC keys sign and verify only, so a caller must test for null before using the factory.
    EXPECT_EQ(nullptr, ec_.GetOperationFactory(KM_PURPOSE_ENCRYPT));
    EXPECT_EQ(nullptr, ec_.GetOperationFactory(KM_PURPOSE_DECRYPT));
    const OperationFactory* ecdsa = ec_.GetOperationFactory(KM_PURPOSE_VERIFY);
    ASSERT_NE(nullptr, ecdsa);
    const keymaster_digest_t* digests = ecdsa->SupportedDigests(&count);
    EXPECT_EQ((std::vector<keymaster_digest_t>{KM_DIGEST_NONE, KM_DIGEST_SHA1, KM_DIGEST_SHA_2_224,
                                               KM_DIGEST_SHA_2_256, KM_DIGEST_SHA_2_384,
                                               KM_DIGEST_SHA_2_512}),
              std::vector<keymaster_digest_t>(digests, digests + count));
    EXPECT_EQ(nullptr, ecdsa->SupportedPaddingModes(&count));
}

}  // namespace
