// Makes the user's browsers trust this installation's certificate authority,
// so that pages reach the gateway without a certificate error and without a
// manual step. Chromium and Chrome read the NSS database ~/.pki/nssdb (a
// newer profile may use $XDG_DATA_HOME/pki/nssdb instead), Firefox one NSS
// database per profile (~/.mozilla/firefox/<profile>/cert9.db).
//
// Firefox profiles are those listed in ~/.mozilla/firefox/profiles.ini
// (relative or absolute paths) and any other folder there with a database.
//
// Every database found gets exactly one entry named kBrowserTrustNickname,
// equal to the authority, trusted "C,," (an authority for TLS servers):
// entries of earlier authorities under that name are deleted first, the
// trust of this authority's entry is set back when it was changed, and a
// database that already holds exactly this authority with that trust is left
// alone. When neither Chromium database exists, ~/.pki/nssdb is made (empty
// password), as Chromium would make it.
//
// The work is done by certutil (libnss3-tools), started by absolute path
// without a shell. What is done is said on standard error and in the log.
#pragma once

#include <string>
#include <vector>

namespace kelvane {

inline constexpr char kBrowserTrustNickname[] = "MZTKelvane authority";
inline constexpr char kCertutilProgram[] = "/usr/bin/certutil";

struct BrowserTrustOptions {
    // The user's home folder; empty: $HOME.
    std::string homeFolder;
    // $XDG_DATA_HOME; empty: the variable when it holds an absolute path,
    // else <home>/.local/share.
    std::string dataHome;
    std::string certutil = kCertutilProgram;
    // Changes and failures are said on standard error as well as logged (the
    // gateway's terminal); false: logged only (the worker, which has none).
    bool tellOnStandardError = true;
};

enum class DatabaseTrust {
    AlreadyTrusted, // held exactly this authority with our trust: unchanged
    Added,          // held no authority of ours
    Replaced,       // held another (or more than one) under our name
    TrustRestored,  // held this authority with other trust: set back to "C,,"
    Failed,         // certutil failed; the reason is in `detail`
};

struct DatabaseOutcome {
    std::string database; // "sql:<folder>"
    DatabaseTrust trust = DatabaseTrust::Failed;
    // False when the database could not be made; a failure after that is a
    // failed change of its entries.
    bool opened = false;
    std::string detail;
    // With Failed: certutil's exit status, or the errno value of a folder
    // that could not be made.
    int errorCode = 0;
};

struct BrowserTrustReport {
    bool certutilMissing = false;
    bool authorityUnreadable = false;
    std::vector<DatabaseOutcome> databases;
};

// Adds the authority in `authorityPemPath` to every browser database of the
// user (see above). Never fails the caller: what went wrong is reported.
BrowserTrustReport trustAuthorityInBrowsers(const std::string& authorityPemPath,
                                            const BrowserTrustOptions& options = {});

} // namespace kelvane
