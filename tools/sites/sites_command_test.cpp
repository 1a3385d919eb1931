// MZTKelvaneSites against the real registry and log code, in the test
// program's private tree: what the gateway reads is what the command wrote.
#include "sites_command.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "kelvane/log.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/folders.h"
#include "platform/registry.h"

using namespace kelvane_sites;
using qo::platform::Hive;
using qo::platform::RegStatus;
using qo::platform::RegValue;

namespace {

// A literal copy of the key rather than the command's constant, so if that constant changes these
// tests look in the old place and fail.
constexpr char kApprovedKey[] = "Software\\MZTKelvane\\Gateway\\ApprovedOrigins";

// The exit code and everything one command wrote to out and err.
struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// Calls runSitesCommand in this process; its registry writes are then read back directly, for
// example with approved().
Outcome run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = runSitesCommand(args, out, err);
    return {code, out.str(), err.str()};
}

// The value names under the approval key, which are the stored origins.
std::vector<std::string> approved() {
    return qo::platform::regListValues(Hive::CurrentUser, kApprovedKey);
}

class SitesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts without either list; one that is absent already is fine.
        (void)qo::platform::regDeleteKey(Hive::CurrentUser, kApprovedKey);
        (void)qo::platform::regDeleteValue(Hive::LocalMachine, "Software\\MZTKelvane\\Gateway",
                                           "AllowedOrigins");
    }
};

} // namespace

TEST_F(SitesTest, AllowStoresTheNormalisedOrigin) {
    struct Case {
        const char* given;
        const char* stored;
    };
    // Each given form is paired with the form that should be stored. Upper case and the default
    // port 443 drop away, other ports stay, and a long IPv6 address is compressed.
    const Case cases[] = {
        {"https://trade.example", "https://trade.example"},
        {"HTTPS://Trade.Example:443", "https://trade.example"},
        {"https://trade.example:8443", "https://trade.example:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://[0:0:0:0:0:0:0:1]:8443", "https://[::1]:8443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // Clears the lists between cases, so approved() must hold only this case's single origin.
        SetUp();
        Outcome result = run({"allow", c.given});
        EXPECT_EQ(result.code, kExitDone) << result.err;
        EXPECT_EQ(approved(), std::vector<std::string>{c.stored});
        EXPECT_NE(result.out.find(c.stored), std::string::npos) << result.out;
    }
}

TEST_F(SitesTest, WhatIsNotAPlainOriginIsRefusedAndNothingIsStored) {
    // Texts with no scheme, a trailing slash or path, a user name, a control character, a
    // non-origin scheme, an empty text, non-ASCII host bytes and a port above 65535.
    for (const char* given :
         {"trade.example", "https://trade.example/", "https://trade.example/path",
          "https://me@trade.example", "https://trade.example\n", "javascript:alert(1)", "",
          "https://tr\xc3\xa4"
          "de.example",
          "https://trade.example:99999"}) {
        SCOPED_TRACE(given);
        // revoke must refuse the same way as allow, with kExitUsage and the same message, before
        // touching the registry.
        for (const char* command : {"allow", "revoke"}) {
            Outcome result = run({command, given});
            EXPECT_EQ(result.code, kExitUsage);
            EXPECT_NE(result.err.find("not a plain origin"), std::string::npos) << result.err;
        }
        // Neither command may have stored anything for any of these inputs.
        EXPECT_TRUE(approved().empty());
    }
}

TEST_F(SitesTest, RevokeWithdrawsOnlyThatOriginAndSaysWhatStaysAllowed) {
    ASSERT_EQ(run({"allow", "https://trade.example"}).code, kExitDone);
    ASSERT_EQ(run({"allow", "https://other.example"}).code, kExitDone);

    // Written differently from the stored form, so this passes only if revoke normalises before
    // deleting.
    Outcome revoked = run({"revoke", "HTTPS://TRADE.example:443"});
    EXPECT_EQ(revoked.code, kExitDone) << revoked.err;
    EXPECT_EQ(approved(), std::vector<std::string>{"https://other.example"});

    // Nothing is left under this name, so the second revoke fails with kExitFailed and says "not
    // among".
    Outcome again = run({"revoke", "https://trade.example"});
    EXPECT_EQ(again.code, kExitFailed);
    EXPECT_NE(again.err.find("not among"), std::string::npos) << again.err;

    // The administrator's list is read-only here and still allows it.
    ASSERT_EQ(qo::platform::regSetValue(
                  Hive::LocalMachine, "Software\\MZTKelvane\\Gateway", "AllowedOrigins",
                  RegValue::string("https://other.example https://a.example")),
              RegStatus::Ok);
    // Still kExitDone because the user's approval existed; the machine list only adds the "stays
    // allowed" note.
    Outcome machine = run({"revoke", "https://other.example"});
    EXPECT_EQ(machine.code, kExitDone);
    EXPECT_NE(machine.out.find("stays allowed"), std::string::npos) << machine.out;
}

TEST_F(SitesTest, ListShowsTheUsersApprovalsAndTheAdministratorsList) {
    // With no approvals and no machine list, the default command must print no origin at all.
    Outcome empty = run({});
    EXPECT_EQ(empty.code, kExitDone);
    EXPECT_EQ(empty.out.find("https://"), std::string::npos) << empty.out;

    ASSERT_EQ(run({"allow", "https://trade.example"}).code, kExitDone);
    ASSERT_EQ(qo::platform::regSetValue(
                  Hive::LocalMachine, "Software\\MZTKelvane\\Gateway", "AllowedOrigins",
                  RegValue::string("https://firm.example\nhttps://b.example")),
              RegStatus::Ok);
    Outcome listed = run({"list"});
    EXPECT_EQ(listed.code, kExitDone);
    const std::size_t user = listed.out.find("Approved by you");
    const std::size_t machine = listed.out.find("Allowed by the administrator");
    ASSERT_NE(user, std::string::npos);
    ASSERT_NE(machine, std::string::npos);
    // The two-space gap and the since part appear only when a time was stored, which approveSite
    // does on every allow.
    const std::size_t trade = listed.out.find("  https://trade.example  (since ");
    // The user's entry must fall between the two headings, that is, in the user's section.
    EXPECT_TRUE(trade > user && trade < machine) << listed.out;
    EXPECT_NE(listed.out.find("  https://firm.example\n", machine), std::string::npos);
    EXPECT_NE(listed.out.find("  https://b.example\n", machine), std::string::npos);
}

TEST_F(SitesTest, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Every case except --help is refused with kExitUsage, whether as an unknown command or as a
    // bad argument count or log level.
    const Case cases[] = {
        {{"--help"}, kExitDone},
        {{"allow"}, kExitUsage},
        {{"allow", "a", "b"}, kExitUsage},
        {{"forget", "https://a.example"}, kExitUsage},
        {{"log"}, kExitUsage},
        {{"log", "maybe"}, kExitUsage},
        {{"log", "on", "0"}, kExitUsage},
        {{"log", "on", "6"}, kExitUsage},
        {{"log", "on", "5", "x"}, kExitUsage},
    };
    for (const Case& c : cases) {
        Outcome result = run(c.args);
        EXPECT_EQ(result.code, c.code) << (c.args.empty() ? "" : c.args[0]) << result.err;
    }
    EXPECT_NE(run({"--help"}).out.find("revoke <origin>"), std::string::npos);
}

// Last: the log it switches on is the process's own log from then on.
TEST_F(SitesTest, LogOnWritesTheSettingsTheGatewayReadsAndLogOffRemovesThem) {
    const std::string folder = qo::platform::userTempFolder();
    const std::string settings = folder + "/MZTKelvane.ini";
    // The whole file content is compared, so any change to the format switchLog writes shows up
    // here.
    Outcome on = run({"log", "on", "4"});
    ASSERT_EQ(on.code, kExitDone) << on.err;
    EXPECT_EQ(kelvane_test::readFile(settings),
              "[MZTKelvane]\nLog File=" + folder + "/kelvane.log\nLog Level=4\n");

    // The gateway's own log start-up finds it and writes where it said.
    ASSERT_TRUE(setLog("MZTKelvane"));
    logWarning("Sites test: ", "a line");
    // Success means any file in the folder whose name starts with kelvane_, the dated name that
    // switchLog's message promises.
    bool written = false;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            written = written || std::string(entry->d_name).rfind("kelvane_", 0) == 0;
        closedir(dir);
    }
    EXPECT_TRUE(written);
    clearLogEnabled();

    // Removal is checked on disk, and the second log off shows that an already absent file still
    // gives kExitDone.
    EXPECT_EQ(run({"log", "off"}).code, kExitDone);
    EXPECT_FALSE(kelvane_test::pathExists(settings));
    EXPECT_EQ(run({"log", "off"}).code, kExitDone);
}
