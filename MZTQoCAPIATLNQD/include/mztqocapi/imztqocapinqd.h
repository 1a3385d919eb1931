// The interface of the crypto component (class CMZTQoCAPINQD), as callers
// see it after creating the object by class identifier (CMake target
// mztqocapi_interface).
//
// Conventions of every member:
// - The HRESULT says whether the call itself worked; the outcome of the work
//   is the last status (GetErrorCode) and the return-value parameter, which
//   is always the last parameter.
// - Strings are length-prefixed UTF-16 (qo::platform::Bstr). An in-string
//   stays the caller's; an out-string is allocated by the component with
//   bstrAlloc and freed by the caller with bstrFree. A null out-string means
//   "no value".
// - A VARIANT in-parameter is passed by value and stays the caller's; an
//   out-VARIANT is the caller's to clear with variantClear.
// - int and long are 32-bit signed.
// - Property pairs are get_X (out value) then put_X (new value).
#pragma once

#include <cstdint>

#include "platform/com.h"

namespace mztqocapi {

using qo::platform::Bstr;
using qo::platform::Guid;
using qo::platform::HRESULT;
using qo::platform::Variant;

// {A46FFE88-D01F-415E-8720-AFF8740F4C24}
inline constexpr Guid kCLSID_MZTQoCAPINQD = {
    0xA46FFE88, 0xD01F, 0x415E, {0x87, 0x20, 0xAF, 0xF8, 0x74, 0x0F, 0x4C, 0x24}};
// {7DEDAA33-1095-4738-A79B-DDD88C772346}
inline constexpr Guid kIID_IMZTQoCAPINQD = {
    0x7DEDAA33, 0x1095, 0x4738, {0xA7, 0x9B, 0xDD, 0xD8, 0x8C, 0x77, 0x23, 0x46}};
// {23D2B0C9-D0D8-4B40-98B2-94D2E03738FC}: kept for registration records; no
// type library exists on this platform.
inline constexpr Guid kLIBID_MZTQoCAPIATLNQDLib = {
    0x23D2B0C9, 0xD0D8, 0x4B40, {0x98, 0xB2, 0x94, 0xD2, 0xE0, 0x37, 0x38, 0xFC}};
// {8AA9B061-7CF7-491B-BCF9-0E4AED0916E0}
inline constexpr Guid kAPPID_MZTQoCAPIATLNQD = {
    0x8AA9B061, 0x7CF7, 0x491B, {0xBC, 0xF9, 0x0E, 0x4A, 0xED, 0x09, 0x16, 0xE0}};

// The ".1" suffix makes this the versioned name; the next constant is the same name without the
// suffix, which resolves to whichever version is registered as current.
inline constexpr const char* kProgID_MZTQoCAPINQD = "MZTQoCAPIATLNQD.MZTQoCAPINQD.1";
inline constexpr const char* kVersionIndependentProgID_MZTQoCAPINQD =
    "MZTQoCAPIATLNQD.MZTQoCAPINQD";

// Every member is pure virtual, so callers never link against an implementation; they obtain one
// at run time by creating kCLSID_MZTQoCAPINQD and asking for kIID_IMZTQoCAPINQD, as the member
// tests' fixture does in SetUp.
class IMZTQoCAPINQD : public qo::platform::IUnknown {
public:
    // Has no result parameter, so whether the code page was accepted can be learned only from
    // GetErrorCode afterwards.
    virtual HRESULT SetCodePage(std::int32_t codepage) = 0;
    // The int verdict comes back through Return; GetVerifyRtnSignerInfo and GetVerifyRtnCert take
    // no input, so whatever they report must be state the object kept from an earlier call such as
    // this one.
    virtual HRESULT RQCAPIVerify(Bstr strSignature, Bstr bData, Bstr strSubject, std::int32_t Flags,
                                 std::int32_t iKeyUsage, std::int32_t nTime,
                                 std::int32_t* Return) = 0;
    // istore and iSelCertFlags come before the data here, unlike RQCAPIDecrypt, which takes only
    // the cipher plus Flags and iKeyUsage.
    virtual HRESULT RQCAPIEncrypt(Bstr strSubject, std::int32_t istore, std::int32_t iSelCertFlags,
                                  Bstr bData, std::int32_t Flags, std::int32_t iKeyUsage,
                                  Bstr* strCipher) = 0;
    virtual HRESULT RQCAPIDecrypt(Bstr strCipher, std::int32_t Flags, std::int32_t iKeyUsage,
                                  Bstr* clear) = 0;
    virtual HRESULT RQCAPIExportPKCS12(Bstr strSubject, std::int32_t Flags, std::int32_t iKeyUsage,
                                       Bstr strPassword, Bstr strFilePath, Bstr strFileName,
                                       std::int32_t* RtnError) = 0;
    // The status every other member leaves behind; the member tests' lastError seeds its variable
    // with -1 before this call, so an unchanged -1 means the call never wrote it.
    virtual HRESULT GetErrorCode(std::int32_t* ErrorCode) = 0;
    // Password-based pair with RQCAPISymmetricDecrypt; iAlgor is passed to both, so a caller
    // decrypting must repeat the algorithm value used to encrypt.
    virtual HRESULT RQCAPISymmetricEncrypt(std::int32_t iAlgor, Bstr strPasswd, Bstr bData,
                                           Bstr* RtnCipher) = 0;
    virtual HRESULT RQCAPISymmetricDecrypt(std::int32_t iAlgor, Bstr strPasswd, Bstr cipher,
                                           Bstr* RtnClear) = 0;
    virtual HRESULT RQXCAPICertGetSerialNumber(Bstr strCert, std::int32_t iFlags,
                                               Bstr* SerialNumber) = 0;
    // Returns only an HRESULT; any check result surfaces through GetErrorCode.
    virtual HRESULT CheckKeyUsage(std::int32_t iCheck) = 0;
    // Output only, with no selector, so it reflects object state rather than anything passed in.
    virtual HRESULT GetVerifyRtnSignerInfo(Bstr* SignerInfo) = 0;
    virtual HRESULT GetVerifyRtnCert(Bstr* Cert) = 0;
    virtual HRESULT RQCAPICertGetDigest(Bstr strCert, std::int32_t iFlags, Bstr* pstrDigest) = 0;
    virtual HRESULT RQCAPIShowCertificateDlg(Bstr strMsg, Bstr strCert, std::int32_t* iRtn) = 0;
    virtual HRESULT RQCAPISetDlgLogo(Bstr strLog) = 0;
    virtual HRESULT RQXCAPISetLanguage(Bstr strLanguage, std::int32_t* Ret) = 0;
    // Same parameters as RQCAPIImportPKCS12 with friendly_name inserted before iFlags.
    virtual HRESULT RQCAPIImportPKCS12Ex(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                         Bstr friendly_name, std::int32_t iFlags,
                                         std::int32_t* RetError) = 0;
    // One of only two members taking a VARIANT by value; the PEM title travels as a Variant rather
    // than a Bstr, and RQXCAPIDecode takes it the same way.
    virtual HRESULT RQXCAPIEncode(Bstr strData, Variant strPemTitle, Bstr* strEncoded) = 0;
    virtual HRESULT RQXCAPIDecode(Bstr strEncoded, Variant strPemTitle, Bstr* strDecoded) = 0;
    virtual HRESULT RQCAPICertGetSubject(Bstr strCert, std::int32_t iFlags, Bstr* strSubject) = 0;
    virtual HRESULT RQCAPICertGetIssuer(Bstr strCert, std::int32_t iFlags, Bstr* strIssuer) = 0;
    virtual HRESULT RQCAPICertGetNotBefore(Bstr strCert, std::int32_t iFlags,
                                           Bstr* strNotBefore) = 0;
    virtual HRESULT RQCAPICertGetNotAfter(Bstr strCert, std::int32_t iFlags, Bstr* strNotAfter) = 0;
    // The parent window handle is carried as a 32-bit signed int, not a pointer-sized value.
    virtual HRESULT RQXCAPISetParentWindowHandle(std::int32_t hParent) = 0;
    virtual HRESULT RQCAPICertEncrypt(Bstr strCert, Bstr bData, std::int32_t iFlags,
                                      Bstr* strCipher) = 0;
    // No out-value, as with RQCAPISetDlgLogo and RQCAPISetDisplayMessageFont; these only store
    // settings on the object.
    virtual HRESULT RQCAPISetDisplayMessage(Bstr strMessage) = 0;
    // Takes no input, so the signature it returns is one the object kept from an earlier call; the
    // same holds for RQCAPIGetRtnCert and GetSignRtnContent.
    virtual HRESULT RQCAPIGetRtnSignature(Bstr* strSignature) = 0;
    virtual HRESULT RQCAPIGetRtnCert(Bstr* strCert) = 0;
    virtual HRESULT RQCAPIRegisterCertificate(Bstr strProvider, std::int32_t* RetError) = 0;
    virtual HRESULT RQXCAPIPKCS7GetUserCertificate(Bstr p7cert, Bstr* x509) = 0;
    // Returns its result as an out-VARIANT rather than a Bstr; RQXCAPIGetCertsEx is the only other
    // member that does.
    virtual HRESULT RQXCAPIGetCertSubject(Bstr subject, Bstr field, std::int32_t flag,
                                          std::int32_t keyUsage, Variant* rtns) = 0;
    // A flag carried as a 32-bit int; the member has no out-value.
    virtual HRESULT RQCAPIShowDebugMessage(std::int32_t bShow) = 0;
    virtual HRESULT RQXCAPIGetCertsEx(Bstr provider, Bstr subject, std::int32_t flag,
                                      std::int32_t keyUsage, std::int32_t disableATKeySpec,
                                      Variant* rtns) = 0;
    // RQCAPIRegisterCertificate with iDisableFlag added before the result.
    virtual HRESULT RQCAPIRegisterCertificateEx(Bstr bProvider, std::int32_t iDisableFlag,
                                                std::int32_t* RetError) = 0;
    virtual HRESULT RQXCAPISelectCert(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                                      Bstr* pstrCertSN) = 0;
    virtual HRESULT GetSignRtnContent(Bstr* strContent) = 0;
    virtual HRESULT RQCAPIFileEncryptByCert(Bstr strCert, Bstr strFilePath, std::int32_t iFlags,
                                            Bstr* strCipher) = 0;
    // Unlike RQCAPIDecrypt, the clear result goes to strOutFilePath and only an int comes back
    // through iRtn.
    virtual HRESULT RQCAPIDecrypt2File(Bstr strCipher, Bstr strOutFilePath, std::int32_t Flags,
                                       std::int32_t iKeyUsage, std::int32_t* iRtn) = 0;
    // The PFX arrives as a string in sBases64PFXFile; RQCAPIPFXImportSCEx takes a file path and a
    // strPin instead.
    virtual HRESULT RQCAPIPFXImportSC(Bstr sBases64PFXFile, Bstr strPasswd, Bstr strCSP,
                                      std::int32_t iFlags, std::int32_t* Ret) = 0;
    virtual HRESULT RQCAPI_UsrCertGetProvName(Bstr subject, std::int32_t Flags,
                                              std::int32_t iKeyUsage, Bstr* pStrProvName) = 0;
    // RQCAPI_DeleteUsrCertEx is this member with strProvider added in front.
    virtual HRESULT RQCAPI_DeleteUsrCert(Bstr subject, std::int32_t flag, std::int32_t keyUsage,
                                         std::int32_t* Ret) = 0;
    // Takes a PIN string alongside data, subject and provider, and returns the signature as an
    // out-string.
    virtual HRESULT RQCAPIAuth(Bstr strData, Bstr strSubject, Bstr strProvider, Bstr strPin,
                               std::int32_t iFlags, std::int32_t iKeyUsage,
                               Bstr* pstrSignature) = 0;
    virtual HRESULT RQCAPI_XGetUserCertificate(Bstr strProvider, Bstr subject, std::int32_t Flags,
                                               std::int32_t iKeyUsage, Bstr* pstrBase64Cert) = 0;
    virtual HRESULT RQCAPI_AcceptPKCS7(Bstr strCertificate, std::int32_t iFlags,
                                       std::int32_t* Ret) = 0;
    virtual HRESULT RQCAPICertGetPublicKey(Bstr strCert, std::int32_t iFlags,
                                           Bstr* strPublicKey) = 0;
    // The int result parameter is named ATLTtn; it is still the last parameter like every other
    // result.
    virtual HRESULT RQCAPI_ChangeP12Pwd(Bstr strPFXFilepath, Bstr strOldPwd, Bstr strNewPwd,
                                        std::int32_t iFlags, std::int32_t* ATLTtn) = 0;
    virtual HRESULT RQCAPI_GetPFXCertCount(Bstr sPFXfilepath, Bstr strPasswd,
                                           std::int32_t* count) = 0;
    // All five inputs are strings and the chosen path comes back as an out-string; a null result
    // means no value.
    virtual HRESULT RQCAPI_GetFilePath(Bstr title, Bstr fileDesc, Bstr fileType, Bstr initPath,
                                       Bstr initFile, Bstr* filePath) = 0;
    // RQCAPIVerify with signcodepage inserted after bData; the remaining parameters keep the same
    // order.
    virtual HRESULT RQCAPIVerifyEx2(Bstr strSignature, Bstr bData, Bstr signcodepage,
                                    Bstr strSubject, std::int32_t Flags, std::int32_t iKeyUsage,
                                    std::int32_t nTime, std::int32_t* Return) = 0;
    // index selects which signer's certificate is returned from the PKCS#7 input.
    virtual HRESULT RQCAPI_PKCS7GetSignerCert(Bstr pkcs7signature, std::int32_t index,
                                              std::int32_t Flags, Bstr* Cert) = 0;
    // RQCAPIVerifiedContent2File has the same first three parameters but writes to outfile and
    // returns only an int.
    virtual HRESULT RQCAPIGetVerifiedContent(Bstr pkcs7signature, Bstr reserved, std::int32_t Flags,
                                             Bstr* content) = 0;
    virtual HRESULT RQCAPIVerifiedContent2File(Bstr pkcs7signature, Bstr reserved,
                                               std::int32_t Flags, Bstr outfile,
                                               std::int32_t* Ret) = 0;
    virtual HRESULT RQCAPIComposePKCS7(Bstr strCert, Bstr B64RawSignature, Bstr bData,
                                       std::int32_t iFlags, Bstr* pstrSignature) = 0;
    // Takes no input; RQGetMyDocumentsPath follows the same shape.
    virtual HRESULT RQGetTempPath(Bstr* path) = 0;
    // First of seven get/put property pairs; each get takes a pointer for the current value and
    // each put takes the new value directly.
    virtual HRESULT get_HashAlgorithm(Bstr* pVal) = 0;
    virtual HRESULT put_HashAlgorithm(Bstr newVal) = 0;
    virtual HRESULT get_providerType(std::int32_t* pVal) = 0;
    virtual HRESULT put_providerType(std::int32_t newVal) = 0;
    virtual HRESULT get_providerName(Bstr* pVal) = 0;
    virtual HRESULT put_providerName(Bstr newVal) = 0;
    virtual HRESULT get_KeySpec(std::int32_t* pVal) = 0;
    virtual HRESULT put_KeySpec(std::int32_t newVal) = 0;
    virtual HRESULT get_GenKeyFlags(std::int32_t* pVal) = 0;
    virtual HRESULT put_GenKeyFlags(std::int32_t newVal) = 0;
    virtual HRESULT get_DeleteRequestCert(std::int32_t* pVal) = 0;
    virtual HRESULT put_DeleteRequestCert(std::int32_t newVal) = 0;
    virtual HRESULT get_WriteCertToCSP(std::int32_t* pVal) = 0;
    virtual HRESULT put_WriteCertToCSP(std::int32_t newVal) = 0;
    // dwIndex selects which provider name is returned, and dwFlags is passed alongside it.
    virtual HRESULT enumProviders(std::int32_t dwIndex, std::int32_t dwFlags,
                                  Bstr* pbstrProvName) = 0;
    // Returns no value; the outcome is known only through GetErrorCode. acceptPKCS7Ex, which adds
    // bPIN, behaves the same way.
    virtual HRESULT acceptPKCS7(Bstr strCert) = 0;
    // createPKCS10Ex takes the same dn and OID plus bPIN.
    virtual HRESULT createPKCS10(Bstr dn, Bstr bOID, Bstr* strPKCS10) = 0;
    virtual HRESULT RQCAPI_CheckPFX(Bstr sB64PFX, Bstr strPasswd, Bstr strSubject,
                                    std::int32_t iFlags, std::int32_t iKeyUsage,
                                    std::int32_t* Ret) = 0;
    virtual HRESULT RQCAPI_DeleteUsrCertEx(Bstr strProvider, Bstr strSubject, std::int32_t iFlags,
                                           std::int32_t iKeyUsage, std::int32_t* Ret) = 0;
    // The only input is the out-pointer; the int reports the result.
    virtual HRESULT RQCAPI_CheckPermission(std::int32_t* rtn) = 0;
    // Unlike RQCAPIVerify it takes iHashalg and has no nTime parameter.
    virtual HRESULT RQCAPIPureVerify(Bstr strSignature, Bstr strData, Bstr strSubject,
                                     std::int32_t iFlags, std::int32_t iHashalg,
                                     std::int32_t iKeyUsage, std::int32_t* Ret) = 0;
    virtual HRESULT RQCAPISetDisplayMessageFont(Bstr font, std::int32_t size) = 0;
    // Output only; it reports state kept by the object rather than anything passed in.
    virtual HRESULT GetDecrypRtnCert(Bstr* Cert) = 0;
    virtual HRESULT RQCAPIUnRegisterCertificateEx(Bstr bProvider, std::int32_t iFlags,
                                                  std::int32_t* RetError) = 0;
    // Takes a raw key and IV instead of the password used by RQCAPISymmetricEncrypt; the decrypt
    // member below must receive the same iAlgor, key and IV.
    virtual HRESULT RQCAPISymmetricRawKeyEncrypt(std::int32_t iAlgor, Bstr bRawKey, Bstr bRawIV,
                                                 Bstr bData, Bstr* RtnCipher) = 0;
    virtual HRESULT RQCAPISymmetricRawKeyDecrypt(std::int32_t iAlgor, Bstr bRawKey, Bstr bRawIV,
                                                 Bstr bCipher, Bstr* RtnClear) = 0;
    virtual HRESULT RQCAPIPKCS7GetEncryptedDigest(Bstr pkcs7signature, std::int32_t Flags,
                                                  Bstr* content) = 0;
    // Declared after its Ex form, but the table gives it dispatch identifier 95 and the Ex form
    // 19; identifiers do not follow declaration order.
    virtual HRESULT RQCAPIImportPKCS12(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                       std::int32_t iFlags, std::int32_t* RetError) = 0;
    virtual HRESULT RQCAPICertConfig(Bstr bUserID, Bstr bConsoleCode, std::int32_t iFlags) = 0;
    // Its table identifier is 107, while the next two members have 96 and 97, so identifiers are
    // not ascending in table order.
    virtual HRESULT RQCAPIWPZP12XGetUserCertificate(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                                    Bstr* pstrBase64Cert) = 0;
    // flag selects what version string is returned.
    virtual HRESULT RQ_GETVersion(std::int32_t flag, Bstr* ver) = 0;
    virtual HRESULT acceptPKCS7Ex(Bstr bCert, Bstr bPIN) = 0;
    // The last property pair; it too shares one identifier, 108, between get and put.
    virtual HRESULT get_friendlyName(Bstr* pVal) = 0;
    virtual HRESULT put_friendlyName(Bstr newVal) = 0;
    virtual HRESULT RQCAPIP12XGetUserCertificate(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                                 Bstr* pstrBase64Cert) = 0;
    virtual HRESULT RQCAPI_InstallCert(Bstr strCertificate, std::int32_t iFlags,
                                       std::int32_t* rtn) = 0;
    virtual HRESULT RQGetMyDocumentsPath(Bstr* path) = 0;
    // File-to-file counterpart of the password-based symmetric pair; only an int comes back
    // through rtn.
    virtual HRESULT RQCAPISymmetricEncryptFile(std::int32_t iAlgor, Bstr strPasswd, Bstr bSrcPath,
                                               Bstr bDstPath, std::int32_t* rtn) = 0;
    virtual HRESULT RQCAPISymmetricDecryptFile(std::int32_t iAlgor, Bstr strPasswd, Bstr bSrcPath,
                                               Bstr bDstPath, std::int32_t* rtn) = 0;
    virtual HRESULT RQCAPI_UsrCertGetContainerName(Bstr subject, std::int32_t Flags,
                                                   std::int32_t iKeyUsage,
                                                   Bstr* pStrContainerName) = 0;
    // Takes a file path and a strPin where RQCAPIPFXImportSC takes a string and no PIN.
    virtual HRESULT RQCAPIPFXImportSCEx(Bstr sPFXfilepath, Bstr strPasswd, Bstr strCSP, Bstr strPin,
                                        std::int32_t iFlags, std::int32_t* rtn) = 0;
    virtual HRESULT createPKCS10Ex(Bstr dn, Bstr oid, Bstr bPIN, Bstr* strPKCS10) = 0;
    // The signature comes back as an out-string; RQCAPIMZTGetNoAfter, RQCAPIMZTGetSN and
    // RQCAPIMZTGetCert take no input and so report state held by the object.
    virtual HRESULT RQCAPIMZTSign(Bstr UserID, Bstr plaindata, Bstr Sign_Type, Bstr CA_Type,
                                  Bstr* pstrSignature) = 0;
    virtual HRESULT RQCAPIMZTGetNoAfter(Bstr* strNotAfter) = 0;
    virtual HRESULT RQCAPIMZTGetSN(Bstr* pstrSN) = 0;
    virtual HRESULT RQCAPIMZTGetCert(Bstr* strCert) = 0;
    // Signs with a PFX given by path and password and returns the PKCS#7 as an out-string.
    virtual HRESULT RQCAPIMZT_PFXSign(Bstr sPFXfilepath, Bstr strPasswd, Bstr data,
                                      std::int32_t iFlags, std::int32_t iKeyUsage,
                                      Bstr* strPKCS7) = 0;
    virtual HRESULT UserBrowser(Bstr bBrowser, std::int32_t* Ret) = 0;
    // RQCAPIMZTSign with iHashFlags and iInputEncodingFlag inserted before the result.
    virtual HRESULT RQCAPIMZTSign_eDDA(Bstr UserID, Bstr plaindata, Bstr Sign_Type, Bstr CA_Type,
                                       std::int32_t iHashFlags, std::int32_t iInputEncodingFlag,
                                       Bstr* pstrSignature) = 0;

protected:
    // Protected and non-virtual, so code holding only this interface cannot delete the object
    // directly; its lifetime is managed through the IUnknown base, which ComPtr uses in the member
    // tests.
    ~IMZTQoCAPINQD() = default;
};

// The members in interface order with their dispatch identifiers (a property
// pair shares one identifier).
struct MZTQoCAPINQDMember {
    // Not unique: a get_X/put_X pair stores the same value, so a lookup by identifier alone can
    // match two entries.
    int dispatchId;
    // Points to a string literal, so entries need no freeing and stay valid for the whole program.
    const char* name;
};

// Equals the number of declared members: 103 entries, and with 7 property pairs each sharing an
// identifier, 96 distinct identifiers appear. As the array bound, a table with more initializers
// fails to compile, and one with fewer gets zero-filled entries with a null name.
inline constexpr int kIMZTQoCAPINQDMemberCount = 103;

// Order follows the interface, not the identifiers: 107 comes before 96, and values such as 10 and
// 26 are skipped. Find an identifier by scanning the whole table rather than by indexing or binary
// search.
inline constexpr MZTQoCAPINQDMember kIMZTQoCAPINQDMembers[kIMZTQoCAPINQDMemberCount] = {
    {2, "SetCodePage"},
    {3, "RQCAPIVerify"},
    {4, "RQCAPIEncrypt"},
    {5, "RQCAPIDecrypt"},
    {6, "RQCAPIExportPKCS12"},
    {7, "GetErrorCode"},
    {8, "RQCAPISymmetricEncrypt"},
    {9, "RQCAPISymmetricDecrypt"},
    {11, "RQXCAPICertGetSerialNumber"},
    {12, "CheckKeyUsage"},
    {13, "GetVerifyRtnSignerInfo"},
    {14, "GetVerifyRtnCert"},
    {15, "RQCAPICertGetDigest"},
    {16, "RQCAPIShowCertificateDlg"},
    {17, "RQCAPISetDlgLogo"},
    {18, "RQXCAPISetLanguage"},
    {19, "RQCAPIImportPKCS12Ex"},
    {20, "RQXCAPIEncode"},
    {21, "RQXCAPIDecode"},
    {22, "RQCAPICertGetSubject"},
    {23, "RQCAPICertGetIssuer"},
    {24, "RQCAPICertGetNotBefore"},
    {25, "RQCAPICertGetNotAfter"},
    {28, "RQXCAPISetParentWindowHandle"},
    {29, "RQCAPICertEncrypt"},
    {30, "RQCAPISetDisplayMessage"},
    {32, "RQCAPIGetRtnSignature"},
    {33, "RQCAPIGetRtnCert"},
    {35, "RQCAPIRegisterCertificate"},
    {36, "RQXCAPIPKCS7GetUserCertificate"},
    {37, "RQXCAPIGetCertSubject"},
    {38, "RQCAPIShowDebugMessage"},
    {39, "RQXCAPIGetCertsEx"},
    {40, "RQCAPIRegisterCertificateEx"},
    {44, "RQXCAPISelectCert"},
    {45, "GetSignRtnContent"},
    {46, "RQCAPIFileEncryptByCert"},
    {47, "RQCAPIDecrypt2File"},
    {48, "RQCAPIPFXImportSC"},
    {51, "RQCAPI_UsrCertGetProvName"},
    {52, "RQCAPI_DeleteUsrCert"},
    {53, "RQCAPIAuth"},
    {55, "RQCAPI_XGetUserCertificate"},
    {56, "RQCAPI_AcceptPKCS7"},
    {57, "RQCAPICertGetPublicKey"},
    {58, "RQCAPI_ChangeP12Pwd"},
    {60, "RQCAPI_GetPFXCertCount"},
    {62, "RQCAPI_GetFilePath"},
    {64, "RQCAPIVerifyEx2"},
    {65, "RQCAPI_PKCS7GetSignerCert"},
    {66, "RQCAPIGetVerifiedContent"},
    {67, "RQCAPIVerifiedContent2File"},
    {68, "RQCAPIComposePKCS7"},
    {69, "RQGetTempPath"},
    {70, "get_HashAlgorithm"},
    {70, "put_HashAlgorithm"},
    {71, "get_providerType"},
    {71, "put_providerType"},
    {72, "get_providerName"},
    {72, "put_providerName"},
    {73, "get_KeySpec"},
    {73, "put_KeySpec"},
    {74, "get_GenKeyFlags"},
    {74, "put_GenKeyFlags"},
    {75, "get_DeleteRequestCert"},
    {75, "put_DeleteRequestCert"},
    {76, "get_WriteCertToCSP"},
    {76, "put_WriteCertToCSP"},
    {77, "enumProviders"},
    {78, "acceptPKCS7"},
    {79, "createPKCS10"},
    {81, "RQCAPI_CheckPFX"},
    {82, "RQCAPI_DeleteUsrCertEx"},
    {83, "RQCAPI_CheckPermission"},
    {84, "RQCAPIPureVerify"},
    {85, "RQCAPISetDisplayMessageFont"},
    {88, "GetDecrypRtnCert"},
    {90, "RQCAPIUnRegisterCertificateEx"},
    {91, "RQCAPISymmetricRawKeyEncrypt"},
    {92, "RQCAPISymmetricRawKeyDecrypt"},
    {93, "RQCAPIPKCS7GetEncryptedDigest"},
    {95, "RQCAPIImportPKCS12"},
    {99, "RQCAPICertConfig"},
    {107, "RQCAPIWPZP12XGetUserCertificate"},
    {96, "RQ_GETVersion"},
    {97, "acceptPKCS7Ex"},
    {108, "get_friendlyName"},
    {108, "put_friendlyName"},
    {109, "RQCAPIP12XGetUserCertificate"},
    {110, "RQCAPI_InstallCert"},
    {112, "RQGetMyDocumentsPath"},
    {113, "RQCAPISymmetricEncryptFile"},
    {114, "RQCAPISymmetricDecryptFile"},
    {115, "RQCAPI_UsrCertGetContainerName"},
    {116, "RQCAPIPFXImportSCEx"},
    {118, "createPKCS10Ex"},
    {125, "RQCAPIMZTSign"},
    {126, "RQCAPIMZTGetNoAfter"},
    {127, "RQCAPIMZTGetSN"},
    {128, "RQCAPIMZTGetCert"},
    {129, "RQCAPIMZT_PFXSign"},
    {130, "UserBrowser"},
    {131, "RQCAPIMZTSign_eDDA"},
};

} // namespace mztqocapi

// Callers name the interface and its identifiers without the namespace, as
// COM headers do.
using mztqocapi::IMZTQoCAPINQD;
using mztqocapi::kCLSID_MZTQoCAPINQD;
using mztqocapi::kIID_IMZTQoCAPINQD;
