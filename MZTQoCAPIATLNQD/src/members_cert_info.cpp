// Certificate information and text coding. The members that read
// certificates or PKCS#7 data need the certificate decoder of later work and
// answer "not available" until then; the base64/PEM coder is complete.
#include <cstring>
#include <string>
#include <vector>

#include "component_object.h"
#include "status_codes.h"
#include "text_coding.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;
using qo::platform::kVT_BSTR;
using qo::platform::kVT_NULL;

HRESULT CMZTQoCAPINQD::RQXCAPICertGetSerialNumber(Bstr, std::int32_t, Bstr* SerialNumber) {
    return notAvailable(__func__, SerialNumber);
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetDigest(Bstr, std::int32_t, Bstr* pstrDigest) {
    return notAvailable(__func__, pstrDigest);
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetSubject(Bstr, std::int32_t, Bstr* strSubject) {
    return notAvailable(__func__, strSubject);
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetIssuer(Bstr, std::int32_t, Bstr* strIssuer) {
    return notAvailable(__func__, strIssuer);
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetNotBefore(Bstr, std::int32_t, Bstr* strNotBefore) {
    return notAvailable(__func__, strNotBefore);
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetNotAfter(Bstr, std::int32_t, Bstr* strNotAfter) {
    return notAvailable(__func__, strNotAfter);
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetPublicKey(Bstr, std::int32_t, Bstr* strPublicKey) {
    return notAvailable(__func__, strPublicKey);
}

HRESULT CMZTQoCAPINQD::RQXCAPIPKCS7GetUserCertificate(Bstr, Bstr* x509) {
    return notAvailable(__func__, x509);
}

HRESULT CMZTQoCAPINQD::RQCAPI_PKCS7GetSignerCert(Bstr, std::int32_t, std::int32_t, Bstr* Cert) {
    return notAvailable(__func__, Cert);
}

HRESULT CMZTQoCAPINQD::RQCAPIGetVerifiedContent(Bstr, Bstr, std::int32_t, Bstr* content) {
    return notAvailable(__func__, content);
}

HRESULT CMZTQoCAPINQD::RQCAPIVerifiedContent2File(Bstr pkcs7signature, Bstr, std::int32_t, Bstr,
                                                  std::int32_t* Ret) {
    if (Ret == nullptr)
        return kE_POINTER;
    if (bstrView(pkcs7signature).empty()) {
        // Nothing to take content from: nothing is written.
        *Ret = state_.lastError = kStatusOk;
        return kS_OK;
    }
    return notAvailable(__func__, nullptr, Ret);
}

HRESULT CMZTQoCAPINQD::RQCAPIPKCS7GetEncryptedDigest(Bstr, std::int32_t, Bstr* content) {
    return notAvailable(__func__, content);
}

// The certificate dialog belongs to the dialog layer of later work.
HRESULT CMZTQoCAPINQD::RQCAPIShowCertificateDlg(Bstr, Bstr, std::int32_t* iRtn) {
    return notAvailable(__func__, nullptr, iRtn);
}

HRESULT CMZTQoCAPINQD::RQXCAPIEncode(Bstr strData, Variant strPemTitle, Bstr* strEncoded) {
    return guarded([&]() -> HRESULT {
        if (strEncoded == nullptr)
            return kE_POINTER;
        *strEncoded = nullptr;
        kelvane::SecretBuffer data;
        switch (argument(strData, data)) {
        case ArgText::Null:
        case ArgText::Empty:
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        case ArgText::Failed:
            return kS_OK;
        case ArgText::Converted:
            break;
        }
        kelvane::SecretBuffer title;
        if (strPemTitle.vt == kVT_BSTR) {
            if (argument(strPemTitle.bstrVal, title) == ArgText::Failed)
                return kS_OK;
        } else if (strPemTitle.vt != kVT_NULL) {
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        }
        const kelvane::SecretBuffer encoded(encodeText(data.str(), title.str()));
        state_.lastError = kStatusOk;
        textResult(encoded.str(), strEncoded);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQXCAPIDecode(Bstr strEncoded, Variant strPemTitle, Bstr* strDecoded) {
    return guarded([&]() -> HRESULT {
        if (strDecoded == nullptr)
            return kE_POINTER;
        *strDecoded = nullptr;
        kelvane::SecretBuffer encoded;
        switch (argument(strEncoded, encoded)) {
        case ArgText::Null:
        case ArgText::Empty:
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        case ArgText::Failed:
            return kS_OK;
        case ArgText::Converted:
            break;
        }
        std::vector<std::string> titles;
        if (strPemTitle.vt == kVT_BSTR) {
            kelvane::SecretBuffer list;
            if (argument(strPemTitle.bstrVal, list) == ArgText::Failed)
                return kS_OK;
            titles = splitTitles(list.str());
        } else if (strPemTitle.vt != kVT_NULL) {
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        }
        std::string bytes;
        const int status =
            decodeText(encoded.str(), strPemTitle.vt == kVT_BSTR ? &titles : nullptr, bytes);
        const kelvane::SecretBuffer decoded(std::move(bytes));
        state_.lastError = status;
        if (status != kStatusOk)
            return kS_OK;
        // The bytes are returned as text: up to the first NUL.
        textResult(std::string_view(decoded.data(), std::strlen(decoded.c_str())), strDecoded);
        return kS_OK;
    });
}

} // namespace mztqocapi
