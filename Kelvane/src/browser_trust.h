// Makes the user's browsers trust this installation's certificate authority,
// so that pages reach the gateway without a certificate error and without a
// manual step. Chromium and Chrome read the NSS database ~/.pki/nssdb (a
// newer profile may use $XDG_DATA_HOME/pki/nssdb instead), Firefox one NSS
// database per profile (~/.mozilla/firefox/<profile>/cert9.db).
//
// Every database found gets exactly one entry named kBrowserTrustNickname,
// equal to the authority: entries of earlier authorities under that name are
// deleted first, a database that already holds exactly this authority is
// left alone. When neither Chromium database exists, ~/.pki/nssdb is made
// (empty password), as Chromium would make it.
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
};

enum class DatabaseTrust {
    AlreadyTrusted, // held exactly this authority: unchanged
    Added,          // held no authority of ours
    Replaced,       // held another (or more than one) under our name
    Failed,         // certutil failed; the reason is in `detail`
};

struct DatabaseOutcome {
    std::string database; // "sql:<folder>"
    DatabaseTrust trust = DatabaseTrust::Failed;
    std::string detail;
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
