// Test support shared by the store and the crypto-layer tests: fixtures made
// with the openssl command line and a SoftHSM2 token made with softhsm2-util
// / pkcs11-tool, inside the isolated tree of kelvane_test_support.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace certtest {

// Root of this process's isolated tree (kelvane_test::isolatedRoot), which
// also holds the tokens and the fixtures.
const std::string& testRoot();
std::string makeTempDir(const std::string& label);

std::vector<std::uint8_t> readBytes(const std::string& path);
std::string readText(const std::string& path);
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes, int mode = 0600);
void writeText(const std::string& path, const std::string& text, int mode = 0600);
bool exists(const std::string& path);
void removeTree(const std::string& path);

// Runs a program (searched in PATH) and waits; its output goes to `output`
// when given, else to the tree's log. Returns the exit code (-1 when it
// could not start).
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// Files below `root` (not following links), except those below `skip`,
// that contain `needle`.
std::vector<std::string> filesContaining(const std::string& root,
                                         const std::vector<std::uint8_t>& needle,
                                         const std::string& skip);

// The private key of a PEM file (the caller frees it); null when unreadable.
EVP_PKEY* readKey(const std::string& path);
std::vector<std::uint8_t> sha256(const std::string& text);
// openssl pkeyutl -verify of a signature over `digest` against the
// certificate's public key (RSA: PKCS#1 v1.5 with the SHA-256 DigestInfo).
bool opensslVerifies(const std::string& certPem, const std::vector<std::uint8_t>& digest,
                     const std::vector<std::uint8_t>& signature, bool rsa);

// A small PKI made with `openssl`: a CA and certificates it issues.
class Pki {
public:
    struct CertRequest {
        std::string name;           // file stem
        std::string subject;        // "/CN=.../O=..." (UTF-8)
        std::string keyType = "ec"; // "ec" (P-256) or "rsa" (2048)
        std::string keyUsage;       // e.g. "digitalSignature,nonRepudiation"; empty: none
        std::string san;            // e.g. "email:a@b.example,DNS:host.example"; empty: none
        std::string startDate;      // YYMMDDHHMMSSZ; empty: now
        std::string endDate;        // YYMMDDHHMMSSZ; empty: 365 days
        std::string serialHex;      // empty: next serial
        std::string publicKeyPem;   // issue for this public key instead of a new key pair

        CertRequest(std::string n, std::string s) : name(std::move(n)), subject(std::move(s)) {}
        CertRequest& rsa() {
            keyType = "rsa";
            return *this;
        }
        CertRequest& usage(std::string u) {
            keyUsage = std::move(u);
            return *this;
        }
        CertRequest& alt(std::string a) {
            san = std::move(a);
            return *this;
        }
        CertRequest& dates(std::string from, std::string to) {
            startDate = std::move(from);
            endDate = std::move(to);
            return *this;
        }
        CertRequest& serial(std::string hex) {
            serialHex = std::move(hex);
            return *this;
        }
        CertRequest& forKey(std::string pem) {
            publicKeyPem = std::move(pem);
            return *this;
        }
    };

    explicit Pki(std::string dir, const std::string& caSubject = "/CN=Kelvane Test CA/O=Kelvane");
    const std::string& dir() const { return dir_; }

    void issue(const CertRequest& request);
    // <dir>/<name>.cert.pem, .cert.der, .key.pem (PKCS#8, unencrypted).
    std::string certPem(const std::string& name) const { return dir_ + "/" + name + ".cert.pem"; }
    std::string keyPem(const std::string& name) const { return dir_ + "/" + name + ".key.pem"; }
    std::vector<std::uint8_t> certDer(const std::string& name) const;
    std::vector<std::uint8_t> keyDer(const std::string& name) const; // PKCS#8 DER
    // PKCS#12 of the certificate, its key and the CA; AES-256 (PBES2) or,
    // with `legacy`, 3DES keys and RC2-40 certificates.
    std::vector<std::uint8_t> pkcs12(const std::string& name, const std::string& password,
                                     bool legacy) const;
    // A CRL of the CA (DER).
    std::vector<std::uint8_t> crlDer();

private:
    std::string dir_;
    std::string config_;
};

// A SoftHSM2 token in the tree's private configuration (SOFTHSM2_CONF).
class SoftToken {
public:
    static const char* modulePath();
    static const char* soPin() { return "12345678"; }
    static const char* pin() { return "123456"; }

    explicit SoftToken(std::string label);
    const std::string& label() const { return label_; }
    const std::string& serial() const { return serial_; }

    // Generates a key pair ("rsa:2048" or "EC:prime256v1") under a hex id and
    // returns its public key as PEM file path.
    std::string generateKey(const std::string& keyType, const std::string& idHex,
                            const std::string& objectLabel);
    // Imports a PEM private key under a hex id as softhsm2-util does for
    // cards written that way: a private key object only (shown after login),
    // no public key object.
    void importPrivateKey(const std::string& keyPemPath, const std::string& idHex,
                          const std::string& objectLabel);
    void writeCertificate(const std::string& certDerPath, const std::string& idHex,
                          const std::string& objectLabel);
    void remove();

private:
    std::string label_;
    std::string serial_;
};

} // namespace certtest
