// The adapter with the real crypto component registered, as the gateway runs
// it: the members that need no certificate.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "adapter_loader.h"
#include "platform/com.h"

using namespace adapter_test;

namespace {

class RealComponent : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = realComponentPath();
        if (path.empty() || !std::filesystem::exists(path))
            GTEST_SKIP() << "this tree does not build the component";
        ASSERT_TRUE(qo::platform::succeeded(qo::platform::comRegisterServer(path)));
    }
};

bool isDecimal(const std::string& text) {
    if (text.empty())
        return false;
    std::size_t start = text[0] == '-' ? 1 : 0;
    return start < text.size() && text.find_first_not_of("0123456789", start) == std::string::npos;
}

} // namespace

TEST_F(RealComponent, AnswersVersionStatusAndProperties) {
    AdapterCopy adapter;
    EXPECT_EQ(adapter.callIndex(-1, "Kelvane_GetVersion", {{"AdapterJsonKeyCheck", "true"}}),
              "2,0,23,1107");
    const std::string status = adapter.callIndex(21, "GetErrorCode");
    EXPECT_TRUE(isDecimal(status)) << status;
    EXPECT_EQ(adapter.callIndex(16, "SetCodePage", {{"codepage", "65001"}}), "0");
    EXPECT_EQ(adapter.callIndex(100, "RQ_GETVersion", {{"flag", "0"}}), "2.0.23.1107");

    const std::string initial = adapter.call("GetHashAlgorithm");
    EXPECT_EQ(adapter.call("PutHashAlgorithm", {{"pVal", "sha256-test"}}), "0");
    EXPECT_EQ(adapter.call("KelvaneProperty_propget_HashAlgorithm"), "sha256-test");
    EXPECT_EQ(adapter.call("KelvaneProperty_propput_KeySpec", {{"PropertyParameter", "2"}}), "0");
    EXPECT_EQ(adapter.call("GetKeySpec"), "2");

    // A release ends the object: the next one starts from the defaults.
    EXPECT_EQ(adapter.callIndex(-3, "Kelvane_Release"), "");
    EXPECT_EQ(adapter.call("GetHashAlgorithm"), initial);
}

TEST_F(RealComponent, MembersWithoutDialogsAnswerThroughTheAdapter) {
    // Members not built yet fail the call ("61011"); none may be unknown to
    // the dispatcher or crash it.
    AdapterCopy adapter;
    for (const char* name : {"GetErrorCode", "RQGetTempPath", "RQ_GETVersion", "CheckKeyUsage",
                             "RQCAPISetDisplayMessage", "RQXCAPISetLanguage"}) {
        const std::string answer = adapter.call(name);
        EXPECT_NE(answer, "61005") << name;
        EXPECT_NE(answer, "61905") << name;
    }
}

// A string key that is absent, or whose value is not UTF-8, reaches the
// component as a null string: members that need the string answer 5005 and
// change nothing, where an empty string would have been taken as a value.
TEST_F(RealComponent, AbsentOrInvalidStringsArriveAsNull) {
    struct Case {
        const char* function;
        Entries given;         // every other parameter
        const char* stringKey; // left out, then sent as invalid UTF-8
        const char* answer;    // the adapter's answer text
    };
    const Case cases[] = {
        {"PutHashAlgorithm", {}, "pVal", "0"},
        {"KelvaneProperty_propput_HashAlgorithm", {}, "PropertyParameter", "0"},
        {"KelvaneProperty_propput_providerName", {}, "PropertyParameter", "0"},
        {"RQCAPISetDlgLogo", {}, "strLog", "0"},
        {"RQXCAPICertGetSerialNumber", {{"iFlags", "0"}}, "strCert", ""},
        {"RQCAPICertGetSubject", {{"iFlags", "0"}}, "strCert", ""},
        {"RQCAPIShowCertificateDlg", {{"strMsg", "message"}}, "strCert", "5005"},
        {"RQCAPIComposePKCS7",
         {{"strCert", "x"}, {"bData", "data"}, {"iFlags", "0"}},
         "B64RawSignature",
         ""},
        {"RQCAPIAuth",
         {{"strSubject", "CN=x"},
          {"strProvider", ""},
          {"strPin", ""},
          {"iFlags", "0"},
          {"iKeyUsage", "0"}},
         "strData",
         ""},
    };
    for (const Case& c : cases) {
        for (const bool invalid : {false, true}) {
            SCOPED_TRACE(std::string(c.function) + (invalid ? " invalid UTF-8" : " absent"));
            AdapterCopy adapter;
            // A known value and a known status first: neither may be
            // overwritten by the call without the string.
            ASSERT_EQ(adapter.call("PutHashAlgorithm", {{"pVal", "kept"}}), "0");
            ASSERT_EQ(adapter.call("PutproviderName", {{"pVal", "kept"}}), "0");
            ASSERT_EQ(adapter.call("GetErrorCode"), "0");
            Entries entries = c.given;
            if (invalid)
                entries.emplace_back(c.stringKey, "\xFF\xFE");
            EXPECT_EQ(adapter.call(c.function, entries), c.answer);
            EXPECT_EQ(adapter.call("GetErrorCode"), "5005");
            EXPECT_EQ(adapter.call("GetHashAlgorithm"), "kept");
            EXPECT_EQ(adapter.call("GetproviderName"), "kept");
        }
    }
    // Given empty, the property takes the empty value and the logo name its
    // empty name: an empty string is a value.
    AdapterCopy adapter;
    ASSERT_EQ(adapter.call("PutHashAlgorithm", {{"pVal", "kept"}}), "0");
    EXPECT_EQ(adapter.call("PutHashAlgorithm", {{"pVal", ""}}), "0");
    EXPECT_EQ(adapter.call("GetErrorCode"), "0");
    EXPECT_EQ(adapter.call("GetHashAlgorithm"), "");
    EXPECT_EQ(adapter.call("RQCAPISetDlgLogo", {{"strLog", ""}}), "0");
    EXPECT_EQ(adapter.call("GetErrorCode"), "0");
}
