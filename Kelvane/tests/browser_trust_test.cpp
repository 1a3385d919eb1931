// The browsers' certificate databases, judged by the real certutil: after
// the gateway's trust step each database holds exactly one entry of our name,
// equal to the current authority, whatever it held before.
#include "kelvane_https/browser_trust.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kelvane_https/https_identity.h"
#include "kelvane_test/isolated_environment.h"

using namespace kelvane;
using kelvane_test::makeTempFolder;
using kelvane_test::pathExists;

namespace {

// Runs certutil and returns what it printed; `exitCode` gets its status.
std::string certutil(const std::vector<std::string>& args, int* exitCode = nullptr) {
    // The command is one shell string: each argument is wrapped in single quotes so a folder with
    // spaces stays one argument, stderr is merged so certutil's complaints appear in assertion
    // messages, and stdin is closed so any prompt reads end of input instead of waiting.
    std::string command = kCertutilProgram;
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    command += " 2>&1 </dev/null";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char chunk[4096];
    size_t n;
    // Reads until fread returns 0; when popen failed the loop never runs and the output stays
    // empty.
    while (pipe != nullptr && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    // pclose gives the wait status; a certutil that did not exit normally leaves -1 in exitCode.
    int status = pipe != nullptr ? pclose(pipe) : -1;
    if (exitCode != nullptr)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// The PEM blocks certutil lists under our name, normalised to "\n" endings.
std::vector<std::string> entriesOfOurName(const std::string& folder) {
    // "-L -n <nickname> -a" prints every certificate stored under our nickname as PEM; any nonzero
    // exit yields an empty list, which the tests treat as no entry.
    int code = 0;
    std::string text =
        certutil({"-L", "-d", "sql:" + folder, "-n", kBrowserTrustNickname, "-a"}, &code);
    std::vector<std::string> blocks;
    if (code != 0)
        return blocks;
    // Carriage returns are dropped so each block can be compared byte for byte with the PEM file
    // read from the identity folder.
    std::string clean;
    for (char c : text)
        if (c != '\r')
            clean += c;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----\n";
    // Each block runs from a BEGIN marker through its END marker and newline; searching again from
    // at + 1 finds the next BEGIN, so two entries under one nickname give two blocks.
    for (size_t at = clean.find(begin); at != std::string::npos; at = clean.find(begin, at + 1))
        blocks.push_back(clean.substr(at, clean.find(end, at) + end.size() - at));
    return blocks;
}

// Makes an empty SQL-format database with no password, so that later certutil calls on it need
// none.
void makeDatabase(const std::string& folder) {
    // A failed ASSERT here only leaves this helper; the calling test goes on running.
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    int code = 0;
    std::string out = certutil({"-N", "-d", "sql:" + folder, "--empty-password"}, &code);
    ASSERT_EQ(code, 0) << out;
}

// Stores the certificate under our nickname with trust "C,,"; the replacement test relies on this
// adding a second entry beside an existing one.
void addUnderOurName(const std::string& folder, const std::string& pemFile) {
    int code = 0;
    std::string out = certutil(
        {"-A", "-d", "sql:" + folder, "-n", kBrowserTrustNickname, "-t", "C,,", "-i", pemFile},
        &code);
    ASSERT_EQ(code, 0) << out;
}

// Each test gets a fresh temporary home and identity folder; SetUp skips the test when certutil is
// not executable.
class BrowserTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kCertutilProgram, X_OK) != 0)
            GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
        home_ = makeTempFolder("home");
        identity_ = makeTempFolder("identity");
        // Writes the authority and server files into identity_; trust() reads the authority
        // certificate from there.
        ASSERT_TRUE(ensureHttpsIdentity(identity_));
        // Both folders point the trust step at the temporary home, so every database it looks for
        // lies under home_.
        options_.homeFolder = home_;
        options_.dataHome = home_ + "/.local/share";
    }

    std::string authorityFile() const { return identity_ + "/" + kAuthorityCertFile; }
    std::string authorityPem() const { return kelvane_test::readFile(authorityFile()); }
    // Each call runs the whole trust step again, so tests can check what a later start does.
    BrowserTrustReport trust() { return trustAuthorityInBrowsers(authorityFile(), options_); }

    // A new authority, as a start makes one when the old one is gone.
    void replaceAuthority() {
        // Removing only the authority certificate makes the next ensureHttpsIdentity create a new
        // authority, which `made` confirms.
        ASSERT_EQ(unlink(authorityFile().c_str()), 0);
        bool made = false;
        ASSERT_TRUE(ensureHttpsIdentity(identity_, &made));
        ASSERT_TRUE(made);
    }

    std::string home_;
    std::string identity_;
    BrowserTrustOptions options_;
};

// Keeps only each database's verdict, in report order, so one vector comparison checks both the
// verdicts and their order.
std::vector<DatabaseTrust> trustsOf(const BrowserTrustReport& report) {
    std::vector<DatabaseTrust> trusts;
    for (const DatabaseOutcome& outcome : report.databases)
        trusts.push_back(outcome.trust);
    return trusts;
}

} // namespace

TEST_F(BrowserTrustTest, AFreshHomeGetsChromiumsDatabaseAndLaterStartsChangeNothing) {
    // With no database anywhere, only this default folder is created.
    const std::string chromium = home_ + "/.pki/nssdb";
    BrowserTrustReport first = trust();
    ASSERT_EQ(first.databases.size(), 1u);
    EXPECT_EQ(first.databases[0].database, "sql:" + chromium);
    EXPECT_EQ(first.databases[0].trust, DatabaseTrust::Added) << first.databases[0].detail;
    EXPECT_EQ(entriesOfOurName(chromium), std::vector<std::string>{authorityPem()});
    // A fresh Chromium profile elsewhere is not made up.
    EXPECT_FALSE(pathExists(home_ + "/.local/share/pki"));

    // Snapshot taken before the second run: an equal file afterwards shows that run wrote nothing.
    const std::string before = kelvane_test::readFile(chromium + "/cert9.db");
    EXPECT_EQ(trustsOf(trust()), std::vector<DatabaseTrust>{DatabaseTrust::AlreadyTrusted});
    EXPECT_EQ(kelvane_test::readFile(chromium + "/cert9.db"), before);
    EXPECT_EQ(entriesOfOurName(chromium), std::vector<std::string>{authorityPem()});
}

TEST_F(BrowserTrustTest, ANewAuthorityReplacesEveryOlderEntryOfOurName) {
    const std::string chromium = home_ + "/.pki/nssdb";
    ASSERT_EQ(trustsOf(trust()), std::vector<DatabaseTrust>{DatabaseTrust::Added});
    const std::string old = authorityPem();
    // An earlier installation's authority under the same name, as the
    // manual step of old left it.
    std::string stranger = makeTempFolder("stranger");
    // A second, independent identity, so its authority differs from ours.
    ASSERT_TRUE(ensureHttpsIdentity(stranger));
    addUnderOurName(chromium, stranger + "/" + kAuthorityCertFile);
    // Two entries now: ours from the first trust() and the stranger's.
    ASSERT_EQ(entriesOfOurName(chromium).size(), 2u);

    replaceAuthority();
    ASSERT_NE(authorityPem(), old);
    // Every entry of our name that differs from the current authority is removed, including the
    // stranger's.
    EXPECT_EQ(trustsOf(trust()), std::vector<DatabaseTrust>{DatabaseTrust::Replaced});
    EXPECT_EQ(entriesOfOurName(chromium), std::vector<std::string>{authorityPem()});
}

TEST_F(BrowserTrustTest, ExistingDatabasesOfChromiumAndFirefoxAreUpdatedAndNoneIsMadeUp) {
    const std::string xdgChromium = home_ + "/.local/share/pki/nssdb";
    const std::string firefox = home_ + "/.mozilla/firefox/abcd1234.default-release";
    // A folder with no cert9.db is not a profile database and must not get one.
    const std::string notAProfile = home_ + "/.mozilla/firefox/Crash Reports";
    makeDatabase(xdgChromium);
    makeDatabase(firefox);
    ASSERT_EQ(system(("mkdir -p '" + notAProfile + "'").c_str()), 0);
    // The profile starts with a server certificate under our name, not the authority, so its
    // verdict is Replaced while the empty XDG database gives Added.
    addUnderOurName(firefox, identity_ + "/" + kEcdsaCertFile);

    BrowserTrustReport report = trust();
    EXPECT_EQ(trustsOf(report),
              (std::vector<DatabaseTrust>{DatabaseTrust::Added, DatabaseTrust::Replaced}));
    for (const std::string& folder : {xdgChromium, firefox})
        EXPECT_EQ(entriesOfOurName(folder), std::vector<std::string>{authorityPem()}) << folder;
    // Since a database exists at the XDG path, the default ~/.pki database is not created.
    EXPECT_FALSE(pathExists(home_ + "/.pki"));
    EXPECT_FALSE(pathExists(notAProfile + "/cert9.db"));
}

TEST_F(BrowserTrustTest, ChangedTrustInTheAuthorityIsSetBack) {
    const std::string chromium = home_ + "/.pki/nssdb";
    ASSERT_EQ(trustsOf(trust()), std::vector<DatabaseTrust>{DatabaseTrust::Added});
    int code = 0;
    // "-t ,," clears every trust flag but keeps the certificate.
    std::string out =
        certutil({"-M", "-d", "sql:" + chromium, "-n", kBrowserTrustNickname, "-t", ",,"}, &code);
    ASSERT_EQ(code, 0) << out;

    EXPECT_EQ(trustsOf(trust()), std::vector<DatabaseTrust>{DatabaseTrust::TrustRestored});
    EXPECT_EQ(entriesOfOurName(chromium), std::vector<std::string>{authorityPem()});
    // The plain listing shows our nickname followed by "C,,", the same trust that addUnderOurName
    // sets.
    EXPECT_TRUE(std::regex_search(certutil({"-L", "-d", "sql:" + chromium}),
                                  std::regex(std::string(kBrowserTrustNickname) + " +C,, *\n")));
    EXPECT_EQ(trustsOf(trust()), std::vector<DatabaseTrust>{DatabaseTrust::AlreadyTrusted});
}

TEST_F(BrowserTrustTest, WithoutCertutilNothingIsTouched) {
    // A path to a program that does not exist.
    options_.certutil = home_ + "/no-such-certutil";
    BrowserTrustReport report = trust();
    EXPECT_TRUE(report.certutilMissing);
    EXPECT_TRUE(report.databases.empty());
    EXPECT_FALSE(pathExists(home_ + "/.pki"));
}
