// Signing and verification, including the second firm's signing members:
// crypto work of later changes; every member answers "not available" until
// then.
#include "component_object.h"

namespace mztqocapi {

HRESULT CMZTQoCAPINQD::RQCAPIAuth(Bstr, Bstr, Bstr, Bstr, std::int32_t, std::int32_t,
                                  Bstr* pstrSignature) {
    return notAvailable(__func__, pstrSignature);
}

HRESULT CMZTQoCAPINQD::RQCAPIComposePKCS7(Bstr, Bstr, Bstr, std::int32_t, Bstr* pstrSignature) {
    return notAvailable(__func__, pstrSignature);
}

HRESULT CMZTQoCAPINQD::RQCAPIMZT_PFXSign(Bstr, Bstr, Bstr, std::int32_t, std::int32_t,
                                         Bstr* strPKCS7) {
    return notAvailable(__func__, strPKCS7);
}

HRESULT CMZTQoCAPINQD::RQCAPIMZTSign(Bstr, Bstr, Bstr, Bstr, Bstr* pstrSignature) {
    return notAvailable(__func__, pstrSignature);
}

HRESULT CMZTQoCAPINQD::RQCAPIMZTSign_eDDA(Bstr, Bstr, Bstr, Bstr, std::int32_t, std::int32_t,
                                          Bstr* pstrSignature) {
    return notAvailable(__func__, pstrSignature);
}

HRESULT CMZTQoCAPINQD::RQCAPIVerify(Bstr, Bstr, Bstr, std::int32_t, std::int32_t, std::int32_t,
                                    std::int32_t* Return) {
    return notAvailable(__func__, nullptr, Return);
}

HRESULT CMZTQoCAPINQD::RQCAPIVerifyEx2(Bstr, Bstr, Bstr, Bstr, std::int32_t, std::int32_t,
                                       std::int32_t, std::int32_t* Return) {
    return notAvailable(__func__, nullptr, Return);
}

HRESULT CMZTQoCAPINQD::RQCAPIPureVerify(Bstr, Bstr, Bstr, std::int32_t, std::int32_t, std::int32_t,
                                        std::int32_t* Ret) {
    return notAvailable(__func__, nullptr, Ret);
}

} // namespace mztqocapi
