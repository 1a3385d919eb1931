// The work of one signature request without the gateway: a PKCS#7
// SignedData over the data (SHA-1, no signed attributes, the signer's
// certificate, content included, as the component makes it), DER then
// base64, again and again in one process.
//
// Usage: sign_bench <cert.pem> <key.pem> <data> <warmup> <count> [<cert.der> <key.p8>]
// Output (one line): count=N median_us=M p99_us=P
//   [files_median_us=F files_p99_us=Q]
//
// The first figures sign with the key and certificate loaded once. With the
// DER certificate and the unencrypted DER PKCS#8 key, the same signatures
// are timed again reading and decoding both files for every signature, as a
// gateway that keeps no private key between requests must. The key decoder
// is the fastest plain OpenSSL offers for a key of known type: one decoder
// context for DER PrivateKeyInfo of that type, made once and reused.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <string>
#include <vector>

#include "platform/secure_wipe.h"

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "sign_bench: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

std::string signOnce(X509* cert, EVP_PKEY* key, const std::string& data) {
    PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_BINARY | PKCS7_PARTIAL);
    if (p7 == nullptr ||
        PKCS7_sign_add_signer(p7, cert, key, EVP_sha1(), PKCS7_NOATTR | PKCS7_BINARY) == nullptr)
        die("PKCS7_sign");
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (PKCS7_final(p7, in, PKCS7_BINARY) != 1)
        die("PKCS7_final");
    BIO_free(in);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(p7, &der);
    PKCS7_free(p7);
    if (length <= 0)
        die("i2d_PKCS7");
    std::string text(static_cast<std::size_t>(4 * ((length + 2) / 3)) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, length);
    OPENSSL_free(der);
    return text;
}

std::vector<unsigned char> readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read a DER file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One signature as a gateway request makes it: read and decode the
// certificate and the key, sign, free both.
struct FromFiles {
    const char* certPath;
    const char* keyPath;
    OSSL_DECODER_CTX* decoder = nullptr;
    EVP_PKEY* decoded = nullptr; // where the decoder puts its key

    FromFiles(const char* cert, const char* key, const char* keyType)
        : certPath(cert), keyPath(key) {
        decoder = OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", "PrivateKeyInfo", keyType,
                                                EVP_PKEY_KEYPAIR, nullptr, nullptr);
        if (decoder == nullptr)
            die("OSSL_DECODER_CTX_new_for_pkey");
    }
    ~FromFiles() { OSSL_DECODER_CTX_free(decoder); }

    std::string signOnce(const std::string& data) {
        std::vector<unsigned char> der = readAll(certPath);
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        std::vector<unsigned char> p8 = readAll(keyPath);
        const unsigned char* q = p8.data();
        std::size_t left = p8.size();
        decoded = nullptr;
        if (cert == nullptr || OSSL_DECODER_from_data(decoder, &q, &left) != 1 ||
            decoded == nullptr)
            die("cannot decode the DER certificate or key");
        qo::platform::wipeSecret(p8.data(), p8.size());
        std::string text = ::signOnce(cert, decoded, data);
        EVP_PKEY_free(decoded);
        decoded = nullptr;
        X509_free(cert);
        return text;
    }
};

template <typename Sign> std::vector<double> timeRuns(int warmup, int count, Sign sign) {
    for (int i = 0; i < warmup; ++i)
        sign();
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        sign();
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times;
}

double median(const std::vector<double>& sorted) {
    return sorted[sorted.size() / 2];
}

double p99(const std::vector<double>& sorted) {
    return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 8)
        die("usage: sign_bench <cert.pem> <key.pem> <data> <warmup> <count> [<cert.der> "
            "<key.p8>]");
    FILE* file = std::fopen(argv[1], "r");
    X509* cert = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        std::fclose(file);
    file = std::fopen(argv[2], "r");
    EVP_PKEY* key =
        file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr)
        std::fclose(file);
    if (cert == nullptr || key == nullptr)
        die("cannot read the certificate or key");
    const std::string data = argv[3];
    const int warmup = std::atoi(argv[4]);
    const int count = std::atoi(argv[5]);
    if (count <= 0)
        die("count must be positive");
    const std::vector<double> loaded =
        timeRuns(warmup, count, [&] { return signOnce(cert, key, data); });
    std::printf("count=%d median_us=%.1f p99_us=%.1f", count, median(loaded), p99(loaded));
    if (argc == 8) {
        FromFiles files(argv[6], argv[7], EVP_PKEY_get0_type_name(key));
        const std::vector<double> fromFiles =
            timeRuns(warmup, count, [&] { return files.signOnce(data); });
        std::printf(" files_median_us=%.1f files_p99_us=%.1f", median(fromFiles), p99(fromFiles));
    }
    std::printf("\n");
    X509_free(cert);
    EVP_PKEY_free(key);
    return 0;
}
