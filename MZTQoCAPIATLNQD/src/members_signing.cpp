// Signing. The second firm's members: members_wpz.cpp; verification:
// members_verification.cpp.
#include "component_object.h"
#include "crypto_results.h"
#include "dialog/dialog_settings.h"
#include "qocapi/signing.h"
#include "status_messages.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

constexpr std::uint32_t kIncludeNulFlag = 0x40000;
constexpr std::uint32_t kHashCodeDefault = 0;

} // namespace

HRESULT CMZTQoCAPINQD::RQCAPIAuth(Bstr strData, Bstr strSubject, Bstr strProvider, Bstr strPin,
                                  std::int32_t iFlags, std::int32_t iKeyUsage,
                                  Bstr* pstrSignature) {
    return guarded([&]() -> HRESULT {
        if (pstrSignature == nullptr)
            return kE_POINTER;
        *pstrSignature = nullptr;
        const auto flags = static_cast<std::uint32_t>(iFlags);
        kelvane::SecretBuffer data;
        kelvane::SecretBuffer subject;
        kelvane::SecretBuffer provider;
        kelvane::SecretBuffer pin;
        if (!requiredArgument(strData, data) || !optionalArgument(strSubject, subject) ||
            !optionalArgument(strProvider, provider) || !optionalArgument(strPin, pin))
            return kS_OK;
        // The selection dialog shows what is about to be signed; the text
        // is this call's alone, spent when the call's selection ends.
        // Without the text the dialog shows the selection message instead;
        // signing goes on either way.
        (void)QoDlg_SetDisplayTextW(state_.dialog, strData, qo::platform::bstrLength(strData));
        QoDlg_SetHtmlFlag(state_.dialog, flags);
        const SelectionTextGuard selection = prepareSelection(nullptr);
        // The buffer always ends in a NUL, which the flag adds to the data.
        const std::size_t length = data.size() + ((flags & kIncludeNulFlag) != 0 ? 1 : 0);
        qocapi::UniqueBlob signature;
        state_.lastError = QoCAPI_SignEx(
            reinterpret_cast<const unsigned char*>(data.c_str()), length, subject.c_str(), nullptr,
            provider.size() != 0 ? provider.c_str() : nullptr,
            pin.size() != 0 ? pin.c_str() : nullptr, flags, kHashCodeDefault,
            static_cast<std::uint32_t>(iKeyUsage), signature.put());
        if (state_.lastError == kStatusOk)
            textResult(signature.view(), pstrSignature);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIComposePKCS7(Bstr strCert, Bstr B64RawSignature, Bstr bData,
                                          std::int32_t iFlags, Bstr* pstrSignature) {
    return guarded([&]() -> HRESULT {
        if (pstrSignature == nullptr)
            return kE_POINTER;
        *pstrSignature = nullptr;
        kelvane::SecretBuffer cert;
        kelvane::SecretBuffer signature;
        kelvane::SecretBuffer data;
        if (!requiredArgument(strCert, cert) || !requiredArgument(B64RawSignature, signature) ||
            !optionalArgument(bData, data))
            return kS_OK;
        qocapi::UniqueBlob pkcs7;
        state_.lastError = QoXCAPI_ComposePKCS7(
            cert.c_str(), signature.c_str(), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), static_cast<std::uint32_t>(iFlags), kHashCodeDefault, pkcs7.put());
        if (state_.lastError == kStatusOk)
            textResult(pkcs7.view(), pstrSignature);
        return kS_OK;
    });
}

} // namespace mztqocapi
