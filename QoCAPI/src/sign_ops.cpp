// The sign operations the component's members call: select a certificate,
// open its key, sign, and hand back the PKCS#7 as base64 text.
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/secure_wipe.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "signing_internal.h"

namespace {

QoConfirmDialogFn gConfirmDialog = nullptr;

// The handles of one operation, released when it ends whatever the outcome
// (in reverse order: PKCS#12 keys go with their store).
struct Handles {
    qocapi::UniqueHandle set;
    qocapi::UniqueHandle cert;
    qocapi::UniqueHandle key;
};

// The PKCS#7 of a signature; it holds the signed data, so it is wiped.
struct Message {
    std::vector<std::uint8_t> der;
    ~Message() {
        if (!der.empty())
            qo::platform::wipeSecret(der.data(), der.size());
    }
};

// QoXCAPI_Sign up to the DER of the PKCS#7. The end-to-end operations hand
// those bytes on as text, so they are not decoded into a handle first.
int signToDer(const QoHandle* cert, const unsigned char* data, std::size_t length, const char* pin,
              std::uint32_t signFlags, std::uint32_t hashCode, Message& out) {
    int status = qoxCAPICheckHandle(cert, QO_HANDLE_CERTIFICATE);
    if (status != kStatusOk)
        return status;
    if (data == nullptr && length > 0)
        return kStatusBadArgument;
    Handles h;
    qocapi::UniqueBlob signature;
    status = QoXCAPI_GetPrivateKey(cert, h.key.put());
    if (status == kStatusOk)
        status = QoXCAPI_PureSign(h.key.get(), data, length, pin,
                                  (hashCode & QO_HASH_CODE_MASK) | QO_HASH_DATA, signature.put());
    if (status == kStatusOk) {
        const bool detached = (signFlags & QO_SIGN_DETACHED) != 0;
        status = qocapi::composePkcs7(*static_cast<const QoCertContext*>(cert->object),
                                      signature.data(), signature.size(), hashCode,
                                      detached ? nullptr : data, detached ? 0 : length, out.der);
    }
    return status;
}

// Base64 text, a line feed after every 64 characters.
int encodeMessage(const Message& message, QoBlob* out) {
    return qobase64_encode(message.der.data(), message.der.size(), out);
}

} // namespace

void qoxCAPISetConfirmDialog(QoConfirmDialogFn dialog) {
    gConfirmDialog = dialog;
}

int qoxCAPIConfirmSign(std::uint32_t signFlags) {
    if (gConfirmDialog == nullptr) {
        QO_LOG_TEXT("qoxCAPIConfirmSign", "no confirmation dialog");
        return kStatusSystemFailure;
    }
    return gConfirmDialog(qoxCAPIParentWindow(), signFlags);
}

int QoXCAPI_Sign(const QoHandle* cert, const unsigned char* data, std::size_t length,
                 const char* pin, std::uint32_t signFlags, std::uint32_t hashCode, QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    Message message;
    int status = signToDer(cert, data, length, pin, signFlags, hashCode, message);
    if (status == kStatusOk)
        status =
            QoXCAPI_DecodeObject(QO_HANDLE_PKCS7, message.der.data(), message.der.size(), 0, out);
    return status;
}

int QoCAPI_SignEx(const unsigned char* data, std::size_t length, const char* subject,
                  const char* issuer, const char* provider, const char* pin,
                  std::uint32_t signFlags, std::uint32_t hashCode, std::uint32_t keyUsage,
                  QoBlob* out) {
    if (out == nullptr || (data == nullptr && length > 0))
        return kStatusBadArgument;
    int status = kStatusOk;
    if (signFlags & QO_SIGN_CONFIRM) {
        status = qoxCAPIConfirmSign(signFlags);
        if (status != kStatusOk)
            return status;
    }
    const std::uint32_t selectFlags = signFlags & ~QO_SIGN_CSP_NO_SIGNATURE_KEYS;
    Handles h;
    if (provider != nullptr && provider[0] != '\0') {
        status = QoXCAPI_LoadStoreFromCSP(provider, nullptr,
                                          signFlags & QO_SIGN_CSP_NO_SIGNATURE_KEYS, h.set.put());
        if (status == kStatusOk)
            status = qoxCAPIGetCertificate(h.set.get(), subject, issuer, nullptr, selectFlags,
                                           qoxCAPIKeyUsageSwitch() ? keyUsage : 0, h.cert.put());
    } else {
        status = QoXCAPI_GetUserCertificate(subject, issuer, nullptr, selectFlags, keyUsage,
                                            h.cert.put());
    }
    Message message;
    if (status == kStatusOk)
        status = signToDer(h.cert.get(), data, length, pin, signFlags, hashCode, message);
    if (status == kStatusOk)
        status = encodeMessage(message, out);
    return status;
}

int QoXCAPI_PFXSign(const unsigned char* pkcs12, std::size_t pkcs12Length, const char* password,
                    const unsigned char* data, std::size_t length, std::uint32_t signFlags,
                    std::uint32_t hashCode, std::uint32_t keyUsage, QoBlob* out) {
    if (pkcs12 == nullptr || pkcs12Length == 0 || out == nullptr || (data == nullptr && length > 0))
        return kStatusBadArgument;
    // The store's keys exist in memory only; releasing the store set at the
    // end (Handles) is what removes them, on success and on failure.
    Handles h;
    qocapi::UniqueBlob decoded;
    int status = QoXCAPI_LoadStoreFromPKCS12(pkcs12, pkcs12Length, password,
                                             signFlags & QO_SIGN_PFX_BASE64, h.set.put());
    if (status == kStatusOk)
        status =
            qoxCAPIGetCertificate(h.set.get(), "", "", nullptr, signFlags, keyUsage, h.cert.put());
    const unsigned char* input = data;
    std::size_t inputLength = length;
    if (status == kStatusOk && (signFlags & QO_SIGN_PFX_BASE64) != 0 && length > 0) {
        status = qobase64_decode(reinterpret_cast<const char*>(data), length, decoded.put());
        input = decoded.data();
        inputLength = decoded.size();
    }
    Message message;
    if (status == kStatusOk)
        status = signToDer(h.cert.get(), input, inputLength, nullptr, signFlags, hashCode, message);
    if (status == kStatusOk)
        status = encodeMessage(message, out);
    return status;
}
