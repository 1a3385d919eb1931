// A signed message as a page sends it to the verification members: decode
// it, take it apart (signer info and certificate, content, signature value,
// certificate roles, end-entity certificate) and verify it attached and
// detached against the user's (empty) stores. The first byte picks the text
// or DER form and how the rest is verified.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "isolated_folders.h"
#include "qocapi/handle.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/verification.h"

namespace {

void takeApart(const QoHandle* message) {
    qocapi::UniqueHandle signerInfo;
    (void)QoXCAPI_PKCS7GetSignerInfo(message, 0, signerInfo.put());
    qocapi::UniqueHandle signerCert;
    (void)QoXCAPI_PKCS7GetSignerCertificate(message, 0, signerCert.put());
    qocapi::UniqueBlob content;
    (void)QoXCAPI_PKCS7GetContent(message, content.put());
    qocapi::UniqueBlob digest;
    (void)QoXCAPI_PKCS7GetEncryptedDigest(message, digest.put());
    qocapi::UniqueHandle user;
    (void)QoXCAPI_PKCS7GetUserCertificate(message, user.put());
    QoHandle* endEntity = nullptr;
    QoHandle* root = nullptr;
    QoHandle** others = nullptr;
    std::uint32_t count = 0;
    if (QoXCAPI_PKCS7GetCertificates(message, &endEntity, &root, &others, &count) == 0) {
        qoxCAPIReleaseHandle(endEntity);
        qoxCAPIReleaseHandle(root);
        qoxCAPIReleaseHandles(others, count);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::isolateFolders("fuzz_pkcs7_message");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0];
    const std::uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;
    qocapi::UniqueHandle message;
    const std::uint32_t decodeFlags = (mode & 0x1) != 0 ? QO_CODEC_TEXT_IN : 0;
    if (QoXCAPI_DecodeObject(QO_HANDLE_PKCS7, rest, restSize, decodeFlags, message.put()) != 0)
        return 0;
    takeApart(message.get());
    static const unsigned char kData[] = "Order 5521: buy 40 shares";
    const bool detached = (mode & 0x2) != 0;
    qocapi::UniqueHandle signerInfo;
    qocapi::UniqueHandle signerCert;
    (void)QoXCAPI_Verify(nullptr, message.get(), (mode & 0x4) != 0 ? kData : nullptr,
                         (mode & 0x4) != 0 ? sizeof kData - 1 : 0, (mode & 0x8) != 0 ? "CN=x" : "",
                         (detached ? QO_VERIFY_DETACHED : 0) |
                             ((mode & 0x10) != 0 ? QO_VERIFY_CHAIN_CRL : 0),
                         0, signerInfo.put(), signerCert.put());
    return 0;
}
