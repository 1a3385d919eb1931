// Owners for OpenSSL objects: `OsslPtr<X509>` frees its certificate with
// X509_free when it goes. Use them inside modules; plain pointers stay only
// where an interface hands an object over.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qo::platform {

template <typename T> struct OsslFree;

#define QO_OSSL_OWNER(Type, freeFunction)                                                          \
    template <> struct OsslFree<Type> {                                                            \
        void operator()(Type* object) const { freeFunction(object); }                              \
    }

// ASN1_INTEGER, ASN1_OCTET_STRING and ASN1_TIME are all ASN1_STRING.
QO_OSSL_OWNER(ASN1_STRING, ASN1_STRING_free);
QO_OSSL_OWNER(ASN1_OBJECT, ASN1_OBJECT_free);
QO_OSSL_OWNER(BIGNUM, BN_free);
QO_OSSL_OWNER(BIO, BIO_free_all);
QO_OSSL_OWNER(CMS_ContentInfo, CMS_ContentInfo_free);
QO_OSSL_OWNER(ECDSA_SIG, ECDSA_SIG_free);
QO_OSSL_OWNER(EVP_CIPHER, EVP_CIPHER_free);
QO_OSSL_OWNER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
QO_OSSL_OWNER(EVP_MD_CTX, EVP_MD_CTX_free);
QO_OSSL_OWNER(EVP_PKEY, EVP_PKEY_free);
QO_OSSL_OWNER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
QO_OSSL_OWNER(OSSL_DECODER_CTX, OSSL_DECODER_CTX_free);
QO_OSSL_OWNER(OSSL_PARAM, OSSL_PARAM_free);
QO_OSSL_OWNER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
QO_OSSL_OWNER(PKCS12, PKCS12_free);
QO_OSSL_OWNER(PKCS7, PKCS7_free);
QO_OSSL_OWNER(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free);
QO_OSSL_OWNER(PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free);
// A stack of general names frees its elements too.
QO_OSSL_OWNER(GENERAL_NAME, GENERAL_NAME_free);
QO_OSSL_OWNER(GENERAL_NAMES, GENERAL_NAMES_free);
QO_OSSL_OWNER(X509, X509_free);
QO_OSSL_OWNER(X509_CRL, X509_CRL_free);
QO_OSSL_OWNER(X509_EXTENSION, X509_EXTENSION_free);
QO_OSSL_OWNER(X509_NAME, X509_NAME_free);
QO_OSSL_OWNER(X509_NAME_ENTRY, X509_NAME_ENTRY_free);
QO_OSSL_OWNER(X509_ALGOR, X509_ALGOR_free);
QO_OSSL_OWNER(X509_PUBKEY, X509_PUBKEY_free);
QO_OSSL_OWNER(X509_REQ, X509_REQ_free);
QO_OSSL_OWNER(X509_STORE, X509_STORE_free);
QO_OSSL_OWNER(X509_SIG, X509_SIG_free);
QO_OSSL_OWNER(X509_STORE_CTX, X509_STORE_CTX_free);

#undef QO_OSSL_OWNER

template <typename T> using OsslPtr = std::unique_ptr<T, OsslFree<T>>;

// Stacks free their elements too.
struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Memory OpenSSL allocated for the caller (i2d_* output, ASN1_STRING_to_UTF8).
struct OpensslFree {
    void operator()(void* memory) const { OPENSSL_free(memory); }
};
template <typename T> using OpensslMemory = std::unique_ptr<T, OpensslFree>;

} // namespace qo::platform
