/*
 * Turns the component's members into adapter functions: each row of kComponentFunctions is built
 * while compiling by describe, so its keys, their kinds, secret marks and result kind must fit the
 * member's signature, and static_asserts add checks on row count, row order and the secret list.
 * kHandlers gives each row its own plain function, componentApi<Row>, and
 * registerComponentFunctions enters them into the dispatch table in row order. At call time
 * runComponentFunction reads every key into an Arguments holder, stops on a parameter-check error
 * when the request asks for it, calls the member through the row's invoker and stores the answer
 * or a failure code as the result.
 */
#include "component_functions.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "adapter_state.h"
#include "kelvane/log.h"
#include "kelvane/secret_keys.h"
#include "kelvane/tools.h"
#include "pem_title.h"
#include "platform/secure_wipe.h"

namespace qo::adapter {

namespace {

using qo::platform::HRESULT;

// A method is published under its own name; a property accessor under the
// names pages have always used for it.
#define METHOD(index, member, result, ...)                                                         \
    describe<&Component::member>(index, #member, #member, {__VA_ARGS__}, ResultKind::result)
// PROPERTY lets two published names reach one accessor: rows 1 and 70 both call get_HashAlgorithm.
#define PROPERTY(index, name, accessor, result, ...)                                               \
    describe<&Component::accessor>(index, name, #accessor, {__VA_ARGS__}, ResultKind::result)

// clang-format off
constexpr ComponentFunction kComponentFunctions[] = {
    PROPERTY(0, "KelvaneProperty_propput_HashAlgorithm", put_HashAlgorithm, zero, "PropertyParameter"),
    PROPERTY(1, "KelvaneProperty_propget_HashAlgorithm", get_HashAlgorithm, text),
    PROPERTY(2, "KelvaneProperty_propput_providerType", put_providerType, zero, n("PropertyParameter")),
    PROPERTY(3, "KelvaneProperty_propget_providerType", get_providerType, number),
    PROPERTY(4, "KelvaneProperty_propput_providerName", put_providerName, zero, "PropertyParameter"),
    PROPERTY(5, "KelvaneProperty_propget_providerName", get_providerName, text),
    PROPERTY(6, "KelvaneProperty_propput_KeySpec", put_KeySpec, zero, n("PropertyParameter")),
    PROPERTY(7, "KelvaneProperty_propget_KeySpec", get_KeySpec, number),
    PROPERTY(8, "KelvaneProperty_propput_GenKeyFlags", put_GenKeyFlags, zero, n("PropertyParameter")),
    PROPERTY(9, "KelvaneProperty_propget_GenKeyFlags", get_GenKeyFlags, number),
    PROPERTY(10, "KelvaneProperty_propput_DeleteRequestCert", put_DeleteRequestCert, zero, n("PropertyParameter")),
    PROPERTY(11, "KelvaneProperty_propget_DeleteRequestCert", get_DeleteRequestCert, number),
    PROPERTY(12, "KelvaneProperty_propput_WriteCertToCSP", put_WriteCertToCSP, zero, n("PropertyParameter")),
    PROPERTY(13, "KelvaneProperty_propget_WriteCertToCSP", get_WriteCertToCSP, number),
    PROPERTY(14, "KelvaneProperty_propput_friendlyName", put_friendlyName, zero, "PropertyParameter"),
    PROPERTY(15, "KelvaneProperty_propget_friendlyName", get_friendlyName, text),
    METHOD(16, SetCodePage, zero, n("codepage")),
    METHOD(17, RQCAPIVerify, number, "strSignature", "bData", "strSubject", n("Flags"), n("iKeyUsage"), n("nTime")),
    METHOD(18, RQCAPIEncrypt, text, "strSubject", n("istore"), n("iSelCertFlags"), "bData", n("Flags"), n("iKeyUsage")),
    METHOD(19, RQCAPIDecrypt, text, "strCipher", n("Flags"), n("iKeyUsage")),
    METHOD(20, RQCAPIExportPKCS12, number, "strSubject", n("Flags"), n("iKeyUsage"), s("strPassword"), "strFilePath", "strFileName"),
    METHOD(21, GetErrorCode, number),
    METHOD(22, RQCAPISymmetricEncrypt, text, n("iAlgor"), s("strPasswd"), "bData"),
    METHOD(23, RQCAPISymmetricDecrypt, text, n("iAlgor"), s("strPasswd"), "cipher"),
    METHOD(24, RQXCAPICertGetSerialNumber, text, "strCert", n("iFlags")),
    METHOD(25, CheckKeyUsage, zero, n("iCheck")),
    METHOD(26, GetVerifyRtnSignerInfo, text),
    METHOD(27, GetVerifyRtnCert, text),
    METHOD(28, RQCAPICertGetDigest, text, "strCert", n("iFlags")),
    METHOD(29, RQCAPIShowCertificateDlg, number, "strMsg", "strCert"),
    METHOD(30, RQCAPISetDlgLogo, zero, "strLog"),
    METHOD(31, RQXCAPISetLanguage, number, "strLanguage"),
    METHOD(32, RQCAPIImportPKCS12Ex, number, s("strPwd"), "strFilePath", "strFileName", "friendly_name", n("iFlags")),
    METHOD(33, RQXCAPIEncode, text, "strData", v("strPemTitle")),
    METHOD(34, RQXCAPIDecode, text, "strEncoded", v("strPemTitle")),
    METHOD(35, RQCAPICertGetSubject, text, "strCert", n("iFlags")),
    METHOD(36, RQCAPICertGetIssuer, text, "strCert", n("iFlags")),
    METHOD(37, RQCAPICertGetNotBefore, text, "strCert", n("iFlags")),
    METHOD(38, RQCAPICertGetNotAfter, text, "strCert", n("iFlags")),
    METHOD(39, RQXCAPISetParentWindowHandle, zero, n("hParent")),
    METHOD(40, RQCAPICertEncrypt, text, "strCert", "bData", n("iFlags")),
    METHOD(41, RQCAPISetDisplayMessage, zero, "strMessage"),
    METHOD(42, RQCAPIGetRtnSignature, text),
    METHOD(43, RQCAPIGetRtnCert, text),
    METHOD(44, RQCAPIRegisterCertificate, number, "strProvider"),
    METHOD(45, RQXCAPIPKCS7GetUserCertificate, text, "p7cert"),
    METHOD(46, RQXCAPIGetCertSubject, list, "subject", "field", n("flag"), n("keyUsage")),
    METHOD(47, RQCAPIShowDebugMessage, zero, n("bShow")),
    METHOD(48, RQXCAPIGetCertsEx, list, "provider", "subject", n("flag"), n("keyUsage"), n("disableATKeySpec")),
    METHOD(49, RQCAPIRegisterCertificateEx, number, "bProvider", n("iDisableFlag")),
    METHOD(50, RQXCAPISelectCert, text, "subject", n("Flags"), n("iKeyUsage")),
    METHOD(51, GetSignRtnContent, text),
    METHOD(52, RQCAPIFileEncryptByCert, text, "strCert", "strFilePath", n("iFlags")),
    METHOD(53, RQCAPIDecrypt2File, number, "strCipher", "strOutFilePath", n("Flags"), n("iKeyUsage")),
    METHOD(54, RQCAPIPFXImportSC, number, s("sBases64PFXFile"), s("strPasswd"), "strCSP", n("iFlags")),
    METHOD(55, RQCAPI_UsrCertGetProvName, text, "subject", n("Flags"), n("iKeyUsage")),
    METHOD(56, RQCAPI_DeleteUsrCert, number, "subject", n("flag"), n("keyUsage")),
    METHOD(57, RQCAPIAuth, text, "strData", "strSubject", "strProvider", s("strPin"), n("iFlags"), n("iKeyUsage")),
    METHOD(58, RQCAPI_XGetUserCertificate, text, "strProvider", "subject", n("Flags"), n("iKeyUsage")),
    METHOD(59, RQCAPI_AcceptPKCS7, number, "strCertificate", n("iFlags")),
    METHOD(60, RQCAPICertGetPublicKey, text, "strCert", n("iFlags")),
    METHOD(61, RQCAPI_ChangeP12Pwd, number, "strPFXFilepath", s("strOldPwd"), s("strNewPwd"), n("iFlags")),
    METHOD(62, RQCAPI_GetPFXCertCount, number, s("sPFXfilepath"), s("strPasswd")),
    METHOD(63, RQCAPI_GetFilePath, text, "title", "fileDesc", "fileType", "initPath", "initFile"),
    METHOD(64, RQCAPIVerifyEx2, number, "strSignature", "bData", "signcodepage", "strSubject", n("Flags"), n("iKeyUsage"), n("nTime")),
    METHOD(65, RQCAPI_PKCS7GetSignerCert, text, "pkcs7signature", n("index"), n("Flags")),
    METHOD(66, RQCAPIGetVerifiedContent, text, "pkcs7signature", "reserved", n("Flags")),
    METHOD(67, RQCAPIVerifiedContent2File, number, "pkcs7signature", "reserved", n("Flags"), "outfile"),
    METHOD(68, RQCAPIComposePKCS7, text, "strCert", "B64RawSignature", "bData", n("iFlags")),
    METHOD(69, RQGetTempPath, text),
    PROPERTY(70, "GetHashAlgorithm", get_HashAlgorithm, text),
    PROPERTY(71, "PutHashAlgorithm", put_HashAlgorithm, zero, "pVal"),
    PROPERTY(72, "GetproviderType", get_providerType, number),
    PROPERTY(73, "PutproviderType", put_providerType, zero, n("pVal")),
    PROPERTY(74, "GetproviderName", get_providerName, text),
    PROPERTY(75, "PutproviderName", put_providerName, zero, "pVal"),
    PROPERTY(76, "GetKeySpec", get_KeySpec, number),
    PROPERTY(77, "PutKeySpec", put_KeySpec, zero, n("pVal")),
    PROPERTY(78, "GetGenKeyFlags", get_GenKeyFlags, number),
    PROPERTY(79, "PutGenKeyFlags", put_GenKeyFlags, zero, n("pVal")),
    PROPERTY(80, "GetDeleteRequestCert", get_DeleteRequestCert, number),
    PROPERTY(81, "PutDeleteRequestCert", put_DeleteRequestCert, zero, n("pVal")),
    PROPERTY(82, "GetWriteCertToCSP", get_WriteCertToCSP, number),
    PROPERTY(83, "PutWriteCertToCSP", put_WriteCertToCSP, zero, n("pVal")),
    METHOD(84, enumProviders, text, n("dwIndex"), n("dwFlags")),
    METHOD(85, acceptPKCS7, zero, "strCert"),
    METHOD(86, createPKCS10, text, "dn", "bOID"),
    METHOD(87, RQCAPI_CheckPFX, number, s("sB64PFX"), s("strPasswd"), "strSubject", n("iFlags"), n("iKeyUsage")),
    METHOD(88, RQCAPI_DeleteUsrCertEx, number, "strProvider", "strSubject", n("iFlags"), n("iKeyUsage")),
    METHOD(89, RQCAPI_CheckPermission, number),
    METHOD(90, RQCAPIPureVerify, number, "strSignature", "strData", "strSubject", n("iFlags"), n("iHashalg"), n("iKeyUsage")),
    METHOD(91, RQCAPISetDisplayMessageFont, zero, "font", n("size")),
    METHOD(92, GetDecrypRtnCert, text),
    METHOD(93, RQCAPIUnRegisterCertificateEx, number, "bProvider", n("iFlags")),
    METHOD(94, RQCAPISymmetricRawKeyEncrypt, text, n("iAlgor"), s("bRawKey"), s("bRawIV"), "bData"),
    METHOD(95, RQCAPISymmetricRawKeyDecrypt, text, n("iAlgor"), s("bRawKey"), s("bRawIV"), "bCipher"),
    METHOD(96, RQCAPIPKCS7GetEncryptedDigest, text, "pkcs7signature", n("Flags")),
    METHOD(97, RQCAPIImportPKCS12, number, s("strPwd"), "strFilePath", "strFileName", n("iFlags")),
    METHOD(98, RQCAPICertConfig, zero, "bUserID", s("bConsoleCode"), n("iFlags")),
    METHOD(99, RQCAPIWPZP12XGetUserCertificate, text, s("strPwd"), "strFilePath", "strFileName"),
    METHOD(100, RQ_GETVersion, text, n("flag")),
    METHOD(101, acceptPKCS7Ex, zero, "bCert", s("bPIN")),
    PROPERTY(102, "GetfriendlyName", get_friendlyName, text),
    PROPERTY(103, "PutfriendlyName", put_friendlyName, zero, "pVal"),
    METHOD(104, RQCAPIP12XGetUserCertificate, text, s("strPwd"), "strFilePath", "strFileName"),
    METHOD(105, RQCAPI_InstallCert, number, "strCertificate", n("iFlags")),
    METHOD(106, RQGetMyDocumentsPath, text),
    METHOD(107, RQCAPISymmetricEncryptFile, number, n("iAlgor"), s("strPasswd"), "bSrcPath", "bDstPath"),
    METHOD(108, RQCAPISymmetricDecryptFile, number, n("iAlgor"), s("strPasswd"), "bSrcPath", "bDstPath"),
    METHOD(109, RQCAPI_UsrCertGetContainerName, text, "subject", n("Flags"), n("iKeyUsage")),
    METHOD(110, RQCAPIPFXImportSCEx, number, s("sPFXfilepath"), s("strPasswd"), "strCSP", s("strPin"), n("iFlags")),
    METHOD(111, createPKCS10Ex, text, "dn", "oid", s("bPIN")),
    METHOD(112, RQCAPIMZTSign, text, "UserID", "plaindata", "Sign_Type", "CA_Type"),
    METHOD(113, RQCAPIMZTGetNoAfter, text),
    METHOD(114, RQCAPIMZTGetSN, text),
    METHOD(115, RQCAPIMZTGetCert, text),
    METHOD(116, RQCAPIMZT_PFXSign, text, s("sPFXfilepath"), s("strPasswd"), "data", n("iFlags"), n("iKeyUsage")),
    METHOD(117, UserBrowser, number, "bBrowser"),
    METHOD(118, RQCAPIMZTSign_eDDA, text, "UserID", "plaindata", "Sign_Type", "CA_Type", n("iHashFlags"), n("iInputEncodingFlag")),
};
// clang-format on

#undef METHOD
#undef PROPERTY

// Dispatch uses KelvaneFunctionIndex as a position in a copy of the rows taken in table order, so
// row i has to carry index i.
constexpr bool rowsInPublishedOrder() {
    for (std::size_t i = 0; i < std::size(kComponentFunctions); ++i) {
        if (kComponentFunctions[i].index != static_cast<int>(i))
            return false;
    }
    return true;
}
// Each row already refuses a key whose mark disagrees with the list of
// secret names (describe); this is the other half: the list names nothing
// that no function takes, so the list and the marks are the same set.
constexpr bool everyListedSecretIsMarked() {
    // Run while compiling: for each listed secret name, every key of every row is compared
    // ignoring case.
    for (std::string_view secret : kelvane::kSecretParameterKeys) {
        bool marked = false;
        for (const ComponentFunction& function : kComponentFunctions) {
            for (int i = 0; i < function.keyCount; ++i) {
                const ParameterKey& key = function.keys[i];
                marked = marked || (key.secret && kelvane::sameKeyIgnoringCase(key.key, secret));
            }
        }
        if (!marked)
            return false;
    }
    return true;
}

// COMPONENT_FUNCTION_COUNT also sizes kHandlers, so the table and the handlers have the same
// length.
static_assert(std::size(kComponentFunctions) == COMPONENT_FUNCTION_COUNT);
static_assert(rowsInPublishedOrder(), "row i of the table must have index i");
static_assert(everyListedSecretIsMarked(),
              "kelvane/secret_keys.h lists a parameter key that no function marks s()");

// ---- Parameters ---------------------------------------------------------

// A string parameter as the component must see it: a null string when the
// key is absent or its value is not valid UTF-8, so that the component can
// tell "not given" (kStatusBadArgument, or keep the old value) from "given
// empty".
qo::platform::Bstr stringArgument(const JsonMap* map, const char* key) {
    // Absent gives null, "" an empty string, "abc" the string "abc", and a value that is not UTF-8
    // null again.
    char* value = getJsonMapValue(map, key);
    if (value == nullptr)
        return nullptr;
    qo::platform::Bstr result = nullptr;
    // Handled apart because the UTF-8 test below takes an empty conversion as invalid input, which
    // would turn a given empty value into null.
    if (value[0] == '\0') {
        result = qo::platform::bstrFromText(u"");
    } else {
        // utf8ToWide gives an empty text for invalid UTF-8; a non-empty
        // value cannot convert to nothing otherwise.
        char16_t* wide = utf8ToWide(value);
        if (wide != nullptr) {
            std::size_t units = 0;
            while (wide[units] != u'\0')
                ++units;
            // Zero units from a non-empty value is the invalid-UTF-8 case, so result stays null.
            if (units > 0)
                result = qo::platform::bstrFromText(wide);
            // The value may be a PIN or the data to be signed.
            qo::platform::wipeSecret(wide, units * sizeof(char16_t));
            std::free(wide);
        }
    }
    // The narrow copy may hold the same secret and is wiped as well.
    wipeAndFree(value);
    return result;
}

// 3000000000 becomes 2147483647 and -3000000000 becomes -2147483648.
std::int32_t toInt32(long value) {
    // Read as a 32-bit long would: out-of-range numbers stop at the limits.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// The parameters of one call. Strings are wiped before they are released on
// every path: they carry passwords, PINs and the data to be signed.
class Arguments {
public:
    // Keeps a reference to the row, which must outlive this holder; the rows passed by
    // componentApi are static.
    explicit Arguments(const ComponentFunction& function) : function_(function) {}
    ~Arguments() {
        // Only the first keyCount slots can have been filled by read; the text of each is wiped
        // over bstrLength units of two bytes before it is freed.
        for (int i = 0; i < function_.keyCount; ++i) {
            Argument& argument = values_[i];
            if (argument.text != nullptr) {
                qo::platform::wipeSecret(argument.text, qo::platform::bstrLength(argument.text) *
                                                            sizeof(char16_t));
                qo::platform::bstrFree(argument.text);
            }
            qo::platform::variantClear(&argument.variant);
        }
    }
    // Copying would free the same strings twice; each holder owns its strings alone.
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    // Each key fills the one field its kind names: a string, a number clamped to 32 bits, or a
    // PEM-title VARIANT; the other fields keep their zero values.
    void read(const JsonMap* map) {
        for (int i = 0; i < function_.keyCount; ++i) {
            const ParameterKey& key = function_.keys[i];
            Argument& argument = values_[i];
            switch (key.kind) {
            case ParameterKind::text:
                argument.text = stringArgument(map, key.key);
                break;
            case ParameterKind::integer:
                argument.number = toInt32(getJsonMapInt(map, key.key));
                break;
            case ParameterKind::pemTitle:
                argument.variant = pemTitleVariant(map, key.key);
                break;
            }
        }
    }

    Argument* data() { return values_; }

private:
    const ComponentFunction& function_;
    // Zero-initialised so that unused slots and absent string keys hold null strings.
    Argument values_[kMaxParameters] = {};
};

// One instantiation per row: AdapterHandler passes only the map, so the row number is carried in
// the template argument.
template <std::size_t Row> void componentApi(const JsonMap* map) {
    runComponentFunction(kComponentFunctions[Row], map);
}

template <std::size_t... Rows>
constexpr std::array<AdapterHandler, sizeof...(Rows)> makeHandlers(std::index_sequence<Rows...>) {
    return {&componentApi<Rows>...};
}

// Built while compiling: entry i is componentApi<i>, which runs row i.
constexpr auto kHandlers = makeHandlers(std::make_index_sequence<COMPONENT_FUNCTION_COUNT>{});

} // namespace

std::span<const ComponentFunction> componentFunctions() {
    return kComponentFunctions;
}

// A row past the table gives null rather than reading outside kHandlers.
AdapterHandler componentHandler(std::size_t row) {
    return row < kHandlers.size() ? kHandlers[row] : nullptr;
}

void registerComponentFunctions(KelvaneAdapterMap* map) {
    // Registered in row order; buildTables depends on this to copy the first entries as the
    // published order. A false return is ignored, so a rejected name is simply absent from the
    // table.
    for (std::size_t row = 0; row < kHandlers.size(); ++row)
        registerAdapterFunction(map, kComponentFunctions[row].name, kHandlers[row]);
}

// Runs one row: logs, reads every key, may stop on a parameter-check error, calls the member
// through the row's invoker, then stores either the answer text or the failure code as the result.
void runComponentFunction(const ComponentFunction& function, const JsonMap* map) {
    // 13 characters of prefix, up to 127 of name and the terminator need 141 bytes, within the 144
    // given.
    char wrapperName[ADAPTER_NAME_SIZE + 16];
    std::snprintf(wrapperName, sizeof wrapperName, "ComponentAPI_%s", function.name);
    logNormal("Into adapter function: ", wrapperName);

    // Declared before the reads so that its destructor wipes and frees the strings on every return
    // path, including the early ones.
    Arguments arguments(function);
    // The check is on only for this row's own keys: cleared first so that an earlier call's error
    // does not count, and off again before AdapterJsonKeyCheck is read.
    setJsonMapParameterCheck(true);
    clearJsonMapParameterCheckError();
    arguments.read(map);
    setJsonMapParameterCheck(false);

    const int checkError = jsonMapParameterCheckError();
    // A check error becomes the answer only when the request sets AdapterJsonKeyCheck; otherwise
    // the member is called with whatever read produced for missing keys.
    if (checkError != 0 && getJsonMapBool(map, "AdapterJsonKeyCheck")) {
        char code[16];
        std::snprintf(code, sizeof code, "%d", checkError);
        setResultText(copyText(code));
        return;
    }

    HRESULT hr = qo::platform::kE_UNEXPECTED;
    char* answer = nullptr;
    try {
        logNormal("Ready into component func: ", function.member);
        Component* component = adapterComponent();
        // A null component is reported the same way as a failed member call.
        hr = component == nullptr ? qo::platform::kE_POINTER
                                  : function.invoke(component, arguments.data(), &answer);
    } catch (...) {
        // Nothing may cross the adapter's edge; a throw counts as a failed call.
        hr = qo::platform::kE_UNEXPECTED;
    }
    if (qo::platform::failed(hr)) {
        // Any text from a failed call is dropped, so only a successful call's answer becomes the
        // result.
        wipeAndFree(answer);
        reportComponentException(wrapperName, __LINE__, __FILE__);
        return;
    }
    logNormal("Finish component func: ", function.member);
    // Success without text means the invoker's copy ran out of memory; setResultText(nullptr) then
    // leaves the result empty and the entry point returns "".
    if (answer == nullptr)
        KELVANE_REPORT_MEMORY();
    // Ownership of the answer passes to the adapter state.
    setResultText(answer);
}

} // namespace qo::adapter
