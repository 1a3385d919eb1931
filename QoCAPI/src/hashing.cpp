// Hash objects, and the digests of files and certificates.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal.h"
#include "kelvane/secret.h"
#include "platform/codepage.h"
#include "platform/digits.h"
#include "qocapi/page_paths.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "signing_internal.h"

using qo::platform::DigestKind;

namespace qocapi {

namespace {

const HashAlgorithm kAlgorithms[] = {
    {QO_HASH_SHA1, "SHA1", EVP_sha1, DigestKind::Sha1, 20},
    {QO_HASH_MD5, "MD5", EVP_md5, DigestKind::Md5, 16},
    {QO_HASH_SHA1_ALT, "SHA1", EVP_sha1, DigestKind::Sha1, 20},
    {QO_HASH_SHA256, "SHA256", EVP_sha256, DigestKind::Sha256, 32},
    {QO_HASH_SHA384, "SHA384", EVP_sha384, DigestKind::Sha384, 48},
    {QO_HASH_SHA512, "SHA512", EVP_sha512, DigestKind::Sha512, 64},
};

} // namespace

const HashAlgorithm* hashAlgorithm(std::uint32_t hashFlags) {
    const std::uint32_t code = hashFlags & QO_HASH_CODE_MASK;
    for (const HashAlgorithm& algorithm : kAlgorithms)
        if (algorithm.code == code)
            return &algorithm;
    return nullptr;
}

} // namespace qocapi

namespace {

// Digests never exceed this; a longer one is refused as the system's
// output buffer would refuse it.
constexpr std::size_t kMaxDigest = 128;

struct QoHashRecord {
    EVP_MD_CTX* context = nullptr;
    QoProvider* provider = nullptr;
    std::size_t length = 0;
    bool finished = false;
};

void freeHash(QoHandle* handle) {
    auto* record = static_cast<QoHashRecord*>(handle->object);
    if (record == nullptr)
        return;
    EVP_MD_CTX_free(record->context);
    qoxCAPIReleaseProvider(record->provider);
    delete record;
}

const QoHandleMethods kQoHashMethods = {nullptr, freeHash};

int hashRecord(QoHandle* hash, QoHashRecord*& record) {
    int status = qoxCAPICheckHandle(hash, QO_HANDLE_HASH);
    if (status != QOCAPI_OK)
        return status;
    record = static_cast<QoHashRecord*>(hash->object);
    return record->finished ? QOCAPI_E_INVALID_ARGUMENT : QOCAPI_OK;
}

// 5006 is what the file operations answer for a failure of no other kind.
constexpr int kFileFailure = 5006;

class FileDescriptor {
public:
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
};

} // namespace

std::size_t qoxCAPIHashLength(std::uint32_t hashFlags) {
    const qocapi::HashAlgorithm* algorithm = qocapi::hashAlgorithm(hashFlags);
    return algorithm != nullptr ? algorithm->length : 0;
}

int QoXCAPI_HashInit(std::uint32_t hashFlags, QoHandle** out) {
    if (out == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    *out = nullptr;
    const qocapi::HashAlgorithm* algorithm = qocapi::hashAlgorithm(hashFlags);
    if (algorithm == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    auto* record = new (std::nothrow) QoHashRecord;
    if (record == nullptr) {
        QO_LOG_MALLOC("QoXCAPI_HashInit");
        return QOCAPI_E_NO_MEMORY;
    }
    QoHandle temporary{QO_HANDLE_HASH, record, &kQoHashMethods, nullptr};
    int status = qoxCAPIAcquireDefaultProvider(nullptr, nullptr, &record->provider, nullptr, 0);
    if (status != QOCAPI_OK) {
        freeHash(&temporary);
        return status;
    }
    record->length = algorithm->length;
    record->context = EVP_MD_CTX_new();
    if (record->context == nullptr ||
        EVP_DigestInit_ex(record->context, algorithm->md(), nullptr) != 1) {
        QO_LOG_SYS("QoXCAPI_HashInit", "CryptCreateHash", ERR_get_error());
        ERR_clear_error();
        freeHash(&temporary);
        return QOCAPI_E_NOT_AVAILABLE;
    }
    status = qoxCAPICreateHandle(QO_HANDLE_HASH, record, &kQoHashMethods, nullptr, out);
    if (status != QOCAPI_OK)
        freeHash(&temporary);
    return status;
}

int QoXCAPI_HashUpdate(QoHandle* hash, const unsigned char* data, std::size_t length) {
    QoHashRecord* record = nullptr;
    int status = hashRecord(hash, record);
    if (status != QOCAPI_OK)
        return status;
    if (data == nullptr && length > 0)
        return QOCAPI_E_INVALID_ARGUMENT;
    if (length > 0 && EVP_DigestUpdate(record->context, data, length) != 1) {
        QO_LOG_SYS("QoXCAPI_HashUpdate", "CryptHashData", ERR_get_error());
        ERR_clear_error();
        return QOCAPI_E_FAILED;
    }
    return QOCAPI_OK;
}

int QoXCAPI_HashFinal(QoHandle* hash, QoBlob* digest) {
    QoHashRecord* record = nullptr;
    int status = hashRecord(hash, record);
    if (status != QOCAPI_OK)
        return status;
    if (digest == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    if (record->length > kMaxDigest)
        return QOCAPI_E_BUFFER_TOO_SMALL;
    // A caller's buffer that is too small must not cost the hash.
    if (digest->data != nullptr && digest->length < record->length) {
        digest->length = record->length;
        return QOCAPI_E_BUFFER_TOO_SMALL;
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(record->context, value, &length) != 1) {
        QO_LOG_SYS("QoXCAPI_HashFinal", "CryptGetHashParam", ERR_get_error());
        ERR_clear_error();
        return QOCAPI_E_FAILED;
    }
    record->finished = true;
    return qoxCAPIPutOutput(digest, value, length, false);
}

int QoXCAPI_HashData(std::uint32_t hashFlags, const unsigned char* data, std::size_t length,
                     QoBlob* digest) {
    if (digest == nullptr || (data == nullptr && length > 0))
        return QOCAPI_E_INVALID_ARGUMENT;
    QoHandle* hash = nullptr;
    int status = QoXCAPI_HashInit(hashFlags, &hash);
    if (status == QOCAPI_OK)
        status = QoXCAPI_HashUpdate(hash, data, length);
    if (status == QOCAPI_OK)
        status = QoXCAPI_HashFinal(hash, digest);
    qoxCAPIReleaseHandle(hash);
    return status;
}

int QoCAPI_CertGetDigest(const char* certText, std::uint32_t hashFlags, QoBlob* out) {
    if (certText == nullptr || out == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    if (qocapi::hashAlgorithm(hashFlags) == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    QoBlob der;
    int status = QoXCAPI_Decode(certText, std::strlen(certText), "CERTIFICATE", &der);
    if (status != QOCAPI_OK)
        return status;
    const unsigned char* p = der.data;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.length));
    if (cert == nullptr || p != der.data + der.length) {
        QO_LOG_SYS("QoCAPI_CertGetDigest", "CryptDecodeObject", ERR_get_error());
        ERR_clear_error();
        X509_free(cert);
        qoxCAPIFreeBlob(&der);
        return QOCAPI_E_BAD_CERTIFICATE;
    }
    X509_free(cert);
    QoBlob digest;
    status = QoXCAPI_HashData(hashFlags, der.data, der.length, &digest);
    qoxCAPIFreeBlob(&der);
    if (status != QOCAPI_OK)
        return status;
    const std::string hex = qo::platform::upperHex(digest.data, digest.length);
    qoxCAPIFreeBlob(&digest);
    return qoxCAPIPutOutput(out, hex.data(), hex.size(), true);
}

int QoCAPI_readFileAndHash(const char16_t* path, std::uint32_t hashFlags, QoBlob* out) {
    if (path == nullptr || out == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    const bool hashing = (hashFlags & QO_HASH_CODE_MASK) != 0;
    if (hashing && qocapi::hashAlgorithm(hashFlags) == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    std::string utf8;
    if (!qo::platform::wideToCodePage(qo::platform::kCodePageUtf8, path, utf8) ||
        utf8.find('\0') != std::string::npos)
        return QOCAPI_E_CODE_PAGE;

    FileDescriptor file;
    int status = qoxCAPIOpenPagePath(utf8.c_str(), &file.fd);
    if (status != QOCAPI_OK) {
        QO_LOG_TEXT("QoCAPI_readFileAndHash", "the file cannot be opened");
        return status;
    }

    QoHandle* hash = nullptr;
    if (hashing) {
        status = QoXCAPI_HashInit(hashFlags, &hash);
        if (status != QOCAPI_OK)
            return status;
    }
    // The file may be a PKCS#12 or other private data: wipe what held it.
    kelvane::SecretBuffer whole;
    unsigned char block[4096];
    for (;;) {
        ssize_t got = ::read(file.fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            QO_LOG_SYS("QoCAPI_readFileAndHash", "ReadFile", static_cast<unsigned long>(errno));
            status = kFileFailure;
            break;
        }
        if (got == 0)
            break;
        if (hash != nullptr) {
            status = QoXCAPI_HashUpdate(hash, block, static_cast<std::size_t>(got));
            if (status != QOCAPI_OK)
                break;
        } else {
            whole.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
        }
    }
    OPENSSL_cleanse(block, sizeof block);
    if (status == QOCAPI_OK) {
        if (hash != nullptr)
            status = QoXCAPI_HashFinal(hash, out);
        else if (whole.empty())
            status = kFileFailure;
        else
            status = qoxCAPIPutOutput(out, whole.data(), whole.size(), false);
    }
    qoxCAPIReleaseHandle(hash);
    return status;
}
