#include "kelvane_https/https_identity.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "kelvane/log.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/named_mutex.h"
#include "platform/openssl_scope.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"
#include "platform/unique_fd.h"

namespace kelvane {

namespace {

constexpr long kDay = 24L * 60 * 60;
constexpr long kAuthorityLifetimeDays = 3650;
constexpr long kServerLifetimeDays = 397;
constexpr long kRenewalWindowDays = 30;
// The gateway and the worker's root-certificate switch may both find the
// identity missing at once; one makes it while the other waits, then finds it
// made. An RSA 4096 key can take several seconds on a slow machine.
constexpr char kIdentityLockName[] = "MZTKelvaneHttpsIdentity";
constexpr int kIdentityLockWaitMs = 120000;

using qo::platform::OsslPtr;
using X509Ptr = OsslPtr<X509>;
using PkeyPtr = OsslPtr<EVP_PKEY>;
using BioPtr = OsslPtr<BIO>;
using ExtensionPtr = OsslPtr<X509_EXTENSION>;

// The platform's owners do not cover configuration objects; only the
// authority's limits read one.
struct ConfFree {
    void operator()(CONF* conf) const { NCONF_free(conf); }
};
using ConfPtr = std::unique_ptr<CONF, ConfFree>;

// Subject of the server certificates: O=MZTKelvane, CN=localhost. The
// authority's directoryName constraint names exactly this subject.
constexpr char kOrganization[] = "MZTKelvane";
constexpr char kServerCommonName[] = "localhost";

// What the authority may vouch for, in OpenSSL's configuration form. A name
// form that has a permitted subtree may only carry names inside it, so:
// - DNS and IP: the loopback names, nothing else;
// - directory names: the server certificates' own subject (OpenSSL checks the
//   subject of every certificate against it, so excluding all of them would
//   break our own servers);
// - e-mail (also the UTF-8 mailbox other-name), URI, user principal name and
//   SRV name: a subtree in the reserved ".invalid" domain, in which no real
//   name lies, so the authority vouches for none of them.
std::string nameConstraintsConfig() {
    return std::string("[limits]\n"
                       "permitted;DNS.0 = localhost\n"
                       "permitted;IP.0 = 127.0.0.1/255.255.255.255\n"
                       "permitted;IP.1 = ::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n"
                       "permitted;dirName.0 = server_subject\n"
                       "permitted;email.0 = .invalid\n"
                       "permitted;URI.0 = .invalid\n"
                       "permitted;otherName.0 = msUPN;UTF8:invalid\n"
                       "permitted;otherName.1 = 1.3.6.1.5.5.7.8.7;IA5STRING:_invalid.invalid\n"
                       "[server_subject]\n"
                       "O = ") +
           kOrganization + "\nCN = " + kServerCommonName + "\n";
}

// The limits every authority carries, so a stolen authority key is worth
// nothing beyond TLS servers on this machine's loopback names. An authority
// on disk whose limits differ from these (made by an earlier build) is
// replaced at start.
struct AuthorityLimit {
    int nid;
    const char* value;
};
constexpr AuthorityLimit kAuthorityLimits[] = {
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    // Non-critical, the usual form for an authority; OpenSSL, GnuTLS, NSS
    // and Chromium then accept its chains for TLS servers only.
    {NID_ext_key_usage, "serverAuth"},
    {NID_name_constraints, "critical,@limits"},
};

std::string joinPath(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

bool readWholeFile(const std::string& path, std::string& out) {
    const qo::platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return false;
    // Reserve the whole size first: a growing string would leave copies of a
    // key in freed memory.
    struct stat info {};
    if (fstat(fd.get(), &info) == 0 && info.st_size > 0)
        out.reserve(out.size() + static_cast<size_t>(info.st_size) + 1);
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd.get(), chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(n));
    qo::platform::wipeSecret(chunk, sizeof chunk);
    return n == 0;
}

// Keys and certificates are replaced whole, so a crash never leaves half a
// key or certificate behind; both are private to the user.
bool writeFileAtomically(const std::string& path, const std::string& content) {
    const int error = qo::platform::replaceFileContents(path, content, 0600);
    if (error != 0)
        logWarning("HTTPS identity: cannot write ", path.c_str());
    return error == 0;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string certificateToPem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return {};
    return bioText(bio.get());
}

bool writeKeyFile(const std::string& path, EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    SecretBuffer pem(bioText(bio.get()));
    return !pem.empty() && writeFileAtomically(path, pem.str());
}

X509Ptr readCertificate(const std::string& path) {
    std::string pem;
    if (!readWholeFile(path, pem))
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr readKey(const std::string& path) {
    SecretBuffer pem;
    std::string raw;
    if (!readWholeFile(path, raw))
        return nullptr;
    pem = SecretBuffer(std::move(raw));
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// True when the certificate is still valid `days` from now.
bool validForAnother(X509* certificate, long days) {
    time_t later = time(nullptr) + days * kDay;
    return X509_cmp_time(X509_get0_notBefore(certificate), nullptr) < 0 &&
           X509_cmp_time(X509_get0_notAfter(certificate), &later) > 0;
}

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool setRandomSerial(X509* certificate) {
    unsigned char bytes[16];
    if (!qo::platform::randomBytes(bytes, sizeof bytes))
        return false;
    bytes[0] &= 0x7F; // a positive serial number
    bytes[0] |= 0x01; // of full length
    const OsslPtr<BIGNUM> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate));
}

X509Ptr newCertificate(EVP_PKEY* subjectKey, const char* commonName, long lifetimeDays) {
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), 2) != 1 ||
        !setRandomSerial(certificate.get()))
        return nullptr;
    // Valid from a day back, so that a clock a little behind still accepts it.
    if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kDay) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), lifetimeDays * kDay))
        return nullptr;
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(kOrganization), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) != 1 ||
        X509_set_pubkey(certificate.get(), subjectKey) != 1)
        return nullptr;
    return certificate;
}

ExtensionPtr makeAuthorityLimit(const AuthorityLimit& limit) {
    const std::string config = nameConstraintsConfig();
    ConfPtr conf(NCONF_new(nullptr));
    BioPtr text(BIO_new_mem_buf(config.data(), static_cast<int>(config.size())));
    long errorLine = 0;
    if (!conf || !text || NCONF_load_bio(conf.get(), text.get(), &errorLine) != 1)
        return nullptr;
    X509V3_CTX context;
    X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, 0);
    X509V3_set_nconf(&context, conf.get());
    return ExtensionPtr(X509V3_EXT_nconf_nid(conf.get(), &context, limit.nid, limit.value));
}

// True when the authority carries exactly the limits this build gives one.
bool carriesCurrentLimits(X509* authority) {
    for (const AuthorityLimit& limit : kAuthorityLimits) {
        ExtensionPtr wanted = makeAuthorityLimit(limit);
        int index = X509_get_ext_by_NID(authority, limit.nid, -1);
        X509_EXTENSION* present = index >= 0 ? X509_get_ext(authority, index) : nullptr;
        if (!wanted || !present ||
            X509_EXTENSION_get_critical(present) != X509_EXTENSION_get_critical(wanted.get()) ||
            ASN1_OCTET_STRING_cmp(X509_EXTENSION_get_data(present),
                                  X509_EXTENSION_get_data(wanted.get())) != 0)
            return false;
    }
    return true;
}

bool addAuthorityLimits(X509* authority) {
    for (const AuthorityLimit& limit : kAuthorityLimits) {
        ExtensionPtr extension = makeAuthorityLimit(limit);
        if (!extension || X509_add_ext(authority, extension.get(), -1) != 1)
            return false;
    }
    return true;
}

bool makeAuthority(const std::string& folder, PkeyPtr& key, X509Ptr& certificate) {
    key.reset(EVP_EC_gen("P-384"));
    if (!key)
        return false;
    certificate = newCertificate(key.get(), "MZTKelvane Local Authority", kAuthorityLifetimeDays);
    if (!certificate ||
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) != 1)
        return false;
    X509* self = certificate.get();
    if (!addAuthorityLimits(self) ||
        !addExtension(self, self, NID_subject_key_identifier, "hash") ||
        X509_sign(self, key.get(), EVP_sha384()) <= 0)
        return false;
    return writeKeyFile(joinPath(folder, kAuthorityKeyFile), key.get()) &&
           writeFileAtomically(joinPath(folder, kAuthorityCertFile), certificateToPem(self));
}

bool makeServer(const std::string& folder, ServerKeyKind kind, EVP_PKEY* authorityKey,
                X509* authority) {
    PkeyPtr key(kind == ServerKeyKind::Ecdsa ? EVP_EC_gen("P-384") : EVP_RSA_gen(4096));
    if (!key)
        return false;
    X509Ptr certificate = newCertificate(key.get(), kServerCommonName, kServerLifetimeDays);
    if (!certificate ||
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(authority)) != 1)
        return false;
    X509* c = certificate.get();
    if (!addExtension(c, authority, NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(c, authority, NID_key_usage,
                      kind == ServerKeyKind::Ecdsa ? "critical,digitalSignature"
                                                   : "critical,digitalSignature,keyEncipherment") ||
        !addExtension(c, authority, NID_ext_key_usage, "serverAuth,clientAuth") ||
        !addExtension(c, authority, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
        !addExtension(c, authority, NID_subject_key_identifier, "hash") ||
        !addExtension(c, authority, NID_authority_key_identifier, "keyid:always") ||
        X509_sign(c, authorityKey, EVP_sha256()) <= 0)
        return false;
    bool ecdsa = kind == ServerKeyKind::Ecdsa;
    return writeKeyFile(joinPath(folder, ecdsa ? kEcdsaKeyFile : kRsaKeyFile), key.get()) &&
           writeFileAtomically(joinPath(folder, ecdsa ? kEcdsaCertFile : kRsaCertFile),
                               certificateToPem(c));
}

// A server certificate is kept when it is issued by the current authority,
// matches its key and stays valid for the renewal window.
bool serverIsCurrent(const std::string& folder, ServerKeyKind kind, EVP_PKEY* authorityKey) {
    bool ecdsa = kind == ServerKeyKind::Ecdsa;
    X509Ptr certificate = readCertificate(joinPath(folder, ecdsa ? kEcdsaCertFile : kRsaCertFile));
    PkeyPtr key = readKey(joinPath(folder, ecdsa ? kEcdsaKeyFile : kRsaKeyFile));
    return certificate && key && X509_verify(certificate.get(), authorityKey) == 1 &&
           X509_check_private_key(certificate.get(), key.get()) == 1 &&
           validForAnother(certificate.get(), kRenewalWindowDays);
}

} // namespace

std::string identityFolder(const std::string& dataFolder) {
    return dataFolder + "/https";
}

bool ensureHttpsIdentity(const std::string& folder, bool* authorityCreated) {
    if (authorityCreated != nullptr)
        *authorityCreated = false;
    if (!qo::platform::makePrivateFolder(folder)) {
        logError("HTTPS identity folder: ", "Fail");
        return false;
    }
    qo::platform::NamedMutex identityLock(kIdentityLockName);
    if (!identityLock.lock(kIdentityLockWaitMs)) {
        logError("HTTPS identity: ", "another program keeps making it");
        return false;
    }
    PkeyPtr authorityKey = readKey(joinPath(folder, kAuthorityKeyFile));
    X509Ptr authority = readCertificate(joinPath(folder, kAuthorityCertFile));
    bool authorityUsable = authorityKey && authority &&
                           X509_check_private_key(authority.get(), authorityKey.get()) == 1 &&
                           validForAnother(authority.get(), kServerLifetimeDays);
    if (authorityUsable && !carriesCurrentLimits(authority.get())) {
        // Browsers that trusted the old authority must be told to trust the
        // new one; the log says why the certificates changed.
        logWarning("HTTPS identity: ", "certificate authority lacks the current limits, replace");
        authorityUsable = false;
    }
    if (!authorityUsable) {
        logNormal("HTTPS identity: ", "create certificate authority");
        if (!makeAuthority(folder, authorityKey, authority)) {
            logError("HTTPS identity: ", "create certificate authority fail");
            return false;
        }
        if (authorityCreated != nullptr)
            *authorityCreated = true;
    }
    for (ServerKeyKind kind : {ServerKeyKind::Ecdsa, ServerKeyKind::Rsa}) {
        if (serverIsCurrent(folder, kind, authorityKey.get()))
            continue;
        const char* label = kind == ServerKeyKind::Ecdsa ? "ECDSA" : "RSA";
        logNormal("HTTPS identity: create server certificate ", label);
        if (!makeServer(folder, kind, authorityKey.get(), authority.get())) {
            logError("HTTPS identity: create server certificate fail ", label);
            return false;
        }
    }
    return true;
}

bool loadServerIdentity(const std::string& folder, ServerKeyKind kind, ServerIdentity& out) {
    bool ecdsa = kind == ServerKeyKind::Ecdsa;
    std::string key;
    bool ok = readWholeFile(joinPath(folder, ecdsa ? kEcdsaCertFile : kRsaCertFile),
                            out.certificatePem) &&
              readWholeFile(joinPath(folder, ecdsa ? kEcdsaKeyFile : kRsaKeyFile), key);
    out.keyPem = SecretBuffer(std::move(key));
    return ok && !out.certificatePem.empty() && !out.keyPem.empty();
}

} // namespace kelvane
