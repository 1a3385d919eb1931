// MZTKelvaneImportPfx: puts the certificates of a PKCS#12 file into the
// current user's stores, each private key into a software container of its
// own, so that pages can select and sign with them. The password is read
// from standard input (one line), never from the command line, where other
// users could see it.
//
//   MZTKelvaneImportPfx <file.p12>  < password
//
// It is a front on the crypto component's own PKCS#12 import, the one pages
// use: importing the same file again replaces what the earlier import left,
// one key container per certificate.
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
#include "kelvane/status_codes.h"
#include "kelvane/tools.h"
#include "platform/openssl_scope.h"
#include "qocapi/pkcs12.h"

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

// The component's statuses a user can act on, in words.
const char* failureText(int status) {
    switch (status) {
    case kelvane::kStatusWrongPassword:
        return "the password is wrong";
    case kelvane::kStatusNoPrivateKey:
        return "the file holds no certificate with its key";
    case kelvane::kStatusAccessDenied:
        return "you may not write to the certificate stores or key folders";
    case kelvane::kStatusPkcs12Malformed:
        return "the file is damaged";
    default:
        return "the import failed";
    }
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
    std::vector<std::string> imported;
    // The user's Root, CA and My stores; a file's root is trusted only when
    // the user confirms it, which a terminal cannot: roots are left out.
    const int status = qoxCAPIImportPKCS12(0x7, bytes.data(), bytes.size(), password.c_str(),
                                           nullptr, QO_P12_NO_PROMPT, &imported);
    password.wipe();
    if (status != 0) {
        std::fprintf(stderr, "%s: %s (status %d)\n", kProgram, failureText(status), status);
        return 1;
    }
    for (const std::string& name : imported)
        std::printf("imported: %s\n", name.c_str());
    return 0;
}
