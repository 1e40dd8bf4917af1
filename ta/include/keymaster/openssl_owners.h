// Scoped owners of crypto-library objects, one per library type the TA
// holds. Each releases its object with the library's own free function;
// BIGNUMs, which may hold key material, with the clearing one. An owner is
// the size of a pointer.
#ifndef KEYMASTER_OPENSSL_OWNERS_H_
#define KEYMASTER_OPENSSL_OWNERS_H_

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace keymaster {

template <typename T, void (*Free)(T*)>
struct LibraryFree {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using LibraryPtr = std::unique_ptr<T, LibraryFree<T, Free>>;

typedef LibraryPtr<EVP_PKEY, EVP_PKEY_free> EVP_PKEY_Ptr;
typedef LibraryPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> EVP_PKEY_CTX_Ptr;
typedef LibraryPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> PKCS8_PRIV_KEY_INFO_Ptr;
typedef LibraryPtr<BIGNUM, BN_clear_free> BIGNUM_Ptr;
typedef LibraryPtr<BN_CTX, BN_CTX_free> BN_CTX_Ptr;
typedef LibraryPtr<EC_POINT, EC_POINT_free> EC_POINT_Ptr;
typedef LibraryPtr<EVP_MD_CTX, EVP_MD_CTX_free> EVP_MD_CTX_Ptr;
typedef LibraryPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> EVP_CIPHER_CTX_Ptr;
typedef LibraryPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> EVP_MAC_CTX_Ptr;

}  // namespace keymaster

#endif  // KEYMASTER_OPENSSL_OWNERS_H_
