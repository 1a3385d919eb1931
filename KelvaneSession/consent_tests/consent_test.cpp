// Origin consent through the dispatcher: which origins open sessions without
// a question, what the user's answers change, and what a refusal answers.
// The dialog program is the scripted stand-in; the adapter a stand-in that
// answers its version.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "kelvane/json_map.h"
#include "kelvane/qolog.h"
#include "kelvane_session/dispatch.h"
#include "origin_consent.h"
#include "platform/registry.h"
#include "scripted_dialog.h"
#include "session_table.h"

using namespace qo::platform;
using namespace kelvane_session;

namespace {

constexpr const char kTrade[] = "https://trade.example";
constexpr const char kOther[] = "https://other.example";
constexpr const char kNqdPathId[] = "DDAC1D6CB4FC417BB421BAEC84687B04";

void prepareTree(const std::string& root) {
    const std::string userTemp = root + "/tmp/MZTKelvane-" + std::to_string(getuid());
    std::filesystem::create_directories(userTemp);
    std::filesystem::permissions(userTemp, std::filesystem::perms::owner_all);
    kelvane_test::writeFile(userTemp + "/MZTKelvane.ini",
                            "[MZTKelvane]\nLog File=" + root + "/consent.log\nLog Level=5\n");
}

[[maybe_unused]] const bool kHooked =
    kelvane_test::addIsolationHooks(prepareTree, [] { releaseAllSessions(); });

using Reply = std::map<std::string, std::string>;

// A page's first request on the component's adapter.
Reply openSession(const char* origin) {
    const std::string text = std::string(R"({"FunctionName":"KelvaneEcho","PathID":")") +
                             kNqdPathId + R"(","minServerVersion":"1.0.23.0510"})";
    JsonMap* request = parseJsonMap(text.c_str());
    JsonMap* reply = dispatchRequest(request, origin);
    freeJsonMap(request);
    Reply entries;
    for (int i = 0; reply != nullptr && i < reply->count; ++i)
        entries[reply->entries[i].key] =
            reply->entries[i].value != nullptr ? reply->entries[i].value : "";
    freeJsonMap(reply);
    return entries;
}

int liveSessions() {
    int live = 0;
    for (int slot = 0; slot < KELVANE_SESSION_COUNT; ++slot)
        live += sessionSlot(slot).sessionId.empty() ? 0 : 1;
    return live;
}

bool approvedForGood(const char* origin) {
    RegValue value;
    return regGetValue(Hive::CurrentUser, kApprovedOriginsKey, origin, value) == RegStatus::Ok;
}

std::string logText() {
    char current[4096];
    if (QoLogCurrentFile(current, sizeof current) <= 0)
        return std::string();
    return kelvane_test::readFile(current);
}

class ConsentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        program_ = kelvane_test::makeTempFolder("program");
        std::filesystem::create_directories(program_ + "/MZT");
        std::filesystem::copy_file(FAKE_VERSION_ADAPTER,
                                   program_ + "/MZT/MZTQoCAPIATLNQDAdapter.so");
    }
    void SetUp() override {
        initSessionTable();
        setSessionExecutePath(program_);
        setConsentDialogProgram(scripted_dialog::Scenario::program());
        forgetOriginRefusals();
        regDeleteKey(Hive::CurrentUser, kApprovedOriginsKey);
        regDeleteValue(Hive::LocalMachine, kAllowListKey, kAllowListValue);
    }
    void TearDown() override { releaseAllSessions(); }

    static std::string program_;
    scripted_dialog::Scenario dialog_;
};

std::string ConsentTest::program_;

TEST_F(ConsentTest, OriginsOnTheMachinesListOpenSessionsWithoutAQuestion) {
    ASSERT_EQ(regSetValue(Hive::LocalMachine, kAllowListKey, kAllowListValue,
                          RegValue::string("https://a.example\nhttps://trade.example  "
                                           "https://b.example:8443\n")),
              RegStatus::Ok);
    for (const char* origin : {kTrade, "https://b.example:8443"}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(openSession(origin)["result"], "0");
    }
    EXPECT_EQ(liveSessions(), 2);
    EXPECT_EQ(dialog_.count(), 0);

    // The match is exact: a near origin is another origin and is asked about.
    for (const char* near : {"https://trade.example:8443", "http://trade.example",
                             "https://b.example", "https://trade.example.evil"}) {
        SCOPED_TRACE(near);
        dialog_.answer(R"({"status":5070,"consent":"deny"})");
        EXPECT_EQ(openSession(near), (Reply{{"result", "61020"}}));
    }
    EXPECT_EQ(dialog_.count(), 4);
    EXPECT_EQ(dialog_.request(1).origin, "https://trade.example:8443");
    EXPECT_EQ(liveSessions(), 2);
}

TEST_F(ConsentTest, AllowAlwaysIsStoredAndNotAskedAgain) {
    dialog_.answer(R"({"status":0,"consent":"always"})");
    Reply first = openSession(kTrade);
    EXPECT_EQ(first["result"], "0");
    EXPECT_FALSE(first["SessionID"].empty());
    EXPECT_TRUE(approvedForGood(kTrade));
    ASSERT_EQ(dialog_.count(), 1);
    const kelvane::dialog::DialogRequest asked = dialog_.request(1);
    EXPECT_EQ(asked.kind, kelvane::dialog::DialogKind::OriginConsent);
    EXPECT_EQ(asked.origin, kTrade);

    // Later sessions, also after the gateway starts again, open unasked.
    EXPECT_EQ(openSession(kTrade)["result"], "0");
    initSessionTable();
    setSessionExecutePath(program_);
    EXPECT_EQ(openSession(kTrade)["result"], "0");
    EXPECT_EQ(dialog_.count(), 1);

    // Another origin is asked on its own.
    dialog_.answer(R"({"status":0,"consent":"once"})");
    EXPECT_EQ(openSession(kOther)["result"], "0");
    ASSERT_EQ(dialog_.count(), 2);
    EXPECT_EQ(dialog_.request(2).origin, kOther);
    EXPECT_NE(logText().find("Origin consent: allowed always: https://trade.example"),
              std::string::npos);
}

TEST_F(ConsentTest, AllowOnceOpensThatSessionOnly) {
    dialog_.answer(R"({"status":0,"consent":"once"})");
    const std::string id = openSession(kTrade)["SessionID"];
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(approvedForGood(kTrade));
    // The session it opened stays usable without a question...
    const std::string again =
        std::string(R"({"FunctionName":"KelvaneEcho","SessionId":")") + id + "\"}";
    JsonMap* request = parseJsonMap(again.c_str());
    JsonMap* reply = dispatchRequest(request, kTrade);
    char* result = getJsonMapValue(reply, "result");
    EXPECT_STREQ(result, "0");
    std::free(result);
    freeJsonMap(reply);
    freeJsonMap(request);
    EXPECT_EQ(dialog_.count(), 1);
    // ...but the next new session asks again.
    dialog_.answer(R"({"status":0,"consent":"once"})");
    EXPECT_EQ(openSession(kTrade)["result"], "0");
    EXPECT_EQ(dialog_.count(), 2);
    EXPECT_NE(logText().find("Origin consent: allowed once: https://trade.example"),
              std::string::npos);
}

TEST_F(ConsentTest, ARefusalAnswersItsOwnCodeAndOpensNothing) {
    struct Case {
        const char* what;
        const char* answer; // null: the dialog program answers nothing
        bool askedAgain;
    };
    const Case cases[] = {
        {"denied", R"({"status":5070,"consent":"deny"})", false},
        {"timed out", R"({"status":5078,"consent":"deny"})", true},
        {"no dialog could be shown", nullptr, true},
    };
    dialog_.answer(R"({"status":0,"consent":"once"})");
    EXPECT_EQ(openSession(kOther)["result"], "0");
    int asked = dialog_.count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetOriginRefusals();
        if (c.answer != nullptr)
            dialog_.answer(c.answer);
        EXPECT_EQ(openSession(kTrade), (Reply{{"result", "61020"}}));
        EXPECT_EQ(dialog_.count(), ++asked);
        EXPECT_EQ(liveSessions(), 1);
        EXPECT_FALSE(approvedForGood(kTrade));
        // A second attempt is asked again only when nobody said no.
        if (c.askedAgain) {
            dialog_.answer(R"({"status":5070,"consent":"deny"})");
            ++asked;
        }
        EXPECT_EQ(openSession(kTrade), (Reply{{"result", "61020"}}));
        EXPECT_EQ(dialog_.count(), asked);
    }
    EXPECT_NE(logText().find("Origin consent: denied: https://trade.example"), std::string::npos);
}

} // namespace
