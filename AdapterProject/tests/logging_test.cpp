// What the adapter writes to the log when logging is on: the lookup path it
// took, and never a secret parameter.
#include <gtest/gtest.h>
#include <string>

#include "adapter_loader.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/folders.h"

using namespace adapter_test;
using namespace kelvane_test;

namespace {

class AdapterLog : public ::testing::Test {
protected:
    void SetUp() override {
        FakeComponent::instance().registerServer();
        logFolder_ = makeTempFolder("log");
        // A copy reads the settings once, at its first call.
        iniPath_ = qo::platform::userTempFolder() + "/MZTKelvane.ini";
        writeFile(iniPath_, "[MZTKelvane]\nLog File=" + logFolder_ + "/adapter.log\nLog Level=5\n");
    }
    void TearDown() override { std::remove(iniPath_.c_str()); }
    std::string log() const { return readAllFiles(logFolder_); }

    std::string logFolder_;
    std::string iniPath_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(AdapterLog, AMatchingIndexCallsWithoutTheNameSearch) {
    AdapterCopy adapter;
    EXPECT_EQ(adapter.callIndex(21, "GetErrorCode"), "7");
    const std::string text = log();
    EXPECT_TRUE(contains(text, "Success enable:")) << text;
    EXPECT_TRUE(contains(text, "Component api: 119")) << text;
    EXPECT_TRUE(contains(text, "System api: 2")) << text;
    EXPECT_TRUE(contains(text, "Into adapter function: ComponentAPI_GetErrorCode")) << text;
    EXPECT_TRUE(contains(text, "Finish component func: GetErrorCode")) << text;
    EXPECT_FALSE(contains(text, "is not match with adapter")) << text;
    EXPECT_FALSE(contains(text, "Function search name mode")) << text;
}

TEST_F(AdapterLog, WithoutAnIndexEntryZeroIsComparedFirst) {
    AdapterCopy adapter;
    EXPECT_EQ(adapter.call("GetErrorCode"), "7");
    const std::string text = log();
    EXPECT_TRUE(contains(text, "KelvaneFunctionIndex is not match with adapter")) << text;
    EXPECT_TRUE(contains(text, "FunctionName in adapter: KelvaneProperty_propput_HashAlgorithm"))
        << text;
    EXPECT_TRUE(contains(text, "Function search name mode: GetErrorCode")) << text;
}

TEST_F(AdapterLog, SecretParametersNeverReachTheLog) {
    AdapterCopy adapter;
    EXPECT_EQ(adapter.callText(R"({"FunctionName": "RQCAPIAuth", "strData": "d",)"
                               R"( "strSubject": "s", "strProvider": "p",)"
                               R"( "strPin": "PIN-4711-SECRET", "iFlags": "0", "iKeyUsage": "0"})"),
              "text from RQCAPIAuth");
    EXPECT_EQ(
        adapter.call("RQCAPISymmetricEncrypt",
                     {{"iAlgor", "1"}, {"strPasswd", "PASSWORD-0815-SECRET"}, {"bData", "plain"}}),
        "text from RQCAPISymmetricEncrypt");
    EXPECT_EQ(adapter.call("RQCAPIVerify", {{"AdapterJsonKeyCheck", "true"}}), "61016");
    const std::string text = log();
    EXPECT_TRUE(contains(text, "Ready into component func: RQCAPIAuth")) << text;
    EXPECT_TRUE(contains(text, "Json map key not found: nTime")) << text;
    EXPECT_FALSE(contains(text, "PIN-4711-SECRET")) << text;
    EXPECT_FALSE(contains(text, "PASSWORD-0815-SECRET")) << text;
}

TEST_F(AdapterLog, AFailedCallSaysWhereItWasCaught) {
    AdapterCopy adapter;
    FakeComponent::instance().failMember("RQCAPIDecrypt");
    EXPECT_EQ(adapter.call("RQCAPIDecrypt"), "61011");
    FakeComponent::instance().reset();
    const std::string text = log();
    EXPECT_TRUE(contains(text, "Catch component exception")) << text;
    EXPECT_TRUE(contains(text, "Safe in ComponentAPI_RQCAPIDecrypt at ")) << text;
}
