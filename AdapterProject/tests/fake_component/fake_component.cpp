// A stand-in for the crypto component, registered under the component's class
// identifier in a test's private registry. Every member writes its name and
// the arguments it received to a call log, so that a test sees exactly what
// the adapter passed, and whether the component was reached at all. The
// properties keep their values per object, as the real component does.
//
// Answers: numbers are 7, texts "text from <member>", lists the array
// ("A", 5, "C"); a member named by fakeComponentFailMember fails with E_FAIL.
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "fake_component.h"
#include "mztqocapi/imztqocapinqd.h"
#include "platform/com.h"

namespace {

using mztqocapi::IMZTQoCAPINQD;
using qo::platform::Bstr;
using qo::platform::Guid;
using qo::platform::HRESULT;
using qo::platform::Variant;

// Log of every member call made on any object in this library. note appends to it,
// fakeComponentCalls hands it out, and fakeComponentReset empties it.
std::string gCalls;
// Name of the member whose calls return E_FAIL, compared exactly in note. No member is ever called
// with an empty name, so an empty value lets every call succeed.
std::string gFailingMember;
// When set, text results are null Bstrs instead of allocated text. Number and list results are
// unaffected.
bool gNullTexts = false;
// Number of FakeComponent objects ever constructed. Reset never clears it, so callers compare it
// against an earlier reading.
int gCreated = 0;
// Number of objects still alive. The constructor raises it and Release lowers it when the last
// reference goes. DllCanUnloadNow reads it.
int gAlive = 0;

// Converts UTF-16 units to UTF-8 one unit at a time: below 0x80 one byte, below 0x800 two bytes,
// otherwise three. For example, 0x00E9 becomes 0xC3 0xA9 (0xC0|0x03, then 0x80|0x29). The length
// is explicit, so a zero unit inside the text is kept.
std::string utf8(const char16_t* text, std::uint32_t length) {
    std::string out;
    for (std::uint32_t i = 0; i < length; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // The tests send no surrogate pairs.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A null Bstr shows as <null>, which keeps it distinct from an empty string, since that shows as
// nothing. The length comes from the Bstr itself.
std::string show(Bstr text) {
    return text == nullptr ? "<null>" : utf8(text, qo::platform::bstrLength(text));
}
// Integers show in decimal, so the log holds 1, not a flag name.
std::string show(std::int32_t number) {
    return std::to_string(number);
}
// Only string variants are shown by their content. Any other type shows as V? followed by its type
// number, which makes a wrong variant type visible in the log.
std::string show(const Variant& value) {
    if (value.vt != qo::platform::kVT_BSTR)
        return "V?" + std::to_string(value.vt);
    return "V:" + show(value.bstrVal);
}

// Allocates a Bstr of exactly the string's length, so the caller owns a new copy.
Bstr makeBstr(const std::u16string& text) {
    return qo::platform::bstrAlloc(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Each byte becomes one UTF-16 unit of the same value. It is used only on member names.
std::u16string widen(const char* text) {
    std::u16string out;
    for (const char* p = text; *p != '\0'; ++p)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return out;
}

// Every integer result is 7, the number the dispatch tests expect.
void fill(const char*, std::int32_t* out) {
    *out = 7;
}
// The text is "text from " followed by the member name, for example "text from RQXCAPIEncode". It
// is null when gNullTexts is set, and the caller owns any allocated string.
void fill(const char* member, Bstr* out) {
    *out = gNullTexts ? nullptr : makeBstr(u"text from " + widen(member));
}
// Initialising first leaves a valid empty variant if the array cannot be made. The call is still
// reported as successful, because reply has already decided the result.
void fill(const char*, Variant* out) {
    qo::platform::variantInit(out);
    qo::platform::VariantArray* array = qo::platform::variantArrayCreate(3);
    if (array == nullptr)
        return;
    array->items[0].vt = qo::platform::kVT_BSTR;
    array->items[0].bstrVal = makeBstr(u"A");
    array->items[1].vt = qo::platform::kVT_I4;
    array->items[1].intVal = 5;
    array->items[2].vt = qo::platform::kVT_BSTR;
    array->items[2].bstrVal = makeBstr(u"C");
    // Typed as an array of variants, so each element carries its own type: string, integer,
    // string.
    out->vt = qo::platform::kVT_ARRAY | qo::platform::kVT_VARIANT;
    out->array = array;
}

// A recording implementation of the component interface. Every method logs its name and inputs,
// fails only when it is the member named in gFailingMember, and otherwise fills its result with
// fixed values. Properties live in each object, so a new object starts with empty or zero values.
// Objects are reference counted and delete themselves on their last Release.
class FakeComponent final : public IMZTQoCAPINQD, private qo::platform::RefCounted {
public:
    // Raises both counters. The matching decrease of gAlive is in Release, not in the destructor.
    FakeComponent() {
        ++gCreated;
        ++gAlive;
    }
    FakeComponent(const FakeComponent&) = delete;
    FakeComponent& operator=(const FakeComponent&) = delete;

    // Hands out the same pointer for IUnknown and for the component interface, adding a reference
    // for the caller. Any other request clears the output and answers E_NOINTERFACE.
    HRESULT QueryInterface(const Guid& iid, void** out) override {
        if (out == nullptr)
            return qo::platform::kE_POINTER;
        if (iid == qo::platform::kIID_IUnknown || iid == mztqocapi::kIID_IMZTQoCAPINQD) {
            *out = static_cast<IMZTQoCAPINQD*>(this);
            AddRef();
            return qo::platform::kS_OK;
        }
        *out = nullptr;
        return qo::platform::kE_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return addRefImpl(); }
    // When no reference is left, lowers gAlive and deletes the object. It returns the remaining
    // count, so the caller must not touch the object after seeing 0.
    std::uint32_t Release() override {
        const std::uint32_t left = releaseImpl();
        if (left == 0) {
            --gAlive;
            delete this;
        }
        return left;
    }

    // ---- Properties ----------------------------------------------------

    HRESULT get_HashAlgorithm(Bstr* pVal) override {
        // Getters log no arguments and return a fresh Bstr copy of the stored value. Setters log
        // the new value and store it only on success, so a failing put keeps the old value.
        return getText("get_HashAlgorithm", hashAlgorithm_, pVal);
    }
    HRESULT put_HashAlgorithm(Bstr newVal) override {
        return putText("put_HashAlgorithm", hashAlgorithm_, newVal);
    }
    HRESULT get_providerType(std::int32_t* pVal) override {
        // Number properties start at 0 in every new object. The stored int32 is returned as it
        // stands, negatives included.
        return getNumber("get_providerType", providerType_, pVal);
    }
    HRESULT put_providerType(std::int32_t newVal) override {
        return putNumber("put_providerType", providerType_, newVal);
    }
    HRESULT get_providerName(Bstr* pVal) override {
        return getText("get_providerName", providerName_, pVal);
    }
    HRESULT put_providerName(Bstr newVal) override {
        return putText("put_providerName", providerName_, newVal);
    }
    HRESULT get_KeySpec(std::int32_t* pVal) override {
        return getNumber("get_KeySpec", keySpec_, pVal);
    }
    HRESULT put_KeySpec(std::int32_t newVal) override {
        return putNumber("put_KeySpec", keySpec_, newVal);
    }
    HRESULT get_GenKeyFlags(std::int32_t* pVal) override {
        return getNumber("get_GenKeyFlags", genKeyFlags_, pVal);
    }
    HRESULT put_GenKeyFlags(std::int32_t newVal) override {
        return putNumber("put_GenKeyFlags", genKeyFlags_, newVal);
    }
    HRESULT get_DeleteRequestCert(std::int32_t* pVal) override {
        return getNumber("get_DeleteRequestCert", deleteRequestCert_, pVal);
    }
    HRESULT put_DeleteRequestCert(std::int32_t newVal) override {
        return putNumber("put_DeleteRequestCert", deleteRequestCert_, newVal);
    }
    HRESULT get_WriteCertToCSP(std::int32_t* pVal) override {
        return getNumber("get_WriteCertToCSP", writeCertToCsp_, pVal);
    }
    HRESULT put_WriteCertToCSP(std::int32_t newVal) override {
        return putNumber("put_WriteCertToCSP", writeCertToCsp_, newVal);
    }
    HRESULT get_friendlyName(Bstr* pVal) override {
        // friendlyName is text like HashAlgorithm, so spaces and non-ASCII characters pass through
        // it unchanged.
        return getText("get_friendlyName", friendlyName_, pVal);
    }
    HRESULT put_friendlyName(Bstr newVal) override {
        return putText("put_friendlyName", friendlyName_, newVal);
    }

    // ---- Methods -------------------------------------------------------

    HRESULT SetCodePage(std::int32_t codepage) override { return note("SetCodePage", codepage); }
    // reply logs the inputs in declaration order and leaves out the result pointer. This call
    // therefore logs RQCAPIVerify(sig|data|CN=x|1|2|3) and writes 7 into Return.
    HRESULT RQCAPIVerify(Bstr strSignature, Bstr bData, Bstr strSubject, std::int32_t Flags,
                         std::int32_t iKeyUsage, std::int32_t nTime,
                         std::int32_t* Return) override {
        return reply("RQCAPIVerify", Return, strSignature, bData, strSubject, Flags, iKeyUsage,
                     nTime);
    }
    HRESULT RQCAPIEncrypt(Bstr strSubject, std::int32_t istore, std::int32_t iSelCertFlags,
                          Bstr bData, std::int32_t Flags, std::int32_t iKeyUsage,
                          Bstr* strCipher) override {
        return reply("RQCAPIEncrypt", strCipher, strSubject, istore, iSelCertFlags, bData, Flags,
                     iKeyUsage);
    }
    HRESULT RQCAPIDecrypt(Bstr strCipher, std::int32_t Flags, std::int32_t iKeyUsage,
                          Bstr* clear) override {
        return reply("RQCAPIDecrypt", clear, strCipher, Flags, iKeyUsage);
    }
    HRESULT RQCAPIExportPKCS12(Bstr strSubject, std::int32_t Flags, std::int32_t iKeyUsage,
                               Bstr strPassword, Bstr strFilePath, Bstr strFileName,
                               std::int32_t* RtnError) override {
        return reply("RQCAPIExportPKCS12", RtnError, strSubject, Flags, iKeyUsage, strPassword,
                     strFilePath, strFileName);
    }
    HRESULT GetErrorCode(std::int32_t* ErrorCode) override {
        return reply("GetErrorCode", ErrorCode);
    }
    HRESULT RQCAPISymmetricEncrypt(std::int32_t iAlgor, Bstr strPasswd, Bstr bData,
                                   Bstr* RtnCipher) override {
        return reply("RQCAPISymmetricEncrypt", RtnCipher, iAlgor, strPasswd, bData);
    }
    HRESULT RQCAPISymmetricDecrypt(std::int32_t iAlgor, Bstr strPasswd, Bstr cipher,
                                   Bstr* RtnClear) override {
        return reply("RQCAPISymmetricDecrypt", RtnClear, iAlgor, strPasswd, cipher);
    }
    HRESULT RQXCAPICertGetSerialNumber(Bstr strCert, std::int32_t iFlags,
                                       Bstr* SerialNumber) override {
        return reply("RQXCAPICertGetSerialNumber", SerialNumber, strCert, iFlags);
    }
    // Members without a result call note directly, so they can only log and succeed or fail.
    HRESULT CheckKeyUsage(std::int32_t iCheck) override { return note("CheckKeyUsage", iCheck); }
    HRESULT GetVerifyRtnSignerInfo(Bstr* SignerInfo) override {
        return reply("GetVerifyRtnSignerInfo", SignerInfo);
    }
    HRESULT GetVerifyRtnCert(Bstr* Cert) override { return reply("GetVerifyRtnCert", Cert); }
    HRESULT RQCAPICertGetDigest(Bstr strCert, std::int32_t iFlags, Bstr* pstrDigest) override {
        return reply("RQCAPICertGetDigest", pstrDigest, strCert, iFlags);
    }
    HRESULT RQCAPIShowCertificateDlg(Bstr strMsg, Bstr strCert, std::int32_t* iRtn) override {
        return reply("RQCAPIShowCertificateDlg", iRtn, strMsg, strCert);
    }
    HRESULT RQCAPISetDlgLogo(Bstr strLog) override { return note("RQCAPISetDlgLogo", strLog); }
    HRESULT RQXCAPISetLanguage(Bstr strLanguage, std::int32_t* Ret) override {
        return reply("RQXCAPISetLanguage", Ret, strLanguage);
    }
    HRESULT RQCAPIImportPKCS12Ex(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                 Bstr friendly_name, std::int32_t iFlags,
                                 std::int32_t* RetError) override {
        return reply("RQCAPIImportPKCS12Ex", RetError, strPwd, strFilePath, strFileName,
                     friendly_name, iFlags);
    }
    // The VARIANT title logs as V: followed by its text, or as V:<null> when it holds a null
    // string.
    HRESULT RQXCAPIEncode(Bstr strData, Variant strPemTitle, Bstr* strEncoded) override {
        return reply("RQXCAPIEncode", strEncoded, strData, strPemTitle);
    }
    HRESULT RQXCAPIDecode(Bstr strEncoded, Variant strPemTitle, Bstr* strDecoded) override {
        return reply("RQXCAPIDecode", strDecoded, strEncoded, strPemTitle);
    }
    HRESULT RQCAPICertGetSubject(Bstr strCert, std::int32_t iFlags, Bstr* strSubject) override {
        return reply("RQCAPICertGetSubject", strSubject, strCert, iFlags);
    }
    HRESULT RQCAPICertGetIssuer(Bstr strCert, std::int32_t iFlags, Bstr* strIssuer) override {
        return reply("RQCAPICertGetIssuer", strIssuer, strCert, iFlags);
    }
    HRESULT RQCAPICertGetNotBefore(Bstr strCert, std::int32_t iFlags, Bstr* strNotBefore) override {
        return reply("RQCAPICertGetNotBefore", strNotBefore, strCert, iFlags);
    }
    HRESULT RQCAPICertGetNotAfter(Bstr strCert, std::int32_t iFlags, Bstr* strNotAfter) override {
        return reply("RQCAPICertGetNotAfter", strNotAfter, strCert, iFlags);
    }
    HRESULT RQXCAPISetParentWindowHandle(std::int32_t hParent) override {
        return note("RQXCAPISetParentWindowHandle", hParent);
    }
    HRESULT RQCAPICertEncrypt(Bstr strCert, Bstr bData, std::int32_t iFlags,
                              Bstr* strCipher) override {
        return reply("RQCAPICertEncrypt", strCipher, strCert, bData, iFlags);
    }
    HRESULT RQCAPISetDisplayMessage(Bstr strMessage) override {
        return note("RQCAPISetDisplayMessage", strMessage);
    }
    HRESULT RQCAPIGetRtnSignature(Bstr* strSignature) override {
        return reply("RQCAPIGetRtnSignature", strSignature);
    }
    HRESULT RQCAPIGetRtnCert(Bstr* strCert) override { return reply("RQCAPIGetRtnCert", strCert); }
    HRESULT RQCAPIRegisterCertificate(Bstr strProvider, std::int32_t* RetError) override {
        return reply("RQCAPIRegisterCertificate", RetError, strProvider);
    }
    HRESULT RQXCAPIPKCS7GetUserCertificate(Bstr p7cert, Bstr* x509) override {
        return reply("RQXCAPIPKCS7GetUserCertificate", x509, p7cert);
    }
    HRESULT RQXCAPIGetCertSubject(Bstr subject, Bstr field, std::int32_t flag,
                                  std::int32_t keyUsage, Variant* rtns) override {
        // The result is the three-element variant list built by fill, the same for both list
        // members.
        return reply("RQXCAPIGetCertSubject", rtns, subject, field, flag, keyUsage);
    }
    HRESULT RQCAPIShowDebugMessage(std::int32_t bShow) override {
        return note("RQCAPIShowDebugMessage", bShow);
    }
    HRESULT RQXCAPIGetCertsEx(Bstr provider, Bstr subject, std::int32_t flag, std::int32_t keyUsage,
                              std::int32_t disableATKeySpec, Variant* rtns) override {
        return reply("RQXCAPIGetCertsEx", rtns, provider, subject, flag, keyUsage,
                     disableATKeySpec);
    }
    HRESULT RQCAPIRegisterCertificateEx(Bstr bProvider, std::int32_t iDisableFlag,
                                        std::int32_t* RetError) override {
        return reply("RQCAPIRegisterCertificateEx", RetError, bProvider, iDisableFlag);
    }
    HRESULT RQXCAPISelectCert(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                              Bstr* pstrCertSN) override {
        return reply("RQXCAPISelectCert", pstrCertSN, subject, Flags, iKeyUsage);
    }
    HRESULT GetSignRtnContent(Bstr* strContent) override {
        return reply("GetSignRtnContent", strContent);
    }
    HRESULT RQCAPIFileEncryptByCert(Bstr strCert, Bstr strFilePath, std::int32_t iFlags,
                                    Bstr* strCipher) override {
        return reply("RQCAPIFileEncryptByCert", strCipher, strCert, strFilePath, iFlags);
    }
    HRESULT RQCAPIDecrypt2File(Bstr strCipher, Bstr strOutFilePath, std::int32_t Flags,
                               std::int32_t iKeyUsage, std::int32_t* iRtn) override {
        return reply("RQCAPIDecrypt2File", iRtn, strCipher, strOutFilePath, Flags, iKeyUsage);
    }
    HRESULT RQCAPIPFXImportSC(Bstr sBases64PFXFile, Bstr strPasswd, Bstr strCSP,
                              std::int32_t iFlags, std::int32_t* Ret) override {
        return reply("RQCAPIPFXImportSC", Ret, sBases64PFXFile, strPasswd, strCSP, iFlags);
    }
    HRESULT RQCAPI_UsrCertGetProvName(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                                      Bstr* pStrProvName) override {
        return reply("RQCAPI_UsrCertGetProvName", pStrProvName, subject, Flags, iKeyUsage);
    }
    HRESULT RQCAPI_DeleteUsrCert(Bstr subject, std::int32_t flag, std::int32_t keyUsage,
                                 std::int32_t* Ret) override {
        return reply("RQCAPI_DeleteUsrCert", Ret, subject, flag, keyUsage);
    }
    HRESULT RQCAPIAuth(Bstr strData, Bstr strSubject, Bstr strProvider, Bstr strPin,
                       std::int32_t iFlags, std::int32_t iKeyUsage, Bstr* pstrSignature) override {
        return reply("RQCAPIAuth", pstrSignature, strData, strSubject, strProvider, strPin, iFlags,
                     iKeyUsage);
    }
    HRESULT RQCAPI_XGetUserCertificate(Bstr strProvider, Bstr subject, std::int32_t Flags,
                                       std::int32_t iKeyUsage, Bstr* pstrBase64Cert) override {
        return reply("RQCAPI_XGetUserCertificate", pstrBase64Cert, strProvider, subject, Flags,
                     iKeyUsage);
    }
    HRESULT RQCAPI_AcceptPKCS7(Bstr strCertificate, std::int32_t iFlags,
                               std::int32_t* Ret) override {
        return reply("RQCAPI_AcceptPKCS7", Ret, strCertificate, iFlags);
    }
    HRESULT RQCAPICertGetPublicKey(Bstr strCert, std::int32_t iFlags, Bstr* strPublicKey) override {
        return reply("RQCAPICertGetPublicKey", strPublicKey, strCert, iFlags);
    }
    HRESULT RQCAPI_ChangeP12Pwd(Bstr strPFXFilepath, Bstr strOldPwd, Bstr strNewPwd,
                                std::int32_t iFlags, std::int32_t* ATLTtn) override {
        return reply("RQCAPI_ChangeP12Pwd", ATLTtn, strPFXFilepath, strOldPwd, strNewPwd, iFlags);
    }
    HRESULT RQCAPI_GetPFXCertCount(Bstr sPFXfilepath, Bstr strPasswd,
                                   std::int32_t* count) override {
        return reply("RQCAPI_GetPFXCertCount", count, sPFXfilepath, strPasswd);
    }
    HRESULT RQCAPI_GetFilePath(Bstr title, Bstr fileDesc, Bstr fileType, Bstr initPath,
                               Bstr initFile, Bstr* filePath) override {
        return reply("RQCAPI_GetFilePath", filePath, title, fileDesc, fileType, initPath, initFile);
    }
    HRESULT RQCAPIVerifyEx2(Bstr strSignature, Bstr bData, Bstr signcodepage, Bstr strSubject,
                            std::int32_t Flags, std::int32_t iKeyUsage, std::int32_t nTime,
                            std::int32_t* Return) override {
        return reply("RQCAPIVerifyEx2", Return, strSignature, bData, signcodepage, strSubject,
                     Flags, iKeyUsage, nTime);
    }
    HRESULT RQCAPI_PKCS7GetSignerCert(Bstr pkcs7signature, std::int32_t index, std::int32_t Flags,
                                      Bstr* Cert) override {
        return reply("RQCAPI_PKCS7GetSignerCert", Cert, pkcs7signature, index, Flags);
    }
    HRESULT RQCAPIGetVerifiedContent(Bstr pkcs7signature, Bstr reserved, std::int32_t Flags,
                                     Bstr* content) override {
        return reply("RQCAPIGetVerifiedContent", content, pkcs7signature, reserved, Flags);
    }
    HRESULT RQCAPIVerifiedContent2File(Bstr pkcs7signature, Bstr reserved, std::int32_t Flags,
                                       Bstr outfile, std::int32_t* Ret) override {
        return reply("RQCAPIVerifiedContent2File", Ret, pkcs7signature, reserved, Flags, outfile);
    }
    HRESULT RQCAPIComposePKCS7(Bstr strCert, Bstr B64RawSignature, Bstr bData, std::int32_t iFlags,
                               Bstr* pstrSignature) override {
        return reply("RQCAPIComposePKCS7", pstrSignature, strCert, B64RawSignature, bData, iFlags);
    }
    // Takes no inputs, so it logs RQGetTempPath() and then fills its text result.
    HRESULT RQGetTempPath(Bstr* path) override { return reply("RQGetTempPath", path); }
    HRESULT enumProviders(std::int32_t dwIndex, std::int32_t dwFlags,
                          Bstr* pbstrProvName) override {
        return reply("enumProviders", pbstrProvName, dwIndex, dwFlags);
    }
    HRESULT acceptPKCS7(Bstr strCert) override { return note("acceptPKCS7", strCert); }
    HRESULT createPKCS10(Bstr dn, Bstr bOID, Bstr* strPKCS10) override {
        return reply("createPKCS10", strPKCS10, dn, bOID);
    }
    HRESULT RQCAPI_CheckPFX(Bstr sB64PFX, Bstr strPasswd, Bstr strSubject, std::int32_t iFlags,
                            std::int32_t iKeyUsage, std::int32_t* Ret) override {
        return reply("RQCAPI_CheckPFX", Ret, sB64PFX, strPasswd, strSubject, iFlags, iKeyUsage);
    }
    HRESULT RQCAPI_DeleteUsrCertEx(Bstr strProvider, Bstr strSubject, std::int32_t iFlags,
                                   std::int32_t iKeyUsage, std::int32_t* Ret) override {
        return reply("RQCAPI_DeleteUsrCertEx", Ret, strProvider, strSubject, iFlags, iKeyUsage);
    }
    HRESULT RQCAPI_CheckPermission(std::int32_t* rtn) override {
        return reply("RQCAPI_CheckPermission", rtn);
    }
    HRESULT RQCAPIPureVerify(Bstr strSignature, Bstr strData, Bstr strSubject, std::int32_t iFlags,
                             std::int32_t iHashalg, std::int32_t iKeyUsage,
                             std::int32_t* Ret) override {
        return reply("RQCAPIPureVerify", Ret, strSignature, strData, strSubject, iFlags, iHashalg,
                     iKeyUsage);
    }
    HRESULT RQCAPISetDisplayMessageFont(Bstr font, std::int32_t size) override {
        // Logs the text first and the size second, for example
        // RQCAPISetDisplayMessageFont(Arial|12).
        return note("RQCAPISetDisplayMessageFont", font, size);
    }
    HRESULT GetDecrypRtnCert(Bstr* Cert) override { return reply("GetDecrypRtnCert", Cert); }
    HRESULT RQCAPIUnRegisterCertificateEx(Bstr bProvider, std::int32_t iFlags,
                                          std::int32_t* RetError) override {
        return reply("RQCAPIUnRegisterCertificateEx", RetError, bProvider, iFlags);
    }
    HRESULT RQCAPISymmetricRawKeyEncrypt(std::int32_t iAlgor, Bstr bRawKey, Bstr bRawIV, Bstr bData,
                                         Bstr* RtnCipher) override {
        return reply("RQCAPISymmetricRawKeyEncrypt", RtnCipher, iAlgor, bRawKey, bRawIV, bData);
    }
    HRESULT RQCAPISymmetricRawKeyDecrypt(std::int32_t iAlgor, Bstr bRawKey, Bstr bRawIV,
                                         Bstr bCipher, Bstr* RtnClear) override {
        return reply("RQCAPISymmetricRawKeyDecrypt", RtnClear, iAlgor, bRawKey, bRawIV, bCipher);
    }
    HRESULT RQCAPIPKCS7GetEncryptedDigest(Bstr pkcs7signature, std::int32_t Flags,
                                          Bstr* content) override {
        return reply("RQCAPIPKCS7GetEncryptedDigest", content, pkcs7signature, Flags);
    }
    HRESULT RQCAPIImportPKCS12(Bstr strPwd, Bstr strFilePath, Bstr strFileName, std::int32_t iFlags,
                               std::int32_t* RetError) override {
        return reply("RQCAPIImportPKCS12", RetError, strPwd, strFilePath, strFileName, iFlags);
    }
    HRESULT RQCAPICertConfig(Bstr bUserID, Bstr bConsoleCode, std::int32_t iFlags) override {
        return note("RQCAPICertConfig", bUserID, bConsoleCode, iFlags);
    }
    HRESULT RQCAPIWPZP12XGetUserCertificate(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                            Bstr* pstrBase64Cert) override {
        return reply("RQCAPIWPZP12XGetUserCertificate", pstrBase64Cert, strPwd, strFilePath,
                     strFileName);
    }
    // An integer input and a text result, like most members here; the result is "text from
    // RQ_GETVersion".
    HRESULT RQ_GETVersion(std::int32_t flag, Bstr* ver) override {
        return reply("RQ_GETVersion", ver, flag);
    }
    HRESULT acceptPKCS7Ex(Bstr bCert, Bstr bPIN) override {
        return note("acceptPKCS7Ex", bCert, bPIN);
    }
    HRESULT RQCAPIP12XGetUserCertificate(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                         Bstr* pstrBase64Cert) override {
        return reply("RQCAPIP12XGetUserCertificate", pstrBase64Cert, strPwd, strFilePath,
                     strFileName);
    }
    HRESULT RQCAPI_InstallCert(Bstr strCertificate, std::int32_t iFlags,
                               std::int32_t* rtn) override {
        return reply("RQCAPI_InstallCert", rtn, strCertificate, iFlags);
    }
    HRESULT RQGetMyDocumentsPath(Bstr* path) override {
        return reply("RQGetMyDocumentsPath", path);
    }
    HRESULT RQCAPISymmetricEncryptFile(std::int32_t iAlgor, Bstr strPasswd, Bstr bSrcPath,
                                       Bstr bDstPath, std::int32_t* rtn) override {
        return reply("RQCAPISymmetricEncryptFile", rtn, iAlgor, strPasswd, bSrcPath, bDstPath);
    }
    HRESULT RQCAPISymmetricDecryptFile(std::int32_t iAlgor, Bstr strPasswd, Bstr bSrcPath,
                                       Bstr bDstPath, std::int32_t* rtn) override {
        return reply("RQCAPISymmetricDecryptFile", rtn, iAlgor, strPasswd, bSrcPath, bDstPath);
    }
    HRESULT RQCAPI_UsrCertGetContainerName(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                                           Bstr* pStrContainerName) override {
        return reply("RQCAPI_UsrCertGetContainerName", pStrContainerName, subject, Flags,
                     iKeyUsage);
    }
    HRESULT RQCAPIPFXImportSCEx(Bstr sPFXfilepath, Bstr strPasswd, Bstr strCSP, Bstr strPin,
                                std::int32_t iFlags, std::int32_t* rtn) override {
        return reply("RQCAPIPFXImportSCEx", rtn, sPFXfilepath, strPasswd, strCSP, strPin, iFlags);
    }
    HRESULT createPKCS10Ex(Bstr dn, Bstr oid, Bstr bPIN, Bstr* strPKCS10) override {
        return reply("createPKCS10Ex", strPKCS10, dn, oid, bPIN);
    }
    HRESULT RQCAPIMZTSign(Bstr UserID, Bstr plaindata, Bstr Sign_Type, Bstr CA_Type,
                          Bstr* pstrSignature) override {
        return reply("RQCAPIMZTSign", pstrSignature, UserID, plaindata, Sign_Type, CA_Type);
    }
    HRESULT RQCAPIMZTGetNoAfter(Bstr* strNotAfter) override {
        return reply("RQCAPIMZTGetNoAfter", strNotAfter);
    }
    HRESULT RQCAPIMZTGetSN(Bstr* pstrSN) override { return reply("RQCAPIMZTGetSN", pstrSN); }
    HRESULT RQCAPIMZTGetCert(Bstr* strCert) override { return reply("RQCAPIMZTGetCert", strCert); }
    HRESULT RQCAPIMZT_PFXSign(Bstr sPFXfilepath, Bstr strPasswd, Bstr data, std::int32_t iFlags,
                              std::int32_t iKeyUsage, Bstr* strPKCS7) override {
        return reply("RQCAPIMZT_PFXSign", strPKCS7, sPFXfilepath, strPasswd, data, iFlags,
                     iKeyUsage);
    }
    HRESULT UserBrowser(Bstr bBrowser, std::int32_t* Ret) override {
        return reply("UserBrowser", Ret, bBrowser);
    }
    HRESULT RQCAPIMZTSign_eDDA(Bstr UserID, Bstr plaindata, Bstr Sign_Type, Bstr CA_Type,
                               std::int32_t iHashFlags, std::int32_t iInputEncodingFlag,
                               Bstr* pstrSignature) override {
        // The last member, with the largest number of inputs. All six are logged in order before
        // the text result is filled.
        return reply("RQCAPIMZTSign_eDDA", pstrSignature, UserID, plaindata, Sign_Type, CA_Type,
                     iHashFlags, iInputEncodingFlag);
    }

private:
    // The private destructor means objects can be destroyed only through Release, which keeps
    // gAlive in step with deletion.
    ~FakeComponent() = default;

    // Appends "member(a|b|c)" and a newline. The fold writes the separator, then the argument,
    // then switches the separator to "|", so nothing precedes the first argument. A call is logged
    // even when it then fails.
    template <class... A> HRESULT note(const char* member, const A&... arguments) {
        gCalls += member;
        gCalls += '(';
        const char* separator = "";
        ((gCalls += separator, gCalls += show(arguments), separator = "|"), ...);
        (void)separator; // members without arguments
        gCalls += ")\n";
        return gFailingMember == member ? qo::platform::kE_FAIL : qo::platform::kS_OK;
    }

    // Fills the result only after a successful note, so a failing member leaves the output
    // untouched and the adapter sees only the failure.
    template <class Out, class... A>
    HRESULT reply(const char* member, Out* out, const A&... arguments) {
        const HRESULT hr = note(member, arguments...);
        if (qo::platform::succeeded(hr))
            fill(member, out);
        return hr;
    }

    // Copies the stored UTF-16 text into a new Bstr owned by the caller.
    HRESULT getText(const char* member, const std::u16string& value, Bstr* out) {
        const HRESULT hr = note(member);
        if (qo::platform::succeeded(hr))
            *out = makeBstr(value);
        return hr;
    }
    // A null new value is stored as empty text, so a later get returns an empty string, not null.
    HRESULT putText(const char* member, std::u16string& value, Bstr newValue) {
        const HRESULT hr = note(member, newValue);
        if (qo::platform::succeeded(hr))
            value.assign(newValue != nullptr ? newValue : u"", qo::platform::bstrLength(newValue));
        return hr;
    }
    // Copies the stored number into the caller's variable on success.
    HRESULT getNumber(const char* member, std::int32_t value, std::int32_t* out) {
        const HRESULT hr = note(member);
        if (qo::platform::succeeded(hr))
            *out = value;
        return hr;
    }
    // Stores the new number only on success.
    HRESULT putNumber(const char* member, std::int32_t& value, std::int32_t newValue) {
        const HRESULT hr = note(member, newValue);
        if (qo::platform::succeeded(hr))
            value = newValue;
        return hr;
    }

    // The property values of this object. A new object made after a release therefore answers ""
    // for HashAlgorithm, as the dispatch tests expect.
    std::u16string hashAlgorithm_;
    std::int32_t providerType_ = 0;
    std::u16string providerName_;
    std::int32_t keySpec_ = 0;
    std::int32_t genKeyFlags_ = 0;
    std::int32_t deleteRequestCert_ = 0;
    std::int32_t writeCertToCsp_ = 0;
    std::u16string friendlyName_;
};

// The single class factory for the component. It is a global object, so its reference counting is
// fixed and it is never deleted.
class Factory final : public qo::platform::IClassFactory {
public:
    HRESULT QueryInterface(const Guid& iid, void** out) override {
        if (out == nullptr)
            return qo::platform::kE_POINTER;
        // Answers only for IUnknown and IClassFactory. It adds no reference, because the factory
        // is never freed.
        if (iid == qo::platform::kIID_IUnknown || iid == qo::platform::kIID_IClassFactory) {
            *out = static_cast<qo::platform::IClassFactory*>(this);
            return qo::platform::kS_OK;
        }
        *out = nullptr;
        return qo::platform::kE_NOINTERFACE;
    }
    // One factory for the life of the library.
    std::uint32_t AddRef() override { return 2; }
    std::uint32_t Release() override { return 1; }
    // Refuses aggregation, then creates an object and asks it for the requested interface. Release
    // right after drops the creating reference, so the object outlives this call only when an
    // interface was handed out; otherwise gAlive returns to its old value at once.
    HRESULT CreateInstance(qo::platform::IUnknown* outer, const Guid& iid, void** out) override {
        if (out == nullptr)
            return qo::platform::kE_POINTER;
        *out = nullptr;
        if (outer != nullptr)
            return qo::platform::kCLASS_E_NOAGGREGATION;
        auto* object = new FakeComponent();
        const HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return hr;
    }
    // Locking is accepted and has no effect.
    HRESULT LockServer(bool) override { return qo::platform::kS_OK; }
};

// The one factory object, alive as long as the library is loaded.
Factory gFactory;

// Looks up, through dladdr, the file of the loaded library that contains this function, so
// registration points at whichever copy was actually loaded. Answers empty if the lookup fails.
std::string ownPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownPath), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

} // namespace

extern "C" {

// Checks the pointers and clears the output, then rejects every class id except the component's.
// Otherwise it hands out the global factory for the requested interface.
FAKE_COMPONENT_EXPORT HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** out) {
    if (clsid == nullptr || iid == nullptr || out == nullptr)
        return qo::platform::kE_POINTER;
    *out = nullptr;
    if (*clsid != mztqocapi::kCLSID_MZTQoCAPINQD)
        return qo::platform::kCLASS_E_CLASSNOTAVAILABLE;
    return gFactory.QueryInterface(*iid, out);
}

// Writes a registration for the component's class id that points at this library's own path, with
// a versioned and a plain program id and apartment threading. Later creations through the platform
// layer then reach this fake.
FAKE_COMPONENT_EXPORT HRESULT DllRegisterServer() {
    return qo::platform::comWriteClassRegistration(
        mztqocapi::kCLSID_MZTQoCAPINQD, "Adapter test component", ownPath(),
        "KelvaneAdapterTest.FakeComponent.1", "KelvaneAdapterTest.FakeComponent", "Apartment");
}

// Removes the class id and both program ids, after which creating the object fails until
// registration is done again.
FAKE_COMPONENT_EXPORT HRESULT DllUnregisterServer() {
    return qo::platform::comRemoveClassRegistration(mztqocapi::kCLSID_MZTQoCAPINQD,
                                                    "KelvaneAdapterTest.FakeComponent.1",
                                                    "KelvaneAdapterTest.FakeComponent");
}

// Unloading is allowed only while no component object is alive. The factory is not counted.
FAKE_COMPONENT_EXPORT HRESULT DllCanUnloadNow() {
    return gAlive == 0 ? qo::platform::kS_OK : qo::platform::kS_FALSE;
}

// The pointer stays valid only until the next call is logged or the log is reset.
FAKE_COMPONENT_EXPORT const char* fakeComponentCalls() {
    return gCalls.c_str();
}

// Clears the log, the failing member and the null-text switch. The created and alive counters stay
// as they are.
FAKE_COMPONENT_EXPORT void fakeComponentReset() {
    gCalls.clear();
    gFailingMember.clear();
    gNullTexts = false;
}

FAKE_COMPONENT_EXPORT void fakeComponentFailMember(const char* member) {
    // A null pointer is treated as an empty name, which matches no member.
    gFailingMember = member != nullptr ? member : "";
}

FAKE_COMPONENT_EXPORT void fakeComponentNullTexts(int on) {
    // Any nonzero value turns null texts on.
    gNullTexts = on != 0;
}

FAKE_COMPONENT_EXPORT int fakeComponentObjectsCreated() {
    // Total constructions since the library was loaded.
    return gCreated;
}

FAKE_COMPONENT_EXPORT int fakeComponentObjectsAlive() {
    // Objects not yet released.
    return gAlive;
}

} // extern "C"
