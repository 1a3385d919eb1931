// The work of one signature request without the gateway: a PKCS#7
// SignedData over the data (SHA-1, no signed attributes, the signer's
// certificate, content included, as the component makes it), DER then
// base64, again and again in one process.
//
// Usage: sign_bench <cert.pem> <key.pem> <data> <warmup> <count>
// Output (one line): count=N median_us=M p99_us=P
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <string>
#include <vector>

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

} // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        die("usage: sign_bench <cert.pem> <key.pem> <data> <warmup> <count>");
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
    for (int i = 0; i < warmup; ++i)
        signOnce(cert, key, data);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        signOnce(cert, key, data);
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    std::printf("count=%d median_us=%.1f p99_us=%.1f\n", count, times[times.size() / 2],
                times[std::min(times.size() - 1, times.size() * 99 / 100)]);
    X509_free(cert);
    EVP_PKEY_free(key);
    return 0;
}
