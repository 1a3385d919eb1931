// "-importRootCACert" judged by the real certutil: the installation's
// authority ends up in the user's Chromium database and in every Firefox
// profile's, trusted for TLS servers, once, however often the switch runs;
// as root also in the system's trust store (a private one here).
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"
#include "private_process_table.h"
#include "worker_case.h"

namespace worker_test {

namespace {

// `SetUp` skips every case when this is not executable.
constexpr char kCertutil[] = "/usr/bin/certutil";
// `trustOfOurEntries` finds entries by this prefix, and `pemOfOurEntry` selects by it with -n.
constexpr char kNickname[] = "MZTKelvane authority";
// The two system paths are read only when running as root.
constexpr char kSystemSource[] = "/usr/local/share/ca-certificates/MZTKelvane-authority.crt";
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Each certutil call waits at most 30 s; its output goes into assertion messages.
qo::platform::CapturedRun certutil(const std::vector<std::string>& args) {
    return qo::platform::runHiddenCapturingOutput(kCertutil, args, 30s);
}

void makeDatabase(const std::string& folder) {
    std::filesystem::create_directories(folder);
    const qo::platform::CapturedRun made =
        certutil({"-N", "-d", "sql:" + folder, "--empty-password"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
}

// The trust attributes of each entry of our name, as certutil lists them.
std::vector<std::string> trustOfOurEntries(const std::string& folder) {
    const qo::platform::CapturedRun listed = certutil({"-L", "-d", "sql:" + folder});
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    std::vector<std::string> trusts;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        // A prefix test. The nickname holds a space, so the line is cut after its length (`sizeof`
        // minus the terminating null) and the first word that follows is the trust, e.g.
        // "MZTKelvane authority   C,," gives "C,,". A duplicate entry adds a second element, which
        // the test's one-element comparisons catch.
        if (line.rfind(kNickname, 0) != 0)
            continue;
        std::istringstream words(line.substr(sizeof kNickname - 1));
        std::string trust;
        words >> trust;
        trusts.push_back(trust);
    }
    return trusts;
}

std::string pemOfOurEntry(const std::string& folder) {
    const qo::platform::CapturedRun listed =
        certutil({"-L", "-d", "sql:" + folder, "-n", kNickname, "-a"});
    std::string pem;
    for (char c : listed.output)
        if (c != '\r')
            pem += c;
    return pem;
}

// Keeps only the base64 lines, each ending in '\n', so that the certificate is found in the bundle
// whatever marker lines surround it.
std::string base64Body(const std::string& pem) {
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-----", 0) != 0)
            body += line + "\n";
    return body;
}

// Modification time in nanoseconds, -1 when `stat` fails; 12 s and 5 ns give 12000000005.
long long modificationTime(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 ? status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec
                                    : -1;
}

class RootCertificates : public WorkerCase {
protected:
    void SetUp() override {
        // Both checks come before `WorkerCase::SetUp`, so a skipped case makes no tree and starts
        // nothing.
        if (access(kCertutil, X_OK) != 0)
            GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
        if (geteuid() == 0 && !privateSystemTrust())
            GTEST_SKIP() << "as root the switch would change this machine's trust store";
        WorkerCase::SetUp();
    }

    std::string authorityPem() const {
        return kelvane_test::readFile(dataFolder_ + "/https/authority.pem");
    }
};

} // namespace

TEST_F(RootCertificates, TheAuthorityIsTrustedOnceInEveryStore) {
    // One Firefox profile where Firefox keeps them, one elsewhere that only
    // profiles.ini names.
    const std::string firefox = home_ + "/.mozilla/firefox";
    const std::string usual = firefox + "/ab12cd34.default-release";
    // This profile is outside the Firefox folder and its path holds a space. Only profiles.ini's
    // absolute Path (IsRelative=0) leads to it.
    const std::string elsewhere = root_ + "/profiles/work profile";
    makeDatabase(usual);
    makeDatabase(elsewhere);
    kelvane_test::writeFile(firefox + "/profiles.ini",
                            "[Install4F96D1932A9F858E]\nDefault=ab12cd34.default-release\n\n"
                            "[Profile1]\nName=work\nIsRelative=0\nPath=" +
                                elsewhere +
                                "\n\n[Profile0]\nName=default-release\nIsRelative=1\n"
                                "Path=ab12cd34.default-release\nDefault=1\n");
    // The test does not make Chromium's database; the worker must make it.
    const std::string chromium = home_ + "/.pki/nssdb";
    const std::vector<std::string> databases = {chromium, usual, elsewhere};

    ASSERT_EQ(runWorker({"-importRootCACert"}).exitCode, 0) << logText();
    const std::string authority = authorityPem();
    ASSERT_FALSE(authority.empty());
    for (const std::string& folder : databases) {
        SCOPED_TRACE(folder);
        // Exactly one entry with trust "C,,", in each of the three databases.
        EXPECT_EQ(trustOfOurEntries(folder), std::vector<std::string>{"C,,"});
        EXPECT_EQ(pemOfOurEntry(folder), authority);
    }
    if (geteuid() == 0) {
        EXPECT_EQ(kelvane_test::readFile(kSystemSource), authority);
        EXPECT_NE(kelvane_test::readFile(kSystemBundle).find(base64Body(authority)),
                  std::string::npos);
    }

    // A second run finds everything in place and changes nothing.
    std::vector<std::string> before;
    // The byte content of each database before the second run; unchanged bytes show that nothing
    // was written.
    for (const std::string& folder : databases)
        before.push_back(kelvane_test::readFile(folder + "/cert9.db"));
    const long long bundleTime = modificationTime(kSystemBundle);
    ASSERT_EQ(runWorker({"-importRootCACert"}).exitCode, 0) << logText();
    EXPECT_EQ(authorityPem(), authority);
    for (std::size_t i = 0; i < databases.size(); ++i) {
        SCOPED_TRACE(databases[i]);
        EXPECT_EQ(kelvane_test::readFile(databases[i] + "/cert9.db"), before[i]);
        EXPECT_EQ(trustOfOurEntries(databases[i]), std::vector<std::string>{"C,,"});
    }
    if (geteuid() == 0) {
        // An unchanged time shows that the second run did not rebuild the bundle.
        EXPECT_EQ(modificationTime(kSystemBundle), bundleTime);
    }
}

TEST_F(RootCertificates, AStoreThatCannotBeMadeFailsTheSwitch) {
    // ~/.pki is a file: Chromium's database cannot be made below it.
    kelvane_test::writeFile(home_ + "/.pki", "not a folder");
    // The switch fails with exit code 1 and logs both the store that did not open and the overall
    // failure.
    EXPECT_EQ(runWorker({"-importRootCACert"}).exitCode, 1);
    EXPECT_TRUE(logHas("The CA system store did not open: ")) << logText();
    EXPECT_TRUE(logHas("Import root CA failed ECC")) << logText();
}

} // namespace worker_test
