// The settings window's model against the real registry in the test
// program's private tree: rows as the gateway reads the lists, removal, and
// stored texts that try to pass for something else.
#include "settings_model.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kelvane_test/isolated_environment.h"
#include "platform/registry.h"
#include "sites_store.h"

namespace {

using namespace kelvane_monitor::settings_view;
using qo::platform::Hive;
using qo::platform::RegStatus;
using qo::platform::RegValue;

// ASSERT inside a void helper only returns from the helper; the calling test goes on but is marked
// failed.
void setMachineList(const std::string& list) {
    ASSERT_EQ(qo::platform::regSetValue(Hive::LocalMachine, kelvane_sites::kMachineKey,
                                        kelvane_sites::kMachineValue, RegValue::string(list)),
              RegStatus::Ok);
}

// Stored origins of the user's approvals, in the order approvedSites returns them.
std::vector<std::string> approvedOrigins() {
    std::vector<std::string> origins;
    for (const kelvane_sites::ApprovedSite& site : kelvane_sites::approvedSites())
        origins.push_back(site.origin);
    return origins;
}

class SettingsModelTest : public ::testing::Test {
protected:
    // Clears both lists before each test so tests do not see each other's approvals; delete
    // results, such as nothing being there, are ignored.
    void SetUp() override {
        (void)qo::platform::regDeleteKey(Hive::CurrentUser, kelvane_sites::kApprovedKey);
        (void)qo::platform::regDeleteValue(Hive::LocalMachine, kelvane_sites::kMachineKey,
                                           kelvane_sites::kMachineValue);
    }
};

TEST_F(SettingsModelTest, RowsShowTheUsersSitesThenTheAdministratorsOnce) {
    // With both lists cleared there are no rows.
    EXPECT_TRUE(buildSiteRows().empty());
    ASSERT_TRUE(kelvane_sites::approveSite("https://trade.example"));
    ASSERT_TRUE(kelvane_sites::approveSite("https://both.example"));
    // The machine list is split on both line feeds and spaces here, and names both.example twice.
    setMachineList("https://both.example\nhttps://firm.example https://both.example");

    const std::vector<SiteRow> rows = buildSiteRows();
    // Three rows: both.example appears once although it is on both lists and twice on the machine
    // list.
    ASSERT_EQ(rows.size(), 3u);
    struct Expected {
        const char* origin;
        bool byAdministrator;
        bool hasSince;
    };
    // both.example keeps its place in the user's order but is marked as the administrator's;
    // firm.example, only on the machine list, has no approval time.
    const Expected expected[] = {
        {"https://trade.example", false, true},
        {"https://both.example", true, true},
        {"https://firm.example", true, false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].origin);
        EXPECT_EQ(rows[i].origin, expected[i].origin);
        EXPECT_EQ(rows[i].shown, expected[i].origin);
        EXPECT_EQ(rows[i].byAdministrator, expected[i].byAdministrator);
        EXPECT_EQ(!rows[i].since.empty(), expected[i].hasSince) << rows[i].since;
    }
}

TEST_F(SettingsModelTest, RemoveWithdrawsOnlyThatApprovalAndNeverTheAdministrators) {
    ASSERT_TRUE(kelvane_sites::approveSite("https://trade.example"));
    ASSERT_TRUE(kelvane_sites::approveSite("https://other.example:8443"));
    ASSERT_TRUE(kelvane_sites::approveSite("https://firm.example"));
    setMachineList("https://firm.example");

    // Removing trade.example leaves the other approvals in their order.
    EXPECT_TRUE(removeSite("https://trade.example"));
    EXPECT_EQ(approvedOrigins(),
              (std::vector<std::string>{"https://other.example:8443", "https://firm.example"}));
    // Gone already (removed elsewhere meanwhile): nothing left to do.
    EXPECT_TRUE(removeSite("https://trade.example"));
    // The administrator's entry stays, and so does the user's own approval of it.
    EXPECT_FALSE(removeSite("https://firm.example"));
    // The refusal leaves the user's approval of firm.example in place.
    EXPECT_EQ(approvedOrigins(),
              (std::vector<std::string>{"https://other.example:8443", "https://firm.example"}));
}

TEST_F(SettingsModelTest, HostileStoredTextsShowAsOneEscapedLine) {
    struct Case {
        std::string stored;
        std::string shown;
    };
    const Case cases[] = {
        {"https://trade.example:8443", "https://trade.example:8443"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"<b>https://bank.example</b>", "<b>https://bank.example</b>"},
        {"https://a.example\nhttps://bank.example", "https://a.example\\x0Ahttps://bank.example"},
        {"https://bank.example      .evil.example",
         "https://bank.example\\x20\\x20\\x20\\x20\\x20\\x20.evil.example"},
        {"https://elpmaxe.\xE2\x80\xAE"
         "bank",
         "https://elpmaxe.\\xE2\\x80\\xAEbank"},
        {"https://b\xD0\xB0nk.example", "https://b\\xD0\\xB0nk.example"},
        {std::string("https://x.example\0.evil", 23), "https://x.example\\x00.evil"},
        {"https://" + std::string(300, 'a') + ".example",
         "https://" + std::string(112, 'a') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(shownText(c.stored), c.shown);
        // No result holds a raw line feed, whatever the stored text.
        EXPECT_EQ(shownText(c.stored).find('\n'), std::string::npos);
    }

    // Stored under such a name, it is listed escaped and removed by its exact name.
    const std::string hostile = "<i>https://bank.example</i>\nhttps://evil.example";
    // Stores the approval directly under the hostile name, with an approval time that holds a line
    // feed, so approveSite does not get to check the name.
    ASSERT_EQ(qo::platform::regSetValue(Hive::CurrentUser, kelvane_sites::kApprovedKey, hostile,
                                        RegValue::string("2024-01-01T00:00:00Z\n<b>")),
              RegStatus::Ok);
    const std::vector<SiteRow> rows = buildSiteRows();
    ASSERT_EQ(rows.size(), 1u);
    // The origin and the approval time are each escaped.
    EXPECT_EQ(rows[0].shown, "<i>https://bank.example</i>\\x0Ahttps://evil.example");
    EXPECT_EQ(rows[0].since, "2024-01-01T00:00:00Z\\x0A<b>");
    // Removal uses rows[0].origin, the raw stored name, and leaves no approvals.
    EXPECT_TRUE(removeSite(rows[0].origin));
    EXPECT_TRUE(approvedOrigins().empty());
}

TEST(SettingsViewTexts, EveryLanguageHasItsOwnTextsAndOthersFallBackToEnglish) {
    EXPECT_STREQ(viewTexts(2).remove, "Remove");
    // 3 and 0 fall back to English; the heading checks show that languages 1 and 8, and 4 and 2,
    // use different tables.
    EXPECT_STREQ(viewTexts(3).remove, "Remove");
    EXPECT_STREQ(viewTexts(0).title, viewTexts(2).title);
    EXPECT_STRNE(viewTexts(1).heading, viewTexts(8).heading);
    EXPECT_STRNE(viewTexts(4).heading, viewTexts(2).heading);
}

} // namespace
