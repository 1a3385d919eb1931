// Origin consent through the dispatcher: which origins open sessions without
// a question, what the user's answers change, and what a refusal answers.
// The dialog program is the scripted stand-in; the adapter a stand-in that
// answers its version.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

// One request as the front end answers it: the consent question, when one is
// due, asked outside the request lock, then the dispatch under it.
JsonMap* answer(const JsonMap* request, const char* origin) {
    static std::mutex requestLock;
    std::unique_lock<std::mutex> serialise(requestLock);
    OriginConsentTicket consent;
    if (requestNeedsOriginConsent(request, origin)) {
        serialise.unlock();
        consent = askOriginConsentFor(origin);
        serialise.lock();
    }
    return dispatchRequest(request, origin, consent);
}

// A page's first request on the component's adapter.
Reply openSession(const char* origin) {
    const std::string text = std::string(R"({"FunctionName":"KelvaneEcho","PathID":")") +
                             kNqdPathId + R"(","minServerVersion":"1.0.23.0510"})";
    JsonMap* request = parseJsonMap(text.c_str());
    JsonMap* reply = answer(request, origin);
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
        // Each test starts without either list; one that is absent already is fine.
        (void)regDeleteKey(Hive::CurrentUser, kApprovedOriginsKey);
        (void)regDeleteValue(Hive::LocalMachine, kAllowListKey, kAllowListValue);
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
    int asked = 0;
    for (const char* near : {"https://trade.example:8443", "http://trade.example",
                             "https://b.example", "https://trade.example.evil"}) {
        SCOPED_TRACE(near);
        forgetOriginRefusals();
        dialog_.answer(R"({"status":5070,"consent":"deny"})");
        EXPECT_EQ(openSession(near), (Reply{{"result", "61020"}}));
        EXPECT_EQ(dialog_.count(), ++asked);
    }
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
    JsonMap* reply = answer(request, kTrade);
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

TEST_F(ConsentTest, ARefusalAnswersItsOwnCodeAndIsNotAskedAgain) {
    struct Case {
        const char* what;
        const char* answer; // null: the dialog program answers nothing
        const char* result;
    };
    // A denial holds until the gateway ends; a dialog that timed out or could
    // not be shown holds for a few minutes: either way a page cannot make the
    // gateway start one dialog per request. The page can tell the user's
    // "no" (61020) from a question that could not be asked (61021).
    const Case cases[] = {
        {"denied", R"({"status":5070,"consent":"deny"})", "61020"},
        {"timed out", R"({"status":5078,"consent":"deny"})", "61021"},
        {"no dialog could be shown", nullptr, "61021"},
    };
    dialog_.answer(R"({"status":0,"consent":"once"})");
    EXPECT_EQ(openSession(kOther)["result"], "0");
    int asked = dialog_.count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetOriginRefusals();
        if (c.answer != nullptr)
            dialog_.answer(c.answer);
        EXPECT_EQ(openSession(kTrade), (Reply{{"result", c.result}}));
        EXPECT_EQ(dialog_.count(), ++asked);
        EXPECT_EQ(liveSessions(), 1);
        EXPECT_FALSE(approvedForGood(kTrade));
        EXPECT_EQ(openSession(kTrade), (Reply{{"result", c.result}}));
        EXPECT_EQ(originRefusalResult(kTrade), std::stoi(c.result));
        EXPECT_EQ(dialog_.count(), asked);
    }
    EXPECT_NE(logText().find("Origin consent: denied: https://trade.example"), std::string::npos);
}

TEST_F(ConsentTest, ADenialCoversTheWholeSite) {
    dialog_.answer(R"({"status":5070,"consent":"deny"})");
    EXPECT_EQ(openSession("https://shop.evil.example"), (Reply{{"result", "61020"}}));
    ASSERT_EQ(dialog_.count(), 1);
    // Another port, scheme, subdomain or the bare domain, also with the
    // trailing dot of a fully qualified name, is the same site.
    for (const char* variant :
         {"https://shop.evil.example:8443", "http://shop.evil.example", "https://evil.example",
          "https://a.b.evil.example", "https://evil.example."}) {
        SCOPED_TRACE(variant);
        EXPECT_EQ(openSession(variant), (Reply{{"result", "61020"}}));
    }
    EXPECT_EQ(dialog_.count(), 1);
    EXPECT_TRUE(originIsRefused("https://www.evil.example"));
    // Sites that only look alike are asked on their own: a registrable
    // domain of a public suffix, and another site ending in the same text.
    dialog_.answer(R"({"status":0,"consent":"once"})");
    EXPECT_EQ(openSession("https://notevil.example")["result"], "0");
    dialog_.answer(R"({"status":0,"consent":"once"})");
    EXPECT_EQ(openSession("https://evil.example.com")["result"], "0");
    EXPECT_EQ(dialog_.count(), 3);
    // An address is its own site.
    dialog_.answer(R"({"status":5070,"consent":"deny"})");
    EXPECT_EQ(openSession("http://127.0.0.1:8080"), (Reply{{"result", "61020"}}));
    EXPECT_TRUE(originIsRefused("http://127.0.0.1:9090"));
    EXPECT_FALSE(originIsRefused("http://127.0.0.2:8080"));
}

TEST_F(ConsentTest, ASiteHasOneDialogAtATime) {
    // The first request's dialog stays open for a while; the site's other
    // requests wait for it and take its answer instead of opening their own.
    dialog_.answer(R"({"status":5070,"consent":"deny","delay":1.5})");
    std::vector<std::thread> pages;
    std::vector<Reply> replies(4);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        pages.emplace_back([&replies, i] {
            replies[i] =
                openSession(i % 2 == 0 ? "https://pushy.example" : "https://www.pushy.example:444");
        });
    }
    for (std::thread& page : pages)
        page.join();
    EXPECT_EQ(dialog_.count(), 1);
    for (const Reply& reply : replies)
        EXPECT_EQ(reply, (Reply{{"result", "61020"}}));
}

} // namespace

// MZTKelvaneSites writes approvals while the gateway runs: they count from
// the next request on, also for a site refused earlier in this run.
TEST_F(ConsentTest, AnApprovalWrittenWhileRunningLiftsARefusalAndARevocationStopsNewSessions) {
    dialog_.answer(R"({"status":5070,"consent":"deny"})");
    EXPECT_EQ(openSession(kTrade), (Reply{{"result", "61020"}}));
    ASSERT_TRUE(originIsRefused(kTrade));

    ASSERT_EQ(regSetValue(Hive::CurrentUser, kApprovedOriginsKey, kTrade,
                          RegValue::string("2026-01-01T00:00:00Z")),
              RegStatus::Ok);
    EXPECT_FALSE(originIsRefused(kTrade));
    EXPECT_EQ(openSession(kTrade)["result"], "0");

    ASSERT_EQ(regDeleteValue(Hive::CurrentUser, kApprovedOriginsKey, kTrade), RegStatus::Ok);
    EXPECT_EQ(openSession(kTrade), (Reply{{"result", "61020"}}));
    EXPECT_EQ(dialog_.count(), 1);
}
