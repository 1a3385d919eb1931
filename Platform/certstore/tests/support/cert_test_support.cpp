/*
 * Builds test fixtures by running command-line tools and keeps them inside kelvane_test's isolated
 * tree. The file helpers forward to kelvane_test. run() spawns openssl, softhsm2-util and
 * pkcs11-tool, sending their output to a shared log or capturing it. Pki lays out an openssl ca
 * directory, issues certificates from it and derives DER, PKCS#8, PKCS#12 and CRL files. SoftToken
 * creates a SoftHSM2 token and writes keys and certificates onto it. An isolation hook registered
 * during static initialization gives the isolated root a SoftHSM2 configuration and token folder,
 * and sets the variables the tools and the module loader read. Pki's constructor has to run before
 * issue(), and issue() before the getters for that name.
 */
#include "cert_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelvane_test/isolated_environment.h"
#include "platform/openssl_scope.h"

// Passed to posix_spawnp, so every child sees the variables set by the hook and by the fixtures,
// such as SOFTHSM2_CONF and TZ.
extern char** environ;

namespace certtest {

namespace {

// The shared isolated tree (kelvane_test_support) gets what these tests add:
// the SoftHSM2 tokens live in it too, and times read as UTC.
[[maybe_unused]] const bool kTokenSetUp =
    kelvane_test::addIsolationHooks([](const std::string& root) {
        // The token folder and the configuration live under the given root, so each isolated tree
        // has its own tokens. The result of mkdir is not checked, so a folder that already exists
        // is simply reused.
        const std::string tokens = root + "/tokens";
        mkdir(tokens.c_str(), 0700);
        // File object store and ERROR-level logging; the SOFTHSM2_CONF setting below points both
        // softhsm2-util and the SoftHSM2 library at this file.
        writeText(root + "/softhsm2.conf", "directories.tokendir = " + tokens +
                                               "\nobjectstore.backend = file\n"
                                               "log.level = ERROR\nslots.removable = false\n");
        setenv("SOFTHSM2_CONF", (root + "/softhsm2.conf").c_str(), 1);
        // The code under test reads this variable to choose which PKCS#11 library to load.
        setenv("MZTKELVANE_PKCS11_MODULE", SoftToken::modulePath(), 1);
        setenv("TZ", "UTC", 1);
        // With OPENSSL_CONF removed, the spawned openssl tool uses its default configuration
        // instead of one inherited from the caller's environment.
        unsetenv("OPENSSL_CONF");
    });

// The DER of a PEM certificate file (the openssl tool wrote the PEM).
void pemToDer(const std::string& pem, const std::string& der) {
    // If the file cannot be opened, both the BIO and the certificate stay null, length becomes -1
    // and the throw below names the path.
    qo::platform::OsslPtr<BIO> file(BIO_new_file(pem.c_str(), "r"));
    qo::platform::OsslPtr<X509> cert(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)
                                          : nullptr);
    unsigned char* bytes = nullptr;
    // i2d_X509 allocates the output buffer itself when bytes is null. Wrapping it in OpensslMemory
    // on the next line frees it both when this function throws and when it returns normally.
    int length = cert ? i2d_X509(cert.get(), &bytes) : -1;
    qo::platform::OpensslMemory<unsigned char> owned(bytes);
    if (length <= 0)
        throw std::runtime_error("cannot read " + pem);
    writeBytes(der, std::vector<std::uint8_t>(bytes, bytes + length));
}

} // namespace

const std::string& testRoot() {
    return kelvane_test::isolatedRoot();
}

std::string makeTempDir(const std::string& label) {
    return kelvane_test::makeTempFolder(label);
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
    // Each char of the text becomes one byte, so binary files such as DER come through unchanged.
    const std::string text = kelvane_test::readFile(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string readText(const std::string& path) {
    return kelvane_test::readFile(path);
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes, int mode) {
    kelvane_test::writeFile(path, std::string(bytes.begin(), bytes.end()), mode);
}

void writeText(const std::string& path, const std::string& text, int mode) {
    kelvane_test::writeFile(path, text, mode);
}

bool exists(const std::string& path) {
    return kelvane_test::pathExists(path);
}

void removeTree(const std::string& path) {
    // lstat does not follow links: a symbolic link is unlinked itself and its target is never
    // entered. A path that does not exist returns quietly.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // Making the directory owner-accessible first lets a directory that a test made read-only
        // or unlistable still be listed and emptied.
        chmod(path.c_str(), 0700);
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* e = readdir(dir)) {
                std::string name = e->d_name;
                if (name != "." && name != "..")
                    removeTree(path + "/" + name);
            }
            closedir(dir);
        }
        // rmdir succeeds only once the recursion has emptied the directory; failures are not
        // reported.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

int run(const std::vector<std::string>& argv, std::string* output) {
    // Captured output goes to a new file in its own temp folder, so it holds only this run's
    // output. Uncaptured output is appended to commands.log at the root.
    const std::string log =
        output != nullptr ? makeTempDir("out") + "/output" : testRoot() + "/commands.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a tool that prompts reads end of file instead of
    // waiting forever.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // This dup2 runs after the open of descriptor 1, so stderr ends up in the same file as stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The strings in argv outlive the spawn, so pointing at their buffers is enough. The list ends
    // with the null pointer that exec requires.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for args[0]. A nonzero rc means no child was started, and that is
    // reported as -1.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (output != nullptr)
        *output = readText(log);
    // A child killed by a signal also gives -1, the same as one that never started, so callers
    // only need to compare against 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

EVP_PKEY* readKey(const std::string& path) {
    qo::platform::OsslPtr<BIO> file(BIO_new_file(path.c_str(), "r"));
    // The BIO is closed by its wrapper; the returned key belongs to the caller.
    return file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr;
}

std::vector<std::uint8_t> sha256(const std::string& text) {
    // Sized for SHA-256's 32-byte output, which EVP_Digest writes straight into the vector.
    std::vector<std::uint8_t> digest(32);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

bool opensslVerifies(const std::string& certPem, const std::vector<std::uint8_t>& digest,
                     const std::vector<std::uint8_t>& signature, bool rsa) {
    const std::string dir = makeTempDir("verify");
    // pkeyutl reads the digest and the signature from files, so both go into a fresh temp folder;
    // -certin takes the public key out of the certificate.
    writeBytes(dir + "/digest", digest);
    writeBytes(dir + "/sig", signature);
    std::vector<std::string> args = {"openssl",  "pkeyutl",   "-verify", "-certin",
                                     "-inkey",   certPem,     "-in",     dir + "/digest",
                                     "-sigfile", dir + "/sig"};
    // Without this option, an EC signature is checked directly against the 32 digest bytes as
    // given.
    if (rsa)
        args.insert(args.end(), {"-pkeyopt", "digest:sha256"});
    return run(args) == 0;
}

std::vector<std::string> filesContaining(const std::string& root,
                                         const std::vector<std::uint8_t>& needle,
                                         const std::string& skip) {
    std::vector<std::string> found;
    // skip is compared as a whole path string. It only matches when the recursion builds the same
    // spelling, root + "/" + name.
    if (root == skip)
        return found;
    struct stat st {};
    // lstat means links are neither followed nor searched, and only regular files are read.
    if (lstat(root.c_str(), &st) != 0)
        return found;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = opendir(root.c_str())) {
            while (dirent* e = readdir(dir)) {
                std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                for (std::string& f : filesContaining(root + "/" + name, needle, skip))
                    found.push_back(std::move(f));
            }
            closedir(dir);
        }
    } else if (S_ISREG(st.st_mode)) {
        std::vector<std::uint8_t> bytes = readBytes(root);
        // std::search with an empty needle returns bytes.begin(), so an empty needle matches every
        // regular file.
        if (std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end())
            found.push_back(root);
    }
    return found;
}

// ---- Pki ------------------------------------------------------------------

Pki::Pki(std::string dir, const std::string& caSubject) : dir_(std::move(dir)) {
    // openssl ca needs the newcerts folder, an empty index database, a serial file and a crlnumber
    // file before it first signs. With the serial starting at hex 1000, the first certificate gets
    // serial 0x1000 unless a request sets its own.
    mkdir((dir_ + "/newcerts").c_str(), 0700);
    writeText(dir_ + "/index.txt", "");
    writeText(dir_ + "/serial", "1000\n");
    writeText(dir_ + "/crlnumber", "01\n");
    config_ = dir_ + "/ca.cnf";
    // Policy "any" with commonName optional accepts any subject. unique_subject = no allows the
    // same subject to be issued twice. copy_extensions = none means only the extensions from
    // -extfile reach the certificate.
    writeText(config_, "[ ca ]\ndefault_ca = test_ca\n"
                       "[ test_ca ]\n"
                       "dir = " +
                           dir_ +
                           "\n"
                           "database = $dir/index.txt\nnew_certs_dir = $dir/newcerts\n"
                           "serial = $dir/serial\ncrlnumber = $dir/crlnumber\n"
                           "certificate = $dir/ca.cert.pem\nprivate_key = $dir/ca.key.pem\n"
                           "default_md = sha256\ndefault_days = 365\ndefault_crl_days = 30\n"
                           "policy = any\nunique_subject = no\nemail_in_dn = yes\n"
                           "copy_extensions = none\n"
                           "[ any ]\ncommonName = optional\n");
    // A P-256 CA key and a self-signed certificate valid for 3650 days, marked critical CA:TRUE
    // and limited to signing certificates and CRLs.
    if (run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", dir_ + "/ca.key.pem"}) != 0 ||
        run({"openssl", "req", "-x509", "-new", "-key", dir_ + "/ca.key.pem", "-subj", caSubject,
             "-days", "3650", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign", "-out", dir_ + "/ca.cert.pem"}) != 0)
        throw std::runtime_error("openssl: cannot make the CA");
    // A DER copy of the CA certificate is written next to the PEM.
    pemToDer(dir_ + "/ca.cert.pem", dir_ + "/ca.cert.der");
    // One EC key is generated per Pki. issue() copies it for every EC request.
    if (run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", dir_ + "/shared-ec.key.pem"}) != 0)
        throw std::runtime_error("openssl: cannot make the shared EC key");
}

void Pki::issue(const CertRequest& request) {
    const std::string stem = dir_ + "/" + request.name;
    const std::string keyFile = stem + ".key.pem";
    // With publicKeyPem set, the key below only signs the CSR. It goes into a throwaway file, so
    // keyPem(name) never holds a key that does not belong to the certificate.
    const std::string requestKey = request.publicKeyPem.empty() ? keyFile : stem + ".throwaway.pem";
    // Any keyType other than "rsa" takes the EC branch and gets the shared P-256 key.
    if (request.keyType == "rsa") {
        if (run({"openssl", "genpkey", "-out", requestKey, "-algorithm", "RSA", "-pkeyopt",
                 "rsa_keygen_bits:2048"}) != 0)
            throw std::runtime_error("openssl genpkey failed for " + request.name);
    } else {
        // EC certificates share one key pair: distinct certificates need
        // distinct names and serial numbers, not distinct keys.
        writeText(requestKey, readText(dir_ + "/shared-ec.key.pem"));
    }
    // -utf8 and -multivalue-rdn let the subject carry UTF-8 text and '+'-joined multi-valued RDNs.
    if (run({"openssl", "req", "-new", "-utf8", "-multivalue-rdn", "-key", requestKey, "-subj",
             request.subject, "-out", stem + ".csr"}) != 0)
        throw std::runtime_error("openssl req failed for " + request.name);

    // basicConstraints is always CA:FALSE, keyUsage is marked critical when given, and the SAN
    // text is passed through verbatim.
    std::string extensions = "[ ext ]\nbasicConstraints = CA:FALSE\n";
    if (!request.keyUsage.empty())
        extensions += "keyUsage = critical," + request.keyUsage + "\n";
    if (!request.san.empty())
        extensions += "subjectAltName = " + request.san + "\n";
    writeText(stem + ".ext", extensions);
    // On the openssl ca path this value becomes the certificate's serial, and the CA advances the
    // file from there for later requests.
    if (!request.serialHex.empty())
        writeText(dir_ + "/serial", request.serialHex + "\n");

    std::vector<std::string> sign = {
        "openssl",         "ca",          "-batch",           "-notext",  "-utf8",
        "-multivalue-rdn", "-preserveDN", "-config",          config_,    "-in",
        stem + ".csr",     "-out",        stem + ".cert.pem", "-extfile", stem + ".ext",
        "-extensions",     "ext"};
    // Both dates use the YYMMDDHHMMSSZ form; -enddate takes the place of default_days = 365.
    if (!request.startDate.empty())
        sign.insert(sign.end(), {"-startdate", request.startDate});
    if (!request.endDate.empty())
        sign.insert(sign.end(), {"-enddate", request.endDate});
    if (!request.publicKeyPem.empty()) {
        // openssl ca signs the request's key; the token's key goes in by
        // re-signing with x509 -force_pubkey.
        std::vector<std::string> x509 = {"openssl",
                                         "x509",
                                         "-req",
                                         "-in",
                                         stem + ".csr",
                                         "-CA",
                                         dir_ + "/ca.cert.pem",
                                         "-CAkey",
                                         dir_ + "/ca.key.pem",
                                         "-force_pubkey",
                                         request.publicKeyPem,
                                         "-extfile",
                                         stem + ".ext",
                                         "-extensions",
                                         "ext",
                                         "-days",
                                         "365",
                                         "-out",
                                         stem + ".cert.pem"};
        // Without serialHex, every forKey certificate gets serial 0x4242. On this path the
        // request's dates are not applied; the certificate runs 365 days from now.
        x509.insert(x509.end(),
                    {"-set_serial",
                     "0x" + (request.serialHex.empty() ? std::string("4242") : request.serialHex)});
        if (run(x509) != 0)
            throw std::runtime_error("openssl x509 -force_pubkey failed for " + request.name);
    } else if (run(sign) != 0) {
        throw std::runtime_error("openssl ca failed for " + request.name);
    }
    // certDer(name) reads this DER copy.
    pemToDer(stem + ".cert.pem", stem + ".cert.der");
}

std::vector<std::uint8_t> Pki::certDer(const std::string& name) const {
    return readBytes(dir_ + "/" + name + ".cert.der");
}

std::vector<std::uint8_t> Pki::keyDer(const std::string& name) const {
    const std::string out = dir_ + "/" + name + ".key.der";
    // Converts keyPem(name) to unencrypted PKCS#8 DER on each call, overwriting <name>.key.der.
    run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", keyPem(name), "-outform", "DER", "-out",
         out});
    return readBytes(out);
}

std::vector<std::uint8_t> Pki::pkcs12(const std::string& name, const std::string& password,
                                      bool legacy) const {
    // The legacy variant gets its own file name, so both forms of the same name can exist side by
    // side.
    const std::string out = dir_ + "/" + name + (legacy ? ".legacy" : "") + ".p12";
    std::vector<std::string> args = {"openssl",
                                     "pkcs12",
                                     "-export",
                                     "-in",
                                     certPem(name),
                                     "-inkey",
                                     keyPem(name),
                                     "-certfile",
                                     dir_ + "/ca.cert.pem",
                                     "-name",
                                     name,
                                     "-passout",
                                     "pass:" + password,
                                     "-out",
                                     out};
    // Without -legacy, both the key bag and the certificate bag use AES-256-CBC.
    if (legacy)
        args.push_back("-legacy");
    else
        args.insert(args.end(), {"-keypbe", "AES-256-CBC", "-certpbe", "AES-256-CBC"});
    if (run(args) != 0)
        throw std::runtime_error("openssl pkcs12 failed for " + name);
    return readBytes(out);
}

std::vector<std::uint8_t> Pki::crlDer() {
    const std::string pem = dir_ + "/ca.crl.pem";
    // The CRL is regenerated on every call from the CA database, and crlnumber advances each time.
    if (run({"openssl", "ca", "-gencrl", "-config", config_, "-out", pem}) != 0)
        throw std::runtime_error("openssl ca -gencrl failed");
    // The DER form is written next to the PEM and then read back.
    run({"openssl", "crl", "-in", pem, "-outform", "DER", "-out", dir_ + "/ca.crl.der"});
    return readBytes(dir_ + "/ca.crl.der");
}

// ---- SoftToken ------------------------------------------------------------

const char* SoftToken::modulePath() {
    // A fixed library path. The isolation hook also exports it as the module the code under test
    // loads.
    return "/usr/lib/softhsm/libsofthsm2.so";
}

SoftToken::SoftToken(std::string label) : label_(std::move(label)) {
    // --free puts the token into the first free slot and sets up both the SO PIN and the user PIN.
    if (run({"softhsm2-util", "--init-token", "--free", "--label", label_, "--so-pin", soPin(),
             "--pin", pin()}) != 0)
        throw std::runtime_error("softhsm2-util --init-token failed");
    std::string slots;
    // The slot listing is captured to find the serial number SoftHSM2 gave the new token.
    run({"softhsm2-util", "--show-slots"}, &slots);
    // The serial number line precedes the label line of the same token.
    std::istringstream in(slots);
    std::string line, serial;
    // Every "Serial number:" line replaces serial, and a "Label:" line equal to label_ copies the
    // latest one. For example, "Serial number: 1a2b" followed by "Label: import one" sets serial_
    // to "1a2b" for the label "import one". Both values are trimmed of spaces at either end.
    while (std::getline(in, line)) {
        if (line.find("Serial number:") != std::string::npos) {
            serial = line.substr(line.find(':') + 1);
            serial.erase(0, serial.find_first_not_of(' '));
            serial.erase(serial.find_last_not_of(' ') + 1);
        } else if (line.find("Label:") != std::string::npos) {
            std::string label = line.substr(line.find(':') + 1);
            label.erase(0, label.find_first_not_of(' '));
            label.erase(label.find_last_not_of(' ') + 1);
            if (label == label_)
                serial_ = serial;
        }
    }
    // If no label matched, serial_ stays empty and construction fails.
    if (serial_.empty())
        throw std::runtime_error("cannot read the token's serial number");
}

std::string SoftToken::generateKey(const std::string& keyType, const std::string& idHex,
                                   const std::string& objectLabel) {
    // Key pair generation needs a user login on the named token.
    if (run({"pkcs11-tool", "--module", modulePath(), "--token-label", label_, "--login", "--pin",
             pin(), "--keypairgen", "--key-type", keyType, "--id", idHex, "--label",
             objectLabel}) != 0)
        throw std::runtime_error("pkcs11-tool --keypairgen failed");
    // The files are named by token label and id under the root, so a repeated call with the same
    // pair overwrites them.
    const std::string der = testRoot() + "/fixtures-" + label_ + "-" + idHex + ".pub.der";
    const std::string pem = testRoot() + "/fixtures-" + label_ + "-" + idHex + ".pub.pem";
    // The public key object is read as DER and converted to PEM, the form Pki::CertRequest::forKey
    // takes.
    if (run({"pkcs11-tool", "--module", modulePath(), "--token-label", label_, "--read-object",
             "--type", "pubkey", "--id", idHex, "-o", der}) != 0 ||
        run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem}) != 0)
        throw std::runtime_error("cannot read the token's public key");
    return pem;
}

void SoftToken::importPrivateKey(const std::string& keyPemPath, const std::string& idHex,
                                 const std::string& objectLabel) {
    // --no-public-key makes softhsm2-util create only the private key object.
    if (run({"softhsm2-util", "--import", keyPemPath, "--token", label_, "--label", objectLabel,
             "--id", idHex, "--pin", pin(), "--no-public-key"}) != 0)
        throw std::runtime_error("softhsm2-util --import failed");
}

void SoftToken::writeCertificate(const std::string& certDerPath, const std::string& idHex,
                                 const std::string& objectLabel) {
    if (run({"pkcs11-tool", "--module", modulePath(), "--token-label", label_, "--login", "--pin",
             pin(), "--write-object", certDerPath, "--type", "cert", "--id", idHex, "--label",
             objectLabel}) != 0)
        throw std::runtime_error("pkcs11-tool --write-object failed");
}

void SoftToken::remove() {
    // The exit code is not checked.
    run({"softhsm2-util", "--delete-token", "--token", label_});
}

} // namespace certtest
