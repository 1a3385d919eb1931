// Members that hand out what earlier calls stored in the object.
#include "component_object.h"
#include "crypto_results.h"
#include "qocapi/qoxcapi.h"
#include "status_messages.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

// Null output gives E_POINTER; otherwise the output is set to null and the call succeeds without
// touching lastError.
HRESULT noValue(Bstr* out) {
    if (out == nullptr)
        return kE_POINTER;
    *out = nullptr;
    return kS_OK;
}

} // namespace

// The signer info is stored only by a verification that succeeded and is cleared when the next
// verification starts. Reading it does not clear it, so repeated calls hand out the same value.
// lastError is left as it was.
HRESULT CMZTQoCAPINQD::GetVerifyRtnSignerInfo(Bstr* SignerInfo) {
    return guarded([&]() -> HRESULT {
        if (SignerInfo == nullptr)
            return kE_POINTER;
        storedResult(state_.verifySignerInfo, SignerInfo);
        return kS_OK;
    });
}

// Same rules as the signer info: set only by a successful verification, kept across reads, and
// lastError untouched.
HRESULT CMZTQoCAPINQD::GetVerifyRtnCert(Bstr* Cert) {
    return guarded([&]() -> HRESULT {
        if (Cert == nullptr)
            return kE_POINTER;
        storedResult(state_.verifySignerCert, Cert);
        return kS_OK;
    });
}

// No member stores these two values: they are always null.
HRESULT CMZTQoCAPINQD::GetSignRtnContent(Bstr* strContent) {
    return noValue(strContent);
}

HRESULT CMZTQoCAPINQD::RQCAPIGetRtnSignature(Bstr* strSignature) {
    return noValue(strSignature);
}

// This is a one-shot read: the stored certificate is reset after being handed out, so a second
// call no longer sees it. lastError is not changed, unlike RQCAPIMZTGetCert.
HRESULT CMZTQoCAPINQD::RQCAPIGetRtnCert(Bstr* strCert) {
    return guarded([&]() -> HRESULT {
        if (strCert == nullptr)
            return kE_POINTER;
        storedResult(state_.returnedCert, strCert);
        state_.returnedCert.reset();
        return kS_OK;
    });
}

// Unlike RQCAPIGetRtnCert, this keeps the certificate, so RQCAPIMZTGetNoAfter can still read it
// afterwards.
HRESULT CMZTQoCAPINQD::RQCAPIMZTGetCert(Bstr* strCert) {
    return guarded([&]() -> HRESULT {
        if (strCert == nullptr)
            return kE_POINTER;
        *strCert = nullptr;
        // With no stored certificate the output stays null and lastError becomes
        // kStatusNoCertificate.
        if (!state_.returnedCert) {
            state_.lastError = kStatusNoCertificate;
            return kS_OK;
        }
        state_.lastError = kStatusOk;
        storedResult(state_.returnedCert, strCert);
        return kS_OK;
    });
}

// The serial is handed out once: it is reset after a successful read, so the next call reports
// kStatusNoCertificate.
HRESULT CMZTQoCAPINQD::RQCAPIMZTGetSN(Bstr* pstrSN) {
    return guarded([&]() -> HRESULT {
        if (pstrSN == nullptr)
            return kE_POINTER;
        *pstrSN = nullptr;
        if (!state_.lastSignSerial) {
            state_.lastError = kStatusNoCertificate;
            return kS_OK;
        }
        state_.lastError = kStatusOk;
        storedResult(state_.lastSignSerial, pstrSN);
        state_.lastSignSerial.reset();
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIMZTGetNoAfter(Bstr* strNotAfter) {
    return guarded([&]() -> HRESULT {
        if (strNotAfter == nullptr)
            return kE_POINTER;
        *strNotAfter = nullptr;
        // An empty stored text is treated like no certificate at all.
        if (!state_.returnedCert || state_.returnedCert->empty()) {
            // The certificate text is empty: nothing to read a date from.
            state_.lastError = kStatusNoCertificate;
            return kS_OK;
        }
        OwnedText<char> date;
        state_.lastError =
            QoXCAPI_CertGetNotAfter(nullptr, state_.returnedCert->c_str(), 1, &date.text);
        // The library's status always becomes lastError, but the output is filled only when it
        // succeeded and actually returned text.
        if (state_.lastError == kStatusOk && date.text != nullptr)
            textResult(date.text, strNotAfter);
        return kS_OK;
    });
}

} // namespace mztqocapi
