// PKCS#12 import, export and inspection: crypto work of later changes; every
// member answers "not available" until then.
#include "component_object.h"

namespace mztqocapi {

HRESULT CMZTQoCAPINQD::RQCAPIExportPKCS12(Bstr, std::int32_t, std::int32_t, Bstr, Bstr, Bstr,
                                          std::int32_t* RtnError) {
    return notAvailable(__func__, nullptr, RtnError);
}

HRESULT CMZTQoCAPINQD::RQCAPIImportPKCS12Ex(Bstr, Bstr, Bstr, Bstr, std::int32_t,
                                            std::int32_t* RetError) {
    return notAvailable(__func__, nullptr, RetError);
}

HRESULT CMZTQoCAPINQD::RQCAPIImportPKCS12(Bstr, Bstr, Bstr, std::int32_t, std::int32_t* RetError) {
    return notAvailable(__func__, nullptr, RetError);
}

HRESULT CMZTQoCAPINQD::RQCAPIPFXImportSCEx(Bstr, Bstr, Bstr, Bstr, std::int32_t,
                                           std::int32_t* rtn) {
    return notAvailable(__func__, nullptr, rtn);
}

HRESULT CMZTQoCAPINQD::RQCAPIPFXImportSC(Bstr, Bstr, Bstr, std::int32_t, std::int32_t* Ret) {
    return notAvailable(__func__, nullptr, Ret);
}

HRESULT CMZTQoCAPINQD::RQCAPI_ChangeP12Pwd(Bstr, Bstr, Bstr, std::int32_t, std::int32_t* ATLTtn) {
    return notAvailable(__func__, nullptr, ATLTtn);
}

HRESULT CMZTQoCAPINQD::RQCAPI_GetPFXCertCount(Bstr, Bstr, std::int32_t* count) {
    return notAvailable(__func__, nullptr, count);
}

HRESULT CMZTQoCAPINQD::RQCAPI_CheckPFX(Bstr, Bstr, Bstr, std::int32_t, std::int32_t,
                                       std::int32_t* Ret) {
    return notAvailable(__func__, nullptr, Ret);
}

HRESULT CMZTQoCAPINQD::RQCAPIP12XGetUserCertificate(Bstr, Bstr, Bstr, Bstr* pstrBase64Cert) {
    return notAvailable(__func__, pstrBase64Cert);
}

HRESULT CMZTQoCAPINQD::RQCAPIWPZP12XGetUserCertificate(Bstr, Bstr, Bstr, Bstr* pstrBase64Cert) {
    return notAvailable(__func__, pstrBase64Cert);
}

} // namespace mztqocapi
