#include "kelvane_https/browser_trust.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <glob.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kelvane/log.h"
#include "platform/folders.h"
#include "platform/openssl_scope.h"
#include "platform/process.h"

namespace kelvane {

namespace {

// certutil answers in well under a second; one that hangs (a database
// locked by a crashed process) must not hold up the gateway's start.
constexpr auto kCertutilTimeLimit = std::chrono::seconds(20);
// Bounds the clean-up of a database that somehow holds many old entries.
constexpr int kMostOldEntries = 64;
// A certificate authority for TLS servers, nothing else (no e-mail or code
// signing), as certutil writes and lists it.
constexpr char kBrowserTrust[] = "C,,";

// Runs certutil with `args` (standard input on /dev/null, so that it can
// never wait for a password) and collects what it prints.
qo::platform::CapturedRun runCertutil(const std::string& certutil,
                                      const std::vector<std::string>& args) {
    qo::platform::CapturedRun run =
        qo::platform::runHiddenCapturingOutput(certutil, args, kCertutilTimeLimit);
    if (run.timedOut)
        run.output = "certutil did not end in time";
    return run;
}

std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// DER forms of every certificate in a PEM text.
std::vector<std::string> certificatesIn(const std::string& pem) {
    std::vector<std::string> ders;
    const qo::platform::OsslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return ders;
    while (const qo::platform::OsslPtr<X509> certificate{
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate.get(), &der);
        const qo::platform::OpensslMemory<unsigned char> derOwner(der);
        if (length > 0)
            ders.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    }
    return ders;
}

bool isFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string dataHomeOf(const BrowserTrustOptions& options, const std::string& home) {
    if (!options.dataHome.empty())
        return options.dataHome;
    const char* variable = getenv("XDG_DATA_HOME");
    if (variable != nullptr && variable[0] == '/')
        return variable;
    return home + "/.local/share";
}

struct Database {
    std::string folder;
    bool create = false; // to be made before use
};

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The profile folders profiles.ini lists: "Path=" of each [Profile<n>]
// section, relative to the Firefox folder unless "IsRelative=0".
std::vector<std::string> listedProfiles(const std::string& firefoxFolder) {
    std::vector<std::string> folders;
    std::ifstream ini(firefoxFolder + "/profiles.ini");
    bool inProfile = false;
    std::string path;
    bool relative = true;
    auto endSection = [&] {
        if (inProfile && !path.empty())
            folders.push_back(relative ? firefoxFolder + "/" + path : path);
        path.clear();
        relative = true;
    };
    for (std::string line; std::getline(ini, line);) {
        line = trimmed(line);
        if (!line.empty() && line.front() == '[') {
            endSection();
            inProfile = line.rfind("[Profile", 0) == 0;
        } else if (line.rfind("Path=", 0) == 0) {
            path = line.substr(5);
        } else if (line.rfind("IsRelative=", 0) == 0) {
            relative = line.substr(11) != "0";
        }
    }
    endSection();
    return folders;
}

// One name per folder, however it was reached.
std::string folderKey(const std::string& folder) {
    char* resolved = realpath(folder.c_str(), nullptr);
    if (resolved == nullptr)
        return folder;
    std::string key = resolved;
    free(resolved);
    return key;
}

std::vector<Database> findDatabases(const BrowserTrustOptions& options) {
    const std::string home =
        options.homeFolder.empty() ? qo::platform::homeFolder() : options.homeFolder;
    std::vector<Database> found;
    const std::string chromiumFolders[] = {home + "/.pki/nssdb",
                                           dataHomeOf(options, home) + "/pki/nssdb"};
    for (const std::string& folder : chromiumFolders) {
        if (isFile(folder + "/cert9.db"))
            found.push_back({folder, false});
    }
    if (found.empty())
        found.push_back({chromiumFolders[0], true});

    // Firefox makes a profile's database at its first run: a listed profile
    // without one is left to it.
    const std::string firefox = home + "/.mozilla/firefox";
    std::vector<std::string> profiles = listedProfiles(firefox);
    glob_t unlisted{};
    const std::string pattern = firefox + "/*/cert9.db";
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &unlisted) == 0) {
        for (size_t i = 0; i < unlisted.gl_pathc; ++i) {
            std::string file = unlisted.gl_pathv[i];
            profiles.push_back(file.substr(0, file.rfind('/')));
        }
    }
    globfree(&unlisted);
    std::set<std::string> seen;
    for (const std::string& profile : profiles) {
        if (isFile(profile + "/cert9.db") && seen.insert(folderKey(profile)).second)
            found.push_back({profile, false});
    }
    return found;
}

// Parents of ~/.pki/nssdb are private to the user, as Chromium makes them.
bool makeDatabase(const std::string& certutil, const std::string& folder,
                  DatabaseOutcome& outcome) {
    if (!qo::platform::makePrivateFolder(folder)) {
        outcome.errorCode = errno;
        outcome.detail = "cannot create the folder " + folder;
        return false;
    }
    qo::platform::CapturedRun made =
        runCertutil(certutil, {"-N", "-d", "sql:" + folder, "--empty-password"});
    if (made.exitCode != 0) {
        outcome.errorCode = made.exitCode;
        outcome.detail = "cannot create the database: " + firstLine(made.output);
        return false;
    }
    return true;
}

// The trust attributes certutil lists for our entry ("C,,"), empty when
// there is none. Its listing pads each nickname to a column and ends the
// line with the attributes.
std::string trustOfOurEntry(const std::string& certutil, const std::string& database) {
    const qo::platform::CapturedRun listed = runCertutil(certutil, {"-L", "-d", database});
    if (listed.exitCode != 0)
        return {};
    const std::string nickname = kBrowserTrustNickname;
    size_t start = 0;
    while (start < listed.output.size()) {
        size_t end = listed.output.find('\n', start);
        if (end == std::string::npos)
            end = listed.output.size();
        const std::string line = listed.output.substr(start, end - start);
        start = end + 1;
        if (line.rfind(nickname, 0) != 0 || line.size() == nickname.size() ||
            line[nickname.size()] != ' ')
            continue;
        // A longer nickname that starts with ours leaves more than one word.
        const std::string rest = trimmed(line.substr(nickname.size()));
        if (!rest.empty() && rest.find_first_of(" \t") == std::string::npos)
            return rest;
    }
    return {};
}

DatabaseOutcome trustIn(const std::string& certutil, const Database& database,
                        const std::string& authorityPath, const std::string& authorityDer) {
    DatabaseOutcome outcome;
    outcome.database = "sql:" + database.folder;
    if (database.create && !makeDatabase(certutil, database.folder, outcome))
        return outcome;
    outcome.opened = true;

    const std::vector<std::string> listOurs = {
        "-L", "-d", outcome.database, "-n", kBrowserTrustNickname, "-a"};
    // certutil -L fails when no certificate has the name.
    qo::platform::CapturedRun listed = runCertutil(certutil, listOurs);
    std::vector<std::string> present =
        listed.exitCode == 0 ? certificatesIn(listed.output) : std::vector<std::string>();
    if (present.size() == 1 && present.front() == authorityDer) {
        if (trustOfOurEntry(certutil, outcome.database) == kBrowserTrust) {
            outcome.trust = DatabaseTrust::AlreadyTrusted;
            return outcome;
        }
        qo::platform::CapturedRun modified =
            runCertutil(certutil, {"-M", "-d", outcome.database, "-n", kBrowserTrustNickname, "-t",
                                   kBrowserTrust});
        if (modified.exitCode != 0) {
            outcome.errorCode = modified.exitCode;
            outcome.detail = "cannot set the authority's trust: " + firstLine(modified.output);
            return outcome;
        }
        outcome.trust = DatabaseTrust::TrustRestored;
        return outcome;
    }

    // Each delete takes one entry of the name: earlier authorities of this
    // installation, or of an earlier one, all go.
    const std::vector<std::string> deleteOurs = {"-D", "-d", outcome.database, "-n",
                                                 kBrowserTrustNickname};
    int deleted = 0;
    while (listed.exitCode == 0 && deleted < kMostOldEntries) {
        qo::platform::CapturedRun removal = runCertutil(certutil, deleteOurs);
        if (removal.exitCode != 0) {
            outcome.errorCode = removal.exitCode;
            outcome.detail = "cannot delete the older authority: " + firstLine(removal.output);
            return outcome;
        }
        ++deleted;
        listed = runCertutil(certutil, listOurs);
    }
    qo::platform::CapturedRun added =
        runCertutil(certutil, {"-A", "-d", outcome.database, "-n", kBrowserTrustNickname, "-t",
                               kBrowserTrust, "-i", authorityPath});
    if (added.exitCode != 0) {
        outcome.errorCode = added.exitCode;
        outcome.detail = "cannot add the authority: " + firstLine(added.output);
        return outcome;
    }
    outcome.trust = deleted > 0 ? DatabaseTrust::Replaced : DatabaseTrust::Added;
    return outcome;
}

void say(bool aloud, bool warning, const std::string& text) {
    if (aloud)
        fprintf(stderr, "MZTKelvane: %s\n", text.c_str());
    if (warning)
        logWarning("Browser trust: ", text.c_str());
    else
        logNormal("Browser trust: ", text.c_str());
}

void report(const DatabaseOutcome& outcome, const std::string& authorityPath, bool aloud) {
    const std::string nowTrusted =
        "browsers using " + outcome.database + " now trust the authority " + authorityPath;
    switch (outcome.trust) {
    case DatabaseTrust::AlreadyTrusted:
        // Nothing changed: the log notes it, the terminal stays quiet.
        logNormal("Browser trust: already trusted in ", outcome.database.c_str());
        break;
    case DatabaseTrust::Added:
        say(aloud, false, nowTrusted + " (added as \"" + kBrowserTrustNickname + "\")");
        break;
    case DatabaseTrust::Replaced:
        say(aloud, false, nowTrusted + " (replaced an older \"" + kBrowserTrustNickname + "\")");
        break;
    case DatabaseTrust::TrustRestored:
        say(aloud, false, nowTrusted + " (its trust had been changed)");
        break;
    case DatabaseTrust::Failed:
        say(aloud, true,
            "could not make " + outcome.database + " trust the authority: " + outcome.detail);
        break;
    }
}

} // namespace

BrowserTrustReport trustAuthorityInBrowsers(const std::string& authorityPemPath,
                                            const BrowserTrustOptions& options) {
    BrowserTrustReport result;
    if (access(options.certutil.c_str(), X_OK) != 0) {
        result.certutilMissing = true;
        // Said once per process: the worker may call this again.
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            say(options.tellOnStandardError, true,
                options.certutil +
                    " is missing (package libnss3-tools): browsers are not told to trust " +
                    authorityPemPath + "; trust it by hand");
        return result;
    }
    std::string pem;
    if (FILE* file = fopen(authorityPemPath.c_str(), "re")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
            pem.append(chunk, n);
        fclose(file);
    }
    std::vector<std::string> authority = certificatesIn(pem);
    if (authority.size() != 1) {
        result.authorityUnreadable = true;
        say(options.tellOnStandardError, true,
            "cannot read the authority " + authorityPemPath + ": browsers not changed");
        return result;
    }
    for (const Database& database : findDatabases(options)) {
        result.databases.push_back(
            trustIn(options.certutil, database, authorityPemPath, authority.front()));
        report(result.databases.back(), authorityPemPath, options.tellOnStandardError);
    }
    return result;
}

} // namespace kelvane
