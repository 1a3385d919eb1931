/*
 * Builds Certificate and Crl values from DER or from an existing X509. Each keeps the parsed
 * OpenSSL object in a shared_ptr beside its DER bytes, so sameAs can compare bytes. Parse failures
 * report BadEncoding and name the failing function through the thread-local last system error. The
 * output object is reset first, so it is never left half-filled.
 */
#include "platform/certificate.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/openssl_scope.h"
#include "store_io.h"

namespace qo::platform {

CertStatus Certificate::fromDer(const std::uint8_t* der, std::size_t length, Certificate& out) {
    // Reset first: on any failure the caller holds an empty certificate whose valid() is false,
    // never an earlier value.
    out = Certificate();
    if (der == nullptr || length == 0) {
        setLastSysError("d2i_X509", 0);
        return CertStatus::BadEncoding;
    }
    const unsigned char* p = der;
    // d2i_X509 moves p to the end of the certificate it read; der_ below uses that end.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (cert == nullptr) {
        certio::setOpenSslError("d2i_X509");
        return CertStatus::BadEncoding;
    }
    out.cert_.reset(cert, X509_free);
    // Keep exactly the bytes that were parsed: trailing data is not ours.
    out.der_.assign(der, p);
    return CertStatus::Ok;
}

Certificate Certificate::fromX509(X509* cert) {
    Certificate out;
    if (cert == nullptr)
        return out;
    unsigned char* der = nullptr;
    // i2d_X509 allocates der itself; owned frees it on every return path, including a failed
    // encoding.
    int length = i2d_X509(cert, &der);
    OpensslMemory<unsigned char> owned(der);
    if (length <= 0)
        return out;
    out.der_.assign(der, der + length);
    // Takes a reference of its own before the shared_ptr gets it, so X509_free releases only that
    // one and the caller keeps its reference.
    X509_up_ref(cert);
    out.cert_.reset(cert, X509_free);
    return out;
}

std::vector<std::uint8_t> Certificate::publicKeyInfo() const {
    std::vector<std::uint8_t> out;
    if (!cert_)
        return out;
    unsigned char* der = nullptr;
    // Returns empty when no certificate is set or the key info does not encode.
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert_.get()), &der);
    OpensslMemory<unsigned char> owned(der);
    if (length > 0)
        out.assign(der, der + length);
    return out;
}

CertStatus Crl::fromDer(const std::uint8_t* der, std::size_t length, Crl& out) {
    out = Crl();
    if (der == nullptr || length == 0) {
        setLastSysError("d2i_X509_CRL", 0);
        return CertStatus::BadEncoding;
    }
    const unsigned char* p = der;
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(length));
    if (crl == nullptr) {
        certio::setOpenSslError("d2i_X509_CRL");
        return CertStatus::BadEncoding;
    }
    out.crl_.reset(crl, X509_CRL_free);
    out.der_.assign(der, p);
    return CertStatus::Ok;
}

} // namespace qo::platform
