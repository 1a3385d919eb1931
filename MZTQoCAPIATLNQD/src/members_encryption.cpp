// Envelope and password-based encryption: crypto work of later changes;
// every member answers "not available" until then.
#include "component_object.h"

namespace mztqocapi {

HRESULT CMZTQoCAPINQD::RQCAPIEncrypt(Bstr, std::int32_t, std::int32_t, Bstr, std::int32_t,
                                     std::int32_t, Bstr* strCipher) {
    return notAvailable(__func__, strCipher);
}

HRESULT CMZTQoCAPINQD::RQCAPIDecrypt(Bstr, std::int32_t, std::int32_t, Bstr* clear) {
    return notAvailable(__func__, clear);
}

HRESULT CMZTQoCAPINQD::RQCAPIDecrypt2File(Bstr, Bstr, std::int32_t, std::int32_t,
                                          std::int32_t* iRtn) {
    return notAvailable(__func__, nullptr, iRtn);
}

HRESULT CMZTQoCAPINQD::RQCAPICertEncrypt(Bstr, Bstr, std::int32_t, Bstr* strCipher) {
    return notAvailable(__func__, strCipher);
}

HRESULT CMZTQoCAPINQD::RQCAPIFileEncryptByCert(Bstr, Bstr, std::int32_t, Bstr* strCipher) {
    return notAvailable(__func__, strCipher);
}

HRESULT CMZTQoCAPINQD::RQCAPISymmetricEncrypt(std::int32_t, Bstr, Bstr, Bstr* RtnCipher) {
    return notAvailable(__func__, RtnCipher);
}

HRESULT CMZTQoCAPINQD::RQCAPISymmetricDecrypt(std::int32_t, Bstr, Bstr, Bstr* RtnClear) {
    return notAvailable(__func__, RtnClear);
}

HRESULT CMZTQoCAPINQD::RQCAPISymmetricRawKeyEncrypt(std::int32_t, Bstr, Bstr, Bstr,
                                                    Bstr* RtnCipher) {
    return notAvailable(__func__, RtnCipher);
}

HRESULT CMZTQoCAPINQD::RQCAPISymmetricRawKeyDecrypt(std::int32_t, Bstr, Bstr, Bstr,
                                                    Bstr* RtnClear) {
    return notAvailable(__func__, RtnClear);
}

HRESULT CMZTQoCAPINQD::RQCAPISymmetricEncryptFile(std::int32_t, Bstr, Bstr, Bstr,
                                                  std::int32_t* rtn) {
    return notAvailable(__func__, nullptr, rtn);
}

HRESULT CMZTQoCAPINQD::RQCAPISymmetricDecryptFile(std::int32_t, Bstr, Bstr, Bstr,
                                                  std::int32_t* rtn) {
    return notAvailable(__func__, nullptr, rtn);
}

} // namespace mztqocapi
