// What the adapter writes to the log when logging is on: the lookup path it
// took, and never a secret parameter.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "adapter_loader.h"
#include "component_functions.h"
#include "kelvane/secret_keys.h"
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

// Every published function, by JSON text (which the adapter logs as a map)
// and by map (as the gateway calls it), with a value of its own in every
// key: no value of a key marked secret reaches the log, every other value
// still does, so that the log stays useful.
TEST_F(AdapterLog, EveryFunctionLogsItsParametersWithoutTheSecretOnes) {
    struct Sent {
        std::string key;
        std::string value;
        bool secret;
    };
    AdapterCopy adapter;
    // A JSON text is displayed before the copy starts its log: start it first.
    adapter.call("GetErrorCode");
    std::vector<Sent> sent;
    for (const qo::adapter::ComponentFunction& function : qo::adapter::componentFunctions()) {
        SCOPED_TRACE(function.name);
        std::string json = std::string(R"({"FunctionName": ")") + function.name + "\"";
        Entries entries;
        for (int i = 0; i < function.keyCount; ++i) {
            const qo::adapter::ParameterKey& key = function.keys[i];
            const int tag = function.index * 10 + i;
            std::string value = key.kind == qo::adapter::ParameterKind::integer
                                    ? std::to_string(1000 + tag)
                                    : "value-" + std::to_string(tag) + "-of-" + key.key;
            json += std::string(R"(, ")") + key.key + R"(": ")" + value + "\"";
            entries.emplace_back(key.key, value);
            sent.push_back({key.key, value, key.secret});
        }
        json += "}";
        EXPECT_NE(adapter.callText(json.c_str()), "61011");
        EXPECT_NE(adapter.callIndex(function.index, function.name, entries), "61011");
    }

    const std::string text = log();
    int secrets = 0;
    for (const Sent& item : sent) {
        if (item.secret) {
            ++secrets;
            EXPECT_FALSE(contains(text, item.value)) << item.key;
            EXPECT_TRUE(contains(text, item.key + ": ******** (")) << item.key;
        } else {
            EXPECT_TRUE(contains(text, item.key + ": " + item.value)) << item.key;
        }
    }
    // Each listed secret is marked in some function, so each was sent.
    EXPECT_GE(secrets, static_cast<int>(std::size(kelvane::kSecretParameterKeys)));
}
