// Members that hand out what earlier calls stored in the object.
#include "component_object.h"
#include "status_codes.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

HRESULT noValue(Bstr* out) {
    if (out == nullptr)
        return kE_POINTER;
    *out = nullptr;
    return kS_OK;
}

} // namespace

HRESULT CMZTQoCAPINQD::GetVerifyRtnSignerInfo(Bstr* SignerInfo) {
    return guarded([&]() -> HRESULT {
        if (SignerInfo == nullptr)
            return kE_POINTER;
        storedResult(state_.verifySignerInfo, SignerInfo);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::GetVerifyRtnCert(Bstr* Cert) {
    return guarded([&]() -> HRESULT {
        if (Cert == nullptr)
            return kE_POINTER;
        storedResult(state_.verifySignerCert, Cert);
        return kS_OK;
    });
}

// No member stores these three values: they are always null.
HRESULT CMZTQoCAPINQD::GetSignRtnContent(Bstr* strContent) {
    return noValue(strContent);
}

HRESULT CMZTQoCAPINQD::RQCAPIGetRtnSignature(Bstr* strSignature) {
    return noValue(strSignature);
}

HRESULT CMZTQoCAPINQD::GetDecrypRtnCert(Bstr* Cert) {
    return noValue(Cert);
}

HRESULT CMZTQoCAPINQD::RQCAPIGetRtnCert(Bstr* strCert) {
    return guarded([&]() -> HRESULT {
        if (strCert == nullptr)
            return kE_POINTER;
        storedResult(state_.returnedCert, strCert);
        state_.returnedCert.reset();
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIMZTGetCert(Bstr* strCert) {
    return guarded([&]() -> HRESULT {
        if (strCert == nullptr)
            return kE_POINTER;
        *strCert = nullptr;
        if (!state_.returnedCert) {
            state_.lastError = kStatusNoCertificate;
            return kS_OK;
        }
        state_.lastError = kStatusOk;
        storedResult(state_.returnedCert, strCert);
        return kS_OK;
    });
}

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
    if (strNotAfter == nullptr)
        return kE_POINTER;
    *strNotAfter = nullptr;
    if (!state_.returnedCert) {
        // The certificate text is empty: nothing to read a date from.
        state_.lastError = kStatusNoCertificate;
        return kS_OK;
    }
    // Reading the date needs the certificate decoder of later work.
    return notAvailable(__func__, strNotAfter);
}

} // namespace mztqocapi
