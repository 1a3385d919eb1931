// Key generation, requests, certificate installation and management: crypto
// work of later changes; every member answers "not available" until then.
#include "component_object.h"

namespace mztqocapi {

HRESULT CMZTQoCAPINQD::enumProviders(std::int32_t, std::int32_t, Bstr* pbstrProvName) {
    return notAvailable(__func__, pbstrProvName);
}

HRESULT CMZTQoCAPINQD::createPKCS10Ex(Bstr, Bstr, Bstr, Bstr* strPKCS10) {
    return notAvailable(__func__, strPKCS10);
}

HRESULT CMZTQoCAPINQD::createPKCS10(Bstr, Bstr, Bstr* strPKCS10) {
    return notAvailable(__func__, strPKCS10);
}

HRESULT CMZTQoCAPINQD::acceptPKCS7(Bstr) {
    return notAvailable(__func__);
}

HRESULT CMZTQoCAPINQD::acceptPKCS7Ex(Bstr, Bstr) {
    return notAvailable(__func__);
}

HRESULT CMZTQoCAPINQD::RQCAPI_AcceptPKCS7(Bstr, std::int32_t, std::int32_t* Ret) {
    return notAvailable(__func__, nullptr, Ret);
}

HRESULT CMZTQoCAPINQD::RQCAPI_InstallCert(Bstr, std::int32_t, std::int32_t* rtn) {
    return notAvailable(__func__, nullptr, rtn);
}

HRESULT CMZTQoCAPINQD::RQCAPIRegisterCertificate(Bstr, std::int32_t* RetError) {
    return notAvailable(__func__, nullptr, RetError);
}

HRESULT CMZTQoCAPINQD::RQCAPIRegisterCertificateEx(Bstr, std::int32_t, std::int32_t* RetError) {
    return notAvailable(__func__, nullptr, RetError);
}

HRESULT CMZTQoCAPINQD::RQCAPIUnRegisterCertificateEx(Bstr, std::int32_t, std::int32_t* RetError) {
    return notAvailable(__func__, nullptr, RetError);
}

HRESULT CMZTQoCAPINQD::RQCAPI_DeleteUsrCert(Bstr, std::int32_t, std::int32_t, std::int32_t* Ret) {
    return notAvailable(__func__, nullptr, Ret);
}

HRESULT CMZTQoCAPINQD::RQCAPI_DeleteUsrCertEx(Bstr, Bstr, std::int32_t, std::int32_t,
                                              std::int32_t* Ret) {
    return notAvailable(__func__, nullptr, Ret);
}

HRESULT CMZTQoCAPINQD::RQCAPICertConfig(Bstr, Bstr, std::int32_t) {
    return notAvailable(__func__);
}

} // namespace mztqocapi
