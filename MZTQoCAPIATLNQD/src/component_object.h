// The component's one creatable class. Besides IUnknown it answers only for
// IMZTQoCAPINQD; the members are defined by purpose in the members_*.cpp
// files.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialog/dialog_settings.h"
#include "kelvane/secret.h"
#include "mztqocapi/imztqocapinqd.h"
#include "object_state.h"
#include "qocapi/handle.h"
#include "status_messages.h"
#include "text_convert.h"

namespace mztqocapi {

// Certificate texts longer than this are refused.
inline constexpr std::size_t kTextLengthMax = 0x7FFFFFFE;

// The serial number of a certificate (handle or text) as upper-case hex of
// at most 128 bytes; `status` receives the operation's status.
std::string serialNumberHex(const QoHandle* cert, const char* certText, std::uint32_t flags,
                            int& status);

// Discards an object's display text when the selection it was given for
// ends, whether or not a dialog was shown: a text left behind would turn up
// in the object's next, unrelated selection.
class SelectionTextGuard {
public:
    explicit SelectionTextGuard(QoDlgObjectSettings& settings) : settings_(settings) {}
    ~SelectionTextGuard() { QoDlg_DiscardDisplayText(settings_); }
    SelectionTextGuard(const SelectionTextGuard&) = delete;
    SelectionTextGuard& operator=(const SelectionTextGuard&) = delete;

private:
    QoDlgObjectSettings& settings_;
};

class CMZTQoCAPINQD final : public IMZTQoCAPINQD, private qo::platform::RefCounted {
public:
    CMZTQoCAPINQD();
    ~CMZTQoCAPINQD();
    CMZTQoCAPINQD(const CMZTQoCAPINQD&) = delete;
    CMZTQoCAPINQD& operator=(const CMZTQoCAPINQD&) = delete;

    // IUnknown
    HRESULT QueryInterface(const Guid& iid, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    // IMZTQoCAPINQD, in interface order
    HRESULT SetCodePage(std::int32_t codepage) override;
    HRESULT RQCAPIVerify(Bstr strSignature, Bstr bData, Bstr strSubject, std::int32_t Flags,
                         std::int32_t iKeyUsage, std::int32_t nTime, std::int32_t* Return) override;
    HRESULT RQCAPIEncrypt(Bstr strSubject, std::int32_t istore, std::int32_t iSelCertFlags,
                          Bstr bData, std::int32_t Flags, std::int32_t iKeyUsage,
                          Bstr* strCipher) override;
    HRESULT RQCAPIDecrypt(Bstr strCipher, std::int32_t Flags, std::int32_t iKeyUsage,
                          Bstr* clear) override;
    HRESULT RQCAPIExportPKCS12(Bstr strSubject, std::int32_t Flags, std::int32_t iKeyUsage,
                               Bstr strPassword, Bstr strFilePath, Bstr strFileName,
                               std::int32_t* RtnError) override;
    HRESULT GetErrorCode(std::int32_t* ErrorCode) override;
    HRESULT RQCAPISymmetricEncrypt(std::int32_t iAlgor, Bstr strPasswd, Bstr bData,
                                   Bstr* RtnCipher) override;
    HRESULT RQCAPISymmetricDecrypt(std::int32_t iAlgor, Bstr strPasswd, Bstr cipher,
                                   Bstr* RtnClear) override;
    HRESULT RQXCAPICertGetSerialNumber(Bstr strCert, std::int32_t iFlags,
                                       Bstr* SerialNumber) override;
    HRESULT CheckKeyUsage(std::int32_t iCheck) override;
    HRESULT GetVerifyRtnSignerInfo(Bstr* SignerInfo) override;
    HRESULT GetVerifyRtnCert(Bstr* Cert) override;
    HRESULT RQCAPICertGetDigest(Bstr strCert, std::int32_t iFlags, Bstr* pstrDigest) override;
    HRESULT RQCAPIShowCertificateDlg(Bstr strMsg, Bstr strCert, std::int32_t* iRtn) override;
    HRESULT RQCAPISetDlgLogo(Bstr strLog) override;
    HRESULT RQXCAPISetLanguage(Bstr strLanguage, std::int32_t* Ret) override;
    HRESULT RQCAPIImportPKCS12Ex(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                 Bstr friendly_name, std::int32_t iFlags,
                                 std::int32_t* RetError) override;
    HRESULT RQXCAPIEncode(Bstr strData, Variant strPemTitle, Bstr* strEncoded) override;
    HRESULT RQXCAPIDecode(Bstr strEncoded, Variant strPemTitle, Bstr* strDecoded) override;
    HRESULT RQCAPICertGetSubject(Bstr strCert, std::int32_t iFlags, Bstr* strSubject) override;
    HRESULT RQCAPICertGetIssuer(Bstr strCert, std::int32_t iFlags, Bstr* strIssuer) override;
    HRESULT RQCAPICertGetNotBefore(Bstr strCert, std::int32_t iFlags, Bstr* strNotBefore) override;
    HRESULT RQCAPICertGetNotAfter(Bstr strCert, std::int32_t iFlags, Bstr* strNotAfter) override;
    HRESULT RQXCAPISetParentWindowHandle(std::int32_t hParent) override;
    HRESULT RQCAPICertEncrypt(Bstr strCert, Bstr bData, std::int32_t iFlags,
                              Bstr* strCipher) override;
    HRESULT RQCAPISetDisplayMessage(Bstr strMessage) override;
    HRESULT RQCAPIGetRtnSignature(Bstr* strSignature) override;
    HRESULT RQCAPIGetRtnCert(Bstr* strCert) override;
    HRESULT RQCAPIRegisterCertificate(Bstr strProvider, std::int32_t* RetError) override;
    HRESULT RQXCAPIPKCS7GetUserCertificate(Bstr p7cert, Bstr* x509) override;
    HRESULT RQXCAPIGetCertSubject(Bstr subject, Bstr field, std::int32_t flag,
                                  std::int32_t keyUsage, Variant* rtns) override;
    HRESULT RQCAPIShowDebugMessage(std::int32_t bShow) override;
    HRESULT RQXCAPIGetCertsEx(Bstr provider, Bstr subject, std::int32_t flag, std::int32_t keyUsage,
                              std::int32_t disableATKeySpec, Variant* rtns) override;
    HRESULT RQCAPIRegisterCertificateEx(Bstr bProvider, std::int32_t iDisableFlag,
                                        std::int32_t* RetError) override;
    HRESULT RQXCAPISelectCert(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                              Bstr* pstrCertSN) override;
    HRESULT GetSignRtnContent(Bstr* strContent) override;
    HRESULT RQCAPIFileEncryptByCert(Bstr strCert, Bstr strFilePath, std::int32_t iFlags,
                                    Bstr* strCipher) override;
    HRESULT RQCAPIDecrypt2File(Bstr strCipher, Bstr strOutFilePath, std::int32_t Flags,
                               std::int32_t iKeyUsage, std::int32_t* iRtn) override;
    HRESULT RQCAPIPFXImportSC(Bstr sBases64PFXFile, Bstr strPasswd, Bstr strCSP,
                              std::int32_t iFlags, std::int32_t* Ret) override;
    HRESULT RQCAPI_UsrCertGetProvName(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                                      Bstr* pStrProvName) override;
    HRESULT RQCAPI_DeleteUsrCert(Bstr subject, std::int32_t flag, std::int32_t keyUsage,
                                 std::int32_t* Ret) override;
    HRESULT RQCAPIAuth(Bstr strData, Bstr strSubject, Bstr strProvider, Bstr strPin,
                       std::int32_t iFlags, std::int32_t iKeyUsage, Bstr* pstrSignature) override;
    HRESULT RQCAPI_XGetUserCertificate(Bstr strProvider, Bstr subject, std::int32_t Flags,
                                       std::int32_t iKeyUsage, Bstr* pstrBase64Cert) override;
    HRESULT RQCAPI_AcceptPKCS7(Bstr strCertificate, std::int32_t iFlags,
                               std::int32_t* Ret) override;
    HRESULT RQCAPICertGetPublicKey(Bstr strCert, std::int32_t iFlags, Bstr* strPublicKey) override;
    HRESULT RQCAPI_ChangeP12Pwd(Bstr strPFXFilepath, Bstr strOldPwd, Bstr strNewPwd,
                                std::int32_t iFlags, std::int32_t* ATLTtn) override;
    HRESULT RQCAPI_GetPFXCertCount(Bstr sPFXfilepath, Bstr strPasswd, std::int32_t* count) override;
    HRESULT RQCAPI_GetFilePath(Bstr title, Bstr fileDesc, Bstr fileType, Bstr initPath,
                               Bstr initFile, Bstr* filePath) override;
    HRESULT RQCAPIVerifyEx2(Bstr strSignature, Bstr bData, Bstr signcodepage, Bstr strSubject,
                            std::int32_t Flags, std::int32_t iKeyUsage, std::int32_t nTime,
                            std::int32_t* Return) override;
    HRESULT RQCAPI_PKCS7GetSignerCert(Bstr pkcs7signature, std::int32_t index, std::int32_t Flags,
                                      Bstr* Cert) override;
    HRESULT RQCAPIGetVerifiedContent(Bstr pkcs7signature, Bstr reserved, std::int32_t Flags,
                                     Bstr* content) override;
    HRESULT RQCAPIVerifiedContent2File(Bstr pkcs7signature, Bstr reserved, std::int32_t Flags,
                                       Bstr outfile, std::int32_t* Ret) override;
    HRESULT RQCAPIComposePKCS7(Bstr strCert, Bstr B64RawSignature, Bstr bData, std::int32_t iFlags,
                               Bstr* pstrSignature) override;
    HRESULT RQGetTempPath(Bstr* path) override;
    HRESULT get_HashAlgorithm(Bstr* pVal) override;
    HRESULT put_HashAlgorithm(Bstr newVal) override;
    HRESULT get_providerType(std::int32_t* pVal) override;
    HRESULT put_providerType(std::int32_t newVal) override;
    HRESULT get_providerName(Bstr* pVal) override;
    HRESULT put_providerName(Bstr newVal) override;
    HRESULT get_KeySpec(std::int32_t* pVal) override;
    HRESULT put_KeySpec(std::int32_t newVal) override;
    HRESULT get_GenKeyFlags(std::int32_t* pVal) override;
    HRESULT put_GenKeyFlags(std::int32_t newVal) override;
    HRESULT get_DeleteRequestCert(std::int32_t* pVal) override;
    HRESULT put_DeleteRequestCert(std::int32_t newVal) override;
    HRESULT get_WriteCertToCSP(std::int32_t* pVal) override;
    HRESULT put_WriteCertToCSP(std::int32_t newVal) override;
    HRESULT enumProviders(std::int32_t dwIndex, std::int32_t dwFlags, Bstr* pbstrProvName) override;
    HRESULT acceptPKCS7(Bstr strCert) override;
    HRESULT createPKCS10(Bstr dn, Bstr bOID, Bstr* strPKCS10) override;
    HRESULT RQCAPI_CheckPFX(Bstr sB64PFX, Bstr strPasswd, Bstr strSubject, std::int32_t iFlags,
                            std::int32_t iKeyUsage, std::int32_t* Ret) override;
    HRESULT RQCAPI_DeleteUsrCertEx(Bstr strProvider, Bstr strSubject, std::int32_t iFlags,
                                   std::int32_t iKeyUsage, std::int32_t* Ret) override;
    HRESULT RQCAPI_CheckPermission(std::int32_t* rtn) override;
    HRESULT RQCAPIPureVerify(Bstr strSignature, Bstr strData, Bstr strSubject, std::int32_t iFlags,
                             std::int32_t iHashalg, std::int32_t iKeyUsage,
                             std::int32_t* Ret) override;
    HRESULT RQCAPISetDisplayMessageFont(Bstr font, std::int32_t size) override;
    HRESULT GetDecrypRtnCert(Bstr* Cert) override;
    HRESULT RQCAPIUnRegisterCertificateEx(Bstr bProvider, std::int32_t iFlags,
                                          std::int32_t* RetError) override;
    HRESULT RQCAPISymmetricRawKeyEncrypt(std::int32_t iAlgor, Bstr bRawKey, Bstr bRawIV, Bstr bData,
                                         Bstr* RtnCipher) override;
    HRESULT RQCAPISymmetricRawKeyDecrypt(std::int32_t iAlgor, Bstr bRawKey, Bstr bRawIV,
                                         Bstr bCipher, Bstr* RtnClear) override;
    HRESULT RQCAPIPKCS7GetEncryptedDigest(Bstr pkcs7signature, std::int32_t Flags,
                                          Bstr* content) override;
    HRESULT RQCAPIImportPKCS12(Bstr strPwd, Bstr strFilePath, Bstr strFileName, std::int32_t iFlags,
                               std::int32_t* RetError) override;
    HRESULT RQCAPICertConfig(Bstr bUserID, Bstr bConsoleCode, std::int32_t iFlags) override;
    HRESULT RQCAPIWPZP12XGetUserCertificate(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                            Bstr* pstrBase64Cert) override;
    HRESULT RQ_GETVersion(std::int32_t flag, Bstr* ver) override;
    HRESULT acceptPKCS7Ex(Bstr bCert, Bstr bPIN) override;
    HRESULT get_friendlyName(Bstr* pVal) override;
    HRESULT put_friendlyName(Bstr newVal) override;
    HRESULT RQCAPIP12XGetUserCertificate(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                         Bstr* pstrBase64Cert) override;
    HRESULT RQCAPI_InstallCert(Bstr strCertificate, std::int32_t iFlags,
                               std::int32_t* rtn) override;
    HRESULT RQGetMyDocumentsPath(Bstr* path) override;
    HRESULT RQCAPISymmetricEncryptFile(std::int32_t iAlgor, Bstr strPasswd, Bstr bSrcPath,
                                       Bstr bDstPath, std::int32_t* rtn) override;
    HRESULT RQCAPISymmetricDecryptFile(std::int32_t iAlgor, Bstr strPasswd, Bstr bSrcPath,
                                       Bstr bDstPath, std::int32_t* rtn) override;
    HRESULT RQCAPI_UsrCertGetContainerName(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                                           Bstr* pStrContainerName) override;
    HRESULT RQCAPIPFXImportSCEx(Bstr sPFXfilepath, Bstr strPasswd, Bstr strCSP, Bstr strPin,
                                std::int32_t iFlags, std::int32_t* rtn) override;
    HRESULT createPKCS10Ex(Bstr dn, Bstr oid, Bstr bPIN, Bstr* strPKCS10) override;
    HRESULT RQCAPIMZTSign(Bstr UserID, Bstr plaindata, Bstr Sign_Type, Bstr CA_Type,
                          Bstr* pstrSignature) override;
    HRESULT RQCAPIMZTGetNoAfter(Bstr* strNotAfter) override;
    HRESULT RQCAPIMZTGetSN(Bstr* pstrSN) override;
    HRESULT RQCAPIMZTGetCert(Bstr* strCert) override;
    HRESULT RQCAPIMZT_PFXSign(Bstr sPFXfilepath, Bstr strPasswd, Bstr data, std::int32_t iFlags,
                              std::int32_t iKeyUsage, Bstr* strPKCS7) override;
    HRESULT UserBrowser(Bstr bBrowser, std::int32_t* Ret) override;
    HRESULT RQCAPIMZTSign_eDDA(Bstr UserID, Bstr plaindata, Bstr Sign_Type, Bstr CA_Type,
                               std::int32_t iHashFlags, std::int32_t iInputEncodingFlag,
                               Bstr* pstrSignature) override;

    // Objects alive in this process (the module may unload at 0).
    static std::int32_t liveObjects();

    // What the pages set for this object's dialogs.
    const QoDlgObjectSettings& dialogSettings() const { return state_.dialog; }

private:
    // Runs a member's body so that no exception leaves the component: memory
    // exhaustion becomes 5002, anything else 5001.
    // The dialogs the body brings up show this object's settings.
    template <class Body> HRESULT guarded(Body&& body) noexcept {
        QoDlgObjectScope dialogs(state_.dialog);
        try {
            return body();
        } catch (const std::bad_alloc&) {
            state_.lastError = kStatusNoMemory;
            return qo::platform::kE_OUTOFMEMORY;
        } catch (...) {
            state_.lastError = kStatusSystemFailure;
            return qo::platform::kE_UNEXPECTED;
        }
    }

    // A member of later work: resets the outputs, logs the member name and
    // leaves kStatusNotAvailable as the last status (and as the
    // integer result). Answers kE_NOTIMPL.
    [[nodiscard]] HRESULT notAvailable(const char* member, Bstr* text = nullptr,
                                       std::int32_t* number = nullptr, Variant* list = nullptr);

    // The code-page rule for one argument, and for one text result; both
    // leave a failure in the last status.
    [[nodiscard]] ArgText argument(Bstr text, kelvane::SecretBuffer& out);
    void textResult(std::string_view bytes, Bstr* out);
    // A required argument: false, with 5005 (null or empty) or 5901 as the
    // last status, when it cannot be used.
    [[nodiscard]] bool requiredArgument(Bstr text, kelvane::SecretBuffer& out);
    // An optional argument (null and empty both mean "none"): false only
    // when it cannot be converted.
    [[nodiscard]] bool optionalArgument(Bstr text, kelvane::SecretBuffer& out);
    // A UTF-8 text of the crypto layers (names the platform holds) as a
    // result.
    void utf8Result(std::string_view text, Bstr* out);
    // What the PKCS#7 inspection members share: the page's message decoded,
    // one part of it read as a text result by `read`, its status kept as the
    // last error.
    [[nodiscard]] HRESULT messagePartResult(
        Bstr pkcs7Text, Bstr* out,
        const std::function<int(const QoHandle* message, qocapi::UniqueBlob& text)>& read);
    // What the acceptance members share: the certificate text installed
    // with `flags` (and the PIN when `usePin`); kNteFail-style failure when
    // the text is missing, else S_OK with the status in the last error and
    // the system error of the operation in `systemError`.
    [[nodiscard]] HRESULT accept(Bstr certificate, std::uint32_t flags, Bstr pin, bool usePin,
                                 std::uint32_t& systemError);
    // Registering (or unregistering) a provider's certificates in the
    // personal store.
    [[nodiscard]] HRESULT registerCertificates(Bstr provider, std::int32_t flags, bool add,
                                               std::int32_t* result);
    // The object's friendly name as UTF-8 (empty when none).
    std::string friendlyNameUtf8() const;
    // What the password-based and raw-key text members share: a key made by
    // `makeKey` from the member's own arguments, `input` through it, the
    // result as text (base64 when encrypting).
    [[nodiscard]] HRESULT
    symmetricText(bool encrypt, Bstr input, Bstr* out,
                  const std::function<int(qocapi::UniqueHandle& key)>& makeKey);
    // Keys from a password, or from hexadecimal key and IV, after the
    // arguments are converted; 0 or the status.
    [[nodiscard]] int passwordKeyOf(std::int32_t iAlgor, Bstr strPasswd, qocapi::UniqueHandle& key);
    [[nodiscard]] int rawKeyOf(std::int32_t iAlgor, Bstr bRawKey, Bstr bRawIV,
                               qocapi::UniqueHandle& key);
    // What the password-based file members share: a page's file through a
    // key from the password into another of the page's files.
    [[nodiscard]] HRESULT symmetricFile(std::int32_t iAlgor, Bstr strPasswd, Bstr bSrcPath,
                                        Bstr bDstPath, bool encrypt, std::int32_t* rtn);
    // The second firm's sign flow behind RQCAPIMZTSign and its eDDA form
    // (`utf8Data`: the data as UTF-8, or UTF-16 as `inputEncoding` says).
    [[nodiscard]] HRESULT wpzSign(Bstr userId, Bstr plaindata, Bstr signType, Bstr caType,
                                  std::uint32_t hashFlags, std::uint32_t inputEncoding,
                                  bool utf8Data, Bstr* out);
    // The validity start or end of a certificate text.
    [[nodiscard]] HRESULT certDate(Bstr strCert, std::int32_t iFlags, bool notAfter, Bstr* out);
    // Selects one of the user's certificates with the subject filter shown
    // as `message` in a selection dialog; false (the status in the last
    // error) when none was selected.
    [[nodiscard]] bool selectUserCertificate(Bstr subject, std::int32_t Flags,
                                             std::int32_t iKeyUsage, const char* message,
                                             QoHandle** cert);
    // Selects a certificate and answers with its key's provider or container.
    [[nodiscard]] HRESULT selectKeyName(Bstr subject, std::int32_t Flags, std::int32_t iKeyUsage,
                                        bool container, Bstr* out);
    // A VARIANT array of strings (type 0x200C); 5001 when one cannot be stored.
    void textArray(const std::vector<std::string>& texts, bool utf8, Variant* out);
    // Selections filter names in the object's code page. The guard spends
    // the object's display text when the caller's selection ends.
    [[nodiscard]] SelectionTextGuard prepareSelection(const char* message);
    // Puts a stored byte string into a property or getter result (a null
    // result when none is stored).
    void storedResult(const std::optional<std::string>& stored, Bstr* out);
    // Converts a property value into storage: 5005 for a null value (the old
    // one stays), 5901 when it cannot be converted.
    void storeText(Bstr value, std::optional<std::string>& into);
    // The dialog title from the language and logo names.
    void applyDialogTitle();

    ObjectState state_;
};

} // namespace mztqocapi
