// MZTKelvaneImportPfx on real PKCS#12 files: repeated imports, a common name
// held as a BMPString, files that are not PKCS#12 and the command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cert_test_support.h"
#include "platform/cert_store.h"
#include "platform/key_provider.h"

using namespace qo::platform;

namespace {

// The password the fixture gives openssl; the tool is fed it on standard input followed by a
// newline.
constexpr const char* kPassword = "import-secret";

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the tool with `input` on standard input.
Outcome runTool(const std::vector<std::string>& args, const std::string& input) {
    // Each run gets a fresh folder for its input, output and error files.
    const std::string dir = certtest::makeTempDir("run");
    certtest::writeText(dir + "/in", input);
    std::vector<std::string> argv = {IMPORT_PFX_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child redirects its standard streams to these files and runs the built tool; if execv
    // returns, the child exits with 127.
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open((dir + "/in").c_str(), O_RDONLY);
        const int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // raw points into the strings of argv, which stay alive in the child until execv replaces
        // it.
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    Outcome outcome;
    int status = 0;
    // exitCode stays -1 if fork or waitpid fails or the tool ends by a signal, which no expected
    // code matches.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    // Output is read even after a failure, so the assertions can print it.
    outcome.out = certtest::readText(dir + "/out");
    outcome.err = certtest::readText(dir + "/err");
    return outcome;
}

// A self-signed RSA certificate whose common name is a BMPString, as some
// Windows tools write it, and its PKCS#12 file made by openssl.
struct BmpFixture {
    // Member initialisers run before the constructor body, so dir exists before files are written
    // into it.
    std::string dir = certtest::makeTempDir("bmp");
    std::string p12 = dir + "/bmp.p12";
    std::vector<std::uint8_t> der;

    BmpFixture() {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* cert = X509_new();
        // Version value 2 marks an X.509 v3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x7B01);
        // Valid from an hour ago for a year, so a slightly late clock still finds it valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Kelvane Import"), -1, -1,
                                   0);
        // "測試憑證": UTF-16BE, as a BMPString carries it.
        const unsigned char bmp[] = {0x6E, 0x2C, 0x8A, 0x66, 0x61, 0x91, 0x8B, 0x49};
        // Added by NID with V_ASN1_BMPSTRING so the common name keeps that string type, unlike the
        // organisation, which is given as UTF-8.
        X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING, bmp, sizeof bmp, -1, 0);
        // The issuer equals the subject, so the certificate is self-signed with its own key below.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());

        FILE* f = std::fopen((dir + "/cert.pem").c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen((dir + "/key.pem").c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        // The certificate's DER, later compared with what the key containers and the My store
        // hold.
        unsigned char* out = nullptr;
        const int length = i2d_X509(cert, &out);
        der.assign(out, out + length);
        OPENSSL_free(out);
        X509_free(cert);
        EVP_PKEY_free(key);
        // The p12 file comes from the openssl command, encrypted with kPassword.
        EXPECT_EQ(certtest::run({"openssl", "pkcs12", "-export", "-in", dir + "/cert.pem", "-inkey",
                                 dir + "/key.pem", "-out", p12, "-passout",
                                 std::string("pass:") + kPassword}),
                  0);
    }
};

// Counts files with a .p8 extension anywhere below the root; the test compares the count before
// and after, not the absolute number.
std::size_t keyFilesBelow(const std::string& root) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".p8")
            ++count;
    return count;
}

TEST(ImportPfx, ReimportKeepsOneKeyAndDecodesABmpStringName) {
    BmpFixture fx;
    const std::size_t keysBefore = keyFilesBelow(certtest::testRoot());
    // Three imports of one file, each of which must print the name decoded from the BMPString.
    for (int round = 0; round < 3; ++round) {
        const Outcome o = runTool({fx.p12}, std::string(kPassword) + "\n");
        ASSERT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, "imported: 測試憑證\n");
    }
    // Repeated imports must leave just one more key file than before, not one per round.
    EXPECT_EQ(keyFilesBelow(certtest::testRoot()), keysBefore + 1);

    std::vector<ContainerKey> containers;
    ASSERT_EQ(listContainers(kEnhancedRsaAesProvider, false, containers), CertStatus::Ok);
    // Exactly one key container may hold this certificate.
    int holding = 0;
    for (const ContainerKey& c : containers)
        holding += c.certificate == fx.der ? 1 : 0;
    EXPECT_EQ(holding, 1);

    std::unique_ptr<CertStore> my;
    ASSERT_EQ(openSystemStore(StoreLocation::CurrentUser, "My", false, my), CertStatus::Ok);
    std::vector<Certificate> certificates;
    ASSERT_EQ(my->certificates(certificates), CertStatus::Ok);
    int found = 0;
    // Exactly one certificate in My may match by DER; its friendly name must be the decoded common
    // name, and its key reference must open.
    for (const Certificate& cert : certificates) {
        if (cert.der() != fx.der)
            continue;
        ++found;
        EXPECT_EQ(cert.properties().friendlyName, "測試憑證");
        ASSERT_TRUE(cert.properties().keyProv.has_value());
        std::shared_ptr<PrivateKey> key;
        EXPECT_EQ(openPrivateKey(*cert.properties().keyProv, key), CertStatus::Ok);
    }
    EXPECT_EQ(found, 1);
}

TEST(ImportPfx, FilesThatAreNotPkcs12AreNamedSo) {
    BmpFixture fx;
    const std::string junk = fx.dir + "/junk.bin";
    certtest::writeText(junk, "not a certificate at all");
    const struct {
        std::string path;
        std::string input;
        std::string message;
    } cases[] = {
        {fx.dir + "/cert.pem", std::string(kPassword) + "\n", "is a PEM file, not a PKCS#12 file"},
        {fx.dir + "/key.pem", "\n", "is a PEM file, not a PKCS#12 file"},
        {junk, "\n", "is not a PKCS#12 file"},
        {fx.p12, "wrong\n", "the password is wrong"},
    };
    // Every case exits 1. Only the p12 case reaches the password, and fails with "the password is
    // wrong".
    for (const auto& c : cases) {
        const Outcome o = runTool({c.path}, c.input);
        EXPECT_EQ(o.exitCode, 1) << c.path;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.path << ": " << o.err;
        // For the other files, err must not mention a password, which shows the file was rejected
        // before the password was asked for.
        if (c.path != fx.p12) {
            EXPECT_EQ(o.err.find("password"), std::string::npos) << o.err;
        }
    }
}

TEST(ImportPfx, CommandLine) {
    for (const char* help : {"--help", "-h"}) {
        // Help goes to out with exit 0 and nothing on err.
        const Outcome o = runTool({help}, "");
        EXPECT_EQ(o.exitCode, 0) << help;
        EXPECT_NE(o.out.find("usage: MZTKelvaneImportPfx"), std::string::npos) << o.out;
        EXPECT_EQ(o.err, "");
    }
    const struct {
        std::vector<std::string> args;
        std::string message;
    } errors[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"-x", "file.p12"}, "unknown option -x"},
        {{}, "usage:"},
        {{"a.p12", "b.p12"}, "one file at a time"},
    };
    // Unknown options, no file and two files each give exit 2 with their message on err.
    for (const auto& e : errors) {
        const Outcome o = runTool(e.args, "");
        EXPECT_EQ(o.exitCode, 2) << e.message;
        EXPECT_NE(o.err.find(e.message), std::string::npos) << o.err;
    }
    // After "--" a name that starts with a dash is a file.
    const Outcome o = runTool({"--", "--help"}, "");
    // Exit 1 from the failed read, rather than 2 or 0, shows that --help was taken as a file name.
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.err.find("cannot read --help"), std::string::npos) << o.err;
}

} // namespace
