// Enrolment members: the provider list, key pairs with their PKCS#10
// requests, installation of issued and CA certificates, a card's
// certificates in the personal store, and deletion of a user's certificate
// with its key. The second firm's configuration record: members_wpz.cpp.
#include <string>

#include "component_log.h"
#include "component_object.h"
#include "platform/codepage.h"
#include "qocapi/enrolment.h"
#include "qocapi/handle.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

// NTE_FAIL: what the request and acceptance members answer when they fail.
constexpr HRESULT kNteFail = static_cast<HRESULT>(0x80090020);

} // namespace

// Returns an empty string when no friendly name is set. The conversion's result is ignored, so the
// text is whatever wideToCodePage left in name.
std::string CMZTQoCAPINQD::friendlyNameUtf8() const {
    std::string name;
    if (state_.friendlyName)
        (void)qo::platform::wideToCodePage(qo::platform::kCodePageUtf8, *state_.friendlyName, name);
    return name;
}

// The second argument is ignored; the provider type comes from the object's state.
HRESULT CMZTQoCAPINQD::enumProviders(std::int32_t dwIndex, std::int32_t, Bstr* pbstrProvName) {
    return guarded([&]() -> HRESULT {
        if (pbstrProvName == nullptr)
            return kE_POINTER;
        *pbstrProvName = nullptr;
        char* name = nullptr;
        // A negative index never reaches the library and reports kStatusSystemFailure.
        state_.lastError = dwIndex < 0
                               ? kStatusSystemFailure
                               : QoXCAPI_EnumProviders(state_.providerType,
                                                       static_cast<std::uint32_t>(dwIndex), &name);
        if (state_.lastError == kStatusOk)
            utf8Result(name, pbstrProvName);
        // The library's allocation is freed on every path, after utf8Result has used it.
        qoxCAPIFree(name);
        return kS_OK;
    });
}

// Unlike most members, failures here also show in the HRESULT, as NTE_FAIL, beside the status in
// lastError.
HRESULT CMZTQoCAPINQD::createPKCS10Ex(Bstr dn, Bstr oid, Bstr bPIN, Bstr* strPKCS10) {
    return guarded([&]() -> HRESULT {
        if (strPKCS10 == nullptr)
            return kE_POINTER;
        *strPKCS10 = nullptr;
        kelvane::SecretBuffer subject;
        kelvane::SecretBuffer altNames;
        kelvane::SecretBuffer pin; // converted as pages expect; the card asks itself
        // The subject goes as the page wrote it (UTF-8 here), whatever the
        // code page: its non-ASCII values become BMPStrings.
        if (argumentToBytes(qo::platform::kCodePageUtf8, dn, subject) == ArgText::Failed ||
            !optionalArgument(oid, altNames) || !optionalArgument(bPIN, pin)) {
            // A failure in any of the three conversions is reported as a code-page failure,
            // whichever argument caused it.
            state_.lastError = kStatusCodePageConversion;
            return kNteFail;
        }
        qocapi::UniqueBlob request;
        // The provider name, key spec, key-generation flags and hash algorithm come from the
        // object's state. An unset provider name goes as null, an unset hash algorithm as empty
        // text, and the PIN is not passed.
        state_.lastError = QoXCAPI_CreatePKCS10(
            subject.c_str(), state_.providerType,
            state_.providerName ? state_.providerName->c_str() : nullptr,
            static_cast<std::uint32_t>(state_.keySpec),
            static_cast<std::uint32_t>(state_.genKeyFlags), altNames.c_str(),
            state_.hashAlgorithm ? state_.hashAlgorithm->c_str() : "", "", nullptr, request.put());
        NQD_LOG("createPKCS10Ex rtn = %d", state_.lastError);
        if (state_.lastError != kStatusOk)
            return kNteFail;
        textResult(request.view(), strPKCS10);
        return kS_OK;
    });
}

// Passes a null PIN, which createPKCS10Ex converts but never sends.
HRESULT CMZTQoCAPINQD::createPKCS10(Bstr dn, Bstr oid, Bstr* strPKCS10) {
    return createPKCS10Ex(dn, oid, nullptr, strPKCS10);
}

// Shared by the acceptance members. It returns NTE_FAIL only for unusable arguments; a failed
// installation still returns S_OK, with the status in lastError and any system code in
// systemError.
HRESULT CMZTQoCAPINQD::accept(Bstr certificate, std::uint32_t flags, Bstr pin, bool usePin,
                              std::uint32_t& systemError) {
    systemError = 0;
    kelvane::SecretBuffer text;
    kelvane::SecretBuffer pinText;
    // The PIN is examined only when usePin is set, so the members without a PIN never convert one.
    if (!requiredArgument(certificate, text) || (usePin && !optionalArgument(pin, pinText)))
        return kNteFail;
    // An empty PIN goes as null. The friendly-name string is a temporary that lives until this
    // call ends.
    state_.lastError = QoXCAPI_AcceptPKCS7(text.c_str(), flags,
                                           usePin && !pinText.empty() ? pinText.c_str() : nullptr,
                                           friendlyNameUtf8().c_str(), &systemError);
    NQD_LOG("QoXCAPI_AcceptPKCS7 rtn = %d", state_.lastError);
    return kS_OK;
}

// The result of accept is dropped, so the page learns the outcome only from lastError. The flags
// come from state_.acceptFlags.
HRESULT CMZTQoCAPINQD::acceptPKCS7(Bstr strCert) {
    return guarded([&]() -> HRESULT {
        std::uint32_t systemError = 0;
        (void)accept(strCert, static_cast<std::uint32_t>(state_.acceptFlags), nullptr, false,
                     systemError);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::acceptPKCS7Ex(Bstr bCert, Bstr bPIN) {
    return guarded([&]() -> HRESULT {
        std::uint32_t systemError = 0;
        if (accept(bCert, static_cast<std::uint32_t>(state_.acceptFlags), bPIN, true,
                   systemError) != kS_OK)
            return kNteFail;
        // A nonzero system error becomes the HRESULT itself; any other failure gives NTE_FAIL.
        if (state_.lastError != kStatusOk)
            return systemError != 0 ? static_cast<HRESULT>(systemError) : kNteFail;
        return kS_OK;
    });
}

// The flags come from the caller rather than from state_.acceptFlags.
HRESULT CMZTQoCAPINQD::RQCAPI_AcceptPKCS7(Bstr strCertificate, std::int32_t iFlags,
                                          std::int32_t* Ret) {
    return guarded([&]() -> HRESULT {
        if (Ret == nullptr)
            return kE_POINTER;
        std::uint32_t systemError = 0;
        const HRESULT hr =
            accept(strCertificate, static_cast<std::uint32_t>(iFlags), nullptr, false, systemError);
        *Ret = state_.lastError;
        // Ret is written before the HRESULT is chosen, so the page receives the status even when
        // the HRESULT reports failure.
        if (hr != kS_OK)
            return kNteFail;
        // A nonzero system error is returned as the HRESULT whatever lastError holds.
        return systemError != 0 ? static_cast<HRESULT>(systemError) : kS_OK;
    });
}

// The second argument is ignored. On a bad argument, rtn repeats the status already left in
// lastError.
HRESULT CMZTQoCAPINQD::RQCAPI_InstallCert(Bstr strCertificate, std::int32_t, std::int32_t* rtn) {
    return guarded([&]() -> HRESULT {
        if (rtn == nullptr)
            return kE_POINTER;
        kelvane::SecretBuffer text;
        if (requiredArgument(strCertificate, text))
            state_.lastError = QoXCAPI_AcceptCert(text.c_str());
        *rtn = state_.lastError;
        return kS_OK;
    });
}

// Shared by the register and unregister members. The flags reach only registration; removal takes
// just the provider name.
HRESULT CMZTQoCAPINQD::registerCertificates(Bstr provider, std::int32_t flags, bool add,
                                            std::int32_t* result) {
    return guarded([&]() -> HRESULT {
        if (result == nullptr)
            return kE_POINTER;
        kelvane::SecretBuffer name;
        if (requiredArgument(provider, name))
            state_.lastError = add ? QoXCAPI_RegisterCertificate(name.c_str(), nullptr,
                                                                 static_cast<std::uint32_t>(flags))
                                   : QoXCAPI_UnRegisterCertificate(name.c_str(), nullptr);
        *result = state_.lastError;
        return kS_OK;
    });
}

// Registration with flags 0.
HRESULT CMZTQoCAPINQD::RQCAPIRegisterCertificate(Bstr strProvider, std::int32_t* RetError) {
    return registerCertificates(strProvider, 0, true, RetError);
}

HRESULT CMZTQoCAPINQD::RQCAPIRegisterCertificateEx(Bstr bProvider, std::int32_t iDisableFlag,
                                                   std::int32_t* RetError) {
    return registerCertificates(bProvider, iDisableFlag, true, RetError);
}

HRESULT CMZTQoCAPINQD::RQCAPIUnRegisterCertificateEx(Bstr bProvider, std::int32_t iFlags,
                                                     std::int32_t* RetError) {
    return registerCertificates(bProvider, iFlags, false, RetError);
}

// A null provider, which the Ex form treats the same as an empty one.
HRESULT CMZTQoCAPINQD::RQCAPI_DeleteUsrCert(Bstr subject, std::int32_t flag, std::int32_t keyUsage,
                                            std::int32_t* Ret) {
    return RQCAPI_DeleteUsrCertEx(nullptr, subject, flag, keyUsage, Ret);
}

HRESULT CMZTQoCAPINQD::RQCAPI_DeleteUsrCertEx(Bstr strProvider, Bstr strSubject,
                                              std::int32_t iFlags, std::int32_t iKeyUsage,
                                              std::int32_t* Ret) {
    return guarded([&]() -> HRESULT {
        if (Ret == nullptr)
            return kE_POINTER;
        kelvane::SecretBuffer provider;
        kelvane::SecretBuffer subject;
        // Both arguments may be empty, and an empty provider is passed as null. The selection
        // guard spans the deletion call.
        if (optionalArgument(strProvider, provider) && optionalArgument(strSubject, subject)) {
            const SelectionTextGuard selection = prepareSelection(nullptr);
            state_.lastError =
                QoXCAPI_DeleteUsrCert(subject.c_str(), static_cast<std::uint32_t>(iFlags),
                                      static_cast<std::uint32_t>(iKeyUsage),
                                      provider.empty() ? nullptr : provider.c_str());
        }
        *Ret = state_.lastError;
        return kS_OK;
    });
}

} // namespace mztqocapi
