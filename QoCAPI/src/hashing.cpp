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
#include "platform/check.h"
#include "platform/codepage.h"
#include "platform/digits.h"
#include "platform/openssl_scope.h"
#include "platform/secure_wipe.h"
#include "platform/unique_fd.h"
#include "qocapi/page_paths.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "signing_internal.h"

using qo::platform::DigestKind;

namespace qocapi {

namespace {

// hashAlgorithm searches this table by code; QO_HASH_SHA1 and QO_HASH_SHA1_ALT both select SHA-1
// with a 20-byte digest. The last field is the digest length in bytes.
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
    // Bits outside QO_HASH_CODE_MASK are ignored, so extra flags don't stop a match; an unlisted
    // code gives null.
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

struct ProviderRelease {
    void operator()(QoProvider* provider) const { qoxCAPIReleaseProvider(provider); }
};

struct QoHashRecord {
    qo::platform::OsslPtr<EVP_MD_CTX> context;
    // The provider acquired at init is held for as long as the hash exists.
    std::unique_ptr<QoProvider, ProviderRelease> provider;
    std::size_t length = 0;
    // Set by a successful finalization; after that, update and final calls are refused.
    bool finished = false;
};

// There is no encode function: hash handles can only be freed.
const QoHandleMethods kQoHashMethods = {nullptr, qocapi::deleteRecord<QoHashRecord>};

int hashRecord(QoHandle* hash, QoHashRecord*& record) {
    int status = qoxCAPICheckHandle(hash, QO_HANDLE_HASH);
    if (status != kStatusOk)
        return status;
    record = static_cast<QoHashRecord*>(hash->object);
    // A finished hash is reported as a bad argument, so each hash yields at most one digest.
    return record->finished ? kStatusBadArgument : kStatusOk;
}

} // namespace

std::size_t qoxCAPIHashLength(std::uint32_t hashFlags) {
    const qocapi::HashAlgorithm* algorithm = qocapi::hashAlgorithm(hashFlags);
    return algorithm != nullptr ? algorithm->length : 0;
}

int QoXCAPI_HashInit(std::uint32_t hashFlags, QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    const qocapi::HashAlgorithm* algorithm = qocapi::hashAlgorithm(hashFlags);
    if (algorithm == nullptr)
        return kStatusBadArgument;
    std::unique_ptr<QoHashRecord> record(new (std::nothrow) QoHashRecord);
    if (!record) {
        QO_LOG_MALLOC("QoXCAPI_HashInit");
        return kStatusNoMemory;
    }
    QoProvider* provider = nullptr;
    const int status = qoxCAPIAcquireDefaultProvider(nullptr, nullptr, &provider, nullptr, 0);
    // Stored before the status check, so whatever the acquire call returned is released together
    // with the record on either path.
    record->provider.reset(provider);
    if (status != kStatusOk)
        return status;
    record->length = algorithm->length;
    record->context.reset(EVP_MD_CTX_new());
    if (!record->context ||
        EVP_DigestInit_ex(record->context.get(), algorithm->md(), nullptr) != 1) {
        QO_LOG_SYS("QoXCAPI_HashInit", "CryptCreateHash", ERR_get_error());
        ERR_clear_error();
        return kStatusNotAvailable;
    }
    // If wrapping fails, the record goes and takes the context and provider with it.
    return qocapi::wrapRecord(QO_HANDLE_HASH, std::move(record), &kQoHashMethods, out);
}

int QoXCAPI_HashUpdate(QoHandle* hash, const unsigned char* data, std::size_t length) {
    QoHashRecord* record = nullptr;
    int status = hashRecord(hash, record);
    if (status != kStatusOk)
        return status;
    // A null pointer with zero length is accepted as an empty update.
    if (data == nullptr && length > 0)
        return kStatusBadArgument;
    if (length > 0 && EVP_DigestUpdate(record->context.get(), data, length) != 1) {
        QO_LOG_SYS("QoXCAPI_HashUpdate", "CryptHashData", ERR_get_error());
        ERR_clear_error();
        return kStatusSystemFailure;
    }
    return kStatusOk;
}

int QoXCAPI_HashFinal(QoHandle* hash, QoBlob* digest) {
    QoHashRecord* record = nullptr;
    int status = hashRecord(hash, record);
    if (status != kStatusOk)
        return status;
    if (digest == nullptr)
        return kStatusBadArgument;
    if (record->length > kMaxDigest)
        return kStatusBufferTooSmall;
    // A caller's buffer that is too small must not cost the hash.
    if (digest->data != nullptr && digest->length < record->length) {
        // For SHA-256 into a 20-byte buffer, length becomes 32 and the same handle can be
        // finalized again with a larger buffer.
        digest->length = record->length;
        return kStatusBufferTooSmall;
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(record->context.get(), value, &length) != 1) {
        QO_LOG_SYS("QoXCAPI_HashFinal", "CryptGetHashParam", ERR_get_error());
        ERR_clear_error();
        return kStatusSystemFailure;
    }
    // The context is spent from here, so the flag stays set even if the copy into digest below
    // fails.
    record->finished = true;
    return qoxCAPIPutOutput(digest, value, length, false);
}

int QoXCAPI_HashData(std::uint32_t hashFlags, const unsigned char* data, std::size_t length,
                     QoBlob* digest) {
    if (digest == nullptr || (data == nullptr && length > 0))
        return kStatusBadArgument;
    // UniqueHandle releases the hash on every return, and each step runs only if the previous one
    // succeeded.
    qocapi::UniqueHandle hash;
    int status = QoXCAPI_HashInit(hashFlags, hash.put());
    if (status == kStatusOk)
        status = QoXCAPI_HashUpdate(hash.get(), data, length);
    if (status == kStatusOk)
        status = QoXCAPI_HashFinal(hash.get(), digest);
    return status;
}

int QoCAPI_CertGetDigest(const char* certText, std::uint32_t hashFlags, QoBlob* out) {
    return_val_if_fail(certText != nullptr && out != nullptr, kStatusBadArgument);
    if (qocapi::hashAlgorithm(hashFlags) == nullptr)
        return kStatusBadArgument;
    qocapi::UniqueBlob der;
    // The text is decoded as type "CERTIFICATE" into DER; the parse below must consume exactly
    // those bytes as one certificate, and the digest covers the DER.
    int status = QoXCAPI_Decode(certText, std::strlen(certText), "CERTIFICATE", der.put());
    if (status != kStatusOk)
        return status;
    const unsigned char* p = der.data();
    const qo::platform::OsslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        QO_LOG_SYS("QoCAPI_CertGetDigest", "CryptDecodeObject", ERR_get_error());
        ERR_clear_error();
        return kStatusCertificateUndecodable;
    }
    qocapi::UniqueBlob digest;
    status = QoXCAPI_HashData(hashFlags, der.data(), der.size(), digest.put());
    if (status != kStatusOk)
        return status;
    // The output is uppercase hex plus a NUL, so a 20-byte SHA-1 digest gives 40 characters.
    const std::string hex = qo::platform::upperHex(digest.data(), digest.size());
    return qoxCAPIPutOutput(out, hex.data(), hex.size(), true);
}

int QoCAPI_readFileAndHash(const char16_t* path, std::uint32_t hashFlags, QoBlob* out) {
    return_val_if_fail(path != nullptr && out != nullptr, kStatusBadArgument);
    // A zero hash code means no hashing: the file's raw bytes are returned instead of a digest.
    const bool hashing = (hashFlags & QO_HASH_CODE_MASK) != 0;
    if (hashing && qocapi::hashAlgorithm(hashFlags) == nullptr)
        return kStatusBadArgument;
    std::string utf8;
    // An embedded NUL would cut the path short at c_str(), so such a path is refused.
    if (!qo::platform::wideToCodePage(qo::platform::kCodePageUtf8, path, utf8) ||
        utf8.find('\0') != std::string::npos)
        return kStatusCodePageConversion;

    int opened = -1;
    int status = qoxCAPIOpenPagePath(utf8.c_str(), &opened);
    // Wrapped at once so the descriptor is closed on every return path.
    qo::platform::UniqueFd file(opened);
    if (status != kStatusOk) {
        QO_LOG_TEXT("QoCAPI_readFileAndHash", "the file cannot be opened");
        return status;
    }

    qocapi::UniqueHandle hash;
    if (hashing) {
        status = QoXCAPI_HashInit(hashFlags, hash.put());
        if (status != kStatusOk)
            return status;
    }
    // The file may be a PKCS#12 or other private data: wipe what held it.
    kelvane::SecretBuffer whole;
    unsigned char block[4096];
    for (;;) {
        ssize_t got = ::read(file.get(), block, sizeof block);
        // Interrupted reads are retried rather than treated as errors.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            QO_LOG_SYS("QoCAPI_readFileAndHash", "ReadFile", static_cast<unsigned long>(errno));
            // A read error ends the loop, and this status is what the function returns.
            status = kStatusWrongHandleType;
            break;
        }
        if (got == 0)
            break;
        // hash is non-null exactly when a hash code was requested.
        if (hash) {
            status = QoXCAPI_HashUpdate(hash.get(), block, static_cast<std::size_t>(got));
            if (status != kStatusOk)
                break;
        } else {
            whole.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
        }
    }
    // The stack block held file content, so it is wiped whatever the outcome.
    qo::platform::wipeSecret(block, sizeof block);
    // Without hashing, an empty file is an error; with hashing, it yields the digest of empty
    // input.
    if (status == kStatusOk) {
        if (hash)
            status = QoXCAPI_HashFinal(hash.get(), out);
        else if (whole.empty())
            status = kStatusWrongHandleType;
        else
            status = qoxCAPIPutOutput(out, whole.data(), whole.size(), false);
    }
    return status;
}
