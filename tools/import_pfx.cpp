// MZTKelvaneImportPfx: puts the certificates of a PKCS#12 file into the
// current user's stores, each private key into a software container of its
// own, so that pages can select and sign with them. The password is read
// from standard input (one line), never from the command line, where other
// users could see it.
//
//   MZTKelvaneImportPfx <file.p12>  < password
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "kelvane/secret.h"
#include "kelvane/tools.h"
#include "platform/cert_store.h"
#include "platform/key_provider.h"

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

std::string commonName(X509* cert) {
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    return name;
}

std::string newContainerName() {
    char* id = makeRandomId();
    std::string name = std::string("kelvane-import-") + (id ? id : "key");
    std::free(id);
    return name;
}

int fail(const char* what, CertStatus status) {
    std::fprintf(stderr, "MZTKelvaneImportPfx: %s (status %d)\n", what, static_cast<int>(status));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file.p12>  (password on standard input)\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "MZTKelvaneImportPfx: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    kelvane::SecretBuffer password = readPassword();

    std::unique_ptr<CertStore> pfx;
    CertStatus status = openPkcs12Store(bytes.data(), bytes.size(), password.c_str(), pfx);
    password.wipe();
    if (status != CertStatus::Ok)
        return fail("the file does not open with this password", status);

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
        EVP_PKEY* raw = key->exportKey();
        if (!raw)
            return fail("the private key cannot be exported from the file", CertStatus::Failed);
        bool rsa = key->algorithm() == KeyAlgorithm::Rsa;
        KeyProvInfo info;
        info.container = newContainerName();
        info.provider = rsa ? kEnhancedRsaAesProvider : kSoftwareKeyStorageProvider;
        info.providerType = rsa ? kProvRsaAes : 0;
        info.keySpec = rsa ? kKeySpecExchange : 0xFFFFFFFFu;
        status = importKey(info.provider, info.container, false, raw, info.keySpec, false, nullptr);
        EVP_PKEY_free(raw);
        if (status != CertStatus::Ok)
            return fail("cannot store the private key", status);
        setContainerCertificate(info.provider, info.container, false, cert.der());

        Certificate entry;
        Certificate::fromDer(cert.der().data(), cert.der().size(), entry);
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
