/*
 * Builds, once, the full list of published functions that the adapter tests check against. Each of
 * the eight properties expands by a fixed index rule into four entries, and the method rows in
 * kMethods are parsed from their quoted key notation into PublishedKey lists. build() merges both
 * sets, sorts them by index and requires the indices to run 0, 1, 2 and onward with no gap or
 * repeat, so a function's position in the vector equals its index. publishedFunctions() caches the
 * result in a function-local static, so every caller shares one vector, and a broken list surfaces
 * as a std::logic_error from the first call.
 */
#include "published_functions.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace adapter_test {

namespace {

// Method rows in the notation of the published list: keys in order, "(n)"
// after an integer key, "(v)" after the PEM title.
struct MethodRow {
    int index;
    const char* name;
    // Keys in the notation above; an empty string means the function takes no keys, and parseKeys
    // then yields an empty list.
    const char* keys;
    // One of "0", "number", "text" or "list", the strings the table test compares against
    // resultName of the adapter's result kind.
    const char* result;
};

// Indices 16 to 69, 84 to 101 and 104 to 118, leaving 70 to 83 and 102 to 103 to the property
// Get/Put pairs; an index listed twice or skipped makes build() throw. Each name here is also used
// as its member name.
const MethodRow kMethods[] = {
    {16, "SetCodePage", R"("codepage" (n))", "0"},
    {17, "RQCAPIVerify",
     R"("strSignature", "bData", "strSubject", "Flags" (n), "iKeyUsage" (n), "nTime" (n))",
     "number"},
    {18, "RQCAPIEncrypt",
     R"("strSubject", "istore" (n), "iSelCertFlags" (n), "bData", "Flags" (n), "iKeyUsage" (n))",
     "text"},
    {19, "RQCAPIDecrypt", R"("strCipher", "Flags" (n), "iKeyUsage" (n))", "text"},
    {20, "RQCAPIExportPKCS12",
     R"("strSubject", "Flags" (n), "iKeyUsage" (n), "strPassword", "strFilePath", "strFileName")",
     "number"},
    {21, "GetErrorCode", "", "number"},
    {22, "RQCAPISymmetricEncrypt", R"("iAlgor" (n), "strPasswd", "bData")", "text"},
    {23, "RQCAPISymmetricDecrypt", R"("iAlgor" (n), "strPasswd", "cipher")", "text"},
    {24, "RQXCAPICertGetSerialNumber", R"("strCert", "iFlags" (n))", "text"},
    {25, "CheckKeyUsage", R"("iCheck" (n))", "0"},
    {26, "GetVerifyRtnSignerInfo", "", "text"},
    {27, "GetVerifyRtnCert", "", "text"},
    {28, "RQCAPICertGetDigest", R"("strCert", "iFlags" (n))", "text"},
    {29, "RQCAPIShowCertificateDlg", R"("strMsg", "strCert")", "number"},
    {30, "RQCAPISetDlgLogo", R"("strLog")", "0"},
    {31, "RQXCAPISetLanguage", R"("strLanguage")", "number"},
    {32, "RQCAPIImportPKCS12Ex",
     R"("strPwd", "strFilePath", "strFileName", "friendly_name", "iFlags" (n))", "number"},
    {33, "RQXCAPIEncode", R"("strData", "strPemTitle" (v))", "text"},
    {34, "RQXCAPIDecode", R"("strEncoded", "strPemTitle" (v))", "text"},
    {35, "RQCAPICertGetSubject", R"("strCert", "iFlags" (n))", "text"},
    {36, "RQCAPICertGetIssuer", R"("strCert", "iFlags" (n))", "text"},
    {37, "RQCAPICertGetNotBefore", R"("strCert", "iFlags" (n))", "text"},
    {38, "RQCAPICertGetNotAfter", R"("strCert", "iFlags" (n))", "text"},
    {39, "RQXCAPISetParentWindowHandle", R"("hParent" (n))", "0"},
    {40, "RQCAPICertEncrypt", R"("strCert", "bData", "iFlags" (n))", "text"},
    {41, "RQCAPISetDisplayMessage", R"("strMessage")", "0"},
    {42, "RQCAPIGetRtnSignature", "", "text"},
    {43, "RQCAPIGetRtnCert", "", "text"},
    {44, "RQCAPIRegisterCertificate", R"("strProvider")", "number"},
    {45, "RQXCAPIPKCS7GetUserCertificate", R"("p7cert")", "text"},
    {46, "RQXCAPIGetCertSubject", R"("subject", "field", "flag" (n), "keyUsage" (n))", "list"},
    {47, "RQCAPIShowDebugMessage", R"("bShow" (n))", "0"},
    {48, "RQXCAPIGetCertsEx",
     R"("provider", "subject", "flag" (n), "keyUsage" (n), "disableATKeySpec" (n))", "list"},
    {49, "RQCAPIRegisterCertificateEx", R"("bProvider", "iDisableFlag" (n))", "number"},
    {50, "RQXCAPISelectCert", R"("subject", "Flags" (n), "iKeyUsage" (n))", "text"},
    {51, "GetSignRtnContent", "", "text"},
    {52, "RQCAPIFileEncryptByCert", R"("strCert", "strFilePath", "iFlags" (n))", "text"},
    {53, "RQCAPIDecrypt2File", R"("strCipher", "strOutFilePath", "Flags" (n), "iKeyUsage" (n))",
     "number"},
    {54, "RQCAPIPFXImportSC", R"("sBases64PFXFile", "strPasswd", "strCSP", "iFlags" (n))",
     "number"},
    {55, "RQCAPI_UsrCertGetProvName", R"("subject", "Flags" (n), "iKeyUsage" (n))", "text"},
    {56, "RQCAPI_DeleteUsrCert", R"("subject", "flag" (n), "keyUsage" (n))", "number"},
    {57, "RQCAPIAuth",
     R"("strData", "strSubject", "strProvider", "strPin", "iFlags" (n), "iKeyUsage" (n))", "text"},
    {58, "RQCAPI_XGetUserCertificate", R"("strProvider", "subject", "Flags" (n), "iKeyUsage" (n))",
     "text"},
    {59, "RQCAPI_AcceptPKCS7", R"("strCertificate", "iFlags" (n))", "number"},
    {60, "RQCAPICertGetPublicKey", R"("strCert", "iFlags" (n))", "text"},
    {61, "RQCAPI_ChangeP12Pwd", R"("strPFXFilepath", "strOldPwd", "strNewPwd", "iFlags" (n))",
     "number"},
    {62, "RQCAPI_GetPFXCertCount", R"("sPFXfilepath", "strPasswd")", "number"},
    {63, "RQCAPI_GetFilePath", R"("title", "fileDesc", "fileType", "initPath", "initFile")",
     "text"},
    {64, "RQCAPIVerifyEx2",
     R"("strSignature", "bData", "signcodepage", "strSubject", "Flags" (n), "iKeyUsage" (n), "nTime" (n))",
     "number"},
    {65, "RQCAPI_PKCS7GetSignerCert", R"("pkcs7signature", "index" (n), "Flags" (n))", "text"},
    {66, "RQCAPIGetVerifiedContent", R"("pkcs7signature", "reserved", "Flags" (n))", "text"},
    {67, "RQCAPIVerifiedContent2File", R"("pkcs7signature", "reserved", "Flags" (n), "outfile")",
     "number"},
    {68, "RQCAPIComposePKCS7", R"("strCert", "B64RawSignature", "bData", "iFlags" (n))", "text"},
    {69, "RQGetTempPath", "", "text"},
    {84, "enumProviders", R"("dwIndex" (n), "dwFlags" (n))", "text"},
    {85, "acceptPKCS7", R"("strCert")", "0"},
    {86, "createPKCS10", R"("dn", "bOID")", "text"},
    {87, "RQCAPI_CheckPFX",
     R"("sB64PFX", "strPasswd", "strSubject", "iFlags" (n), "iKeyUsage" (n))", "number"},
    {88, "RQCAPI_DeleteUsrCertEx", R"("strProvider", "strSubject", "iFlags" (n), "iKeyUsage" (n))",
     "number"},
    {89, "RQCAPI_CheckPermission", "", "number"},
    {90, "RQCAPIPureVerify",
     R"("strSignature", "strData", "strSubject", "iFlags" (n), "iHashalg" (n), "iKeyUsage" (n))",
     "number"},
    {91, "RQCAPISetDisplayMessageFont", R"("font", "size" (n))", "0"},
    {92, "GetDecrypRtnCert", "", "text"},
    {93, "RQCAPIUnRegisterCertificateEx", R"("bProvider", "iFlags" (n))", "number"},
    {94, "RQCAPISymmetricRawKeyEncrypt", R"("iAlgor" (n), "bRawKey", "bRawIV", "bData")", "text"},
    {95, "RQCAPISymmetricRawKeyDecrypt", R"("iAlgor" (n), "bRawKey", "bRawIV", "bCipher")", "text"},
    {96, "RQCAPIPKCS7GetEncryptedDigest", R"("pkcs7signature", "Flags" (n))", "text"},
    {97, "RQCAPIImportPKCS12", R"("strPwd", "strFilePath", "strFileName", "iFlags" (n))", "number"},
    {98, "RQCAPICertConfig", R"("bUserID", "bConsoleCode", "iFlags" (n))", "0"},
    {99, "RQCAPIWPZP12XGetUserCertificate", R"("strPwd", "strFilePath", "strFileName")", "text"},
    {100, "RQ_GETVersion", R"("flag" (n))", "text"},
    {101, "acceptPKCS7Ex", R"("bCert", "bPIN")", "0"},
    {104, "RQCAPIP12XGetUserCertificate", R"("strPwd", "strFilePath", "strFileName")", "text"},
    {105, "RQCAPI_InstallCert", R"("strCertificate", "iFlags" (n))", "number"},
    {106, "RQGetMyDocumentsPath", "", "text"},
    {107, "RQCAPISymmetricEncryptFile", R"("iAlgor" (n), "strPasswd", "bSrcPath", "bDstPath")",
     "number"},
    {108, "RQCAPISymmetricDecryptFile", R"("iAlgor" (n), "strPasswd", "bSrcPath", "bDstPath")",
     "number"},
    {109, "RQCAPI_UsrCertGetContainerName", R"("subject", "Flags" (n), "iKeyUsage" (n))", "text"},
    {110, "RQCAPIPFXImportSCEx", R"("sPFXfilepath", "strPasswd", "strCSP", "strPin", "iFlags" (n))",
     "number"},
    {111, "createPKCS10Ex", R"("dn", "oid", "bPIN")", "text"},
    {112, "RQCAPIMZTSign", R"("UserID", "plaindata", "Sign_Type", "CA_Type")", "text"},
    {113, "RQCAPIMZTGetNoAfter", "", "text"},
    {114, "RQCAPIMZTGetSN", "", "text"},
    {115, "RQCAPIMZTGetCert", "", "text"},
    {116, "RQCAPIMZT_PFXSign",
     R"("sPFXfilepath", "strPasswd", "data", "iFlags" (n), "iKeyUsage" (n))", "text"},
    {117, "UserBrowser", R"("bBrowser")", "number"},
    {118, "RQCAPIMZTSign_eDDA",
     R"("UserID", "plaindata", "Sign_Type", "CA_Type", "iHashFlags" (n), "iInputEncodingFlag" (n))",
     "text"},
};

// Walks every quoted key with the regex and takes the letter from an optional "(n)" or "(v)" after
// it, defaulting to 's' for text. For example, "iAlgor" (n), "strPasswd" gives {iAlgor, 'n'} and
// {strPasswd, 's'}. Text outside the quotes, such as commas, is skipped, so an empty string gives
// no keys.
std::vector<PublishedKey> parseKeys(const char* text) {
    // Compiled once on the first call and reused; group 1 is the key name and group 3 the kind
    // letter, which stays unmatched when no parenthesis follows.
    static const std::regex key(R"re("([^"]+)"(\s*\((n|v)\))?)re");
    std::vector<PublishedKey> keys;
    // The iterator and its matches refer into this string, so it must outlive the loop.
    std::string all = text;
    for (auto it = std::sregex_iterator(all.begin(), all.end(), key); it != std::sregex_iterator();
         ++it) {
        const std::smatch& match = *it;
        keys.push_back({match[1].str(), match[3].matched ? match[3].str()[0] : 's'});
    }
    return keys;
}

// The properties follow one rule: for property k, "KelvaneProperty_propput_"
// at 2k and "KelvaneProperty_propget_" at 2k + 1, "Get" at 70 + 2k and "Put"
// at 71 + 2k, except that friendlyName's "Get"/"Put" stand at 102 and 103.
struct Property {
    const char* name;
    // Chooses both the key kind ('s' or 'n') and the result of the get forms ("text" or "number").
    bool isText;
};
// The order here gives k: HashAlgorithm is 0, so its put/get stand at 0 and 1 and its Get/Put at
// 70 and 71; friendlyName is 7 and would take 84, which enumProviders holds, hence its exception
// at 102.
const Property kProperties[] = {
    {"HashAlgorithm", true},   {"providerType", false}, {"providerName", true},
    {"KeySpec", false},        {"GenKeyFlags", false},  {"DeleteRequestCert", false},
    {"WriteCertToCSP", false}, {"friendlyName", true},
};

std::vector<PublishedFunction> build() {
    std::vector<PublishedFunction> all;
    // Eight matches the size of kProperties; each pass adds four entries, 32 in all, which with
    // the 87 method rows makes the 119 the table test expects.
    for (int k = 0; k < 8; ++k) {
        const std::string property = kProperties[k].name;
        const bool isText = kProperties[k].isText;
        const char kind = isText ? 's' : 'n';
        const std::string getResult = isText ? "text" : "number";
        // Both put forms call the same put_ member and differ only in their key name:
        // PropertyParameter here, pVal for Put.
        all.push_back({2 * k,
                       "KelvaneProperty_propput_" + property,
                       "put_" + property,
                       {{"PropertyParameter", kind}},
                       "0"});
        all.push_back(
            {2 * k + 1, "KelvaneProperty_propget_" + property, "get_" + property, {}, getResult});
        // For WriteCertToCSP (k = 6) this gives 82, with Put at 83; only friendlyName is moved.
        const int getIndex = property == "friendlyName" ? 102 : 70 + 2 * k;
        all.push_back({getIndex, "Get" + property, "get_" + property, {}, getResult});
        all.push_back({getIndex + 1, "Put" + property, "put_" + property, {{"pVal", kind}}, "0"});
    }
    for (const MethodRow& row : kMethods)
        all.push_back({row.index, row.name, row.name, parseKeys(row.keys), row.result});
    // Sorting lets the property entries and method rows be added in any order.
    std::sort(all.begin(), all.end(), [](const PublishedFunction& a, const PublishedFunction& b) {
        return a.index < b.index;
    });
    // After sorting, a missing or repeated index shifts every later entry, so comparing each index
    // with its position catches both.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].index != static_cast<int>(i))
            throw std::logic_error("the published list has a gap at " + std::to_string(i));
    }
    return all;
}

} // namespace

const std::vector<PublishedFunction>& publishedFunctions() {
    // Built on first use; if build() throws, the static stays uninitialised and the next call runs
    // build() again.
    static const std::vector<PublishedFunction> all = build();
    return all;
}

} // namespace adapter_test
