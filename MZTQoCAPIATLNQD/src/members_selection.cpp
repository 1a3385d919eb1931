// Certificate selection from the user's personal store or from the key
// containers of a provider.
#include <cstring>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <optional>
#include <string>

#include "component_log.h"
#include "component_object.h"
#include "crypto_results.h"
#include "qocapi/cert_names.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"
#include "status_messages.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;
using qo::platform::kVT_ARRAY;
using qo::platform::kVT_BSTR;
using qo::platform::kVT_VARIANT;

namespace {

// The first prompt is used when picking a certificate for its serial number or its base64 text,
// and the second when picking one for its provider or container name.
constexpr const char* kSelectMessage = "Please select certificate";
constexpr const char* kSelectCertificateMessage = "Please select a Certificate...";

const char* orNull(const kelvane::SecretBuffer& text) {
    // An empty buffer becomes a null pointer, so the selection call applies no subject filter
    // rather than matching an empty one.
    return text.size() != 0 ? text.c_str() : nullptr;
}

// The certificate of a handle as base64 text (no armour).
int certificateText(const QoHandle* cert, qocapi::UniqueBlob& out) {
    // Returns the encoder's status; out receives the encoded blob, and callers read it only when
    // the status is kStatusOk.
    return QoXCAPI_EncodeObject(cert, QO_HANDLE_CERTIFICATE, out.put(), QO_CODEC_TEXT_OUT, 0);
}

// The values of one subject attribute joined with ";", or the whole name
// when `field` names none of the five; UTF-8. False when the name cannot be
// read.
bool subjectField(const QoHandle* cert, std::string_view field, std::string& out) {
    // Attribute names are matched case-insensitively and must have the same length, so "cn"
    // selects NID_commonName but "CNX" selects nothing.
    static const struct {
        const char* name;
        int nid;
    } kFields[] = {{"CN", NID_commonName},
                   {"E", NID_pkcs9_emailAddress},
                   {"O", NID_organizationName},
                   {"OU", NID_organizationalUnitName},
                   {"C", NID_countryName}};
    const QoCertContext* context = qoxCAPIHandleCertificate(cert);
    const X509_NAME* name = X509_get_subject_name(context->x509());
    if (name == nullptr)
        return false;
    int nid = NID_undef;
    for (const auto& f : kFields)
        if (field.size() == std::strlen(f.name) &&
            strncasecmp(field.data(), f.name, field.size()) == 0)
            nid = f.nid;
    // An unrecognised or empty field name falls back to the full subject text; a failing status or
    // a null text from GetCertSubject counts as an unreadable name.
    if (nid == NID_undef) {
        OwnedText<char> whole;
        if (GetCertSubject(cert, nullptr, false, &whole.text) != kStatusOk || whole.text == nullptr)
            return false;
        out = whole.text;
        return true;
    }
    out.clear();
    // The search starts at -1 to find the first entry, then each later search starts after index i
    // and ends at -1. For example, OU entries "Sales" and "East" give "Sales;East", and a name
    // with no such entry gives an empty string with true.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
        const std::optional<std::string> value =
            qocapi::certNameValue(X509_NAME_get_entry(name, i));
        // A single entry whose value cannot be converted makes the whole field fail; values
        // already joined are not returned.
        if (!value)
            return false;
        if (!out.empty())
            out += ';';
        out += *value;
    }
    return true;
}

} // namespace

// When the subject cannot be converted, the method returns false without changing lastError.
// Otherwise lastError always holds the selection status, and true means it was kStatusOk. The
// selection guard stays alive for the whole call, so the prompt set from message applies to it.
bool CMZTQoCAPINQD::selectUserCertificate(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                                          const char* message, QoHandle** cert) {
    kelvane::SecretBuffer filter;
    if (!optionalArgument(subject, filter))
        return false;
    const SelectionTextGuard selection = prepareSelection(message);
    state_.lastError = QoXCAPI_GetUserCertificate(orNull(filter), nullptr, nullptr,
                                                  static_cast<std::uint32_t>(Flags),
                                                  static_cast<std::uint32_t>(iKeyUsage), cert);
    return state_.lastError == kStatusOk;
}

HRESULT CMZTQoCAPINQD::RQXCAPISelectCert(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                                         Bstr* pstrCertSN) {
    // After the pointer check this always returns S_OK; callers must read lastError to tell a
    // failure apart from a cancelled or empty result, and in both cases the result is null.
    return guarded([&]() -> HRESULT {
        if (pstrCertSN == nullptr)
            return kE_POINTER;
        *pstrCertSN = nullptr;
        qocapi::UniqueHandle cert;
        if (!selectUserCertificate(subject, Flags, iKeyUsage, kSelectMessage, cert.put()))
            return kS_OK;
        int status = kStatusOk;
        // serialNumberHex reports through status, which overwrites lastError even on success; the
        // hex text is returned only when that status is kStatusOk.
        const std::string hex = serialNumberHex(cert.get(), nullptr, 0, status);
        state_.lastError = status;
        if (status == kStatusOk)
            textResult(hex, pstrCertSN);
        return kS_OK;
    });
}

// Shared body of the provider-name and container-name methods; container picks
// QoXCAPI_CertGetContainerName over QoXCAPI_CertGetProviderName. A failed lookup leaves out null
// and its status in lastError.
HRESULT CMZTQoCAPINQD::selectKeyName(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                                     bool container, Bstr* out) {
    return guarded([&]() -> HRESULT {
        if (out == nullptr)
            return kE_POINTER;
        *out = nullptr;
        qocapi::UniqueHandle cert;
        if (!selectUserCertificate(subject, Flags, iKeyUsage, kSelectCertificateMessage,
                                   cert.put()))
            return kS_OK;
        OwnedText<char> name;
        state_.lastError =
            container ? QoXCAPI_CertGetContainerName(cert.get(), nullptr, &name.text)
                      : QoXCAPI_CertGetProviderName(cert.get(), nullptr, &name.text, nullptr);
        if (state_.lastError != kStatusOk)
            return kS_OK;
        qocapi::UniqueBlob text;
        // As a side effect, the chosen certificate's base64 text is kept in verifySignerCert. An
        // encoding failure here only skips that step and changes neither lastError nor the
        // returned name.
        if (certificateText(cert.get(), text) == kStatusOk)
            state_.verifySignerCert = std::string(text.view());
        if (name.text != nullptr)
            utf8Result(name.text, out);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPI_UsrCertGetProvName(Bstr subject, std::int32_t Flags,
                                                 std::int32_t iKeyUsage, Bstr* pStrProvName) {
    return selectKeyName(subject, Flags, iKeyUsage, false, pStrProvName);
}

HRESULT CMZTQoCAPINQD::RQCAPI_UsrCertGetContainerName(Bstr subject, std::int32_t Flags,
                                                      std::int32_t iKeyUsage,
                                                      Bstr* pStrContainerName) {
    return selectKeyName(subject, Flags, iKeyUsage, true, pStrContainerName);
}

HRESULT CMZTQoCAPINQD::RQCAPI_XGetUserCertificate(Bstr strProvider, Bstr subject,
                                                  std::int32_t Flags, std::int32_t iKeyUsage,
                                                  Bstr* pstrBase64Cert) {
    return guarded([&]() -> HRESULT {
        if (pstrBase64Cert == nullptr)
            return kE_POINTER;
        *pstrBase64Cert = nullptr;
        kelvane::SecretBuffer provider;
        kelvane::SecretBuffer filter;
        if (!optionalArgument(strProvider, provider) || !optionalArgument(subject, filter))
            return kS_OK;
        NQD_LOG("cstrSubject: %s\n", filter.c_str());
        const SelectionTextGuard selection = prepareSelection(kSelectMessage);
        const auto flags = static_cast<std::uint32_t>(Flags);
        const auto keyUsage = static_cast<std::uint32_t>(iKeyUsage);
        qocapi::UniqueHandle cert;
        // With no provider the user's personal store is searched. Otherwise the provider's
        // certificates are loaded into a temporary store, which is released at the end of the
        // block while cert keeps its own handle.
        if (provider.size() == 0) {
            state_.lastError = QoXCAPI_GetUserCertificate(orNull(filter), nullptr, nullptr, flags,
                                                          keyUsage, cert.put());
        } else {
            qocapi::UniqueHandle store;
            state_.lastError =
                QoXCAPI_LoadStoreFromCSP(provider.c_str(), nullptr, flags, store.put());
            if (state_.lastError == kStatusOk)
                state_.lastError =
                    qoxCAPIGetCertificate(store.get(), orNull(filter), nullptr, nullptr, flags,
                                          qoxCAPIKeyUsageMask(keyUsage), cert.put());
        }
        if (state_.lastError != kStatusOk)
            return kS_OK;
        qocapi::UniqueBlob text;
        // The encoding status replaces the selection status in lastError, so a certificate that
        // was found but cannot be encoded still yields a null result.
        state_.lastError = certificateText(cert.get(), text);
        if (state_.lastError == kStatusOk)
            textResult(text.view(), pstrBase64Cert);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQXCAPIGetCertsEx(Bstr provider, Bstr subject, std::int32_t flag,
                                         std::int32_t keyUsage, std::int32_t disableATKeySpec,
                                         Variant* rtns) {
    return guarded([&]() -> HRESULT {
        if (rtns == nullptr)
            return kE_POINTER;
        qo::platform::variantInit(rtns);
        kelvane::SecretBuffer providerName;
        kelvane::SecretBuffer filter;
        if (!optionalArgument(provider, providerName) || !optionalArgument(subject, filter))
            return kS_OK;
        const SelectionTextGuard selection = prepareSelection(nullptr);
        qocapi::UniqueHandles found;
        const auto flags = static_cast<std::uint32_t>(flag);
        const auto mask = static_cast<std::uint32_t>(keyUsage);
        // disableATKeySpec is used only when certificates are read from a provider; the
        // personal-store search ignores it.
        state_.lastError =
            providerName.size() == 0
                ? QoXCAPI_GetUserCertificates(orNull(filter), flags, mask, found.put(),
                                              found.putCount())
                : QoXCAPI_GetCSPCertificates(providerName.c_str(), orNull(filter), flags, mask,
                                             static_cast<std::uint32_t>(disableATKeySpec),
                                             found.put(), found.putCount());
        if (state_.lastError != kStatusOk)
            return kS_OK;
        std::vector<std::string> texts;
        for (std::uint32_t i = 0; i < found.count(); ++i) {
            qocapi::UniqueBlob text;
            state_.lastError = certificateText(found[i], text);
            // If any one certificate fails to encode, the whole list is dropped and rtns stays the
            // empty variant set above, with that failure in lastError.
            if (state_.lastError != kStatusOk)
                return kS_OK;
            texts.emplace_back(text.view());
        }
        // Base64 text is ASCII, so it goes through textResult rather than UTF-8 conversion.
        textArray(texts, false, rtns);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQXCAPIGetCertSubject(Bstr subject, Bstr field, std::int32_t flag,
                                             std::int32_t keyUsage, Variant* rtns) {
    return guarded([&]() -> HRESULT {
        if (rtns == nullptr)
            return kE_POINTER;
        qo::platform::variantInit(rtns);
        kelvane::SecretBuffer filter;
        kelvane::SecretBuffer fieldName;
        if (!optionalArgument(subject, filter) || !optionalArgument(field, fieldName))
            return kS_OK;
        const SelectionTextGuard selection = prepareSelection(nullptr);
        qocapi::UniqueHandles found;
        // Subjects are always read from the user's personal store; there is no provider argument
        // here.
        state_.lastError = QoXCAPI_GetUserCertificates(
            orNull(filter), static_cast<std::uint32_t>(flag), static_cast<std::uint32_t>(keyUsage),
            found.put(), found.putCount());
        if (state_.lastError != kStatusOk)
            return kS_OK;
        std::vector<std::string> names;
        for (std::uint32_t i = 0; i < found.count(); ++i) {
            std::string name;
            if (!subjectField(found[i], fieldName.str(), name)) {
                // One unreadable subject discards all names collected so far and reports
                // kStatusCertificateUndecodable instead of the decoder's own status.
                state_.lastError = kStatusCertificateUndecodable;
                return kS_OK;
            }
            names.push_back(std::move(name));
        }
        textArray(names, true, rtns);
        return kS_OK;
    });
}

// Builds a variant holding an array of BSTR variants; an empty list gives a zero-length array. If
// the array cannot be created, out is left as the caller initialised it and lastError becomes
// kStatusSystemFailure.
void CMZTQoCAPINQD::textArray(const std::vector<std::string>& texts, bool utf8, Variant* out) {
    qo::platform::VariantArray* array =
        qo::platform::variantArrayCreate(static_cast<std::uint32_t>(texts.size()));
    if (array == nullptr) {
        state_.lastError = kStatusSystemFailure;
        return;
    }
    // The array is attached to out before it is filled, so a failure partway through can call
    // variantClear(out) to release the array together with the strings already stored.
    out->vt = kVT_ARRAY | kVT_VARIANT;
    out->array = array;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Bstr text = nullptr;
        if (utf8)
            utf8Result(texts[i], &text);
        else
            textResult(texts[i], &text);
        // A null string is treated as a conversion failure, and the whole result is cleared
        // instead of returning a partly filled array.
        if (text == nullptr) {
            qo::platform::variantClear(out);
            state_.lastError = kStatusSystemFailure;
            return;
        }
        array->items[i].vt = kVT_BSTR;
        array->items[i].bstrVal = text;
    }
}

} // namespace mztqocapi
