// Certificate selection: needs the certificate stores and the selection dialog
// of later work; every member answers "not available" until then.
#include "component_object.h"

namespace mztqocapi {

HRESULT CMZTQoCAPINQD::RQXCAPISelectCert(Bstr, std::int32_t, std::int32_t, Bstr* pstrCertSN) {
    return notAvailable(__func__, pstrCertSN);
}

HRESULT CMZTQoCAPINQD::RQCAPI_UsrCertGetProvName(Bstr, std::int32_t, std::int32_t,
                                                 Bstr* pStrProvName) {
    return notAvailable(__func__, pStrProvName);
}

HRESULT CMZTQoCAPINQD::RQCAPI_UsrCertGetContainerName(Bstr, std::int32_t, std::int32_t,
                                                      Bstr* pStrContainerName) {
    return notAvailable(__func__, pStrContainerName);
}

HRESULT CMZTQoCAPINQD::RQCAPI_XGetUserCertificate(Bstr, Bstr, std::int32_t, std::int32_t,
                                                  Bstr* pstrBase64Cert) {
    return notAvailable(__func__, pstrBase64Cert);
}

HRESULT CMZTQoCAPINQD::RQXCAPIGetCertsEx(Bstr, Bstr, std::int32_t, std::int32_t, std::int32_t,
                                         Variant* rtns) {
    return notAvailable(__func__, nullptr, nullptr, rtns);
}

HRESULT CMZTQoCAPINQD::RQXCAPIGetCertSubject(Bstr, Bstr, std::int32_t, std::int32_t,
                                             Variant* rtns) {
    return notAvailable(__func__, nullptr, nullptr, rtns);
}

} // namespace mztqocapi
