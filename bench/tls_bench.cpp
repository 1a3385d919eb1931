// Sends the same HTTPS POST again and again over one keep-alive TLS
// connection and prints the request rate and the latency distribution.
//
// Usage: tls_bench <port> <CA file> <Host header> <Origin> <body file> <warmup> <count>
// Output (one line): requests=N seconds=S rps=R median_us=M p99_us=P status=200 body=<first reply>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/unique_fd.h"

namespace {

// Prints the OpenSSL error queue after the message and exits with status 1; a wrong argument count
// returns 2 instead.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "tls_bench: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

struct Reply {
    int status = 0;
    std::string body;
};

// One TLS connection to the loopback address, reused for every exchange; buffer_ keeps any bytes
// read past one reply so that the next exchange starts from them.
class Connection {
public:
    Connection(int port, const char* caFile) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr)
            die("SSL_CTX_new");
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (SSL_CTX_load_verify_locations(ctx_, caFile, nullptr) != 1)
            die("CA file");
        // Together with SSL_set1_host below, the handshake fails unless the server's certificate
        // chains to the CA file and names localhost.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);

        fd_.reset(socket(AF_INET, SOCK_STREAM, 0));
        int one = 1;
        // Without TCP_NODELAY, Nagle's algorithm could hold back small writes and add delay to
        // each measured round trip.
        setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        // The Host header argument only goes into the request text; the socket always reaches
        // 127.0.0.1.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            die("connect");
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_.get());
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set1_host(ssl_, "localhost");
        if (SSL_connect(ssl_) != 1)
            die("TLS handshake");
    }
    // The TLS close alert is sent while the socket is still open, and the SSL object is freed
    // before the context it was made from.
    ~Connection() {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        fd_.reset();
        SSL_CTX_free(ctx_);
    }

    // Writes the request once, reads until the blank line ending the header, then until exactly
    // Content-Length body bytes are buffered; a reply without that header, such as a chunked one,
    // ends the program.
    Reply exchange(const std::string& request) {
        if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0)
            die("write");
        std::size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            readMore();
        std::string head = buffer_.substr(0, headerEnd);
        Reply reply;
        // The minor version is skipped; if the status line does not match, status stays 0 and the
        // timed loop dies on it.
        std::sscanf(head.c_str(), "HTTP/1.%*d %d", &reply.status);
        std::size_t length = 0;
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // A lowercase copy keeps offsets equal to head, and the leading CRLF matches only at a
        // line start; 17 is the length of that searched text, and strtoul skips the spaces after
        // the colon.
        std::size_t at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos)
            die("reply without Content-Length");
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        // The 4 skips the CRLFCRLF: with headerEnd 100 and length 50, 154 bytes must be buffered.
        while (buffer_.size() < headerEnd + 4 + length)
            readMore();
        reply.body = buffer_.substr(headerEnd + 4, length);
        // Only this reply's bytes are erased, so extra bytes stay for the next call.
        buffer_.erase(0, headerEnd + 4 + length);
        return reply;
    }

private:
    void readMore() {
        char chunk[16384];
        int got = SSL_read(ssl_, chunk, sizeof chunk);
        if (got <= 0)
            die("connection closed by the server");
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    qo::platform::UniqueFd fd_;
    std::string buffer_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: tls_bench <port> <CA file> <Host> <Origin> <body file> <warmup> "
                     "<count>\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    std::ifstream bodyFile(argv[5], std::ios::binary);
    std::stringstream bodyText;
    bodyText << bodyFile.rdbuf();
    std::string body = bodyText.str();
    int warmup = std::atoi(argv[6]);
    int count = std::atoi(argv[7]);

    std::string request = "POST / HTTP/1.1\r\nHost: " + std::string(argv[3]) +
                          "\r\nOrigin: " + argv[4] +
                          "\r\nConnection: keep-alive"
                          "\r\nContent-Type: application/x-www-form-urlencoded"
                          "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;

    Connection connection(port, argv[2]);
    // This first exchange is the first warmup request and its reply is the one printed; warmup of
    // 0 or 1 both give one untimed request.
    Reply first = connection.exchange(request);
    for (int i = 1; i < warmup; ++i)
        connection.exchange(request);

    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    // The overall clock also covers the per-request timing and status checks, so rps counts the
    // whole loop.
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        Reply reply = connection.exchange(request);
        auto end = std::chrono::steady_clock::now();
        if (reply.status != 200)
            die("status other than 200");
        latencies.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::sort(latencies.begin(), latencies.end());
    double median = latencies[latencies.size() / 2];
    // With count 200 the p99 index is 198; with 100 it is 99, the slowest request.
    double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    std::printf("requests=%d seconds=%.3f rps=%.0f median_us=%.1f p99_us=%.1f status=%d body=%s\n",
                count, seconds, count / seconds, median, p99, first.status, first.body.c_str());
    return 0;
}
