// MZTKelvaneImportPfx: puts the certificates of a PKCS#12 file into the
// current user's stores, each private key into a software container of its
// own, so that pages can select and sign with them. The password is read
// from standard input (one line), never from the command line, where other
// users could see it.
//
//   MZTKelvaneImportPfx <file.p12>  < password
//
// Importing the same file again replaces what the earlier import left: each
// certificate keeps one key container, named after its thumbprint.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "kelvane/secret.h"
#include "kelvane/tools.h"
#include "platform/cert_store.h"
#include "platform/key_provider.h"
#include "platform/openssl_scope.h"

using namespace qo::platform;

namespace {

kelvane::SecretBuffer readPassword() {
    bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "Password: ");
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    kelvane::SecretBuffer password;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
        char byte = static_cast<char>(c);
        password.append(&byte, 1);
    }
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    return password;
}

constexpr const char* kProgram = "MZTKelvaneImportPfx";
constexpr const char* kContainerPrefix = "kelvane-import-";

void printUsage(FILE* to) {
    std::fprintf(to,
                 "usage: %s [--help] <file.p12>\n"
                 "Imports the certificates and private keys of a PKCS#12 (.p12, .pfx) file\n"
                 "into your certificate stores. The password is read from standard input\n"
                 "(one line; asked for without echo on a terminal).\n"
                 "Importing the same file again replaces the earlier import.\n"
                 "\n"
                 "  -h, --help  show this text\n",
                 kProgram);
}

// The common name as UTF-8, whatever ASN.1 string type the certificate
// holds it in (a BMPString is UTF-16 on the wire).
std::string commonName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        return "";
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    const qo::platform::OpensslMemory<unsigned char> owner(utf8);
    if (length < 0)
        return "";
    return std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
}

// One container per certificate, named after its SHA-1 thumbprint, so that a
// second import of the same file lands where the first one did.
std::string containerName(const Certificate& cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(cert.der().data(), cert.der().size(), digest, &length, EVP_sha1(), nullptr);
    std::string name = kContainerPrefix;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        name += hex[digest[i] >> 4];
        name += hex[digest[i] & 0x0F];
    }
    return name;
}

// Containers that earlier imports made for the same certificate under other
// names (older versions named them at random) are removed, so that one key
// file stays per certificate.
void removeOtherImportsOf(const Certificate& cert, const KeyProvInfo& keeping) {
    std::vector<ContainerKey> containers;
    if (listContainers(keeping.provider, false, containers) != CertStatus::Ok)
        return;
    for (const ContainerKey& key : containers) {
        if (key.container != keeping.container && key.container.rfind(kContainerPrefix, 0) == 0 &&
            key.certificate == cert.der())
            // One that cannot be removed only stays as clutter; the import
            // itself is whole.
            (void)deleteContainer(keeping.provider, key.container, false);
    }
}

// Why bytes that are no PKCS#12 file cannot be imported; empty when they
// are one (so a failure to open them is the password's).
std::string notPkcs12Reason(const std::vector<std::uint8_t>& bytes) {
    const unsigned char* cursor = bytes.data();
    const qo::platform::OsslPtr<PKCS12> parsed(
        d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (parsed != nullptr)
        return "";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find("-----BEGIN ") != std::string_view::npos)
        return "is a PEM file, not a PKCS#12 file (make one with: openssl pkcs12 -export -in "
               "cert.pem -inkey key.pem -out file.p12)";
    if (bytes.empty())
        return "is empty, not a PKCS#12 file";
    return "is not a PKCS#12 file";
}

int fail(const char* what, CertStatus status) {
    std::fprintf(stderr, "%s: %s (status %d)\n", kProgram, what, static_cast<int>(status));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const char* path = nullptr;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            printUsage(stdout);
            return 0;
        }
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "%s: unknown option %s\n", kProgram, argv[i]);
            printUsage(stderr);
            return 2;
        }
        if (path != nullptr) {
            std::fprintf(stderr, "%s: one file at a time\n", kProgram);
            printUsage(stderr);
            return 2;
        }
        path = argv[i];
    }
    if (path == nullptr) {
        printUsage(stderr);
        return 2;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "%s: cannot read %s\n", kProgram, path);
        return 1;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    // Before asking for a password that could not help.
    const std::string reason = notPkcs12Reason(bytes);
    if (!reason.empty()) {
        std::fprintf(stderr, "%s: %s %s\n", kProgram, path, reason.c_str());
        return 1;
    }
    kelvane::SecretBuffer password = readPassword();

    std::unique_ptr<CertStore> pfx;
    CertStatus status = openPkcs12Store(bytes.data(), bytes.size(), password.c_str(), pfx);
    password.wipe();
    if (status != CertStatus::Ok)
        return fail(status == CertStatus::WrongPassword
                        ? "the password is wrong"
                        : "the file does not open with this password",
                    status);

    std::vector<Certificate> certificates;
    pfx->certificates(certificates);
    std::unique_ptr<CertStore> my, ca;
    if ((status = openSystemStore(StoreLocation::CurrentUser, "My", true, my)) != CertStatus::Ok ||
        (status = openSystemStore(StoreLocation::CurrentUser, "CA", true, ca)) != CertStatus::Ok)
        return fail("cannot open the user's stores", status);

    int imported = 0;
    for (Certificate& cert : certificates) {
        const auto& key = cert.attachedKey();
        if (!key) {
            // Chain certificates go to the intermediate store; trusting a root
            // stays the user's own decision.
            ca->add(cert, AddMode::UseExisting);
            continue;
        }
        const qo::platform::OsslPtr<EVP_PKEY> raw(key->exportKey());
        if (!raw)
            return fail("the private key cannot be exported from the file", CertStatus::Failed);
        bool rsa = key->algorithm() == KeyAlgorithm::Rsa;
        KeyProvInfo info;
        info.container = containerName(cert);
        info.provider = rsa ? kEnhancedRsaAesProvider : kSoftwareKeyStorageProvider;
        info.providerType = rsa ? kProvRsaAes : 0;
        info.keySpec = rsa ? kKeySpecExchange : 0xFFFFFFFFu;
        // A container left by an earlier import of this certificate is
        // replaced, not added to. One that cannot be removed makes the key's
        // import below fail, and that is reported.
        if (containerExists(info.provider, info.container, false) == CertStatus::Ok)
            (void)deleteContainer(info.provider, info.container, false);
        status = importKey(info.provider, info.container, false, raw.get(), info.keySpec, false,
                           nullptr);
        if (status != CertStatus::Ok)
            return fail("cannot store the private key", status);
        status = setContainerCertificate(info.provider, info.container, false, cert.der());
        if (status != CertStatus::Ok)
            return fail("cannot store the certificate beside its key", status);
        removeOtherImportsOf(cert, info);

        Certificate entry;
        status = Certificate::fromDer(cert.der().data(), cert.der().size(), entry);
        if (status != CertStatus::Ok)
            return fail("cannot read the certificate back", status);
        entry.properties().friendlyName = commonName(cert.x509());
        entry.properties().keyProv = info;
        if ((status = my->add(entry, AddMode::ReplaceExisting)) != CertStatus::Ok)
            return fail("cannot add the certificate to the user's My store", status);
        std::printf("imported: %s\n", entry.properties().friendlyName.c_str());
        ++imported;
    }
    if (imported == 0) {
        std::fprintf(stderr, "MZTKelvaneImportPfx: the file holds no certificate with its key\n");
        return 1;
    }
    return 0;
}
