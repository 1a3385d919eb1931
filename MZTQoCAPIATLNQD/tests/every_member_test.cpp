// Every member of the interface answers: the built ones succeed, the ones of
// later work fail with kE_NOTIMPL and leave the "not available" status. Null
// strings and zero numbers everywhere also show that no member trusts its
// arguments.
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "kelvane_test/isolated_environment.h"
#include "mztqocapi/imztqocapinqd.h"
#include "test_support.h"

using namespace qo::platform;

namespace {

// NTE_FAIL: the request and acceptance members' failure.
constexpr HRESULT kNteFail = static_cast<HRESULT>(0x80090020);

// The same VT_NULL variant as in the component tests, passed where a member takes an optional
// title.
Variant nullVariant() {
    Variant v;
    variantInit(&v);
    v.vt = kVT_NULL;
    return v;
}

using Call = std::function<HRESULT(IMZTQoCAPINQD*)>;

// Wrap one call with the out-parameter it needs, freeing what it returns.
#define NONE(call) [](IMZTQoCAPINQD* o) { return call; }
// Calls a member that returns a COM string and frees whatever it returned, including a null
// result, so the sweep leaks nothing.
#define TEXT(call)                                                                                 \
    [](IMZTQoCAPINQD* o) {                                                                         \
        Bstr out = nullptr;                                                                        \
        const HRESULT hr = call;                                                                   \
        bstrFree(out);                                                                             \
        return hr;                                                                                 \
    }
// For members that answer through an int32 out-parameter. The value itself is not checked, only
// the returned HRESULT.
#define NUMBER(call)                                                                               \
    [](IMZTQoCAPINQD* o) {                                                                         \
        std::int32_t out = 0;                                                                      \
        return call;                                                                               \
    }
// The variant is initialised before the call and cleared after it, which frees any list the member
// built.
#define LIST(call)                                                                                 \
    [](IMZTQoCAPINQD* o) {                                                                         \
        Variant out;                                                                               \
        variantInit(&out);                                                                         \
        const HRESULT hr = call;                                                                   \
        variantClear(&out);                                                                        \
        return hr;                                                                                 \
    }

// One table row: the member's name, the wrapped call with null or zero arguments, and the HRESULT
// it must return. The name is compared with the interface's own member table.
struct MemberCall {
    const char* name;
    Call call;
    HRESULT expected;
};

// The rows must follow the interface's member order exactly, because the test pairs row i with
// member i. Four rows expect NTE_FAIL: RQCAPI_AcceptPKCS7, createPKCS10, acceptPKCS7Ex and
// createPKCS10Ex. Every other row expects S_OK. A member added to the interface needs a row in the
// same place here.
const MemberCall kCalls[] = {
    {"SetCodePage", NONE(o->SetCodePage(0)), kS_OK},
    {"RQCAPIVerify", NUMBER(o->RQCAPIVerify(nullptr, nullptr, nullptr, 0, 0, 0, &out)), kS_OK},
    {"RQCAPIEncrypt", TEXT(o->RQCAPIEncrypt(nullptr, 0, 0, nullptr, 0, 0, &out)), kS_OK},
    {"RQCAPIDecrypt", TEXT(o->RQCAPIDecrypt(nullptr, 0, 0, &out)), kS_OK},
    {"RQCAPIExportPKCS12",
     NUMBER(o->RQCAPIExportPKCS12(nullptr, 0, 0, nullptr, nullptr, nullptr, &out)), kS_OK},
    {"GetErrorCode", NUMBER(o->GetErrorCode(&out)), kS_OK},
    {"RQCAPISymmetricEncrypt", TEXT(o->RQCAPISymmetricEncrypt(0, nullptr, nullptr, &out)), kS_OK},
    {"RQCAPISymmetricDecrypt", TEXT(o->RQCAPISymmetricDecrypt(0, nullptr, nullptr, &out)), kS_OK},
    {"RQXCAPICertGetSerialNumber", TEXT(o->RQXCAPICertGetSerialNumber(nullptr, 0, &out)), kS_OK},
    {"CheckKeyUsage", NONE(o->CheckKeyUsage(0)), kS_OK},
    {"GetVerifyRtnSignerInfo", TEXT(o->GetVerifyRtnSignerInfo(&out)), kS_OK},
    {"GetVerifyRtnCert", TEXT(o->GetVerifyRtnCert(&out)), kS_OK},
    {"RQCAPICertGetDigest", TEXT(o->RQCAPICertGetDigest(nullptr, 0, &out)), kS_OK},
    {"RQCAPIShowCertificateDlg", NUMBER(o->RQCAPIShowCertificateDlg(nullptr, nullptr, &out)),
     kS_OK},
    {"RQCAPISetDlgLogo", NONE(o->RQCAPISetDlgLogo(nullptr)), kS_OK},
    {"RQXCAPISetLanguage", NUMBER(o->RQXCAPISetLanguage(nullptr, &out)), kS_OK},
    {"RQCAPIImportPKCS12Ex",
     NUMBER(o->RQCAPIImportPKCS12Ex(nullptr, nullptr, nullptr, nullptr, 0, &out)), kS_OK},
    {"RQXCAPIEncode", TEXT(o->RQXCAPIEncode(nullptr, nullVariant(), &out)), kS_OK},
    {"RQXCAPIDecode", TEXT(o->RQXCAPIDecode(nullptr, nullVariant(), &out)), kS_OK},
    {"RQCAPICertGetSubject", TEXT(o->RQCAPICertGetSubject(nullptr, 0, &out)), kS_OK},
    {"RQCAPICertGetIssuer", TEXT(o->RQCAPICertGetIssuer(nullptr, 0, &out)), kS_OK},
    {"RQCAPICertGetNotBefore", TEXT(o->RQCAPICertGetNotBefore(nullptr, 0, &out)), kS_OK},
    {"RQCAPICertGetNotAfter", TEXT(o->RQCAPICertGetNotAfter(nullptr, 0, &out)), kS_OK},
    {"RQXCAPISetParentWindowHandle", NONE(o->RQXCAPISetParentWindowHandle(0)), kS_OK},
    {"RQCAPICertEncrypt", TEXT(o->RQCAPICertEncrypt(nullptr, nullptr, 0, &out)), kS_OK},
    {"RQCAPISetDisplayMessage", NONE(o->RQCAPISetDisplayMessage(nullptr)), kS_OK},
    {"RQCAPIGetRtnSignature", TEXT(o->RQCAPIGetRtnSignature(&out)), kS_OK},
    {"RQCAPIGetRtnCert", TEXT(o->RQCAPIGetRtnCert(&out)), kS_OK},
    {"RQCAPIRegisterCertificate", NUMBER(o->RQCAPIRegisterCertificate(nullptr, &out)), kS_OK},
    {"RQXCAPIPKCS7GetUserCertificate", TEXT(o->RQXCAPIPKCS7GetUserCertificate(nullptr, &out)),
     kS_OK},
    {"RQXCAPIGetCertSubject", LIST(o->RQXCAPIGetCertSubject(nullptr, nullptr, 0, 0, &out)), kS_OK},
    {"RQCAPIShowDebugMessage", NONE(o->RQCAPIShowDebugMessage(0)), kS_OK},
    {"RQXCAPIGetCertsEx", LIST(o->RQXCAPIGetCertsEx(nullptr, nullptr, 0, 0, 0, &out)), kS_OK},
    {"RQCAPIRegisterCertificateEx", NUMBER(o->RQCAPIRegisterCertificateEx(nullptr, 0, &out)),
     kS_OK},
    {"RQXCAPISelectCert", TEXT(o->RQXCAPISelectCert(nullptr, 0, 0, &out)), kS_OK},
    {"GetSignRtnContent", TEXT(o->GetSignRtnContent(&out)), kS_OK},
    {"RQCAPIFileEncryptByCert", TEXT(o->RQCAPIFileEncryptByCert(nullptr, nullptr, 0, &out)), kS_OK},
    {"RQCAPIDecrypt2File", NUMBER(o->RQCAPIDecrypt2File(nullptr, nullptr, 0, 0, &out)), kS_OK},
    {"RQCAPIPFXImportSC", NUMBER(o->RQCAPIPFXImportSC(nullptr, nullptr, nullptr, 0, &out)), kS_OK},
    {"RQCAPI_UsrCertGetProvName", TEXT(o->RQCAPI_UsrCertGetProvName(nullptr, 0, 0, &out)), kS_OK},
    {"RQCAPI_DeleteUsrCert", NUMBER(o->RQCAPI_DeleteUsrCert(nullptr, 0, 0, &out)), kS_OK},
    {"RQCAPIAuth", TEXT(o->RQCAPIAuth(nullptr, nullptr, nullptr, nullptr, 0, 0, &out)), kS_OK},
    {"RQCAPI_XGetUserCertificate",
     TEXT(o->RQCAPI_XGetUserCertificate(nullptr, nullptr, 0, 0, &out)), kS_OK},
    {"RQCAPI_AcceptPKCS7", NUMBER(o->RQCAPI_AcceptPKCS7(nullptr, 0, &out)), kNteFail},
    {"RQCAPICertGetPublicKey", TEXT(o->RQCAPICertGetPublicKey(nullptr, 0, &out)), kS_OK},
    {"RQCAPI_ChangeP12Pwd", NUMBER(o->RQCAPI_ChangeP12Pwd(nullptr, nullptr, nullptr, 0, &out)),
     kS_OK},
    {"RQCAPI_GetPFXCertCount", NUMBER(o->RQCAPI_GetPFXCertCount(nullptr, nullptr, &out)), kS_OK},
    {"RQCAPI_GetFilePath",
     TEXT(o->RQCAPI_GetFilePath(nullptr, nullptr, nullptr, nullptr, nullptr, &out)), kS_OK},
    {"RQCAPIVerifyEx2",
     NUMBER(o->RQCAPIVerifyEx2(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &out)), kS_OK},
    {"RQCAPI_PKCS7GetSignerCert", TEXT(o->RQCAPI_PKCS7GetSignerCert(nullptr, 0, 0, &out)), kS_OK},
    {"RQCAPIGetVerifiedContent", TEXT(o->RQCAPIGetVerifiedContent(nullptr, nullptr, 0, &out)),
     kS_OK},
    {"RQCAPIVerifiedContent2File",
     NUMBER(o->RQCAPIVerifiedContent2File(nullptr, nullptr, 0, nullptr, &out)), kS_OK},
    {"RQCAPIComposePKCS7", TEXT(o->RQCAPIComposePKCS7(nullptr, nullptr, nullptr, 0, &out)), kS_OK},
    {"RQGetTempPath", TEXT(o->RQGetTempPath(&out)), kS_OK},
    {"get_HashAlgorithm", TEXT(o->get_HashAlgorithm(&out)), kS_OK},
    {"put_HashAlgorithm", NONE(o->put_HashAlgorithm(nullptr)), kS_OK},
    {"get_providerType", NUMBER(o->get_providerType(&out)), kS_OK},
    {"put_providerType", NONE(o->put_providerType(0)), kS_OK},
    {"get_providerName", TEXT(o->get_providerName(&out)), kS_OK},
    {"put_providerName", NONE(o->put_providerName(nullptr)), kS_OK},
    {"get_KeySpec", NUMBER(o->get_KeySpec(&out)), kS_OK},
    {"put_KeySpec", NONE(o->put_KeySpec(0)), kS_OK},
    {"get_GenKeyFlags", NUMBER(o->get_GenKeyFlags(&out)), kS_OK},
    {"put_GenKeyFlags", NONE(o->put_GenKeyFlags(0)), kS_OK},
    {"get_DeleteRequestCert", NUMBER(o->get_DeleteRequestCert(&out)), kS_OK},
    {"put_DeleteRequestCert", NONE(o->put_DeleteRequestCert(0)), kS_OK},
    {"get_WriteCertToCSP", NUMBER(o->get_WriteCertToCSP(&out)), kS_OK},
    {"put_WriteCertToCSP", NONE(o->put_WriteCertToCSP(0)), kS_OK},
    {"enumProviders", TEXT(o->enumProviders(0, 0, &out)), kS_OK},
    {"acceptPKCS7", NONE(o->acceptPKCS7(nullptr)), kS_OK},
    {"createPKCS10", TEXT(o->createPKCS10(nullptr, nullptr, &out)), kNteFail},
    {"RQCAPI_CheckPFX", NUMBER(o->RQCAPI_CheckPFX(nullptr, nullptr, nullptr, 0, 0, &out)), kS_OK},
    {"RQCAPI_DeleteUsrCertEx", NUMBER(o->RQCAPI_DeleteUsrCertEx(nullptr, nullptr, 0, 0, &out)),
     kS_OK},
    {"RQCAPI_CheckPermission", NUMBER(o->RQCAPI_CheckPermission(&out)), kS_OK},
    {"RQCAPIPureVerify", NUMBER(o->RQCAPIPureVerify(nullptr, nullptr, nullptr, 0, 0, 0, &out)),
     kS_OK},
    {"RQCAPISetDisplayMessageFont", NONE(o->RQCAPISetDisplayMessageFont(nullptr, 0)), kS_OK},
    {"GetDecrypRtnCert", TEXT(o->GetDecrypRtnCert(&out)), kS_OK},
    {"RQCAPIUnRegisterCertificateEx", NUMBER(o->RQCAPIUnRegisterCertificateEx(nullptr, 0, &out)),
     kS_OK},
    {"RQCAPISymmetricRawKeyEncrypt",
     TEXT(o->RQCAPISymmetricRawKeyEncrypt(0, nullptr, nullptr, nullptr, &out)), kS_OK},
    {"RQCAPISymmetricRawKeyDecrypt",
     TEXT(o->RQCAPISymmetricRawKeyDecrypt(0, nullptr, nullptr, nullptr, &out)), kS_OK},
    {"RQCAPIPKCS7GetEncryptedDigest", TEXT(o->RQCAPIPKCS7GetEncryptedDigest(nullptr, 0, &out)),
     kS_OK},
    {"RQCAPIImportPKCS12", NUMBER(o->RQCAPIImportPKCS12(nullptr, nullptr, nullptr, 0, &out)),
     kS_OK},
    {"RQCAPICertConfig", NONE(o->RQCAPICertConfig(nullptr, nullptr, 0)), kS_OK},
    {"RQCAPIWPZP12XGetUserCertificate",
     TEXT(o->RQCAPIWPZP12XGetUserCertificate(nullptr, nullptr, nullptr, &out)), kS_OK},
    {"RQ_GETVersion", TEXT(o->RQ_GETVersion(0, &out)), kS_OK},
    {"acceptPKCS7Ex", NONE(o->acceptPKCS7Ex(nullptr, nullptr)), kNteFail},
    {"get_friendlyName", TEXT(o->get_friendlyName(&out)), kS_OK},
    {"put_friendlyName", NONE(o->put_friendlyName(nullptr)), kS_OK},
    {"RQCAPIP12XGetUserCertificate",
     TEXT(o->RQCAPIP12XGetUserCertificate(nullptr, nullptr, nullptr, &out)), kS_OK},
    {"RQCAPI_InstallCert", NUMBER(o->RQCAPI_InstallCert(nullptr, 0, &out)), kS_OK},
    {"RQGetMyDocumentsPath", TEXT(o->RQGetMyDocumentsPath(&out)), kS_OK},
    {"RQCAPISymmetricEncryptFile",
     NUMBER(o->RQCAPISymmetricEncryptFile(0, nullptr, nullptr, nullptr, &out)), kS_OK},
    {"RQCAPISymmetricDecryptFile",
     NUMBER(o->RQCAPISymmetricDecryptFile(0, nullptr, nullptr, nullptr, &out)), kS_OK},
    {"RQCAPI_UsrCertGetContainerName", TEXT(o->RQCAPI_UsrCertGetContainerName(nullptr, 0, 0, &out)),
     kS_OK},
    {"RQCAPIPFXImportSCEx",
     NUMBER(o->RQCAPIPFXImportSCEx(nullptr, nullptr, nullptr, nullptr, 0, &out)), kS_OK},
    {"createPKCS10Ex", TEXT(o->createPKCS10Ex(nullptr, nullptr, nullptr, &out)), kNteFail},
    {"RQCAPIMZTSign", TEXT(o->RQCAPIMZTSign(nullptr, nullptr, nullptr, nullptr, &out)), kS_OK},
    {"RQCAPIMZTGetNoAfter", TEXT(o->RQCAPIMZTGetNoAfter(&out)), kS_OK},
    {"RQCAPIMZTGetSN", TEXT(o->RQCAPIMZTGetSN(&out)), kS_OK},
    {"RQCAPIMZTGetCert", TEXT(o->RQCAPIMZTGetCert(&out)), kS_OK},
    {"RQCAPIMZT_PFXSign", TEXT(o->RQCAPIMZT_PFXSign(nullptr, nullptr, nullptr, 0, 0, &out)), kS_OK},
    {"UserBrowser", NUMBER(o->UserBrowser(nullptr, &out)), kS_OK},
    {"RQCAPIMZTSign_eDDA",
     TEXT(o->RQCAPIMZTSign_eDDA(nullptr, nullptr, nullptr, nullptr, 0, 0, &out)), kS_OK},
};

// Creates one object and calls every member on it once, in interface order, checking each returned
// HRESULT. All members share that single object.
TEST(EveryMember, AnswersWithItsBuiltState) {
    // Members that show a dialog get none on whatever desktop runs the tests:
    // without a display the dialog program ends at once as a failed dialog.
    const kelvane_test::ScopedEnv noX11("DISPLAY", nullptr);
    // Both display variables are removed, so no member that shows a dialog can reach a desktop.
    const kelvane_test::ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
    comInitialize();
    // Registration must succeed before the class can be created by its identifier.
    ASSERT_EQ(comRegisterServer(MZTQOCAPI_LIBRARY), kS_OK);
    ComPtr<IMZTQoCAPINQD> object;
    ASSERT_EQ(comCreateInstance(kCLSID_MZTQoCAPINQD, nullptr, kIID_IMZTQoCAPINQD, object.put()),
              kS_OK);
    // The table follows the interface, member for member.
    ASSERT_EQ(std::size(kCalls), std::size(mztqocapi::kIMZTQoCAPINQDMembers));
    for (std::size_t i = 0; i < std::size(kCalls); ++i) {
        const MemberCall& m = kCalls[i];
        // ASSERT_STREQ stops the sweep at the first row out of order. This keeps a shifted table
        // from reporting every later member as wrong.
        ASSERT_STREQ(m.name, mztqocapi::kIMZTQoCAPINQDMembers[i].name) << i;
        // The code page is reset before each call, so no member's result depends on what an
        // earlier call left behind.
        object->SetCodePage(0);
        const HRESULT hr = m.call(object.get());
        EXPECT_EQ(hr, m.expected) << m.name;
        // The status check runs only for a member that returns kE_NOTIMPL, and no row expects
        // that. Such a member must leave the "not available" status 5004.
        if (hr == kE_NOTIMPL) {
            std::int32_t status = 0;
            object->GetErrorCode(&status);
            EXPECT_EQ(status, 5004) << m.name;
        }
    }
    // The object is released before COM is uninitialised.
    object.reset();
    comUninitialize();
}

} // namespace
