#include "root_certificates.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "exit_status.h"
#include "kelvane/log.h"
#include "kelvane_https/browser_trust.h"
#include "kelvane_https/https_identity.h"
#include "platform/folders.h"
#include "platform/openssl_scope.h"
#include "system_trust.h"

namespace kelvane_worker {

namespace {

using qo::platform::OsslPtr;

struct Authority {
    std::string path;
    std::string pem; // the certificate alone, as PEM
    const char* kind = "ECC";
};

// The reason of OpenSSL's last error, or `fallback` when it has none.
int opensslReason(int fallback) {
    const unsigned long error = ERR_peek_last_error();
    return error != 0 ? ERR_GET_REASON(error) : fallback;
}

// Makes the identity when it is missing or due, as the gateway does at its
// start, and reads its authority.
bool loadAuthority(Authority& authority) {
    const std::string dataFolder = qo::platform::dataFolder();
    if (dataFolder.empty()) {
        logErrorInt("Parse root CA failed: ", errno);
        return false;
    }
    const std::string folder = kelvane::identityFolder(dataFolder);
    if (!kelvane::ensureHttpsIdentity(folder)) {
        logErrorInt("Parse root CA failed: ", opensslReason(EIO));
        return false;
    }
    authority.path = folder + "/" + kelvane::kAuthorityCertFile;
    FILE* file = fopen(authority.path.c_str(), "re");
    if (file == nullptr) {
        logErrorInt("Parse root CA failed: ", errno);
        return false;
    }
    const OsslPtr<X509> certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
    fclose(file);
    const OsslPtr<BIO> text(BIO_new(BIO_s_mem()));
    char* data = nullptr;
    long length = 0;
    if (!certificate || !text || PEM_write_bio_X509(text.get(), certificate.get()) != 1 ||
        (length = BIO_get_mem_data(text.get(), &data)) <= 0) {
        logErrorInt("Parse root CA failed: ", opensslReason(EINVAL));
        return false;
    }
    authority.pem.assign(data, static_cast<std::size_t>(length));
    const EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    authority.kind = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? "RSA" : "ECC";
    return true;
}

// The user's browser databases, in the Part's terms: a database that cannot
// be made "did not open", a refused change is a failed import.
bool trustInBrowsers(const Authority& authority) {
    kelvane::BrowserTrustOptions options;
    options.tellOnStandardError = false;
    const kelvane::BrowserTrustReport report =
        kelvane::trustAuthorityInBrowsers(authority.path, options);
    if (report.certutilMissing) {
        logErrorInt("The CA system store did not open: ", ENOENT);
        return false;
    }
    if (report.authorityUnreadable) {
        logErrorInt("Parse root CA failed: ", EINVAL);
        return false;
    }
    bool allTrusted = true;
    for (const kelvane::DatabaseOutcome& outcome : report.databases) {
        if (outcome.trust != kelvane::DatabaseTrust::Failed)
            continue;
        allTrusted = false;
        if (!outcome.opened)
            logErrorInt("The CA system store did not open: ", outcome.errorCode);
        else
            logErrorInt("Import root CA failed: ", outcome.errorCode);
    }
    return allTrusted;
}

} // namespace

int importRootCertificates() {
    Authority authority;
    bool trusted = loadAuthority(authority);
    if (trusted) {
        // A store that failed does not keep the next one from being tried.
        const bool browsers = trustInBrowsers(authority);
        // Only root may change the system's store.
        const bool system = geteuid() != 0 || trustInSystem(authority.pem);
        trusted = browsers && system;
    }
    if (!trusted) {
        logError("Import root CA failed ", authority.kind);
        return kExitFailed;
    }
    return kExitDone;
}

} // namespace kelvane_worker
